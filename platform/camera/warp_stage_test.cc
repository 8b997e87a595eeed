// The warp stage: the grid's meaning (identity, a shift, the replicated border, both planes), the
// agreement with cv::remap over a dense map the test expands on its own, and grids and images it
// refuses.
#include "platform/camera/warp_stage.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/camera/chi_algorithm.h"
#include "platform/camera/node_host.h"

namespace {

using platform::camera::ImageBuffer;
using platform::camera::WarpGrid;
constexpr uint32_t kCols = platform::camera::kWarpGridColumns;
constexpr uint32_t kRows = platform::camera::kWarpGridRows;

// A grid record whose vertex (j, i) holds f(j / 32, i / 24) in the frame space.
std::vector<uint8_t> Record(const std::function<void(double u, double v, double* x, double* y)>& f,
                            uint32_t enable = 1) {
  std::vector<uint8_t> record(platform::camera::kWarpGridRecordBytes, 0);
  std::memcpy(record.data(), &enable, 4);
  for (uint32_t i = 0; i < kRows; ++i) {
    for (uint32_t j = 0; j < kCols; ++j) {
      double x = 0, y = 0;
      f(j / 32.0, i / 24.0, &x, &y);
      const float xy[2] = {static_cast<float>(x), static_cast<float>(y)};
      std::memcpy(record.data() + 8 + 8 * (i * kCols + j), xy, 8);
    }
  }
  const uint32_t size[2] = {65536, 49152};
  std::memcpy(record.data() + 6644, size, 8);
  return record;
}
// Output position (u, v) in [0, 1] reads input position (u + du, v + dv).
std::vector<uint8_t> Shift(double du, double dv) {
  return Record([=](double u, double v, double* x, double* y) {
    *x = (u + du - 0.5) * 65536.0;
    *y = (v + dv - 0.5) * 49152.0;
  });
}
WarpGrid Parse(const std::vector<uint8_t>& record) {
  WarpGrid grid;
  std::string error;
  EXPECT_TRUE(platform::camera::ParseWarpGrid(record.data(), record.size(), &grid, &error)) << error;
  return grid;
}

// A smooth pattern (under 12 grey levels per pixel), so that maps differing by a rounding step
// give values within one grey level.
void Fill(ImageBuffer* image) {
  const ChiImageList& l = *image->list();
  for (uint32_t y = 0; y < l.height; ++y) {
    for (uint32_t x = 0; x < l.width; ++x) {
      l.images[0].pAddr[0][y * l.planes[0].planeStride + x] =
          static_cast<uint8_t>(128 + 100 * std::sin(x / 9.0) * std::cos(y / 7.0));
    }
  }
  for (uint32_t y = 0; y < l.height / 2; ++y) {
    for (uint32_t x = 0; x < l.width / 2; ++x) {
      uint8_t* uv = l.images[0].pAddr[1] + y * l.planes[1].planeStride + 2 * x;
      uv[0] = static_cast<uint8_t>(128 + 60 * std::sin((x + y) / 6.0));
      uv[1] = static_cast<uint8_t>(128 + 60 * std::cos(x / 5.0 - y / 8.0));
    }
  }
}
cv::Mat Luma(ImageBuffer* image) {
  const ChiImageList& l = *image->list();
  return cv::Mat(l.height, l.width, CV_8UC1, l.images[0].pAddr[0], l.planes[0].planeStride);
}
cv::Mat Chroma(ImageBuffer* image) {
  const ChiImageList& l = *image->list();
  return cv::Mat(l.height / 2, l.width / 2, CV_8UC2, l.images[0].pAddr[1], l.planes[1].planeStride);
}
int MaxDifference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  double max = 0;
  cv::minMaxLoc(d.reshape(1), nullptr, &max);
  return static_cast<int>(max);
}

class WarpStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(in_, nullptr);
    ASSERT_NE(out_, nullptr);
    Fill(in_.get());
  }
  int Warp(const std::vector<uint8_t>& record) {
    std::string error;
    const int rc = platform::camera::WarpNv12(Parse(record), *in_->list(), out_->list(), &error);
    EXPECT_EQ(rc, 0) << error;
    return rc;
  }
  std::unique_ptr<ImageBuffer> in_ = ImageBuffer::Nv12(160, 96, kChiFormatFDYUV420NV12);
  std::unique_ptr<ImageBuffer> out_ = ImageBuffer::Nv12(160, 96, kChiFormatFDYUV420NV12);
};

// The identity grid, and a disabled grid whatever its vertices, copy both planes exactly.
TEST_F(WarpStageTest, IdentityAndDisabledGridsCopyTheImage) {
  for (const auto& record : {Shift(0, 0), Record([](double, double, double* x, double* y) { *x = *y = 5000; }, 0)}) {
    std::memset(out_->data(), 0, out_->size());
    ASSERT_EQ(Warp(record), 0);
    EXPECT_EQ(MaxDifference(Luma(out_.get()), Luma(in_.get())), 0);
    EXPECT_EQ(MaxDifference(Chroma(out_.get()), Chroma(in_.get())), 0);
  }
}

// A shift of 8 luma pixels right and 4 down reads input (x + 8, y + 4); past the edge the last
// column and row repeat. The chroma plane moves by half as many of its pixels.
TEST_F(WarpStageTest, ShiftReadsFurtherAlongAndRepeatsTheBorder) {
  ASSERT_EQ(Warp(Shift(8.0 / 160, 4.0 / 96)), 0);
  const cv::Mat in = Luma(in_.get()), out = Luma(out_.get());
  for (int y : {0, 50, 91, 95}) {
    for (int x : {0, 30, 151, 152, 159}) {
      EXPECT_EQ(out.at<uint8_t>(y, x), in.at<uint8_t>(std::min(y + 4, 95), std::min(x + 8, 159))) << x << "," << y;
    }
  }
  const cv::Mat in_uv = Chroma(in_.get()), out_uv = Chroma(out_.get());
  for (int y : {0, 20, 47}) {
    for (int x : {0, 40, 75, 79}) {
      EXPECT_EQ(out_uv.at<cv::Vec2b>(y, x), in_uv.at<cv::Vec2b>(std::min(y + 2, 47), std::min(x + 4, 79)))
          << x << "," << y;
    }
  }
}

