// Statistics parsing: the platform statistics of a frame become the engine's luma model (per-region
// ratios and lumas of a Bayer grid, the 16 x 16 luma grid), and the luma source of the frame.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/core/aec_log.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

// Turns one frame's statistics into 256 grid lumas and, for Bayer input, finer per-region values.
// The parsing entry point picks a branch by stats.type. Its Bayer branch runs the per-region pass
// first, because the grid pass needs the scaler which that pass stores in parsed_stats. Video HDR
// and type 5 input fill the grid directly and then get the lens gain. Grid checks come before any
// plane is read, since the loops index the planes without further tests. region_luma_valid tells
// whether the grid was filled for this frame.
#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", (mask), format, ##__VA_ARGS__)

namespace {

// With fewer regions than this in a direction, dividing the grid into 16 cells would give cells of
// zero regions.
constexpr uint32_t kNumAecStats = 16;  // the smallest grid dimension parsed

// Lens roll-off gain per cell of the 16 x 16 grid.
constexpr float kRolloff[256] = {
    2.8231f, 2.4954f, 2.2784f, 2.0832f, 1.8930f, 1.7376f, 1.6518f, 1.6046f, 1.5914f, 1.6110f, 1.6654f, 1.7659f, 1.9288f, 2.1274f, 2.3309f, 2.9827f,
    2.6505f, 2.3529f, 2.1356f, 1.9178f, 1.7361f, 1.6113f, 1.5319f, 1.4856f, 1.4706f, 1.4892f, 1.5412f, 1.6287f, 1.7655f, 1.9612f, 2.1895f, 2.7851f,
    2.5158f, 2.2372f, 2.0038f, 1.7792f, 1.6158f, 1.5054f, 1.4262f, 1.3786f, 1.3617f, 1.3808f, 1.4325f, 1.5159f, 1.6359f, 1.8171f, 2.0591f, 2.6262f,
    2.4157f, 2.1399f, 1.8855f, 1.6673f, 1.5233f, 1.4151f, 1.3327f, 1.2819f, 1.2634f, 1.2839f, 1.3374f, 1.4225f, 1.5353f, 1.6974f, 1.9401f, 2.5066f,
    2.3503f, 2.0510f, 1.7868f, 1.5860f, 1.4491f, 1.3356f, 1.2496f, 1.1942f, 1.1748f, 1.1968f, 1.2544f, 1.3435f, 1.4607f, 1.6092f, 1.8352f, 2.4330f,
    2.2975f, 1.9824f, 1.7211f, 1.5333f, 1.3942f, 1.2758f, 1.1832f, 1.1242f, 1.1045f, 1.1292f, 1.1909f, 1.2845f, 1.4060f, 1.5533f, 1.7641f, 2.3797f,
    2.2570f, 1.9319f, 1.6751f, 1.4958f, 1.3540f, 1.2309f, 1.1337f, 1.0713f, 1.0511f, 1.0774f, 1.1434f, 1.2400f, 1.3653f, 1.5133f, 1.7146f, 2.3425f,
    2.2318f, 1.9010f, 1.6482f, 1.4729f, 1.3287f, 1.2019f, 1.1026f, 1.0374f, 1.0164f, 1.0436f, 1.1130f, 1.2114f, 1.3393f, 1.4886f, 1.6863f, 2.3212f,
    2.2336f, 1.8982f, 1.6461f, 1.4693f, 1.3233f, 1.1957f, 1.0970f, 1.0323f, 1.0106f, 1.0381f, 1.1066f, 1.2064f, 1.3335f, 1.4847f, 1.6836f, 2.3193f,
    2.2569f, 1.9219f, 1.6662f, 1.4858f, 1.3399f, 1.2140f, 1.1170f, 1.0551f, 1.0341f, 1.0602f, 1.1270f, 1.2243f, 1.3497f, 1.5015f, 1.7048f, 2.3453f,
    2.2966f, 1.9674f, 1.7051f, 1.5177f, 1.3727f, 1.2501f, 1.1554f, 1.0958f, 1.0766f, 1.1012f, 1.1649f, 1.2595f, 1.3830f, 1.5353f, 1.7467f, 2.3853f,
    2.3518f, 2.0345f, 1.7639f, 1.5655f, 1.4211f, 1.3028f, 1.2113f, 1.1530f, 1.1362f, 1.1597f, 1.2188f, 1.3113f, 1.4331f, 1.5867f, 1.8105f, 2.4366f,
    2.4228f, 2.1255f, 1.8576f, 1.6391f, 1.4909f, 1.3750f, 1.2897f, 1.2341f, 1.2171f, 1.2386f, 1.2952f, 1.3835f, 1.5044f, 1.6659f, 1.9080f, 2.5089f,
    2.5163f, 2.2316f, 1.9770f, 1.7425f, 1.5807f, 1.4648f, 1.3826f, 1.3296f, 1.3131f, 1.3325f, 1.3866f, 1.4739f, 1.5976f, 1.7761f, 2.0288f, 2.6160f,
    2.6457f, 2.3525f, 2.1150f, 1.8770f, 1.6970f, 1.5744f, 1.4904f, 1.4395f, 1.4233f, 1.4415f, 1.4948f, 1.5849f, 1.7187f, 1.9161f, 2.1660f, 2.7671f,
    2.8230f, 2.4896f, 2.2687f, 2.0465f, 1.8463f, 1.7071f, 1.6147f, 1.5651f, 1.5482f, 1.5671f, 1.6225f, 1.7202f, 1.8739f, 2.0878f, 2.3165f, 2.9723f,
};

// Column offsets of the row-staggered sub-sampling, one row per factor 2 to 8.
constexpr uint16_t kSubsmplOffsets[7][8] = {
    {0, 1}, {0, 1, 2}, {0, 1, 3, 2}, {0, 2, 4, 1, 3}, {0, 2, 5, 3, 1, 4}, {0, 2, 5, 1, 4, 6, 3}, {0, 3, 6, 2, 5, 1, 7, 4},
};

// The loops read all eight planes without testing them, so one missing plane rules out the whole
// grid.
bool AllPlanes(const q3a_core_bg_stats_type& bg) {
  return bg.r_sum != nullptr && bg.r_count != nullptr && bg.gr_sum != nullptr && bg.gr_count != nullptr &&
         bg.b_sum != nullptr && bg.b_count != nullptr && bg.gb_sum != nullptr && bg.gb_count != nullptr;
}

// Checks of a grid before a plane is read, for the ysum builders (which read whole cells).
bool GridReadable(const q3a_core_bg_stats_type* bg, uint32_t n) {
  if (bg == nullptr || !AllPlanes(*bg)) return false;
  const uint64_t regions = static_cast<uint64_t>(bg->num_regions_h) * bg->num_regions_v;
  // Limits both the grid shape and the plane length. Holding the region area to 32 bits also lets
  // CellExpected multiply it by the regions per cell within 64 bits.
  if (bg->num_regions_h < n || bg->num_regions_v < n || bg->num_regions_h > kAecMaxBgRegionsH ||
      bg->num_regions_v > kAecMaxBgRegionsV || regions > bg->max_regions ||
      static_cast<uint64_t>(bg->region_width) * bg->region_height > UINT32_MAX) {
    AEC_PROCESS_LOG(kAecLogError, "Aec_Error: BG grid %u x %u (planes of %u regions) not usable for %u cells",
                    bg->num_regions_h, bg->num_regions_v, bg->max_regions, n * n);
    return false;
  }
  return true;
}

}  // namespace

