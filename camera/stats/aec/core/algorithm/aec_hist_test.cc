// Histogram target adjustment: band walks, bright and dark targets, their filter, the ROI sets, the face
// allowance, the ADRC split and the dark boost, and the luma-target stages that use it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

namespace {

using aec_testing::CoreTest;

class HistTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    for (float& g : aec_->awb_gains) g = 1.0f;
    aec_->luma_weights = {0.25f, 0.5f, 0.25f};
    aec_hist_metering_adapter& t = aec_->hist_ctrl.tuning;
    t.enable = 1;
    t.num_lux_zones = 1;
    aec_hist_zone_adapter& z = t.zones[0];
    z.max_target_ratio = 1.5f;
    z.min_target_ratio = 0.5f;
    z.sat_pushup_ref = 240;
    z.sat_pushdown_ref = 180;
    z.hist_dark_low_ref = 60;
    z.hist_dark_high_ref = 80;
    z.max_drc_gain = 4.0f;
    for (int c = 0; c < 3; ++c) {
      z.sat_pushup_pct[c] = {0.01f, 0.05f};
      z.sat_pushdown_pct[c] = {0.05f, 0.2f};
      z.hist_dark_pct[c] = {0.0f, 0.5f};
    }
    aec_->cur_luma = 50.0f;
    aec_->avg_luma = 50.0f;
    // 900 pixels at bin 50 and 100 at bin 200: the push-up band (1 % to 5 % from the bright end) lies
    // inside bin 200 (mean 200); the push-down band (5 % to 20 %) takes 5 % at 200 and 15 % at 50 (mean
    // 100). So the push-up target is 240 / 200 x 50 = 60 and the push-down target 180 / 100 x 50 = 90.
    luma_.assign(256, 0);
    luma_[50] = 900;
    luma_[200] = 100;
    UseLuma();
  }
  void UseLuma() {
    q3a_core_bhist_stats_type& h = aec_->stats.bhist;
    h = {};
    h.count = 1;
    h.hist[0] = luma_.data();
    h.channel[0] = 6;
    h.num_bins = 256;
  }
  void EnableAdrc() {
    aec_->adrc_feature_enable = 1;
    aec_->hist_ctrl.tuning.adrc_tuning_enable = 1;
  }
  void FaceDetected(float size) {
    aec_->fd_ctrl.tuning.enable = 1;
    aec_->fd_roi.roi_count = 1;
    aec_->fd_status = 1;
    aec_->fd_ctrl.size_ratio_high = 0.3f;
    aec_->fd_ctrl.size_ratio_low = 0.1f;
    aec_->fd_ctrl.fd_size_ratio = size;
  }
  // One luma target at every lux index, no EV multiplier or brightness modifier, Bayer metering.
  void UseLumaTarget(uint32_t target) {
    luma_target_adapter lt{};
    lt.count = 1;
    for (uint32_t& v : lt.targets) v = target;
    std::memcpy(aec_->luma_ctrl.target_tuning, &lt, sizeof(lt));
    aec_->ev_ratio = 1.0f;
    aec_->brightness_modifier = 0.0f;
    aec_->stats_mode = 1;
  }
  std::vector<uint32_t> luma_;
};

