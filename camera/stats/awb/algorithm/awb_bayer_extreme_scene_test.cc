// Extreme scenes: low light, extreme low colour temperature with its lux table, extreme high colour
// temperature, and the order the extreme-environment heuristic runs them in.
#include "camera/stats/awb/algorithm/awb_bayer_extreme_scene.h"

#include <gtest/gtest.h>

#include <cstring>

#include "camera/stats/awb/algorithm/awb_bayer_guards.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_process.h"
#include "camera/stats/awb/awb_screening_test_support.h"

namespace awb_testing {
namespace {

class ExtremeSceneTest : public ScreeningTest {
 protected:
  void SetUp() override {
    ScreeningTest::SetUp();
    awb_bayer_struct_t& b = bayer();
    std::memset(b.haunting, 0, sizeof(b.haunting));
    b.scene_switch_tuning = awb_scene_switch_tuning_type{};
    b.extreme_switch_tuning = awb_extreme_switch_tuning_type{};
    std::memset(b.locus_region_cnt, 0, sizeof(b.locus_region_cnt));
    std::memset(b.outdoor_zone_counter, 0, sizeof(b.outdoor_zone_counter));
    b.high_cct_state_a = b.high_cct_state_b = b.low_cct_state = 0;
    b.low_cct_report = 0;
    awb_->tuning.extreme_cct = awb_extreme_cct_thresholds_type{};
    // Low light: enter at luma 20 with fewer than 50 valid samples within 0.05 of H, 16 pushes on
    // a pass (a full window at once), exit above luma 40 away from H.
    awb_lowlight_tuning_type& l = b.lowlight_tuning;
    l = awb_lowlight_tuning_type{};
    l.lowlight_luma_enter = 20.0f;
    l.lowlight_h_offset[0] = l.lowlight_h_offset[1] = 0.05f;
    l.lowlight_luma_exit = 40.0f;
    l.lowlight_exit_offset[0] = -10.0f;
    l.lowlight_exit_offset[1] = 10.0f;
    l.lowlight_luma_release = 60;
    l.lowlight_enter_frames = 16;
    const int32_t exit_frames[5] = {16, 1, 2, 3, 4};
    std::memcpy(l.lowlight_exit_frames, exit_frames, sizeof(exit_frames));
    l.lowlight_ratio_high = 0.6f;
    l.lowlight_gain[0] = 1.1f;
    l.lowlight_gain[1] = 0.9f;
    l.lowlight_decision = AWB_A;
    awb_->tuning.extreme_cct.count_f = 50.0f;
    const int32_t release[3] = {90, 60, 30};
    std::memcpy(awb_->tuning.extreme_cct.counts_c, release, sizeof(release));
    b.frame_count = 31;
    b.aec_luma = 20;
    b.valid_stat_cnt = 49;
    b.sgw_rg = b.ref_rg[AWB_H];
    b.sgw_bg = b.ref_bg[AWB_H];
    Frame();
  }
  void Frame() {
    awb_bayer_struct_t& b = bayer();
    b.decision = AWB_D65;
    b.decision_rg = 0.5f;
    b.decision_bg = 0.8f;
    b.heuristic_code_fourth = 0;
    b.decision_available = 0;
  }
  // The low colour-temperature table: anchors at lux 100, 200, 300, 400 with anchor i's values
  // i + 1 (ratio), 10 (i + 1) (counts), and points (i, -i), (1 + i / 10, 1 - i / 10), (i / 100, 0).
  void LowCctTable() {
    awb_adapter_extension_type& ext = awb_->tuning.extension;
    for (int i = 0; i < 4; ++i) {
      ext.words16456[i] = 100 * (i + 1);
      ext.points[3 * i] = awb_rg_bg_point{static_cast<float>(i), static_cast<float>(-i)};
      ext.points[3 * i + 1] = awb_rg_bg_point{1.0f + 0.1f * i, 1.0f - 0.1f * i};
      ext.points[3 * i + 2] = awb_rg_bg_point{0.01f * i, 0.0f};
      ext.points[12 + i] = awb_rg_bg_point{static_cast<float>(i + 1), 0.5f};
      awb_->tuning.extreme_cct.counts_a[i] = 10 * (i + 1);
      awb_->tuning.extreme_cct.counts_b[i] = 20 * (i + 1);
    }
  }
  int32_t WindowOnes(int channel) { return static_cast<int32_t>(bayer().haunting[channel].sum); }
};

TEST_F(ExtremeSceneTest, LowLightWaitsForTheThirtyFirstFrame) {
  awb_bayer_struct_t& b = bayer();
  b.frame_count = 30;
  awb_extreme_lowlight_heuristic(awb_.get());
  EXPECT_EQ(b.decision, AWB_D65);
  EXPECT_EQ(WindowOnes(11), 0) << "nothing pushed";
  b.frame_count = 31;
  awb_extreme_lowlight_heuristic(awb_.get());
  EXPECT_EQ(b.decision, AWB_A);
  EXPECT_EQ(b.heuristic_code_fourth, 20);
  EXPECT_EQ(b.decision_available, 1);
  EXPECT_FLOAT_EQ(b.decision_rg, b.ref_rg[AWB_NOON] * 1.1f);
  EXPECT_FLOAT_EQ(b.decision_bg, b.ref_bg[AWB_NOON] * 0.9f);
  // With the bypass a pass holds at once, even in the first frames.
  std::memset(b.haunting, 0, sizeof(b.haunting));
  b.scene_switch_tuning.hysteresis_bypass = 1;
  b.frame_count = 2;
  Frame();
  awb_extreme_lowlight_heuristic(awb_.get());
  EXPECT_EQ(b.heuristic_code_fourth, 20);
  EXPECT_EQ(b.frame_count, 31);
  EXPECT_EQ(WindowOnes(11), 0) << "the bypass leaves the window alone";
}

TEST_F(ExtremeSceneTest, LowLightEnterExitAndReleaseCounts) {
  awb_bayer_struct_t& b = bayer();
  struct Case {
    const char* what;
    int luma;
    int valid;
    int decision;
    int ones_after;  // 1s left of a full window of 1s
    bool held;       // share above 0.6
  } cases[] = {
      {"enter", 20, 49, AWB_D65, 15, true},
      {"H decision: no enter, release by valid > 30", 20, 49, AWB_H, 11, true},
      {"luma above the enter luma, release by valid > 30", 21, 49, AWB_D65, 11, true},
      {"exit", 41, 49, AWB_D65, 0, false},
      {"release by luma", 61, 10, AWB_H, 14, true},
      {"release by valid > 90", 30, 91, AWB_D65, 13, true},
      {"release by valid > 60", 30, 61, AWB_D65, 12, true},
      {"nothing pushed: share 0", 30, 30, AWB_D65, 15, false},
  };
  for (const Case& c : cases) {
    std::memset(b.haunting, 0, sizeof(b.haunting));
    awb_bayer_prevent_haunting_hysteresis(awb_.get(), 11, 1, 16);
    Frame();
    b.decision = c.decision;
    b.aec_luma = c.luma;
    b.valid_stat_cnt = c.valid;
    // The exit test also needs sgw_rg above H + offset: below luma 41 it cannot pass anyway.
    b.lowlight_tuning.lowlight_exit_offset[0] = c.luma > 40 && c.luma < 60 ? -10.0f : 10.0f;
    awb_extreme_lowlight_heuristic(awb_.get());
    EXPECT_EQ(WindowOnes(11), c.ones_after) << c.what;
    EXPECT_EQ(b.heuristic_code_fourth == 20, c.held) << c.what;
  }
}

TEST_F(ExtremeSceneTest, LowCctTableInterpolatesByLux) {
  LowCctTable();
  auto& cur = bayer().low_cct_current;
  struct Case {
    float lux;
    float ratio;
    int32_t min_count;
    float enter_rg, gain_bg;
  } cases[] = {
      {50.0f, 1.0f, 10, 0.0f, 1.0f},    // below anchor 0
      {100.0f, 1.0f, 10, 0.0f, 1.0f},   // at anchor 0
      {150.0f, 1.5f, 15, 0.5f, 0.95f},  // half way to anchor 1
      {375.0f, 3.75f, 37, 2.75f, 0.725f},
      {400.0f, 4.0f, 40, 3.0f, 0.7f},   // at and above anchor 3
      {1e6f, 4.0f, 40, 3.0f, 0.7f},
  };
  for (const Case& c : cases) {
    awb_->lux_idx = c.lux;
    awb_extr_low_cct_initial_table_decision(awb_.get());
    EXPECT_NEAR(cur.ratio, c.ratio, 1e-5) << c.lux;
    EXPECT_EQ(cur.min_count, c.min_count) << c.lux;
    EXPECT_NEAR(cur.enter_offset.rg, c.enter_rg, 1e-5) << c.lux;
    EXPECT_NEAR(cur.target_gain.bg, c.gain_bg, 1e-5) << c.lux;
    EXPECT_FLOAT_EQ(cur.hold_factor, 0.5f);
  }
}

TEST_F(ExtremeSceneTest, LowCctHoldsAndReports2300) {
  awb_bayer_struct_t& b = bayer();
  LowCctTable();
  awb_->lux_idx = 50.0f;  // anchor 0: ratio 1, minimum count 10, hold count 20, hold factor 0.5
  awb_low_cct_tuning_type& t = b.low_cct_tuning;
  t = awb_low_cct_tuning_type{};
  t.low_cct_mask[2] = 1u;  // class 35
  t.low_cct_enter_frames = t.low_cct_exit_frames = 1;
  t.low_cct_ratio_low = 0.3f;
  t.low_cct_ratio_high = 0.6f;
  b.scene_switch_tuning.hysteresis_bypass = 1;
  b.sgw_rg = b.ref_rg[AWB_H] + 0.01f;
  b.sgw_bg = b.ref_bg[AWB_H] - 0.01f;
  // Q = 12 of 20 valid samples: V = 8, Q > 8 x 1 and Q > 10.
  b.locus_region_cnt[35] = 12;
  b.valid_stat_cnt = 20;
  awb_extreme_low_cct_heuristic(awb_.get());
  EXPECT_EQ(b.low_cct_count, 12);
  EXPECT_EQ(b.low_cct_state, 1);
  EXPECT_EQ(b.decision, AWB_H);
  EXPECT_EQ(b.heuristic_code_fourth, 19);
  EXPECT_FLOAT_EQ(b.decision_rg, b.ref_rg[AWB_H]);
  // The gain update reports 2300 K whatever the gains give (here daylight gains, unfiltered).
  awb_->frame_tuning.cct_temp_filter_en = 0;
  awb_->last_wb[0] = awb_->last_wb[1] = awb_->last_wb[2] = 1.0f;
  const float day[3] = {1.0f / b.ref_rg[AWB_D65], 1.0f, 1.0f / b.ref_bg[AWB_D65]};
  awb_process_update_wb_gain_values(awb_.get(), day[0], day[1], day[2]);
  EXPECT_EQ(awb_->color_temp, 2300u);
  b.low_cct_report = 0;
  awb_->last_wb[0] = awb_->last_wb[1] = awb_->last_wb[2] = 1.0f;
  awb_process_update_wb_gain_values(awb_.get(), day[0], day[1], day[2]);
  EXPECT_GT(awb_->color_temp, 4000u);
  b.low_cct_report = 1;
  // Held: Q 5 is raised to the hold count 20 against V 15 x (1 x 0.5), so the mode stays.
  Frame();
  b.locus_region_cnt[35] = 5;
  awb_extreme_low_cct_heuristic(awb_.get());
  EXPECT_EQ(b.low_cct_state, 1);
  // Not held without the state: 5 is not above the minimum count.
  b.low_cct_state = 0;
  Frame();
  awb_extreme_low_cct_heuristic(awb_.get());
  EXPECT_EQ(b.low_cct_state, 0);
  EXPECT_EQ(b.decision, AWB_D65);
}

class HighCctTest : public ExtremeSceneTest {
 protected:
  void SetUp() override {
    ExtremeSceneTest::SetUp();
    awb_bayer_struct_t& b = bayer();
    awb_high_cct_tuning_type& t = b.high_cct_tuning;
    t = awb_high_cct_tuning_type{};
    // Sums: Sa class 0 (plus colour zone 0), Sb class 1, Sc class 2, Sd class 3.
    t.high_cct_mask[0][0] = 1u << 11;
    t.high_cct_mask[1][0] = 1u << 10;
    t.high_cct_mask[2][0] = 1u << 9;
    t.high_cct_mask[3][0] = 1u << 8;
    t.high_cct_enter_frames_a = t.high_cct_enter_frames_b = 1;
    t.high_cct_exit_frames_a = t.high_cct_exit_frames_b = 1;
    t.high_cct_ratio_low = 0.3f;
    t.high_cct_ratio_high = 0.6f;
    t.high_cct_gain_a[0] = 1.1f;
    t.high_cct_gain_a[1] = 0.9f;
    t.high_cct_gain_b[0] = t.high_cct_gain_b[1] = 1.0f;
    t.high_cct_exp_index[0] = 100;
    t.high_cct_exp_index[1] = 200;
    t.high_cct_lux[0] = 250.0f;
    t.high_cct_lux[1] = 300.0f;
    // Mode A: Sa > 10, Sb < 5, Sc < 5, Sd < 5; mode B: Sa + Sb > 10, Sb > 3, Sc, Sd < 5, Sc + Sd < 8.
    const float a[4] = {10.9f, 5, 5, 5};
    const float bl[5] = {10, 3, 5, 5, 8};
    const float c[4] = {1000, 0, 0, 0};
    std::memcpy(awb_->tuning.extreme_cct.table[0], a, sizeof(a));
    std::memcpy(awb_->tuning.extreme_cct.table[1], bl, sizeof(bl));
    std::memcpy(awb_->tuning.extreme_cct.table[2], c, sizeof(c));
    b.scene_switch_tuning.hysteresis_bypass = 1;
    b.current_exp_index = 300;
    awb_->lux_idx = 100.0f;
  }
  void Sums(int sa, int sb, int sc, int sd) {
    int32_t* cnt = bayer().locus_region_cnt;
    cnt[0] = sa;
    cnt[1] = sb;
    cnt[2] = sc;
    cnt[3] = sd;
  }
  float TargetRg() { return bayer().ref_rg[AWB_D75] * 1.1f; }
  float TargetBg() { return bayer().ref_bg[AWB_D75] * 0.9f; }
};

TEST_F(HighCctTest, ModeATakesD75ByExposureAndLux) {
  awb_bayer_struct_t& b = bayer();
  Sums(6, 1, 1, 1);
  b.outdoor_zone_counter[0] = 5;  // Sa 11, above 10 (the threshold 10.9 counts as 10)
  struct Case {
    int exp_index;
    float lux;
    float share_of_target;  // of the decision ratios moved to the target
    int decision;
  } cases[] = {
      {99, 100.0f, 0.0f, AWB_D65},     // below X1: no change
      {150, 100.0f, 0.5f, AWB_D75},    // between X1 and X2: the index is D75, the ratios half way
      {200, 249.0f, 1.0f, AWB_D75},    // from X2 below L1: the target
      {200, 275.0f, 0.5f, AWB_D65},    // between L1 and L2: half way, index kept
      {200, 300.0f, 0.0f, AWB_D65},    // from L2: no change
  };
  for (const Case& c : cases) {
    Frame();
    b.current_exp_index = c.exp_index;
    awb_->lux_idx = c.lux;
    awb_extreme_high_cct_heuristic(awb_.get());
    EXPECT_EQ(b.high_cct_sum[0], 11);
    EXPECT_EQ(b.high_cct_state_a, 1);
    EXPECT_EQ(b.heuristic_code_fourth, 17);
    EXPECT_EQ(b.decision_available, 1);
    EXPECT_EQ(b.decision, c.decision) << c.exp_index << " " << c.lux;
    const float w = c.share_of_target;
    EXPECT_NEAR(b.decision_rg, w * TargetRg() + (1 - w) * 0.5f, 1e-5) << c.exp_index << " " << c.lux;
    EXPECT_NEAR(b.decision_bg, w * TargetBg() + (1 - w) * 0.8f, 1e-5) << c.exp_index << " " << c.lux;
  }
}

TEST_F(HighCctTest, ModeBUsesTheHighCctAverageAndFailuresDropBothStates) {
  awb_bayer_struct_t& b = bayer();
  b.high_cct_avg_rg = 0.4f;
  b.high_cct_avg_bg = 0.9f;
  b.current_exp_index = 250;
  Sums(8, 4, 1, 1);  // not A (Sb 4 passes, Sa 8 not above 10); B: 12 > 10, 4 > 3, 2 < 8
  awb_extreme_high_cct_heuristic(awb_.get());
  EXPECT_EQ(b.high_cct_state_a, 0);
  EXPECT_EQ(b.high_cct_state_b, 1);
  EXPECT_EQ(b.heuristic_code_fourth, 18);
  EXPECT_FLOAT_EQ(b.decision_rg, 0.4f);
  EXPECT_FLOAT_EQ(b.decision_bg, 0.9f);
  // Both tests failing with the bypass: both states drop at once and nothing moves.
  b.high_cct_state_a = 1;
  Frame();
  Sums(0, 0, 9, 9);
  awb_extreme_high_cct_heuristic(awb_.get());
  EXPECT_EQ(b.high_cct_state_a, 0);
  EXPECT_EQ(b.high_cct_state_b, 0);
  EXPECT_EQ(b.heuristic_code_fourth, 0);
  EXPECT_EQ(b.decision_rg, 0.5f);
}

TEST_F(HighCctTest, ModeAClearsModeBsWindow) {
  awb_bayer_struct_t& b = bayer();
  b.scene_switch_tuning.hysteresis_bypass = 0;
  b.high_cct_tuning.high_cct_enter_frames_b = 16;
  Sums(8, 4, 1, 1);
  awb_extreme_high_cct_heuristic(awb_.get());  // a full window of B passes
  EXPECT_EQ(b.high_cct_state_b, 1);
  EXPECT_EQ(WindowOnes(9), 15);
  b.high_cct_tuning.high_cct_enter_frames_a = 16;
  Sums(11, 1, 1, 1);
  awb_extreme_high_cct_heuristic(awb_.get());
  EXPECT_EQ(b.high_cct_state_a, 1);
  EXPECT_EQ(b.high_cct_state_b, 0);
  EXPECT_EQ(WindowOnes(9), 0);
  EXPECT_EQ(WindowOnes(8), 15);
}

TEST_F(ExtremeSceneTest, EnvironmentRunsLowLightThenLowThenHighCct) {
  awb_bayer_struct_t& b = bayer();
  b.scene_switch_tuning.hysteresis_bypass = 1;
  LowCctTable();
  awb_->lux_idx = 50.0f;
  b.low_cct_tuning = awb_low_cct_tuning_type{};
  b.low_cct_tuning.low_cct_mask[2] = 1u;
  b.low_cct_tuning.low_cct_ratio_high = 0.6f;
  b.locus_region_cnt[35] = 40;
  b.valid_stat_cnt = 45;
  b.sgw_rg = b.ref_rg[AWB_H] + 0.01f;
  b.sgw_bg = b.ref_bg[AWB_H] - 0.01f;
  b.extreme_switch_tuning.lowlight_enable = 1;
  awb_extreme_environment_heuristic(awb_.get());
  EXPECT_EQ(b.heuristic_code_fourth, 20);
  Frame();
  b.extreme_switch_tuning.low_cct_enable = 1;
  awb_extreme_environment_heuristic(awb_.get());
  EXPECT_EQ(b.heuristic_code_fourth, 19) << "the low colour temperature overrules the low light";
  EXPECT_EQ(b.decision, AWB_H);
}

}  // namespace
}  // namespace awb_testing
