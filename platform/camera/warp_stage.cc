#include "platform/camera/warp_stage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/camera/chi_algorithm.h"

#if defined(__SANITIZE_THREAD__)
#define WARP_STAGE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WARP_STAGE_THREAD_SANITIZER 1
#endif
#endif

namespace platform {
namespace camera {
namespace {

constexpr uint32_t kVertices = kWarpGridColumns * kWarpGridRows;
constexpr size_t kVerticesOffset = 8;
constexpr uint32_t kMaxSide = 16384;

// Source pixel coordinates of the vertices for an input plane of in_w x in_h, held within four
// frame sizes of the frame.
void VertexPixels(const WarpGrid& grid, uint32_t in_w, uint32_t in_h, std::vector<float>* px,
                  std::vector<float>* py) {
  px->resize(kVertices);
  py->resize(kVertices);
  const float w = static_cast<float>(in_w), h = static_cast<float>(in_h);
  for (uint32_t k = 0; k < kVertices; ++k) {
    float x, y;
    if (grid.enabled) {
      x = grid.vertices[2 * k];
      y = grid.vertices[2 * k + 1];
    } else {
      x = (static_cast<float>(k % kWarpGridColumns) / 32.0f - 0.5f) * kWarpFrameSpaceWidth;
      y = (static_cast<float>(k / kWarpGridColumns) / 24.0f - 0.5f) * kWarpFrameSpaceHeight;
    }
    (*px)[k] = std::clamp((x / kWarpFrameSpaceWidth + 0.5f) * w - 0.5f, -4.0f * w, 5.0f * w);
    (*py)[k] = std::clamp((y / kWarpFrameSpaceHeight + 0.5f) * h - 0.5f, -4.0f * h, 5.0f * h);
  }
}

// The cell and the fraction within it of output pixel `p` of `n` along an axis of `cells` cells.
void CellOf(uint32_t p, uint32_t n, uint32_t cells, uint32_t* cell, float* fraction) {
  const float g = (static_cast<float>(p) + 0.5f) * static_cast<float>(cells) / static_cast<float>(n);
  const uint32_t c = std::min(static_cast<uint32_t>(g), cells - 1);
  *cell = c;
  *fraction = g - static_cast<float>(c);
}

// The plane sizes of the first image of an NV12 list, checked against its description.
bool Nv12Planes(const ChiImageList& list, const char* what, cv::Mat* luma, cv::Mat* chroma, std::string* error) {
  const uint32_t w = list.width, h = list.height;
  if (list.imageCount < 1 || list.numberOfPlanes < 2 || list.images[0].pAddr[0] == nullptr ||
      list.images[0].pAddr[1] == nullptr) {
    *error = std::string(what) + ": no NV12 image";
    return false;
  }
  if (w == 0 || h == 0 || (w | h) & 1 || w > kMaxSide || h > kMaxSide) {
    *error = std::string(what) + ": size " + std::to_string(w) + " x " + std::to_string(h) + " is not an NV12 size";
    return false;
  }
  const uint64_t luma_stride = list.planes[0].planeStride, chroma_stride = list.planes[1].planeStride;
  if (luma_stride < w || chroma_stride < w || list.planeSize[0] < luma_stride * h ||
      list.planeSize[1] < chroma_stride * (h / 2)) {
    *error = std::string(what) + ": planes smaller than the image";
    return false;
  }
  *luma = cv::Mat(static_cast<int>(h), static_cast<int>(w), CV_8UC1, list.images[0].pAddr[0],
                  static_cast<size_t>(luma_stride));
  *chroma = cv::Mat(static_cast<int>(h / 2), static_cast<int>(w / 2), CV_8UC2, list.images[0].pAddr[1],
                    static_cast<size_t>(chroma_stride));
  return true;
}

}  // namespace

bool ParseWarpGrid(const uint8_t* record, size_t size, WarpGrid* grid, std::string* error) {
  if (record == nullptr || size < kWarpGridRecordBytes) {
    *error = "grid record of " + std::to_string(record == nullptr ? 0 : size) + " bytes, " +
             std::to_string(kWarpGridRecordBytes) + " needed";
    return false;
  }
  uint32_t enable = 0;
  std::memcpy(&enable, record, sizeof(enable));
  grid->enabled = enable != 0;
  grid->vertices.resize(2 * kVertices);
  std::memcpy(grid->vertices.data(), record + kVerticesOffset, grid->vertices.size() * sizeof(float));
  for (size_t i = 0; i < grid->vertices.size(); ++i) {
    if (!std::isfinite(grid->vertices[i])) {
      *error = "grid vertex " + std::to_string(i / 2) + " is not finite";
      return false;
    }
  }
  return true;
}

namespace {

// The grid's source positions along output rows: per row, the grid row at that height, then
// along it per pixel.
class GridRows {
 public:
  GridRows(const WarpGrid& grid, uint32_t in_width, uint32_t in_height, uint32_t out_width, uint32_t out_height)
      : out_height_(out_height), column_(out_width), column_fraction_(out_width) {
    VertexPixels(grid, in_width, in_height, &vx_, &vy_);
    for (uint32_t px = 0; px < out_width; ++px) {
      CellOf(px, out_width, kWarpGridColumns - 1, &column_[px], &column_fraction_[px]);
    }
    // Cells in order: the first pixel of each (and the end after the last).
    cell_start_[0] = 0;
    for (uint32_t c = 1; c < kWarpGridColumns; ++c) {
      uint32_t p = cell_start_[c - 1];
      while (p < out_width && column_[p] < c) ++p;
      cell_start_[c] = p;
    }
  }
  void Row(uint32_t py, float* xs, float* ys) const {
    uint32_t r = 0;
    float fy = 0.0f;
    CellOf(py, out_height_, kWarpGridRows - 1, &r, &fy);
    float row_x[kWarpGridColumns], row_y[kWarpGridColumns];
    for (uint32_t j = 0; j < kWarpGridColumns; ++j) {
      const uint32_t a = r * kWarpGridColumns + j, b = a + kWarpGridColumns;
      row_x[j] = vx_[a] + (vx_[b] - vx_[a]) * fy;
      row_y[j] = vy_[a] + (vy_[b] - vy_[a]) * fy;
    }
    // Cell by cell: the pixels of a cell are contiguous, so the inner loop is a plain line.
    const float* fx = column_fraction_.data();
    for (uint32_t c = 0; c + 1 < kWarpGridColumns; ++c) {
      const float x0 = row_x[c], dx = row_x[c + 1] - row_x[c], y0 = row_y[c], dy = row_y[c + 1] - row_y[c];
      for (uint32_t px = cell_start_[c]; px < cell_start_[c + 1]; ++px) {
        xs[px] = x0 + dx * fx[px];
        ys[px] = y0 + dy * fx[px];
      }
    }
  }