TEST_F(HistTest, LumaOnlyHistogramWithTheBrightBandInOneBin) {
  aec_->hist_ctrl.tuning.target_filter_factor = 0.5f;
  // A target of 50 is pulled up to the bright range's low end, 60.
  EXPECT_FLOAT_EQ(aec_process_calc_hist_target_adjust(aec_, 50.0f), 10.0f);
  const aec_algo_hist_target_t& h = aec_->hist_ctrl;
  EXPECT_FLOAT_EQ(h.sat_pushup_mean[0], 200.0f);
  EXPECT_FLOAT_EQ(h.sat_pushdown_mean[0], 100.0f);
  EXPECT_FLOAT_EQ(h.bright_target_low, 60.0f);
  EXPECT_FLOAT_EQ(h.bright_target_high, 90.0f);
  // Dark control off: the dark targets are 0 and 255 and the band is not walked.
  EXPECT_EQ(h.dark_low_target, 0.0f);
  EXPECT_EQ(h.dark_high_target, 255.0f);
  EXPECT_EQ(h.dark_mean[0], 0.0f);
  // No colour in a luma histogram: neutral ratios; the luma is the average (65 / 16) for all weights.
  EXPECT_EQ(aec_->hist_rg, 1.0f);
  EXPECT_EQ(aec_->hist_bg, 1.0f);
  EXPECT_FLOAT_EQ(aec_->hist_avg_luma, 65.0f / 16.0f);
  // ADRC off: no ADRC gain, no dark boost.
  EXPECT_EQ(h.adrc_target_gain, 0.0f);
  EXPECT_EQ(aec_->dark_boost_ratio, 1.0f);
  // A target above the bright range is pulled down to its high end and kept within the lower limit.
  EXPECT_FLOAT_EQ(aec_process_calc_hist_target_adjust(aec_, 150.0f), -60.0f);
  EXPECT_FLOAT_EQ(aec_process_calc_hist_target_adjust(aec_, 200.0f), -100.0f);  // 0.5 x 200
  // The stored dark low target of 0 keeps the filter off with dark control off.
  aec_->cur_luma = 40.0f;
  aec_process_calc_hist_target_adjust(aec_, 50.0f);
  EXPECT_FLOAT_EQ(h.bright_target_low, 48.0f);
}

TEST_F(HistTest, DarkBandAndTheTemporalFilter) {
  aec_hist_metering_adapter& t = aec_->hist_ctrl.tuning;
  t.dark_end_control_enable = 1;
  t.target_filter_factor = 0.5f;
  // The dark band (0 to 50 % from the dark end) lies inside bin 50: targets 60 / 50 x 50 and 80 / 50 x 50.
  aec_process_calc_hist_target_adjust(aec_, 50.0f);
  const aec_algo_hist_target_t& h = aec_->hist_ctrl;
  EXPECT_FLOAT_EQ(h.dark_mean[0], 50.0f);
  EXPECT_FLOAT_EQ(h.dark_low_target, 60.0f);
  EXPECT_FLOAT_EQ(h.dark_high_target, 80.0f);
  EXPECT_TRUE(Logged("darkboost dark_mean[0]=50.000000"));
  // All four stored: the next frame is filtered, the dark low target with 0.9 whatever the factor.
  aec_->cur_luma = 40.0f;  // unfiltered: 48, 72, 48, 64
  aec_process_calc_hist_target_adjust(aec_, 50.0f);
  EXPECT_FLOAT_EQ(h.bright_target_low, 54.0f);
  EXPECT_FLOAT_EQ(h.bright_target_high, 81.0f);
  EXPECT_FLOAT_EQ(h.dark_high_target, 72.0f);
  EXPECT_NEAR(h.dark_low_target, 58.8f, 1e-4f);
}