bool aec_process_bg_stats_readable(const q3a_core_bg_stats_type* bg) {
  // Callers divide pixels_per_region by 4 to get the pixels of one colour channel; fewer than 4
  // would make that 0.
  return GridReadable(bg, kNumAecStats) && bg->pixels_per_region >= 4;
}

int aec_subsmpl_init(unsigned int factor) {
  (void)factor;
  // Scanning starts at region 0 for every factor; the stagger comes in from the second row on,
  // through the increment.
  return 0;
}

// Returns the distance to the next region to visit, not its index. Within a row it is the factor;
// on entering a new row the landing column is taken from the offset table, so that the visited
// columns shift from row to row.
int aec_subsmpl_increment(int index, unsigned int factor, unsigned int width) {
  // Factors outside the table advance evenly, and 0 counts as 1 so that the caller's loop still
  // moves forward.
  if (factor < 2 || factor > 8 || width == 0) return factor == 0 ? 1 : static_cast<int>(factor);
  const int64_t next = static_cast<int64_t>(index) + factor;
  const int64_t row = next / width;
  const int64_t col = next % width;
  if (row != static_cast<int64_t>(index) / width && col < static_cast<int64_t>(factor)) {
    // With width 16 and factor 4, index 12 would step to 16. That is row 1, whose offset is 1, so
    // the target is 17 and the step is 5. The target row lies after the current one, which keeps
    // the step positive.
    const int64_t target = row * width + kSubsmplOffsets[factor - 2][row % factor];
    return static_cast<int>(target - index);
  }
  return static_cast<int>(factor);
}

