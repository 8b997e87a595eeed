#include "camera/stats/awb/algorithm/awb_bayer_stat_screening.h"

#include <gtest/gtest.h>

#include <vector>

#include "camera/stats/awb/awb_screening_test_support.h"

namespace {

using awb_testing::ScreeningTest;
using synthetic_stats::GridShape;
using synthetic_stats::SyntheticBayerGrid;

// Channel test and excluded share at a lux index below the low threshold (minimums 4, 4, 4); a
// region is 200 pixels.
TEST_F(ScreeningTest, ChannelMinimumsAreExclusiveAndTheExcludedShareInclusive) {
  SetExposure(Indoor(), 50.0f);
  struct Case {
    uint32_t r, g, b;
    uint16_t count;
    bool kept;
  } cases[] = {
      {4, 40, 40, 50, false}, {40, 4, 40, 50, false}, {40, 40, 4, 50, false},  // equal to a minimum
      {5, 5, 5, 50, true},                                                     // one above each
      {40, 40, 40, 40, true},   // 40 of 50 pixels per channel: 20 % left out, the largest share
      {40, 40, 40, 39, false},  // 22 % left out
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SetAverages(static_cast<int>(k), c.r, c.g, c.b, c.count);
  }
  Screen();
  EXPECT_EQ(bayer().region_stat_min[0], 4.0f);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const int i = static_cast<int>(k);
    const bool passed = bayer().region_decision[i] != -1;
    EXPECT_EQ(passed, cases[k].kept) << k;
  }
  EXPECT_EQ(maps().region_excluded_pct[4], 20.0f);
  EXPECT_EQ(maps().region_excluded_pct[5], 0.0f);  // a failing region keeps no share
  // Regions with nothing in them fail as well; a failing region repeats the last passing ratios.
  EXPECT_EQ(bayer().invalid_stat_cnt, kRegions - 2);
  EXPECT_EQ(maps().region_rg[5], maps().region_rg[4]);
  EXPECT_EQ(maps().region_rg[0], 0.0f);
}

TEST_F(ScreeningTest, MinimumsFollowTheLuxIndex) {
  SetExposure(Indoor());
  struct Case {
    float lux, minimum;
  } cases[] = {{99.0f, 4.0f}, {100.0f, 4.0f}, {200.0f, 6.0f}, {299.0f, 7.98f}, {300.0f, 8.0f}, {900.0f, 8.0f}};
  for (const Case& c : cases) {
    awb_->lux_idx = c.lux;
    Screen();
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(bayer().region_stat_min[ch], c.minimum, 1e-4) << c.lux;
  }
}

// Region 0 averages 64, 128, 32 after the shift of its bit depth; gains and the format flag apply as
// the cases say.
TEST_F(ScreeningTest, BitDepthShiftAndStatsGain) {
  SetExposure(Indoor(), 50.0f);
  struct Case {
    int bit_depth;
    uint32_t format_flag;
    float gain;
    unsigned shift;  // the shift the sums are built for
    int blue, luma;
  } cases[] = {
      {8, 0, 1.0f, 0, 32, 99},   {10, 0, 1.0f, 2, 32, 99},  {14, 0, 1.0f, 6, 32, 99},
      {14, 1, 1.0f, 2, 32, 99},  // the flag fixes the shift at 2
      {8, 0, 0.9f, 0, 32, 99},   // a gain below 1.0 is ignored
      {8, 0, 1.5f, 0, 48, 149},  // (3 x 96 + 6 x 192 + 48 + 5) / 10 = 149.3
      {8, 1, 1.5f, 2, 32, 99},   // the flag also turns the gain off
  };
  for (const Case& c : cases) {
    GridShape shape = Shape();
    shape.bit_depth = c.bit_depth;
    auto grid = std::make_unique<SyntheticBayerGrid>(shape);
    SetAverages(grid.get(), 0, 64, 128, 32, 50, c.shift);
    UseGrid(std::move(grid));
    awb_->stats_format_flag = c.format_flag;
    awb_->stats_gain = c.gain;
    Screen();
    EXPECT_EQ(maps().region_b[0], c.blue) << c.bit_depth << " " << c.format_flag << " " << c.gain;
    EXPECT_EQ(maps().region_y[0], c.luma) << c.bit_depth << " " << c.format_flag << " " << c.gain;
    EXPECT_FLOAT_EQ(maps().region_rg[0], 0.5f);
    EXPECT_FLOAT_EQ(maps().region_bg[0], 0.25f);
  }
}

