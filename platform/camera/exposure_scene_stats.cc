/*
 * Turns the last frame of an exposure scene model into statistics seen through a shaded lens. The
 * constructor checks one factor per cell of a 16 x 16 grid; Build then copies the model's Bayer
 * grid region by region and its luma grid cell by cell, scaling each by the cell's factor.
 * be_grid() returns an empty grid until a Build has created one.
 */
#include "platform/camera/exposure_scene_stats.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace synthetic_stats {

namespace {

// The 16 x 16 cell a region falls in: cells of (width / 16) x (height / 16) regions, the regions
// past the last whole cell taken by the last cell.
int CellOf(int x, int y, int width, int height) {
  // With 72 regions across, a cell is 4 wide, so region 71 gives 17 and is held at 15. Below 16
  // regions the max with 1 prevents a division by zero.
  const int cw = std::max(1, width / 16);
  const int ch = std::max(1, height / 16);
  return std::min(15, y / ch) * 16 + std::min(15, x / cw);
}

}  // namespace

ShadedExposureStats::ShadedExposureStats(std::vector<float> shading) : shading_(std::move(shading)) {
  if (shading_.empty()) shading_.assign(256, 1.0f);
  // A NaN factor fails both comparisons and is refused too.
  valid_ = shading_.size() == 256 &&
           std::all_of(shading_.begin(), shading_.end(), [](float f) { return f > 0.0f && f <= 1.0f; });
}

bool ShadedExposureStats::Build(const ExposureSceneModel& model) {
  if (!valid_ || !model.valid()) return false;
  const StatsBayerGrid& g = model.grid();
  GridShape shape;
  shape.horizontal = static_cast<int>(g.horizontalRegions);
  shape.vertical = static_cast<int>(g.verticalRegions);
  shape.region_width = static_cast<int>(g.regionWidth);
  shape.region_height = static_cast<int>(g.regionHeight);
  shape.bit_depth = g.bitDepth;
  shape.two_sets = (g.flags & kStatsBayerGridTwoSetsFlag) != 0;
  be_ = std::make_unique<SyntheticBayerGrid>(shape);
  if (!be_->valid()) return false;
  be_->SetSaturation(g.saturation[0]);
  for (int y = 0; y < shape.vertical; ++y) {
    for (int x = 0; x < shape.horizontal; ++x) {
      const int i = y * shape.horizontal + x;
      const void* record = g.GetChannelData(static_cast<uint32_t>(i));
      if (record == nullptr) return false;
      StatsBayerGridChannelSet set;
      std::memcpy(&set, record, sizeof(set));
      const double f = shading_[CellOf(x, y, shape.horizontal, shape.vertical)];
      // Counts stay as they are, so a region's average falls by f; as f is at most 1, the sum
      // still fits 32 bits.
      for (uint32_t& s : set.sum) s = static_cast<uint32_t>(std::llround(static_cast<double>(s) * f));
      be_->SetRegionSums(i, set);
    }
  }
  const std::vector<uint32_t>& luma = model.hdr_luma();
  for (int c = 0; c < 256; ++c) {
    hdr_luma_[c] = static_cast<uint32_t>(std::lround(static_cast<double>(luma[c]) * shading_[c]));
  }
  return true;
}

const StatsBayerGrid& ShadedExposureStats::be_grid() const { return be_ != nullptr ? be_->grid() : empty_; }

}  // namespace synthetic_stats