void aec_process_screen_regions_legacy(const float* luma, int count, aec_algo_region_screen_t* screen) {
  screen->bright_count = 0;
  screen->dark_count = 0;
  screen->regular_count = 0;
  for (int i = 0; i < count; ++i) {
    // Both thresholds are inclusive, and bright is tested first, so a value meeting both counts as
    // bright. The three counts add up to count.
    if (luma[i] >= static_cast<float>(screen->bright_thres)) {
      screen->bright_count += 1;
    } else if (luma[i] <= static_cast<float>(screen->dark_thres)) {
      screen->dark_count += 1;
    } else {
      screen->regular_count += 1;
    }
  }
}

// Merges each run of ratio neighbouring bins into one of 256, so input must hold 256 * ratio bins.
// With ratio 4, output[1] is the sum of input[4] to input[7]; ratio 0 leaves all zeros. The output
// is cleared first and must not overlap the input.
void aec_process_subsample_bhist(unsigned int* output, const unsigned int* input, unsigned int ratio) {
  std::memset(output, 0, 256 * sizeof(unsigned int));
  for (unsigned int i = 0; i < 256; ++i) {
    for (unsigned int k = 0; k < ratio; ++k) output[i] += input[i * ratio + k];
  }
}

// A cell outside the table gets the neutral gain 1 rather than an out-of-range read.
float aec_process_rolloff_gain(int cell) { return cell >= 0 && cell < 256 ? kRolloff[cell] : 1.0f; }

void aec_process_apply_rolloff_video_hdr_stats(_aec_internal_control* aec) {
  // Works in place, so a second call on the same grid would apply the gain twice. A luma of 100
  // becomes about 101.6 in cell 136 near the centre, while in corner cell 0 it would reach 282.8
  // and is capped at 255.
  for (int i = 0; i < 256; ++i) aec->hybrid_stats[i] = std::min(255.0f, aec->hybrid_stats[i] * kRolloff[i] + 0.5f);
}

