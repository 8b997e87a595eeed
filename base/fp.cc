#include "base/fp.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>

namespace fp {
namespace {

uint32_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

float BitsToFloat(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

}  // namespace

ExponentMantissa FromFloat(float value) {
  const uint32_t bits = FloatBits(value);
  ExponentMantissa result;
  result.exponent = static_cast<int16_t>((bits >> 23) & 0xFF);
  if (result.exponent != 0) {
    int mantissa = static_cast<int>((bits >> 9) & 0x3FFF) | 0x4000;
    if ((bits >> 31) != 0) mantissa = -mantissa;
    result.mantissa = static_cast<int16_t>(mantissa);
  }
  return result;
}

float ToFloat(ExponentMantissa value) {
  if (value.mantissa == 0) return 0.0f;
  const uint32_t sign = value.mantissa < 0 ? 1u : 0u;
  const uint32_t magnitude = static_cast<uint32_t>(std::abs(static_cast<int>(value.mantissa)));
  const uint32_t bits = (sign << 31) | ((static_cast<uint32_t>(value.exponent) & 0xFF) << 23) |
                        ((magnitude & 0x3FFF) << 9);
  return BitsToFloat(bits);
}

int64_t ToFixedPoint(int fraction_bits, float x) {
  const float scale = std::ldexp(1.0f, fraction_bits);
  const float product = scale * x;
  return std::llround(product);
}

}  // namespace fp
