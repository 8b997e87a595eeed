/*
 * Turns a scene description into the bayer-grid statistics object that plug-ins read. The
 * constructor checks the shape, fills the header and points it at a zeroed byte buffer. Fill then
 * derives a spec for each region, SetRegion converts a spec to channel sums and counts, and
 * SetRegionSums copies those into the region's record. Randomness comes from one seeded generator
 * drawn in a fixed order, so the same scene and shape give the same grid.
 */
#include "platform/camera/synthetic_stats.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace synthetic_stats {

std::vector<Reflectance> Scene::DefaultPalette() {
  return {{1.0f, 1.0f, 1.0f}, {1.3f, 1.0f, 0.7f}, {0.7f, 1.0f, 1.3f}, {0.8f, 1.2f, 0.8f},
          {1.2f, 0.9f, 1.1f}};
}

SyntheticBayerGrid::SyntheticBayerGrid(const GridShape& shape) {
  const long total = static_cast<long>(shape.horizontal) * shape.vertical;
  // One channel owns a quarter of a region's pixels, and that number must fit the 16-bit count: 32
  // x 24 / 4 = 192 fits, 512 x 512 / 4 = 65536 does not.
  valid_ = shape.horizontal > 0 && shape.vertical > 0 && total <= kMaxRegions &&
           shape.bit_depth >= 8 && shape.bit_depth <= 14 && shape.region_width > 0 &&
           shape.region_height > 0 &&
           static_cast<long>(shape.region_width) * shape.region_height / 4 <= UINT16_MAX;
  // A refused shape leaves the header at zero, so regions() is 0, both setters return false and
  // Fill has nothing to loop over.
  if (!valid_) return;
  grid_.horizontalRegions = static_cast<uint32_t>(shape.horizontal);
  grid_.verticalRegions = static_cast<uint32_t>(shape.vertical);
  grid_.totalRegions = static_cast<uint32_t>(total);
  grid_.regionWidth = static_cast<uint32_t>(shape.region_width);
  grid_.regionHeight = static_cast<uint32_t>(shape.region_height);
  grid_.bitDepth = static_cast<uint16_t>(shape.bit_depth);
  grid_.flags = shape.two_sets ? kStatsBayerGridTwoSetsFlag : 0u;
  // RecordBytes() reads the flags, so they must be set first. The default 64 x 48 grid takes 3072
  // x 24 = 73728 bytes.
  data_.assign(static_cast<size_t>(total) * grid_.RecordBytes(), 0);
  grid_.regionData = data_.data();
}

bool SyntheticBayerGrid::SetRegion(int i, const RegionSpec& spec) {
  if (!valid_ || i < 0 || i >= regions()) return false;
  const double max_level = std::ldexp(1.0, grid_.bitDepth) - 1.0;
  const uint32_t pixels = grid_.regionWidth * grid_.regionHeight / 4;  // per channel
  const double kept_share = 1.0 - std::clamp(static_cast<double>(spec.saturated_share), 0.0, 1.0);
  // Saturated pixels leave both the count and the sum, so the average holds. At 10 bits with green
  // 0.5 and 192 pixels, the green sum is 511.5 x 192 = 98208; with a quarter saturated it is 511.5
  // x 144 = 73656. A share of 1 gives zero counts and sums.
  const auto count = static_cast<uint16_t>(std::lround(pixels * kept_share));
  const double green = std::clamp(static_cast<double>(spec.green), 0.0, 1.0) * max_level;
  // Red and blue clip at the top level, which can lower the ratio read back: green 511.5 with rg 3
  // clips to 1023, a ratio of 2.
  const double average[4] = {std::min(green * spec.rg, max_level), std::min(green * spec.bg, max_level),
                             green, green};
  StatsBayerGridChannelSet set{};
  for (int c = 0; c < 4; ++c) {
    set.count[c] = count;
    set.sum[c] = static_cast<uint32_t>(std::lround(std::max(0.0, average[c]) * count));
  }
  return SetRegionSums(i, set);
}

