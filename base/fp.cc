/*
 * Converts numbers between float, a packed exponent and mantissa, fixed point, half precision and
 * normalized integers, mostly by working on the bit fields directly. The functions keep no state
 * and share the helpers at the top; NormalizeTo11Bits brings a leading one to bit 10, so masking
 * with 0x3FF leaves a half's fraction. HalfAdd only aligns and adds significands and leaves
 * normalizing, overflow and flushing to PackFloat16. FloatFromBits widens 16-bit patterns through
 * Float16ToFloat.
 */
#include "base/fp.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>

#include "base/logging.h"

namespace fp {
namespace {

// Copying the bytes avoids the undefined behavior of reading a float through an integer pointer.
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

// The index of the highest set bit of a positive value.
int HighestBit(uint64_t value) { return 63 - __builtin_clzll(value); }

// `value` shifted left by a positive amount or right by a negative one.
uint64_t ShiftBy(uint64_t value, int64_t amount) {
  constexpr int64_t val_bit_size = 64;
  // Shifting a 64-bit value by 64 or more is undefined. HalfAdd stays within the limit, as its
  // normal exponents differ by at most 29.
  CHECK(-val_bit_size < amount && amount < val_bit_size);
  return amount >= 0 ? value << amount : value >> -amount;
}

// `magnitude` with its highest set bit moved to bit 10 (low bits dropped).
uint64_t NormalizeTo11Bits(uint64_t magnitude, int highest_bit) { return ShiftBy(magnitude, 10 - highest_bit); }

}  // namespace

ExponentMantissa FromFloat(float value) {
  const uint32_t bits = FloatBits(value);
  ExponentMantissa result;
  result.exponent = static_cast<int16_t>((bits >> 23) & 0xFF);
  if (result.exponent != 0) {
    // The leading one at bit 14 keeps the magnitude between 0x4000 and 0x7FFF, so either sign fits
    // int16_t and 0 stays free to mean zero or denormal. For 1.5f the fraction gives 0x2000 and
    // the result is 0x6000.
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

uint16_t IntToFloat16(int64_t value) {
  // Zero has no set bit, and __builtin_clzll in HighestBit is undefined for it, so it must leave
  // first.
  if (value == 0) return 0;
  const uint16_t sign = value < 0 ? 1 : 0;
  // The most negative value has no positive counterpart; its magnitude is far above the range.
  const uint64_t magnitude = value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  const int e = HighestBit(magnitude);
  if (e > 15) return sign != 0 ? 0xFC00 : 0x7C00;
  // For 65535, e is 15 and the shift right by 5 gives 2047; the mask drops the leading one and the
  // result is 0x7BFF.
  const uint64_t m = NormalizeTo11Bits(magnitude, e);
  return static_cast<uint16_t>((sign << 15) | ((e + 15) << 10) | (m & 0x3FF));
}

uint16_t PackFloat16(int sign, int64_t exponent, int64_t mantissa) {
  if (mantissa == 0) return 0;
  const int64_t v = mantissa;
  CHECK(v > 0);
  const uint16_t s = static_cast<uint16_t>((sign & 1) << 15);
  const int k = HighestBit(static_cast<uint64_t>(mantissa));
  // The value is mantissa * 2^(exponent - 10), so its true exponent is e - 10 and its biased one e
  // + 5. The limits 25 and -4 are therefore true exponents 15 and -14. For exponent -1 and
  // mantissa 1536, k is 10, e is 9 and the biased exponent is 14, which is 0.75.
  const int64_t e = exponent + k;
  if (e > 25) return s | 0x7C00;
  if (e < -4) return s;
  const uint64_t m = NormalizeTo11Bits(static_cast<uint64_t>(mantissa), k);
  return static_cast<uint16_t>(s | ((e + 5) << 10) | (m & 0x3FF));
}

uint16_t HalfAdd(uint16_t a, uint16_t b) {
  const int exponent_a = (a >> 10) & 0x1F;
  const int exponent_b = (b >> 10) & 0x1F;
  const int sign_a = a >> 15;
  const int sign_b = b >> 15;
  if (exponent_a == 31 && exponent_b != 31) return a;
  if (exponent_b == 31 && exponent_a != 31) return b;
  // Both exponents are 31 here. Two infinities of equal sign have zero fractions and stay
  // infinite, while opposite signs give a NaN.
  if (exponent_a == 31) {
    const int fraction = sign_a == sign_b ? ((a | b) & 0x3FF) : 0x3FF;
    return static_cast<uint16_t>((sign_a << 15) | 0x7C00 | fraction);
  }
  if (exponent_a == 0) return b;
  if (exponent_b == 0) return a;
  const int ea = exponent_a - 15;
  const int eb = exponent_b - 15;
  const int e = ea > eb ? ea : eb;
  // Adding 1024 restores the implicit leading one. The shift is zero for the operand with the
  // larger exponent and to the right for the other.
  const int64_t significand_a = static_cast<int64_t>(ShiftBy((a & 0x3FF) + 1024, ea - e));
  const int64_t significand_b = static_cast<int64_t>(ShiftBy((b & 0x3FF) + 1024, eb - e));
  const int64_t u = (sign_a != 0 ? -significand_a : significand_a) + (sign_b != 0 ? -significand_b : significand_b);
  // A zero sum also passes sign 1, but PackFloat16 returns +0 for a zero mantissa before it looks
  // at the sign.
  return PackFloat16(u < 1 ? 1 : 0, e, u < 0 ? -u : u);
}

float Float16ToFloat(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half >> 15) << 31;
  const uint32_t exponent = (half >> 10) & 0x1F;
  const uint32_t fraction = half & 0x3FF;
  if (exponent == 0) return BitsToFloat(sign);
  if (exponent == 31) return BitsToFloat(fraction == 0 ? (sign | 0x7F800000) : (sign | 0x7FFFFFFF));
  // 112 is the difference of the biases, 127 - 15, and 13 that of the fraction widths, 23 - 10.
  return BitsToFloat(sign | ((exponent + 112) << 23) | (fraction << 13));
}

uint32_t Float16ToUnorm(uint16_t half, int bits) {
  const uint32_t exponent = (half >> 10) & 0x1F;
  if ((half & 0x8000) != 0 || exponent == 0) return 0;
  const uint64_t max = (uint64_t{1} << bits) - 1;
  if (exponent > 14) return static_cast<uint32_t>(max);
  const uint64_t significand = 1024 + (half & 0x3FF);
  // The half equals significand * 2^(exponent - 25), so the shift divides and the added term is
  // half the divisor. For 0x3800 and 8 bits: 1024 * 255 + 1024 = 262144, shifted right by 11 gives
  // 128.
  return static_cast<uint32_t>((significand * max + (uint64_t{1} << (24 - exponent))) >> (25 - exponent));
}

uint32_t PackFloat32(int sign, int64_t exponent, int64_t mantissa) {
  CHECK(exponent >= 0 && mantissa >= 0);
  return (static_cast<uint32_t>(sign & 1) << 31) | (static_cast<uint32_t>(exponent << 23) & 0x7FFFFFFF) |
         (static_cast<uint32_t>(mantissa) & 0x7FFFFF);
}

uint16_t FloatToFloat16(uint32_t single) {
  const uint16_t sign = static_cast<uint16_t>((single >> 31) << 15);
  const uint32_t exponent = (single >> 23) & 0xFF;
  const uint32_t mantissa = single & 0x7FFFFF;
  if (exponent == 255) return sign | (mantissa != 0 ? 0x7FFF : 0x7C00);
  // 143 is 127 + 16, the exponent of 65536; 112 and below lie under 2^-14.
  if (exponent >= 143) return sign | 0x7C00;
  if (exponent <= 112) return sign;
  return static_cast<uint16_t>(sign | ((exponent - 112) << 10) | (mantissa >> 13));
}

float FloatFromBits(uint64_t bits, int width) {
  switch (width) {
    case 32: {
      const uint32_t pattern = static_cast<uint32_t>(bits);
      float value;
      std::memcpy(&value, &pattern, sizeof(value));
      return value;
    }
    case 16:
      return Float16ToFloat(static_cast<uint16_t>(bits));
    default:
      LOG(FATAL) << "Unreachable code ";
      return 0.0f;
  }
}

}  // namespace fp
