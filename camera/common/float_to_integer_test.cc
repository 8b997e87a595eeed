/*
 * Checks float_to_integer with fixed inputs inside and beyond the ranges of signed and unsigned
 * targets, 8 to 64 bits wide. The unsigned test sends each input to three widths; the signed one
 * adds truncation of negatives and the edges of the 32-bit and 64-bit ranges.
 */
#include "camera/common/float_to_integer.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

using camera_common::float_to_integer;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(FloatToIntegerTest, UnsignedTargetsSaturateAtZeroAndMaximum) {
  struct Case {
    float in;
    uint32_t u32;
    uint16_t u16;
    uint8_t u8;
  };
  // One input can fit a wide target and saturate a narrow one: 70000 stays 70000 as uint32_t, but
  // gives 65535 and 255 in the narrower types.
  const Case cases[] = {
      {2.9f, 2, 2, 2},
      {-2.9f, 0, 0, 0},
      {-0.5f, 0, 0, 0},
      {255.99f, 255, 255, 255},
      {256.0f, 256, 256, 255},
      {70000.0f, 70000, 65535, 255},
      {5e9f, 4294967295u, 65535, 255},
      {kInf, 4294967295u, 65535, 255},
      {-kInf, 0, 0, 0},
      {kNan, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(float_to_integer<uint32_t>(c.in), c.u32);
    EXPECT_EQ(float_to_integer<uint16_t>(c.in), c.u16);
    EXPECT_EQ(float_to_integer<uint8_t>(c.in), c.u8);
  }
}

TEST(FloatToIntegerTest, SignedTargetsTruncateTowardZeroAndSaturateBothWays) {
  EXPECT_EQ(float_to_integer<int32_t>(2.9f), 2);
  EXPECT_EQ(float_to_integer<int32_t>(-2.9f), -2);
  EXPECT_EQ(float_to_integer<int32_t>(3e9f), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(float_to_integer<int32_t>(-3e9f), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(float_to_integer<int32_t>(kNan), 0);
  EXPECT_EQ(float_to_integer<int16_t>(40000.0f), 32767);
  EXPECT_EQ(float_to_integer<int16_t>(-40000.0f), -32768);
  EXPECT_EQ(float_to_integer<int64_t>(-kInf), std::numeric_limits<int64_t>::min());
  // 1e30 is a double, so the source type differs here too.
  EXPECT_EQ(float_to_integer<int64_t>(1e30), std::numeric_limits<int64_t>::max());
  // The largest float below 2^31 still converts exactly.
  EXPECT_EQ(float_to_integer<int32_t>(2147483520.0f), 2147483520);
  // This is 2^64 - 2^40, the largest float below 2^64.
  EXPECT_EQ(float_to_integer<uint64_t>(18446742974197923840.0f), 18446742974197923840ull);
}

}  // namespace