// Blue averages near the top of the host's 32-bit sums: their per-frame sums and averages stay exact.
TEST_F(ScreeningTest, LargeBlueAveragesAreSummedWithoutOverflow) {
  GridShape shape = Shape();
  shape.bit_depth = 8;
  auto grid = std::make_unique<SyntheticBayerGrid>(shape);
  for (int i = 0; i < 4; ++i) SetAverages(grid.get(), i, 2000000000u, 2000000000u, 2000000000u, 1, 0);
  UseGrid(std::move(grid));
  SetExposure(Indoor(), 50.0f);
  bayer().screening_tuning.max_excluded_pct = 100;
  Screen();
  const awb_bayer_struct_t& b = bayer();
  EXPECT_EQ(b.extreme_blue_cnt + b.non_extreme_blue_cnt, 4);
  EXPECT_EQ(b.extreme_blue_b_sum + b.non_extreme_blue_b_sum, 8000000000LL);
  EXPECT_EQ(b.extreme_blue_b_ave + b.non_extreme_blue_b_ave, 2000000000);
}

TEST_F(ScreeningTest, SampleStepLeavesSkippedRegionsAtTheirInitialValues) {
  SetExposure(Outdoor());
  // Half-way between D65 and D50: on the day line, with a locus position.
  const float rg = 0.5f * (bayer().ref_rg[AWB_D65] + bayer().ref_rg[AWB_D50]);
  const float bg = 0.5f * (bayer().ref_bg[AWB_D65] + bayer().ref_bg[AWB_D50]);
  for (int i = 0; i < kRegions; ++i) ASSERT_TRUE(grid_->SetRegion(i, {rg, bg, 0.5f, 0.0f}));
  awb_->sample_step = 2;
  Screen();
  for (int i = 0; i < kRegions; ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(bayer().region_flag[i] & 1u, 1u) << i;
      EXPECT_NE(maps().region_y[i], 0) << i;
      EXPECT_NE(bayer().region_locus_position[i], 255) << i;
    } else {
      EXPECT_EQ(bayer().region_flag[i], 0u) << i;
      EXPECT_EQ(maps().region_y[i], 0) << i;
      EXPECT_EQ(maps().region_rg[i], 0.0f) << i;
      EXPECT_EQ(bayer().region_locus_position[i], 255) << i;
    }
  }
  EXPECT_EQ(bayer().valid_stat_cnt, kRegions / 2);
  EXPECT_EQ(bayer().valid_stat_cnt_th, 12);  // 0.5 x 48 / 2
  EXPECT_FLOAT_EQ(awb_->awb_custom_data_p->valid_stat_ratio, 0.5f);
}

