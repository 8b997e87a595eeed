/*
 * Checks the conversions of base/fp.h mostly with tables of inputs and exact expected results,
 * picked around rounding ties, range limits, signed zeros, subnormals, infinities and NaNs. Float
 * results are compared as bit patterns through Bits, and FromBits builds inputs that are awkward
 * to write as literals. Two round trips, through the packed form and through single precision, tie
 * opposite conversions together. The failed preconditions are tested by expecting the process to
 * die.
 */
#include "base/fp.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "gtest/gtest.h"

namespace {

// Comparing patterns tells -0 from +0 and lets NaNs be compared, neither of which float equality
// can do.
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

// The neighbors 0x3F8001FF and 0x3F800200 mark the cut: the first has only bits that are dropped,
// the second sets the lowest bit that is kept. Infinity is packed like a normal number with
// exponent 255.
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

// Bit 14 of the magnitude does not reach the result. Both 0x3FFF and 0x7FFF leave 0x3FFF after the
// mask, which shifted left by 9 is the fraction 0x7FFE00.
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
  // These are all normal numbers, so the exponent survives and only the nine low fraction bits,
  // the mask 0x1FF, are lost.
  for (float f : {1.2f, -7.75f, 3.14159f, 1e-30f, -2e30f}) {
    EXPECT_EQ(Bits(fp::ToFloat(fp::FromFloat(f))), Bits(f) & ~0x1FFu) << f;
  }
}

// Ties go outward on both sides: -1.25 with one fraction bit is -2.5 and becomes -3. The float
// just below 0.5 must give 0, which would fail if rounding were done by adding 0.5 in float and
// truncating.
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

// The rows shift both ways during normalization: 1023 has its top bit at 9 and moves left by one
// to 2046, giving 0x63FE, while 2049 moves right by one and loses its lowest bit.
TEST(FpTest, IntToFloat16TruncatesAndSaturatesToInfinity) {
  struct Case {
    int64_t value;
    uint16_t half;
  } const cases[] = {
      {0, 0x0000},      {1, 0x3C00},       {-1, 0xBC00},     {2049, 0x6800},  // 2049 truncates to 2048
      {65535, 0x7BFF},  {65536, 0x7C00},   {-65536, 0xFC00}, {-3, 0xC200},
      {1023, 0x63FE},   {INT64_MIN, 0xFC00},  // no positive counterpart, far above the range
  };
  for (const Case& c : cases) EXPECT_EQ(fp::IntToFloat16(c.value), c.half) << c.value;
}

// Mantissas need not be normalized. A mantissa of 1 with exponent 0 is 2^-10, biased exponent 5,
// hence 0x1400; 4095 has its top bit at 11, so it is halved to 2047 and the exponent grows by one,
// giving 0x43FF.
TEST(FpTest, PackFloat16ScalesTruncatesAndFlushes) {
  struct Case {
    int sign;
    int64_t exponent;
    int64_t mantissa;
    uint16_t half;
  } const cases[] = {
      {0, 0, 1024, 0x3C00},    {1, -1, 1536, 0xBA00},  // 1.0 and -0.75
      {1, 5, 0, 0x0000},       // a zero mantissa is +0 whatever the sign
      {0, 15, 1024, 0x7800},   {0, 16, 1024, 0x7C00},   {1, 16, 1024, 0xFC00},  // 2^15, then overflow
      {0, -14, 1024, 0x0400},  {1, -15, 1024, 0x8000},  // smallest normal, then flushed to -0
      {0, 0, 1, 0x1400},       {0, 0, 4095, 0x43FF},    {3, 0, 1024, 0xBC00},   // only bit 0 of sign
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fp::PackFloat16(c.sign, c.exponent, c.mantissa), c.half)
        << c.sign << " " << c.exponent << " " << c.mantissa;
  }
}

TEST(FpDeathTest, PackFloat16RefusesANegativeMantissa) {
  // The expected text quotes the checked condition, so renaming v in PackFloat16 means changing
  // this string too.
  EXPECT_DEATH(fp::PackFloat16(0, 0, -1), "Check failed: v > 0");
}

// In -0.75 + 0.25 the significands are 1536 and 1024 at exponents -1 and -2. The second is shifted
// to 512, the sum is -1024 at exponent -1, and that packs to -0.5, 0xB800.
TEST(FpTest, HalfAddAlignsToTheLargerExponent) {
  struct Case {
    uint16_t a;
    uint16_t b;
    uint16_t sum;
  } const cases[] = {
      {0x3C00, 0x3C00, 0x4000},  // 1 + 1
      {0x3C00, 0xBC00, 0x0000},  // 1 - 1 is +0
      {0xBA00, 0x3400, 0xB800},  // -0.75 + 0.25
      {0x3C00, 0x1000, 0x3C00},  // 2^-11 is shifted out of 1.0's significand
      {0x7BFF, 0x7BFF, 0x7C00},  // overflow to infinity
      {0x3C00, 0x0001, 0x3C00},  {0x0001, 0xC000, 0xC000},  // subnormals count as zero
      {0x7C00, 0xBC00, 0x7C00},  {0x3C00, 0xFC00, 0xFC00},  // one infinity wins
      {0x7C00, 0xFC00, 0x7FFF},  // opposite infinities: a's sign, fraction 0x3ff
      {0x7C01, 0x7E00, 0x7E01},  // equal signs: fractions or-ed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fp::HalfAdd(c.a, c.b), c.sum) << std::hex << c.a << " + " << c.b;
  }
}

