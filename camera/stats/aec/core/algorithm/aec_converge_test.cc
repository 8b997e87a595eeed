// Exposure state predicates, frame-history lookups, smooth convergence, the exposure update from the
// index, the settle check and the history ring of the exposure core.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_set.h"
#include "camera/stats/aec/core/algorithm/aec_set_tuning.h"

namespace {

using aec_testing::CoreTest;

class ConvergeTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // 500 entries, each 3 % brighter: gain 1.0 up to 8.0 over lines 100 .. 3000.
    aec_->exp_tbl_val = 500;
    for (int i = 0; i < 500; ++i) {
      const double exposure = 100.0 * std::pow(1.03, i);
      const uint32_t lines = static_cast<uint32_t>(std::min(exposure, 3000.0));
      const double gain = std::min(exposure / lines, 8.0);
      aec_->exp_table[i].gain_q8 = static_cast<uint16_t>(gain * 256.0 + 0.5);
      aec_->exp_table[i].line_count = lines;
    }
    aec_->sensor.pixel_clock = 100000000;   // 10 us per line
    aec_->sensor.pixel_clock_per_line = 1000;
    aec_->sensor.preview_binning = 1;
    aec_->sensor.preview_fps_q8 = 30 * 256;
    aec_->min_fps_q8 = 15 * 256;
    aec_->history.reflect_delay = 2;
    aec_->conv_index_gain = 1.0f / std::log10(1.03f);
    aec_->conv_speed = 0.5f;
    aec_->tol_legacy = 4;
    aec_->tol_by_pct = 0;
    aec_->startup_conv_active = 0;
    aec_->exp_index = 200;
    aec_->luma_ctrl.comp_target = 50.0f;
    aec_->stats.frame_id = 40;
  }
  void History(uint32_t slot, uint32_t frame_id, int32_t adjust, float luma) {
    aec_frame_history_entry_t& e = aec_->history.entries[slot];
    e.frame_id = frame_id;
    e.exp_index_adjust = adjust;
    e.luma = luma;
  }
};

TEST_F(ConvergeTest, ToleranceTestsAreInclusiveInsideAndStrictBelow) {
  struct Case {
    float luma, target, ratio;
    uint16_t tol;
    int by_ratio, in, below;
  } cases[] = {
      {60.0f, 50.0f, 0.0f, 10, 0, 1, 0},  {40.0f, 50.0f, 0.0f, 10, 0, 1, 0},  {39.9f, 50.0f, 0.0f, 10, 0, 0, 1},
      {60.1f, 50.0f, 0.0f, 10, 0, 0, 0},  {48.0f, 64.0f, 0.25f, 0, 1, 1, 0},  {47.0f, 64.0f, 0.25f, 0, 1, 0, 1},
      {80.0f, 64.0f, 0.25f, 0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.luma << " vs " << c.target);
    EXPECT_EQ(aec_process_is_luma_in_tolerance(c.luma, c.target, c.ratio, c.tol, c.by_ratio), c.in);
    EXPECT_EQ(aec_process_is_luma_below_tolerance(c.luma, c.target, c.ratio, c.tol, c.by_ratio), c.below);
  }
  Logs();
  EXPECT_EQ(aec_process_is_luma_in_tolerance(0.0f, 0.0f, 0.1f, 10, 0), 0);
  EXPECT_TRUE(Logged("Luma target (0.000000) must be positive!"));
  EXPECT_EQ(aec_process_is_luma_below_tolerance(0.0f, 0.0f, 0.1f, 10, 1), 0);
}

