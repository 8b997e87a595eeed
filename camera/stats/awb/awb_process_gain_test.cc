// Gain update and colour temperature.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "camera/stats/awb/awb_frame_test_support.h"
#include "camera/stats/awb/awb_process.h"

namespace awb_testing {
namespace {

class GainTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    awb_->frame_tuning.aggressiveness[0] = 0.25f;
    awb_->frame_tuning.gain_adjust_mode = 4;  // no adjustment unless a test asks for one
    awb_->adjusted_gain_r = 1.0f;
    awb_->adjusted_gain_b = 1.0f;
    Last(1.0f, 1.0f, 1.0f);
  }
  void Last(float r, float g, float b) {
    awb_->last_wb[0] = r;
    awb_->last_wb[1] = g;
    awb_->last_wb[2] = b;
  }
  // The blend factor the update used, read back from last_wb (starting from 1, 1, 1 towards r = 3).
  float AggressivenessOf(float r_in) {
    Last(1.0f, 1.0f, 1.0f);
    awb_process_update_wb_gain_values(awb_.get(), r_in, 1.0f, 1.0f);
    return (awb_->last_wb[0] - 1.0f) / (r_in - 1.0f);
  }
};

TEST_F(GainTest, SameGainsTwiceChangeNothingTheSecondTime) {
  awb_process_update_wb_gain_values(awb_.get(), 2.0f, 1.0f, 1.5f);
  Last(2.0f, 1.0f, 1.5f);
  awb_->color_temp = 1234;
  awb_->final_gains[0] = 9.0f;
  float filter[30];
  std::memcpy(filter, bayer().cct_temp_filter, sizeof(filter));
  awb_process_update_wb_gain_values(awb_.get(), 2.0f, 1.0f, 1.5f);
  EXPECT_EQ(awb_->color_temp, 1234u);
  EXPECT_EQ(awb_->final_gains[0], 9.0f);
  EXPECT_EQ(std::memcmp(filter, bayer().cct_temp_filter, sizeof(filter)), 0);
}

