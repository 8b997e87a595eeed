// Bounds inference: the interval of values every data operand of a program can take, recorded in
// the program's operand bounds (`Program::bounds`), and the hull of the values stored into each
// buffer (`Program::buffer_bounds`), which the loads of that buffer then take.
//
// A value that an instruction reads before its producer has been inferred (a loop-carried value
// read in the loop body) is unbounded and limited only by the reader's storage range.
#ifndef IPU_COMPILER_TRANSLATION_BOUNDS_INFERENCE_H_
#define IPU_COMPILER_TRANSLATION_BOUNDS_INFERENCE_H_

#include <set>

#include "ipu/compiler/representation/bounds.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {

// `bounds` of `input` as `reader` compares them: an integer instruction reads an input of its own
// width (or a constant) as a value of its own signedness, so the values move into its type's range
// (Bounds::AsStored). Other inputs, and floating-point readers, keep their bounds.
Bounds ReadAs(const Instruction* reader, const Operand* input, const Bounds& bounds);

class BoundsInference : public BaseTranslation {
 public:
  explicit BoundsInference(Program* program);

  // Empties the operand bounds and infers every instruction in program order. The buffer bounds
  // are kept: stored ranges accumulate over all runs on the program.
  void Translate() override;
  // Infers every instruction in program order without emptying the table, so only operands
  // without an entry get one.
  void InferBounds();
  // Nothing when the operand has an entry or no producer; otherwise first the producer's inputs,
  // then the producer's rule.
  void InferOperandBounds(Operand* operand);
  // The rule of one instruction: its constant and symbol operands, its buffer bounds and the value
  // range of its result, limited to its storage range.
  void InferInstructionBounds(Instruction* instruction);
  // The entry of a constant (its value; a float pattern for a floating-point instruction) or a
  // symbol (the storage range, within the symbol's declared range) used by `instruction`.
  void InitOperandBounds(Instruction* instruction, Operand* operand);

 private:
  Bounds& Entry(const Operand* operand) { return program_->bounds()[operand->id()]; }

  // Operands whose demand-driven inference is under way (a cycle through producers ends there).
  std::set<const Operand*> in_progress_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_BOUNDS_INFERENCE_H_
