/*
 * Puts a set slot in front of each VLIW word and makes the other slots read the broadcast register
 * it writes. A word has one such register, so all examined slots that need a broadcast value must
 * agree on it. Translate finds the value, rewrites its readers and adds the set last, once the
 * word's old slots have been walked. It needs a program already packed into words and typed as
 * pISA.
 */
#include "ipu/compiler/machine_specific/create_broadcast_lane.h"

#include <vector>

#include "base/logging.h"
#include "ipu/compiler/machine_specific/machine_specific_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/very_large_instruction_word.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

CreateBroadcastLane::CreateBroadcastLane(Program* program) : BaseTranslation(program) {}

void CreateBroadcastLane::Translate() {
  CHECK(program_->Type() == PROGRAM_PISA);
  Operand* zero = nullptr;  // one Zero feeds every word without broadcast reads
  for (Instruction* vliw : program_->instructions()) {
    // These modifiers stand if no slot reads a broadcast value; otherwise the first reader's
    // modifiers replace them.
    InstructionModifiers modifiers;
    modifiers.width_ = 16;
    Instruction* set = CreateInstruction(vliw, OPCODE_set);
    Operand* broadcast = CreateRegisterOperand(OPERAND_REGISTER_Broadcast, 0);
    Operand* broadcast_source = nullptr;
    int32_t group_id = -1;
    bool have_group = false;
    const std::vector<Instruction*> slots = vliw->Slots();
    // Slot 0 is skipped and keeps its own scalar or immediate operand.
    for (size_t i = 1; i < slots.size(); ++i) {
      Instruction* slot = slots[i];
      Operand* inst_broadcast = GetBroadcastOperand(slot);
      if (inst_broadcast == nullptr) continue;
      if (broadcast_source == nullptr) {
        // The first reader supplies the value, the modifiers and the group id of the set; later
        // readers are only checked against the value.
        broadcast_source = inst_broadcast;
        modifiers = slot->modifiers();
        group_id = slot->group_id();
        have_group = true;
        set->AddInput(broadcast_source);
      } else {
        // Two different values in one word, such as st1 and st2, cannot share the register, so
        // this stops the compiler.
        CHECK(AreOperandsEqual(program_, broadcast_source, inst_broadcast));
      }
      // Each slot may hold its own equal operand object: replace every input equal to it.
      for (size_t k = 0; k < slot->Inputs().size(); ++k) {
        Operand* input = slot->Input(static_cast<int>(k));
        if (input == inst_broadcast || AreOperandsEqual(program_, input, inst_broadcast)) {
          ReplaceInput(slot, static_cast<int>(k), broadcast);
        }
      }
    }
    if (broadcast_source == nullptr) {
      if (zero == nullptr) zero = CreateConstantOperand(OPERAND_CONSTANT_Zero, 0);
      set->AddInput(zero);
    }
    if (have_group) set->set_group_id(group_id);
    set->AddOutput(broadcast);
    set->set_modifiers(modifiers);
    CHECK(vliw->Opcode() == OPCODE_VLIW);
    // Adding the set shifts the slot positions by one, so it has to follow the loop that starts at
    // slot 1.
    static_cast<VeryLargeInstructionWord*>(vliw)->AddSlotFront(set);
  }
}

}  // namespace translation
