#include "ipu/compiler/translation/mem_imm_util.h"

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"

int32_t EncodeMemImmOffset(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  // The differences are taken modulo 32 in two's complement, so no subtraction can overflow.
  const uint64_t dx = static_cast<uint64_t>(x1) - static_cast<uint64_t>(x0);
  const uint64_t dy = static_cast<uint64_t>(y1) - static_cast<uint64_t>(y0);
  return static_cast<int32_t>((dx & 31) | ((dy & 31) << 5));
}

std::pair<int32_t, int32_t> DecodeMemImmOffset(int32_t word) { return {word & 31, (word >> 5) & 31}; }

bool IsImmediateEncodable(const Operand* operand) {
  if (operand->Type() == OPERAND_TYPE_PLACEHOLDER) return true;
  if (operand->Type() != OPERAND_TYPE_CONSTANT) return false;
  return operand->ConstantType() == OPERAND_CONSTANT_Constant || operand->ConstantType() == OPERAND_CONSTANT_Symbol;
}

bool IsScalarNonBypassRegister(const Operand* operand) {
  return operand->IsRegister() && operand->IsScalar() && operand->RegisterType() != OPERAND_REGISTER_Bypass;
}

bool IsPredicateInput(const Instruction* instruction, int index) {
  const int opcode = instruction->Opcode();
  const int inputs = static_cast<int>(instruction->Inputs().size());
  if ((opcode == OPCODE_sel || opcode == OPCODE_FUSED || opcode == OPCODE_BUNDLED) && inputs > 2 && index >= 0 &&
      index + 1 < inputs) {
    return instruction->Input(index)->IsPredicate() && instruction->Input(index + 1)->IsData();
  }
  return opcode == OPCODE_satu && index == 0;
}
