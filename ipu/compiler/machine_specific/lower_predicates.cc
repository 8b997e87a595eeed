/*
 * Makes two walks over the instruction list. The first replaces a predicate in the value slot of a
 * store by the result of a sel; the second takes instructions with a guarding predicate and puts
 * copies and moves in front of them. The order matters: the second walk also visits the selects
 * that the first one inserted, whose input 1 is a constant.
 */
#include "ipu/compiler/machine_specific/lower_predicates.h"

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/mem_imm_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// The input index of the value a store writes, or -1 for other instructions.
int StoredValueIndex(const Instruction* inst) {
  switch (inst->Opcode()) {
    case OPCODE_stpm:
    case OPCODE_stdm:
      return 2;
    case OPCODE_stp:
    case OPCODE_stia:
      return 1;
    case OPCODE_mmov:
      return 0;
    default:
      return -1;
  }
}

}  // namespace

LowerPredicates::LowerPredicates(Program* program) : BaseTranslation(program) {}

void LowerPredicates::Translate() {
  auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    ++it;
    StorePredicatesAsData(inst);
  }
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    ++it;
    GuardPairs(inst);
  }
}

void LowerPredicates::StorePredicatesAsData(Instruction* inst) {
  const int index = StoredValueIndex(inst);
  if (index < 0 || index >= static_cast<int>(inst->Inputs().size())) return;
  Operand* input = inst->Input(index);
  CHECK(input->IsData());
  if (!input->IsPredicate()) return;
  // A scalar predicate becomes a scalar value: a vector select of it would write every lane.
  const bool scalar = input->IsScalar();
  // Yields 1 where the predicate holds and 0 elsewhere, under the store's own modifiers so that
  // select and store agree on the type.
  Instruction* sel = CreateInstruction(inst, OPCODE_sel);
  sel->set_modifiers(inst->modifiers());
  sel->AddInput(input);
  sel->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, 1));
  sel->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Zero, 0));
  Operand* value = CreateTempOrScalarTemp(scalar);
  sel->AddOutput(value);
  program_->InsertBefore(inst, sel);
  ReplaceInput(inst, index, value);
}

void LowerPredicates::GuardPairs(Instruction* inst) {
  if (inst->Opcode() == OPCODE_startio) {
    if (inst->Inputs().empty()) return;
    Operand* first = inst->Input(0);
    if (!first->IsConstant() && first->consumers().size() > 1) PrivateCopy(inst, 0);
    // Inputs 4, 5 and 6 guard inputs 1, 2 and 3: a = 5 pairs with 5 - 3 = 2. The size test covers
    // a startio with fewer inputs.
    for (int a = 4; a <= 6; ++a) {
      if (a < static_cast<int>(inst->Inputs().size())) PairRule(inst, a, a - 3);
    }
    return;
  }
  if (IsPredicateInput(inst, 0)) PairRule(inst, 0, 1);
}

void LowerPredicates::PairRule(Instruction* inst, int a, int b) {
  // Without a register as guard there is nothing to pair, so the data input then stays as it is,
  // even a constant.
  if (!inst->Input(a)->IsRegister()) return;
  if (inst->Input(a)->consumers().size() > 1) PrivateCopy(inst, a);
  Operand* data = inst->Input(b);
  if (data->IsRegister()) return;
  Instruction* mov = CreateInstruction(inst, OPCODE_mov);
  mov->set_modifiers(inst->modifiers());
  mov->AddInput(data);
  // The register kind follows the instruction and not the data, so a constant in a vector
  // instruction gets a vector register.
  Operand* moved = CreateTempOrScalarTemp(inst->IsScalar());
  mov->AddOutput(moved);
  program_->InsertBefore(inst, mov);
  ReplaceInput(inst, b, moved);
}

void LowerPredicates::PrivateCopy(Instruction* inst, int index) {
  Operand* shared = inst->Input(index);
  Instruction* copy = CreateInstruction(inst, OPCODE_copy);
  copy->set_modifiers(inst->modifiers());
  copy->AddInput(shared);
  // Takes the register type of the shared operand, so the copy of a predicate is a predicate
  // again.
  Operand* own = CreateRegisterOperand(shared->RegisterType(), -1);
  copy->AddOutput(own);
  program_->InsertBefore(inst, copy);
  ReplaceInput(inst, index, own);
}

}  // namespace translation