// Fills colour ratios, luma and brightness counts for each region the sub-sampling visits, and
// returns 1. Each refusal returns 0 before parsed or screen is changed. Regions that are skipped
// are not written, so their array entries keep what they held before.
int32_t aec_process_parse_bayer_stats(const aec_stats_input_type* stats, aec_algo_parsed_stats_t* parsed,
                                      aec_algo_region_screen_t* screen, unsigned int subsampling_factor,
                                      const aec_luma_weight_t* weights, float msb_gain) {
  if (stats == nullptr || parsed == nullptr || screen == nullptr || weights == nullptr) {
    AEC_PROCESS_LOG(kAecLogError, "stats pointers are NULL!");
    return 0;
  }
  if (stats->type != 1) {
    AEC_PROCESS_LOG(kAecLogError, "input stats are not bayer (stats type %d)!", static_cast<int>(stats->type));
    return 0;
  }
  const q3a_core_bg_stats_type& bg = stats->bg;
  // The readability check below covers this too; testing it here gives small grids a message of
  // their own.
  if (bg.num_regions_h < kNumAecStats || bg.num_regions_v < kNumAecStats) {
    AEC_PROCESS_LOG(kAecLogError, "No of regions are less than NUM_AEC_STATS. H=%d, V=%d",
                    static_cast<int>(bg.num_regions_h), static_cast<int>(bg.num_regions_v));
    return 0;
  }
  // Every per-region array holds at most 72 x 54 regions, and the host's planes `max_regions`.
  if (!aec_process_bg_stats_readable(&bg)) {
    AEC_PROCESS_LOG(kAecLogError, "Aec_Error: BG stats refused: H=%d, V=%d, pixels per region %d",
                    static_cast<int>(bg.num_regions_h), static_cast<int>(bg.num_regions_v),
                    static_cast<int>(bg.pixels_per_region));
    return 0;
  }
  parsed->num_regions_h = bg.num_regions_h;
  parsed->num_regions_v = bg.num_regions_v;
  parsed->num_regions = bg.num_regions_h * bg.num_regions_v;
  // A Bayer region splits evenly into R, Gr, B and Gb, so a quarter of its pixels belongs to each
  // channel. A region of 1024 pixels has 256 per channel, and the threshold becomes 25.
  const uint32_t pixels = bg.pixels_per_region / 4;
  const uint32_t thres = pixels / 10;
  float scaler = msb_gain;
  if (bg.bit_depth >= 8) {
    // Brings deeper statistics down to the 8-bit range: at 10 bits with msb_gain 1 the scaler is
    // 0.25. Below 8 bits msb_gain is used as it is.
    scaler = msb_gain / std::ldexp(1.0f, bg.bit_depth - 8);
    AEC_PROCESS_LOG(kAecLogTrace, "bit depth of BG stats (%d), msb gain (%f), bg_stats_scaler (%f)",
                    static_cast<int>(bg.bit_depth), static_cast<double>(msb_gain), static_cast<double>(scaler));
  } else {
    AEC_PROCESS_LOG(kAecLogTrace, "input stats has less than %d bit depth, actual bit depth (%d)", 8,
                    static_cast<int>(bg.bit_depth));
  }
  parsed->bg_stats_scaler = scaler;
  screen->bright_count = 0;
  screen->dark_count = 0;
  screen->regular_count = 0;
  const int total = static_cast<int>(parsed->num_regions);
  for (int i = aec_subsmpl_init(subsampling_factor); i < total;
       i += aec_subsmpl_increment(i, subsampling_factor, bg.num_regions_h)) {
    const uint32_t rn = bg.r_count[i];
    const uint32_t bn = bg.b_count[i];
    const uint32_t grn = bg.gr_count[i];
    const uint32_t gbn = bg.gb_count[i];
    // Red and blue each need more than a tenth of their pixels counted, but one good green channel
    // is enough. As the threshold is at least 0, passing also means that no count used as a
    // divisor is zero.
    if (rn > thres && bn > thres && (grn > thres || gbn > thres)) {
      // Pools both greens by pixel count, so the channel with more counted pixels weighs more.
      // Converting before adding keeps the sums from wrapping in integer arithmetic.
      const float g = (static_cast<float>(bg.gr_sum[i]) + static_cast<float>(bg.gb_sum[i])) /
                      (static_cast<float>(grn) + static_cast<float>(gbn));
      parsed->rg_ratio[i] = static_cast<float>(bg.r_sum[i]) / static_cast<float>(rn) / g;
      parsed->bg_ratio[i] = static_cast<float>(bg.b_sum[i]) / static_cast<float>(bn) / g;
    } else {
      // A true ratio of unsigned sums cannot be negative, so -1 marks a region without a usable
      // colour.
      parsed->rg_ratio[i] = -1.0f;
      parsed->bg_ratio[i] = -1.0f;
    }
    // Luma is computed even where the ratios were rejected, so every visited region lands in
    // exactly one of the three counts.
    const float y = aec_calc_bg_stats_region_luma(&bg, pixels, i, scaler, weights, parsed->region_green);
    parsed->region_luma[i] = y;
    if (y >= static_cast<float>(screen->bright_thres)) {
      screen->bright_count += 1;
    } else if (y <= static_cast<float>(screen->dark_thres)) {
      screen->dark_count += 1;
    } else {
      screen->regular_count += 1;
    }
  }
  return 1;
}