TEST_F(HistTest, AdrcSplitGainAndDarkBoost) {
  EnableAdrc();
  aec_hist_metering_adapter& t = aec_->hist_ctrl.tuning;
  const aec_algo_hist_target_t& h = aec_->hist_ctrl;
  // A target of 200: the histogram target 90 is below the lower limit 100, so F = 100 > H and the ADRC
  // gain takes F / H = 1.111; the returned offset is F / gain - T.
  struct Case {
    float override_gain;
    float gain;
  };
  const Case cases[] = {{0.0f, 100.0f / 90.0f},    // zone value 4.0
                        {0.5f, 1.0f},              // raised to 1.0
                        {1.05f, 1.05f},            // the cap
                        {100.0f, 100.0f / 90.0f}}; // cut to 16
  for (const Case& c : cases) {
    aec_->max_drc_gain_override = c.override_gain;
    const float offset = aec_process_calc_hist_target_adjust(aec_, 200.0f);
    EXPECT_NEAR(h.adrc_target_gain, c.gain, 1e-5f) << c.override_gain;
    EXPECT_GE(h.adrc_target_gain, 1.0f);
    EXPECT_LE(h.adrc_target_gain, 16.0f);
    EXPECT_NEAR(offset, 100.0f / c.gain - 200.0f, 1e-3f) << c.override_gain;
    EXPECT_NEAR(h.adrc_target_index, std::log10(c.gain) / std::log10(1.03), 1e-3) << c.override_gain;
  }
  // Inside the limits the ADRC gain is 1.
  aec_->max_drc_gain_override = 0.0f;
  EXPECT_FLOAT_EQ(aec_process_calc_hist_target_adjust(aec_, 50.0f), 10.0f);
  EXPECT_EQ(h.adrc_target_gain, 1.0f);
  EXPECT_EQ(h.adrc_target_index, 0.0f);

  // Dark boost: a dark low target (150) above the final target before the split (100).
  t.dark_end_control_enable = 1;
  t.zones[0].hist_dark_low_ref = 150;
  aec_process_calc_hist_target_adjust(aec_, 200.0f);
  EXPECT_FLOAT_EQ(aec_->dark_boost_ratio, 1.5f);  // min(1.5, 150 / 100, 4 / 1.111)
  EXPECT_FLOAT_EQ(aec_->max_dark_boost_ratio, 1.5f);
  t.max_dark_boost_ratio_enable = 1;
  t.max_dark_boost_ratio = 1.2f;
  aec_process_calc_hist_target_adjust(aec_, 200.0f);
  EXPECT_FLOAT_EQ(aec_->dark_boost_ratio, 1.2f);
  EXPECT_FLOAT_EQ(aec_->max_dark_boost_ratio, 1.2f);
  // The user lock freezes it.
  aec_->lock.user = 1;
  t.max_dark_boost_ratio_enable = 0;
  aec_process_calc_hist_target_adjust(aec_, 200.0f);
  EXPECT_FLOAT_EQ(aec_->dark_boost_ratio, 1.2f);
}

TEST_F(HistTest, FaceAllowanceNarrowsTheLimits) {
  aec_hist_metering_adapter& t = aec_->hist_ctrl.tuning;
  struct Case {
    float size;
    int backlit;
    float offset;  // for a target of 50 (histogram target 60)
  };
  const Case cases[] = {
      {0.3f, 0, 0.0f},     // at size_ratio_high, backlit off: allowance 0, both ratios 1.0
      {0.2f, 0, 6.25f},    // half-way: allowance (0.5)^2, max ratio 1.125
      {0.05f, 0, 10.0f},   // below size_ratio_low: allowance 1
      {0.3f, 1, 10.0f},    // backlit: allowance 2, max ratio 2.0
  };
  for (const Case& c : cases) {
    FaceDetected(c.size);
    t.backlit_face_enable = c.backlit;
    t.backlit_ratio_low = 2.0f;
    t.backlit_ratio_high = 6.0f;
    t.backlit_face_offset_low = 1.0f;
    t.backlit_face_offset_high = 3.0f;
    aec_->fd_ctrl.face_luma = 12.5f;  // frame-to-face ratio 4: half-way, largest offset 2
    EXPECT_NEAR(aec_process_calc_hist_target_adjust(aec_, 50.0f), c.offset, 1e-4f) << c.size << " " << c.backlit;
  }
  EXPECT_TRUE(Logged("Backlit adjust: ROI_luma_ratio 4.000000, max_face_offset 2.000000 "));
  EXPECT_TRUE(Logged("Face Offset Allow: max_target 1.500000, min_target 0.500000, allow 2.000000 , face_sz 0.300000 "));
  // During an LED estimation the face does not count.
  t.backlit_face_enable = 0;
  aec_->flash.est_valid = 1;
  EXPECT_FLOAT_EQ(aec_process_calc_hist_target_adjust(aec_, 50.0f), 10.0f);
}

