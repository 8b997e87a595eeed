// Inputs whose offsets, or whose buffer, are known only at run time. The stencil processor reads a
// line buffer only at offsets fixed in the instruction, so such an input becomes either one input per
// offset pair the value can take, selected per lane by a vldpm, or a sheet load whose origin is
// computed at run time; a buffer scaled by whole numbers is so read one sample of each cell at a
// time, the transfer starting at a phase inside the cell computed at run time.
#ifndef IPU_COMPILER_TRANSLATION_DYNAMIC_INPUT_EMULATION_H_
#define IPU_COMPILER_TRANSLATION_DYNAMIC_INPUT_EMULATION_H_

#include <cstdint>
#include <string>

#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/hal/hardware_setup.h"

class Instruction;

namespace translation {

class DynamicInputEmulation : public BaseTranslation {
 public:
  // `enumeration_limit` is the number of enumerated copies allowed per unit of alignment (the
  // pipeline gives 16).
  DynamicInputEmulation(Program* program, const StencilProcessorDescription& description,
                        int32_t enumeration_limit = 16);
  ~DynamicInputEmulation() override;

  void Translate() override;

  // Without a refusal an input that no form can read (a scaled buffer at run-time offsets too many
  // to enumerate that no single-sample load serves, a vector offset region too large, a run-time
  // buffer at run-time offsets, a buffer wider than a sheet origin reaches) is
  // fatal; with one it ends the pass: `refusal` receives why, naming program and buffer, and the
  // program is left part-rewritten, not to be translated further.
  void set_refusal(std::string* refusal) { refusal_ = refusal; }
  // Whether the pass ended with a refusal.
  bool refused() const { return refused_; }

 private:
  void Rewrite(Instruction* inst);
  void Enumerate(Instruction* inst);
  void SheetLoad(Instruction* inst);
  // Whether the input is read as one sample of a scaled buffer at a run-time phase: a buffer the
  // program only reads, scaled by powers of two, at offsets and plane the same in every lane; taken
  // where `enumerable` offsets would cost a load per copy, or where they cannot be enumerated.
  bool ReadsOneSampleAtARunTimePhase(const Instruction* inst, bool enumerable) const;
  // One single-sample sheet load: its origin (in cells) and its sample (the plane input's phase)
  // computed on the scalar lane from the offsets.
  void SingleSampleLoad(Instruction* inst);
  // Ends the pass with `why` when a refusal is set (true); false leaves the caller's fatal check.
  bool Refuse(Instruction* inst, const std::string& why);
  // Refuses `inst` (true) when `buffer`'s offsets span more positions along an axis than a sheet
  // origin reaches; `origin` names what the load places at run time ("origin", "phase"). Without a
  // refusal such a span stops the process.
  bool RefuseOriginSpan(Instruction* inst, const InputOutputBuffer& buffer, const char* origin);
  // Replaces `inst` by one sheet load of `record` (its buffer, origin and plane operands set) and
  // its stall, whose output of `output_type` moves to `inst`'s data output `data_output`.
  void ReplaceBySheetLoad(Instruction* inst, IoOperands* record, int data_output, OperandRegisterType output_type);

  const StencilProcessorDescription description_;
  const int32_t enumeration_limit_;
  std::string* refusal_ = nullptr;
  bool refused_ = false;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_DYNAMIC_INPUT_EMULATION_H_
