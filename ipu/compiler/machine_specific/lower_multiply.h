// Multiply lowering: the stencil processor multiplies with its fused multiply-accumulate family
// (`mad`, `msub`, `madnn`, `msubnn`, `madww`, `madfp`), whose precision modifiers shift the product
// right and whose `rtn` rounds. The pass recognises multiply, multiply-add, multiply-subtract,
// fixed-point multiply-shift and rounding forms with operand patterns and replaces each by one
// instruction of that family. A 32-bit `mul` that no pattern matches stays for the 32-bit
// emulation.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_LOWER_MULTIPLY_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_LOWER_MULTIPLY_H_

#include <memory>
#include <vector>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/code_pattern.h"

namespace translation {

class LowerMultiply : public BaseTranslation {
 public:
  explicit LowerMultiply(Program* program);
  ~LowerMultiply() override;

  // Builds the eleven patterns; Translate builds them when this was not called.
  void BuildPatterns();
  void Translate() override;

 private:
  // Tries the patterns in order on `inst`; true when one was applied.
  bool TryPatterns(Instruction* inst);
  bool Apply(int row, Instruction* inst, pattern::MatchContext* context);

  std::vector<std::unique_ptr<pattern::OperandPattern>> patterns_;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_LOWER_MULTIPLY_H_
