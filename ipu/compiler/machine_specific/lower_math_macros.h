// Two small lowerings of compound instructions:
// - LowerMathMacros expands `absd`, a signed `avg` (without the extended ISA), `abs` where the
//   hardware has `absadd`, and, on the extended ISA, saturating `add` and `sub` into the overflow
//   flag and a saturation.
// - LowerDump turns the debug instructions `dump` and `dump32` into an `interrupt` carrying the
//   dumped values and a `stall` that waits for them.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_LOWER_MATH_MACROS_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_LOWER_MATH_MACROS_H_

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

class LowerMathMacros : public BaseTranslation {
 public:
  LowerMathMacros(Program* program, bool support_absadd, bool use_extended_isa);
  ~LowerMathMacros() override;

  void Translate() override;

 private:
  // The replacement of `inst`, or null when it stays.
  Instruction* BuildReplacement(Instruction* inst);
  void LowerSaturation(Instruction* inst);

  bool support_absadd_;
  bool use_extended_isa_;
};

class LowerDump : public BaseTranslation {
 public:
  // The `stall` of each dump waits on the interlock registers of `description`.
  LowerDump(Program* program, const StencilProcessorDescription& description);
  ~LowerDump() override;

  void Translate() override;

 private:
  void Lower(Instruction* dump, int number);

  StencilProcessorDescription description_;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_LOWER_MATH_MACROS_H_