namespace {

// The channel sums of one grid cell (R, Gr, B, Gb) with the pixels not counted filled in at their
// saturation level; the missing-pixel number of the cell.
struct CellSums {
  // Averages in the raw units of the statistics; the bit-depth scaler is applied by the callers.
  double mean[4];  // R, Gr, B, Gb
  double green;    // over both green channels
  // Added up over the four channels, which is why callers divide by four times the expected count.
  uint64_t missing;
};

// Adds up a block of cw x ch regions. Cell sizes are rounded down, so regions left over at the
// right and bottom are not read: 72 columns in 16 cells give 4 per cell, and the last 8 columns
// stay out.
CellSums SumCell(const q3a_core_bg_stats_type* bg, uint32_t cx, uint32_t cy, uint32_t cw, uint32_t ch,
                 uint64_t expected) {
  uint64_t sum[4] = {0, 0, 0, 0};
  uint64_t cnt[4] = {0, 0, 0, 0};
  for (uint32_t y = cy * ch; y < (cy + 1) * ch; ++y) {
    for (uint32_t x = cx * cw; x < (cx + 1) * cw; ++x) {
      const uint32_t i = y * bg->num_regions_h + x;
      sum[0] += bg->r_sum[i], cnt[0] += bg->r_count[i];
      sum[1] += bg->gr_sum[i], cnt[1] += bg->gr_count[i];
      sum[2] += bg->b_sum[i], cnt[2] += bg->b_count[i];
      sum[3] += bg->gb_sum[i], cnt[3] += bg->gb_count[i];
    }
  }
  const uint32_t sat[4] = {bg->sat_r, bg->sat_gr, bg->sat_b, bg->sat_gb};
  CellSums out{};
  double filled[4];
  for (int c = 0; c < 4; ++c) {
    filled[c] = static_cast<double>(sum[c]);
    // Pixels absent from the count are taken as saturated; ignoring them would make a blown-out
    // cell look dark. With 100 expected, 80 counted, a sum of 8000 and level 1000, the mean
    // becomes 28000 / 100 = 280 instead of 100.
    if (cnt[c] < expected) {
      const uint64_t gap = expected - cnt[c];
      out.missing += gap;
      filled[c] += static_cast<double>(gap) * sat[c];  // may pass 64 bits with a host's extreme levels
      cnt[c] += gap;
    }
    // After the fill a count is at least expected, which callers ensure is above 0; this keeps the
    // division defined if expected were 0.
    if (cnt[c] == 0) cnt[c] = 1;
  }
  for (int c = 0; c < 4; ++c) out.mean[c] = filled[c] / static_cast<double>(cnt[c]);
  // Green over both green channels together.
  out.green = (filled[1] + filled[3]) / (static_cast<double>(cnt[1]) + static_cast<double>(cnt[3]));
  return out;
}

// The expected per-channel pixel count of a cell of an n x n layout; 0 when the grid cannot be read.
uint64_t CellExpected(const q3a_core_bg_stats_type* bg, uint32_t n, int num_cells) {
  // The value 0 doubles as the refusal signal, so callers stop on it before any division by the
  // expected count.
  if (!GridReadable(bg, n)) return 0;
  // For a 64 x 48 grid of 32 x 32 pixel regions and n = 16, a cell covers 4 x 3 regions, or 12288
  // pixels, which is 3072 per channel.
  const uint64_t expected = static_cast<uint64_t>(bg->region_width) * bg->region_height *
                            (bg->num_regions_h / n) * (bg->num_regions_v / n) / 4;
  if (expected == 0) AEC_PROCESS_LOG(kAecLogError, "invalid numRegions for ysum calculation: %d", num_cells);
  return expected;
}

}  // namespace

