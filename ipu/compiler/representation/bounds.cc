#include "ipu/compiler/representation/bounds.h"

#include <cmath>
#include <limits>
#include <sstream>

#include "base/logging.h"

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kTwoTo63 = 9223372036854775808.0;

// The smaller of (x, y): y when y < x, else x. With a not-a-number argument the comparison is
// false, so the first argument wins against a not-a-number second and loses to nothing else.
double Smaller(double x, double y) { return y < x ? y : x; }
// The larger of (x, y): y when x < y, else x.
double Larger(double x, double y) { return x < y ? y : x; }

// Saturating conversion to a 64-bit integer, truncating toward zero in between.
int64_t SaturateToInt64(double value) {
  if (value <= -kTwoTo63) return std::numeric_limits<int64_t>::min();
  if (value >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);
}

// Every bit that any value of [min, max] may have set.
uint64_t PossibleBits(const Bounds& bounds) {
  const int64_t lo = SaturateToInt64(bounds.min_);
  const int64_t hi = SaturateToInt64(bounds.max_);
  if (lo < 0 && hi >= 0) return ~uint64_t{0};
  // Both ends have the same sign, so the difference cannot overflow. The values of the interval
  // share every bit above the difference's width with one of the two ends.
  const uint64_t difference = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  const int width = difference == 0 ? 0 : 64 - __builtin_clzll(difference);
  const uint64_t low_bits = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  return static_cast<uint64_t>(lo) | static_cast<uint64_t>(hi) | low_bits;
}

constexpr uint64_t kSignBit = uint64_t{1} << 63;

template <typename Op>
Bounds FourCorners(const Bounds& a, const Bounds& b, Op op) {
  const double p1 = op(a.min_, b.min_);
  const double p2 = op(a.min_, b.max_);
  const double p3 = op(a.max_, b.min_);
  const double p4 = op(a.max_, b.max_);
  return Bounds(Smaller(p1, Smaller(p2, Smaller(p3, p4))), Larger(p1, Larger(p2, Larger(p3, p4))));
}

}  // namespace

Bounds::Bounds() : min_(-kInfinity), max_(kInfinity) {}

Bounds::Bounds(int64_t min, int64_t max) : min_(static_cast<double>(min)), max_(static_cast<double>(max)) {
  CHECK_LE(min, max);
}

Bounds::Bounds(double min, double max) : min_(min), max_(max) {
  if (std::isnan(min_)) min_ = -kInfinity;
  if (std::isnan(max_)) max_ = kInfinity;
  CHECK_LE(min_, max_);
}

Bounds::Bounds(int64_t value) : min_(static_cast<double>(value)), max_(static_cast<double>(value)) {}

Bounds::Bounds(double value) : min_(value), max_(value) {}

Bounds Bounds::Unbounded() { return Bounds(); }

Bounds Bounds::ForType(int64_t bits, bool is_signed, bool is_floating_point) {
  Bounds result;
  if (is_floating_point) return result;
  CHECK_GT(bits, 0);
  const int64_t s = is_signed ? 1 : 0;
  if (bits > 63) {
    result.min_ = is_signed ? -std::ldexp(1.0, static_cast<int>(bits - 1)) : 0.0;
    result.max_ = std::ldexp(1.0, static_cast<int>(bits - s)) - 1.0;
    return result;
  }
  // 2^(bits - s) - 1 and -(2^(bits - 1)) fit in 64 bits for bits up to 63.
  const int64_t max = static_cast<int64_t>((uint64_t{1} << (bits - s)) - 1);
  const int64_t min = is_signed ? -static_cast<int64_t>(uint64_t{1} << (bits - 1)) : 0;
  result.min_ = static_cast<double>(min);
  result.max_ = static_cast<double>(max);
  return result;
}

Bounds Bounds::Abs() const {
  if (min_ >= 0) return *this;
  if (max_ >= 0) return Bounds(0.0, Larger(-min_, max_));
  return Bounds(-max_, -min_);
}

Bounds Bounds::operator+(const Bounds& other) const { return Bounds(min_ + other.min_, max_ + other.max_); }

Bounds Bounds::operator-(const Bounds& other) const { return Bounds(min_ - other.max_, max_ - other.min_); }

Bounds Bounds::operator*(const Bounds& other) const {
  return FourCorners(*this, other, [](double x, double y) { return x * y; });
}

Bounds Bounds::Divide(const Bounds& divisor, bool floating_point) const {
  const auto divide = [](double x, double y) { return x / y; };
  if (floating_point) {
    if (divisor.min_ <= 0 && divisor.max_ >= 0) return Unbounded();
    return FourCorners(*this, divisor, divide);
  }
  if (divisor.min_ == 0 && divisor.max_ == 0) return Unbounded();
  if (divisor.min_ < 0 && divisor.max_ > 0) {
    const Bounds negative = Divide(Bounds(divisor.min_, -1.0), true);
    const Bounds positive = Divide(Bounds(1.0, divisor.max_), true);
    return Bounds(Smaller(negative.min_, positive.min_), Larger(positive.max_, negative.max_));
  }
  // The divisor touches 0 at one end at most: move that end to the nearest non-zero integer.
  double low = divisor.min_;
  double high = divisor.max_;
  if (low == 0) low = 1.0;
  if (high == 0) high = -1.0;
  return FourCorners(*this, Bounds(low, high), divide);
}

