// Statistics parsing, luma weights, anti-banding and the ADRC cap of the exposure core.
#include "camera/stats/aec/core/algorithm/aec_process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_process_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_set.h"

namespace {

using aec_testing::BgGrid;
using aec_testing::CoreTest;

// ---- Anti-banding ----

class AntibandingTest : public CoreTest {
 protected:
  // The base fixture runs first, since the fields set below live in the aec_ that the tests share
  // with CoreTest.
  void SetUp() override {
    CoreTest::SetUp();
    // Line time 10 us; the table reaches 0.2 s, the lowest frame rate 10 fps (0.1 s per frame).
    aec_->sensor.pixel_clock = 100000000;
    aec_->sensor.pixel_clock_per_line = 1000;
    aec_->exp_tbl_num_entries = 100;
    // 256 in Q8 is a gain of 1.0. The cases below treat that as the minimum gain: a rounding that
    // would need less has to take a shorter time instead.
    aec_->exp_table[0].gain_q8 = 256;
    aec_->exp_table[0].line_count = 100;
    aec_->exp_table[99].line_count = 20000;
    aec_->min_fps_q8 = 10 * 256;
    aec_->max_fps_q8 = 30 * 256;
    // With the index and the policy both 0 no frame-rate slack is taken off, so the limit stays at
    // 0.1 s plus 0.0002 s until a test sets them.
    aec_->fix_fps_exp_index = 0;
    aec_->antibanding_fps_policy = 0;
    aec_->antibanding_min_ratio = 0.95f;
    aec_->line_count_step = 1.0f;
    aec_->motion_tracking_enable = 0;
  }
  // Compares whole lines, so the printed numbers must match to the last digit; a matching part is
  // not enough.
  bool Logged(const std::string& text) {
    for (const auto& line : Logs()) {
      if (line == text) return true;
    }
    return false;
  }
};

// Light flickers at twice the mains frequency, so a period is 1/120 s (833.33 lines) at 60 Hz and
// 1/100 s (1000 lines) at 50 Hz. An exposure of whole periods collects the same light in each row,
// and the gain makes up for the change of time.
TEST_F(AntibandingTest, RoundsToWholeFlickerPeriodsAndKeepsTheProduct) {
  struct Case {
    uint32_t mains;  // 1: 60 Hz, 2: 50 Hz
    uint32_t lines;
    float gain;
    uint32_t want_lines;
    float want_gain;
  };
  // Traced: 1750 lines are 2.1 periods at 60 Hz, so two periods remain and the gain becomes 2 x
  // 1750 / 1666.67 = 2.1. At 50 Hz, 3500 lines at gain 1 would need 0.875 for four periods, so
  // three are taken with gain 1.167. In the last row 600 x 4 / 833.33 gives 2.88.
  const Case cases[] = {
      {1, 2500, 2.0f, 2500, 2.0f},                  // on three periods of 1/120 s
      {1, 1750, 2.0f, 1667, 2.0f * 1750 / 1666.67f},  // above two periods: rounded down, gain up
      {1, 1600, 1.0f, 833, 1.0f * 1600 / 833.33f},    // below two periods at the minimum gain: one period less
      {1, 1667, 1.0f, 1667, 1.0f},                  // on two periods at the minimum gain
      {2, 3500, 1.0f, 3000, 1.0f * 3500 / 3000.0f},   // 50 Hz: four periods need a gain below the minimum
      {2, 2500, 3.0f, 3000, 3.0f * 2500 / 3000.0f},   // 50 Hz: rounded up, gain down
      {1, 600, 4.0f, 833, 2.88f},                   // shorter than one period: extended to one
  };
  for (const Case& c : cases) {
    aec_->antibanding = c.mains;
    // Gain and lines are read and overwritten through the pointers, so copies go in and the case
    // keeps the request for the product check.
    float gain = c.gain;
    uint32_t lines = c.lines;
    aec_process_apply_antibanding(aec_, &gain, &lines);
    SCOPED_TRACE(testing::Message() << "mains " << c.mains << " lines " << c.lines << " gain " << c.gain);
    EXPECT_EQ(lines, c.want_lines);
    EXPECT_NEAR(gain, c.want_gain, 2e-3f);
    // The product is checked with the time in seconds because the line count is rounded to a whole
    // number: 833 lines are 8.33 ms, while one period is 8.333 ms.
    EXPECT_NEAR(aec_->ab_exp_time * gain, c.lines * 1e-5f * c.gain, 2e-5f);
    const float periods = aec_->ab_exp_time * (c.mains == 1 ? 120.0f : 100.0f);
    EXPECT_NEAR(periods, std::round(periods), 1e-4f);
    // The limit does not depend on the mains frequency: 1/10 s for the lowest frame rate plus
    // 0.0002 s.
    EXPECT_NEAR(aec_->ab_max_exp_time, 0.1002f, 1e-6f);
  }
}

// 700 lines are 7 ms, shorter than one 60 Hz period. Stretching them to 833 lines would need a
// gain of 0.84, below the minimum, so the request passes unchanged. The 600-line case above could
// be stretched only because its gain of 4 left room.
TEST_F(AntibandingTest, ShortTimesAtTheMinimumGainAreNotRounded) {
  aec_->antibanding = 1;
  float gain = 1.0f;
  uint32_t lines = 700;
  // Cleared first, so the check below proves that this path still writes the exposure time.
  aec_->ab_exp_time = 0.0f;
  aec_process_apply_antibanding(aec_, &gain, &lines);
  EXPECT_EQ(lines, 700u);
  EXPECT_EQ(gain, 1.0f);
  EXPECT_NEAR(aec_->ab_exp_time, 0.007f, 1e-6f);
  EXPECT_TRUE(Logged("antibanding_freq: 60, but ET less than min_supported: 0.007000"));
}

// 15000 lines are 0.15 s, above the 0.1002 s limit. On this path ab_exp_time is not written
// either, so the 0.5 set beforehand must survive; a caller cannot read the requested time from it
// here.
TEST_F(AntibandingTest, ATimeBeyondTheLimitIsLeftAsItIs) {
  aec_->antibanding = 2;
  aec_->ab_exp_time = 0.5f;
  float gain = 2.0f;
  uint32_t lines = 15000;
  aec_process_apply_antibanding(aec_, &gain, &lines);
  EXPECT_EQ(lines, 15000u);
  EXPECT_EQ(gain, 2.0f);
  EXPECT_EQ(aec_->ab_exp_time, 0.5f);
  EXPECT_TRUE(Logged("exp time(0.150000) exceeds max exp time(0.100200) allowed, no antibanding!"));
}

// 3500 lines at gain 4 become 2000 lines, and the gain rises to 3500 x 4 / 2000 = 7. The cap of 20
// ms is also two whole 50 Hz periods, so capping and rounding agree.
TEST_F(AntibandingTest, MotionTrackingCapsTheTimeAtTwentyMilliseconds) {
  aec_->antibanding = 2;
  aec_->motion_tracking_enable = 1;
  float gain = 4.0f;
  uint32_t lines = 3500;
  aec_process_apply_antibanding(aec_, &gain, &lines);
  EXPECT_EQ(lines, 2000u);
  EXPECT_NEAR(gain, 7.0f, 1e-4f);
  EXPECT_NEAR(aec_->ab_exp_time, 0.02f, 1e-6f);
  // Without a rounding table the cap still applies.
  aec_->antibanding = 0;
  // Both values are set again because the previous call overwrote them. 5000 lines at gain 1 give
  // 2000 lines at gain 2.5.
  gain = 1.0f;
  lines = 5000;
  aec_process_apply_antibanding(aec_, &gain, &lines);
  EXPECT_EQ(lines, 2000u);
  EXPECT_NEAR(gain, 2.5f, 1e-4f);
}

// With a step of 2, 7 lines go down to 6 and the gain up by 7/6. One line would round down to 0,
// so it is raised to one full step instead.
TEST_F(AntibandingTest, LineCountStepRoundsDownAndNeverToZero) {
  aec_->antibanding = 0;
  aec_->line_count_step = 2.0f;
  float gain = 1.0f;
  uint32_t lines = 7;
  aec_process_apply_antibanding(aec_, &gain, &lines);
  EXPECT_EQ(lines, 6u);
  EXPECT_NEAR(gain, 7.0f / 6.0f, 1e-6f);
  gain = 1.0f;
  lines = 1;
  aec_process_apply_antibanding(aec_, &gain, &lines);
  EXPECT_EQ(lines, 2u);
  // The gain drops to 1 x 1 / 2 = 0.5, below the 1.0 of the first table entry: here keeping the
  // product wins over the minimum gain.
  EXPECT_NEAR(gain, 0.5f, 1e-6f);
}

// The slack is 1/30 - 0.03 = 0.00333 s, so the limit falls from 0.1002 s to about 0.09687 s.
TEST_F(AntibandingTest, FrameRateSlackIsTheHeadroomAtTheHighestFrameRate) {
  // Entry 4 (the last before the frame rate drops) exposes 0.03 s; at 30 fps a frame lasts 1/30 s.
  aec_->fix_fps_exp_index = 5;
  // 3000 lines of 10 us are the 0.03 s. The entry read is the one just below fix_fps_exp_index, so
  // moving the index means moving this entry too.
  aec_->exp_table[4].line_count = 3000;
  aec_->antibanding_fps_policy = 1;
  aec_->antibanding = 1;
  float gain = 2.0f;
  uint32_t lines = 2500;
  aec_process_apply_antibanding(aec_, &gain, &lines);
  EXPECT_NEAR(aec_->ab_max_exp_time, 0.1f - (1.0f / 30.0f - 0.03f) + 0.0002f, 1e-6f);
  // Nothing happens without timing.
  aec_->sensor.pixel_clock = 0;
  // No calculation here gives 7.0, so finding it unchanged shows that the call returns before it
  // writes the limit. The line time is derived from the pixel clock and has no meaning when that
  // is 0.
  aec_->ab_max_exp_time = 7.0f;
  aec_process_apply_antibanding(aec_, &gain, &lines);
  EXPECT_EQ(aec_->ab_max_exp_time, 7.0f);
}

// The cut of 5 fits (30 - 20) x 0.5: exposure index 300 lies 20 past the 60 Hz start of 280, which
// leaves 10 of the target of 30, and it is half-way along the ramp from 200 to 400.
TEST_F(CoreTest, AdrcCapFollowsTheAntibandingRamp) {
  aec_->antibanding = 1;
  aec_->exp_index = 300;
  aec_->hist_ctrl.adrc_index = 0.0f;
  aec_hist_metering_adapter& cap = aec_->hist_ctrl.tuning;
  cap.adrc_antibanding_cap_enable = 1;
  cap.ab_cap_index_50hz = 250;
  cap.ab_cap_index_60hz = 280;
  cap.ab_cap_ramp_start = 200;
  cap.ab_cap_ramp_end = 400;
  aec_->hist_ctrl.adrc_target_index = 30.0f;
  aec_->hist_ctrl.adrc_target_gain = 2.0f;
  const float ratio = aec_process_cap_adrc_based_on_antibanding(aec_);
  // One index step is 3 % of gain, so five steps give 1.03^5 = 1.159274. The target gain is
  // divided by this ratio, and the ratio is returned.
  EXPECT_NEAR(ratio, std::pow(1.03, 5), 1e-5);
  EXPECT_EQ(aec_->hist_ctrl.adrc_target_index, 25.0f);
  EXPECT_NEAR(aec_->hist_ctrl.adrc_target_gain, 2.0 / std::pow(1.03, 5), 1e-5);
  EXPECT_TRUE(Logged("ADRC target index reduced by 5, adjust ratio is 1.159274"));
  // Under 50 Hz the band starts at 250: over 50 exceeds the target, nothing is reduced.
  aec_->antibanding = 2;
  // A ratio of 1 means no cut. The target index is still the 25 left by the first call, as the
  // function works on the stored target in place.
  EXPECT_EQ(aec_process_cap_adrc_based_on_antibanding(aec_), 1.0f);
  EXPECT_EQ(aec_->hist_ctrl.adrc_target_index, 25.0f);
  aec_->antibanding = 0;
  EXPECT_EQ(aec_process_cap_adrc_based_on_antibanding(aec_), 1.0f);
}

// ---- Luma weights ----

TEST_F(CoreTest, LumaWeightsFollowTheWhiteBalanceGains) {
  // Default weights, the switch and the reference gains, in the order red, green, blue. A weight
  // is its default times gain over reference: red 0.3 x 4 / 2 = 0.6, blue 0.1 x 3 / 1.5 = 0.2. The
  // results add up to 1.4, so they are not scaled back to 1.
  aec_->luma_weight_tuning = {{0.3f, 0.6f, 0.1f}, 1, {2.0f, 1.0f, 1.5f}};
  const float gains[3] = {4.0f, 1.0f, 3.0f};
  std::memcpy(aec_->awb_gains, gains, sizeof(gains));
  aec_adjust_luma_weight(aec_);
  EXPECT_FLOAT_EQ(aec_->luma_weights.r, 0.6f);
  EXPECT_FLOAT_EQ(aec_->luma_weights.g, 0.6f);
  EXPECT_FLOAT_EQ(aec_->luma_weights.b, 0.2f);
  // A reference gain of 0 falls back to the defaults.
  aec_->luma_weight_tuning.ref_gains[0] = 0.0f;
  // One unusable reference resets the whole set: blue returns to 0.1 although its own reference of
  // 1.5 is valid.
  aec_adjust_luma_weight(aec_);
  EXPECT_FLOAT_EQ(aec_->luma_weights.r, 0.3f);
  EXPECT_FLOAT_EQ(aec_->luma_weights.b, 0.1f);
  EXPECT_TRUE(Logged("Warn: num[4.000000:1.000000:3.000000] denom[0.000000:1.000000:1.500000]. Set to default "
                     "[0.300000:0.600000:0.100000]"));
  // Switched off: the defaults whatever the gains.
  aec_->luma_weight_tuning.ref_gains[0] = 2.0f;
  // The reference gain was made valid again first, so only the switch can explain the defaults.
  aec_->luma_weight_tuning.wb_adjust_enable = 0;
  aec_adjust_luma_weight(aec_);
  EXPECT_FLOAT_EQ(aec_->luma_weights.r, 0.3f);
}

// Parsing the input list also recomputes the weights; there is no separate call to
// aec_adjust_luma_weight. Red becomes 0.25 x 2 = 0.5 and blue 0.25 x 0.5 = 0.125.
TEST_F(CoreTest, TheAwbInputAdjustsTheLumaWeights) {
  aec_->luma_weight_tuning = {{0.25f, 0.5f, 0.25f}, 1, {1.0f, 1.0f, 1.0f}};
  aec_core_input_info_type info;
  const float awb[9] = {2.0f, 1.0f, 0.5f, 2.0f, 1.0f, 0.5f, 0.0f, 1.0f, 0.0f};
  aec_testing::InputList().Add(AEC_INPUT_PARAM_AWB_PARM, awb, sizeof(awb)).Build(&info);
  ASSERT_EQ(aec_process_parse_input_info(aec_, &info), 1);
  EXPECT_FLOAT_EQ(aec_->luma_weights.r, 0.5f);
  EXPECT_FLOAT_EQ(aec_->luma_weights.b, 0.125f);
}

// ---- Statistics parsing ----

class StatsTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // These weights add up to 1, so a uniform grey grid has a region luma equal to its 8-bit
    // level, which many expected values rely on.
    aec_->luma_weights = {0.25f, 0.5f, 0.25f};
    aec_->screen.bright_thres = 238;  // as the tuning load sets them
    aec_->screen.dark_thres = 8;
  }
  // The stats record receives pointers into the grid's vectors, so the grid must outlive the
  // parse. Changed plane values show through at once, but a changed header field needs another
  // call.
  void Use(BgGrid& grid) { grid.Attach(&aec_->stats); }
  // A frame-loop input carrying `grid` in preview (operation mode 2).
  aec_core_input_type FrameInput(BgGrid& grid) {
    // The returned input still points into the grid, which the caller has to keep alive. The
    // operation mode is set on the core itself, not in the input.
    aec_core_input_type input{};
    aec_testing::InputList().Build(&input.info);
    grid.Attach(&input.stats);
    aec_->op_mode = 2;
    return input;
  }
};

