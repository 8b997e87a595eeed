// A bundle in which the result of the first member reaches the second through a bypass register
// instead of a register write. Built from a producer and its only consumer and finalised at once.
#ifndef IPU_COMPILER_REPRESENTATION_FUSED_INSTRUCTION_H_
#define IPU_COMPILER_REPRESENTATION_FUSED_INSTRUCTION_H_

#include "ipu/compiler/representation/bundled_instruction.h"

class FusedInstruction : public BundledInstruction {
 public:
  // The bundle of `producer` and `consumer`, opcode Fused, finalised.
  FusedInstruction(Instruction* producer, Instruction* consumer);

  Instruction* AddOutput(Operand* op) override;
  void RemoveDependencies() override;
  void Finalize() override;
  // Gives the members their view of the fused operands.
  void DistributeOperands();
};

// Whether `producer` and its only consumer `consumer` can be fused.
bool CanBeFused(const Instruction* producer, const Instruction* consumer);

#endif  // IPU_COMPILER_REPRESENTATION_FUSED_INSTRUCTION_H_
