#include "base/fp.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "gtest/gtest.h"

namespace {

uint32_t Bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

float FromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

TEST(FpTest, FromFloatPacksExponentAndTopFractionBits) {
  struct Case {
    float value;
    int exponent;
    int mantissa;
  } const cases[] = {
      {1.0f, 127, 0x4000},
      {-1.0f, 127, -0x4000},
      {1.5f, 127, 0x6000},
      {-3.0f, 128, -0x6000},
      {0.0f, 0, 0},
      {-0.0f, 0, 0},
      {FromBits(0x00000001), 0, 0},          // denormal
      {FromBits(0x3FFFFFFF), 127, 0x7FFF},   // fraction bits 0 to 8 are dropped
      {FromBits(0x3F8001FF), 127, 0x4000},
      {FromBits(0x3F800200), 127, 0x4001},
      {INFINITY, 255, 0x4000},
  };
  for (const Case& c : cases) {
    const fp::ExponentMantissa packed = fp::FromFloat(c.value);
    EXPECT_EQ(packed.exponent, c.exponent) << "bits " << std::hex << Bits(c.value);
    EXPECT_EQ(packed.mantissa, c.mantissa) << "bits " << std::hex << Bits(c.value);
  }
}

TEST(FpTest, ToFloatUnpacks) {
  struct Case {
    int exponent;
    int mantissa;
    uint32_t bits;
  } const cases[] = {
      {127, 0x4000, 0x3F800000},  {127, -0x4000, 0xBF800000}, {128, -0x6000, 0xC0400000},
      {127, 0, 0x00000000},       {0x17F, 0x4000, 0x3F800000},  // only the low 8 exponent bits
      {127, 0x3FFF, 0x3FFFFE00},  // no implicit one is added: the low 14 bits are the fraction
      {127, -0x7FFF, 0xBFFFFE00},
  };
  for (const Case& c : cases) {
    fp::ExponentMantissa packed;
    packed.exponent = static_cast<int16_t>(c.exponent);
    packed.mantissa = static_cast<int16_t>(c.mantissa);
    EXPECT_EQ(Bits(fp::ToFloat(packed)), c.bits) << c.exponent << " " << c.mantissa;
  }
}

TEST(FpTest, RoundTripKeepsTheTopFourteenFractionBits) {
  for (float f : {1.2f, -7.75f, 3.14159f, 1e-30f, -2e30f}) {
    EXPECT_EQ(Bits(fp::ToFloat(fp::FromFloat(f))), Bits(f) & ~0x1FFu) << f;
  }
}

TEST(FpTest, ToFixedPointRoundsHalfAwayFromZero) {
  struct Case {
    int fraction_bits;
    float value;
    int64_t expected;
  } const cases[] = {
      {15, 1.2f, 39322},  // 39321.6015625
      {15, 1.5f, 49152},     {15, 1.4142135f, 46341}, {0, 0.5f, 1},  {0, -0.5f, -1},
      {1, -1.25f, -3},       {0, 2.5f, 3},            {0, 0.49999997f, 0},
      {8, 0.0f, 0},          {4, -0.03f, 0},          {20, -1.0f, -1048576},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fp::ToFixedPoint(c.fraction_bits, c.value), c.expected)
        << c.fraction_bits << " " << c.value;
  }
}

}  // namespace
