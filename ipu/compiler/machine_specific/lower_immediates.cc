/*
 * Rewrites the operands of a program into forms that one instruction can hold: a vector
 * instruction reads a vector predicate, a memory instruction carries its constant as a memory
 * immediate, zeros become a dedicated operand, and other instructions keep a single distinct
 * immediate or scalar register source. Scalar compares are handled first, in a pass of their own;
 * a second walk then takes each instruction through the remaining steps. Their order matters,
 * because each step recognises constants by their type and an earlier step may have changed that
 * type.
 */
#include "ipu/compiler/machine_specific/lower_immediates.h"

#include <iterator>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/mem_imm_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// A Constant or Symbol constant whose value the program knows.
bool IsKnownConstant(const Operand* operand) {
  // The Zero and MemImm operands made further down fail this test, so a later step does not
  // convert them again.
  return operand->IsConstant() && operand->IsData() &&
         (operand->ConstantType() == OPERAND_CONSTANT_Constant || operand->ConstantType() == OPERAND_CONSTANT_Symbol);
}

// A new `opcode` instruction with the given inputs of `inst` and its modifiers, which takes `inst`'s
// place and outputs.
Instruction* ReplaceWith(Instruction* inst, int opcode, const std::vector<int>& inputs) {
  Instruction* replacement = CreateInstruction(inst, opcode);
  replacement->set_modifiers(inst->modifiers());
  for (int index : inputs) replacement->AddInput(inst->Input(index));
  // Inputs and program are read out before the replacement, so the release loop does not depend on
  // `inst` afterwards.
  const std::vector<Operand*> old_inputs = inst->Inputs();
  Program* program = inst->program();
  ReplaceInstruction(inst, replacement, /*move_outputs=*/true);
  // The inputs the replacement does not take (a mask, a pass-through value) are released.
  for (Operand* input : old_inputs) input->DeleteIfUnused(program);
  return replacement;
}

}  // namespace

// `lane_group_mask` holds the bits that a constant mask must cover for a masked load or store to
// count as unmasked.
LowerImmediates::LowerImmediates(Program* program, uint32_t lane_group_mask)
    : BaseTranslation(program), lane_group_mask_(lane_group_mask) {}

// The iterator moves on before `inst` is touched, since `inst` may be replaced. Instructions
// inserted in front of `inst` are therefore not visited by this walk.
void LowerImmediates::Translate() {
  CopyScalarComparesForVectorConsumers();
  auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    ++it;
    LowerMakeHalo(inst);
    inst = LowerMemoryForms(inst);
    LowerZeros(inst);
    // Block markers and instructions with this meta bit skip only the immediate limit; the steps
    // above have already been applied to them.
    if (inst->IsBlockStart() || inst->IsBlockEnd() || (inst->Meta() & META_BIT20) != 0) continue;
    KeepOneImmediate(inst);
  }
}

// Gives vector consumers of a scalar predicate a clone of the compare that writes a vector
// predicate. One clone serves all of them, and the scalar compare goes away only if nothing reads
// it any more.
void LowerImmediates::CopyScalarComparesForVectorConsumers() {
  auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    ++it;
    if ((inst->Meta() & META_PREDICATE_OUTPUT) == 0 || inst->Outputs().empty()) continue;
    Operand* scalar_predicate = inst->Output(0);
    if (!scalar_predicate->IsPredicate() || !scalar_predicate->IsScalar()) continue;
    // A snapshot, because replacing an input below changes the consumer set.
    const std::vector<Instruction*> consumers(scalar_predicate->consumers().begin(),
                                              scalar_predicate->consumers().end());
    Operand* vector_predicate = nullptr;
    for (Instruction* consumer : consumers) {
      if (consumer->IsScalar() || !consumer->HasInput(scalar_predicate)) continue;
      if (vector_predicate == nullptr) {
        Instruction* copy = CloneInstruction(inst);
        vector_predicate = CreatePredicateOrScalarPredicate(/*scalar=*/false);
        SetOutput(copy, 0, vector_predicate);
        program_->InsertAfter(inst, copy);
      }
      ReplaceInputOperand(consumer, scalar_predicate, vector_predicate);
    }
    if (vector_predicate == nullptr) continue;
    ImportIntoConsumerBlocks(vector_predicate);
    if (scalar_predicate->consumers().empty()) {
      // The copy placed after the compare must survive it: step past it first.
      if (it != list.end() && *it == vector_predicate->producer()) ++it;
      RemoveInstruction(inst, /*remove_dead_producers=*/true);
      scalar_predicate->DeleteIfUnused(program_);
    } else if (it != list.end() && *it == vector_predicate->producer()) {
      ++it;
    }
  }
}