TEST_F(GainTest, AggressivenessByFrameCountRequestModeAndFlash) {
  struct Case {
    const char* name;
    int frame_cnt;
    uint32_t fast_start, conv_enable, op_mode, torch, external_flash_mode;
    float expected;
  };
  const Case cases[] = {
      {"frame 29", 29, 0, 0, 0, 0, 0, 0.5f},
      {"frame 29 fast start", 29, 1, 0, 0, 0, 0, 1.0f},
      {"frame 30", 30, 0, 0, 0, 0, 0, 0.25f},
      {"frame 30 operation mode 1", 30, 0, 0, 1, 0, 0, 0.7f},
      {"convergence request", 30, 0, 1, 1, 0, 0, 0.4f},
      {"torch", 5, 1, 1, 0, 1, 0, 0.9f},
      {"torch flash mode", 300, 0, 0, 0, 0, 2, 0.9f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    awb_->frame_cnt = c.frame_cnt;
    awb_->fast_start = c.fast_start;
    awb_->conv_speed.enable = c.conv_enable;
    awb_->conv_speed.conv_speed = 0.4f;
    awb_->core_op_mode = c.op_mode;
    awb_->torch_flash_on = c.torch;
    awb_->external_flash_mode = c.external_flash_mode;
    EXPECT_NEAR(AggressivenessOf(3.0f), c.expected, 1e-6f);
  }
  // Main flash and the bypass take the gains as they come; only the bypass keeps them as last_wb.
  awb_->torch_flash_on = 0;
  awb_->external_flash_mode = 0;
  awb_->bypass_temporal_filter = 1;
  EXPECT_NEAR(AggressivenessOf(3.0f), 1.0f, 1e-6f);
  awb_->main_flash = 1;
  EXPECT_EQ(AggressivenessOf(3.0f), 0.0f);
  EXPECT_FLOAT_EQ(awb_->final_gains[0], 3.0f);
}

TEST_F(GainTest, AdjustmentModes) {
  // Mode 4 keeps the factors of the previous adjustment.
  awb_->frame_tuning.gain_adjust_mode = 4;
  awb_->adjusted_gain_r = 1.1f;
  awb_->adjusted_gain_b = 0.9f;
  awb_->bypass_temporal_filter = 1;
  awb_process_update_wb_gain_values(awb_.get(), 2.0f, 1.0f, 2.0f);
  EXPECT_FLOAT_EQ(awb_->final_gains[0] / awb_->final_gains[2], 1.1f / 0.9f);
  // Mode 0 takes the factors of the colour-temperature tables.
  awb_->frame_tuning.gain_adjust_mode = 0;
  for (int k = 0; k < kAwbLightCount; ++k) {
    bayer().gain_adj_r[k] = 1.2f;
    bayer().gain_adj_b[k] = 0.8f;
  }
  awb_process_update_wb_gain_values(awb_.get(), 2.0f, 1.0f, 2.5f);
  EXPECT_FLOAT_EQ(awb_->adjusted_gain_r, 1.2f);
  EXPECT_FLOAT_EQ(awb_->adjusted_gain_b, 0.8f);
  // The torch switch of the extension record replaces the mode while the torch is on.
  awb_->torch_flash_on = 1;
  awb_torch_gain_adj_type& torch = awb_->awb_custom_data_p->torch;
  torch = awb_torch_gain_adj_type{};
  torch.torch_gain_adjust = 1;
  torch.torch_gain_adj_exp_index = -1;
  torch.torch_gain_adj_cct_high = 1;  // every colour temperature takes the high pair
  torch.torch_gain_adj_high[0] = 1.05f;
  torch.torch_gain_adj_high[1] = 0.95f;
  awb_process_update_wb_gain_values(awb_.get(), 2.0f, 1.0f, 2.0f);
  EXPECT_FLOAT_EQ(awb_->adjusted_gain_r, 1.05f);
  EXPECT_FLOAT_EQ(awb_->adjusted_gain_b, 0.95f);
}

TEST_F(FrameTest, FirstFrameBlendsFromTheStartGainsWithNeutralFactors) {
  const float start[3] = {awb_->initial_gains.r, awb_->initial_gains.g, awb_->initial_gains.b};
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(awb_->last_wb[c], start[c]);
    EXPECT_EQ(awb_->final_gains[c], start[c]);
  }
  awb_->frame_tuning.gain_adjust_mode = 4;  // keeps the factors it finds
  Scene(AWB_D65);
  ASSERT_EQ(Frame(), 0);
  const std::array<float, 3> neutral = NeutralGains(AWB_D65);
  for (int c = 0; c < 3; ++c) {
    EXPECT_TRUE(std::isfinite(output_.final_gains[c])) << c;
    EXPECT_NEAR(awb_->last_wb[c], 0.5f * neutral[c] + 0.5f * start[c], 0.02f * neutral[c]) << c;
  }
}

TEST_F(GainTest, NormalisationPutsTheSmallestGainOnTheLowerLimit) {
  float r = 0.5f, g = 0.25f, b = 2.0f;
  awb_process_normalize_gain(&r, &g, &b, 3.0f, 1.0f, 2.0f, 1.5f, 2.5f, 1.2f);
  EXPECT_FLOAT_EQ(g, 1.0f);
  EXPECT_FLOAT_EQ(r, 2.0f);
  EXPECT_FLOAT_EQ(b, 3.0f);  // 8 capped at the largest upper limit
  awb_process_ajdust_rgb_gains(&r, &g, &b);
  EXPECT_FLOAT_EQ(g, 1.0f);
  EXPECT_FLOAT_EQ(r, 2.0f);
}

