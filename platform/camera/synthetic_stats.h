// Synthetic bayer-grid statistics for tests and the scenario driver: a grid of up to 3,888 regions
// whose sums come from a scene (an illuminant's rg/bg, surface reflectances, luma, saturated pixels
// and seeded noise), or a region placed exactly on a chosen colour ratio.
#ifndef PLATFORM_CAMERA_SYNTHETIC_STATS_H_
#define PLATFORM_CAMERA_SYNTHETIC_STATS_H_

#include <cstdint>
#include <vector>

#include "platform/camera/stats_bayer_grid.h"

namespace synthetic_stats {

constexpr int kMaxRegions = 3888;

struct GridShape {
  int horizontal = 64;
  int vertical = 48;
  int region_width = 32;   // pixels
  int region_height = 24;  // pixels
  int bit_depth = 10;      // 8 to 14
  bool two_sets = false;
};

// The largest grid a frame carries: 72 x 54 regions with two channel sets each.
inline GridShape LargestShape() {
  GridShape shape;
  shape.horizontal = 72;
  shape.vertical = 54;
  shape.two_sets = true;
  return shape;
}

// A surface's reflectance per channel (grey is {1, 1, 1}).
struct Reflectance {
  float r = 1.0f;
  float g = 1.0f;
  float b = 1.0f;
};

// One region: the R/G and B/G ratios of its averages, its green average as a share of the maximum
// level (0..1) and the share of its pixels that saturated and were left out of the counts.
struct RegionSpec {
  float rg = 1.0f;
  float bg = 1.0f;
  float green = 0.5f;
  float saturated_share = 0.0f;
};

struct Scene {
  float illuminant_rg = 0.5f;  // a grey surface's R/G under the illuminant
  float illuminant_bg = 0.5f;
  std::vector<Reflectance> palette = DefaultPalette();  // surfaces assigned to regions in turn
  float luma = 0.5f;              // green level of a grey surface, share of the maximum
  float saturated_share = 0.0f;
  float noise = 0.0f;             // relative spread of each ratio and level (uniform, +/-)
  uint32_t seed = 1;
  // A second light source that lights a share (0 to 1) of the regions, spread over the grid: region
  // i takes it when (i x 37) mod 100 is below the share x 100.
  float second_illuminant_rg = 0.0f;
  float second_illuminant_bg = 0.0f;
  float second_share = 0.0f;
  // A surface per region, row by row (a laid-out scene, say a chart on a wall); when set it takes
  // the place of the palette's cycle.
  std::vector<Reflectance> region_surfaces;
  // Lens shading left after the sensor's correction, growing with the square of the distance from
  // the grid's centre (1 at the corners): the level falls by `shading` and R/G rises and B/G falls
  // by `colour_shading` at the corners.
  float shading = 0.0f;
  float colour_shading = 0.0f;
  // Sensor noise of a region's averages: a relative spread (uniform, +/-) of `sensor_noise` at full
  // level, growing as the level falls (photon noise, with the square root of the level).
  float sensor_noise = 0.0f;
  static std::vector<Reflectance> DefaultPalette();
};

class SyntheticBayerGrid {
 public:
  // Refuses (valid() false) a shape of more than 3,888 regions, no regions, or a bit depth outside
  // 8..14.
  explicit SyntheticBayerGrid(const GridShape& shape = GridShape());
  bool valid() const { return valid_; }

  // Builds region i from spec (both sets when the grid has two; the second set carries the same
  // averages). Returns false for an index outside the grid.
  bool SetRegion(int i, const RegionSpec& spec);
  // Writes region i's sums and counts as given (both sets on a two-set grid). Returns false for an
  // index outside the grid.
  bool SetRegionSums(int i, const StatsBayerGridChannelSet& set);
  // The saturation level the record states for all four channels (pixels at or above it are not
  // counted); 0, the default, states none.
  void SetSaturation(uint32_t level) {
    for (uint32_t& s : grid_.saturation) s = level;
  }
  // Builds every region from the scene.
  void Fill(const Scene& scene);

  const StatsBayerGrid& grid() const { return grid_; }
  int regions() const { return static_cast<int>(grid_.totalRegions); }

 private:
  StatsBayerGrid grid_{};
  std::vector<uint8_t> data_;
  bool valid_ = false;
};

}  // namespace synthetic_stats

#endif  // PLATFORM_CAMERA_SYNTHETIC_STATS_H_
