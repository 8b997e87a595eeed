/*
 * Tables of inputs and expected values exercise the bit-field, byte-order and fixed-point helpers,
 * and death tests pin the messages with which their checks abort. Fields are written and then read
 * back, so the two directions are held against each other as well as against fixed bytes. The
 * arithmetic steps are compared with C++ division and std::sqrt, besides exact values for chosen
 * inputs. The fatal cases run in child processes through the fixture, which prepares the log
 * capture they rely on.
 */
#include "base/bit_helpers.h"

#include <signal.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace {

using base_testing::ExactRegexAfterStartUpLines;

// What a failed check writes to standard error with the Android log captured.
std::string FatalOutput(const std::string& line) {
  // The message appears twice, once behind each log prefix. Callers pass it with the trailing
  // space that ends the check's own text, since the newline is added directly after it.
  return "[android 7 native] " + line + "\nnative : " + line +
         "\n[android 7 native] terminating.\n";
}

class BitHelpersDeathTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The threadsafe style starts the test binary anew for each death test instead of only
    // forking, so the child passes through this set-up again and has the capture installed before
    // its check fails.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    base_testing::InstallAndroidLogCapture();
  }
};

// The scan starts at bit width - 1: 0x0001 in 16 bits passes bits 15 to 1 and gives 15, while 3 in
// a width of 1 looks at bit 0 alone and gives 0. A zero value has no bit to stop at and gives the
// width itself.
TEST(CountLeadingZerosTest, Cases) {
  struct Case {
    uint64_t value;
    int width;
    int expected;
  } const cases[] = {
      {1, 8, 7},      {0, 8, 8},        {0x80, 8, 0},    {0xFF, 0, 0},
      {0, 0, 0},      {5, -3, 0},       {0x100, 8, 8},  // bits above the width are not looked at
      {1, 64, 63},    {0, 64, 64},      {~0ull, 64, 0},  {0x8000, 16, 0},
      {0x7FFF, 16, 1}, {0x0001, 16, 15}, {3, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountLeadingZeros(c.value, c.width), c.expected)
        << "value " << c.value << " width " << c.width;
  }
}