// The limit is an integer division, 25 / 10 = 2, and a count must be above it. Two red pixels are
// therefore too few and the ratios are marked with -1.
TEST_F(StatsTest, RegionRatiosNeedMoreThanATenthOfThePixels) {
  BgGrid grid(16, 16, 10, 10, 8);  // P = 25 per channel, threshold 2
  grid.FillUniform(100, 25);
  grid.r_count[5] = 2;  // exactly P / 10
  grid.r_sum[5] = 200;
  Use(grid);
  ASSERT_EQ(aec_process_parse_bayer_stats(&aec_->stats, &aec_->parsed_stats, &aec_->screen, 1, &aec_->luma_weights,
                                          1.0f),
            1);
  EXPECT_EQ(aec_->parsed_stats.rg_ratio[5], -1.0f);
  // The blue ratio is given up as well, although blue and green are fully counted: one short
  // channel invalidates both ratios of the region.
  EXPECT_EQ(aec_->parsed_stats.bg_ratio[5], -1.0f);
  // The region luma still counts the 23 red pixels left out at the saturation level (255).
  const float red = 200.0f + 23.0f * 255.0f;
  // In numbers: red is 200 + 5865 = 6065, so the luma is (1516.25 + 1250 + 625) / 25 = 135.65.
  // That lies between the dark and bright thresholds, which is why all 256 regions still count as
  // regular below.
  EXPECT_NEAR(aec_->parsed_stats.region_luma[5], (0.25f * red + 0.5f * 2500.0f + 0.25f * 2500.0f) / 25.0f, 1e-3f);
  EXPECT_FLOAT_EQ(aec_->parsed_stats.rg_ratio[6], 1.0f);
  EXPECT_FLOAT_EQ(aec_->parsed_stats.region_luma[6], 100.0f);
  EXPECT_EQ(aec_->parsed_stats.num_regions, 256u);
  EXPECT_EQ(aec_->screen.regular_count, 256u);
}

