// Conversion of a floating-point value to an integer type with the phone's result, for values that
// may lie outside the target type (which C++ leaves undefined): the value is truncated toward zero,
// then saturated to the type's range (a negative value gives 0 for an unsigned type, a value above
// the type's maximum gives the maximum), and NaN gives 0.
#ifndef CAMERA_COMMON_FLOAT_TO_INTEGER_H_
#define CAMERA_COMMON_FLOAT_TO_INTEGER_H_

#include <cmath>
#include <limits>
#include <type_traits>

namespace camera_common {

template <typename Int, typename Float>
Int float_to_integer(Float value) {
  static_assert(std::is_integral<Int>::value, "the target is an integer type");
  static_assert(std::is_floating_point<Float>::value, "the source is a floating-point type");
  if (std::isnan(value)) return 0;
  // Compare in long double: every bound of a 64-bit or narrower integer type is exact there,
  // and so is every float and double.
  const long double v = std::trunc(static_cast<long double>(value));
  const long double lo = static_cast<long double>(std::numeric_limits<Int>::min());
  const long double hi = static_cast<long double>(std::numeric_limits<Int>::max());
  if (v <= lo) return std::numeric_limits<Int>::min();
  if (v >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

}  // namespace camera_common

#endif  // CAMERA_COMMON_FLOAT_TO_INTEGER_H_
