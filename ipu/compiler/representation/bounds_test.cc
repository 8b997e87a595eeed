/*
 * Checks interval arithmetic end by end, from construction and type ranges through the operators
 * to text and fatal checks. Most tests are tables whose rows hold operands and the two expected
 * ends, and a loop feeds each row to ExpectBounds with a label that identifies it on failure. The
 * bitwise test works differently: it enumerates operand values and asks only that each result be
 * contained. Ends are compared for exact equality, so an expected value has to be the very double
 * that the operation yields.
 */
#include "ipu/compiler/representation/bounds.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// Integer literals become doubles here, so B(1, 2) takes the constructor for doubles rather than
// the 64-bit integer one.
Bounds B(double min, double max) { return Bounds(min, max); }

// Equal infinities compare equal, but a not-a-number end would fail even against itself; that case
// needs std::isnan instead.
void ExpectBounds(const Bounds& actual, double min, double max, const std::string& label) {
  EXPECT_EQ(actual.min_, min) << label;
  EXPECT_EQ(actual.max_, max) << label;
}

using BoundsTest = ir_testing::FatalTextTest;

// The argument type picks the constructor: plain int ends pass through the integral template,
// int64_t ends go straight to the 64-bit form, and doubles reach the form that replaces
// not-a-number ends.
TEST_F(BoundsTest, ConstructorsAndFactories) {
  ExpectBounds(Bounds(3, 3), 3, 3, "integer ends");
  ExpectBounds(Bounds(int64_t{-7}, int64_t{9}), -7, 9, "64-bit ends");
  ExpectBounds(Bounds(kNaN, 3.0), -kInf, 3, "NaN min");
  ExpectBounds(Bounds(1.0, kNaN), 1, kInf, "NaN max");
  ExpectBounds(Bounds(int64_t{5}), 5, 5, "one integer");
  ExpectBounds(Bounds(2.5), 2.5, 2.5, "one double");
  // A single double is stored as it is, not-a-number included.
  EXPECT_TRUE(std::isnan(Bounds(kNaN).min_));
  ExpectBounds(Bounds::Unbounded(), -kInf, kInf, "unbounded");
  ExpectBounds(Bounds(), -kInf, kInf, "default");
  // The largest 64-bit value is held as 2^63.
  ExpectBounds(Bounds(int64_t{0}, std::numeric_limits<int64_t>::max()), 0, 9223372036854775808.0, "int64 max");
}

TEST_F(BoundsTest, ForType) {
  struct Case {
    int64_t bits;
    bool is_signed;
    bool floating;
    double min;
    double max;
  };
  // The 64-bit rows expect upper ends one above the true maximum: 2^63 - 1 and 2^64 - 1 need more
  // than the 53 significant bits of a double and round up to the power of two.
  const std::vector<Case> cases = {
      {8, true, false, -128, 127},
      {8, false, false, 0, 255},
      {16, true, false, -32768, 32767},
      {32, false, false, 0, 4294967295.0},
      {1, false, false, 0, 1},
      {64, true, false, -9223372036854775808.0, 9223372036854775808.0},
      {64, false, false, 0, 18446744073709551616.0},
      {16, true, true, -kInf, kInf},
      {32, false, true, -kInf, kInf},
  };
  for (const Case& c : cases) {
    ExpectBounds(Bounds::ForType(c.bits, c.is_signed, c.floating), c.min, c.max,
                 std::to_string(c.bits) + (c.is_signed ? " signed" : " unsigned") + (c.floating ? " fp" : ""));
  }
}

// Values moved into a type's range by whole multiples of 2^bits, or the whole range where they do
// not fit one run of it.
TEST_F(BoundsTest, AsStored) {
  struct Case {
    Bounds in;
    int64_t bits;
    bool is_signed;
    double min;
    double max;
  };
  // For [-10, -7] in 16 unsigned bits, adding 65536 to both ends gives [65526, 65529]. [-5, 10]
  // would need 65536 added to its negative part only, so the result is the whole range. Likewise,
  // in 8 bits, -300 needs 512 but -200 needs 256, whereas [-256, -200] moves as one run to [0,
  // 56].
  const std::vector<Case> cases = {
      {B(3, 40), 16, false, 3, 40},
      {B(-10, -7), 16, false, 65526, 65529},
      {B(-5, 10), 16, false, 0, 65535},
      {B(40000, 40010), 16, true, -25536, -25526},
      {B(30000, 40000), 16, true, -32768, 32767},
      {B(-32768, 32767), 16, false, 0, 65535},
      {B(65536 + 3, 65536 + 9), 16, false, 3, 9},
      {B(-300, -200), 8, false, 0, 255},
      {B(-256, -200), 8, false, 0, 56},
      {B(0, 131072), 16, false, 0, 65535},
      {B(-kInf, 32), 16, false, 0, 65535},
      {B(-1, -1), 32, false, 4294967295.0, 4294967295.0},
  };
  for (const Case& c : cases) {
    ExpectBounds(c.in.AsStored(c.bits, c.is_signed), c.min, c.max,
                 c.in.ToString() + " as " + std::to_string(c.bits) + (c.is_signed ? " signed" : " unsigned"));
  }
}

