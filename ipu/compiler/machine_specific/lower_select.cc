/*
 * Walks the program once and places a mov before each sel whose input 1 needs a register; the mov
 * takes over the select's modifiers and input 1 then reads its result.
 */
#include "ipu/compiler/machine_specific/lower_select.h"

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

LowerSelect::LowerSelect(Program* program) : BaseTranslation(program) {}

void LowerSelect::Translate() {
  auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* sel = *it;
    ++it;
    if (sel->Opcode() != OPCODE_sel || sel->Inputs().size() < 2) continue;
    Operand* value = sel->Input(1);
    const bool scalar = sel->IsScalar();
    // A constant is moved for both kinds of select, a scalar register only for a vector select. A
    // vector register stays where it is.
    if (!value->IsConstant() && (scalar || !value->IsScalar())) continue;
    Instruction* mov = CreateInstruction(sel, OPCODE_mov);
    mov->set_modifiers(sel->modifiers());
    mov->AddInput(value);
    Operand* moved = CreateTempOrScalarTemp(scalar);
    mov->AddOutput(moved);
    program_->InsertBefore(sel, mov);
    ReplaceInput(sel, 1, moved);
  }
}

}  // namespace translation