TEST_F(ConvergeTest, ExhaustionCountsTheTruncatedAdrcShareOnlyWhileAdrcIsOn) {
  aec_->exp_index = 498;  // one before the last entry
  aec_->hist_ctrl.adrc_index = 1.7f;
  aec_->hist_ctrl.tuning.enable = 1;
  aec_->hist_ctrl.tuning.adrc_tuning_enable = 1;
  aec_->adrc_feature_enable = 1;
  EXPECT_EQ(aec_process_is_adrc_enabled(aec_), 1u);
  EXPECT_EQ(aec_process_is_luma_exhausted_below_tolerance(aec_, 30.0f, 50.0f, 0.0f, 4, 0), 1);
  EXPECT_EQ(aec_process_is_luma_exhausted_below_tolerance(aec_, 48.0f, 50.0f, 0.0f, 4, 0), 0);  // not below
  aec_->iso_mode = 2;  // manual ISO turns ADRC off
  EXPECT_EQ(aec_process_is_adrc_enabled(aec_), 0u);
  EXPECT_EQ(aec_process_is_luma_exhausted_below_tolerance(aec_, 30.0f, 50.0f, 0.0f, 4, 0), 0);
  aec_->sensor_hdr_enable = 1;  // in-sensor HDR always counts as ADRC
  EXPECT_EQ(aec_process_is_adrc_enabled(aec_), 1u);
}

TEST_F(ConvergeTest, TheAfLockIsReleasedByShakeOrAFarLumaOnlyUnderBayerMetering) {
  struct Case {
    uint32_t stats_mode, op_mode;
    float gyro, luma;
    uint32_t af_after;
    int locked;
  } cases[] = {
      {1, 2, 0.6f, 50.0f, 0, 0},  // 1.08 > 1: released
      {2, 2, 0.6f, 50.0f, 1, 1},  // grid metering keeps it
      {1, 2, 0.1f, 50.0f, 1, 1},  // still, near the target
      {1, 2, 0.1f, 70.0f, 0, 0},  // 20 from the target
      {2, 4, 0.1f, 50.0f, 1, 0},  // video: the AF lock alone never locks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.stats_mode << " op " << c.op_mode << " luma " << c.luma);
    aec_->lock.af = 1;
    aec_->stats_mode = c.stats_mode;
    aec_->op_mode = c.op_mode;
    aec_->gyro.angular_velocity[0] = aec_->gyro.angular_velocity[1] = aec_->gyro.angular_velocity[2] = c.gyro;
    aec_->cur_luma = c.luma;
    EXPECT_EQ(aec_process_is_locked(aec_), c.locked);
    EXPECT_EQ(aec_->lock.af, c.af_after);
  }
  aec_->lock.af = 0;
  aec_->lock.longshot = 1;
  EXPECT_EQ(aec_process_is_locked(aec_), 1);
}

TEST_F(ConvergeTest, ThePendingLongShotExposureIsAppliedOnceLongShotIsEnabled) {
  aec_longshot_info_t& ls = aec_->longshot_info;
  ls = {321, 2.5f, 1200, 310.0f, 640.0f, 1.5f, 2.5f, 3.5f, 0};
  struct Case {
    uint32_t state, enable, zsl, lock_value;
    uint32_t state_after, lock_after;
    int32_t index_after;
  };
  const Case cases[] = {
      {0, 1, 0, 0, 0, 0, 200},  // idle: nothing
      {1, 0, 0, 0, 1, 0, 200},  // pending, long shot off: waits
      {1, 1, 0, 0, 2, 1, 321},  // applied and locked
      {1, 1, 1, 0, 2, 0, 321},  // zero-shutter lag: the record's lock value
      {1, 1, 1, 1, 2, 1, 321},
      {2, 1, 0, 0, 2, 0, 200},  // already applied: nothing again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " enable " << c.enable << " zsl " << c.zsl);
    aec_->exp_index = 200;
    aec_->lock.longshot = 0;
    aec_->longshot.state = c.state;
    aec_->longshot.enable = c.enable;
    aec_->zsl_op = c.zsl;
    ls.lock_value = c.lock_value;
    aec_process_handle_longshot_state(aec_);
    EXPECT_EQ(aec_->longshot.state, c.state_after);
    EXPECT_EQ(aec_->lock.longshot, c.lock_after);
    EXPECT_EQ(aec_->exp_index, c.index_after);
  }
  EXPECT_EQ(aec_->flash.flash_exp_index, 321);
  EXPECT_EQ(aec_->gain, 2.5f);
  EXPECT_EQ(aec_->line_count, 1200u);
  EXPECT_EQ(aec_->lux_idx, 310.0f);
  EXPECT_EQ(aec_->current_sensitivity, 640.0f);
  EXPECT_EQ(aec_->flash.sens_off, 1.5f);
  EXPECT_EQ(aec_->flash.sens_low, 2.5f);
  EXPECT_EQ(aec_->flash.sens_high, 3.5f);
  Logs();
  aec_->longshot.state = 7;
  aec_process_handle_longshot_state(aec_);
  EXPECT_TRUE(Logged("Incorrect state."));
  EXPECT_EQ(aec_->longshot.state, 7u);

  // The set request enables long shot and applies a pending record at once.
  aec_->exp_index = 200;
  aec_->longshot.state = 1;
  aec_->longshot.enable = 0;
  aec_->zsl_op = 0;
  aec_core_set_param_type set{};
  set.type = AEC_SET_LONGSHOT_ENABLE;
  set.u.u32 = 1;
  aec_set_param(aec_, &set);
  EXPECT_EQ(aec_->longshot.state, 2u);
  EXPECT_EQ(aec_->exp_index, 321);
  // An applied record holds the exposure locked: the frame does not converge away from it.
  EXPECT_EQ(aec_process_is_locked(aec_), 1);
}