TEST_F(BoundsTest, Operations) {
  using Op = std::function<Bounds()>;
  // The operation is a callable because the rows differ in operand count and argument types; it
  // runs only when the loop below reaches its row.
  struct Case {
    const char* label;
    Op op;
    double min;
    double max;
  };
  // The product row has corner products 10, -8, -15 and 12, hence [-15, 12]. Integer division by
  // [-2, 5] skips zero, so the extreme divisors are -1 and 1 and the result is [-20, 20]; floating
  // division keeps zero and becomes unbounded. Shift amounts [1, 40] clamp to [1, 31], and -16
  // shifted by 1 gives the lowest value, -8. The row with zero times unbounded matters because 0 *
  // inf is not-a-number in floating point.
  const std::vector<Case> cases = {
      {"sum", [] { return B(1, 2) + B(10, 20); }, 11, 22},
      {"difference", [] { return B(1, 2) - B(10, 20); }, -19, -8},
      {"product with sign change", [] { return B(-2, 3) * B(-5, 4); }, -15, 12},
      {"zero times unbounded", [] { return B(0, 0) * Bounds::Unbounded(); }, -kInf, kInf},
      {"abs across zero", [] { return B(-5, 3).Abs(); }, 0, 5},
      {"abs negative", [] { return B(-5, -2).Abs(); }, 2, 5},
      {"abs positive", [] { return B(2, 5).Abs(); }, 2, 5},
      {"int div by mixed sign", [] { return B(10, 20).Divide(B(-2, 5), false); }, -20, 20},
      {"int div by [0, 5]", [] { return B(10, 20).Divide(B(0, 5), false); }, 2, 20},
      {"int div by [-5, 0]", [] { return B(10, 20).Divide(B(-5, 0), false); }, -20, -2},
      {"int div by zero", [] { return B(10, 20).Divide(B(0, 0), false); }, -kInf, kInf},
      {"fp div by mixed sign", [] { return B(10, 20).Divide(B(-2, 5), true); }, -kInf, kInf},
      {"fp div by [0, 5]", [] { return B(10, 20).Divide(B(0, 5), true); }, -kInf, kInf},
      {"fp div keeps fractions", [] { return B(1, 3).Divide(B(2, 4), true); }, 0.25, 1.5},
      {"rem of mixed sign", [] { return B(-7, 7).Remainder(B(1, 4)); }, 0, 3},
      {"rem below divisor", [] { return B(0, 2).Remainder(B(1, 10)); }, 0, 2},
      {"rem by negative divisor", [] { return B(0, 2).Remainder(B(-1, 4)); }, -kInf, kInf},
      {"rem by zero", [] { return B(0, 2).Remainder(B(0, 0)); }, -kInf, kInf},
      {"rem of negatives by zero", [] { return B(-9, -1).Remainder(B(0, 0)); }, -kInf, kInf},
      {"min", [] { return B(1, 10).Min(B(-3, 5)); }, -3, 5},
      {"max", [] { return B(1, 10).Max(B(-3, 5)); }, 1, 10},
      {"union", [] { return B(1, 2).Union(B(5, 9)); }, 1, 9},
      {"intersect", [] { return B(1, 6).Intersect(B(5, 9)); }, 5, 6},
      {"intersect touching", [] { return B(1, 5).Intersect(B(5, 9)); }, 5, 5},
      {"intersect disjoint", [] { return B(1, 2).Intersect(B(5, 9)); }, -kInf, kInf},
      {"truncate", [] { return B(-2.7, 3.9).Truncate(); }, -2, 3},
      {"truncate infinities", [] { return Bounds::Unbounded().Truncate(); }, -kInf, kInf},
      {"shr clamps amounts", [] { return B(-16, 16).ShiftRight(B(1, 40)); }, -8, 8},
      {"shr negative amounts", [] { return B(-16, 16).ShiftRight(B(-3, 2)); }, -16, 16},
      {"shl", [] { return B(1, 3).ShiftLeft(B(0, 2)); }, 1, 12},
      {"shl by 63", [] { return B(1, 3).ShiftLeft(B(0, 63)); }, -kInf, kInf},
      {"shl by negative", [] { return B(1, 3).ShiftLeft(B(-1, 2)); }, -kInf, kInf},
      {"and", [] { return B(0, 5).BitwiseAnd(B(0, 12)); }, 0, 7},
      {"or", [] { return B(0, 5).BitwiseOr(B(8, 8)); }, 0, 15},
      {"and of same-sign ranges", [] { return B(8, 9).BitwiseAnd(B(12, 12)); }, 0, 8},
  };
  for (const Case& c : cases) ExpectBounds(c.op(), c.min, c.max, c.label);
}

