/*
 * Replaces instructions that have only constant inputs by constants, in one walk in list order.
 * CanFold filters by effects, consumers and inputs; Fold then evaluates, redirects the consumers
 * and removes the instruction. Because consumers are redirected at once, a later instruction
 * already sees the new constant when the walk reaches it.
 */
#include "ipu/compiler/translation/constant_folding.h"

#include <optional>
#include <set>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/constant_processor.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

void ConstantFolding::Translate() {
  const Instruction::InstructionList& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* instruction = *it;
    ++it;  // the current instruction may go
    if (CanFold(instruction)) Fold(instruction);
  }
}

bool ConstantFolding::CanFold(const Instruction* instruction) const {
  if ((instruction->Meta() & (META_SIDE_EFFECTS | META_ACCESS)) != 0) return false;
  for (const Operand* output : instruction->Outputs()) {
    for (const Instruction* consumer : output->consumers()) {
      // A block start or end reading the value blocks folding unless its outputs for that value
      // are null.
      if ((consumer->IsBlockStart() || consumer->IsBlockEnd()) && !HasNullOutputsFor(consumer, output)) return false;
      // Until lifetimes are split, a value read in another block must keep its producer.
      if (!program_->has_split_lifetimes() && consumer->block_head() != instruction->block_head()) return false;
    }
  }
  for (const Operand* input : instruction->Inputs()) {
    // This covers the whole input list, so a non-constant dependency blocks folding too.
    if (!input->IsConstant()) return false;
    if (input->IsSymbol() && program_->HasIOBufferWithName(input->ToString())) return false;
  }
  return instruction->Outputs().size() == 1;
}

bool ConstantFolding::Fold(Instruction* instruction) {
  // Evaluation comes before any change, so declining leaves the program as it was.
  const std::optional<int64_t> value = EvaluateConstantInstruction(program_, instruction);
  if (!value.has_value()) return false;
  Operand* output = instruction->Output(0);
  SimpleOperand* result = nullptr;
  if ((output->Meta() & OPERAND_PREDICATE) != 0) {
    const int kind = output->IsScalar() ? OPERAND_CONSTANT_ScalarPredicateConstant : OPERAND_CONSTANT_PredicateConstant;
    result = static_cast<SimpleOperand*>(CreateConstantOperand(kind, 0));
  } else {
    result = static_cast<SimpleOperand*>(CreateConstantOperand(OPERAND_CONSTANT_Constant, -1));
  }
  ReplaceOperand(output, result);
  SetOutput(instruction, 0, result);
  // The constant takes the value through its own write rule (a predicate stores -1 or 0).
  result->set_writable(true);
  result->Write(program_->ConstantContext(), *value);
  // The constant is writable only for this single write.
  result->set_writable(false);

  // The inputs are copied before the removal, and as a set, so an operand read twice is offered
  // for deletion once.
  const std::set<Operand*> inputs(instruction->Inputs().begin(), instruction->Inputs().end());
  RemoveInstruction(instruction);
  // The pass owns what the removal orphans: inputs keep exact use counts.
  for (Operand* input : inputs) input->DeleteIfUnused(program_);
  // When the folded result had no readers, the new constant has none either and goes as well.
  result->DeleteIfUnused(program_);
  return true;
}

}  // namespace translation
