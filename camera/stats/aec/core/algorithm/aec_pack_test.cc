// Output packing: the reported luma under video HDR, the in-sensor HDR pair, ADRC-scaled lumas, the
// table-limit flag, the luma deviation, APEX and ISO, the exposure index for white balance, the one-shot
// flags and the warm-start store.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

namespace {

class AecPackTest : public aec_testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    aec_->op_mode = 2;
    aec_->exp_tbl_size = 400;
    aec_->exp_tbl_val = 400;
    aec_->exp_index = 200;
    aec_->luma_ctrl.comp_target = 50.0f;
    aec_->luma_target_default = 50.0f;
    aec_->cur_luma = 50.0f;
    aec_->avg_luma = 50.0f;
    aec_->gain = 2.0f;
    aec_->line_count = 1000;
    aec_->sensor.pixel_clock = 100000000;
    aec_->sensor.pixel_clock_per_line = 1000;  // 10 us a line
    aec_->iso100_gain = 1.0f;
    aec_->iso_quantization_enable = 0;
  }
  void Pack() { aec_process_pack_output(aec_, out_.get()); }
  void EnableAdrc(float drc_gain) {
    aec_->hist_ctrl.tuning.enable = 1;
    aec_->hist_ctrl.tuning.adrc_tuning_enable = 1;
    aec_->adrc_feature_enable = 1;
    aec_->drc_gain = drc_gain;
    ASSERT_EQ(aec_process_is_adrc_enabled(aec_), 1u);
  }
  std::unique_ptr<aec_core_output_type> out_ = std::make_unique<aec_core_output_type>();
};

TEST_F(AecPackTest, VideoHdrReportsTheLumaOnlyAfterFortySettledFrames) {
  aec_->video_hdr = 1;
  aec_->startup_conv_active = 0;
  aec_->af_luma_max_min = 0x1234;
  aec_->cur_luma = 47.0f;
  aec_->luma_settled = 1;
  for (int f = 1; f <= 40; ++f) {
    Pack();
    ASSERT_EQ(out_->cur_luma, 0.0f) << "settled frame " << f;
    ASSERT_EQ(out_->af_luma_extremes, 0u);
  }
  Pack();
  EXPECT_EQ(out_->cur_luma, 47.0f);
  EXPECT_EQ(out_->af_luma_extremes, 0x1234u);
  // Start-up convergence reports the target and the fixed AF extremes.
  aec_->startup_conv_active = 1;
  Pack();
  EXPECT_EQ(out_->cur_luma, 50.0f);
  EXPECT_EQ(out_->af_luma_extremes, 34566u);
  aec_->startup_conv_active = 0;
  // One unsettled frame restarts the count.
  aec_->luma_settled = 0;
  Pack();
  EXPECT_EQ(out_->cur_luma, 0.0f);
  aec_->luma_settled = 1;
  for (int f = 1; f <= 40; ++f) {
    Pack();
    ASSERT_EQ(out_->cur_luma, 0.0f) << "settled frame " << f << " after the restart";
  }
  Pack();
  EXPECT_EQ(out_->cur_luma, 47.0f);
  // Without video HDR the luma is always reported.
  aec_->video_hdr = 0;
  aec_->luma_settled = 0;
  Pack();
  EXPECT_EQ(out_->cur_luma, 47.0f);
}

