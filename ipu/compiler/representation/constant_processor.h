// The processor that every program embeds to evaluate constant instructions and operands.
#ifndef IPU_COMPILER_REPRESENTATION_CONSTANT_PROCESSOR_H_
#define IPU_COMPILER_REPRESENTATION_CONSTANT_PROCESSOR_H_

#include <cstdint>
#include <optional>

#include "ipu/compiler/representation/processor.h"

class ConstantProcessor : public Processor {
 public:
  // Id 1, no lanes (width and height -1), no halo, bound to `program`.
  explicit ConstantProcessor(Program* program);

  // A constant processor never runs a program: every instruction is fatal here.
  void ExecuteInstruction(Instruction* instruction) override;
};

// The value that `instruction` computes into its output 0 from constant inputs, executed once in
// the program's constant context with a writable constant as output 0. No value when the
// instruction finds the program invalid (a division by zero, a width its opcode cannot take):
// folding declines and the instruction stays as it is. The instruction is left unchanged.
std::optional<int64_t> EvaluateConstantInstruction(Program* program, Instruction* instruction);

#endif  // IPU_COMPILER_REPRESENTATION_CONSTANT_PROCESSOR_H_