// The second row starts from all ones to show that 0 bits are cleared, not skipped: bits 4 to 12
// go, leaving 0x0F and 0xE0. In the 32-bit row at offset 4, the lowest nibble F of 0xDEADBEEF
// lands in the top half of byte 0 and the highest nibble D in the low half of byte 4.
TEST(BitFieldTest, WriteThenReadKeepsNeighbouringBits) {
  struct Case {
    std::vector<uint8_t> before;
    int offset;
    int width;
    uint64_t value;
    std::vector<uint8_t> after;
  } const cases[] = {
      {{0x00, 0x00}, 4, 9, 0x1FF, {0xF0, 0x1F}},
      {{0xFF, 0xFF}, 4, 9, 0x000, {0x0F, 0xE0}},
      {{0xAA, 0xAA}, 0, 8, 0x55, {0x55, 0xAA}},
      {{0x00, 0x00, 0x00}, 7, 2, 0x3, {0x80, 0x01, 0x00}},
      {{0x12, 0x34}, 3, 0, 0, {0x12, 0x34}},  // width 0 writes nothing
      {{0, 0, 0, 0, 0}, 4, 32, 0xDEADBEEF, {0xF0, 0xEE, 0xDB, 0xEA, 0x0D}},
      {{0x00, 0x00}, 9, 1, 1, {0x00, 0x02}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buffer = c.before;
    WriteBits(buffer.data(), c.offset, c.width, c.value);
    EXPECT_EQ(buffer, c.after) << "offset " << c.offset << " width " << c.width;
    // ReadBits gives a negative int32 for 0xDEADBEEF; without the cast to uint32_t it would be
    // sign-extended to 64 bits and differ from the value written.
    EXPECT_EQ(static_cast<uint32_t>(ReadBits(buffer.data(), c.offset, c.width)), c.value);
  }
}

// The same bits read with width 32 have bit 31 as their sign and give -2; with width 31 that bit
// is left out and the rest is zero-extended to 0x7FFFFFFE.
TEST(BitFieldTest, ThirtyTwoBitFieldReadsAsSignedInt) {
  uint8_t buffer[5] = {};
  WriteBits(buffer, 1, 32, 0xFFFFFFFE);
  EXPECT_EQ(ReadBits(buffer, 1, 32), -2);
  EXPECT_EQ(ReadBits(buffer, 1, 31), 0x7FFFFFFE);
}

// The rows cover the limits of a field: one ending exactly at bit 64 (60 + 4), one filling the
// word, and one of 63 bits that must leave bit 0 alone. Extracting the same field afterwards has
// to give the inserted value back.
TEST(BitFieldTest, InsertAndExtract) {
  struct Case {
    uint64_t word;
    int offset;
    int length;
    int64_t value;
    uint64_t expected;
  } const cases[] = {
      {0, 0, 4, 0xA, 0xA},
      {~0ull, 4, 8, 0, 0xFFFFFFFFFFFFF00Full},
      {0x1234, 60, 4, 0xF, 0xF000000000001234ull},
      {0xFFFF, 8, 0, 0, 0xFFFF},  // a field of length 0 changes nothing
      {0, 0, 64, INT64_MAX, static_cast<uint64_t>(INT64_MAX)},
      {~0ull, 1, 63, 0, 1},
  };
  for (const Case& c : cases) {
    uint64_t word = c.word;
    InsertBits(&word, c.offset, c.length, c.value);
    EXPECT_EQ(word, c.expected) << "offset " << c.offset << " length " << c.length;
    EXPECT_EQ(ExtractBits(word, c.offset, c.length), static_cast<uint64_t>(c.value));
  }
  // InsertBits takes only non-negative signed values, so a full-width field with its top bit set
  // can be tried by extraction alone.
  EXPECT_EQ(ExtractBits(0xF0F0F0F0F0F0F0F0ull, 0, 64), 0xF0F0F0F0F0F0F0F0ull);
  EXPECT_EQ(ExtractBits(0xF0F0F0F0F0F0F0F0ull, 4, 8), 0x0Full);
  EXPECT_EQ(ExtractBits(0x8000000000000000ull, 63, 1), 1u);
}

// 0x112233 becomes 0x3322110000000000 when all eight bytes are reversed, and the shift by 64 - 24
// = 40 brings it down to 0x332211. For width 0 the shift count 64 wraps to 0, so the result equals
// that of width 64.
TEST(ByteOrderTest, ReverseAndSwap) {
  EXPECT_EQ(ReverseBytes(0x1122, 16), 0x2211u);
  EXPECT_EQ(ReverseBytes(0x112233, 24), 0x332211u);
  EXPECT_EQ(ReverseBytes(0xFF112233, 24), 0x332211u);  // bytes above the width are dropped
  EXPECT_EQ(ReverseBytes(0x0102030405060708ull, 64), 0x0807060504030201ull);
  EXPECT_EQ(ReverseBytes(0x0102030405060708ull, 0), 0x0807060504030201ull);
  EXPECT_EQ(ReverseBytes(0xAB, 8), 0xABu);

  EXPECT_EQ(SwapBytesIn16(0x11223344, 32), 0x22114433u);
  EXPECT_EQ(SwapBytesIn16(0x11223344, 16), 0x4433u);
  EXPECT_EQ(SwapBytesIn16(0x1122334455667788ull, 64), 0x2211443366558877ull);
  EXPECT_EQ(SwapBytesIn16(0x1122334455667788ull, 48), 0x443366558877ull);
  EXPECT_EQ(SwapBytesIn16(0x1122, 0), 0u);
}

TEST(DivideStepTest, RepeatedStepsDivide) {
  struct Case {
    uint64_t dividend;
    uint64_t divisor;
    int width;
  } const cases[] = {
      {100, 7, 8}, {255, 1, 8}, {0, 3, 8}, {6, 7, 8}, {65535, 255, 16}, {40000, 3, 16},
      {0xFFFFFFFF, 0x10001, 32}, {123456789, 1000, 32}, {7, 7, 4},
  };
  for (const Case& c : cases) {
    uint64_t high = 0;
    uint64_t low = c.dividend;
    // The dividend starts in the low half and moves up one bit per step while quotient bits fill
    // in from below, so width steps leave the quotient in low and the remainder in high. For 7 / 7
    // in 4 bits, d is 0x70 and the register goes 0x0E, 0x1C, 0x38, 0x70; the last equals d, so it
    // becomes 1: quotient 1, remainder 0.
    for (int i = 0; i < c.width; ++i) DivideStep(&high, &low, c.divisor << c.width, c.width);
    EXPECT_EQ(low, c.dividend / c.divisor) << c.dividend << " / " << c.divisor;
    EXPECT_EQ(high, c.dividend % c.divisor) << c.dividend << " % " << c.divisor;
  }
}

TEST(DivideStepTest, OneStep) {
  // Register 0x01:0x80 (w = 8) shifted is 0x300; d = 0x200 fits, so 0x300 + 1 - 0x200 = 0x101.
  uint64_t high = 0x01;
  uint64_t low = 0x80;
  DivideStep(&high, &low, 0x200, 8);
  EXPECT_EQ(high, 0x01u);
  EXPECT_EQ(low, 0x01u);
  // Bits above w in either half are ignored.
  high = 0xF00;
  low = 0xF01;
  DivideStep(&high, &low, 0x10000, 8);
  EXPECT_EQ(high, 0x00u);
  EXPECT_EQ(low, 0x02u);
}

// With no iterations 0x8000 shows the start value alone: 39322 - 4096 = 35226, shifted right by 8
// is 137, doubled 274. A value of 0 makes each step a plain multiplication by 1.5: 39322, 58982,
// 88472, whose low 16 bits, 22936, double to 45872.
TEST(ReciprocalSqrtQ15Test, KnownValues) {
  struct Case {
    uint64_t value;
    int width;
    int iterations;
    int expected;
  } const cases[] = {
      {0x4000, 16, 2, 504}, {0x8000, 16, 2, 358}, {0xFFFF, 16, 2, 256},  {1, 16, 2, 64932},
      {2, 16, 2, 45916},    {100, 16, 2, 6548},   {0x1234, 16, 3, 956},  {0x8000, 16, 0, 274},
      {0, 16, 2, 45872},    {1000, 16, 1, 2062},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReciprocalSqrtQ15(c.value, c.width, c.iterations), c.expected)
        << "value " << c.value << " iterations " << c.iterations;
  }
}