TEST_F(ConvergeTest, TouchEvVerdictWaitsOnSettledFramesThenJudgesTheLumaMovement) {
  aec_touch_adapter tuning{};
  tuning.i24 = 1;
  tuning.i28 = 6;           // largest change from the previous frame
  tuning.f32_[0] = 0.1f;    // deviation from the average: a tenth of it ...
  tuning.f32_[1] = 3.0f;    // ... and at most 3
  aec_set_parse_touch_tuning(&aec_->touch_ev, &tuning);
  ASSERT_EQ(aec_->touch_ev.check_enable, 1u);
  // Recent frames: average 50, the previous one 52.
  History(0, 37, 0, 48.0f);
  History(1, 38, 0, 50.0f);
  History(2, 39, 0, 52.0f);
  aec_->history.write_idx = 3;
  aec_->history.count = 3;
  struct Case {
    uint32_t skip, settled;
    float luma;
    float avg_dev_max;
    uint32_t result, skip_after;
  };
  const Case cases[] = {
      {2, 1, 50.0f, 3.0f, 0, 1},  // a touch waits on settled frames
      {2, 0, 50.0f, 3.0f, 2, 2},  // not settled: judged, the wait stays
      {0, 1, 50.0f, 3.0f, 2, 0},  // stable
      {0, 1, 59.0f, 3.0f, 1, 0},  // jumped by 7 from the previous frame
      {0, 1, 54.0f, 3.0f, 1, 0},  // 2 from the previous, 4 from the average: beyond the cap of 3
      {0, 1, 54.0f, 10.0f, 2, 0}, // cap 10: the tenth of the average (5) limits, 4 is within
      {0, 1, 56.0f, 10.0f, 1, 0}, // 6 beyond the tenth of the average
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "skip " << c.skip << " luma " << c.luma << " cap " << c.avg_dev_max);
    aec_->touch_ev.skip_count = c.skip;
    aec_->touch_ev.tuning.avg_dev_max = c.avg_dev_max;
    aec_->luma_settled = c.settled;
    aec_->cur_luma = c.luma;
    aec_process_check_touch_ev_result(aec_);
    EXPECT_EQ(aec_->touch_ev.result, c.result);
    EXPECT_EQ(aec_->touch_ev.skip_count, c.skip_after);
  }
  // The verdict is what the output reports.
  auto out = std::make_unique<aec_core_output_type>();
  aec_process_pack_output(aec_, out.get());
  EXPECT_EQ(out->touch_ev_status, 1u);
  // A tuning without the check leaves it off.
  tuning.i24 = 0;
  aec_set_parse_touch_tuning(&aec_->touch_ev, &tuning);
  EXPECT_EQ(aec_->touch_ev.check_enable, 0u);
}