TEST_F(AecPackTest, InSensorHdrReportsTheLongExposureAndNeutralDrc) {
  aec_->sensor_hdr_enable = 1;
  aec_->drc_gain = 3.0f;
  aec_->hdr_long_exp.gain = 4.0f;
  aec_->hdr_long_exp.line_count = 2000;
  aec_->stats.bg.bit_depth = 14;
  Pack();
  EXPECT_EQ(out_->hdr_short_gain, 2.0f);
  EXPECT_EQ(out_->hdr_short_line_count, 1000u);
  EXPECT_EQ(out_->sensor_gain, 4.0f);
  EXPECT_EQ(out_->real_gain, 4.0f);
  EXPECT_EQ(out_->line_count, 2000u);
  EXPECT_EQ(out_->drc_gain, 1.0f);
  EXPECT_EQ(out_->drc_ratio_gain, 1.0f);
  for (float r : out_->drc_ratios) EXPECT_EQ(r, 1.0f);
  EXPECT_EQ(out_->stats_gain_scale, 16.0f);
  EXPECT_FLOAT_EQ(out_->hdr_line_ratio, 2.0f);
  EXPECT_FLOAT_EQ(out_->hdr_exposure_ratio, 4.0f);
  EXPECT_EQ(out_->hdr_preflash_gain_a, out_->preflash_real_gain);
  EXPECT_EQ(out_->hdr_preflash_line_count_b, out_->preflash_line_count);
  // A short exposure of no lines: ratios 0, no division by zero.
  aec_->line_count = 0;
  Pack();
  EXPECT_EQ(out_->hdr_line_ratio, 0.0f);
  // Off: the preview DRC set (the ADRC split of the exposure in force) is reported; the total gain
  // takes its DRC gain, the statistics scale the core's.
  aec_->sensor_hdr_enable = 0;
  aec_->line_count = 1000;
  aec_->hist_ctrl.adrc_gain_params = {{1.5f, 1.25f, 0.5f, -1.0f}, 2.0f, 3.0f};
  Pack();
  EXPECT_EQ(out_->sensor_gain, 2.0f);
  EXPECT_EQ(out_->line_count, 1000u);
  EXPECT_EQ(out_->drc_gain, 3.0f);
  EXPECT_EQ(out_->drc_ratio_gain, 2.0f);
  EXPECT_EQ(out_->drc_ratios[0], 1.5f);
  EXPECT_EQ(out_->drc_ratios[1], 1.25f);
  EXPECT_EQ(out_->drc_ratios[2], 1.0f);  // at least 1
  EXPECT_EQ(out_->drc_ratios[3], 1.0f);
  EXPECT_EQ(out_->snap.snap_drc_ratios[0], 1.5f);  // the snapshot set follows without an estimation
  EXPECT_EQ(out_->real_gain, 6.0f);
  EXPECT_EQ(out_->stats_gain_scale, 3.0f);
}

TEST_F(AecPackTest, StaggeredHdrSplitsThePackedExposureIntoTheShortAndLongPair) {
  aec_->svhdr_ctrl.svhdr_enable = 1;
  aec_->svhdr_ctrl.hdr_exposure_ratio = 8.0f;
  aec_->svhdr_ctrl.hdr_gtm_gamma = 0.45f;
  aec_->sensor.preview_fps_q8 = aec_->sensor.max_fps_q8 = 30 * 256;
  aec_->sensor.preview_lines_per_frame = 2000;
  struct Case {
    uint32_t max_lines;
    uint32_t short_lines, long_lines;
    float gain;
    bool limited;
  };
  const Case cases[] = {{10000, 125, 1000, 2.0f, false}, {800, 125, 800, 2.5f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_lines);
    aec_->gain = 2.0f;
    aec_->line_count = 1000;
    aec_->svhdr_min_line_count = 1;
    aec_->svhdr_max_line_count = c.max_lines;
    Logs();
    Pack();
    EXPECT_EQ(out_->svhdr.exp_count, 2u);
    EXPECT_EQ(out_->svhdr.line_count[0], c.short_lines);
    EXPECT_EQ(out_->svhdr.line_count[1], c.long_lines);
    EXPECT_FLOAT_EQ(out_->svhdr.gain[0], c.gain);
    EXPECT_FLOAT_EQ(out_->svhdr.gain[1], c.gain);
    EXPECT_FLOAT_EQ(out_->svhdr.hdr_exposure_ratio, 8.0f);
    EXPECT_FLOAT_EQ(out_->svhdr.hdr_gtm_gamma, 0.45f);
    // The long exposure is the one reported and kept.
    EXPECT_EQ(out_->line_count, c.long_lines);
    EXPECT_FLOAT_EQ(out_->sensor_gain, c.gain);
    EXPECT_FLOAT_EQ(out_->real_gain, c.gain);
    EXPECT_EQ(aec_->line_count, c.long_lines);
    EXPECT_FLOAT_EQ(aec_->gain, c.gain);
    EXPECT_EQ(out_->preview_fps, 30 * 256);
    EXPECT_EQ(Logged("Long exposure limit crossed"), c.limited);
  }
  // The short exposure is raised to its minimum; a gain that would fall below 1 stays 1.
  aec_->gain = 1.0f;
  aec_->line_count = 1000;
  aec_->svhdr_min_line_count = 200;
  aec_->svhdr_max_line_count = 10000;
  Pack();
  EXPECT_EQ(out_->svhdr.line_count[0], 200u);
  EXPECT_EQ(out_->svhdr.line_count[1], 1600u);
  EXPECT_FLOAT_EQ(out_->svhdr.gain[1], 1.0f);
  // An unset ratio splits nothing instead of dividing by zero.
  aec_->svhdr_ctrl.hdr_exposure_ratio = 0.0f;
  aec_->line_count = 1000;
  aec_->svhdr_min_line_count = 1;
  Pack();
  EXPECT_EQ(out_->svhdr.line_count[0], 1000u);
  EXPECT_EQ(out_->svhdr.line_count[1], 1000u);
  // Under the test hooks the pair keeps what the hook wrote.
  aec_->ez.test_enable = 1;
  aec_->svhdr_out.line_count[0] = 300;
  aec_->svhdr_out.line_count[1] = 900;
  aec_->svhdr_out.gain[0] = aec_->svhdr_out.gain[1] = 3.0f;
  Pack();
  EXPECT_EQ(out_->svhdr.line_count[0], 300u);
  EXPECT_EQ(out_->line_count, 900u);
  EXPECT_FLOAT_EQ(out_->sensor_gain, 3.0f);
}