// Writes one weighted luma and one saturation share per cell, in row order. luma and saturation
// must hold num_cells values, while r, g and b are optional and receive unscaled means.
int32_t aec_process_stats_calc_ysum(float* luma, float* r, float* g, float* b, float* saturation,
                                    const q3a_core_bg_stats_type* bg, int num_cells, float scaler,
                                    const aec_luma_weight_t* weights) {
  // Only the 16 x 16 and 4 x 4 layouts are accepted; any other number maps to 0 and is refused.
  const uint32_t n = num_cells == 256 ? 16 : num_cells == 16 ? 4 : 0;
  if (n == 0) {
    AEC_PROCESS_LOG(kAecLogError, "invalid numRegions for ysum calculation: %d", num_cells);
    return 0;
  }
  const uint64_t expected = CellExpected(bg, n, num_cells);
  if (expected == 0) return 0;
  for (uint32_t cy = 0; cy < n; ++cy) {
    for (uint32_t cx = 0; cx < n; ++cx) {
      const CellSums c = SumCell(bg, cx, cy, bg->num_regions_h / n, bg->num_regions_v / n, expected);
      const uint32_t cell = cy * n + cx;
      const double gv = c.green;
      luma[cell] = static_cast<float>(
          (weights->r * c.mean[0] + weights->g * gv + weights->b * c.mean[2]) * scaler + 0.5);
      // Share of uncounted pixels over all four channels, from 0 to 1: 3072 missing with 3072
      // expected per channel gives 0.25.
      saturation[cell] = static_cast<float>(static_cast<double>(c.missing) / static_cast<double>(expected) / 4.0);
      if (r != nullptr) r[cell] = static_cast<float>(c.mean[0]);
      if (g != nullptr) g[cell] = static_cast<float>(gv);
      if (b != nullptr) b[cell] = static_cast<float>(c.mean[2]);
    }
  }
  return 1;
}

int32_t aec_process_stats_calc_ysum_for_be_stats(float* luma, float* saturation, const q3a_core_bg_stats_type* be,
                                                 int num_cells, float scaler) {
  if (num_cells != 256) {
    AEC_PROCESS_LOG(kAecLogError, "invalid numRegions for ysum calculation: %d", num_cells);
    return 0;
  }
  const uint64_t expected = CellExpected(be, 16, num_cells);
  if (expected == 0) return 0;
  for (uint32_t cy = 0; cy < 16; ++cy) {
    for (uint32_t cx = 0; cx < 16; ++cx) {
      const CellSums c = SumCell(be, cx, cy, be->num_regions_h / 16, be->num_regions_v / 16, expected);
      const uint32_t cell = cy * 16 + cx;
      // Plain average of the four channels instead of the weighted luma, so green carries half the
      // result. Means of 100, 200, 100 and 200 give 150 before scaling and the added 0.5.
      luma[cell] = static_cast<float>((c.mean[0] + c.mean[1] + c.mean[2] + c.mean[3]) * (scaler * 0.25) + 0.5);
      saturation[cell] = static_cast<float>(static_cast<double>(c.missing) / static_cast<double>(expected) / 4.0);
    }
  }
  return 1;
}

