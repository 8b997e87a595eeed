// Shared value helpers of the host API and the compiler: the inclusive integer range, the image
// region and the rounding remainder.
#ifndef IPU_HAL_COMMON_H_
#define IPU_HAL_COMMON_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "base/logging.h"

namespace base {

// An inclusive range [first, last] of int32 values. The default range (0, -1) is empty.
struct Range {
  int32_t first = 0;
  int32_t last = -1;

  Range() = default;
  Range(int32_t first_value, int32_t last_value) : first(first_value), last(last_value) {}

  // last - first + 1; a negative length is a fatal check.
  int32_t GetLength() const;
  bool IsEmpty() const { return GetLength() == 0; }
  // At least one value.
  bool IsValid() const { return last >= first; }
  // Grows this range to the hull of both. An empty range takes the other; an empty other changes
  // nothing.
  void Union(const Range& other);
  // False when either range is empty; otherwise whether the two share a value.
  bool DoesIntersect(const Range& other) const;
  // True when `other` is empty or lies inside this range.
  bool DoesInclude(const Range& other) const;
  // max(first, min(value, last)); the range must hold at least one value.
  int32_t Clamp(int32_t value) const;

  bool operator==(const Range& other) const { return first == other.first && last == other.last; }
  bool operator!=(const Range& other) const { return !(*this == other); }
};

// "(" first ":" last ")".
std::ostream& operator<<(std::ostream& os, const Range& range);

// A rectangle of an image, inclusive on all four sides. The default region is empty.
struct ImageRegion {
  int64_t left = 0;
  int64_t right = -1;
  int64_t top = 0;
  int64_t bottom = -1;

  ImageRegion() = default;
  ImageRegion(int64_t l, int64_t r, int64_t t, int64_t b) : left(l), right(r), top(t), bottom(b) {}

  bool IsValid() const { return right >= left && bottom >= top; }

  // (left, right) and (top, bottom) as ranges; "left <= right" and "top <= bottom" are fatal
  // checks that name the region.
  Range GetRangeX() const;
  Range GetRangeY() const;
  // Both regions must be valid (fatal checks "IsValid()" and "other.IsValid()"). True when the x
  // ranges and the y ranges both intersect, or both include the other's.
  bool DoesIntersect(const ImageRegion& other) const;
  bool DoesInclude(const ImageRegion& other) const;
  // Per axis the overlap of the two ranges, or the empty range (0, -1) where they do not overlap.
  ImageRegion Intersection(const ImageRegion& other) const;
  // "left=" l ", right=" r ", top=" t ", bottom=" b.
  std::string ToString() const;

  bool operator==(const ImageRegion& o) const {
    return left == o.left && right == o.right && top == o.top && bottom == o.bottom;
  }
  bool operator!=(const ImageRegion& o) const { return !(*this == o); }
};

// "(" left "," right ":" top "," bottom ")".
std::ostream& operator<<(std::ostream& os, const ImageRegion& region);

// The same texts on a log message.
base_logging::LogMessage& operator<<(base_logging::LogMessage& message, const Range& range);
base_logging::LogMessage& operator<<(base_logging::LogMessage& message, const ImageRegion& region);

// The remainder of a / b with the quotient rounded towards minus infinity: it has the sign of b.
template <typename A, typename B>
constexpr auto remainder_round_minus_inf(A a, B b) {
  const auto r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

// The largest value not above `value` that is congruent to `remainder` modulo `modulo`, and the
// smallest not below it. 0 <= remainder < modulo is a fatal check ("remainder >= 0",
// "remainder < modulo"), so a modulo of 0 stops the program; so does a result outside int64_t.
int64_t round_down_to_multiple(int64_t value, int64_t modulo, int64_t remainder);
int64_t round_up_to_multiple(int64_t value, int64_t modulo, int64_t remainder);

}  // namespace base

#endif  // IPU_HAL_COMMON_H_
