// Small integer helpers of the lane semantics: bit widths, extension and floor division on 64-bit
// values, with wrapping arithmetic where the machine wraps.
#ifndef IPU_COMPILER_REPRESENTATION_LANE_MATH_H_
#define IPU_COMPILER_REPRESENTATION_LANE_MATH_H_

#include <cstdint>

namespace lane_math {

// All ones in the low `bits` bits (every bit for 64 and more, none for 0 and less).
inline uint64_t Mask(int bits) {
  if (bits >= 64) return ~uint64_t{0};
  if (bits <= 0) return 0;
  return (uint64_t{1} << bits) - 1;
}

// The low `bits` bits of `value`, sign-extended when `is_signed`, else zero-extended. Widths of 64
// and more keep the value.
inline int64_t Extend(int64_t value, int bits, bool is_signed) {
  if (bits >= 64) return value;
  if (bits <= 0) return 0;
  const int shift = 64 - bits;
  if (is_signed) return static_cast<int64_t>(static_cast<uint64_t>(value) << shift) >> shift;
  return static_cast<int64_t>(static_cast<uint64_t>(value) & Mask(bits));
}

inline int64_t SignExtend(int64_t value, int bits) { return Extend(value, bits, true); }

// Two's-complement wrapping arithmetic.
inline int64_t Add(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
inline int64_t Sub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
inline int64_t Mul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }
inline int64_t Neg(int64_t a) { return static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(a)); }
// a << n for n in 0 .. 63, bits shifted out are lost.
inline int64_t Shl(int64_t a, int n) { return static_cast<int64_t>(static_cast<uint64_t>(a) << n); }
// |a|, with the most negative value wrapping to itself.
inline int64_t Abs(int64_t a) { return a < 0 ? Neg(a) : a; }

// Division rounded towards minus infinity; 0 for a zero divisor.
inline int64_t FloorDiv(int64_t a, int64_t b) {
  if (b == 0) return 0;
  if (b == -1) return Neg(a);
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The remainder that matches FloorDiv: a - b * FloorDiv(a, b).
inline int64_t FloorMod(int64_t a, int64_t b) { return Sub(a, Mul(b, FloorDiv(a, b))); }

}  // namespace lane_math

#endif  // IPU_COMPILER_REPRESENTATION_LANE_MATH_H_
