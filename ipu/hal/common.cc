/*
 * Computes lengths, hulls, overlaps and inclusion of inclusive intervals on one axis or two, and
 * rounds 64-bit values to a given remainder. A range is empty when last is exactly first - 1;
 * emptiness is tested through GetLength, so a range inverted further stops the program instead of
 * passing as empty. Region comparisons demand valid operands, while Intersection also takes empty
 * ones.
 */
#include "ipu/hal/common.h"

#include <algorithm>
#include <limits>

#include "base/logging.h"

namespace base {

int32_t Range::GetLength() const {
  // Widened first so that the subtraction cannot overflow int32_t. (3:7) gives 5, (0:-1) gives 0,
  // and (0:-2) gives -1 and fails the check.
  const int64_t length = int64_t{last} - first + 1;
  CHECK_GE(length, 0);
  return static_cast<int32_t>(length);
}

void Range::Union(const Range& other) {
  // Empty ranges are handled before the hull because their bounds are not values: merging (0:-1)
  // into (5:9) by min and max would give (0:9).
  if (other.IsEmpty()) return;
  if (IsEmpty()) {
    *this = other;
    return;
  }
  first = std::min(first, other.first);
  last = std::max(last, other.last);
}

bool Range::DoesIntersect(const Range& other) const {
  if (IsEmpty() || other.IsEmpty()) return false;
  // Both ends belong to the range, so (0:4) and (4:8) intersect, but (0:4) and (5:8) do not.
  return first <= other.last && other.first <= last;
}

int32_t Range::Clamp(int32_t value) const {
  GetLength();  // a negative length stops here ("length >= 0")
  // An empty range has length 0 and passes the line above, so it is refused here.
  CHECK(IsValid());
  return std::max(first, std::min(value, last));
}

std::ostream& operator<<(std::ostream& os, const Range& range) {
  return os << "(" << range.first << ":" << range.last << ")";
}

std::ostream& operator<<(std::ostream& os, const ImageRegion& region) {
  return os << "(" << region.left << "," << region.right << ":" << region.top << "," << region.bottom << ")";
}

bool Range::DoesInclude(const Range& other) const {
  if (other.IsEmpty()) return true;
  return !IsEmpty() && first <= other.first && other.last <= last;
}

Range ImageRegion::GetRangeX() const {
  CHECK(left <= right) << ToString();
  return Range(static_cast<int32_t>(left), static_cast<int32_t>(right));
}

Range ImageRegion::GetRangeY() const {
  CHECK(top <= bottom) << ToString();
  return Range(static_cast<int32_t>(top), static_cast<int32_t>(bottom));
}

bool ImageRegion::DoesIntersect(const ImageRegion& other) const {
  CHECK(IsValid());
  CHECK(other.IsValid());
  return left <= other.right && other.left <= right && top <= other.bottom && other.top <= bottom;
}

bool ImageRegion::DoesInclude(const ImageRegion& other) const {
  CHECK(IsValid());
  CHECK(other.IsValid());
  return left <= other.left && other.right <= right && top <= other.top && other.bottom <= bottom;
}

ImageRegion ImageRegion::Intersection(const ImageRegion& other) const {
  // Starts as (0, -1) on both axes, and an axis without overlap keeps that. The other axis may
  // still be filled, so callers must test IsValid() on the result.
  ImageRegion result;
  if (left <= other.right && other.left <= right) {
    result.left = std::max(left, other.left);
    result.right = std::min(right, other.right);
  }
  if (top <= other.bottom && other.top <= bottom) {
    result.top = std::max(top, other.top);
    result.bottom = std::min(bottom, other.bottom);
  }
  return result;
}

std::string ImageRegion::ToString() const {
  return "left=" + std::to_string(left) + ", right=" + std::to_string(right) +
         ", top=" + std::to_string(top) + ", bottom=" + std::to_string(bottom);
}

base_logging::LogMessage& operator<<(base_logging::LogMessage& message, const Range& range) {
  message.stream() << range;
  return message;
}

base_logging::LogMessage& operator<<(base_logging::LogMessage& message, const ImageRegion& region) {
  message.stream() << region;
  return message;
}

namespace {

// How far `value` lies above the nearest value below or at it that is congruent to `remainder`:
// in [0, modulo). Works on the remainders alone, so nothing overflows.
int64_t DistanceAbove(int64_t value, int64_t modulo, int64_t remainder) {
  CHECK_GE(remainder, 0);
  CHECK_LT(remainder, modulo);
  // The % operator takes the sign of the dividend, hence the correction below. For value -6,
  // modulo 4, remainder 1: -2 - 1 = -3, plus 4 gives 1, so rounding down yields -7.
  int64_t distance = (value % modulo - remainder) % modulo;
  if (distance < 0) distance += modulo;
  return distance;
}

}  // namespace

int64_t round_down_to_multiple(int64_t value, int64_t modulo, int64_t remainder) {
  const int64_t distance = DistanceAbove(value, modulo, remainder);
  // Compares against the limit plus the distance, because value - distance could itself overflow
  // before it was tested.
  CHECK_GE(value, std::numeric_limits<int64_t>::min() + distance) << "no such value in int64_t";
  return value - distance;
}

int64_t round_up_to_multiple(int64_t value, int64_t modulo, int64_t remainder) {
  const int64_t distance = DistanceAbove(value, modulo, remainder);
  // A value that already matches must stay put; modulo - 0 would move it a full step. For -6,
  // modulo 4, remainder 1 the step is 3, giving -3.
  const int64_t step = distance == 0 ? 0 : modulo - distance;
  CHECK_LE(value, std::numeric_limits<int64_t>::max() - step) << "no such value in int64_t";
  return value + step;
}

}  // namespace base