// Accumulates weighted luma over the ellipse inscribed in a w x h window around (cx, cy). The
// caller does the division, and must expect a weight of 0 when the window is empty, misses the
// grid or has no readable source.
void aec_process_util_calc_circular_roi_luma_sum(int use_bg, const q3a_core_bg_stats_type* bg, const float* luma_grid,
                                                 unsigned int width, unsigned int height, float cx, float cy, float w,
                                                 float h, float fall_off, float scaler,
                                                 const aec_luma_weight_t* weights, float* sum, float* weight,
                                                 const float* region_values) {
  *sum = 0.0f;
  *weight = 0.0f;
  // Rules out dividing by a zero window size, and keeps width - 1 and height - 1 from wrapping.
  if (width == 0 || height == 0 || !(w > 0.0f) || !(h > 0.0f)) return;
  const auto lo = [](float v) { return camera_common::float_to_integer<uint32_t>(std::max(0.0f, v)); };
  // The bounds form a loose box, and the distance test below trims it. For cx 8 and w 4 the
  // columns are 6 to 10, but column 10 lies at 1.25 half-widths from the centre and is dropped.
  // Negative starts are clamped to 0 before the unsigned conversion.
  const uint32_t c0 = lo(cx - w / 2.0f + 0.5f);
  const uint32_t c1 = std::min<uint32_t>(width - 1, lo(cx + w / 2.0f + 0.5f));
  const uint32_t r0 = lo(cy - h / 2.0f + 0.5f);
  const uint32_t r1 = std::min<uint32_t>(height - 1, lo(cy + h / 2.0f + 0.5f));
  // Decided once, before the loops. The size comparison matters because regions are addressed with
  // the caller's width and height, so the last index must still fall inside the planes.
  const bool bg_usable = use_bg != 0 && region_values == nullptr && aec_process_bg_stats_readable(bg) &&
                         static_cast<uint64_t>(width) * height <=
                             static_cast<uint64_t>(bg->num_regions_h) * bg->num_regions_v;
  for (uint32_t row = r0; row <= r1; ++row) {
    for (uint32_t col = c0; col <= c1; ++col) {
      const float dx = (static_cast<float>(col) - cx + 0.5f) / w * 2.0f;
      const float dy = (static_cast<float>(row) - cy + 0.5f) / h * 2.0f;
      const float d = dx * dx + dy * dy;
      if (d > 1.0f) continue;
      // The weight is 1 at the centre and drops with the squared distance to 1 - fall_off at the
      // rim.
      const float wt = 1.0f - fall_off * d;
      const uint32_t i = row * width + col;
      float v = 0.0f;
      // Source order: the luma grid when use_bg is 0, then ready-made region values if given, and
      // the raw statistics last.
      if (use_bg == 0) {
        v = luma_grid[i];
      } else if (region_values != nullptr) {
        v = region_values[i];
      } else if (bg_usable) {
        v = aec_calc_bg_stats_region_luma(bg, bg->pixels_per_region / 4, static_cast<int>(i), scaler, weights,
                                          nullptr);
      } else {
        // Adds neither value nor weight, so an unreadable source does not pull the average towards
        // 0.
        continue;
      }
      *sum += v * wt;
      *weight += wt;
    }
  }
}