TEST_F(AecPackTest, AdaptiveDrcScalesTheReportedLumasByTheDrcGain) {
  ASSERT_NO_FATAL_FAILURE(EnableAdrc(4.0f));
  aec_->hybrid_stats[0] = 100.7f;  // truncated to 100, then 400 capped
  aec_->hybrid_stats[1] = 30.0f;
  aec_->hybrid_stats[2] = 0.0f;
  aec_->cur_luma = 40.0f;
  aec_->frame_luma_int = 30;
  aec_->dark_boost_ratio = 9.0f;
  aec_->max_dark_boost_ratio = 2.5f;
  Pack();
  EXPECT_EQ(out_->region_luma[0], 255u);
  EXPECT_EQ(out_->region_luma[1], 120u);
  EXPECT_EQ(out_->region_luma[2], 0u);
  EXPECT_EQ(out_->cur_luma, 160.0f);
  EXPECT_EQ(out_->adjust_luma, 120.0f);
  EXPECT_EQ(out_->target_luma, 200.0f);
  EXPECT_EQ(out_->dark_boost_ratio, 2.5f);
  aec_->cur_luma = 70.0f;
  Pack();
  EXPECT_EQ(out_->cur_luma, 255.0f);
  // A DRC gain not computed yet (0) leaves the lumas as metered rather than blank.
  aec_->drc_gain = 0.0f;
  Pack();
  EXPECT_EQ(out_->region_luma[1], 30u);
  EXPECT_EQ(out_->cur_luma, 70.0f);
  // Without ADRC the lumas are as metered and the dark boost is 1.
  aec_->drc_gain = 4.0f;
  aec_->adrc_feature_enable = 0;
  Pack();
  EXPECT_EQ(out_->region_luma[0], 100u);
  EXPECT_EQ(out_->cur_luma, 70.0f);
  EXPECT_EQ(out_->dark_boost_ratio, 1.0f);
}

TEST_F(AecPackTest, TableLimitAndLumaDeviation) {
  aec_->exp_tbl_val = 300;  // a shortened usable range: its end is no limit
  struct {
    int32_t index;
    uint32_t at_limit;
  } limits[] = {{-3, 1}, {0, 1}, {1, 0}, {299, 0}, {398, 0}, {399, 1}, {450, 1}};
  for (const auto& c : limits) {
    aec_->exp_index = c.index;
    Pack();
    EXPECT_EQ(out_->exp_index_at_limit, c.at_limit) << "index " << c.index;
  }
  struct {
    float luma;
    float target;
    uint32_t pct;
  } deviations[] = {{62.5f, 50.0f, 25}, {100.0f, 50.0f, 100}, {150.0f, 50.0f, 100},
                    {25.0f, 50.0f, 50},  {50.0f, 50.0f, 0},    {10.0f, 0.0f, 100}};
  for (const auto& c : deviations) {
    aec_->cur_luma = c.luma;
    aec_->luma_ctrl.comp_target = c.target;
    Pack();
    EXPECT_EQ(out_->luma_deviation_pct, c.pct) << c.luma << " against " << c.target;
  }
}

