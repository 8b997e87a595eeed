// Makes operand kinds match what each instruction reads: predicates where a predicate is read, 0/1
// data where data is read, vector predicates where a vector instruction reads one.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_HOMOGENIZE_OPERAND_TYPES_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_HOMOGENIZE_OPERAND_TYPES_H_

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {

class HomogenizeOperandTypes : public BaseTranslation {
 public:
  explicit HomogenizeOperandTypes(Program* program);
  ~HomogenizeOperandTypes() override;

  void Translate() override;

 private:
  // First walk: comparisons and predicate logic write predicates (the machine's write predicate
  // registers only); logic instructions with a predicate result read predicates; moves with a
  // data result read data.
  void ConvertDataPredicateResult(Instruction* inst);
  void ConvertLogic(Instruction* inst);
  void ConvertMoveInput(Instruction* inst, int input_index);
  // Second walk.
  void ConvertSelect(Instruction* inst);
  void WidenPredicateLogic(Instruction* inst);
  void ConvertArithmeticInputs(Instruction* inst);
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_HOMOGENIZE_OPERAND_TYPES_H_
