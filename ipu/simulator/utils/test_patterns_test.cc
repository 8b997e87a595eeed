/*
 * Checks each pattern fill against hand-computed values at chosen coordinates and, for several of
 * them, against a second formula over the whole image. Images start without memory, so the first
 * fill also exercises the allocation, and later fills of the same image reuse it. The death tests
 * cover the two stops: a coordinate too large for its component and an image marked as IPU memory.
 */
#include "ipu/simulator/utils/test_patterns.h"

#include <functional>
#include <memory>

#include "gtest/gtest.h"
#include "ipu/simulator/utils/component_conversion.h"

namespace {

// An image without memory; the fills give it host memory, freed at the end of the test.
struct TestImage {
  TestImage(int64_t width, int64_t height, int64_t planes, int64_t bits)
      : image(DmaBufferLayout::Create(width, height, planes, bits)) {}
  ~TestImage() {
    // An image that no fill has reached in this process, as in the death tests, has nothing to
    // free.
    if (image.memory_space_ == BUFFER_MEMORY_SPACE_HOST) image.FreeHostMemory();
  }
  uint64_t At(int64_t x, int64_t y, int64_t c) const { return BufferAccessor(&image).Read(x, y, c); }
  // Every component against `expected`.
  void ExpectEverywhere(const std::function<int64_t(int64_t, int64_t, int64_t)>& expected) const {
    for (int64_t c = 0; c < image.planes_ * image.components_per_plane_; ++c) {
      for (int64_t y = 0; y < image.height_; ++y) {
        for (int64_t x = 0; x < image.width_; ++x) {
          // The assertion leaves only this method, at the first mismatch; the calling test goes on
          // with its next statement.
          ASSERT_EQ(At(x, y, c), static_cast<uint64_t>(expected(x, y, c))) << x << "," << y << "," << c;
        }
      }
    }
  }
  BufferDescription image;
};

TEST(TestPatternsTest, CheckerboardsAndGradients) {
  TestImage board(32, 32, 2, 8);
  FillCheckerboard(&board.image, 16);
  EXPECT_EQ(board.image.memory_space_, BUFFER_MEMORY_SPACE_HOST);
  EXPECT_EQ(board.At(0, 0, 0), 255u);
  EXPECT_EQ(board.At(16, 16, 1), 255u);
  EXPECT_EQ(board.At(16, 0, 0), 0u);
  EXPECT_EQ(board.At(0, 31, 1), 0u);
  board.ExpectEverywhere([](int64_t x, int64_t y, int64_t) { return (x / 16) % 2 == (y / 16) % 2 ? 255 : 0; });
  FillCheckerboard(&board.image, 0);  // an image with memory is overwritten in place
  board.ExpectEverywhere([](int64_t, int64_t, int64_t) { return 255; });

  TestImage gradient(4, 2, 2, 8);
  FillGradient(&gradient.image);
  // 255 * 2 / 4 = 127.5, truncated to 127; the next two are 255 * 1 / 2 and 255 * 3 / 4 = 191.25.
  EXPECT_EQ(gradient.At(2, 0, 0), 127u);
  EXPECT_EQ(gradient.At(0, 1, 1), 127u);
  EXPECT_EQ(gradient.At(3, 1, 0), 191u);
  // 12 bits and sizes that do not divide 4095 evenly test the truncation; the third component runs
  // along x again.
  TestImage wide(5, 3, 3, 12);
  FillGradient(&wide.image);
  wide.ExpectEverywhere([](int64_t x, int64_t y, int64_t c) { return c % 2 == 0 ? 4095 * x / 5 : 4095 * y / 3; });

  // Four components cover each combination of the two mirror bits.
  TestImage shaded(32, 32, 4, 8);
  FillShadedCheckerboard(&shaded.image, 16);
  EXPECT_EQ(shaded.At(0, 0, 0), 0u);
  EXPECT_EQ(shaded.At(0, 0, 1), 255u);
  EXPECT_EQ(shaded.At(16, 0, 0), 255u);
  EXPECT_EQ(shaded.At(16, 0, 2), 0u);
  shaded.ExpectEverywhere([](int64_t x, int64_t y, int64_t c) {
    int64_t r;
    if ((x / 16) % 2 == (y / 16) % 2) {
      r = 255 * x / 32;
      if (c % 2 != 0) r = 255 - r;
    } else {
      r = 255 * (32 - y) / 32;
      if ((c & 2) != 0) r = 255 - r;
    }
    // No clamp is needed here, as both ramps stay within 0..255 at this size.
    return r;
  });
}

TEST(TestPatternsTest, CodesCoordinatesConstantsAndSingleValues) {
  // The last pixel exceeds every field of the code: 300 & 0xFF = 0x2C, 70 & 0x3F = 6 and 5 & 3 =
  // 1, which gives 0x2C + 0x600 + 0x4000 = 0x462C.
  TestImage xyz16(301, 71, 6, 16);
  FillXyz(&xyz16.image);
  EXPECT_EQ(xyz16.At(300, 70, 5), 0x462Cu);
  TestImage xyz8(301, 71, 6, 8);
  FillXyz(&xyz8.image);
  EXPECT_EQ(xyz8.At(300, 70, 5), 255u);
  EXPECT_EQ(xyz8.At(3, 0, 0), 3u);

  TestImage xy(20, 10, 2, 8);
  FillXy(&xy.image);
  xy.ExpectEverywhere([](int64_t x, int64_t y, int64_t c) { return c % 2 == 0 ? x : y; });

  TestImage constant(3, 3, 1, 8);
  FillConstant(&constant.image, -5);
  constant.ExpectEverywhere([](int64_t, int64_t, int64_t) { return 0; });
  FillConstant(&constant.image, 300);
  constant.ExpectEverywhere([](int64_t, int64_t, int64_t) { return 255; });
  WriteImageValue(&constant.image, 1, 2, 0, 7);
  EXPECT_EQ(constant.At(1, 2, 0), 7u);
}

TEST(TestPatternsDeathTest, CoordinatesAboveTheComponentRangeAndIpuImagesStop) {
  // The child process runs the test binary anew up to the dying statement instead of continuing
  // from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // x reaches 299, but 8 bits end at 255, so the fill stops within the row.
  TestImage wide(300, 1, 1, 8);
  EXPECT_DEATH(FillXy(&wide.image), "Check failed");
  TestImage ipu(4, 4, 1, 8);
  // Only the mark is set, with no IPU memory behind it; it is taken back below before the image is
  // destroyed.
  ipu.image.memory_space_ = BUFFER_MEMORY_SPACE_IPU;
  EXPECT_DEATH(FillConstant(&ipu.image, 1), "Check failed: image.memory_space_ != BUFFER_MEMORY_SPACE_IPU ");
  ipu.image.memory_space_ = BUFFER_MEMORY_SPACE_NONE;
}

}  // namespace