TEST_F(StatsTest, ChannelCountsAboveTheRegionSizeTakeTheRawSums) {
  BgGrid grid(16, 16, 10, 10, 8);
  grid.FillUniform(100, 25);
  // Only the count changes; the sum stays 2500. With 30 counted out of 25 the number of missing
  // pixels would be negative, so no filling is possible. The luma of 100 shows that the sum is
  // divided by 25 and not by 30.
  grid.r_count[0] = 30;
  Use(grid);
  aec_process_parse_bayer_stats(&aec_->stats, &aec_->parsed_stats, &aec_->screen, 1, &aec_->luma_weights, 1.0f);
  EXPECT_TRUE(Logged("BG stats mismatch ERROR, pixpregion 25, rum 30, grnum 25, gbnum 25, bnum 25"));
  // G = (2500 + 2500) >> 1 and R = B = 2500: the raw sums over P.
  EXPECT_FLOAT_EQ(aec_->parsed_stats.region_luma[0], 100.0f);
}

// Sums are brought to the 8-bit scale by 2^(8 - depth) times the MSB gain: at 12 bits 1/16 =
// 0.0625, and 1600 x 0.0625 = 100. Below 8 bits nothing is scaled up, so the scaler is the MSB
// gain alone.
TEST_F(StatsTest, TheScalerFollowsTheBitDepth) {
  BgGrid grid(16, 16, 10, 10, 12);
  grid.FillUniform(1600, 25);
  Use(grid);
  aec_process_parse_bayer_stats(&aec_->stats, &aec_->parsed_stats, &aec_->screen, 1, &aec_->luma_weights, 1.0f);
  EXPECT_TRUE(Logged("bit depth of BG stats (12), msb gain (1.000000), bg_stats_scaler (0.062500)"));
  EXPECT_FLOAT_EQ(aec_->parsed_stats.region_luma[0], 100.0f);
  grid.bg.bit_depth = 6;
  // Attach copies the header, so the new bit depth reaches the core only after attaching again.
  Use(grid);
  aec_process_parse_bayer_stats(&aec_->stats, &aec_->parsed_stats, &aec_->screen, 1, &aec_->luma_weights, 2.0f);
  EXPECT_TRUE(Logged("input stats has less than 8 bit depth, actual bit depth (6)"));
  EXPECT_EQ(aec_->parsed_stats.bg_stats_scaler, 2.0f);
}

