// Stores predicates as data, and gives every predicate register that guards a data input (of a
// select, a fused or bundled pair, `satu` or an I/O start) a register of its own beside a data
// register, as the register allocator's pairing of predicate and data registers needs.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_LOWER_PREDICATES_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_LOWER_PREDICATES_H_

#include "ipu/compiler/translation/base_translation.h"

class Instruction;
class Program;

namespace translation {

class LowerPredicates : public BaseTranslation {
 public:
  explicit LowerPredicates(Program* program);

  void Translate() override;

 private:
  void StorePredicatesAsData(Instruction* inst);
  void GuardPairs(Instruction* inst);
  // Predicate input `a` guards data input `b` of `inst`.
  void PairRule(Instruction* inst, int a, int b);
  // Input `index` of `inst` becomes a copy of its own, made right before `inst`.
  void PrivateCopy(Instruction* inst, int index);
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_LOWER_PREDICATES_H_