TEST_F(ScreeningTest, KeptSamplesWithoutWeightTakeTheFallBack) {
  for (int z = 0; z < kAwbExpZoneCount; ++z) {
    for (int c = 1; c <= kAwbLocusColumns; ++c) bayer().illuminant_weight_table[z][c] = 0;
  }
  struct Case {
    int light;
    int exp_index;
    int decision, available, no_valid;
  } cases[] = {
      {AWB_H, Indoor(), AWB_H, 1, 0},              // near H and darker than outdoor: H fall-back
      {AWB_H, Outdoor(), AWB_LIGHT_NONE, 0, 1},    // outdoors the H fall-back does not apply
      {AWB_D65, Indoor(), AWB_LIGHT_NONE, 0, 1},   // far from H
  };
  for (const Case& c : cases) {
    PlaceAllOn(c.light);
    SetExposure(c.exp_index);
    Screen();
    const awb_bayer_struct_t& b = bayer();
    EXPECT_EQ(b.valid_stat_cnt, kRegions) << c.light;
    EXPECT_EQ(b.total_weight, 0) << c.light;
    EXPECT_EQ(b.decision, c.decision) << c.light;
    EXPECT_EQ(b.decision_available, c.available) << c.light;
    EXPECT_EQ(b.no_valid_stat, c.no_valid) << c.light;
    if (c.decision == AWB_H) {
      EXPECT_EQ(b.decision_rg, b.ref_rg[AWB_H]);
      EXPECT_EQ(b.stat_rg_idx, b.ref_rg_idx[AWB_H]);
      EXPECT_EQ(b.weighted_ave_bg_idx, b.ref_bg_idx[AWB_H]);
    } else {
      EXPECT_EQ(b.decision_rg, 1.0f);
      EXPECT_EQ(b.decision_bg, 1.0f);
      EXPECT_EQ(b.stat_rg_idx, b.sgw_rg_idx);  // the grey-world cell stays
    }
  }
}

TEST_F(ScreeningTest, FallBackWithFullHistoryAndGreyZoneWeights) {
  for (int z = 0; z < kAwbExpZoneCount; ++z) {
    for (int c = 1; c <= kAwbLocusColumns; ++c) bayer().illuminant_weight_table[z][c] = 0;
  }
  awb_bayer_struct_t& b = bayer();
  std::fill(std::begin(b.grey_zone_cluster_weight), std::end(b.grey_zone_cluster_weight), 0);
  // Bright H: the H fall-back applies, but a full history outside low light clears it.
  PlaceAllOn(AWB_H);
  SetExposure(b.outdoor_exp_index + 1);
  awb_->awb_history_buffer_size = 8;
  awb_->awb_history_count = 7;
  Screen();
  EXPECT_EQ(b.decision, AWB_LIGHT_NONE);
  EXPECT_EQ(b.no_valid_stat, 1);
  awb_->awb_history_count = 0;
  // Grey-zone weights: 24 day and 24 A samples weighted 1 and 3 give the weighted cluster mean.
  for (int i = 0; i < kRegions; ++i) PlaceOn(i, i % 2 == 0 ? AWB_D65 : AWB_A);
  const int32_t weights[4] = {1, 0, 3, 0};  // day, fluorescent, A, H
  std::copy(weights, weights + 4, b.grey_zone_cluster_weight);
  SetExposure(b.mid_exp_index);
  Screen();
  EXPECT_EQ(b.decision_available, 1);
  EXPECT_EQ(b.no_valid_stat, 0);
  const awb_cluster_stat& day = b.cluster[AWB_CLUSTER_DAY];
  const awb_cluster_stat& a = b.cluster[AWB_CLUSTER_A];
  EXPECT_EQ(b.stat_rg_idx, (day.rg_idx * 24 + a.rg_idx * 72) / 96);
  EXPECT_EQ(b.weighted_ave_bg_idx, (day.bg_idx * 24 + a.bg_idx * 72) / 96);
  EXPECT_FLOAT_EQ(b.decision_rg, (day.rg * 24 + a.rg * 72) / 96);
  // One index past the mid exposure the grey zone does not apply.
  SetExposure(b.mid_exp_index + 1);
  Screen();
  EXPECT_EQ(b.decision_available, 0);
}

TEST_F(ScreeningTest, WeightedAverageOfZeroTakesTheSimpleGreyWorld) {
  SetExposure(Outdoor());
  PlaceAllOn(AWB_D65);
  // The mid-point of the D65 rg cell becomes 0.0; the conversion of ratios does not use it.
  const int k = bayer().ref_rg_idx[AWB_D65];
  bayer().grid_value[k] = -bayer().grid_value[k + 1];
  Screen();
  const awb_bayer_struct_t& b = bayer();
  EXPECT_EQ(b.weighted_ave_rg, b.sgw_rg);
  EXPECT_EQ(b.weighted_ave_bg, b.sgw_bg);
  EXPECT_EQ(b.stat_rg_idx, b.sgw_rg_idx);
  EXPECT_GT(b.sgw_rg, 0.4f);
}