// The sides are checked one by one, not just the total: 15 x 64 holds 960 regions, far more than
// the 256 of an accepted 16 x 16 grid, and is still refused for its width.
TEST_F(StatsTest, GridsOutsideTheParsedRangeAreRefused) {
  struct Case {
    uint32_t h, v;
    const char* line;
  };
  const Case cases[] = {
      {15, 64, "No of regions are less than NUM_AEC_STATS. H=15, V=64"},
      {16, 8, "No of regions are less than NUM_AEC_STATS. H=16, V=8"},
      {80, 54, "Aec_Error: BG stats refused: H=80, V=54, pixels per region 100"},
      {72, 60, "Aec_Error: BG stats refused: H=72, V=60, pixels per region 100"},
  };
  for (const Case& c : cases) {
    BgGrid grid(c.h, c.v, 10, 10, 8);
    grid.FillUniform(100, 25);
    Use(grid);
    SCOPED_TRACE(c.line);
    EXPECT_EQ(aec_process_parse_bayer_stats(&aec_->stats, &aec_->parsed_stats, &aec_->screen, 1,
                                            &aec_->luma_weights, 1.0f),
              0);
    EXPECT_TRUE(Logged(c.line));
  }
  // Planes shorter than the grid the header claims are refused too.
  BgGrid grid(16, 16, 10, 10, 8);
  grid.FillUniform(100, 25);
  Use(grid);
  // Set after Use, which would overwrite it. The header claims 256 regions but the planes promise
  // only 200, so parsing would read past their end.
  aec_->stats.bg.max_regions = 200;
  EXPECT_EQ(aec_process_parse_bayer_stats(&aec_->stats, &aec_->parsed_stats, &aec_->screen, 1, &aec_->luma_weights,
                                          1.0f),
            0);
}

