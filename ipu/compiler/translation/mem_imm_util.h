// Memory-immediate offset words and the operand tests that decide how the lowering passes and the
// register allocator treat operands.
#ifndef IPU_COMPILER_TRANSLATION_MEM_IMM_UTIL_H_
#define IPU_COMPILER_TRANSLATION_MEM_IMM_UTIL_H_

#include <cstdint>
#include <utility>

class Instruction;
class Operand;

// Writes `value` into bits offset .. offset + length - 1 of a 16-bit word: fatal unless
// 0 <= value < 2^length and offset + length <= 16.
int32_t SetBitField(int32_t word, int64_t value, int offset, int length);

// The memory-immediate word of the window from (x0, y0) to (x1, y1): x1 - x0 in bits 0..4 and
// y1 - y0 in bits 5..9. A difference outside 0..31 is fatal.
int32_t EncodeMemImmOffset(int64_t x0, int64_t y0, int64_t x1, int64_t y1);
// (x offset, y offset) of a word: bits 0..4 and 5..9.
std::pair<int32_t, int32_t> DecodeMemImmOffset(int32_t word);

// A Constant or Symbol constant, or a patch placeholder: an operand an instruction may carry as an
// immediate.
bool IsImmediateEncodable(const Operand* operand);
// A scalar register other than a Bypass register.
bool IsScalarNonBypassRegister(const Operand* operand);
// Whether input `index` of the instruction is a predicate: for sel, fused and bundled instructions
// with more than two inputs, input index is a predicate and input index + 1 data; for satu, input 0.
bool IsPredicateInput(const Instruction* instruction, int index);

#endif  // IPU_COMPILER_TRANSLATION_MEM_IMM_UTIL_H_
