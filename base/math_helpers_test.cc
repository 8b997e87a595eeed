/*
 * Pins the results of the integer and float-packing helpers with tables of cases, and their fatal
 * checks with death tests. The table loops stream the inputs into the failure text, so a failing
 * row can be identified. The death tests use the "threadsafe" style, in which the child runs the
 * test binary again and repeats the test body up to the dying statement. Each of them therefore
 * installs the log capture in its own body, before the first such statement.
 */
#include "base/math_helpers.h"

#include <signal.h>

#include <cstdint>
#include <string>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace {

using base_testing::ExactRegexAfterStartUpLines;

// Its magnitude, 2^63, is one more than kMax, which makes it the edge case for Gcd and for
// is_power_of_two.
constexpr int64_t kMin = INT64_MIN;
constexpr int64_t kMax = INT64_MAX;

TEST(MathHelpersTest, Gcd) {
  struct Case {
    int64_t a;
    int64_t b;
    // Not negative in any row, whatever the signs of the inputs. For 12 and 18 the pairs run (12,
    // 18), (18, 12), (12, 6), (6, 0), giving 6.
    int64_t expected;
  } const cases[] = {
      {12, 18, 6},   {-12, 18, 6},   {12, -18, 6},  {-12, -18, 6},  {0, 7, 7},
      {7, 0, 7},     {0, -7, 7},     {0, 0, 0},     {1, 1000, 1},   {-1, 1000, 1},
      {1000, -1, 1}, {17, 17, 17},   {-17, 17, 17}, {13, 7, 1},     {1, 0, 1},
      // Inputs where repeated subtraction would take about 2^62 steps.
      {kMax, 1, 1}, {kMax, 2, 1},    {kMax - 1, 2, 2},
      {kMin, 2, 2}, {kMin, 3, 1},    {kMin, kMax, 1}, {kMin, -(int64_t{1} << 40), int64_t{1} << 40},
      {int64_t{1} << 62, kMin, int64_t{1} << 62},
      {3037000493LL * 3037000453LL, 3037000493LL, 3037000493LL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Gcd(c.a, c.b), c.expected) << "Gcd(" << c.a << ", " << c.b << ")";
    // Swapping the operands changes the first remainder step but must not change the result.
    EXPECT_EQ(Gcd(c.b, c.a), c.expected) << "Gcd(" << c.b << ", " << c.a << ")";
  }
}

TEST(MathHelpersTest, Lcm) {
  struct Case {
    int64_t a;
    int64_t b;
    // Carries the sign of a * b: for -4 and 6 the divisor is 2, and -4 / 2 * 6 = -12. Two zeros
    // have divisor 0 and return before the division.
    int64_t expected;
  } const cases[] = {
      {4, 6, 12},   {-4, 6, -12}, {4, -6, -12}, {-4, -6, 12}, {0, 5, 0},   {5, 0, 0},
      {0, 0, 0},    {0, -5, 0},   {1, 9, 9},    {-1, 9, -9},  {7, 7, 7},   {3, 5, 15},
      {12, 18, 36}, {kMax, 1, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lcm(c.a, c.b), c.expected) << "Lcm(" << c.a << ", " << c.b << ")";
  }
}

TEST(MathHelpersTest, DivideExactly) {
  EXPECT_EQ(base::DivideExactly(12, 4), 3);
  EXPECT_EQ(base::DivideExactly(-12, 4), -3);
  EXPECT_EQ(base::DivideExactly(12, -4), -3);
  EXPECT_EQ(base::DivideExactly(0, 9), 0);
}

TEST(MathHelpersDeathTest, FatalChecks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  base_testing::InstallAndroidLogCapture();
  // Takes the line without its newline but with the blank that follows the checked values. The
  // lambda adds both copies of the line and the closing entry.
  auto fatal = [](const std::string& line) {
    return ExactRegexAfterStartUpLines("[android 7 native] " + line + "\nnative : " + line +
                      "\n[android 7 native] terminating.\n");
  };
  // The exact texts contain the position of the check in math_helpers.cc, so adding or removing
  // lines above it there, even comments, means updating them here.
  EXPECT_EXIT(base::DivideExactly(13, 4), ::testing::KilledBySignal(SIGABRT),
              fatal("math_helpers.cc:65 Check failed: 0 == a % b (0 vs. 1) "));
  // Division truncates towards zero, so -13 is -3 * 4 - 1 and the reported remainder is negative.
  EXPECT_EXIT(base::DivideExactly(-13, 4), ::testing::KilledBySignal(SIGABRT),
              fatal("math_helpers.cc:65 Check failed: 0 == a % b (0 vs. -1) "));
  // The one magnitude that int64_t cannot hold.
  EXPECT_EXIT(Gcd(kMin, 0), ::testing::KilledBySignal(SIGABRT),
              fatal("math_helpers.cc:31 Check failed: gcd <= kMaxResult (9223372036854775808 vs. "
                    "9223372036854775807) gcd of -9223372036854775808 and 0 does not fit in "
                    "int64_t"));
  // The first remainder is 0, which leaves 2^63 as the result. A fragment is enough here because
  // the preceding case checks the full text.
  EXPECT_EXIT(Gcd(kMin, kMin), ::testing::KilledBySignal(SIGABRT), "does not fit in int64_t");
}

}  // namespace

