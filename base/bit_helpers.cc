#include "base/bit_helpers.h"

#include <cstdint>

#include "base/fp.h"
#include "base/logging.h"

// Bit fields in byte buffers.
//
// A field may straddle bytes: bit i of the value lives in bit (offset + i) % 8 of byte
// (offset + i) / 8. Writing keeps every other bit of the bytes it touches, so neighbouring fields
// can be filled one after the other:
//
//   uint8_t record[2] = {};
//   WriteBits(record, 4, 9, 0x1FF);  // record == {0xF0, 0x1F}
//   ReadBits(record, 4, 9);          // 0x1FF
//
// Fields are at most 32 bits wide and start at a non-negative bit offset; the caller owns the
// bytes offset / 8 .. (offset + width - 1) / 8.
void WriteBits(uint8_t* buffer, int offset, int width, uint64_t value) {
  CHECK(offset >= 0);
  CHECK(width <= 32);
  // The value must fit in the field.
  CHECK_LT(value, 1ull << width);
  for (int i = 0; i < width; ++i) {
    const int bit = offset + i;
    const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    if (((value >> i) & 1) != 0) {
      buffer[bit / 8] |= mask;
    } else {
      buffer[bit / 8] &= static_cast<uint8_t>(~mask);
    }
  }
}

int CountLeadingZeros(uint64_t value, int width) {
  if (width < 1) return 0;
  int count = 0;
  for (int bit = width - 1; bit >= 0; --bit) {
    if (bit < 64 && ((value >> bit) & 1) != 0) break;
    ++count;
  }
  return count;
}

// Reads a field laid out as WriteBits writes it. A field of 32 bits comes back as the int32 of the
// same bits, so its top bit becomes the sign; narrower fields are zero-extended. A width of 0 (or
// less) reads nothing and gives 0.
//
// Reading is the inverse of writing: ReadBits(b, o, w) after WriteBits(b, o, w, v) gives v for
// every v that fits in w bits (as an int32).
int32_t ReadBits(const uint8_t* buffer, int offset, int width) {
  CHECK(offset >= 0);
  CHECK(width <= 32);
  uint32_t result = 0;
  for (int i = 0; i < width; ++i) {
    const int bit = offset + i;
    if (((buffer[bit / 8] >> (bit % 8)) & 1) != 0) result |= 1u << i;
  }
  return static_cast<int32_t>(result);
}

void DivideStep(uint64_t* high, uint64_t* low, uint64_t d, int w) {
  const uint64_t mask = LowBitsMask(w);
  const uint64_t v = ((*high & mask) << w) + (*low & mask);
  uint64_t t = v << 1;
  if (t >= d) t = t + 1 - d;
  *low = t & mask;
  *high = (t >> w) & mask;
}

int ReciprocalSqrtQ15(uint64_t value, int width, int iterations) {
  const int z = CountLeadingZeros(value, width);
  const uint64_t x = value << z;
  const uint64_t a = static_cast<uint64_t>(fp::ToFixedPoint(15, 1.2f));  // 39322
  const uint64_t b = static_cast<uint64_t>(fp::ToFixedPoint(15, 1.5f));  // 49152
  uint64_t y = a - (x >> 3);

  // Newton steps y = y * (1.5 - x * y * y / 2), all in Q15 with the low bit dropped.
  const uint64_t xs = (x >> 2) & 0xFFFF;
  for (int i = 0; i < iterations; ++i) {
    const uint64_t t = y & 0xFFFF;
    const uint64_t a1 = ((t * t) >> 15) & 0xFFFE;
    const uint64_t a2 = ((a1 * xs) >> 15) & 0xFFFE;
    const uint64_t a3 = (b - a2) & 0xFFFF;
    y = ((a3 * t) >> 15) & 0x1FFFE;
  }

  // Scale back by half the leading zeros. The count is an arithmetic shift of a signed number and
  // is used modulo 64, as the processor's shift does.
  const int shift = (16 - z) >> 1;
  uint64_t r = (y & 0xFFFF) >> (shift & 63);
  if ((z & 1) != 0) {
    const uint64_t k = static_cast<uint64_t>(fp::ToFixedPoint(15, 1.4142135f));  // 46341
    r = ((((k >> 1) & 0x7FFF) * (r & 0xFFFF)) >> 15) & 0xFFFE;
  }
  return static_cast<int>((r & 0x7FFF) * 2);
}

// The byte-reversed word shifted right by 64 - width; the count is used modulo 64, as the
// processor's shift does, so a width of 0 keeps the whole reversed word.
uint64_t ReverseBytes(uint64_t value, int width) {
  CHECK(width % 8 == 0);
  return __builtin_bswap64(value) >> ((64 - width) & 63);
}

// Keeps the low width bits of the value (all 64 for a width of 64) and swaps the two bytes of each
// 16-bit unit: the even bytes move up and the odd bytes down by eight bits, the units stay where
// they are.
//
//   SwapBytesIn16(0x11223344, 32) == 0x22114433
//   SwapBytesIn16(0x11223344, 16) == 0x4433
uint64_t SwapBytesIn16(uint64_t value, int width) {
  CHECK(width % 16 == 0);
  const uint64_t kept = value & LowBitsMask(width);
  constexpr uint64_t kLowBytes = 0x00FF00FF00FF00FFull;
  return ((kept & kLowBytes) << 8) | ((kept >> 8) & kLowBytes);
}
