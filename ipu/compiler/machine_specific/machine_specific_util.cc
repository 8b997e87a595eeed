/*
 * Answers questions about a single instruction from its opcode, meta bits, modifiers and operands,
 * without changing it. The two operand searches scan the inputs and stop with a CHECK when they
 * find two that differ. The resource mask and the second-output test look at the instruction as a
 * whole.
 */
#include "ipu/compiler/machine_specific/machine_specific_util.h"

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/translation/mem_imm_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

bool IsBroadcastLike(const Operand* operand) {
  return IsImmediateEncodable(operand) || IsScalarNonBypassRegister(operand);
}

}  // namespace

Operand* GetBroadcastOperand(const Instruction* instruction) {
  // Scalar instructions and those with META_BIT20 report no broadcast operand, whatever they read.
  if (instruction->IsScalar() || (instruction->Meta() & META_BIT20) != 0) return nullptr;
  Program* program = instruction->program();
  Operand* broadcast_operand = nullptr;
  for (Operand* input : instruction->Inputs()) {
    if (!IsBroadcastLike(input)) continue;
    // Open: a fused pair reading two different broadcast operands stops here (fusion does not look at them).
    CHECK(!broadcast_operand || AreOperandsEqual(program, broadcast_operand, input) ||
          AreValuesEqual(program, broadcast_operand, input))
        << "Multiple broadcast operands in " << instruction->ToString();
    // The last match is returned; the CHECK has made sure that it equals the earlier ones, so
    // reading the constant 5 twice passes.
    broadcast_operand = input;
  }
  return broadcast_operand;
}

// Unlike the broadcast search, this one passes over scalar registers and also looks at scalar
// instructions.
Operand* GetImmediateOperand(const Instruction* instruction) {
  Program* program = instruction->program();
  Operand* immediate_operand = nullptr;
  for (Operand* input : instruction->Inputs()) {
    if (!IsImmediateEncodable(input)) continue;
    CHECK(!immediate_operand || AreOperandsEqual(program, immediate_operand, input) ||
          AreValuesEqual(program, immediate_operand, input))
        << "Multiple immediate operands in " << instruction->ToString();
    immediate_operand = input;
  }
  return immediate_operand;
}

int GetResourceMask(const Instruction* instruction) {
  const int opcode = instruction->Opcode();
  const int32_t meta = instruction->Meta();
  if (opcode == OPCODE_BUNDLED) return 15;
  if (opcode == OPCODE_FUSED) return 11;
  // Tested before META_WIDE, so madnn and msubnn get 11 even when they are wide. 11 is 15 without
  // bit 4, the bit that the access mask 20 (16 + 4) shares with 15.
  if ((meta & META_MULTIPLY) != 0) return opcode == OPCODE_madnn || opcode == OPCODE_msubnn ? 11 : 15;
  if ((meta & META_WIDE) != 0) return 15;
  // Neither multiply, wide nor access: 3 has no bit in common with the access masks 16 and 20.
  if ((meta & META_ACCESS) == 0) return 3;
  switch (opcode) {
    case OPCODE_stpm:
    case OPCODE_stp:
    case OPCODE_stdm:
    case OPCODE_quadrant:
    case OPCODE_rdnx:
    case OPCODE_rdny:
      return 20;
    default:
      return 16;
  }
}

bool HasPredicateSecondOutput(const Instruction* inst) {
  // Without co or ov the answer is false even if a second output exists, such as the Null that a
  // madnn may carry.
  if (!inst->HasModifier(INSTRUCTION_MODIFIER_co) && !inst->HasModifier(INSTRUCTION_MODIFIER_ov)) {
    return false;
  }
  CHECK(inst->Outputs().size() >= 2) << inst->ToString();
  CHECK(inst->Output(1)->IsPredicate());
  return true;
}

}  // namespace translation
