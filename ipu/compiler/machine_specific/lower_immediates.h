// Brings a program into the form where every instruction encodes at most one value from outside its
// lanes: vector uses of scalar compares become vector compares, masked accesses whose mask covers a
// whole lane group become unmasked, constant addresses and masks become memory immediates, constant
// zeros become Zero operands, and every surplus immediate or scalar source moves into a register.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_LOWER_IMMEDIATES_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_LOWER_IMMEDIATES_H_

#include <cstdint>

#include "ipu/compiler/translation/base_translation.h"

class Instruction;
class Program;

namespace translation {

class LowerImmediates : public BaseTranslation {
 public:
  // `lane_group_mask` has one bit per lane of a lane group: (1 << lanes per SRAM bank) - 1.
  LowerImmediates(Program* program, uint32_t lane_group_mask);

  void Translate() override;

 private:
  void CopyScalarComparesForVectorConsumers();
  void LowerMakeHalo(Instruction* inst);
  // Returns the instruction that took the place of `inst` (or `inst`).
  Instruction* LowerMemoryForms(Instruction* inst);
  void LowerZeros(Instruction* inst);
  void KeepOneImmediate(Instruction* inst);

  const uint32_t lane_group_mask_;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_LOWER_IMMEDIATES_H_
