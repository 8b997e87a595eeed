#include "platform/camera/warp_stage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/camera/chi_algorithm.h"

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

void ExpandWarpGrid(const WarpGrid& grid, uint32_t in_width, uint32_t in_height, uint32_t out_width,
                    uint32_t out_height, float* map_x, float* map_y) {
  std::vector<float> vx, vy;
  VertexPixels(grid, in_width, in_height, &vx, &vy);
  std::vector<uint32_t> column(out_width);
  std::vector<float> column_fraction(out_width);
  for (uint32_t px = 0; px < out_width; ++px) CellOf(px, out_width, kWarpGridColumns - 1, &column[px], &column_fraction[px]);
  float row_x[kWarpGridColumns], row_y[kWarpGridColumns];
  for (uint32_t py = 0; py < out_height; ++py) {
    uint32_t r = 0;
    float fy = 0.0f;
    CellOf(py, out_height, kWarpGridRows - 1, &r, &fy);
    // The grid row at this output row, then along it per pixel.
    for (uint32_t j = 0; j < kWarpGridColumns; ++j) {
      const uint32_t a = r * kWarpGridColumns + j, b = a + kWarpGridColumns;
      row_x[j] = vx[a] + (vx[b] - vx[a]) * fy;
      row_y[j] = vy[a] + (vy[b] - vy[a]) * fy;
    }
    float* mx = map_x + static_cast<size_t>(py) * out_width;
    float* my = map_y + static_cast<size_t>(py) * out_width;
    for (uint32_t px = 0; px < out_width; ++px) {
      const uint32_t c = column[px];
      const float fx = column_fraction[px];
      mx[px] = row_x[c] + (row_x[c + 1] - row_x[c]) * fx;
      my[px] = row_y[c] + (row_y[c + 1] - row_y[c]) * fx;
    }
  }
}

int WarpNv12(const WarpGrid& grid, const ChiImageList& input, ChiImageList* output, std::string* error) {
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
  const auto warp = [&](const cv::Mat& src, cv::Mat& dst) {
    cv::Mat map_x(dst.rows, dst.cols, CV_32FC1), map_y(dst.rows, dst.cols, CV_32FC1);
    ExpandWarpGrid(grid, static_cast<uint32_t>(src.cols), static_cast<uint32_t>(src.rows),
                   static_cast<uint32_t>(dst.cols), static_cast<uint32_t>(dst.rows), map_x.ptr<float>(),
                   map_y.ptr<float>());
    // dst wraps the output buffer: remap writes into it in place (same size and type).
    cv::remap(src, dst, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  };
  warp(in_luma, out_luma);
  warp(in_chroma, out_chroma);
  return ChiResultSuccess;
}

}  // namespace camera
}  // namespace platform
