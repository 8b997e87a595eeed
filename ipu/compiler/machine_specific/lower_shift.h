// Turns every sheet `shift` into neighbour reads: steps of at most four lanes with `rdnxyi` for a
// constant distance, `rdnx`/`rdny` steps for a distance held in a register.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_LOWER_SHIFT_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_LOWER_SHIFT_H_

#include <cstdint>
#include <string>

#include "ipu/compiler/translation/base_translation.h"
#include "ipu/hal/hardware_setup.h"

class Instruction;
class Operand;
class Program;

namespace translation {

class LowerShift : public BaseTranslation {
 public:
  LowerShift(Program* program, const StencilProcessorDescription& description);

  void Translate() override;

  // With a refusal set, a program the lowering cannot serve (a distance in a register on a sheet
  // whose ring is no power of two lanes, such as a halo sheet's 20) is left as it is: `refusal`
  // receives why and refused() is true. Without one it is a fatal check.
  void set_refusal(std::string* refusal) { refusal_ = refusal; }
  bool refused() const { return refused_; }

  // Emits, before `shift`, the steps that move `source` by `distance` lanes along `axis` (0 x,
  // 1 y). Returns the last step, without output, or null when no movement is needed.
  Instruction* LowerAxis(Instruction* shift, int axis, Operand* source, Operand* distance);

 private:
  // The lanes after which a shift of `source` along `axis` comes round again.
  int64_t Wrap(int axis, const Operand* source) const;
  Instruction* LowerConstantDistance(Instruction* shift, int axis, Operand* source, int64_t distance);
  Instruction* LowerRegisterDistance(Instruction* shift, int axis, Operand* source, Operand* distance);

  // Why the shift cannot be lowered, or "".
  std::string Unlowerable(const Instruction* shift) const;

  const StencilProcessorDescription description_;
  std::string* refusal_ = nullptr;
  bool refused_ = false;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_LOWER_SHIFT_H_
