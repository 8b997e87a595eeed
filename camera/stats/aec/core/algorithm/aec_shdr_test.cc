// Sensor HDR exposure: the coarse ratio from the histograms, the LUT proposal, the dead band and the
// converging filter, driven from a sensor-HDR tuning loaded through the tuning parse.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_set_tuning.h"

namespace {

using aec_testing::CoreTest;

class ShdrTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // Ratio LUT (decreasing ratio) with a +-10 % dead band, full clip range; one lux entry.
    std::memset(&tuning_, 0, sizeof(tuning_));
    tuning_.enable = 1;
    tuning_.lut_count = 3;
    tuning_.lut[0] = {16.0f, 0.5f, 1.1f, 0.9f, 0, 255};
    tuning_.lut[1] = {8.0f, 0.6f, 1.1f, 0.9f, 10, 245};
    tuning_.lut[2] = {2.0f, 0.8f, 1.1f, 0.9f, 20, 235};
    tuning_.lux_count = 1;
    tuning_.lux_table[0] = {0, 1.0f, 100.0f, 1.0f};
    tuning_.ratio_filter = 1.0f;
    tuning_.gamma_filter = 0.5f;
    tuning_.gamma_applied = 1;
    Load();
    // Luma target 64: with the first entry's gamma 0.5 the split bin is 256 x (64 / 256)^0.5 = 128.
    luma_target_adapter target{};
    target.count = 1;
    for (uint32_t& t : target.targets) t = 64;
    std::memcpy(aec_->luma_ctrl.target_tuning, &target, sizeof(target));
    aec_->fast_conv.tuning.last = 0;
    aec_->proc_frame_count = 1;
    aec_->lux_idx = 200.0f;
    hist_.assign(256, 0);
    aec_->stats.bhist.count = 4;
    aec_->stats.bhist.num_bins = 256;
    for (uint32_t c = 0; c < 4; ++c) {
      aec_->stats.bhist.channel[c] = c + 1;
      aec_->stats.bhist.hist[c] = hist_.data();
    }
  }
  void Load() {
    aec_set_parse_shdr_tuning(&aec_->svhdr_ctrl, &tuning_);
    aec_->svhdr_ctrl.svhdr_enable = aec_->svhdr_ctrl.tuning_enable;
  }
  // A fresh load with the converging filter idle.
  void Fresh() {
    Load();
    aec_->svhdr_ctrl.converging_flag = 0;
  }
  // Every channel: 100 pixels at the dark bin and 100 at the bright bin (above the split bin).
  void Scene(int dark, int bright) {
    hist_.assign(256, 0);
    hist_[dark] += 100;
    hist_[bright] += 100;
  }

  aec_shdr_mode_adapter tuning_;
  std::vector<uint32_t> hist_;
};

TEST_F(ShdrTest, TuningLoadStartsFromTheFirstEntryAndBoundsTheCounts) {
  const aec_algo_svhdr_ctrl_t& sv = aec_->svhdr_ctrl;
  EXPECT_EQ(sv.svhdr_enable, 1u);
  EXPECT_EQ(sv.lut_count, 3u);
  EXPECT_EQ(sv.lux_count, 1u);
  EXPECT_EQ(sv.lut, tuning_.lut);
  EXPECT_EQ(sv.lux_table, tuning_.lux_table);
  EXPECT_FLOAT_EQ(sv.gamma_filter, 0.5f);
  EXPECT_EQ(sv.gamma_applied, 1u);
  EXPECT_FLOAT_EQ(sv.hdr_exposure_ratio, 16.0f);
  EXPECT_FLOAT_EQ(sv.prev_exposure_ratio, 16.0f);
  EXPECT_FLOAT_EQ(sv.hdr_gtm_gamma, 0.5f);
  EXPECT_EQ(sv.high_clip, 255);
  tuning_.lut_count = 0;
  tuning_.lux_count = 1000;
  Load();
  EXPECT_EQ(sv.lut_count, 1u);
  EXPECT_EQ(sv.lux_count, kAecShdrTableEntries);
  // The tail words follow both tables.
  EXPECT_EQ(offsetof(aec_shdr_mode_adapter, gamma_filter), (4 + 16 * 6 + 16 * 4) * 4u);
}