// A constant or scalar distance goes through a `set` into a Shift register; any other distance
// stays as it is.
void LowerImmediates::LowerMakeHalo(Instruction* inst) {
  if (inst->Opcode() != OPCODE_makehalo || inst->Inputs().size() < 2) return;
  Operand* distance = inst->Input(1);
  if (!distance->IsConstant() && !distance->IsScalar()) return;
  Operand* shift = InsertMove(inst, distance, CreateRegisterOperand(OPERAND_REGISTER_Shift, -1), OPCODE_set);
  ReplaceInput(inst, 1, shift);
}

Instruction* LowerImmediates::LowerMemoryForms(Instruction* inst) {
  auto is_full_mask = [this](const Instruction* i, int index) {
    if (!IsKnownConstant(i->Input(index))) return false;
    const uint32_t mask = static_cast<uint32_t>(i->ReadConstantInput(index));
    // True when no required bit is missing: with a lane group mask of 0xF, mask 0xFF leaves 0 and
    // is full, while 0x7 leaves 0x8 and is not.
    return (lane_group_mask_ & ~mask) == 0;
  };
  // Index of the input that may become a memory immediate, or -1 for none. It follows the rewrite:
  // a full-mask `ldpm` keeps only its input 2, which is then input 0.
  int position = -1;
  switch (inst->Opcode()) {
    case OPCODE_ldpm:
      if (is_full_mask(inst, 1)) {
        inst = ReplaceWith(inst, OPCODE_ldp, {2});
        position = 0;
      } else {
        position = 1;
      }
      break;
    case OPCODE_vldpm:
    case OPCODE_vlddm:
    case OPCODE_vstpm:
      position = 1;
      break;
    case OPCODE_lddm:
      if (is_full_mask(inst, 1)) {
        inst = ReplaceWith(inst, OPCODE_ldd, {2});
        position = 0;
      } else {
        position = 1;
      }
      break;
    case OPCODE_stpm:
      position = 0;
      if (is_full_mask(inst, 0)) inst = ReplaceWith(inst, OPCODE_stp, {1, 2});
      break;
    case OPCODE_ldp:
      position = 0;
      break;
    default:
      break;
  }
  // Also catches the `stp` just made from a full-mask `stpm`.
  if (inst->Opcode() == OPCODE_stp && IsKnownConstant(inst->Input(0))) {
    inst = ReplaceWith(inst, OPCODE_stia, {0, 1});
    position = 0;
  }
  if (position >= 0 && position < static_cast<int>(inst->Inputs().size()) &&
      IsKnownConstant(inst->Input(position))) {
    ReplaceInput(inst, position,
                 CreateConstantOperand(OPERAND_CONSTANT_MemImm, inst->ReadConstantInput(position)));
  }
  return inst;
}

// Must follow LowerMemoryForms: a memory immediate of value 0 is no longer a known constant here
// and keeps its type.
void LowerImmediates::LowerZeros(Instruction* inst) {
  for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
    if (IsKnownConstant(inst->Input(i)) && inst->ReadConstantInput(i) == 0) {
      ReplaceInput(inst, i, CreateConstantOperand(OPERAND_CONSTANT_Zero, 0));
    }
  }
}

// The first immediate, or scalar register read by a vector instruction, stays in place; each later
// one that differs is moved to a temporary. With inputs 5, 7, 5 the first 5 is held, 7 gets a
// `mov`, and the last 5 stays because it equals the held value.
void LowerImmediates::KeepOneImmediate(Instruction* inst) {
  const bool scalar = inst->IsScalar();
  int held = -1;
  for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
    Operand* input = inst->Input(i);
    if (!input->IsData()) continue;
    const bool immediate = IsImmediateEncodable(input);
    const bool scalar_source = !scalar && IsScalarNonBypassRegister(input);
    if (!immediate && !scalar_source) continue;
    if (held < 0) {
      held = i;
      continue;
    }
    Operand* held_operand = inst->Input(held);
    if (immediate && IsKnownConstant(input) && IsKnownConstant(held_operand) &&
        inst->ReadConstantInput(i) == inst->ReadConstantInput(held)) {
      held = i;
      continue;
    }
    if (scalar_source && input == held_operand) {
      held = i;
      continue;
    }
    InstructionModifiers modifiers = inst->modifiers();
    Instruction* mov = CreateInstruction(inst, OPCODE_mov);
    mov->set_modifiers(modifiers);
    // The `mov` inherits the modifiers of `inst`, which may lack the signed one that a negative
    // constant gets here.
    if (IsKnownConstant(input) && inst->ReadConstantInput(i) < 0) mov->AddModifier(INSTRUCTION_MODIFIER_s);
    mov->AddInput(input);
    Operand* moved = input->IsPredicate() ? CreatePredicateOrScalarPredicate(scalar) : CreateTempOrScalarTemp(scalar);
    mov->AddOutput(moved);
    program_->InsertBefore(inst, mov);
    ReplaceInput(inst, i, moved);
  }
}

}  // namespace translation
