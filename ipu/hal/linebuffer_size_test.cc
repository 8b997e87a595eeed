/*
 * Checks byte counts, validity, equality and the fatal stops of line-buffer sizes. The expected
 * byte counts are written out as numbers, so they do not repeat the formula under test. The death
 * tests match the text of the failed check, so renaming a variable inside a CHECK of the tested
 * code means changing them too.
 */
#include "ipu/hal/linebuffer_size.h"

#include "gtest/gtest.h"
#include "ipu/hal/value_types_test_util.h"

namespace {

constexpr char kFile[] = "linebuffer_size.cc";

struct SizeCase {
  const char* name;
  LineBufferSize size;
  base::ImageRegion region;
  base::Range components;
  int32_t bytes;
};

TEST(LineBufferSizeTest, BytesByType) {
  // The first two numbers of a region are its left and right columns, both included, and a
  // component range includes both ends, so {0, 2} is three components. The constant and unknown
  // cases can pass an empty region and range because those types return before either is checked.
  const SizeCase cases[] = {
      // 16 x 2 x 3 x ceil(8/4) x ceil(17/4) = 960.
      {"full width", LineBufferSize::FullWidth(8, 0), {0, 16, 0, 9}, {0, 2}, 960},
      // Rows round up to blocks of 4 and the result to 32 bytes.
      {"full width odd rows", LineBufferSize::FullWidth(5, 1), {0, 3, 0, 0}, {0, 0}, 64},
      // 32 x ceil(17 / 16).
      {"constant", LineBufferSize::Constant(17), {}, {}, 64},
      {"constant exact", LineBufferSize::Constant(16), {}, {}, 32},
      // Frame part 384 and sliding part 64.
      {"sliding", LineBufferSize::Sliding(8, 4, 8, 0, 0), {0, 15, 0, 3}, {0, 0}, 448},
      {"unknown", LineBufferSize(), {}, {}, 0},
  };
  for (const SizeCase& c : cases) {
    EXPECT_EQ(ComputeLineBufferSize(c.size, c.region, c.components), c.bytes) << c.name;
  }
  // The frame part is 32 x 2 x (4 + 2) = 384 bytes and the sliding part 32 x 2 x 1 = 64.
  const LineBufferSize sliding = LineBufferSize::Sliding(8, 4, 8, 0, 0);
  EXPECT_EQ(ComputeFrameBufferSize(sliding, {0, 15, 0, 3}, {0, 0}), 384);
  EXPECT_EQ(ComputeSlidingBufferSize(sliding, {0, 0}), 64);
  // The region's left edge does not matter, only its width.
  EXPECT_EQ(ComputeLineBufferSize(LineBufferSize::FullWidth(8, 0), {-8, 8, 0, 0}, {1, 3}), 960);
}

TEST(LineBufferSizeTest, ValidityAndEquality) {
  EXPECT_FALSE(LineBufferSize().IsValid());
  EXPECT_TRUE(LineBufferSize().IsUnknownSize());
  EXPECT_FALSE(LineBufferSize::FullWidth(0, 0).IsValid());
  EXPECT_TRUE(LineBufferSize::FullWidth(1, 0).IsValid());
  // The first sliding size fails because its rows add up to 0, the second because sb_cols is 0;
  // the third shows that sb_rows alone is enough.
  EXPECT_FALSE(LineBufferSize::Sliding(0, 0, 4, 0, 0).IsValid());
  EXPECT_FALSE(LineBufferSize::Sliding(4, 0, 0, 0, 0).IsValid());
  EXPECT_TRUE(LineBufferSize::Sliding(0, 4, 4, 0, 0).IsValid());
  EXPECT_TRUE(LineBufferSize::Constant(1).IsValid());
  // This pair differs only in fb_offset, which equality ignores; the next differs only in the
  // reuse rows, which count.
  EXPECT_EQ(LineBufferSize::Sliding(8, 4, 8, 0, 2), LineBufferSize::Sliding(8, 4, 8, 4, 2));
  EXPECT_NE(LineBufferSize::Sliding(8, 4, 8, 0, 2), LineBufferSize::Sliding(8, 4, 8, 0, 1));
  EXPECT_NE(LineBufferSize::FullWidth(8, 0), LineBufferSize::Sliding(8, -1, -1, -1, 0));
  EXPECT_EQ(LineBufferSize::FullWidth(8, 0).reuse_rows(), 0);
  EXPECT_EQ(LineBufferSize::Sliding(8, 4, 8, 0, 3).reuse_rows(), 3);
  EXPECT_TRUE(IsAlignedToNocHeight(8));
  EXPECT_FALSE(IsAlignedToNocHeight(6));
  EXPECT_TRUE(IsAlignedToNocWidth(-4));
  EXPECT_FALSE(IsAlignedToNocWidth(2));
}

TEST(LineBufferSizeDeathTest, Preconditions) {
  // A right edge one below the left makes the region invalid.
  EXPECT_FATAL(ComputeLineBufferSize(LineBufferSize::FullWidth(4, 0), {5, 4, 0, 0}, {0, 0}), kFile,
               "Check failed: image_region.IsValid() ");
  EXPECT_FATAL(ComputeLineBufferSize(LineBufferSize::FullWidth(4, 0), {0, 4, 0, 0}, {}), kFile,
               "Check failed: !component_range.IsEmpty() ");
  EXPECT_FATAL(ComputeFrameBufferSize(LineBufferSize::FullWidth(4, 0), {0, 4, 0, 0}, {0, 0}), kFile,
               "Check failed: lb_size.IsSlidingBufferSize() ");
  EXPECT_FATAL(ComputeSlidingBufferSize(LineBufferSize::Sliding(4, 4, 4, 0, 0), {}), kFile,
               "Check failed: !component_range.IsEmpty() ");
  // A type of 7 matches no case in either switch. Comparing the object with itself gets past the
  // early return for unequal types, so the fatal line is reached.
  LineBufferSize other;
  other.type = 7;
  EXPECT_FATAL(ComputeLineBufferSize(other, {0, 4, 0, 0}, {0, 0}), kFile, "Unreachable code ");
  EXPECT_FATAL((void)(other == other), kFile, "Unreachable code ");
}

}  // namespace