TEST_F(ConvergeTest, EmptyHistoryAnswersNeutralValuesAndTheCurrentExposure) {
  aec_->drc_gain = 1.5f;
  EXPECT_EQ(aec_process_get_previous_luma(aec_), 0.0f);
  EXPECT_EQ(aec_process_get_previous_luma_average(aec_, 8), 0.0f);
  EXPECT_EQ(aec_process_get_unreflected_exp_index_adjust(aec_), 0);
  EXPECT_EQ(aec_process_get_previous_exp_index_adjust(aec_), 0);
  EXPECT_EQ(aec_process_get_previous_hist_luma_avg(aec_), 0.0f);
  Logs();
  EXPECT_EQ(aec_process_get_matching_index_from_history(aec_, 40), 200);
  EXPECT_TRUE(Logged("history search unsuccessful! "));
  EXPECT_EQ(aec_process_get_matching_drc_gain_from_history(aec_, 40), 1.5f);
}

TEST_F(ConvergeTest, TheRingKeepsTenFramesAndTheLookupsReadItBackwards) {
  for (uint32_t f = 1; f <= 12; ++f) {
    aec_->stats.frame_id = f;
    aec_->exp_index_saved = aec_->exp_index;
    aec_->exp_index += 1;
    aec_->cur_luma = static_cast<float>(f);
    aec_process_save_current_frame_history(aec_);
  }
  EXPECT_EQ(aec_->history.count, 10u);
  EXPECT_EQ(aec_->history.write_idx, 2u);
  aec_->stats.frame_id = 13;
  EXPECT_EQ(aec_process_get_previous_luma(aec_), 12.0f);
  EXPECT_EQ(aec_process_get_previous_exp_index_adjust(aec_), 1);
  EXPECT_FLOAT_EQ(aec_process_get_previous_luma_average(aec_, 4), (12.0f + 11.0f + 10.0f + 9.0f) / 4.0f);
  // Frames 12 and 11 lie within the delay of 3: not yet in the statistics of frame 13.
  aec_->history.reflect_delay = 3;
  EXPECT_EQ(aec_process_get_unreflected_exp_index_adjust(aec_), 2);
  EXPECT_EQ(aec_process_get_matching_index_from_history(aec_, 13), 210);  // frame 10's index
  // A statistics id that jumped by 2: the newest entry is not the previous frame.
  aec_->stats.frame_id = 14;
  EXPECT_EQ(aec_process_get_previous_exp_index_adjust(aec_), 0);
}

TEST_F(ConvergeTest, FastSmoothFirstStepAtHalfTheTargetAndTheForcedSingleStep) {
  aec_->luma_settled_cnt = 1;  // tuned tolerance
  aec_->cur_luma = 25.0f;
  aec_process_fast_smooth_convergence(aec_);
  // a = log10(2) / log10(1.03) = 23.45; (a - 0) x 0.5 = 11.7 -> 11; the cap a / 2 = 11 does not bite.
  EXPECT_EQ(aec_->exp_index, 211);
  EXPECT_EQ(aec_->luma_settled_cnt, 0u);
  // One luma step outside tolerance: the computed step is 0, yet it moves by one.
  aec_->exp_index = 200;
  aec_->cur_luma = 54.5f;
  aec_process_fast_smooth_convergence(aec_);
  EXPECT_EQ(aec_->exp_index, 199);
  // With a change not yet reflected the pending part is subtracted, and no forced step is taken.
  History(0, 39, -1, 54.5f);
  aec_->history.write_idx = 1;
  aec_->history.count = 1;
  aec_->exp_index = 200;
  aec_process_fast_smooth_convergence(aec_);
  EXPECT_EQ(aec_->exp_index, 200);
}

