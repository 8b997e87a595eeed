// The value range of the compiler: a closed interval of doubles that says which values an operand,
// a symbol or a loop counter can take. Integers are held as doubles; either end may be infinite.
//
// Invariant: min_ <= max_, and no end made by a two-end constructor is not-a-number. Every
// operation returns a new interval; an operation that cannot bound its result returns
// [-inf, inf].
#ifndef IPU_COMPILER_REPRESENTATION_BOUNDS_H_
#define IPU_COMPILER_REPRESENTATION_BOUNDS_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>

class Bounds {
 public:
  // The unbounded interval, so that maps of bounds can default-construct their entries.
  Bounds();
  // [min, max] converted to doubles; min must not exceed max ("min <= max").
  Bounds(int64_t min, int64_t max);
  // [min, max]; a not-a-number min becomes -inf, a not-a-number max +inf; then "min_ <= max_".
  Bounds(double min, double max);
  // [value, value].
  explicit Bounds(int64_t value);
  explicit Bounds(double value);
  // Any other pair or single value of integer types goes to the 64-bit integer forms.
  template <typename A, typename B,
            typename = std::enable_if_t<std::is_integral<A>::value && std::is_integral<B>::value>>
  Bounds(A min, B max) : Bounds(static_cast<int64_t>(min), static_cast<int64_t>(max)) {}
  template <typename I, typename = std::enable_if_t<std::is_integral<I>::value>>
  explicit Bounds(I value) : Bounds(static_cast<int64_t>(value)) {}

  static Bounds Unbounded();
  // The values of a type of `bits` bits: [-inf, inf] for floating point; otherwise
  // [-(2^(bits-1)), 2^(bits-1) - 1] when signed and [0, 2^bits - 1] when not.
  static Bounds ForType(int64_t bits, bool is_signed, bool is_floating_point);

  // The values as an integer type of `bits` bits (at most 62) holds their bit patterns: each value
  // moved by a multiple of 2^bits into ForType(bits, is_signed, false). When the values do not all
  // land in one run of that range (they straddle its wrap, span 2^bits or more, or are unbounded),
  // the type's whole range.
  Bounds AsStored(int64_t bits, bool is_signed) const;

  Bounds Abs() const;
  Bounds operator+(const Bounds& other) const;
  Bounds operator-(const Bounds& other) const;
  Bounds operator*(const Bounds& other) const;
  // The real quotient; integer division (`floating_point` false) excludes a zero divisor. The
  // caller truncates integer quotients.
  Bounds Divide(const Bounds& divisor, bool floating_point) const;
  // The Euclidean remainder; [-inf, inf] for a divisor that may be negative or is below 1.
  Bounds Remainder(const Bounds& divisor) const;
  Bounds Min(const Bounds& other) const;
  Bounds Max(const Bounds& other) const;
  // Arithmetic right shift by amounts clamped to [0, 31].
  Bounds ShiftRight(const Bounds& amounts) const;
  // Multiplication by 2^amount; [-inf, inf] for amounts below 0 or at 63 and above.
  Bounds ShiftLeft(const Bounds& amounts) const;
  Bounds BitwiseAnd(const Bounds& other) const;
  Bounds BitwiseOr(const Bounds& other) const;
  // The smallest interval holding both.
  Bounds Union(const Bounds& other) const;
  // The common part; [-inf, inf] when the intervals are disjoint.
  Bounds Intersect(const Bounds& other) const;
  // Both ends truncated toward zero.
  Bounds Truncate() const;

  // min_ >= other.min_ and max_ <= other.max_.
  bool IsSubsetOf(const Bounds& other) const;
  // Every value of this lies below every value of the other: max_ < other.min_.
  bool operator<(const Bounds& other) const;
  bool operator==(const Bounds& other) const { return min_ == other.min_ && max_ == other.max_; }
  bool operator!=(const Bounds& other) const { return !(*this == other); }
  double Range() const;
  // min " - " max, each as a stream writes a double by default ("0 - 4.29497e+09", "-inf - inf").
  std::string ToString() const;

  double min_;
  double max_;
};

std::ostream& operator<<(std::ostream& os, const Bounds& bounds);

#endif  // IPU_COMPILER_REPRESENTATION_BOUNDS_H_