TEST_F(ScreeningTest, DualCameraSyncStopsAfterTheGreyWorld) {
  SetExposure(Outdoor());
  PlaceAllOn(AWB_D65);
  awb_->role_switch.switch_request = 0;
  awb_->role_switch.sync_mode = 2;
  Screen();
  const awb_bayer_struct_t& b = bayer();
  EXPECT_EQ(b.sgw_cnt, kRegions);
  EXPECT_GT(b.sgw_rg, 0.0f);
  EXPECT_EQ(b.cluster[AWB_CLUSTER_DAY].rg_idx, kRegions * b.sgw_rg_idx);  // still a sum
  EXPECT_EQ(b.weighted_ave_rg_idx, 0);
  EXPECT_EQ(b.valid_ave_rg_idx, 0);
  // Another sync mode runs to the end.
  awb_->role_switch.sync_mode = 1;
  Screen();
  EXPECT_EQ(b.cluster[AWB_CLUSTER_DAY].rg_idx, b.sgw_rg_idx);
  EXPECT_EQ(b.weighted_ave_rg_idx, b.sgw_rg_idx);
  EXPECT_EQ(b.valid_ave_rg_idx, b.sgw_rg_idx);
}

// The grid is host input: a header that disagrees with itself is skipped with one error line, and
// no more regions than the maps hold are walked.
TEST_F(ScreeningTest, InconsistentOrOversizedGridsAreRefusedOrClamped) {
  SetExposure(Outdoor());
  PlaceAllOn(AWB_D65);
  struct Case {
    uint32_t h, v, total, width;
  } cases[] = {{8, 6, 49, 20}, {8, 7, 48, 20}, {8, 6, 48, 0}};
  for (const Case& c : cases) {
    StatsBayerGrid header = grid_->grid();
    header.horizontalRegions = c.h;
    header.verticalRegions = c.v;
    header.totalRegions = c.total;
    header.regionWidth = c.width;
    awb_->current_stats = &header;
    awb_testing::InstallAwbLogCapture();
    EXPECT_EQ(Screen(), 0);
    int errors = 0;
    for (const auto& line : awb_testing::TakeAwbLog()) errors += line.level == 2 ? 1 : 0;
    EXPECT_EQ(errors, 1) << c.h << "x" << c.v << " " << c.total;
    EXPECT_EQ(bayer().valid_stat_cnt + bayer().invalid_stat_cnt, 0);
    EXPECT_EQ(bayer().decision, AWB_LIGHT_NONE);
    EXPECT_EQ(bayer().no_valid_stat, 1);
  }
  // A bit depth far past any real sensor shifts the averages down to nothing: every region fails.
  StatsBayerGrid deep = grid_->grid();
  deep.bitDepth = 72;
  awb_->current_stats = &deep;
  Screen();
  EXPECT_EQ(bayer().invalid_stat_cnt, kRegions);
  // 72 x 60 regions: only the 3,888 of the maps are screened.
  std::vector<uint8_t> records(72 * 60 * sizeof(StatsBayerGridChannelSet), 0);
  StatsBayerGrid big = grid_->grid();
  big.horizontalRegions = 72;
  big.verticalRegions = 60;
  big.totalRegions = 72 * 60;
  big.regionData = records.data();
  awb_->current_stats = &big;
  awb_testing::InstallAwbLogCapture();
  Screen();
  EXPECT_EQ(awb_testing::TakeAwbLog().size() >= 1, true);
  EXPECT_EQ(bayer().invalid_stat_cnt, kAwbMaxRegions);
}

TEST_F(ScreeningTest, NoStatisticsObjectScreensNothing) {
  SetExposure(Outdoor());
  awb_->current_stats = nullptr;
  EXPECT_EQ(Screen(), 0);
  EXPECT_EQ(bayer().invalid_stat_cnt, 0);
  EXPECT_EQ(bayer().decision_available, 0);
}

}  // namespace