TEST_F(HistTest, RoiSetsFollowTheRoiToFrameLumaRatio) {
  aec_hist_metering_adapter& t = aec_->hist_ctrl.tuning;
  t.face_roi_enable = 1;
  aec_->fd_status = 1;  // faces count for the ROI sets, not for the face allowance (face priority off)
  t.zones[0].max_target_ratio = 1.1f;
  t.zones[0].sat_pushup_ref = 400;  // push-up target 100: the histogram target is the push-down target 90
  const float triggers[4] = {0.5f, 0.8f, 1.25f, 2.0f};
  for (int i = 0; i < 4; ++i) t.roi_luma_ratio_trigger[i][0] = triggers[i];
  t.dark_roi_max_target_ratio[0] = 1.5f;
  t.bright_roi_max_target_ratio[0] = 1.02f;
  t.dark_roi_min_target_ratio[0] = t.bright_roi_min_target_ratio[0] = 0.5f;
  t.dark_roi_sat_pushdown_ref[0] = t.bright_roi_sat_pushdown_ref[0] = 180.0f;
  // For a target of 50 every case ends at the max ratio's limit (below 90 / 50).
  const struct {
    float rho;
    float max_ratio;
  } cases[] = {{0.2f, 1.5f}, {0.65f, 1.3f}, {1.0f, 1.1f}, {1.625f, 1.06f}, {3.0f, 1.02f}};
  for (const auto& c : cases) {
    aec_->hist_ctrl.roi_vs_frame_luma_ratio = c.rho;
    const float expected = 50.0f * c.max_ratio - 50.0f;
    EXPECT_NEAR(aec_process_calc_hist_target_adjust(aec_, 50.0f), expected, 1e-4f) << c.rho;
  }
  // Without faces or an enabled touch the ROI sets are not used.
  aec_->fd_status = 0;
  aec_->hist_ctrl.roi_vs_frame_luma_ratio = 0.2f;
  EXPECT_NEAR(aec_process_calc_hist_target_adjust(aec_, 50.0f), 5.0f, 1e-4f);
}

TEST_F(HistTest, ColourChannelsScaleBinPositionsByTheWhiteBalanceGains) {
  std::vector<uint32_t> r(256, 0), g(256, 0), b(256, 0);
  r[100] = 1000, g[50] = 1000, b[200] = 1000;
  q3a_core_bhist_stats_type& h = aec_->stats.bhist;
  h.count = 3;
  h.hist[0] = b.data(), h.channel[0] = 4;
  h.hist[1] = r.data(), h.channel[1] = 1;
  h.hist[2] = g.data(), h.channel[2] = 5;
  aec_->awb_gains[2] = 2.0f;
  aec_process_calc_hist_target_adjust(aec_, 50.0f);
  EXPECT_FLOAT_EQ(aec_->hist_rg, 2.0f);
  EXPECT_FLOAT_EQ(aec_->hist_bg, 4.0f);
  EXPECT_FLOAT_EQ(aec_->hist_ctrl.sat_pushup_mean[0], 100.0f);
  EXPECT_FLOAT_EQ(aec_->hist_ctrl.sat_pushup_mean[1], 50.0f);
  EXPECT_FLOAT_EQ(aec_->hist_ctrl.sat_pushup_mean[2], 400.0f);  // 200 x 2
  aec_->hist_ctrl.tuning.bin_clamp_enable = 1;
  aec_process_calc_hist_target_adjust(aec_, 50.0f);
  EXPECT_FLOAT_EQ(aec_->hist_ctrl.sat_pushup_mean[2], 255.0f);
  // A needed channel missing.
  h.channel[2] = 2;
  EXPECT_EQ(aec_process_calc_hist_target_adjust(aec_, 50.0f), 0.0f);
  EXPECT_TRUE(Logged("invalid bhist stats"));
}

TEST_F(HistTest, BadInputReturnsZeroAndKeepsTheState) {
  aec_process_calc_hist_target_adjust(aec_, 50.0f);
  const aec_algo_hist_target_t before = aec_->hist_ctrl;
  const float avg = aec_->hist_avg_luma;
  aec_->awb_gains[1] = 0.05f;
  EXPECT_EQ(aec_process_calc_hist_target_adjust(aec_, 50.0f), 0.0f);
  EXPECT_TRUE(Logged("Wrong white balance gains (1.000000,0.050000,1.000000)"));
  aec_->awb_gains[1] = NAN;
  EXPECT_EQ(aec_process_calc_hist_target_adjust(aec_, 50.0f), 0.0f);
  aec_->awb_gains[1] = 1.0f;
  std::fill(luma_.begin(), luma_.end(), 0u);
  EXPECT_EQ(aec_process_calc_hist_target_adjust(aec_, 50.0f), 0.0f);
  EXPECT_TRUE(Logged("Empty histogram encountered!"));
  aec_->stats.bhist.count = 2;
  EXPECT_EQ(aec_process_calc_hist_target_adjust(aec_, 50.0f), 0.0f);
  EXPECT_TRUE(Logged("invalid bhist stats channel number:2"));
  EXPECT_EQ(std::memcmp(&before, &aec_->hist_ctrl, sizeof(before)), 0);
  EXPECT_EQ(aec_->hist_avg_luma, avg);
  // The histogram lookup: first channel of the type, none for a null core or a missing type.
  EXPECT_EQ(aec_process_get_bhist_stats(nullptr, 6), nullptr);
  EXPECT_EQ(aec_process_get_bhist_stats(aec_, 6), luma_.data());
  EXPECT_EQ(aec_process_get_bhist_stats(aec_, 1), nullptr);
}