TEST_F(GainTest, ColourTemperatureFilter) {
  auto& filter = bayer().cct_temp_filter;
  const std::array<float, 3> day = NeutralGains(AWB_D65);
  const std::array<float, 3> warm = NeutralGains(AWB_A);
  // Red or blue below 0.01: 0 and the filter stays.
  std::fill(filter, filter + 30, 3000.0f);
  EXPECT_EQ(awb_process_estimate_color_temperature(awb_.get(), 0.009f, 1.0f, 1.0f), 0u);
  EXPECT_EQ(awb_process_estimate_color_temperature(awb_.get(), 1.0f, 1.0f, 0.0099f), 0u);
  EXPECT_EQ(filter[0], 3000.0f);
  // With the filter on and n = 5 the mean moves by a fifth of the jump.
  const unsigned single_day = [&] {
    awb_->frame_tuning.single_frame_mode = 1;
    const unsigned t = awb_process_estimate_color_temperature(awb_.get(), day[0], day[1], day[2]);
    awb_->frame_tuning.single_frame_mode = 0;
    return t;
  }();
  EXPECT_EQ(filter[0], 3000.0f);  // single-frame mode bypasses the filter
  EXPECT_GT(single_day, 5000u);
  const unsigned filtered = awb_process_estimate_color_temperature(awb_.get(), day[0], day[1], day[2]);
  EXPECT_NEAR(static_cast<float>(filtered), 3000.0f + (static_cast<float>(single_day) - 3000.0f) / 5.0f, 1.0f);
  EXPECT_FLOAT_EQ(filter[1], 3000.0f);
  // Operation mode 1 averages ten entries.
  awb_->core_op_mode = 1;
  std::fill(filter, filter + 30, 3000.0f);
  const unsigned ten = awb_process_estimate_color_temperature(awb_.get(), day[0], day[1], day[2]);
  EXPECT_NEAR(static_cast<float>(ten), 3000.0f + (static_cast<float>(single_day) - 3000.0f) / 10.0f, 1.0f);
  // Torch on before convergence: the single value, but the filter still takes it.
  awb_->core_op_mode = 0;
  awb_->torch_flash_on = 1;
  awb_->converged = 0;
  const unsigned torch = awb_process_estimate_color_temperature(awb_.get(), warm[0], warm[1], warm[2]);
  EXPECT_LT(torch, 3500u);
  EXPECT_FLOAT_EQ(filter[0], bayer().sample_cct);
}

TEST_F(GainTest, GainsByColourTemperatureFollowTheAnchors) {
  auto gains_of = [&](unsigned t) {
    std::array<float, 3> g{};
    awb_process_estimate_gains_by_cct(awb_.get(), &g[0], &g[1], &g[2], t);
    return g;
  };
  struct Case {
    unsigned t;
    int light;
  };
  const Case points[] = {{8000, AWB_D75}, {7500, AWB_D75}, {6500, AWB_D65}, {5000, AWB_D50},
                         {4180, AWB_F2},  {4299, AWB_F2},  {4100, AWB_F1},  {3800, AWB_F1},
                         {2850, AWB_A},   {2300, AWB_H},   {2000, AWB_H}};
  for (const Case& c : points) {
    SCOPED_TRACE(c.t);
    const std::array<float, 3> g = gains_of(c.t);
    const std::array<float, 3> n = NeutralGains(c.light);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(g[k], n[k], 1e-4f * n[k]);
  }
  // No step at either end of the bands whose ends are anchors (3800 to 4099 is point 3 while the
  // band below it runs towards 4100 K, so that edge has a step by design).
  for (const auto& band : {std::pair<unsigned, unsigned>{4100, 4179}, {5001, 6499}, {6501, 7499}}) {
    const auto lo = gains_of(band.first);
    const auto before = gains_of(band.first - 1);
    const auto hi = gains_of(band.second);
    const auto after = gains_of(band.second + 1);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(lo[k], before[k], 0.01f * before[k]) << band.first;
      EXPECT_NEAR(hi[k], after[k], 0.01f * after[k]) << band.second;
    }
  }
  // Mired interpolation half-way between two anchors.
  float rg = -1.0f, bg = -1.0f;
  const unsigned mid = static_cast<unsigned>(2.0e6f / (1.0e6f / 6500.0f + 1.0e6f / 7500.0f));
  awb_process_interpolate_ratio(&bayer(), mid, &rg, &bg, AWB_D65, AWB_D75);
  EXPECT_NEAR(rg, (bayer().ref_rg[AWB_D65] + bayer().ref_rg[AWB_D75]) / 2.0f, 1e-3f);
  rg = -1.0f;
  awb_process_interpolate_ratio(&bayer(), mid, &rg, &bg, 7, AWB_D75);
  EXPECT_EQ(rg, -1.0f);
}

}  // namespace
}  // namespace awb_testing
