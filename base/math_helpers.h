// Integer math helpers.
#ifndef BASE_MATH_HELPERS_H_
#define BASE_MATH_HELPERS_H_

#include <cstdint>

// The greatest common divisor of |a| and |b|: the other's absolute value when one of them is 0
// (so 0 for two zeros), 1 when one of them is +1 or -1. The result must be representable: only
// Gcd(INT64_MIN, INT64_MIN) and Gcd(INT64_MIN, 0) (either order) are not, and they stop the program.
int64_t Gcd(int64_t a, int64_t b);

// The least common multiple: (a / Gcd(a, b)) * b, so its sign follows a * b; 0 when both are 0.
int64_t Lcm(int64_t a, int64_t b);

// a / b for a b that divides a exactly; anything else stops the program.
int64_t ExactDivide(int64_t a, int64_t b);

#endif  // BASE_MATH_HELPERS_H_