// Returns at least 1 when the frame's statistics were accepted, otherwise 0. An unhandled type
// matches no branch and also gives 0.
int32_t aec_process_stats_parsing(_aec_internal_control* aec) {
  if (aec == nullptr || aec->stats.invalid == 1) {
    AEC_PROCESS_LOG(kAecLogError, "aec is null or invalid");
    return 0;
  }
  aec_stats_input_type& stats = aec->stats;
  int32_t result = 0;
  // Cleared before any branch runs, so a failed parse cannot leave the previous frame's flag
  // standing.
  aec->region_luma_valid = 0;
  // Type 4 is taken only while one of the two HDR switches is on; with both off it falls through
  // to the final return with 0.
  if (stats.type == 4 && (aec->video_hdr != 0 || aec->hdr_type1_enable != 0)) {
    if (stats.hdr_vid_luma == nullptr) {
      AEC_PROCESS_LOG(kAecLogError, "Aec_Error: video HDR stats without luma values");
      return 0;
    }
    aec->stats_mode = 2;
    for (int i = 0; i < 256; ++i) aec->hybrid_stats[i] = static_cast<float>(stats.hdr_vid_luma[i]);
    stats.num_regions = 256;
    aec->stats_frame_count = 1;
    // The lens gain has to come before the screening, so that the thresholds are compared with
    // corrected lumas.
    aec_process_apply_rolloff_video_hdr_stats(aec);
    aec_process_screen_regions_legacy(aec->hybrid_stats, 256, &aec->screen);
    AEC_PROCESS_LOG(kAecLogTrace, "Stats type: Q3A_CORE_STATS_HDR_VID");
    aec->region_luma_valid = 1;
    result = 1;
  } else if (stats.type == 1) {
    aec->stats_frame_count = 1;
    if (AllPlanes(stats.bg)) {
      aec->stats_mode = 1;
      aec->msb_gain = 1.0f;
      if (aec->sensor_hdr_enable != 0 && stats.bg.bit_depth >= 10) {
        // The floor of 1 keeps a missing or small history gain from enlarging the result or
        // dividing by zero.
        const float drc = std::max(1.0f, aec_process_get_matching_drc_gain_from_history(aec, stats.frame_id));
        // At 12 bits with a gain of 2 this gives 4 / 2 = 2, and the parser then divides by 16 for
        // a final scaler of 0.125. Without sensor HDR the same depth gives 0.0625.
        aec->msb_gain = std::ldexp(1.0f, stats.bg.bit_depth - 10) / drc;
      }
      result = aec_process_parse_bayer_stats(&stats, &aec->parsed_stats, &aec->screen, aec->subsampling_factor,
                                             &aec->luma_weights, aec->msb_gain);
      // The grid pass depends on bg_stats_scaler from the parse just above, so it must not run if
      // that was refused.
      if (result >= 1) {
        result = aec_process_stats_calc_ysum(aec->hybrid_stats, aec->sy_r, aec->sy_g, aec->sy_b, aec->sy_saturation,
                                             &stats.bg, 256, aec->parsed_stats.bg_stats_scaler, &aec->luma_weights);
        // From here num_regions describes the 256-cell grid; the finer region count remains in
        // parsed_stats.
        stats.num_regions = 256;
        aec->region_luma_valid = result >= 1 ? 1 : 0;
      }
      AEC_PROCESS_LOG(kAecLogTrace, "Stats type: Q3A_CORE_STATS_BAYER");
    }
  } else if (stats.type == 0) {
    aec->stats_mode = 2;
    AEC_PROCESS_LOG(kAecLogTrace, "Stats type: Q3A_CORE_STATS_YUV");
    // Accepted without filling the grid, so region_luma_valid stays 0 although the result is 1.
    result = 1;
  } else if (stats.type == 5) {
    aec->stats_mode = 2;
    // Reduces to the 8-bit range by bit depth alone; msb_gain plays no part in this branch.
    const float scaler = stats.bg.bit_depth < 8 ? 1.0f : 1.0f / std::ldexp(1.0f, stats.bg.bit_depth - 8);
    if (aec_process_stats_calc_ysum_for_be_stats(aec->hybrid_stats, aec->sy_saturation, &stats.bg, 256, scaler) == 1) {
      stats.num_regions = 256;
      aec->stats_frame_count = 1;
      // As in the video HDR branch, the gain is applied after the grid is complete and before it
      // is marked valid.
      aec_process_apply_rolloff_video_hdr_stats(aec);
      aec->region_luma_valid = 1;
      result = 1;
    }
    AEC_PROCESS_LOG(kAecLogTrace, "Stats type: Q3A_CORE_STATS_BE");
  }
  AEC_PROCESS_LOG(kAecLogTrace, "region screening: bright(%d), dark(%d), regular(%d)",
                  static_cast<int>(aec->screen.bright_count), static_cast<int>(aec->screen.dark_count),
                  static_cast<int>(aec->screen.regular_count));
  return result;
}

// Refines the mode chosen by the parser, so it has to run after it. Mode 2 is kept, as it marks
// input that did not come through the Bayer branch.
int32_t aec_process_config_stats_mode(_aec_internal_control* aec) {
  if (aec->stats_mode == 2) return 1;
  // One active condition is enough for mode 3; mode 1 needs them all at rest, with
  // brightness_level at 3 and metering_mode at 0 or 1. In mode 3 aec_process_is_locked skips its
  // motion and luma release tests, because they ask for mode 1.
  if (aec->flash.led_state == 1 || (aec->metering_mode != 0 && aec->metering_mode != 1) || aec->roi.enable != 0 ||
      aec->fd_status != 0 || aec->ev_comp_steps != 0 || aec->brightness_level != 3) {
    aec->stats_mode = 3;
  } else {
    aec->stats_mode = 1;
  }
  return 1;
}