// A pixel left out of the count is taken as saturated. Cell 0 lacks all 25 red pixels, so its red
// mean is 25 x 255 / 25 = 255, and 25 of its 100 pixels are missing: 0.25.
TEST_F(StatsTest, GridCellsFillMissingPixelsAtTheSaturationLevel) {
  BgGrid grid(16, 16, 10, 10, 8);  // one region per cell, E = 25
  grid.FillUniform(100, 25);
  grid.r_count[0] = 0;  // no red pixel counted
  grid.r_sum[0] = 0;
  grid.gr_count[1] = 20;  // five green-red pixels left out
  grid.gr_sum[1] = 2000;
  Use(grid);
  ASSERT_EQ(aec_process_stats_calc_ysum(aec_->hybrid_stats, aec_->sy_r, aec_->sy_g, aec_->sy_b, aec_->sy_saturation,
                                        &aec_->stats.bg, 256, 1.0f, &aec_->luma_weights),
            1);
  EXPECT_FLOAT_EQ(aec_->sy_r[0], 255.0f);
  EXPECT_FLOAT_EQ(aec_->sy_saturation[0], 0.25f);
  EXPECT_FLOAT_EQ(aec_->sy_saturation[2], 0.0f);  // every pixel counted: nothing missing
  // The cell luma carries an extra 0.5 on top of the mean of 100; the channel means do not.
  EXPECT_FLOAT_EQ(aec_->hybrid_stats[2], 100.5f);
  EXPECT_FLOAT_EQ(aec_->sy_saturation[1], 5.0f / 25.0f / 4.0f);
  // (2000 + 1275 + 2500) / 50 = 115.5: both green planes share one mean over 50 pixels.
  EXPECT_FLOAT_EQ(aec_->sy_g[1], (2000.0f + 5 * 255.0f + 2500.0f) / 50.0f);
  // A 4 x 4 layout sums 4 x 4 regions per cell; other counts are refused.
  ASSERT_EQ(aec_process_stats_calc_ysum(aec_->hybrid_stats, nullptr, nullptr, nullptr, aec_->sy_saturation,
                                        &aec_->stats.bg, 16, 1.0f, &aec_->luma_weights),
            1);
  // Cell 3 covers columns 12 to 15 of the first four rows, clear of the altered regions 0 and 1,
  // which fall in cell 0.
  EXPECT_FLOAT_EQ(aec_->hybrid_stats[3], 100.5f);
  // 64 cells would divide the 16 x 16 grid evenly, yet the count is refused: the layouts are a
  // fixed choice, not a matter of divisibility.
  EXPECT_EQ(aec_process_stats_calc_ysum(aec_->hybrid_stats, nullptr, nullptr, nullptr, aec_->sy_saturation,
                                        &aec_->stats.bg, 64, 1.0f, &aec_->luma_weights),
            0);
  EXPECT_TRUE(Logged("invalid numRegions for ysum calculation: 64"));
}