TEST_F(ConvergeTest, FastSmoothWidensOrNarrowsTheToleranceForTheFrameOnly) {
  aec_->luma_settled_cnt = 0;
  aec_->cur_luma = 53.0f;  // inside the tuned 4, outside the halved 2
  aec_process_fast_smooth_convergence(aec_);
  EXPECT_EQ(aec_->exp_index, 199);
  EXPECT_EQ(aec_->tol_legacy, 4u);
  aec_->hist_bg = 3.0f;  // colour change: tripled to 12, so 60 is inside
  aec_->cur_luma = 60.0f;
  aec_->exp_index = 200;
  aec_process_fast_smooth_convergence(aec_);
  EXPECT_EQ(aec_->exp_index, 200);
  EXPECT_EQ(aec_->luma_settled_cnt, 1u);
  for (int i = 0; i < 5; ++i) {
    aec_->luma_settled_cnt = 0;
    aec_process_fast_smooth_convergence(aec_);
  }
  EXPECT_EQ(aec_->tol_legacy, 4u);
  EXPECT_EQ(aec_->exp_index, 200);
}

TEST_F(ConvergeTest, SlowSmoothNeverStepsAcrossTheTarget) {
  aec_slow_conv_adapter& t = aec_->slow_conv.tuning;
  t.w[0] = 1;
  t.f32_ = 30.0f;          // reference fps
  t.blended[0] = 4.0f;     // dark, bright, regular steps
  t.blended[1] = 4.0f;
  t.blended[2] = 4.0f;
  t.blended[3] = 0.5f;     // dark ratio
  t.blended[4] = 0.5f;     // bright ratio
  t.f56 = 2.0f;
  aec_->conv_speed_scale = 1.0f;
  aec_->conv_speed_scale_last = 1.0f;
  aec_->screen.regular_count = 100;
  aec_->cur_luma = 20.0f;
  aec_process_slow_smooth_convergence(aec_);
  EXPECT_EQ(aec_->exp_index, 204);  // far below: the whole raw step
  aec_->exp_index = 200;
  aec_->history.reflect_delay = 4;
  History(0, 39, 40, 20.0f);  // 20 x 1.03^40 = 65 lies beyond the target
  aec_->history.write_idx = 1;
  aec_->history.count = 1;
  aec_process_slow_smooth_convergence(aec_);
  EXPECT_EQ(aec_->exp_index, 200);
  // Above the target within the bright ratio: a scaled step down, at least one.
  History(0, 0, 0, 0.0f);
  aec_->cur_luma = 60.0f;
  aec_process_slow_smooth_convergence(aec_);
  EXPECT_LT(aec_->exp_index, 200);
  EXPECT_GE(aec_->exp_index, 196);
}

TEST_F(ConvergeTest, AsdOffsetBySeverityAndSkippedFrames) {
  aec_->asd.word0 = 1;
  aec_->asd.word2 = 20;
  aec_->conv_tuning.asd_cap_first = 100;
  aec_->conv_tuning.asd_cap_second = 50.0f;
  aec_->cur_luma = 20.0f;
  struct Case {
    uint32_t severity;
    int32_t offset;
  } cases[] = {{0, 20}, {19, 20}, {20, 20}, {52, 10}, {84, 0}, {85, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.severity);
    aec_->asd.word6 = c.severity;
    aec_->skip_needed = 1;
    aec_process_adjust_exposure(aec_);
    EXPECT_EQ(aec_->asd_luma_offset, c.offset);
    EXPECT_FLOAT_EQ(aec_->luma_ctrl.comp_target, aec_->luma_ctrl.luma_target + static_cast<float>(c.offset));
    EXPECT_EQ(aec_->max_asd_luma_offset, 100);
    // Skipped: no algorithm ran and the flag is cleared.
    EXPECT_EQ(aec_->skip_needed, 0u);
    EXPECT_EQ(aec_->exp_index, 200);
  }
  aec_->asd.word6 = 0;
  aec_->conv_tuning.asd_cap_first = 5;
  aec_->skip_needed = 1;
  aec_process_adjust_exposure(aec_);
  EXPECT_EQ(aec_->asd_luma_offset, 5);
}

