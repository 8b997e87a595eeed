// Extreme colour: colour counts on the Bayer grid, the target ratio they give and the scene-detection
// counts.
#include <gtest/gtest.h>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_set_tuning.h"

namespace {

using aec_testing::CoreTest;

// A 10 x 10 grid visited whole, neutral white balance, and a tuning whose every lux zone lowers the
// target to 0.8 for red, 0.7 for green and 0.6 for blue; counts start at 10 regions and are full at 50.
class ExtremeColorTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    aec_extreme_color_adapter t{};
    t.enable = 1;
    t.num_zones = 6;
    for (int z = 0; z < 5; ++z) t.lux_trigger[z] = {100 * z + 50, 100 * z + 100};
    for (auto& zone : t.adj_ratio) zone[0] = 0.8f, zone[1] = 0.7f, zone[2] = 0.6f;
    t.red_rg = 2.0f, t.red_tol = 0.1f;          // red 1.8 .. 2.2
    t.green_rg = 0.5f, t.green_rg_tol = 0.1f;   // 0.45 .. 0.55
    t.green_bg = 0.5f, t.green_bg_tol = 0.1f;   // 0.45 .. 0.55
    t.green_dist = 0.5f, t.green_dist_tol = 0.1f;
    t.blue_bg = 2.0f, t.blue_tol = 0.1f;        // 1.8 .. 2.2
    t.bright_luma = 200.0f, t.dark_luma = 20.0f;
    t.count_full_frac = 0.5f, t.count_start_frac = 0.1f, t.log_frac = 0.1f;
    aec_set_parse_extreme_color_tuning(aec_, &t);
    aec_->ec_asd_thresholds[0] = 1.5f;  // blue: B/G above 1.5
    aec_->ec_asd_thresholds[1] = 1.0f;  // green: R/G and B/G below 1.0
    aec_->ec_asd_thresholds[2] = 1.0f;
    aec_->subsampling_factor = 1;
    for (int c = 0; c < 3; ++c) aec_->awb_gains[c] = aec_->awb_gains2[c] = 1.0f;
    aec_->cur_luma = 100.0f;
    aec_->lux_idx = 250.0f;
    ps().num_regions_h = 10;
    ps().num_regions_v = 10;
    ps().num_regions = 100;
    Fill(0, 100, 1.2f, 1.2f, 50.0f);  // neutral grey
    Logs();
  }
  aec_algo_parsed_stats_t& ps() { return aec_->parsed_stats; }
  void Fill(int first, int count, float rg, float bg, float luma) {
    for (int i = first; i < first + count; ++i) ps().rg_ratio[i] = rg, ps().bg_ratio[i] = bg, ps().region_luma[i] = luma;
  }
};

TEST_F(ExtremeColorTest, CountsGiveTheZoneRatioAndTheSmallestRatioWins) {
  struct Case {
    const char* name;
    int red, green, blue;
    float ratio;
  };
  const Case cases[] = {
      {"no colour", 0, 0, 0, 1.0f},
      {"all red at full count", 100, 0, 0, 0.8f},
      {"red half-way between start and full", 30, 0, 0, 0.9f},
      {"red at the start count", 10, 0, 0, 1.0f},
      {"red half-way and green full: green wins", 30, 60, 0, 0.7f},
      {"red full and blue a quarter of the way: red wins", 60, 0, 20, 0.8f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fill(0, 100, 1.2f, 1.2f, 50.0f);
    Fill(0, c.red, 3.0f, 0.5f, 50.0f);
    Fill(c.red, c.green, 0.3f, 0.3f, 50.0f);
    Fill(c.red + c.green, c.blue, 0.5f, 3.0f, 50.0f);
    const float offset = aec_extreme_color_update(aec_, 100.0f);
    EXPECT_NEAR(aec_->extreme_color.ratio_final, c.ratio, 1e-5f);
    EXPECT_NEAR(offset, 100.0f * c.ratio - 100.0f, 1e-3f);
    EXPECT_FLOAT_EQ(aec_->extreme_color.count_r, static_cast<float>(c.red));
    EXPECT_FLOAT_EQ(aec_->extreme_color.count_g, static_cast<float>(c.green));
    EXPECT_FLOAT_EQ(aec_->extreme_color.count_b, static_cast<float>(c.blue));
  }
}

TEST_F(ExtremeColorTest, DisabledStillCountsForSceneDetection) {
  aec_->extreme_color.tuning.enable = 0;
  Fill(0, 20, 0.3f, 0.3f, 50.0f);   // green class
  Fill(20, 10, 1.2f, 3.0f, 50.0f);  // blue class
  Fill(30, 70, 3.0f, 1.2f, 50.0f);  // red, neither class
  EXPECT_EQ(aec_extreme_color_update(aec_, 100.0f), 0.0f);
  EXPECT_EQ(aec_->extreme_color.asd_green_count, 20u);
  EXPECT_EQ(aec_->extreme_color.asd_blue_count, 10u);
  EXPECT_EQ(aec_->extreme_color.num_subsmpl_rgn, 100u);
  EXPECT_EQ(aec_->extreme_color.count_r, 0.0f);

  // The scene-detection thresholds follow the white balance: halving G/B moves blue's threshold.
  aec_->awb_gains2[2] = 2.0f;
  aec_extreme_color_update(aec_, 100.0f);
  EXPECT_FLOAT_EQ(aec_->extreme_color.asd_th[0], 0.75f);
  EXPECT_EQ(aec_->extreme_color.asd_blue_count, 80u);  // every region that is not green has B/G above 0.75
}

TEST_F(ExtremeColorTest, RegionWeightsAtTheThresholdsAndTheLumaLimits) {
  aec_extreme_color_prepare_frame(aec_, 1.0f, 1.0f, 1.0f, 100);
  const float high = aec_->extreme_color.adj_th[0];
  const float low = aec_->extreme_color.adj_th[1];
  struct Case {
    float rg, luma, count;
  };
  // Target 100 with the current luma 100: the region's luma at target is its own luma.
  const Case cases[] = {
      {high, 50.0f, 1.0f},  {low, 50.0f, 0.0f},     {(high + low) / 2, 50.0f, 0.5f},
      {3.0f, 255.0f, 0.0f}, {3.0f, 300.0f, 0.0f},   {3.0f, 0.0f, 0.0f},
      {3.0f, -5.0f, 0.0f},  {3.0f, 227.5f, 0.5f},   {3.0f, 10.0f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rg " << c.rg << " luma " << c.luma);
    aec_->extreme_color.count_r = 0.0f;
    Fill(0, 1, c.rg, 0.5f, c.luma);
    aec_extreme_color_process_region(aec_, 0, 100.0f);
    EXPECT_NEAR(aec_->extreme_color.count_r, c.count, 1e-5f);
  }
}

TEST_F(ExtremeColorTest, InvalidWhiteBalanceSkipsTheFrameAndKeepsTheCounts) {
  Fill(0, 100, 3.0f, 0.5f, 50.0f);
  aec_extreme_color_update(aec_, 100.0f);
  aec_->awb_gains2[0] = 0.05f;
  Fill(0, 100, 1.2f, 1.2f, 50.0f);
  Logs();
  EXPECT_EQ(aec_extreme_color_update(aec_, 100.0f), 0.0f);
  EXPECT_TRUE(Logged("skip frame: invalid WB gains (r/g/b): 0.050000 1.000000 1.000000."));
  EXPECT_FLOAT_EQ(aec_->extreme_color.count_r, 100.0f);
  EXPECT_FLOAT_EQ(aec_->extreme_color.ratio_final, 0.8f);
}

}  // namespace