TEST_F(StatsTest, VideoHdrLumaIsCorrectedForRollOff) {
  // The stats record keeps a pointer to this buffer, so it must live until the last parse of the
  // test.
  std::vector<uint32_t> luma(256, 100);
  luma[0] = 200;
  aec_->stats.type = 4;
  aec_->stats.hdr_vid_luma = luma.data();
  aec_->video_hdr = 1;
  ASSERT_EQ(aec_process_stats_parsing(aec_), 1);
  // The corner value of 200 times its roll-off gain would pass the 8-bit range, so it is held at
  // 255.
  EXPECT_EQ(aec_->hybrid_stats[0], 255.0f);
  EXPECT_NEAR(aec_->hybrid_stats[8 * 16 + 8], 100.0f * 1.0106f + 0.5f, 1e-4f);
  EXPECT_EQ(aec_->stats_mode, 2u);
  EXPECT_EQ(aec_->stats.num_regions, 256u);
  // The screening counts the corrected cells: the corners' roll-off lifts 100 above 238.
  uint32_t bright = 0;
  // Counted from the corrected grid and not written as a constant, so the check follows the
  // roll-off table. More than four bright cells means that the lift reaches beyond the corner
  // cells themselves.
  for (float v : aec_->hybrid_stats) bright += v >= 238.0f ? 1 : 0;
  EXPECT_GT(bright, 4u);
  EXPECT_EQ(aec_->screen.bright_count, bright);
  // Bright and regular cells add up to the full grid, so no cell is counted as dark.
  EXPECT_EQ(aec_->screen.bright_count + aec_->screen.regular_count, 256u);
  EXPECT_TRUE(Logged("Stats type: Q3A_CORE_STATS_HDR_VID"));
  // Without video HDR the type is not parsed.
  aec_->video_hdr = 0;
  EXPECT_EQ(aec_process_stats_parsing(aec_), 0);
}

