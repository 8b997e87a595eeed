// A Bayer-grid statistics record with its own planes, for the exposure core's statistics tests.
#ifndef CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_PROCESS_TEST_SUPPORT_H_
#define CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_PROCESS_TEST_SUPPORT_H_

#include <cstdint>
#include <vector>

#include "camera/stats/aec/core/aec_core_types.h"

namespace aec_testing {

// Owns the planes while bg only points at them. Keep the object alive and its vectors unresized
// for as long as an attached record is in use.
struct BgGrid {
  BgGrid(uint32_t h, uint32_t v, uint32_t region_w, uint32_t region_h, uint8_t bit_depth)
      : r_sum(h * v), r_count(h * v), gr_sum(h * v), gr_count(h * v), b_sum(h * v), b_count(h * v),
        gb_sum(h * v), gb_count(h * v) {
    bg.num_regions_h = h;
    bg.num_regions_v = v;
    bg.region_width = region_w;
    bg.region_height = region_h;
    bg.bit_depth = bit_depth;
    // The highest value of the bit depth: 255 for 8 bits, 1023 for 10.
    const uint32_t sat = (1u << bit_depth) - 1;
    bg.sat_r = bg.sat_gr = bg.sat_b = bg.sat_gb = sat;
    // Counts the pixels of all four channels, so a 10 x 10 region has 100 and a full channel count
    // is 25.
    bg.pixels_per_region = region_w * region_h;
    bg.max_regions = h * v;
  }
  // Every channel of every region: `count` pixels of `level`.
  void FillUniform(uint32_t level, uint32_t count) {
    for (size_t i = 0; i < r_sum.size(); ++i) SetRegion(i, level, level, level, count);
  }
  // Sums are level times count, so a region's mean is the level for any count above 0. Both green
  // planes take the same level.
  void SetRegion(size_t i, uint32_t r, uint32_t g, uint32_t b, uint32_t count) {
    r_sum[i] = r * count, gr_sum[i] = g * count, gb_sum[i] = g * count, b_sum[i] = b * count;
    r_count[i] = gr_count[i] = gb_count[i] = b_count[i] = count;
  }
  // Points a statistics input at the planes (type 1).
  void Attach(aec_stats_input_type* stats) {
    // The pointers are set before bg is copied out; in the other order the record would receive
    // old or null planes.
    bg.r_sum = r_sum.data(), bg.r_count = r_count.data();
    bg.gr_sum = gr_sum.data(), bg.gr_count = gr_count.data();
    bg.b_sum = b_sum.data(), bg.b_count = b_count.data();
    bg.gb_sum = gb_sum.data(), bg.gb_count = gb_count.data();
    stats->type = 1;
    stats->bg = bg;
  }

  q3a_core_bg_stats_type bg{};
  std::vector<uint32_t> r_sum, r_count, gr_sum, gr_count, b_sum, b_count, gb_sum, gb_count;
};

}  // namespace aec_testing

#endif  // CAMERA_STATS_AEC_CORE_ALGORITHM_AEC_PROCESS_TEST_SUPPORT_H_
