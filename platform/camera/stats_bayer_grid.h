// The camera host's bayer-grid statistics object of a frame, as the statistics plug-ins read it: a
// fixed header (region counts and size, bit depth, flags) and one channel record per region.
#ifndef PLATFORM_CAMERA_STATS_BAYER_GRID_H_
#define PLATFORM_CAMERA_STATS_BAYER_GRID_H_

#include <cstddef>
#include <cstdint>

// One set of a region's sums: red, blue, first green, second green, then their pixel counts.
struct StatsBayerGridChannelSet {
  uint32_t sum[4];
  uint16_t count[4];
};
static_assert(sizeof(StatsBayerGridChannelSet) == 24, "channel set");

constexpr uint32_t kStatsBayerGridGbFromGrFlag = 1u << 0;
constexpr uint32_t kStatsBayerGridTwoSetsFlag = 1u << 1;

class StatsBayerGrid {
 public:
  // Region i's record: one channel set, or two when the two-set flag is up; null past the grid.
  const void* GetChannelData(uint32_t i) const {
    if (regionData == nullptr || i >= totalRegions) return nullptr;
    return regionData + static_cast<size_t>(i) * RecordBytes();
  }
  size_t RecordBytes() const {
    return (flags & kStatsBayerGridTwoSetsFlag) != 0 ? 2 * sizeof(StatsBayerGridChannelSet)
                                                     : sizeof(StatsBayerGridChannelSet);
  }

  uint32_t horizontalRegions;  // byte 0
  uint32_t verticalRegions;    // byte 4
  uint32_t totalRegions;       // byte 8
  uint32_t regionWidth;        // byte 12, pixels
  uint32_t regionHeight;       // byte 16, pixels
  uint16_t bitDepth;           // byte 20
  uint16_t reserved22;
  uint32_t flags;              // byte 24: bit 0, Gb from the Gr channel; bit 1, two sets per region
  uint32_t saturation[4];      // bytes 28-43
  uint32_t reserved44;
  uint32_t bitDepthNotTaken;   // byte 48: 1 when the bit depth is not to be taken
  uint32_t reserved52;
  const uint8_t* regionData;   // totalRegions records of RecordBytes() each
};

static_assert(offsetof(StatsBayerGrid, horizontalRegions) == 0, "StatsBayerGrid");
static_assert(offsetof(StatsBayerGrid, verticalRegions) == 4, "StatsBayerGrid");
static_assert(offsetof(StatsBayerGrid, totalRegions) == 8, "StatsBayerGrid");
static_assert(offsetof(StatsBayerGrid, regionWidth) == 12, "StatsBayerGrid");
static_assert(offsetof(StatsBayerGrid, regionHeight) == 16, "StatsBayerGrid");
static_assert(offsetof(StatsBayerGrid, bitDepth) == 20, "StatsBayerGrid");
static_assert(offsetof(StatsBayerGrid, flags) == 24, "StatsBayerGrid");
static_assert(offsetof(StatsBayerGrid, saturation) == 28, "StatsBayerGrid");
static_assert(offsetof(StatsBayerGrid, bitDepthNotTaken) == 48, "StatsBayerGrid");
static_assert(offsetof(StatsBayerGrid, regionData) == 56, "StatsBayerGrid");

#endif  // PLATFORM_CAMERA_STATS_BAYER_GRID_H_