TEST_F(AecPackTest, ApexAndIsoOfTheReportedExposure) {
  aec_->cur_luma = 0.2f;
  aec_->drc_gain = 0.5f;  // below 1: counts as 1
  Pack();
  EXPECT_EQ(aec_->cur_luma, 1.0f);  // raised in the core
  const double t = 0.01;            // 1000 lines of 10 us
  const double tv = std::log2(1.0 / t);
  const double sv = std::log2(0.3 * 2.0 * 100.0);
  EXPECT_EQ(out_->apex[1], 0.0f);
  EXPECT_NEAR(out_->apex[3], tv, 1e-4);
  EXPECT_NEAR(out_->apex[2], sv, 1e-4);
  EXPECT_NEAR(out_->apex[0], tv - sv + std::log2(1.0 / 50.0), 1e-4);
  EXPECT_EQ(out_->iso, 200u);
  // ISO of the reported gain with the DRC gain, on the one-third-stop series when quantized.
  struct {
    float gain;
    float drc;
    uint32_t quantize;
    uint32_t iso;
  } isos[] = {{1.25f, 1.0f, 0, 125}, {1.1f, 1.0f, 1, 100}, {1.2f, 1.0f, 1, 125}, {2.0f, 2.0f, 0, 400},
              {0.5f, 1.0f, 0, 100},  {40.0f, 1.0f, 1, 6400}, {35.0f, 1.0f, 1, 3200}};
  for (const auto& c : isos) {
    aec_->gain = c.gain;
    aec_->drc_gain = c.drc;
    aec_->iso_quantization_enable = c.quantize;
    Pack();
    EXPECT_EQ(out_->iso, c.iso) << c.gain << " x " << c.drc;
  }
  // A manual ISO value answers the quantized conversion whatever the gain.
  aec_->iso_mode = 2;
  aec_->iso_value = 800;
  EXPECT_EQ(aec_process_real_gain_to_iso(aec_, 1.0f), 800u);
  // No sensor set-up: no exposure time, Tv 0 rather than infinite.
  aec_->sensor.pixel_clock = 0;
  Pack();
  EXPECT_EQ(out_->apex[3], 0.0f);
  EXPECT_TRUE(std::isfinite(out_->apex[0]));
}

TEST_F(AecPackTest, FacesHdrIndoorAndTheFaceLogAreReported) {
  aec_->fd_roi.roi_count = 200;  // a host count beyond the ten entries
  aec_->fd_roi.faces[9] = {10.0f, 20.0f, 30.0f, 40.0f, 1.0f};
  aec_->fd_roi.frame_width = 640;
  aec_->fd_roi.frame_height = 480;
  aec_->hdr_indoor_detected = 1;
  aec_->face_weight = 0.5f;
  aec_->fd_ctrl.face_luma = 40.0f;
  aec_->touch_luma = 0.0f;
  Pack();
  EXPECT_EQ(out_->face_count, 10u);
  EXPECT_EQ(out_->face_roi[0][9], 10.0f);
  EXPECT_EQ(out_->face_roi[3][9], 40.0f);
  EXPECT_EQ(out_->face_frame_dim[0], 640.0f);
  EXPECT_EQ(out_->face_frame_dim[1], 480.0f);
  EXPECT_EQ(out_->hdr_indoor_detected, 1u);
  EXPECT_TRUE(LoggedPart("face_weight=0.500000, face_luma=40.000000, touch_luma=0.000000"));
}

TEST_F(AecPackTest, ExposureIndexForWhiteBalance) {
  aec_->conv_index_gain = 77.9f;  // steps per decade
  aec_->ev_comp_offset = 3.4f;
  struct {
    const char* name;
    float cur;
    float avg;
    float target;
    uint32_t comp_enable;
    int32_t index;
    uint32_t expected;
  } cases[] = {
      // All lumas below 5 and the default target equal to the current one: index plus the offset.
      {"dark, offset", 1.0f, 2.0f, 50.0f, 1, 200, 203},
      {"dark, no offset", 3.0f, 0.0f, 50.0f, 0, 200, 200},
      // Twice the average: log10(2) x 77.9 = 23.4 steps, truncated to 23.
      {"bright centre", 100.0f, 50.0f, 50.0f, 0, 200, 223},
      // A target twice the default: half the ratio.
      {"high target", 50.0f, 50.0f, 100.0f, 0, 200, 177},
      {"clamped low", 5.0f, 250.0f, 50.0f, 0, 10, 0},
      {"clamped high", 250.0f, 5.0f, 50.0f, 0, 390, 399},
  };
  for (const auto& c : cases) {
    aec_->cur_luma = c.cur;
    aec_->avg_luma = c.avg;
    aec_->luma_ctrl.comp_target = c.target;
    aec_->ev_comp_offset_enable = c.comp_enable;
    aec_->exp_index = c.index;
    aec_process_calc_exp_index_for_awb(aec_);
    EXPECT_EQ(aec_->exp_index_for_awb, c.expected) << c.name;
  }
  // Reported by the packing until recomputed.
  Pack();
  EXPECT_EQ(out_->exp_index_for_awb, 399u);
}

