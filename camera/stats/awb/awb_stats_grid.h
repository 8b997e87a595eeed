// Every read the white-balance plug-in makes of the host's bayer-grid statistics object goes
// through here, by the byte positions the host fixes, so that the host's own declaration of the
// object can replace the platform one.
#ifndef CAMERA_STATS_AWB_AWB_STATS_GRID_H_
#define CAMERA_STATS_AWB_AWB_STATS_GRID_H_

#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/camera/stats_bayer_grid.h"

struct awb_stats_grid_info {
  uint32_t h_regions;
  uint32_t v_regions;
  uint32_t total_regions;
  uint32_t region_width;
  uint32_t region_height;
  uint16_t bit_depth;
  bool two_sets;
  bool bit_depth_not_taken;
};

// Channel order: red, blue, first green, second green.
struct awb_region_channels {
  uint32_t sum[4];
  uint16_t count[4];
};

inline awb_stats_grid_info awb_stats_grid_read_info(const StatsBayerGrid* grid) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(grid);
  uint32_t words[5];
  std::memcpy(words, bytes, sizeof(words));
  uint16_t depth;
  std::memcpy(&depth, bytes + 20, sizeof(depth));
  uint32_t flags, not_taken;
  std::memcpy(&flags, bytes + 24, sizeof(flags));
  std::memcpy(&not_taken, bytes + 48, sizeof(not_taken));
  return {words[0], words[1], words[2], words[3], words[4], depth, (flags & 2u) != 0, not_taken == 1};
}

// Region i's set 0 or 1 (1 only on a two-set grid). False when the host has no record for it.
inline bool awb_stats_grid_read_region(const StatsBayerGrid* grid, uint32_t i, int set,
                                       awb_region_channels* out) {
  if (set < 0 || set > 1 || (set == 1 && !awb_stats_grid_read_info(grid).two_sets)) return false;
  const auto* record = static_cast<const uint8_t*>(grid->GetChannelData(i));
  if (record == nullptr) return false;
  record += set * 24;
  std::memcpy(out->sum, record, sizeof(out->sum));
  std::memcpy(out->count, record + 16, sizeof(out->count));
  return true;
}

// A channel's average sum / (count << shift), 0 for no pixels; the divisor is scaled in floating
// point, so that the host's bit depth, whatever it says, cannot shift past the width of an integer.
inline float awb_stats_channel_average(uint64_t sum, uint32_t count, unsigned shift) {
  if (count == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(sum) / std::ldexp(static_cast<double>(count), static_cast<int>(shift)));
}

#endif  // CAMERA_STATS_AWB_AWB_STATS_GRID_H_
