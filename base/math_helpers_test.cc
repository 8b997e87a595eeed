#include "base/math_helpers.h"

#include <signal.h>

#include <cstdint>
#include <string>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace {

using base_testing::ExactRegexAfterStartUpLines;

constexpr int64_t kMin = INT64_MIN;
constexpr int64_t kMax = INT64_MAX;

TEST(MathHelpersTest, Gcd) {
  struct Case {
    int64_t a;
    int64_t b;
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
    EXPECT_EQ(Gcd(c.b, c.a), c.expected) << "Gcd(" << c.b << ", " << c.a << ")";
  }
}

TEST(MathHelpersTest, Lcm) {
  struct Case {
    int64_t a;
    int64_t b;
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

TEST(MathHelpersTest, ExactDivide) {
  EXPECT_EQ(ExactDivide(12, 4), 3);
  EXPECT_EQ(ExactDivide(-12, 4), -3);
  EXPECT_EQ(ExactDivide(12, -4), -3);
  EXPECT_EQ(ExactDivide(0, 9), 0);
}

TEST(MathHelpersDeathTest, FatalChecks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  base_testing::InstallAndroidLogCapture();
  auto fatal = [](const std::string& line) {
    return ExactRegexAfterStartUpLines("[android 7 native] " + line + "\nnative : " + line +
                      "\n[android 7 native] terminating.\n");
  };
  EXPECT_EXIT(ExactDivide(13, 4), ::testing::KilledBySignal(SIGABRT),
              fatal("math_helpers.cc:62 Check failed: 0 == a % b (0 vs. 1) "));
  EXPECT_EXIT(ExactDivide(-13, 4), ::testing::KilledBySignal(SIGABRT),
              fatal("math_helpers.cc:62 Check failed: 0 == a % b (0 vs. -1) "));
  // The one magnitude that int64_t cannot hold.
  EXPECT_EXIT(Gcd(kMin, 0), ::testing::KilledBySignal(SIGABRT),
              fatal("math_helpers.cc:30 Check failed: gcd <= kMaxResult (9223372036854775808 vs. "
                    "9223372036854775807) gcd of -9223372036854775808 and 0 does not fit in "
                    "int64_t"));
  EXPECT_EXIT(Gcd(kMin, kMin), ::testing::KilledBySignal(SIGABRT), "does not fit in int64_t");
}

}  // namespace