TEST_F(ConvergeTest, AdrcConvergenceFollowsTheSmoothCaseWithTheLedOffAndSetsTheDrcGain) {
  aec_->hist_ctrl.tuning.enable = 1;
  aec_->hist_ctrl.tuning.adrc_tuning_enable = 1;
  aec_->hist_ctrl.tuning.num_lux_zones = 1;
  aec_->hist_ctrl.tuning.zones[0].adrc_conv_rate = 1.0f;
  aec_->adrc_feature_enable = 1;
  aec_->op_mode = 2;
  aec_->stats_mode = 1;
  aec_->cur_luma = 50.0f;
  struct Case {
    uint32_t led_state;
    uint32_t feature;
    float adrc_after;
    float drc_gain;
  } cases[] = {
      {0, 1, 10.0f, std::pow(1.03f, 10.0f)},  // fast smooth case, LED off: the share moves to the target
      {1, 1, 0.0f, 1.0f},                     // LED on: no ADRC convergence
      {0, 0, 0.0f, 1.0f},                     // ADRC off: the DRC gain is 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "led " << c.led_state << " adrc " << c.feature);
    aec_->flash.led_state = c.led_state;
    aec_->adrc_feature_enable = c.feature;
    aec_->hist_ctrl.adrc_target_index = 10.0f;
    aec_->hist_ctrl.adrc_index = 0.0f;
    aec_->hist_ctrl.adrc_index_adjust = 0.0f;
    aec_->exp_index = 200;
    aec_process_adjust_exposure(aec_);
    EXPECT_EQ(aec_->hist_ctrl.adrc_index, c.adrc_after);
    EXPECT_NEAR(aec_->drc_gain, c.drc_gain, 1e-4f);
    aec_process_save_current_frame_history(aec_);
    const auto& e = aec_->history.entries[(aec_->history.write_idx + 9) % 10];
    EXPECT_EQ(e.adrc_index_adjust, c.adrc_after);
    EXPECT_NEAR(e.drc_gain, c.drc_gain, 1e-4f);
  }
}