TEST_F(AecPackTest, SettledFlagOneShotFlagsAndPreflashExposure) {
  aec_->luma_settled = 1;
  aec_->flash.led_state = 1;  // LED on, no estimation in use
  aec_->flash.off_gain = 3.0f;
  aec_->flash.off_line_count = 700;
  aec_->flash.off_exp_index = 250;
  aec_->flash.prep_notify = 1;
  Pack();
  EXPECT_EQ(out_->settled, 0u);
  EXPECT_EQ(aec_->luma_settled, 0u);
  EXPECT_EQ(out_->prep_snapshot_notify, 1u);
  EXPECT_EQ(aec_->flash.prep_notify, 0u);
  EXPECT_EQ(out_->preflash_sensor_gain, 3.0f);
  EXPECT_EQ(out_->preflash_line_count, 700u);
  EXPECT_EQ(out_->preflash_lux_idx, 250.0f);
  Pack();
  EXPECT_EQ(out_->prep_snapshot_notify, 0u);
  // LED off: the frame's own exposure; with ADRC the total gain carries the DRC gain.
  aec_->flash.led_state = 0;
  aec_->luma_settled = 1;
  aec_->lux_idx = 321.0f;
  aec_->adrc_feature_enable = 1;
  aec_->drc_gain = 1.5f;
  Pack();
  EXPECT_EQ(out_->settled, 1u);
  EXPECT_EQ(out_->preflash_sensor_gain, 2.0f);
  EXPECT_EQ(out_->preflash_real_gain, 3.0f);
  EXPECT_EQ(out_->preflash_line_count, 1000u);
  EXPECT_EQ(out_->preflash_lux_idx, 321.0f);
  // An estimation in use: the LED-off exposure with its own DRC gain; the snapshot takes the main-flash set.
  aec_->flash.est_valid = 1;
  aec_->flash.off_drc.drc_gain = 2.0f;
  aec_->flash.on_drc = {{1.25f, 1.25f, 1.25f, 1.25f}, 1.5f, 2.5f};
  aec_->flash.luma_off = 20.7f;
  aec_->flash.luma_on = 60.2f;
  aec_->flash.on_exp_index = 240;
  aec_->ez.tune_running = 1;
  Pack();
  EXPECT_EQ(out_->preflash_real_gain, 6.0f);
  EXPECT_EQ(out_->snap.snap_drc_gain, 2.5f);
  EXPECT_EQ(out_->snap.snap_drc_ratios[0], 1.25f);
  EXPECT_EQ(out_->eztune.led.luma_off_int, 20);
  EXPECT_EQ(out_->eztune.led.luma_on_int, 60);
  EXPECT_EQ(out_->eztune.led.on_exp_index, 240u);
}

TEST_F(AecPackTest, TuningToolForcedExposureAndWarmStartStore) {
  aec_->ez.tune_running = 1;
  aec_->ez.force_exp_enable = 1;
  aec_->ez.force_exp_value = 0.02f;
  aec_->ez.force_gain_enable = 1;
  aec_->ez.force_gain_value = 1.5f;
  aec_->current_sensitivity = 2000.0f;
  aec_warm_start_store_t store{};
  store.first_launch = 1;
  aec_->warm_start = &store;
  Pack();
  EXPECT_EQ(out_->exposure_time, 0.02f);
  EXPECT_EQ(out_->line_count, 2000u);  // the forced time in lines
  EXPECT_EQ(out_->sensor_gain, 1.5f);
  EXPECT_EQ(out_->eztune.eztune_running, 1u);
  EXPECT_EQ(out_->eztune.line_count, 2000u);
  EXPECT_EQ(out_->eztune.forced[0].flag, 1u);
  EXPECT_EQ(out_->eztune.target_luma_int, 50u);
  EXPECT_EQ(out_->eztune.led.pixel_clock, 100000000u);
  EXPECT_EQ(store.exp_index, 200u);
  EXPECT_EQ(store.sensitivity, 2000.0f);
  EXPECT_EQ(store.first_launch, 0u);
  // A manual exposure time leaves the store alone.
  aec_->manual_exp_time_mode = 1;
  aec_->exp_index = 10;
  Pack();
  EXPECT_EQ(store.exp_index, 200u);
  aec_->warm_start = nullptr;
}

}  // namespace
