// Integer rounding helpers of the IPU value types. Quotients and remainders named "floor" round
// towards minus infinity, "ceil" towards plus infinity; both are exact for signed operands.
#ifndef IPU_HAL_INT_MATH_H_
#define IPU_HAL_INT_MATH_H_

#include <cstdint>

namespace ipu_hal_math {

inline int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

inline int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

inline int64_t CeilDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) == (b < 0))) ? q + 1 : q;
}

// The smallest multiple of m (m > 0) that is not below a.
inline int64_t RoundUpToMultiple(int64_t a, int64_t m) { return CeilDiv(a, m) * m; }

}  // namespace ipu_hal_math

#endif  // IPU_HAL_INT_MATH_H_