TEST_F(ShdrTest, CoarseRatioFromTheHistograms) {
  struct Case {
    int dark, bright;
    uint32_t gamma_applied;
    float filter, coarse_before;
    uint32_t limit_c, max_lines;
    float want;
    const char* what;
  } cases[] = {
      {12, 144, 1, 1.0f, 9.0f, 0, 0, 12.0f, "bright 144 over dark 12"},
      {12, 144, 1, 0.5f, 9.0f, 0, 0, 10.5f, "filtered half-way"},
      {64, 192, 0, 1.0f, 5.0f, 0, 0, 9.0f, "inverse gamma 2: 144 over 16"},
      {0, 144, 1, 1.0f, 9.0f, 0, 0, 9.0f, "dark mean 0 keeps the ratio"},
      {2, 160, 1, 1.0f, 9.0f, 0, 0, 9.0f, "80 cut to 64 is not stored"},
      {100, 110, 1, 1.0f, 9.0f, 0, 0, 9.0f, "no bright pixels: 0 raised to 1, not stored"},
      {50, 150, 1, 1.0f, 9.0f, 10, 40, 4.0f, "3 raised to the sensor bound 40 / 10"},
  };
  for (const Case& c : cases) {
    tuning_.gamma_applied = c.gamma_applied;
    tuning_.ratio_filter = c.filter;
    Fresh();
    aec_->svhdr_ctrl.coarse_exp_ratio = c.coarse_before;
    aec_->sensor.svhdr_limit_c = c.limit_c;
    aec_->svhdr_max_line_count = c.max_lines;
    Scene(c.dark, c.bright);
    EXPECT_EQ(aec_process_shdr(aec_), 0.0f) << c.what;
    EXPECT_NEAR(aec_->svhdr_ctrl.coarse_exp_ratio, c.want, 1e-3f) << c.what;
  }
}

TEST_F(ShdrTest, LutProposalDeadBandAndConvergence) {
  aec_algo_svhdr_ctrl_t& sv = aec_->svhdr_ctrl;
  // Beyond the LUT's first ratio: entry 0 is proposed, equal to the applied 16, so nothing moves.
  Scene(10, 200);
  aec_process_shdr(aec_);
  EXPECT_TRUE(LoggedPart("exposure ratio exceeds tuning LUT using the last one"));
  EXPECT_FLOAT_EQ(sv.proposed_exposure_ratio, 16.0f);
  EXPECT_FLOAT_EQ(sv.exp_ratio_change, 1.0f);
  EXPECT_EQ(sv.converging_flag, 0u);

  // 12 lies half-way between entries 0 (16) and 1 (8): gamma and clips interpolated; 12 / 16 leaves the
  // band, so the applied values converge over the next runs, each a filter step, until within 1 %.
  Scene(12, 144);
  aec_process_shdr(aec_);
  EXPECT_FLOAT_EQ(sv.proposed_exposure_ratio, 12.0f);
  EXPECT_FLOAT_EQ(sv.proposed_gtm_gamma, 0.55f);
  EXPECT_EQ(sv.low_clip, 5);
  EXPECT_EQ(sv.high_clip, 250);
  EXPECT_FLOAT_EQ(sv.exp_ratio_change, 0.75f);
  EXPECT_EQ(sv.converging_flag, 1u);
  EXPECT_FLOAT_EQ(sv.hdr_exposure_ratio, 16.0f);  // not applied before the next run
  const float want[] = {14.0f, 13.0f, 12.5f, 12.25f, 12.125f, 12.0625f};
  for (size_t k = 0; k < sizeof(want) / sizeof(want[0]); ++k) {
    EXPECT_EQ(sv.converging_flag, 1u) << k;
    aec_process_shdr(aec_);
    EXPECT_FLOAT_EQ(sv.hdr_exposure_ratio, want[k]) << k;
    EXPECT_FLOAT_EQ(sv.prev_exposure_ratio, want[k]) << k;
  }
  EXPECT_EQ(sv.converging_flag, 0u);
  EXPECT_NEAR(sv.hdr_gtm_gamma, 0.55f, 0.001f);

  // 5 % above the applied ratio inside a +-10 % band: proposed, never applied.
  sv.hdr_exposure_ratio = sv.prev_exposure_ratio = 8.0f;
  sv.hdr_gtm_gamma = sv.prev_gtm_gamma = 0.6f;
  Scene(20, 168);
  for (int k = 0; k < 3; ++k) aec_process_shdr(aec_);
  EXPECT_NEAR(sv.proposed_exposure_ratio, 8.4f, 1e-4f);
  EXPECT_NEAR(sv.exp_ratio_change, 1.05f, 1e-4f);
  EXPECT_EQ(sv.converging_flag, 0u);
  EXPECT_FLOAT_EQ(sv.hdr_exposure_ratio, 8.0f);

  // A frozen proposal outside the gamma range stops the convergence at once.
  sv.converging_flag = 1;
  sv.proposed_gtm_gamma = 1.0f;
  aec_process_shdr(aec_);
  EXPECT_EQ(sv.converging_flag, 0u);
  EXPECT_FLOAT_EQ(sv.hdr_exposure_ratio, 8.0f);
}

