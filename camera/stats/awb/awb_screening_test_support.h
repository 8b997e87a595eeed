// Test support for the statistics screening and the decisions: an instance with a generated tuning
// loaded through core set request 0, the screening's tuning values and a small synthetic grid whose
// regions sit exactly on chosen colour points.
#ifndef CAMERA_STATS_AWB_AWB_SCREENING_TEST_SUPPORT_H_
#define CAMERA_STATS_AWB_AWB_SCREENING_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <memory>

#include "camera/stats/awb/algorithm/awb_bayer_stat_screening.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_core_test_support.h"
#include "camera/stats/awb/awb_test_log.h"
#include "platform/camera/synthetic_stats.h"

namespace awb_testing {

class ScreeningTest : public ::testing::Test {
 protected:
  static constexpr int kH = 8;
  static constexpr int kV = 6;
  static constexpr int kRegions = kH * kV;

  void SetUp() override {
    awb_ = NewInstance();
    ASSERT_NE(awb_, nullptr);
    adapter_ = GeneratedAdapter(0);
    ASSERT_EQ(LoadTuning(awb_.get(), adapter_.get()), 0);
    ApplyScreeningTuning(awb_.get());
    awb_bayer_struct_t& b = bayer();
    // Illuminant weights: every locus position weighs 10 here, so the weighted sums are easy to
    // predict (the generated rows rise along the locus).
    for (int z = 0; z < kAwbExpZoneCount; ++z) {
      b.illuminant_weight_table[z][0] = 100 + 30 * z;
      for (int c = 1; c <= kAwbLocusColumns; ++c) b.illuminant_weight_table[z][c] = 10;
    }
    awb_->sample_step = 1;
    awb_->stats_gain = 1.0f;
    grid_ = std::make_unique<synthetic_stats::SyntheticBayerGrid>(Shape());
    ASSERT_TRUE(grid_->valid());
    awb_->current_stats = &grid_->grid();
  }
  void TearDown() override { g_awbLogFunction = nullptr; }

  static synthetic_stats::GridShape Shape() {
    synthetic_stats::GridShape shape;
    shape.horizontal = kH;
    shape.vertical = kV;
    shape.region_width = 20;
    shape.region_height = 10;  // 50 pixels per channel
    shape.bit_depth = 10;
    return shape;
  }

  awb_bayer_struct_t& bayer() { return awb_->bayer; }
  awb_region_stats& maps() { return awb_->region_stats; }

  // Exposure: outdoor (below the outdoor index), indoor (at the indoor index) or a given index.
  void SetExposure(int exp_index, float lux = 200.0f) {
    awb_->exp_index = exp_index;
    awb_->lux_idx = lux;
  }
  int Outdoor() const { return awb_->bayer.outdoor_exp_index - 10; }
  int Indoor() const { return awb_->bayer.indoor_exp_index + 10; }

  // Puts region i exactly on reference point `light` (green at half the range).
  void PlaceOn(int i, int light, float green = 0.5f) {
    ASSERT_TRUE(grid_->SetRegion(i, {bayer().ref_rg[light], bayer().ref_bg[light], green, 0.0f}));
  }
  void PlaceAllOn(int light, float green = 0.5f) {
    for (int i = 0; i < kRegions; ++i) PlaceOn(i, light, green);
  }
  // Region i of `grid` whose channel averages come out as r, g, b after the statistics shift
  // `shift` (all four counts `count`).
  static void SetAverages(synthetic_stats::SyntheticBayerGrid* grid, int i, uint32_t r, uint32_t g,
                          uint32_t b, uint16_t count = 50, unsigned shift = 2) {
    StatsBayerGridChannelSet set{};
    const uint32_t avg[4] = {r, b, g, g};
    for (int c = 0; c < 4; ++c) {
      set.count[c] = count;
      set.sum[c] = (avg[c] * count) << shift;
    }
    ASSERT_TRUE(grid->SetRegionSums(i, set));
  }
  void SetAverages(int i, uint32_t r, uint32_t g, uint32_t b, uint16_t count = 50) {
    SetAverages(grid_.get(), i, r, g, b, count);
  }
  // Uses `grid` as the frame's statistics.
  void UseGrid(std::unique_ptr<synthetic_stats::SyntheticBayerGrid> grid) {
    grid_ = std::move(grid);
    awb_->current_stats = &grid_->grid();
  }

  int Screen() { return awb_bayer_stat_screening(awb_.get(), nullptr); }
  float RatioOf(int k) { return awb_bayer_grid_index_ratio(&bayer(), k); }

  Instance awb_;
  std::unique_ptr<awb_algo_tuning_adapter> adapter_;
  std::unique_ptr<synthetic_stats::SyntheticBayerGrid> grid_;
};

}  // namespace awb_testing

#endif  // CAMERA_STATS_AWB_AWB_SCREENING_TEST_SUPPORT_H_
