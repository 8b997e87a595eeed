/*
 * Packs the distance between two coordinates into a bit-field word and unpacks it, and answers
 * questions about an instruction's operands from their type, register kind and position.
 */
#include "ipu/compiler/translation/mem_imm_util.h"

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"

// Replaces only the `length` bits from `offset` up and keeps the rest of `word`; a negative or too
// wide value fails a CHECK instead of spilling into neighbouring fields.
int32_t SetBitField(int32_t word, int64_t value, int offset, int length) {
  CHECK(value >= 0) << value;
  CHECK(value < 1ll << length) << value;
  CHECK(offset + length <= 16) << offset << " " << length;
  const int32_t mask = ((1 << length) - 1) << offset;
  return (word & ~mask) | static_cast<int32_t>(value << offset);
}

int32_t EncodeMemImmOffset(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  // Differences of coordinates beyond the 32-bit range cannot be encoded either; computing them in
  // unsigned arithmetic keeps the subtraction itself defined.
  const auto difference = [](int64_t from, int64_t to) {
    const uint64_t d = static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
    const bool negative = to < from;
    // Both substitutes are chosen to fail SetBitField's range checks: -1 the lower one, 2^40 the
    // upper.
    return negative ? int64_t{-1} : (d > 0x7fffffffu ? int64_t{1} << 40 : static_cast<int64_t>(d));
  };
  int32_t word = 0;
  // Each distance must be 0 to 31: (2, 1) to (5, 3) gives 3 + (2 << 5) = 67.
  word = SetBitField(word, difference(x0, x1), 0, 5);
  word = SetBitField(word, difference(y0, y1), 5, 5);
  return word;
}

std::pair<int32_t, int32_t> DecodeMemImmOffset(int32_t word) { return {word & 31, (word >> 5) & 31}; }

// Constants of other kinds, such as MemImm, are refused.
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
    // A predicate counts only when data follows it, so the last input never does.
    return instruction->Input(index)->IsPredicate() && instruction->Input(index + 1)->IsData();
  }
  return opcode == OPCODE_satu && index == 0;
}