TEST_F(StatsTest, BayerExposureStatsAverageTheFourChannels) {
  BgGrid grid(16, 16, 10, 10, 10);
  grid.FillUniform(400, 25);
  Use(grid);
  // Must come after Use, because Attach sets the type to 1.
  aec_->stats.type = 5;
  ASSERT_EQ(aec_process_stats_parsing(aec_), 1);
  // 400 per pixel at 10 bits is 100 at 8 bits; the centre cell's roll-off gain is 1.0106.
  EXPECT_NEAR(aec_->hybrid_stats[8 * 16 + 8], (100.0f + 0.5f) * 1.0106f + 0.5f, 1e-3f);
  EXPECT_EQ(aec_->stats_mode, 2u);
  EXPECT_TRUE(Logged("Stats type: Q3A_CORE_STATS_BE"));
}

TEST_F(StatsTest, SubsamplingStaggersTheRows) {
  std::vector<std::vector<int>> rows(4);
  // The index runs through all rows as one line, and the increment has to correct the step at a
  // row end. With factor 3, column 63 of row 0 is followed by index 65, a step of 2, and index 125
  // by 130, a step of 5. A plain step of 3 would lose the stagger.
  for (int i = aec_subsmpl_init(3); i < 64 * 4; i += aec_subsmpl_increment(i, 3, 64)) rows[i / 64].push_back(i % 64);
  std::vector<int> row0;
  for (int c = 0; c <= 63; c += 3) row0.push_back(c);
  EXPECT_EQ(rows[0], row0);
  EXPECT_EQ(rows[1].front(), 1);
  EXPECT_EQ(rows[2].front(), 2);
  EXPECT_EQ(rows[3].front(), 0);
  // Over n rows every column is visited once, for every factor.
  for (unsigned f = 2; f <= 8; ++f) {
    std::vector<int> seen(64, 0);
    for (int i = aec_subsmpl_init(f); i < 64 * static_cast<int>(f); i += aec_subsmpl_increment(i, f, 64)) {
      seen[i % 64] += 1;
    }
    for (int c = 0; c < 64; ++c) EXPECT_EQ(seen[c], 1) << "factor " << f << " column " << c;
  }
  EXPECT_EQ(aec_subsmpl_increment(10, 1, 64), 1);
}

// Each row changes one setting from a neutral state, so that setting alone explains the move from
// mode 1 to mode 3.
TEST_F(StatsTest, StatsModeFollowsTheMeteringState) {
  struct Case {
    const char* name;
    void (*set)(_aec_internal_control*);
    uint32_t want;
  };
  const Case cases[] = {
      {"plain", [](_aec_internal_control*) {}, 1},
      {"LED", [](_aec_internal_control* a) { a->flash.led_state = 1; }, 3},
      {"spot metering", [](_aec_internal_control* a) { a->metering_mode = 2; }, 3},
      {"touch", [](_aec_internal_control* a) { a->roi.enable = 1; }, 3},
      {"face", [](_aec_internal_control* a) { a->fd_status = 1; }, 3},
      {"EV", [](_aec_internal_control* a) { a->ev_comp_steps = -1; }, 3},
      {"brightness", [](_aec_internal_control* a) { a->brightness_level = 4; }, 3},
  };
  for (const Case& c : cases) {
    // The cases write to the same core, so the neutral state is restored before each one.
    aec_->flash.led_state = 0;
    aec_->metering_mode = 1;
    aec_->roi.enable = 0;
    aec_->fd_status = 0;
    aec_->ev_comp_steps = 0;
    aec_->brightness_level = 3;
    aec_->stats_mode = 1;
    c.set(aec_);
    EXPECT_EQ(aec_process_config_stats_mode(aec_), 1);
    EXPECT_EQ(aec_->stats_mode, c.want) << c.name;
  }
  // The brightness level of 4 from the last case is still set and would turn mode 1 into 3. Mode 2
  // is left alone even so.
  aec_->stats_mode = 2;
  aec_process_config_stats_mode(aec_);
  EXPECT_EQ(aec_->stats_mode, 2u);
}