// Automatic exposure with motion compensation on: the statistics' measure of scene motion is taken
// (and traced) only while no touch or face region steers the metering, and whatever it reads, the
// exposure the update leaves is the gyro compensation's alone.
TEST_F(ConvergeTest, ExposureUpdateReadsTheStatisticsMotionWithoutMovingTheExposure) {
  aec_->motion_comp.enable = 1;
  aec_->motion_tuning.enable = 1;
  aec_->exp_tbl_size = 500;  // the gyro step's maximum gain is the table's last
  aec_->lux_idx = 400.0f;
  aec_->antibanding = 0;
  aec_->exp_index = 150;  // 3000 lines at gain 2.8: room for the gyro's gain
  const struct {
    const char* name;
    float motion;
    uint32_t roi;
    uint32_t face;
    float gyro;
    bool traced;
  } cases[] = {
      {"still scene", 0.0f, 0, 0, 0.0f, true},
      {"moving scene", 80.0f, 0, 0, 0.0f, true},
      {"moving scene, moving camera", 80.0f, 0, 0, 1.0f, true},
      {"touch region", 80.0f, 1, 0, 0.0f, false},
      {"face", 80.0f, 0, 1, 0.0f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (float& m : aec_->motion_hist) m = c.motion;
    aec_->roi.enable = c.roi;
    aec_->fd_status = c.face;
    aec_->gyro.angular_velocity[0] = c.gyro;
    aec_->motion_comp.tf_etto = 1.0f;
    Logs();
    aec_process_update_exposure_params(aec_);
    bool traced = false;
    for (const auto& l : Logs()) traced |= l.rfind("stats motion ", 0) == 0;
    EXPECT_EQ(traced, c.traced);
    // The same frame with the gyro step alone (motion compensation's statistics reading cleared).
    const float gain = aec_->gain;
    const uint32_t lines = aec_->line_count;
    for (float& m : aec_->motion_hist) m = 0.0f;
    aec_->motion_comp.tf_etto = 1.0f;
    aec_process_update_exposure_params(aec_);
    EXPECT_EQ(aec_->gain, gain);
    EXPECT_EQ(aec_->line_count, lines);
    if (c.gyro > 0.0f) {
      EXPECT_LT(lines, aec_->exp_table[150].line_count);  // the gyro step did act
    }
  }
}

TEST_F(ConvergeTest, ExposureUpdateLimitsAndTheIndexCorrection) {
  aec_->exp_table[0].gain_q8 = 200;  // below 1.0: the minimum gain is still 1.0
  aec_->exp_index = 0;
  aec_process_update_exposure_params(aec_);
  EXPECT_EQ(aec_->gain, 1.0f);
  EXPECT_EQ(aec_->line_count, 100u);
  EXPECT_NEAR(aec_->exp_time, 0.001f, 1e-6f);
  // Entry 480 (3000 lines) fits 15 fps; a minimum of 60 fps allows 1667 lines, so the gain rises to
  // keep the product and stops at the table's maximum.
  aec_->exp_index = 480;
  const double wanted = aec_->exp_table[480].gain_q8 / 256.0 * aec_->exp_table[480].line_count;
  aec_->min_fps_q8 = 60 * 256;
  aec_process_update_exposure_params(aec_);
  EXPECT_EQ(aec_->line_count, 1667u);
  EXPECT_EQ(aec_->gain, aec_->exp_table[499].gain_q8 / 256.0f);
  EXPECT_LT(aec_->gain * aec_->line_count, wanted);
  EXPECT_EQ(aec_->base_line_count, 1667u);
  // The result is far below the entry's sensitivity: the index follows.
  EXPECT_LT(aec_->exp_index, 480);
  // Without a positive minimum rate the table's line count stays, with an error line.
  aec_->min_fps_q8 = 0;
  aec_->exp_index = 300;
  Logs();
  aec_process_update_exposure_params(aec_);
  EXPECT_EQ(aec_->line_count, aec_->exp_table[300].line_count);
  EXPECT_EQ(aec_->exp_index, 300);
}

TEST_F(ConvergeTest, ManualExposureTimeAppliesInVideoAndZeroShutterLagPreviewOnly) {
  aec_->exp_index = 300;
  aec_->manual_exp_time_mode = 1;
  aec_->manual_exp_time = 1e-9f;  // below one line
  aec_->op_mode = 2;
  aec_->zsl_op = 0;
  aec_process_update_exposure_params(aec_);
  EXPECT_EQ(aec_->manual_exp_active, 0u);
  const uint32_t automatic = aec_->line_count;
  EXPECT_GT(automatic, 1u);
  aec_->op_mode = 4;
  aec_process_update_exposure_params(aec_);
  EXPECT_EQ(aec_->line_count, 1u);
  aec_->op_mode = 2;
  aec_->zsl_op = 1;
  aec_process_update_exposure_params(aec_);
  EXPECT_EQ(aec_->line_count, 1u);
  // Under sensor HDR the manual modes are refused and the automatic exposure stands.
  aec_->sensor_hdr_enable = 1;
  aec_process_update_exposure_params(aec_);
  EXPECT_EQ(aec_->line_count, automatic);
  EXPECT_TRUE(LoggedPart("No support of manual ISO (0), or exp_time (1) in HDR!"));
}

TEST_F(ConvergeTest, ALockedExposureWithTheLedOffCountsAsSettled) {
  aec_->cur_luma = 10.0f;  // far from the target
  aec_->lock.user = 1;
  aec_process_check_luma_settle(aec_);
  EXPECT_EQ(aec_->luma_settled, 1u);
  aec_->lock.user = 0;
  aec_process_check_luma_settle(aec_);
  EXPECT_EQ(aec_->luma_settled, 0u);
  aec_->cur_luma = 57.0f;  // within twice the tolerance
  aec_process_check_luma_settle(aec_);
  EXPECT_EQ(aec_->luma_settled, 1u);
  aec_->startup_conv_active = 1;
  aec_process_check_luma_settle(aec_);
  EXPECT_EQ(aec_->luma_settled, 0u);
}

}  // namespace