TEST_F(ShdrTest, LuxTableLimitsTheMeasuredRatio) {
  tuning_.lux_count = 3;
  tuning_.lux_table[0] = {100, 1.0f, 64.0f, 1.0f};
  tuning_.lux_table[1] = {200, 1.0f, 32.0f, 1.0f};
  tuning_.lux_table[2] = {300, 2.0f, 16.0f, 12.0f};
  Load();
  struct Case {
    float lux;
    int dark, bright;
    float want;
  } cases[] = {
      {50.0f, 40, 160, 4.0f},    // before the first entry: its values
      {250.0f, 14, 140, 15.0f},  // half-way between entries 1 and 2: multiplier 1.5, maximum 24
      {250.0f, 10, 200, 24.0f},  // 30 cut to the interpolated maximum
      {400.0f, 30, 150, 12.0f},  // after the last entry: minimum 12 raises 10
      {400.0f, 14, 140, 16.0f},  // after the last entry: 20 cut to 16
  };
  for (const Case& c : cases) {
    Fresh();
    aec_->lux_idx = c.lux;
    Scene(c.dark, c.bright);
    aec_process_shdr(aec_);
    EXPECT_NEAR(aec_->svhdr_ctrl.coarse_exp_ratio, c.want, 1e-3f) << c.lux << " " << c.bright;
  }
}

TEST_F(ShdrTest, RunsOnlyBetweenTheLumaMeasurementsAndThroughTheLumaTarget) {
  struct Case {
    int32_t skip;
    uint32_t frame;
    bool runs;
  } cases[] = {{0, 0, false}, {0, 1, true}, {4, 2, false}, {4, 6, false}, {4, 3, true}, {4, 4, true}};
  for (const Case& c : cases) {
    Fresh();
    aec_->fast_conv.tuning.last = c.skip;
    aec_->proc_frame_count = c.frame;
    aec_->svhdr_ctrl.coarse_exp_ratio = 3.0f;
    Scene(12, 144);
    aec_process_shdr(aec_);
    EXPECT_FLOAT_EQ(aec_->svhdr_ctrl.coarse_exp_ratio, c.runs ? 12.0f : 3.0f) << c.skip << " " << c.frame;
  }
  // The luma target calls it only with staggered HDR on, and adds nothing to the target.
  Fresh();
  aec_->fast_conv.tuning.last = 0;
  aec_->proc_frame_count = 1;
  aec_->svhdr_ctrl.coarse_exp_ratio = 3.0f;
  aec_->svhdr_ctrl.svhdr_enable = 0;
  aec_process_apply_multi_luma_target(aec_);
  const float target_off = aec_->luma_ctrl.luma_target;
  EXPECT_FLOAT_EQ(aec_->svhdr_ctrl.coarse_exp_ratio, 3.0f);
  aec_->svhdr_ctrl.svhdr_enable = 1;
  aec_process_apply_multi_luma_target(aec_);
  EXPECT_FLOAT_EQ(aec_->svhdr_ctrl.coarse_exp_ratio, 12.0f);
  EXPECT_FLOAT_EQ(aec_->luma_ctrl.luma_target, target_off);
}

}  // namespace
