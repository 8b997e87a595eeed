/*
 * Works in two passes over the VLIW words: the first checks the numbering and records the word of
 * each slot, the second swaps each `vbranch` slot for a `branch`. The block word right after the
 * branch supplies the handle that gives the target, and then loses its own predicate. Slots are
 * exchanged inside their words and no word is added or removed, so the indices taken as targets
 * stay right throughout.
 */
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

}  // namespace

LowerBranch::LowerBranch(Program* program) : BaseTranslation(program) {}

void LowerBranch::Translate() {
  CHECK(program_->Type() == PROGRAM_PISA);
  // Targets are computed from position_, so it must match the list order before it is read.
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
    // A copy, because ReplaceWordSlot changes the word's slots during the loop.
    const std::vector<Instruction*> slots = vliw->Slots();
    for (Instruction* vbranch : slots) {
      if (vbranch->Opcode() != OPCODE_vbranch) continue;
      CHECK(!vbranch->Outputs().empty() && !vbranch->Output(0)->consumers().empty());
      Instruction* block = vbranch->Output(0)->consumers().front();
      // Consumers are recorded as words, so `block` has a position of its own, while the vbranch
      // is a slot and has to be mapped to its word.
      CHECK(block->position_ == GetVLIWInstruction(vbranch)->position_ + 1);
      // The block word's first slot carries the word's first input and output (the word lists
      // its slots' operands in slot order).
      CHECK(!block->Slots().empty());
      Instruction* block_inst = block->Slots().front();
      int64_t target = 0;
      if (!block_inst->Inputs().empty() && IsHandle(block_inst->Input(0))) {
        CHECK(block_inst->Input(0)->producer() != nullptr);
        // The block consumes the handle, so control goes back to the word that made it, word 1 in
        // a loop whose block_start is word 1.
        target = block_inst->Input(0)->producer()->position_;
      } else {
        if (block_inst->Outputs().empty() || !IsHandle(block_inst->Output(0))) {
          LOG(FATAL) << "Unreachable code " << "No handle in " << block->ToString();
        }
        Operand* handle = block_inst->Output(0);
        CHECK(!handle->consumers().empty());
        // The block makes the handle, so control skips past its first consumer: a block_end in
        // word 6 gives target 7, which may be one past the last word.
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
      // With its predicate set to constant false the block word no longer branches itself, and the
      // result of the vbranch loses this reader.
      SetWordSlotInput(block, block_inst, 1, program_->GetPredicateConstantOperand(0));
    }
  }
}

}  // namespace translation
