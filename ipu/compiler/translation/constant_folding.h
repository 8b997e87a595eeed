// Constant folding: an instruction whose inputs are all constants is replaced by a constant
// holding its result, evaluated once in the program's constant context.
#ifndef IPU_COMPILER_TRANSLATION_CONSTANT_FOLDING_H_
#define IPU_COMPILER_TRANSLATION_CONSTANT_FOLDING_H_

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {

class ConstantFolding : public BaseTranslation {
 public:
  using BaseTranslation::BaseTranslation;

  // One walk over the program list; consumers of folded values fold in turn when reached.
  void Translate() override;

 private:
  // The four conditions: no side effects or access, no consumer in the way, constant inputs (no
  // symbol naming an I/O buffer), exactly one output.
  bool CanFold(const Instruction* instruction) const;
  // Replaces the instruction by a constant of its output's kind; false (and nothing changed)
  // when the instruction declines to evaluate (a division by zero, say).
  bool Fold(Instruction* instruction);
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_CONSTANT_FOLDING_H_
