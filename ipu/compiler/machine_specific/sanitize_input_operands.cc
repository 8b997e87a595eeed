/*
 * Rewrites the program in place, and only when 32-bit emulation is enabled. Translate walks the
 * instruction list and hands each 32-bit instruction to SanitizeInstruction. There a symbol
 * operand that needs replacing is first read by a new instruction placed directly before its user,
 * and the user's input is then redirected to that instruction's output.
 */
#include "ipu/compiler/machine_specific/sanitize_input_operands.h"

#include "base/logging.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

SanitizeInputOperands::SanitizeInputOperands(Program* program, const TranslatorOptions& options)
    : BaseTranslation(program), options_(options) {}

SanitizeInputOperands::~SanitizeInputOperands() = default;

void SanitizeInputOperands::Translate() {
  if (!options_.emulate_32bit_) return;
  const Instruction::InstructionList& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    // New instructions are inserted in front of inst, behind the advanced iterator, so this walk
    // does not visit them.
    ++it;
    if (inst->modifiers().width() == 32) SanitizeInstruction(inst);
  }
}

void SanitizeInputOperands::SanitizeInstruction(Instruction* inst) {
  CHECK(inst->modifiers().width() == 32);
  if (inst->Opcode() == OPCODE_sel && inst->Input(0)->IsSymbol()) {
    // The predicate: the symbol compared with 0.
    Instruction* sne = CreateInstruction(inst, OPCODE_sne);
    // The comparison takes over the 32-bit width of the select, so the whole symbol value is
    // tested against zero.
    sne->set_modifiers(inst->modifiers());
    sne->AddInput(inst->Input(0));
    sne->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, 0));
    sne->AddOutput(CreateScalarPredicateOperand(-1));
    program_->InsertBefore(inst, sne);
    ReplaceInput(inst, 0, sne->Output(0));
  } else if (inst->Opcode() == OPCODE_output && inst->Inputs().size() > 10 && inst->Input(10)->IsSymbol()) {
    Instruction* mov = CreateInstruction(inst, OPCODE_mov);
    mov->set_modifiers(inst->modifiers());
    mov->AddInput(inst->Input(10));
    // The temporary is scalar exactly when the symbol is.
    mov->AddOutput(CreateTempOrScalarTemp(inst->Input(10)->IsScalar()));
    program_->InsertBefore(inst, mov);
    ReplaceInput(inst, 10, mov->Output(0));
  }
}

}  // namespace translation