TEST(ReciprocalSqrtQ15Test, TwoStepsApproximateTheReciprocalRoot) {
  // For 16-bit values the result approximates 2^16 / sqrt(value).
  for (uint64_t v = 1; v < 65536; v += 7) {
    const double exact = 65536.0 / std::sqrt(static_cast<double>(v));
    EXPECT_NEAR(ReciprocalSqrtQ15(v, 16, 2), exact, exact * 0.02) << "value " << v;
  }
}

// The expected texts pin where each check stands in its source, so adding or removing a line above
// a check in bit_helpers.cc or bit_helpers.h means updating them here.
TEST_F(BitHelpersDeathTest, FatalChecksNameTheirLines) {
  uint8_t buffer[8] = {};
  uint64_t word = 0;
  EXPECT_EXIT(WriteBits(buffer, -1, 4, 0), ::testing::KilledBySignal(SIGABRT),
              ExactRegexAfterStartUpLines(FatalOutput("bit_helpers.cc:21 Check failed: offset >= 0 ")));
  EXPECT_EXIT(WriteBits(buffer, 0, 33, 0), ::testing::KilledBySignal(SIGABRT),
              ExactRegexAfterStartUpLines(FatalOutput("bit_helpers.cc:22 Check failed: width <= 32 ")));
  EXPECT_EXIT(WriteBits(buffer, 0, 8, 256), ::testing::KilledBySignal(SIGABRT),
              ExactRegexAfterStartUpLines(FatalOutput(
                  "bit_helpers.cc:24 Check failed: value < 1ull << width (256 vs. 256) ")));
  EXPECT_EXIT(ReadBits(buffer, -8, 4), ::testing::KilledBySignal(SIGABRT),
              ExactRegexAfterStartUpLines(FatalOutput("bit_helpers.cc:53 Check failed: offset >= 0 ")));
  EXPECT_EXIT(ReadBits(buffer, 0, 40), ::testing::KilledBySignal(SIGABRT),
              ExactRegexAfterStartUpLines(FatalOutput("bit_helpers.cc:54 Check failed: width <= 32 ")));
  EXPECT_EXIT(ReverseBytes(0x1122, 12), ::testing::KilledBySignal(SIGABRT),
              ExactRegexAfterStartUpLines(FatalOutput("bit_helpers.cc:103 Check failed: width % 8 == 0 ")));
  EXPECT_EXIT(SwapBytesIn16(0x1122, 24), ::testing::KilledBySignal(SIGABRT),
              ExactRegexAfterStartUpLines(FatalOutput("bit_helpers.cc:114 Check failed: width % 16 == 0 ")));
  EXPECT_EXIT(InsertBits(&word, 0, 4, -1), ::testing::KilledBySignal(SIGABRT),
              ExactRegexAfterStartUpLines(FatalOutput("bit_helpers.h:36 Check failed: value >= 0 ")));
  EXPECT_EXIT(InsertBits(&word, 0, 4, 16), ::testing::KilledBySignal(SIGABRT),
              ExactRegexAfterStartUpLines(FatalOutput("bit_helpers.h:37 Check failed: value < 1ll << length ")));
  // The value 1 fits in 8 bits, so the earlier value checks pass and the position check, 60 + 8 =
  // 68, is the one that fires.
  EXPECT_EXIT(InsertBits(&word, 60, 8, 1), ::testing::KilledBySignal(SIGABRT),
              ExactRegexAfterStartUpLines(FatalOutput("bit_helpers.h:38 Check failed: offset + length <= 64 ")));
  EXPECT_EXIT(ExtractBits(word, 1, 64), ::testing::KilledBySignal(SIGABRT),
              ExactRegexAfterStartUpLines(FatalOutput("bit_helpers.h:46 Check failed: offset + length <= 64 ")));
}

}  // namespace