Bounds Bounds::Remainder(const Bounds& divisor) const {
  if (divisor.min_ < 0) return Unbounded();
  // A divisor that can only be 0 (or below 1) leaves no remainder to bound.
  if (divisor.max_ < 1) return Unbounded();
  if (min_ < 0) return Bounds(0.0, divisor.max_ - 1);
  return Bounds(0.0, Smaller(max_, divisor.max_ - 1));
}

Bounds Bounds::AsStored(int64_t bits, bool is_signed) const {
  CHECK(bits > 0 && bits <= 62) << bits;
  const Bounds range = ForType(bits, is_signed, false);
  if (IsSubsetOf(range)) return *this;
  if (!std::isfinite(min_) || !std::isfinite(max_)) return range;
  const double span = std::ldexp(1.0, static_cast<int>(bits));
  const double shift = std::floor((min_ - range.min_) / span) * span;
  const Bounds moved(min_ - shift, max_ - shift);
  return moved.IsSubsetOf(range) ? moved : range;
}

Bounds Bounds::Min(const Bounds& other) const {
  return Bounds(Smaller(min_, other.min_), Smaller(max_, other.max_));
}

Bounds Bounds::Max(const Bounds& other) const { return Bounds(Larger(min_, other.min_), Larger(max_, other.max_)); }

Bounds Bounds::ShiftRight(const Bounds& amounts) const {
  const auto clamp = [](double amount) {
    if (amount < 0) return 0;
    if (amount > 31) return 31;
    return static_cast<int>(amount);
  };
  const int s_lo = clamp(amounts.min_);
  const int s_hi = clamp(amounts.max_);
  const int64_t lo = SaturateToInt64(min_);
  const int64_t hi = SaturateToInt64(max_);
  const int64_t min = lo >> s_lo < lo >> s_hi ? lo >> s_lo : lo >> s_hi;
  const int64_t max = hi >> s_lo < hi >> s_hi ? hi >> s_hi : hi >> s_lo;
  return Bounds(min, max);
}

Bounds Bounds::ShiftLeft(const Bounds& amounts) const {
  if (amounts.min_ < 0 || amounts.max_ >= 63) return Unbounded();
  const int t_lo = static_cast<int>(amounts.min_);
  const int t_hi = static_cast<int>(amounts.max_);
  const Bounds factor(static_cast<double>(uint64_t{1} << t_lo), static_cast<double>(uint64_t{1} << t_hi));
  return *this * factor;
}

Bounds Bounds::BitwiseAnd(const Bounds& other) const {
  const uint64_t r = PossibleBits(*this) & PossibleBits(other);
  if ((r & kSignBit) == 0) return Bounds(int64_t{0}, static_cast<int64_t>(r));
  // A negative result has the sign bit and any subset of the other possible bits, so it can be as
  // small as the sign bit alone.
  return Bounds(std::numeric_limits<int64_t>::min(), static_cast<int64_t>(r & ~kSignBit));
}

Bounds Bounds::BitwiseOr(const Bounds& other) const {
  const uint64_t r = PossibleBits(*this) | PossibleBits(other);
  if ((r & kSignBit) == 0) return Bounds(int64_t{0}, static_cast<int64_t>(r));
  // Setting bits never lowers a negative value, and a negative operand makes the result negative,
  // so the result is never below the smaller operand.
  return Bounds(SaturateToInt64(Smaller(min_, other.min_)), static_cast<int64_t>(r & ~kSignBit));
}

Bounds Bounds::Union(const Bounds& other) const {
  return Bounds(Smaller(min_, other.min_), Larger(max_, other.max_));
}

Bounds Bounds::Intersect(const Bounds& other) const {
  const double min = Larger(min_, other.min_);
  const double max = Smaller(max_, other.max_);
  // Disjoint intervals have no common part that an interval could describe.
  if (max < min) return Unbounded();
  return Bounds(min, max);
}

Bounds Bounds::Truncate() const { return Bounds(std::trunc(min_), std::trunc(max_)); }

bool Bounds::IsSubsetOf(const Bounds& other) const { return min_ >= other.min_ && max_ <= other.max_; }

bool Bounds::operator<(const Bounds& other) const { return max_ < other.min_; }

double Bounds::Range() const { return max_ - min_; }

std::string Bounds::ToString() const {
  std::ostringstream os;
  os << min_ << " - " << max_;
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const Bounds& bounds) { return os << bounds.ToString(); }
