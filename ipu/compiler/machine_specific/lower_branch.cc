#include "ipu/compiler/machine_specific/lower_branch.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/machine_specific/lowering_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

bool IsHandle(const Operand* operand) {
  return operand->IsRegister() && operand->RegisterType() == OPERAND_REGISTER_Handle;
}

// The word is the consumer and producer of record of its slots' operands (the slots keep their
// own lists): these edits keep both in step.

// `new_slot` (built with its own operand links) takes the place of `old_slot` in `word`.
void ReplaceWordSlot(Instruction* word, Instruction* old_slot, Instruction* new_slot) {
  const std::vector<Operand*> old_inputs = old_slot->Inputs();
  const std::vector<Operand*> old_outputs = old_slot->Outputs();
  for (Operand* input : old_inputs) {
    auto it = std::find(word->input_operands_.begin(), word->input_operands_.end(), input);
    CHECK(it != word->input_operands_.end());
    word->input_operands_.erase(it);
    input->consumers_.RemoveFirst(word);
  }
  for (Operand* output : old_outputs) {
    auto it = std::find(word->output_operands_.begin(), word->output_operands_.end(), output);
    if (it != word->output_operands_.end()) word->output_operands_.erase(it);
    if (output->producer_ == word) output->producer_ = nullptr;
  }
  for (Operand* input : new_slot->Inputs()) {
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
  ReleaseOperands(old_inputs, word->program());
}

// Input `index` of `slot` (a slot of `word`) becomes `operand`.
void SetWordSlotInput(Instruction* word, Instruction* slot, int index, Operand* operand) {
  Operand* old = slot->Input(index);
  if (old == operand) return;
  slot->input_operands_[static_cast<size_t>(index)] = operand;
  auto it = std::find(word->input_operands_.begin(), word->input_operands_.end(), old);
  CHECK(it != word->input_operands_.end());
  *it = operand;
  old->consumers_.RemoveFirst(word);
  operand->consumers_.push_back(word);
  old->DeleteIfUnused(word->program());
}

}  // namespace

LowerBranch::LowerBranch(Program* program) : BaseTranslation(program) {}

void LowerBranch::Translate() {
  CHECK(program_->Type() == PROGRAM_PISA);
  UpdateInstructionPositions(program_);
  std::map<const Instruction*, Instruction*> word_of;
  int32_t position = 0;
  for (Instruction* vliw : program_->instructions()) {
    CHECK(position == vliw->position_);
    ++position;
    for (Instruction* slot : vliw->Slots()) word_of[slot] = vliw;
  }
  auto GetVLIWInstruction = [&](const Instruction* slot) {
    auto found = word_of.find(slot);
    CHECK(found != word_of.end());
    return found->second;
  };
  for (Instruction* vliw : program_->instructions()) {
    const std::vector<Instruction*> slots = vliw->Slots();
    for (Instruction* vbranch : slots) {
      if (vbranch->Opcode() != OPCODE_vbranch) continue;
      CHECK(!vbranch->Outputs().empty() && !vbranch->Output(0)->consumers().empty());
      Instruction* block = vbranch->Output(0)->consumers().front();
      CHECK(block->position_ == GetVLIWInstruction(vbranch)->position_ + 1);
      // The block word's first slot carries the word's first input and output (the word lists
      // its slots' operands in slot order).
      CHECK(!block->Slots().empty());
      Instruction* block_inst = block->Slots().front();
      int64_t target = 0;
      if (!block_inst->Inputs().empty() && IsHandle(block_inst->Input(0))) {
        CHECK(block_inst->Input(0)->producer() != nullptr);
        target = block_inst->Input(0)->producer()->position_;
      } else {
        if (block_inst->Outputs().empty() || !IsHandle(block_inst->Output(0))) {
          LOG(FATAL) << "Unreachable code " << "No handle in " << block->ToString();
        }
        Operand* handle = block_inst->Output(0);
        CHECK(!handle->consumers().empty());
        target = handle->consumers().front()->position_ + 1;
      }
      Instruction* branch = CreateInstruction(vbranch, OPCODE_branch);
      InstructionModifiers modifiers = DefaultModifiers();
      modifiers.UpdateWithDefaultWidth();
      branch->set_modifiers(modifiers);
      branch->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Null, 0));
      branch->AddInput(vbranch->Input(0));
      branch->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, target));
      ReplaceWordSlot(vliw, vbranch, branch);
      CHECK(block_inst->Opcode() == OPCODE_block_start || block_inst->Opcode() == OPCODE_block_end);
      SetWordSlotInput(block, block_inst, 1, program_->GetPredicateConstantOperand(0));
    }
  }
}

}  // namespace translation
