// Inputs inside a counted loop whose x or y offset grows with the loop counter. The stencil processor
// reads line buffers only at offsets fixed in the instruction, so each such input is read once before
// the loop and moved through it: a shift chain, a sheet register refilled by partial sheet loads, a
// register pair merged with rdnxyi, or an array of sheet registers indexed through vldpm and vstpm.
#ifndef IPU_COMPILER_TRANSLATION_LOOPED_INPUT_EMULATION_H_
#define IPU_COMPILER_TRANSLATION_LOOPED_INPUT_EMULATION_H_

#include <cstdint>
#include <set>
#include <vector>

#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/common_code_elimination.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/hal/hardware_setup.h"

class Instruction;
class Operand;

namespace translation {

class LoopedInputEmulation : public BaseTranslation {
 public:
  // How a looped input is rewritten.
  enum class Form { kNone, kShiftChain, kSheet, kRegisterPair, kSheetArray };

  // `register_pair` chooses the register-pair form over the sheet-array form (the pipeline takes it
  // from "register_map_local_memory").
  LoopedInputEmulation(Program* program, const StencilProcessorDescription& description, bool register_pair = false);
  ~LoopedInputEmulation() override;

  // The longest total shift of a shift chain: 0 or a power of two.
  void set_max_range(int32_t max_range);
  // Whether inputs that move by less than the halo per iteration are rewritten.
  void set_admit_partial_shift(bool admit) { admit_partial_shift_ = admit; }

  void Translate() override;

 private:
  struct LoopedInput {
    Instruction* loop = nullptr;
    Instruction* endloop = nullptr;
    int axis = 0;
    int64_t start = 0;
    int64_t step = 0;
    int64_t iterations = 0;  // T
    int64_t shift = 0;       // w, lanes per iteration

    // The motion of one iteration along x and y.
    int64_t dx() const { return axis == 0 ? shift : 0; }
    int64_t dy() const { return axis == 0 ? 0 : shift; }
  };

  // Merges `inst` into an equivalent earlier input of its block, or files it and puts it on the
  // worklist; returns the instruction that now provides the value.
  Instruction* Register(Instruction* inst);
  bool IsEligible(Instruction* inst, LoopedInput* looped) const;
  Form ChooseForm(Instruction* inst, const LoopedInput& looped) const;
  // Copies `inst` (with its producers in the loop) before the loop with the counter at `value`
  // and output `result`. Returns the copy of `inst`.
  Instruction* CloneBeforeLoop(Instruction* inst, const LoopedInput& looped, int64_t value, Operand* result);
  // Registers a clone; returns the operand that holds its value and whether it is still the clone's.
  Operand* RegisterClone(Instruction** clone);
  void OptimizeAddress(Instruction* clone, int axis);
  void Remove(Instruction* inst);
  // Every reader of the input's value waits for `shift` and reads `value` instead; the input goes.
  void ReplaceBeforeShift(Instruction* inst, Instruction* shift, Operand* value);

  void ShiftChain(Instruction* inst, const LoopedInput& looped);
  void SheetForm(Instruction* inst, const LoopedInput& looped);
  void RegisterPair(Instruction* inst, const LoopedInput& looped);
  void SheetArray(Instruction* inst, const LoopedInput& looped);

  std::vector<Instruction*> worklist_;
  const StencilProcessorDescription description_;
  const bool register_pair_;
  bool admit_partial_shift_ = false;
  int32_t max_range_ = 0;
  InstructionHashTable input_table_;
  // Instructions removed while pinned: destroyed once unpinned.
  std::set<Instruction*> removed_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_LOOPED_INPUT_EMULATION_H_