// A grid that is neither affine nor inside the frame (rotation, zoom, a wave, a corner pulled
// out) gives, within one grey level, what cv::remap gives over the dense map the test expands
// from the same vertices on its own (in double, per pixel).
TEST_F(WarpStageTest, MatchesOpenCvRemapOverTheDenseMap) {
  const auto record = Record([](double u, double v, double* x, double* y) {
    const double a = 0.08, s = 0.9;
    const double cu = u - 0.5, cv_ = v - 0.5;
    *x = (s * (std::cos(a) * cu - std::sin(a) * cv_) + 0.02 * std::sin(6 * v)) * 65536.0;
    *y = (s * (std::sin(a) * cu + std::cos(a) * cv_)) * 49152.0;
    if (u == 1.0 && v == 1.0) *x += 30000;  // the last corner reads far outside
  });
  ASSERT_EQ(Warp(record), 0);
  std::vector<float> v(2 * kCols * kRows);
  std::memcpy(v.data(), record.data() + 8, v.size() * 4);
  const auto expect_plane = [&](const cv::Mat& src, const cv::Mat& got) {
    const int w = got.cols, h = got.rows;
    cv::Mat mx(h, w, CV_32FC1), my(h, w, CV_32FC1);
    for (int py = 0; py < h; ++py) {
      for (int px = 0; px < w; ++px) {
        const double gx = (px + 0.5) * 32.0 / w, gy = (py + 0.5) * 24.0 / h;
        const int j = std::min(static_cast<int>(gx), 31), i = std::min(static_cast<int>(gy), 23);
        const double fx = gx - j, fy = gy - i;
        double s[2];
        for (int c = 0; c < 2; ++c) {
          const auto at = [&](int ii, int jj) { return static_cast<double>(v[2 * (ii * kCols + jj) + c]); };
          s[c] = (1 - fy) * ((1 - fx) * at(i, j) + fx * at(i, j + 1)) + fy * ((1 - fx) * at(i + 1, j) + fx * at(i + 1, j + 1));
        }
        mx.at<float>(py, px) = static_cast<float>((s[0] / 65536.0 + 0.5) * src.cols - 0.5);
        my.at<float>(py, px) = static_cast<float>((s[1] / 49152.0 + 0.5) * src.rows - 0.5);
      }
    }
    cv::Mat expected;
    cv::remap(src, expected, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    EXPECT_LE(MaxDifference(expected, got), 1);
    EXPECT_GT(MaxDifference(src, got), 20);  // the warp did move the image
  };
  expect_plane(Luma(in_.get()), Luma(out_.get()));
  expect_plane(Chroma(in_.get()), Chroma(out_.get()));
}

// Records and images the stage refuses, leaving the output as it was.
TEST_F(WarpStageTest, RefusesBadGridsAndImages) {
  WarpGrid grid;
  std::string error;
  auto record = Shift(0, 0);
  EXPECT_FALSE(platform::camera::ParseWarpGrid(record.data(), record.size() - 1, &grid, &error));
  EXPECT_EQ(error, "grid record of 6651 bytes, 6652 needed");
  const float nan = std::nanf("");
  std::memcpy(record.data() + 8 + 8 * 100 + 4, &nan, 4);
  EXPECT_FALSE(platform::camera::ParseWarpGrid(record.data(), record.size(), &grid, &error));
  EXPECT_EQ(error, "grid vertex 100 is not finite");

  // Vertices far outside stay bounded: the whole image reads the replicated corner.
  const auto far = Record([](double, double, double* x, double* y) { *x = 3e38; *y = -3e38; });
  ASSERT_EQ(Warp(far), 0);
  const uint8_t corner = Luma(in_.get()).at<uint8_t>(0, 159);
  cv::Mat expected(96, 160, CV_8UC1, cv::Scalar(corner));
  EXPECT_EQ(MaxDifference(Luma(out_.get()), expected), 0);

  const WarpGrid identity = Parse(Shift(0, 0));
  std::memset(out_->data(), 7, out_->size());
  struct Case {
    const char* what;
    std::function<void(ChiImageList*, ChiImageList*)> spoil;
    std::string error;
  } cases[] = {
      {"no image", [](ChiImageList* in, ChiImageList*) { in->imageCount = 0; }, "input: no NV12 image"},
      {"no chroma address", [](ChiImageList*, ChiImageList* out) { out->images[0].pAddr[1] = nullptr; },
       "output: no NV12 image"},
      {"odd width", [](ChiImageList* in, ChiImageList*) { in->width = 159; }, "input: size 159 x 96 is not an NV12 size"},
      {"plane too small", [](ChiImageList* in, ChiImageList*) { in->planeSize[1] -= 1; },
       "input: planes smaller than the image"},
      {"stride below width", [](ChiImageList*, ChiImageList* out) { out->planes[0].planeStride = 100; },
       "output: planes smaller than the image"},
      {"in place", [](ChiImageList* in, ChiImageList* out) { *out = *in; }, "the output image is the input image"},
  };
  for (const Case& c : cases) {
    ChiImageList in = *in_->list(), out = *out_->list();
    c.spoil(&in, &out);
    EXPECT_EQ(platform::camera::WarpNv12(identity, in, &out, &error), ChiResultInvalidArg) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
  EXPECT_EQ(platform::camera::WarpNv12(identity, *in_->list(), nullptr, &error), ChiResultInvalidArg);
  for (uint64_t i = 0; i < out_->size(); ++i) ASSERT_EQ(out_->data()[i], 7) << i;
}

}  // namespace
