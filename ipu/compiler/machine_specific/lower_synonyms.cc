/*
 * Walks the instruction list once and swaps an instruction for an equivalent with another opcode
 * wherever Rewrite finds one. Rewrite picks the replacement from the opcode, the operand kinds and
 * a constant factor, builds it unplaced and moves output 0 onto it. Translate then puts it in the
 * old instruction's place and offers the old inputs for deletion. A null from Rewrite leaves the
 * instruction as it was, since every null return comes before anything is moved.
 */
#include "ipu/compiler/machine_specific/lower_synonyms.h"

#include <vector>

#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/compiler/machine_specific/lowering_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/mem_imm_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

bool IsSram(const Operand* operand) { return (operand->Meta() & OPERAND_SRAM) != 0; }

// The value of a Constant-kind input, or false.
bool ConstantValue(const Operand* operand, int64_t* value) {
  // On false, *value is left untouched, so the result has to be tested before the value is used.
  if (!operand->IsConstant() || !operand->IsData() || operand->ConstantType() != OPERAND_CONSTANT_Constant) {
    return false;
  }
  *value = ReadConstant(operand);
  return true;
}

// For replacements that don't take over the old instruction's modifiers: the predicate move and
// the quadrant broadcast.
InstructionModifiers B16Modifiers() {
  InstructionModifiers modifiers = DefaultModifiers();
  modifiers.UpdateWithDefaultWidth();
  return modifiers;
}

// A new `opcode` in the context of `inst` with the given modifiers and inputs.
Instruction* Make(const Instruction* inst, int opcode, const InstructionModifiers& modifiers,
                  const std::vector<Operand*>& inputs) {
  // The instruction has no output yet; Rewrite moves the old one onto it last.
  Instruction* made = CreateInstruction(inst, opcode);
  made->set_modifiers(modifiers);
  for (Operand* input : inputs) made->AddInput(input);
  return made;
}

}  // namespace

LowerSynonyms::LowerSynonyms(Program* program) : BaseTranslation(program) {}

void LowerSynonyms::Translate() {
  auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    // Step past inst first, because the replacement below takes it out of the list being walked.
    ++it;
    Instruction* replacement = Rewrite(inst);
    if (replacement == nullptr) continue;
    // A copy, as the inputs are still needed once inst has been replaced.
    const std::vector<Operand*> inputs = inst->Inputs();
    ReplaceInstruction(inst, replacement, /*move_outputs=*/false);
    ReleaseOperands(inputs, program_);
  }
}

Instruction* LowerSynonyms::Rewrite(Instruction* inst) {
  const int opcode = inst->Opcode();
  if (inst->Outputs().empty()) return nullptr;
  Operand* output = inst->Output(0);
  Instruction* made = nullptr;
  bool null_second_output = false;
  const bool moves = opcode == OPCODE_copy || opcode == OPCODE_set || opcode == OPCODE_mov;
  // p OR p is p, so reading the input twice makes por a move. This test has to precede the next
  // one, which would give a predicate copy or set a mov.
  if (moves && output->IsPredicate()) {
    made = Make(inst, OPCODE_por, B16Modifiers(), {inst->Input(0), inst->Input(0)});
  } else if (opcode == OPCODE_copy || opcode == OPCODE_set) {
    made = Make(inst, output->HasHalo() ? OPCODE_mmov : OPCODE_mov, inst->modifiers(), {inst->Input(0)});
  } else if (opcode == OPCODE_mmov) {
    Operand* input = inst->Input(0);
    // What remains is a scalar register spread to a non-scalar register, with no SRAM on either
    // side; any other mmov stays.
    if (output->IsScalar() || IsSram(output) || IsSram(input) || !input->IsScalar() || input->IsConstant()) {
      return nullptr;
    }
    // A quadrant over the whole 32 x 32 window adds 0 to the scalar in every lane.
    made = Make(inst, OPCODE_quadrant, B16Modifiers(),
                {CreateConstantOperand(OPERAND_CONSTANT_MemImm, EncodeMemImmOffset(0, 0, 31, 31)), input});
  } else if (opcode == OPCODE_mul) {
    // Only input 1 is examined, so a constant in input 0 gets the general form below.
    int64_t factor = 0;
    const bool constant = ConstantValue(inst->Input(1), &factor);
    if (constant && factor == 2) {
      made = Make(inst, OPCODE_add, inst->modifiers(), {inst->Input(0), inst->Input(0)});
    } else if (constant && factor == 1) {
      made = Make(inst, OPCODE_mov, inst->modifiers(), {inst->Input(0)});
    } else if (constant && factor >= 4 && base::is_power_of_two(factor)) {
      // Smallest k with 2^k >= factor: for 8, k steps over 1, 2 and 4 and stops at 3, giving a
      // shift by 3. Factors such as 0, 6 or -4 never get here.
      int k = 0;
      while ((int64_t{1} << k) < factor) ++k;
      made = Make(inst, OPCODE_shl, inst->modifiers(),
                  {inst->Input(0), CreateConstantOperand(OPERAND_CONSTANT_Constant, k)});
    } else {
      // a * b becomes a * b + 0.
      made = Make(inst, OPCODE_madnn, inst->modifiers(),
                  {inst->Input(0), inst->Input(1), CreateConstantOperand(OPERAND_CONSTANT_Zero, 0)});
      null_second_output = true;
    }
  } else if (opcode == OPCODE_mad || opcode == OPCODE_msub) {
    made = Make(inst, opcode == OPCODE_mad ? OPCODE_madnn : OPCODE_msubnn, inst->modifiers(),
                {inst->Input(0), inst->Input(1), inst->Input(2)});
    null_second_output = true;
  } else if (opcode == OPCODE_makehalo) {
    // The register allocator gives the halo value and the result one register.
    CHECK(!inst->Input(0)->HasHalo());
    CHECK(inst->Input(1)->HasHalo());
    CHECK(inst->Output(0)->HasHalo());
    CHECK(inst->Output(0)->ToString() == inst->Input(1)->ToString());
    made = Make(inst, OPCODE_mov, inst->modifiers(), {inst->Input(0), inst->Input(1)});
  } else {
    return nullptr;
  }
  // The result must be moved before the Null is added, so that it stays output 0 and the Null
  // becomes output 1.
  MoveOutput(inst, 0, made, -1);
  if (null_second_output) made->AddOutput(CreateConstantOperand(OPERAND_CONSTANT_Null, 0));
  return made;
}

}  // namespace translation