TEST(FpTest, Float16ToFloatFlushesSubnormalsAndKeepsSpecials) {
  struct Case {
    uint16_t half;
    uint32_t bits;
  } const cases[] = {
      {0x3C00, 0x3F800000}, {0xBA00, 0xBF400000}, {0x0001, 0x00000000}, {0x8001, 0x80000000},
      {0x7C00, 0x7F800000}, {0xFC00, 0xFF800000}, {0x7E00, 0x7FFFFFFF}, {0xFC01, 0xFFFFFFFF},
      {0x7BFF, 0x477FE000},
  };
  for (const Case& c : cases) EXPECT_EQ(Bits(fp::Float16ToFloat(c.half)), c.bits) << std::hex << c.half;
}

// For 0x3BFF and 8 bits, 2047 * 255 + 1024 is 523009, and shifting right by 11 gives 255.
TEST(FpTest, Float16ToUnormRoundsHalfUpAndClamps) {
  struct Case {
    uint16_t half;
    int bits;
    uint32_t value;
  } const cases[] = {
      {0x3800, 8, 128},          // 0.5 x 255 = 127.5, half up
      {0x8001, 8, 0},            {0xB800, 8, 0},    // negative
      {0x0001, 8, 0},            {0x0000, 16, 0},   // subnormal, zero
      {0x3C00, 8, 255},          {0x7E00, 16, 65535}, {0x7C00, 1, 1},  // 1.0, NaN, infinity
      {0x3C00, 32, 4294967295u}, {0x3BFF, 8, 255},  // just below 1.0 rounds up to the top
      {0x3400, 16, 16384},       // 0.25 x 65535 = 16383.75
      {0x0400, 32, 262144},      // smallest normal x (2^32 - 1) = 262143.99.., half up
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fp::Float16ToUnorm(c.half, c.bits), c.value) << std::hex << c.half << std::dec << " " << c.bits;
  }
}

TEST(FpTest, FloatToFloat16TruncatesFlushesAndSaturates) {
  struct Case {
    float value;
    uint16_t half;
  } const cases[] = {
      {1.0f, 0x3C00},     {-0.75f, 0xBA00},   {65535.0f, 0x7BFF}, {0.7f, 0x3999},  // truncated
      {65536.0f, 0x7C00}, {-1e9f, 0xFC00},    {1e-5f, 0x0000},    {-1e-5f, 0x8000},
      {6.103515625e-05f, 0x0400},  // 2^-14, the smallest normal half
  };
  for (const Case& c : cases) EXPECT_EQ(fp::FloatToFloat16(Bits(c.value)), c.half) << c.value;
  EXPECT_EQ(fp::FloatToFloat16(0x7FC00000), 0x7FFF);  // every NaN the same quiet NaN
  EXPECT_EQ(fp::FloatToFloat16(0xFF800001), 0xFFFF);
  EXPECT_EQ(fp::FloatToFloat16(0x7F800000), 0x7C00);
  EXPECT_EQ(fp::FloatToFloat16(0xFF800000), 0xFC00);
  // Every half that is not subnormal or NaN survives the way through a single.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const uint32_t exponent = (h >> 10) & 0x1F;
    // Subnormals flush to zero and NaN fractions collapse to 0x3FF, so they cannot be expected to
    // return unchanged. The exponent test skips the two zeros as well.
    if (exponent == 0 || (exponent == 31 && (h & 0x3FF) != 0)) continue;
    // ASSERT_EQ ends the test at the first mismatch instead of reporting up to thousands of them.
    ASSERT_EQ(fp::FloatToFloat16(Bits(fp::Float16ToFloat(static_cast<uint16_t>(h)))), h) << std::hex << h;
  }
}

TEST(FpTest, PackFloat32) {
  EXPECT_EQ(fp::PackFloat32(0, 127, 0), 0x3F800000u);
  EXPECT_EQ(fp::PackFloat32(3, 128, 0x400000), 0xC0400000u);  // -3.0: only bit 0 of the sign
  // 383 is 0x17F, whose low eight bits are 127. The mantissa literal is a positive 64-bit
  // argument, so it passes the check and is then cut to 0x7FFFFF.
  EXPECT_EQ(fp::PackFloat32(0, 256 + 127, 0xFFFFFFFF), 0x3FFFFFFFu);  // both cut to their fields
  EXPECT_DEATH(fp::PackFloat32(0, -1, 0), "exponent >= 0 && mantissa >= 0");
  EXPECT_DEATH(fp::PackFloat32(0, 0, -1), "exponent >= 0 && mantissa >= 0");
}

}  // namespace
