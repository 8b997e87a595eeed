// Frame skipping: the dynamic skip's arming, decision and resets, the event-driven skip check, and the
// skip through the frame loop.
#include <gtest/gtest.h>

#include <memory>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

namespace {

using aec_testing::CoreTest;
using aec_testing::InputList;

class FrameSkipTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    aec_->dfs.enable = 1;
    aec_->dfs.min_fps = 15;
    aec_->dfs.max_skip = 2;
    aec_->dfs.exp_range_thresh = 3.0f;
    aec_->sensor.preview_fps_q8 = 30 * 256;
    aec_->luma_settled = 1;
    aec_->stream_on_skip_cnt = 0;
  }
  void Arm(int32_t exp_index) {
    output_->exp_index = static_cast<uint32_t>(exp_index);
    aec_process_configure_dynamic_frame_skip(aec_, output_.get());
  }
  int Process() {
    InputList().Build(&input_->info);
    return aec_process(aec_, input_.get(), output_.get());
  }
  std::unique_ptr<aec_core_input_type> input_ = std::make_unique<aec_core_input_type>();
  std::unique_ptr<aec_core_output_type> output_ = std::make_unique<aec_core_output_type>();
};

TEST_F(FrameSkipTest, TwoStableEvaluationsArmTheSkipForMaxSkipFrames) {
  for (int i = 0; i < 4; ++i) Arm(100);
  EXPECT_EQ(aec_->dfs.settle_count, 0u);  // four indices known: not evaluated
  Arm(101);
  EXPECT_EQ(aec_->dfs.settle_count, 1u);
  EXPECT_EQ(aec_->dfs.skip_count, 0u);
  Arm(102);
  EXPECT_EQ(aec_->dfs.skip_count, 2u);
  EXPECT_EQ(aec_process_dfs_is_frame_to_skip(aec_), 1);
  EXPECT_EQ(aec_process_dfs_is_frame_to_skip(aec_), 1);
  EXPECT_EQ(aec_process_dfs_is_frame_to_skip(aec_), 0);
  // A range equal to the threshold is not stable and clears both counts.
  Arm(103);  // ring 100 101 102 103 100 ... range 3
  Arm(100);
  EXPECT_EQ(aec_->dfs.settle_count, 0u);
  EXPECT_EQ(aec_->dfs.skip_count, 0u);
  // Unsettled: reset as well.
  aec_->dfs.settle_count = 1;
  aec_->luma_settled = 0;
  Arm(100);
  EXPECT_EQ(aec_->dfs.settle_count, 0u);
}