TEST_F(StatsTest, ARefusedFrameKeepsThePreviousExposure) {
  BgGrid grid(15, 64, 10, 10, 8);
  grid.FillUniform(100, 25);
  aec_core_input_type input = FrameInput(grid);
  // Arbitrary values that a processed frame would replace; finding them afterwards shows that the
  // frame was dropped before the exposure was touched.
  aec_->gain = 3.0f;
  aec_->line_count = 1234;
  aec_->cur_luma = 42.0f;
  aec_core_output_type output{};
  // The return value is 0 here and also for the good frame in the next test, so it cannot tell
  // them apart; the log and the kept state do.
  EXPECT_EQ(aec_process(aec_, &input, &output), 0);
  EXPECT_EQ(aec_->gain, 3.0f);
  EXPECT_EQ(aec_->line_count, 1234u);
  EXPECT_EQ(aec_->cur_luma, 42.0f);
  EXPECT_TRUE(Logged("Error: invalid stats"));
  // A missing channel plane: the Bayer frame parses nothing.
  BgGrid good(16, 16, 10, 10, 8);
  good.FillUniform(100, 25);
  good.Attach(&input.stats);
  // Cleared after Attach, which would set the pointer again.
  input.stats.bg.b_count = nullptr;
  EXPECT_EQ(aec_process(aec_, &input, &output), 0);
  EXPECT_EQ(aec_->cur_luma, 42.0f);
}

// Four regions of the 32 x 32 grid fall on one cell of the 16 x 16 layout. The frame luma stays at
// the plain level of 80, while the hybrid luma shows the 0.5 added to the cells.
TEST_F(StatsTest, ABayerFrameReachesTheCurrentLuma) {
  BgGrid grid(32, 32, 10, 10, 8);
  grid.FillUniform(80, 25);
  aec_core_input_type input = FrameInput(grid);
  aec_->metering_mode = 0;
  aec_core_output_type output{};
  ASSERT_EQ(aec_process(aec_, &input, &output), 0);
  EXPECT_EQ(aec_->stats_mode, 1u);
  EXPECT_NEAR(aec_->cur_luma, 80.0f, 1e-3f);
  EXPECT_NEAR(aec_->hybrid_luma, 80.5f, 1e-3f);
  EXPECT_EQ(aec_->luma_for_af, 80.0f);
}

TEST_F(StatsTest, TheFrameLoopAppliesAPendingLongShotAndJudgesTheTouchEv) {
  BgGrid grid(16, 16, 10, 10, 8);
  grid.FillUniform(80, 25);
  aec_core_input_type input = FrameInput(grid);
  aec_->metering_mode = 0;
  aec_->longshot.enable = 1;
  // State 1 is a pending long shot. One pass of the frame loop applies it, moves the state to 2
  // and sets the lock.
  aec_->longshot.state = 1;
  aec_->longshot_info.exp_index = 0;
  aec_->longshot_info.gain = 1.0f;
  aec_->longshot_info.line_count = 100;
  aec_->touch_ev.check_enable = 1;
  // The jump of 80 is well above this tolerance of 10, so the touch EV status is raised on the
  // first frame.
  aec_->touch_ev.tuning.luma_jump_tol = 10;
  aec_core_output_type output{};
  ASSERT_EQ(aec_process(aec_, &input, &output), 0);
  EXPECT_EQ(aec_->longshot.state, 2u);
  EXPECT_EQ(aec_->lock.longshot, 1u);
  // No earlier frame: the luma jumped from 0 to 80.
  EXPECT_EQ(output.touch_ev_status, 1u);
}

}  // namespace