TEST_F(HistTest, LumaTargetsCarryTheHistogramOffset) {
  UseLumaTarget(50);
  aec_process_apply_multi_luma_target(aec_);
  EXPECT_FLOAT_EQ(aec_->hist_ctrl.hist_offset, 10.0f);
  EXPECT_FLOAT_EQ(aec_->luma_ctrl.luma_target, 60.0f);
  // The fast-AEC target too.
  aec_->hist_ctrl.hist_offset = 0.0f;
  EXPECT_FLOAT_EQ(aec_process_calc_luma_target_for_fast_aec(aec_), 60.0f);
  EXPECT_FLOAT_EQ(aec_->hist_ctrl.hist_offset, 10.0f);
  // Off while the LED pre-flash runs, and with the tuning's switch off.
  aec_->flash.led_state = 1;
  aec_process_apply_multi_luma_target(aec_);
  EXPECT_EQ(aec_->hist_ctrl.hist_offset, 0.0f);
  aec_->flash.led_state = 0;
  aec_->hist_ctrl.tuning.enable = 0;
  EXPECT_FLOAT_EQ(aec_process_calc_luma_target_for_fast_aec(aec_), 50.0f);
  EXPECT_EQ(aec_->hist_ctrl.hist_offset, 0.0f);
}

}  // namespace

namespace {

// The ADRC split reaches the luma target: the sensor target is F / (DRC gain in force), and frame by
// frame the ADRC share moves to the histogram's target index while the exposure index gives way.
TEST_F(HistTest, AdrcGainsSplitTheLumaTargetWhileTheShareConverges) {
  EnableAdrc();
  UseLumaTarget(200);
  aec_->exp_tbl_val = 600;
  aec_->exp_index = 300;
  aec_->hist_ctrl.tuning.zones[0].adrc_conv_rate = 0.5f;
  aec_algo_hist_target_t& h = aec_->hist_ctrl;
  h.adrc_index = 0.0f;
  h.adrc_gain_params.drc_gain = -1.0f;  // none in force yet
  // F = 100, split into the histogram target 90 and the gain 100 / 90; nothing of it is applied yet.
  aec_process_apply_multi_luma_target(aec_);
  EXPECT_NEAR(h.hist_offset, -110.0f, 1e-3f);
  EXPECT_NEAR(aec_->luma_ctrl.luma_target, 100.0f, 1e-3f);
  const float target_index = h.adrc_target_index;  // log(100 / 90) / log(1.03) = 3.56
  ASSERT_NEAR(target_index, 3.5644f, 1e-3f);
  for (int frame = 0; frame < 6; ++frame) {
    aec_process_adrc_convergence(aec_);
    aec_process_update_adrc_gains(aec_, h.adrc_index, aec_->lux_idx, &h.adrc_gain_params);
    aec_process_apply_multi_luma_target(aec_);
    // Exposure plus ADRC share stays where it was; the sensor target shrinks with the gain in force.
    EXPECT_EQ(static_cast<float>(aec_->exp_index) + h.adrc_index, 300.0f);
    EXPECT_NEAR(aec_->luma_ctrl.luma_target, 100.0f / h.adrc_gain_params.drc_gain, 1e-3f) << frame;
  }
  // Whole steps only: the share stops within one step of the target (round(3.56 x 0.5) = 2, then 2).
  EXPECT_EQ(h.adrc_index, 4.0f);
  EXPECT_EQ(aec_->exp_index, 296);
  EXPECT_NEAR(aec_->luma_ctrl.luma_target, 100.0f / std::pow(1.03f, 4.0f), 1e-3f);
}

}  // namespace
