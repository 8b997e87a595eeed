// The special convergence algorithms and their place in the algorithm choice.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

namespace {

using aec_testing::TableCoreTest;

class SpecialConvTest : public TableCoreTest {
 protected:
  void SetUp() override {
    TableCoreTest::SetUp();
    std::vector<aec_exposure_entry_t> table(400);
    for (size_t i = 0; i < table.size(); ++i) {
      table[i].gain_q8 = 256;
      table[i].line_count = static_cast<uint32_t>(10 + i);
    }
    UseTable(table);
    aec_->history.reflect_delay = 2;
    aec_->conv_index_gain = 1.0f / std::log10(1.03f);
    aec_->conv_speed = 0.5f;
    aec_->tol_legacy = 4;
    aec_->tol_by_pct = 0;
    aec_->exp_index = 200;
    aec_->luma_ctrl.comp_target = 50.0f;
    aec_->luma_ctrl.luma_target = 50.0f;
    aec_->stats.frame_id = 40;
    aec_->fast_aec_num_entries = 400;  // fast start-up keeps the whole table
  }
  int32_t Steps(double target, double luma) const {
    return static_cast<int32_t>(std::trunc(std::log10(target / luma) * aec_->conv_index_gain));
  }
};

TEST_F(SpecialConvTest, AggressiveFirstFrameOverTheTargetStepsFromTheDefaultTargetTimesTwoPointThree) {
  auto& t = aec_->aggressive_aec_tuning;
  t.startup_skip = 2, t.skip = 1, t.luma_tol_perc = 0.1f, t.max_frames_conv = 6, t.min_settled_frames = 1;
  t.min_awb_settle_count = 3;
  aec_->aggressive_aec.first_frame = 1;
  aec_->luma_target_default = 60.0f;
  aec_->cur_luma = 240.0f;
  aec_process_aggressive_aec_convergence(aec_);
  const int32_t expected = static_cast<int32_t>(std::trunc(Steps(60.0, 240.0) * 2.3));
  EXPECT_LT(expected, Steps(50.0, 240.0));  // against the default target, then scaled
  EXPECT_EQ(aec_->exp_index, 200 + expected);
  EXPECT_EQ(aec_->aggressive_aec.first_frame, 0u);
  EXPECT_EQ(aec_->aggressive_switch_skip_cnt, 2u);  // the first-adjustment skip
  // The next two frames are skipped; the third adjusts without the first-frame factor.
  const int32_t after_first = aec_->exp_index;
  aec_process_aggressive_aec_convergence(aec_);
  aec_process_aggressive_aec_convergence(aec_);
  EXPECT_EQ(aec_->exp_index, after_first);
  aec_process_aggressive_aec_convergence(aec_);
  EXPECT_EQ(aec_->exp_index, after_first + Steps(50.0, 240.0));
  EXPECT_EQ(aec_->luma_settled, 0u);
  // Inside tolerance after the minimum frame count: settled.
  aec_->cur_luma = 52.0f;
  aec_->aggressive_switch_skip_cnt = 0;
  aec_process_aggressive_aec_convergence(aec_);
  EXPECT_EQ(aec_->luma_settled, 1u);
  // The frame budget settles even a luma that never converges.
  aec_->luma_settled = 0;
  aec_->cur_luma = 200.0f;
  aec_->aggressive_aec.frame_count = 5;
  aec_->aggressive_switch_skip_cnt = 1;
  aec_process_aggressive_aec_convergence(aec_);
  EXPECT_EQ(aec_->luma_settled, 1u);
}

TEST_F(SpecialConvTest, FastAecSkipsFramesAndItsFirstStepAtOneAndAHalfTargetsIsZero) {
  aec_->fast_aec.enable = 1;
  aec_->fast_aec.first_adjust = 1;
  aec_->fast_aec_tuning = {0, 3, 1, 2, 1};
  aec_->tol_by_pct = 1;
  aec_->tol_pct = 0.1f;
  aec_->ev_ratio = 1.0f;
  aec_->brightness_modifier = 0.0f;
  const float target = aec_process_calc_luma_target_for_fast_aec(aec_);
  ASSERT_GE(target, 3.0f);
  aec_->cur_luma = 1.5f * target;
  aec_process_fast_aec_convergence(aec_);
  EXPECT_EQ(aec_->exp_index, 200);  // m = trunc(0.5) = 0
  EXPECT_EQ(aec_->fast_aec.first_adjust, 0u);
  EXPECT_EQ(aec_->fast_aec.skip_count, 3u);
  // Three skipped frames record the step but do not apply it.
  aec_->cur_luma = 3.0f * target;
  for (int i = 0; i < 3; ++i) aec_process_fast_aec_convergence(aec_);
  EXPECT_EQ(aec_->exp_index, 200);
  EXPECT_EQ(static_cast<int32_t>(aec_->fast_aec.exp_adjust), Steps(target, 3.0 * target));
  aec_process_fast_aec_convergence(aec_);
  EXPECT_EQ(aec_->exp_index, 200 + Steps(target, 3.0 * target));
  EXPECT_EQ(aec_->fast_aec.skip_count, 1u);  // the later skip
  EXPECT_EQ(aec_->fast_aec.frame_count, 5u);
  // Two frames in tolerance reach the settled count.
  aec_->cur_luma = target;
  aec_->fast_aec.skip_count = 0;
  aec_process_fast_aec_convergence(aec_);
  EXPECT_EQ(aec_->luma_settled, 0u);
  aec_->fast_aec.skip_count = 0;
  aec_process_fast_aec_convergence(aec_);
  EXPECT_EQ(aec_->luma_settled, 1u);
}

TEST_F(SpecialConvTest, FastAecTargetAddsTheBrightnessModifierAndIsClamped) {
  aec_->ev_ratio = 1.0f;
  aec_->brightness_modifier = 500.0f;
  EXPECT_FLOAT_EQ(aec_process_calc_luma_target_for_fast_aec(aec_), 200.0f);
  aec_->brightness_modifier = -500.0f;
  EXPECT_FLOAT_EQ(aec_process_calc_luma_target_for_fast_aec(aec_), 3.0f);
  EXPECT_FLOAT_EQ(aec_->luma_ctrl.luma_target, 3.0f);
}

TEST_F(SpecialConvTest, AdvancedFastStepsByWindowAndFrameSkip) {
  aec_->fast_conv.tuning.last = 3;
  struct Case {
    float luma;
    uint32_t frame;
    int32_t step;
  } cases[] = {
      {53.0f, 4, 0},    // inside the window of 4: nothing, whatever the frame skip
      {58.0f, 3, 0},    // small tolerance: frame skip 2, frame 3 is a multiple of 3
      {58.0f, 4, 0},
      {300.0f, 5, 0},   // outside 4 W: every second frame
      {300.0f, 6, 0},
  };
  // The expected steps of the stepping cases.
  const double a_small = std::log10(50.0 / 58.0) * aec_->conv_index_gain;
  const double a_large = std::log10(50.0 / 300.0) * aec_->conv_index_gain;
  cases[1].step = static_cast<int32_t>(std::trunc(0.5 * a_small));
  if (cases[1].step == 0) cases[1].step = -1;
  cases[4].step = static_cast<int32_t>(std::trunc(0.5 * 0.45 * a_large));
  for (const Case& c : cases) {
    aec_->exp_index = 200;
    aec_->cur_luma = c.luma;
    aec_->proc_frame_count = c.frame;
    aec_process_adv_fast_convergence(aec_);
    EXPECT_EQ(aec_->exp_index, 200 + c.step) << c.luma << " frame " << c.frame;
  }
  EXPECT_LT(cases[4].step, 0);
}

TEST_F(SpecialConvTest, IrLevelTakesOverBeyondItsIndex) {
  aec_ir_mode_adapter ir{};
  ir.enable = 1;
  ir.ir_speed = 1.0f;
  ir.ir_level_min = 0;
  ir.ir_level_max = 10;
  ir.intensity_per_level = 0.5f;
  ir.ir_exp_index = 150;
  aec_->ir_ctrl.tuning = &ir;
  aec_->ir_active = 1;
  aec_->cur_luma = 50.0f;  // in tolerance: no step
  aec_->exp_index = 153;
  aec_->ir_level = 9;
  aec_process_ir_mode_smooth_convergence(aec_);
  EXPECT_EQ(aec_->ir_level, 10u);
  EXPECT_EQ(aec_->prev_ir_level, 9u);
  EXPECT_EQ(aec_->exp_index, 150);
  EXPECT_FLOAT_EQ(aec_->ir_intensity, 5.0f);
  // Below the index the level gives back first.
  aec_->exp_index = 146;
  aec_process_ir_mode_smooth_convergence(aec_);
  EXPECT_EQ(aec_->ir_level, 6u);
  EXPECT_EQ(aec_->exp_index, 150);
  // At the maximum level the index moves on.
  aec_->ir_level = 10;
  aec_->exp_index = 160;
  aec_process_ir_mode_smooth_convergence(aec_);
  EXPECT_EQ(aec_->exp_index, 160);
  // IR tuning off: the level and intensity clear.
  ir.enable = 0;
  aec_process_ir_mode_smooth_convergence(aec_);
  EXPECT_EQ(aec_->ir_level, 0u);
  EXPECT_EQ(aec_->prev_ir_level, 10u);
  EXPECT_FLOAT_EQ(aec_->ir_intensity, 0.0f);
}

TEST_F(SpecialConvTest, LedConvergenceHoldsWhenEveryCellIsInTheBrightMapAndStepsDownForANewHotCell) {
  auto& c = aec_->flash.tuning.led_conv;
  c.bright_luma = 200, c.luma_margin = 10, c.bright_sat = 0.5f, c.sat_margin = 0.1f;
  c.luma_limit = 40, c.step_limit = -2, c.speed = 1.0f;
  aec_->cur_luma = 120.0f;
  for (int i = 0; i < kAecFlashGrid; ++i) {
    aec_->flash.off_luma_grid[i] = 0.0f;
    aec_->hybrid_stats[i] = 250.0f;  // every cell hot with the LED on
  }
  for (int i = 0; i < kAecFlashGrid; i += 3) aec_->flash.off_luma_grid[i] = 220.0f;  // dilation covers the rest
  aec_->luma_settled_cnt = 0;
  for (int f = 0; f < 3; ++f) aec_process_led_convergence(aec_);
  EXPECT_EQ(aec_->exp_index, 200);
  EXPECT_EQ(aec_->luma_settled_cnt, 3u);
  // Only a corner bright without the LED: the hot cells outside its dilation step the exposure down,
  // limited by the reflect delay.
  for (int i = 0; i < kAecFlashGrid; ++i) aec_->flash.off_luma_grid[i] = 0.0f;
  aec_->flash.off_luma_grid[0] = 220.0f;
  aec_process_led_convergence(aec_);
  const int32_t q = std::min(Steps(50.0, 120.0), -2);
  const int32_t cap = static_cast<int32_t>(std::trunc(q / 2.0 - 0.5));
  EXPECT_EQ(aec_->exp_index, 200 + std::max(q, cap));
  EXPECT_LT(aec_->exp_index, 200);
  EXPECT_EQ(aec_->luma_settled_cnt, 3u);
}

TEST_F(SpecialConvTest, DualLedCalibrationRestartsDarkAndCapsAtTheFixedFpsIndex) {
  aec_->dual_led_calib.exp_index = 120;
  aec_->fix_fps_exp_index = 300;
  aec_->cur_luma = 4.0f;
  aec_process_dual_led_calib_convergence(aec_);
  EXPECT_EQ(aec_->exp_index, 120);
  aec_->cur_luma = 55.0f;
  aec_process_dual_led_calib_convergence(aec_);
  EXPECT_EQ(aec_->luma_settled, 1u);
  aec_->cur_luma = 10.0f;
  aec_->fix_fps_exp_index = 130;
  aec_process_dual_led_calib_convergence(aec_);
  EXPECT_EQ(aec_->exp_index, 130);
  EXPECT_EQ(aec_->luma_settled, 0u);
}

TEST_F(SpecialConvTest, TheChoiceReachesTheSpecialAlgorithms) {
  aec_->cur_luma = 120.0f;
  aec_->aggressive_aec.enable = 1;
  aec_->aggressive_aec_tuning.max_frames_conv = 100;
  aec_process_adjust_exposure(aec_);
  EXPECT_EQ(aec_->aggressive_aec.frame_count, 1u);
  aec_->aggressive_aec.enable = 0;
  aec_->fast_aec.enable = 1;
  aec_process_adjust_exposure(aec_);
  EXPECT_EQ(aec_->fast_aec.frame_count, 1u);
  aec_->fast_aec.enable = 0;
  aec_->flash.led_state = 2;
  aec_->proc_frame_count = 0;
  Logs();
  aec_process_adjust_exposure(aec_);
  const std::vector<std::string> lines = Logs();
  auto logged = [&](const std::string& part) {
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(logged("invalid state: op_mode("));
  EXPECT_TRUE(logged("aec->flash.led_state=2"));  // advanced fast convergence ran
  // The pre-flash state runs LED convergence.
  aec_->flash.led_state = 1;
  Logs();
  aec_process_adjust_exposure(aec_);
  EXPECT_TRUE(LoggedPart("final_exp_idx_adj"));
}

}  // namespace
