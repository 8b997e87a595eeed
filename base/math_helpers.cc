#include "base/math_helpers.h"

#include <cstdint>
#include <limits>

#include "base/fp.h"
#include "base/logging.h"

namespace {

// |v| without overflow: the most negative value has the magnitude 2^63.
uint64_t Magnitude(int64_t v) {
  return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

}  // namespace

// Euclid's algorithm on the magnitudes. It agrees with the definition by repeated subtraction on
// every input (gcd(x, 0) = x, gcd(x, 1) = 1), takes at most about a hundred steps for any 64-bit
// input and has no trouble with the most negative value.
int64_t Gcd(int64_t a, int64_t b) {
  uint64_t x = Magnitude(a);
  uint64_t y = Magnitude(b);
  while (y != 0) {
    const uint64_t rest = x % y;
    x = y;
    y = rest;
  }
  const uint64_t gcd = x;
  const uint64_t kMaxResult = std::numeric_limits<int64_t>::max();
  CHECK_LE(gcd, kMaxResult) << "gcd of " << a << " and " << b << " does not fit in int64_t";
  return static_cast<int64_t>(gcd);
}

int64_t Lcm(int64_t a, int64_t b) {
  const int64_t g = Gcd(a, b);
  if (g == 0) return 0;
  return base::DivideExactly(a, g) * b;
}

// Division that must leave no remainder.
//
// Lcm divides by a divisor of the dividend, so there the check always holds; other callers rely on
// it to catch a divisor that does not divide, which is a broken invariant of the caller and not an
// input error.
//
// The remainder is computed in the signed domain, with C++'s truncating division: a negative
// dividend leaves a negative remainder, which is still not 0 when the division is inexact, so the
// check needs no absolute values.
//
// Preconditions that are not checked: b is not 0, and the pair INT64_MIN, -1 is never passed (its
// quotient does not fit). Both are divisions that the processor itself refuses.
//
// Examples:
//   DivideExactly(12, 4)  == 3
//   DivideExactly(-12, 4) == -3
//   DivideExactly(12, -4) == -3
//   DivideExactly(13, 4)  stops the program with "Check failed: 0 == a % b (0 vs. 1) "
//
// The message names the operands as written here, so it reads the same for every caller; callers
// that need more context check before calling.
namespace base {

int64_t DivideExactly(int64_t a, int64_t b) {
  CHECK_EQ(0, a % b);
  return a / b;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int floor_log2(int64_t v) {
  CHECK(v > 0);
  return 63 - __builtin_clzll(static_cast<uint64_t>(v));
}

}  // namespace base

std::pair<int32_t, int32_t> FloatToExponentMantissa(float value) {
  const fp::ExponentMantissa packed = fp::FromFloat(value);
  return {packed.exponent, packed.mantissa};
}

float ExponentMantissaToFloat(int32_t exponent_value, int32_t mantissa_value) {
  // The pair is carried in two 16-bit halves: the magnitude must fit 15 bits.
  const int64_t magnitude = mantissa_value < 0 ? -int64_t{mantissa_value} : int64_t{mantissa_value};
  const int32_t exponent = exponent_value;
  const int32_t mantissa = magnitude < 0x8000 ? static_cast<int32_t>(magnitude) : -1;
  CHECK(exponent >= 0 && mantissa >= 0);
  fp::ExponentMantissa packed;
  packed.exponent = static_cast<int16_t>(exponent & 0xFF);
  packed.mantissa = static_cast<int16_t>(mantissa_value < 0 ? -mantissa : mantissa);
  return fp::ToFloat(packed);
}
