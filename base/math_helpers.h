// Integer math helpers.
#ifndef BASE_MATH_HELPERS_H_
#define BASE_MATH_HELPERS_H_

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "base/logging.h"

// The greatest common divisor of |a| and |b|: the other's absolute value when one of them is 0
// (so 0 for two zeros), 1 when one of them is +1 or -1. The result must be representable: only
// Gcd(INT64_MIN, INT64_MIN) and Gcd(INT64_MIN, 0) (either order) are not, and they stop the program.
int64_t Gcd(int64_t a, int64_t b);

// The least common multiple: (a / Gcd(a, b)) * b, so its sign follows a * b; 0 when both are 0.
int64_t Lcm(int64_t a, int64_t b);

namespace base {

// a / b for a b that divides a exactly; anything else stops the program.
int64_t DivideExactly(int64_t a, int64_t b);

// True for 0 and for every positive power of two (callers that divide by the value check it is at
// least 1 themselves); false for negative values.
constexpr bool is_power_of_two(int64_t v) { return v >= 0 && (v & (v - 1)) == 0; }

// Whether `text` ends with `suffix`.
bool ends_with(const std::string& text, const std::string& suffix);

// The floor of log2(v) for a positive v: 63 less the leading zeros. "v > 0" is a fatal check.
int floor_log2(int64_t v);

// a / b where b divides a; anything else is a fatal check ("0 == a % b"; a zero b stops on
// "b != 0" first).
inline int64_t divide_no_rounding(int64_t a, int64_t b) {
  CHECK(b != 0);
  CHECK(0 == a % b);
  return a / b;
}

// DivideExactly under the name the compiler's passes use.
inline int64_t exact_divide(int64_t a, int64_t b) {
  return DivideExactly(a, b);
}

// The x (0) or y (1) member of a two-element value; any other axis is a fatal check.
template <typename T>
const T& select_axis(const std::pair<T, T>& value, int pos) {
  CHECK(pos >= 0 && pos <= 1);
  return pos == 0 ? value.first : value.second;
}
template <typename T>
const T& select_axis(const std::array<T, 2>& value, int pos) {
  CHECK(pos >= 0 && pos <= 1);
  return value[static_cast<size_t>(pos)];
}

}  // namespace base

// The 16-bit exponent and mantissa pair of the software floating-point form of a binary32 value:
// the biased exponent field, and 0x4000 | fraction bits 22..9 negated for negative values (0 for
// zero and subnormals).
std::pair<int32_t, int32_t> FloatToExponentMantissa(float value);

// The binary32 value of an exponent and mantissa pair: the mantissa's sign, the low 8 bits of the
// exponent and the low 14 bits of the mantissa's magnitude; mantissa 0 gives 0.0. A negative
// exponent or a magnitude that does not fit 15 bits is a fatal check
// ("exponent >= 0 && mantissa >= 0").
float ExponentMantissaToFloat(int32_t exponent, int32_t mantissa);

#endif  // BASE_MATH_HELPERS_H_
