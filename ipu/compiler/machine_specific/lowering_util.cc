/*
 * Classifies operands, deletes those left without use, and edits the slots of a VLIW word. The
 * slot edits change the word's operand lists, the operands' producer and consumer links and the
 * slot itself together. They release replaced inputs last, once the new links exist, so an operand
 * that is still read survives.
 */
#include "ipu/compiler/machine_specific/lowering_util.h"

#include <algorithm>
#include <set>

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"

namespace translation {

bool IsNullConstant(const Operand* operand) {
  return operand->IsConstant() && operand->ConstantType() == OPERAND_CONSTANT_Null;
}

bool IsPlainConstant(const Operand* operand) {
  return operand->IsConstant() && operand->ConstantType() != OPERAND_CONSTANT_Symbol &&
         operand->ConstantType() != OPERAND_CONSTANT_Null;
}

bool IsSramOperand(const Operand* operand) { return (operand->Meta() & OPERAND_SRAM) != 0; }

void ReleaseOperands(const std::vector<Operand*>& operands, Program* program) {
  std::set<Operand*> seen;
  for (Operand* operand : operands) {
    // Without the set, an operand listed twice, as in x + x, could be deleted on its first visit
    // and then touched again through a dangling pointer.
    if (seen.insert(operand).second) operand->DeleteIfUnused(program);
  }
}

void ReleaseUnlistedOperands(const std::set<Operand*>& candidates, Program* program) {
  // Gathering the outputs walks the whole program, so pass many candidates in one call rather than
  // one at a time.
  std::set<const Operand*> listed;
  for (const Instruction* inst : program->instructions()) {
    for (const Operand* op : inst->Outputs()) listed.insert(op);
  }
  for (Operand* op : candidates) {
    if (listed.count(op) == 0 && op->IsUnused()) op->DeleteIfUnused(program);
  }
}

// The word is the consumer and producer of record of its slots' operands (the slots keep their
// own lists): these edits keep both in step.

// `new_slot` (built with its own operand links) takes the place of `old_slot` in `word`.
void ReplaceWordSlot(Instruction* word, Instruction* old_slot, Instruction* new_slot) {
  // Copies, because the inputs are released after the slot has been replaced.
  const std::vector<Operand*> old_inputs = old_slot->Inputs();
  const std::vector<Operand*> old_outputs = old_slot->Outputs();
  for (Operand* input : old_inputs) {
    auto it = std::find(word->input_operands_.begin(), word->input_operands_.end(), input);
    CHECK(it != word->input_operands_.end());
    // One entry and one consumer link go per input read, so an operand that another slot also
    // reads keeps that slot's entry.
    word->input_operands_.erase(it);
    input->consumers_.RemoveFirst(word);
  }
  for (Operand* output : old_outputs) {
    auto it = std::find(word->output_operands_.begin(), word->output_operands_.end(), output);
    if (it != word->output_operands_.end()) word->output_operands_.erase(it);
    // An output that new_slot has already taken over names another producer by now, and that link
    // must stay.
    if (output->producer_ == word) output->producer_ = nullptr;
  }
  for (Operand* input : new_slot->Inputs()) {
    // Building new_slot made it the consumer; the word takes over that link.
    input->consumers_.RemoveFirst(new_slot);
    input->consumers_.push_back(word);
    word->input_operands_.push_back(input);
  }
  for (Operand* output : new_slot->Outputs()) {
    output->producer_ = word;
    word->output_operands_.push_back(output);
  }
  new_slot->position_ = word->position_;
  word->ReplaceSlot(old_slot, new_slot);
  // Has to come last: an input that both slots read has the word as consumer again by now and is
  // kept.
  ReleaseOperands(old_inputs, word->program());
}

// Input `index` of `slot` (a slot of `word`) becomes `operand`.
void SetWordSlotInput(Instruction* word, Instruction* slot, int index, Operand* operand) {
  Operand* old = slot->Input(index);
  if (old == operand) return;
  slot->input_operands_[static_cast<size_t>(index)] = operand;
  // The entry is overwritten in place, which keeps the word's input count and order; if the word
  // lists the old operand twice, the other entry stays.
  auto it = std::find(word->input_operands_.begin(), word->input_operands_.end(), old);
  CHECK(it != word->input_operands_.end());
  *it = operand;
  old->consumers_.RemoveFirst(word);
  operand->consumers_.push_back(word);
  old->DeleteIfUnused(word->program());
}

}  // namespace translation
