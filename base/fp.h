// A packed floating-point form and fixed-point conversion.
#ifndef BASE_FP_H_
#define BASE_FP_H_

#include <cstdint>

namespace fp {

// A single-precision number as a biased exponent and a signed 15-bit mantissa.
struct ExponentMantissa {
  // The IEEE single-precision biased exponent, 0 to 255.
  int16_t exponent = 0;
  // The 14 most significant fraction bits below an explicit leading one at bit 14, negated for
  // negative numbers; 0 for zero and denormals.
  int16_t mantissa = 0;
};

// The packed form of `value` (fraction bits 0 to 8 are dropped).
ExponentMantissa FromFloat(float value);

// The float of a packed form: 0.0 when the mantissa is 0; otherwise the mantissa's sign, the low
// 8 bits of the exponent and the low 14 bits of |mantissa| as fraction bits 9 to 22.
float ToFloat(ExponentMantissa value);

// `x` in fixed point with `fraction_bits` fraction bits: 2^fraction_bits (as a float) times x,
// rounded to the nearest integer with ties away from zero.
int64_t ToFixedPoint(int fraction_bits, float x);

// Half-precision numbers are IEEE binary16 bit patterns in the low 16 bits: sign bit 15, exponent
// bits 10 to 14 (bias 15), fraction bits 0 to 9. The conversions below truncate and flush results
// below the smallest normal number to zero; none of them rounds to nearest.

// The half of `value` (truncated): 0 for 0; a magnitude of 65536 or more gives the signed infinity.
uint16_t IntToFloat16(int64_t value);

// The half of mantissa * 2^(exponent - 10) with the sign of bit 0 of `sign` (truncated): 0x0000
// for a zero mantissa whatever the sign, the signed infinity above the half range, the signed zero
// below its normal range. The mantissa must not be negative.
uint16_t PackFloat16(int sign, int64_t exponent, int64_t mantissa);

// The sum of two halves with the significands aligned to the larger exponent (bits shifted out of
// the smaller one are lost). Subnormal inputs count as zero; infinities and NaNs keep exponent 31.
uint16_t HalfAdd(uint16_t a, uint16_t b);

// The single of a half: subnormal halves become a signed zero, infinities stay infinities and every
// NaN becomes the pattern sign | 0x7fffffff.
float Float16ToFloat(uint16_t half);

// The half `half` times 2^bits - 1, rounded half up: 0 for negative, zero and subnormal halves,
// 2^bits - 1 from 1.0 on (infinities and NaNs included). `bits` is 1 to 32.
uint32_t Float16ToUnorm(uint16_t half, int bits);

// The single pattern (sign & 1) << 31 | exponent << 23 | mantissa (mantissa cut to 23 bits, the
// exponent to 8). Exponent and mantissa must not be negative.
uint32_t PackFloat32(int sign, int64_t exponent, int64_t mantissa);

// The half of the single pattern `single` (truncated): every NaN becomes sign | 0x7FFF, magnitudes
// of 65536 and more the signed infinity, magnitudes below 2^-14 the signed zero.
uint16_t FloatToFloat16(uint32_t single);

// The single that the low `width` bits of `bits` encode: a single's pattern for width 32, a half's
// (widened by Float16ToFloat) for width 16. Any other width is fatal.
float FloatFromBits(uint64_t bits, int width);

}  // namespace fp

#endif  // BASE_FP_H_
