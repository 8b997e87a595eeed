/*
 * Folds an instruction by executing it once with output 0 pointed at a local constant, then
 * reading that constant. Halt state is cleared before and after, so a refusal does not affect the
 * next evaluation.
 */
#include "ipu/compiler/representation/constant_processor.h"

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"

void ConstantProcessor::ExecuteInstruction(Instruction*) { LOG(FATAL) << "Unimplemented code "; }

std::optional<int64_t> EvaluateConstantInstruction(Program* program, Instruction* instruction) {
  CHECK(!instruction->output_operands_.empty());
  const ExecutionContext context = program->ConstantContext();
  Processor* processor = context.processor_;
  // The constant processor only keeps state between evaluations through a refused program.
  processor->ClearHalt();
  ConstantOperand result(0);
  result.set_writable(true);
  Operand* const original = instruction->output_operands_[0];
  instruction->output_operands_[0] = &result;
  instruction->Execute(context);
  // The result is a local, so the instruction must not keep pointing at it.
  instruction->output_operands_[0] = original;
  // Read before ClearHalt, which would erase the refusal.
  const bool declined = processor->invalid_program();
  processor->ClearHalt();
  if (declined) return std::nullopt;
  return result.Read(context);
}
