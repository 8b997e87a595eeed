// Bit-field and byte-order helpers, and the steps of the fixed-point emulation built on them.
#ifndef BASE_BIT_HELPERS_H_
#define BASE_BIT_HELPERS_H_

#include <cstdint>

#include "base/logging.h"

// The number of zero bits from bit width-1 downwards before the first one bit; width when no bit
// below width is set, 0 when width is below 1.
int CountLeadingZeros(uint64_t value, int width);

// Writes the `width` low bits of `value` into `buffer` from bit `offset` on: bit offset % 8 of byte
// offset / 8 first, least significant bit first, bytes in increasing order. Every other bit of the
// touched bytes is kept. A width of 0 writes nothing.
void WriteBits(uint8_t* buffer, int offset, int width, uint64_t value);

// Reads `width` bits laid out as WriteBits writes them; 0 for width 0.
int32_t ReadBits(const uint8_t* buffer, int offset, int width);

// All ones in the `length` low bits (every bit for 64 and more, none for 0 and less).
inline uint64_t LowBitsMask(int length) {
  if (length >= 64) return ~uint64_t{0};
  if (length <= 0) return 0;
  return (uint64_t{1} << length) - 1;
}

// Replaces bits offset .. offset+length-1 of *word with `value`.
//
// The value must be non-negative and fit in `length` bits, and the field must lie within the word.
// Every non-negative int64_t fits in 63 or 64 bits, so the width check only applies below 63 bits,
// where the shift is defined.
// A field of length 0 leaves the word unchanged.
inline void InsertBits(uint64_t* word, int offset, int length, int64_t value) {
  // The field and the value must fit.
  CHECK(value >= 0);
  if (length < 63 && value >= 1ll << length) LOG(FATAL) << "Check failed: value < 1ll << length ";
  CHECK(offset + length <= 64);
  if (length <= 0) return;
  const uint64_t mask = LowBitsMask(length) << offset;
  *word = (*word & ~mask) | ((static_cast<uint64_t>(value) << offset) & mask);
}

// Bits offset .. offset+length-1 of `value`, shifted down to bit 0.
inline uint64_t ExtractBits(uint64_t value, int offset, int length) {
  CHECK(offset + length <= 64);
  if (length <= 0) return 0;
  return (value >> offset) & LowBitsMask(length);
}

// The low width/8 bytes of `value` in reverse order. The width must be a multiple of 8; a width of
// 0 gives the fully reversed 64-bit value.
uint64_t ReverseBytes(uint64_t value, int width);

// Keeps the `width` low bits of `value` (all of them for 64) and swaps the two bytes of each 16-bit
// unit. The width must be a multiple of 16.
uint64_t SwapBytesIn16(uint64_t value, int width);

// One step of restoring binary division on the 2w-bit register *high:*low: the register is shifted
// left by one; when it is not below the shifted divisor `d` (divisor * 2^w), d is subtracted and
// bit 0 set. Callers call it once per quotient bit, with w of at most 32.
void DivideStep(uint64_t* high, uint64_t* low, uint64_t d, int w);

// Reciprocal square root in Q15 fixed point of the `width`-bit `value`, by `iterations` Newton steps
// from a start value of 1.2, scaled back by the value's leading zeros.
int ReciprocalSqrtQ15(uint64_t value, int width, int iterations);

#endif  // BASE_BIT_HELPERS_H_