namespace {

TEST(BaseHelpersTest, PowersOfTwoAndLogarithms) {
  const struct {
    int64_t v;
    bool power;
  } powers[] = {{0, true}, {1, true}, {2, true}, {3, false}, {int64_t{1} << 31, true}, {6, false}, {-2, false},
                {kMin, false}};
  for (const auto& c : powers) EXPECT_EQ(base::is_power_of_two(c.v), c.power) << c.v;
  // For 3 there are 62 leading zeros, so the result is 63 - 62 = 1; kMax has one, giving 62.
  const struct {
    int64_t v;
    int log;
  } logs[] = {{1, 0}, {2, 1}, {3, 1}, {int64_t{1} << 62, 62}, {kMax, 62}};
  for (const auto& c : logs) EXPECT_EQ(base::floor_log2(c.v), c.log) << c.v;
}

TEST(BaseHelpersTest, EndsWithAndSelectAxis) {
  const struct {
    const char* text;
    const char* suffix;
    // A suffix longer than the text must be rejected by size before the sizes are subtracted, or
    // the unsigned difference would wrap.
    bool ends;
  } cases[] = {{"__k.ipu_params", ".ipu_params", true}, {".ipu_params", ".ipu_params", true},
               {"params", ".ipu_params", false}, {"abc", "", true}, {"", "a", false}, {"abx", "ab", false}};
  for (const auto& c : cases) EXPECT_EQ(base::ends_with(c.text, c.suffix), c.ends) << c.text << " " << c.suffix;
  // The result refers into the temporary pair, which lives until the comparison is done; it must
  // not be stored.
  EXPECT_EQ(base::select_axis(std::make_pair(3, 4), 0), 3);
  EXPECT_EQ(base::select_axis(std::make_pair(3, 4), 1), 4);
  EXPECT_EQ(base::select_axis(std::array<int64_t, 2>{7, 8}, 1), 8);
  EXPECT_EQ(base::exact_divide(-12, 4), -3);
}

TEST(BaseHelpersTest, FloatPackingRoundTrips) {
  const struct {
    float value;
    int32_t exponent;
    // For 1.5f the fraction is 0x400000; shifted right by 9 it is 0x2000, and with 0x4000 added it
    // gives 0x6000. Adding 1/1024 to 1 sets fraction bit 13, which becomes 0x10.
    int32_t mantissa;
    float back;  // fraction bits 0 to 8 are dropped; subnormals become 0
  } cases[] = {
      {1.0f, 127, 0x4000, 1.0f},
      {-1.0f, 127, -0x4000, -1.0f},
      {0.0f, 0, 0, 0.0f},
      {-0.0f, 0, 0, 0.0f},
      {1.5f, 127, 0x6000, 1.5f},
      {-3.0f, 128, -0x6000, -3.0f},
      {1.0f + 1.0f / 1024, 127, 0x4010, 1.0f + 1.0f / 1024},
      {1.0f + 1.0f / (1 << 20), 127, 0x4000, 1.0f},
      {1e-40f, 0, 0, 0.0f},
  };
  for (const auto& c : cases) {
    const std::pair<int32_t, int32_t> packed = FloatToExponentMantissa(c.value);
    EXPECT_EQ(packed.first, c.exponent) << c.value;
    EXPECT_EQ(packed.second, c.mantissa) << c.value;
    // Exact comparison is right because the expected values already reflect the dropped bits. It
    // treats 0.0 and -0.0 as equal.
    EXPECT_EQ(ExponentMantissaToFloat(packed.first, packed.second), c.back) << c.value;
  }
}

TEST(BaseHelpersDeathTest, Refusals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  base_testing::InstallAndroidLogCapture();
  // Accepts either file, as select_axis checks in the header and the others in the source file.
  // The text is a regular expression, so literal parentheses need escaping.
  const auto fatal = [](const std::string& text) { return "math_helpers(\\.h|\\.cc):[0-9]+ " + text; };
  EXPECT_EXIT(base::floor_log2(0), ::testing::KilledBySignal(SIGABRT), fatal("Check failed: v > 0 "));
  EXPECT_EXIT(base::floor_log2(-4), ::testing::KilledBySignal(SIGABRT), fatal("Check failed: v > 0 "));
  EXPECT_EXIT(base::exact_divide(7, 2), ::testing::KilledBySignal(SIGABRT),
              fatal("Check failed: 0 == a % b \\(0 vs. 1\\) "));
  EXPECT_EXIT(base::select_axis(std::make_pair(1, 2), 2), ::testing::KilledBySignal(SIGABRT),
              fatal("Check failed: pos >= 0 && pos <= 1 "));
  EXPECT_EXIT(base::select_axis(std::make_pair(1, 2), -1), ::testing::KilledBySignal(SIGABRT),
              fatal("Check failed: pos >= 0 && pos <= 1 "));
  // 0x8000 is the smallest magnitude that needs a sixteenth bit. The function turns it into -1, so
  // the same check covers it and a negative exponent.
  EXPECT_EXIT(ExponentMantissaToFloat(127, 0x8000), ::testing::KilledBySignal(SIGABRT),
              fatal("Check failed: exponent >= 0 && mantissa >= 0 "));
  EXPECT_EXIT(ExponentMantissaToFloat(-1, 0x4000), ::testing::KilledBySignal(SIGABRT),
              fatal("Check failed: exponent >= 0 && mantissa >= 0 "));
}

}  // namespace
