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

}  // namespace fp

#endif  // BASE_FP_H_