TEST_F(FrameSkipTest, TheDecisionResetsForLowFpsLedEstimationAndCalibration) {
  struct Case {
    uint32_t fps_q8, min_fps, led_state, est_valid, calib;
    int skip;
  } cases[] = {
      {7654, 30, 0, 0, 0, 0},  // 29.9 fps truncates to 29
      {7680, 30, 0, 0, 0, 1},
      {7680, 15, 1, 0, 0, 0},
      {7680, 15, 0, 1, 0, 0},
      {7680, 15, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    aec_->sensor.preview_fps_q8 = c.fps_q8;
    aec_->dfs.min_fps = c.min_fps;
    aec_->flash.led_state = c.led_state;
    aec_->flash.est_valid = c.est_valid;
    aec_->led_cal.is_calib_mode = c.calib;
    aec_->dfs.skip_count = 2;
    aec_->dfs.settle_count = 2;
    EXPECT_EQ(aec_process_dfs_is_frame_to_skip(aec_), c.skip) << c.fps_q8 << " " << c.led_state;
    EXPECT_EQ(aec_->dfs.settle_count, c.skip == 1 ? 2u : 0u);
  }
}

TEST_F(FrameSkipTest, DisabledChangesNothing) {
  aec_->dfs.enable = 0;
  aec_->dfs.skip_count = 2;
  aec_->dfs.settle_count = 1;
  for (int i = 0; i < 6; ++i) Arm(100);
  EXPECT_EQ(aec_->dfs.hist_count, 0u);
  EXPECT_EQ(aec_->dfs.hist_pos, 0u);
  EXPECT_EQ(aec_process_dfs_is_frame_to_skip(aec_), 0);
  EXPECT_EQ(aec_->dfs.skip_count, 2u);
  EXPECT_EQ(aec_->dfs.settle_count, 1u);
}

TEST_F(FrameSkipTest, EventCountersSkipTheAdjustment) {
  // The first three frames with the LED on are skipped, the fourth is not.
  aec_->flash.led_state = 1;
  aec_->led_skip_cnt = 0;
  int skips[4];
  for (int& s : skips) s = aec_process_check_skip_needed(aec_);
  EXPECT_EQ(skips[0] + skips[1] + skips[2], 3);
  EXPECT_EQ(skips[3], 0);
  EXPECT_EQ(aec_->led_skip_cnt, 4u);
  // Each counter skips as long as it counts down.
  aec_->flash.led_state = 0;
  aec_->manual_skip = 1;
  aec_->ir_switch_skip_cnt = 2;
  EXPECT_EQ(aec_process_check_skip_needed(aec_), 1);
  EXPECT_EQ(aec_process_check_skip_needed(aec_), 1);
  EXPECT_EQ(aec_process_check_skip_needed(aec_), 0);
  EXPECT_EQ(aec_->manual_skip, 0u);
  EXPECT_EQ(aec_->ir_switch_skip_cnt, 0);
  // The EV-change skip is dropped while aggressive start-up runs.
  aec_->ev_change_skip_cnt = 5;
  aec_->aggressive_aec.enable = 1;
  EXPECT_EQ(aec_process_check_skip_needed(aec_), 0);
  EXPECT_EQ(aec_->ev_change_skip_cnt, 0u);
  // Leaving aggressive start-up skips its switch frames.
  aec_->aggressive_aec.enable = 0;
  aec_->aggressive_switch_skip_cnt = 1;
  Logs();
  EXPECT_EQ(aec_process_check_skip_needed(aec_), 1);
  EXPECT_TRUE(LoggedPart("Skip for Aggressive AEC to normal AEC algo switch"));
  // Locked with the LED off: every frame.
  aec_->lock.user = 1;
  EXPECT_EQ(aec_process_check_skip_needed(aec_), 1);
  EXPECT_EQ(aec_process_check_skip_needed(aec_), 1);
  aec_->lock.user = 0;
  // LED calibration: whatever the counters say.
  aec_->led_cal.is_calib_mode = 1;
  EXPECT_EQ(aec_process_check_skip_needed(aec_), 1);
}

TEST_F(FrameSkipTest, ASkippedFrameStillPacksButDoesNotRearmTheSkip) {
  aec_->op_mode = 2;
  aec_->exp_index = 120;
  input_->stats.frame_id = 1;
  input_->stats.invalid = 1;
  // Statistics marked invalid: each frame keeps its exposure and reaches the arming.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Process(), 0);
  EXPECT_EQ(aec_->dfs.skip_count, 2u);
  Logs();
  const uint32_t pos = aec_->dfs.hist_pos;
  aec_->exp_index = 121;  // the packed output follows the core even on a skipped frame
  output_->exp_index = 0;
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(output_->exp_index, 121u);
  EXPECT_FALSE(LoggedPart("Error: invalid stats"));  // the frame's processing did not run
  EXPECT_EQ(aec_->dfs.hist_pos, pos);
  EXPECT_EQ(aec_->dfs.skip_count, 1u);
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(aec_->dfs.skip_count, 0u);
  Logs();
  ASSERT_EQ(Process(), 0);  // processed again
  EXPECT_TRUE(LoggedPart("Error: invalid stats"));
  EXPECT_EQ(aec_->dfs.hist_pos, (pos + 1) % 5);
}

TEST_F(FrameSkipTest, APreFlashIsStoredOnceTheLedFramesPassedAndLedConvergenceSettled) {
  // Every cell bright without the LED: LED convergence holds and counts settled frames.
  for (int i = 0; i < kAecFlashGrid; ++i) aec_->flash.off_luma_grid[i] = 255.0f;
  aec_->flash.tuning.led_conv.bright_luma = 200;
  aec_->flash.led_state = 1;
  aec_->led_skip_cnt = 0;
  aec_->luma_settled_cnt = 0;
  aec_->cur_luma = 80.0f;
  aec_->flash.luma_on = 0.0f;
  aec_->exp_tbl_val = 100;
  aec_->exp_index = 50;
  for (int frame = 1; frame <= 4; ++frame) {
    const int skip = aec_process_check_skip_needed(aec_);
    if (skip == 0) aec_process_led_convergence(aec_);
    aec_process_check_luma_settle(aec_);
    EXPECT_EQ(aec_->flash.luma_on, 0.0f) << frame;  // not stored yet
  }
  EXPECT_EQ(aec_->led_skip_cnt, 4u);
  EXPECT_EQ(aec_->luma_settled_cnt, 1u);
  for (int frame = 5; frame <= 6; ++frame) {
    EXPECT_EQ(aec_process_check_skip_needed(aec_), 0);
    aec_process_led_convergence(aec_);
    aec_process_check_luma_settle(aec_);
  }
  EXPECT_EQ(aec_->luma_settled_cnt, 3u);
  EXPECT_FLOAT_EQ(aec_->flash.luma_on, 80.0f);  // the pre-flash measurement was stored
}

}  // namespace