// A negative bitwise result may lie below the possible-bits value (AND keeps fewer bits) or below
// the larger operand (OR with a negative operand): the intervals must still hold every result.
TEST_F(BoundsTest, BitwiseResultsHoldEveryValue) {
  struct Case {
    int64_t a_min, a_max, b_min, b_max;
  };
  // Ranges stay small because every pair of values is tried. In the second row, 5 | -8 is -3,
  // which lies below the larger operand.
  const std::vector<Case> cases = {
      {-4, -3, -3, -3}, {5, 5, -8, -8}, {-10, -5, 3, 7}, {-1, 1, -1, 1}, {-100, -90, -7, -6}, {0, 12, -16, -9},
  };
  for (const Case& c : cases) {
    const Bounds a(c.a_min, c.a_max);
    const Bounds b(c.b_min, c.b_max);
    const Bounds and_bounds = a.BitwiseAnd(b);
    const Bounds or_bounds = a.BitwiseOr(b);
    for (int64_t x = c.a_min; x <= c.a_max; ++x) {
      for (int64_t y = c.b_min; y <= c.b_max; ++y) {
        // Containment is one-sided: an interval that is too wide also passes. Tight ends are
        // checked only by the bitwise rows of the Operations table.
        EXPECT_TRUE(Bounds(x & y).IsSubsetOf(and_bounds)) << x << " & " << y << " in " << and_bounds;
        EXPECT_TRUE(Bounds(x | y).IsSubsetOf(or_bounds)) << x << " | " << y << " in " << or_bounds;
      }
    }
  }
}

// Intervals are closed, so one is a subset of itself, and [1, 5] is not below [5, 9] because they
// share 5. Range is the distance between the ends: [3, 10] gives 7, although it holds eight
// integers.
TEST_F(BoundsTest, Queries) {
  EXPECT_TRUE(B(1, 5).IsSubsetOf(B(1, 5)));
  EXPECT_TRUE(B(2, 4).IsSubsetOf(B(1, 5)));
  EXPECT_FALSE(B(0, 4).IsSubsetOf(B(1, 5)));
  EXPECT_FALSE(B(2, 6).IsSubsetOf(B(1, 5)));
  EXPECT_TRUE(B(1, 4) < B(5, 9));
  EXPECT_FALSE(B(1, 5) < B(5, 9));
  EXPECT_EQ(B(3, 10).Range(), 7);
  EXPECT_EQ(Bounds::Unbounded().Range(), kInf);
}

// Six significant digits are printed, so large ends lose precision and the text cannot be turned
// back into the same interval.
TEST_F(BoundsTest, Text) {
  EXPECT_EQ(B(0, 255).ToString(), "0 - 255");
  EXPECT_EQ(Bounds::Unbounded().ToString(), "-inf - inf");
  EXPECT_EQ(Bounds::ForType(32, false, false).ToString(), "0 - 4.29497e+09");
  EXPECT_EQ(B(-1.5, 0.25).ToString(), "-1.5 - 0.25");
}

// The expected texts differ because the integer form checks its parameters, while the double form
// checks the stored members.
TEST_F(BoundsTest, BrokenInvariantIsFatal) {
  EXPECT_FATAL(Bounds(5, 3), "bounds.cc", "Check failed: min <= max (5 vs. 3) ");
  EXPECT_FATAL(Bounds(5.0, 3.0), "bounds.cc", "Check failed: min_ <= max_ (5 vs. 3) ");
  EXPECT_FATAL(Bounds(kInf, -kInf), "bounds.cc", "Check failed: min_ <= max_ (inf vs. -inf) ");
}

}  // namespace