bool SyntheticBayerGrid::SetRegionSums(int i, const StatsBayerGridChannelSet& set) {
  if (!valid_ || i < 0 || i >= regions()) return false;
  uint8_t* record = data_.data() + static_cast<size_t>(i) * grid_.RecordBytes();
  std::memcpy(record, &set, sizeof(set));
  if ((grid_.flags & kStatsBayerGridTwoSetsFlag) != 0) std::memcpy(record + sizeof(set), &set, sizeof(set));
  return true;
}

void SyntheticBayerGrid::Fill(const Scene& scene) {
  std::mt19937 rng(scene.seed);
  // Uniform in [-1, 1] from the generator's raw bits, the same on every library.
  auto jitter = [&]() { return static_cast<float>(rng()) / 2147483647.5f - 1.0f; };
  // An empty palette becomes one grey surface, which keeps the modulo below from dividing by zero.
  const std::vector<Reflectance> palette =
      scene.palette.empty() ? std::vector<Reflectance>{Reflectance{}} : scene.palette;
  // A list shorter than the grid is ignored as a whole and the palette is used instead.
  const bool laid_out = scene.region_surfaces.size() >= static_cast<size_t>(regions());
  // The physical step draws three more random values per region, so turning it on also changes the
  // jitter of the regions that follow.
  const bool physical = scene.shading != 0.0f || scene.colour_shading != 0.0f || scene.sensor_noise != 0.0f;
  const int columns = std::max<int>(1, static_cast<int>(grid_.horizontalRegions));
  const int rows = std::max<int>(1, static_cast<int>(grid_.verticalRegions));
  for (int i = 0; i < regions(); ++i) {
    const Reflectance& s =
        laid_out ? scene.region_surfaces[static_cast<size_t>(i)] : palette[static_cast<size_t>(i) % palette.size()];
    const bool second = static_cast<float>((i * 37) % 100) < scene.second_share * 100.0f;
    const float light_rg = second ? scene.second_illuminant_rg : scene.illuminant_rg;
    const float light_bg = second ? scene.second_illuminant_bg : scene.illuminant_bg;
    RegionSpec spec;
    // Ratios are relative to green, so the surface's green must not be zero. Surface {0.8, 1.2,
    // 0.8} under 0.5 gives rg 0.33, and at luma 0.5 its green is 0.6.
    spec.rg = light_rg * s.r / s.g * (1.0f + scene.noise * jitter());
    spec.bg = light_bg * s.b / s.g * (1.0f + scene.noise * jitter());
    spec.green = scene.luma * s.g * (1.0f + scene.noise * jitter());
    spec.saturated_share = scene.saturated_share;
    if (physical) {
      // Distance from the centre, 1 at the corners.
      const float x = (static_cast<float>(i % columns) + 0.5f) / static_cast<float>(columns) * 2.0f - 1.0f;
      const float y = (static_cast<float>(i / columns) + 0.5f) / static_cast<float>(rows) * 2.0f - 1.0f;
      // Measured at region centres, so a corner region of a 64 x 48 grid gets about 0.96 rather
      // than 1.
      const float r2 = (x * x + y * y) / 2.0f;
      spec.green *= 1.0f - scene.shading * r2;
      spec.rg *= 1.0f + scene.colour_shading * r2;
      spec.bg *= 1.0f - scene.colour_shading * r2;
      // Uses the level after shading, so darker corners get noisier: at level 0.25 the spread is
      // twice sensor_noise. The floor stops a black region from dividing by zero.
      const float spread = scene.sensor_noise / std::sqrt(std::max(spec.green, 1e-3f));
      spec.rg *= 1.0f + spread * jitter();
      spec.bg *= 1.0f + spread * jitter();
      spec.green *= 1.0f + spread * jitter();
    }
    SetRegion(i, spec);
  }
}

}  // namespace synthetic_stats