 private:
  uint32_t out_height_;
  std::vector<float> vx_, vy_;
  std::vector<uint32_t> column_;
  std::vector<float> column_fraction_;
  uint32_t cell_start_[kWarpGridColumns];
};

// The maps in OpenCV's fixed-point form (integer source pixel, then the 1/32-pixel fraction pair),
// rows in parallel. Positions are held to [-1, size] first: with the border replicated, every
// position beyond reads what that bound reads.
void ExpandFixed(const GridRows& rows, uint32_t in_width, uint32_t in_height, cv::Mat* xy, cv::Mat* fraction) {
  const int width = xy->cols;
  constexpr int kBlockRows = 16;
  const int blocks = (xy->rows + kBlockRows - 1) / kBlockRows;
  cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& range) {
    cv::Mat xs(kBlockRows, width, CV_32FC1), ys(kBlockRows, width, CV_32FC1);
    for (int block = range.start; block < range.end; ++block) {
      const int first = block * kBlockRows, count = std::min(kBlockRows, xy->rows - first);
      for (int i = 0; i < count; ++i) {
        rows.Row(static_cast<uint32_t>(first + i), xs.ptr<float>(i), ys.ptr<float>(i));
      }
      cv::Mat bx = xs.rowRange(0, count), by = ys.rowRange(0, count);
      cv::max(bx, -1.0, bx);
      cv::min(bx, static_cast<double>(in_width), bx);
      cv::max(by, -1.0, by);
      cv::min(by, static_cast<double>(in_height), by);
      // Headers without a reference count: the threads share the maps' buffers, not a counter.
      cv::Mat xy_rows(count, width, CV_16SC2, xy->ptr(first), xy->step);
      cv::Mat fraction_rows(count, width, CV_16UC1, fraction->ptr(first), fraction->step);
      cv::convertMaps(bx, by, xy_rows, fraction_rows, CV_16SC2, false);
    }
  });
}

}  // namespace

void ExpandWarpGrid(const WarpGrid& grid, uint32_t in_width, uint32_t in_height, uint32_t out_width,
                    uint32_t out_height, float* map_x, float* map_y) {
  const GridRows rows(grid, in_width, in_height, out_width, out_height);
  for (uint32_t py = 0; py < out_height; ++py) {
    rows.Row(py, map_x + static_cast<size_t>(py) * out_width, map_y + static_cast<size_t>(py) * out_width);
  }
}

int WarpNv12(const WarpGrid& grid, const ChiImageList& input, ChiImageList* output, std::string* error) {
#if defined(WARP_STAGE_THREAD_SANITIZER)
  // OpenCV's worker pool hands work over inside a library the thread sanitizer does not see, so it
  // reports races that are not there: the sanitized build runs OpenCV on the calling thread.
  static const bool serial = [] {
    cv::setNumThreads(0);
    return true;
  }();
  (void)serial;
#endif
  if (output == nullptr) {
    *error = "no output image";
    return ChiResultInvalidArg;
  }
  if (grid.enabled && grid.vertices.size() != 2 * kVertices) {
    *error = "grid without its vertices";
    return ChiResultInvalidArg;
  }
  cv::Mat in_luma, in_chroma, out_luma, out_chroma;
  if (!Nv12Planes(input, "input", &in_luma, &in_chroma, error) ||
      !Nv12Planes(*output, "output", &out_luma, &out_chroma, error)) {
    return ChiResultInvalidArg;
  }
  if (in_luma.data == out_luma.data || in_chroma.data == out_chroma.data) {
    *error = "the output image is the input image";
    return ChiResultInvalidArg;
  }
  // The maps stay with the thread between frames (a frame size's worth, allocated once).
  thread_local cv::Mat xy, fraction;
  const auto warp = [&](const cv::Mat& src, cv::Mat& dst) {
    const GridRows rows(grid, static_cast<uint32_t>(src.cols), static_cast<uint32_t>(src.rows),
                        static_cast<uint32_t>(dst.cols), static_cast<uint32_t>(dst.rows));
    xy.create(dst.rows, dst.cols, CV_16SC2);
    fraction.create(dst.rows, dst.cols, CV_16UC1);
    ExpandFixed(rows, static_cast<uint32_t>(src.cols), static_cast<uint32_t>(src.rows), &xy, &fraction);
    // dst wraps the output buffer: remap writes into it in place (same size and type).
    cv::remap(src, dst, xy, fraction, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  };
  warp(in_luma, out_luma);
  warp(in_chroma, out_chroma);
  return ChiResultSuccess;
}

}  // namespace camera
}  // namespace platform
