// LED flash estimation of the exposure core.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_process_test_support.h"

namespace {

using aec_testing::CoreTest;

// A 400-entry table at gain 1 whose line counts grow by 3 % a step; 30 fps preview.
class LedEstTest : public aec_testing::TableCoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    std::vector<aec_exposure_entry_t> table;
    for (int i = 0; i < 400; ++i) {
      table.push_back({256, 0, static_cast<uint32_t>(std::lround(100.0 * std::pow(1.03, i)))});
    }
    UseTable(std::move(table));
    aec_->conv_index_gain = 1.0f / 0.012837225f;
    aec_->ev_ratio = 1.0f;
    aec_->brightness_modifier = 0.0f;
    aec_->sensor.pixel_clock = 30000000;
    aec_->sensor.pixel_clock_per_line = 1000;
    aec_->sensor.max_fps_q8 = 30 * 256;
    aec_->sensor.preview_fps_q8 = 30 * 256;
    aec_->sensor.preview_lines_per_frame = 100000;
    aec_->sensor.snapshot_fps_q8 = 30 * 256;
    aec_->sensor.snapshot_lines_per_frame = 1000;
    aec_->flash.tuning.blend_ratio_low = 2.0f;
    aec_->flash.tuning.blend_ratio_high = 4.0f;
  }
  // A mix table of power level p: currents (a, b), colour point (x, x), flux.
  void SetMix(int p, int j, uint16_t a, uint16_t b, float x, float flux) {
    LED_mix_adapter& e = aec_->flash.tuning.led_match_table[p][j];
    e.led1_current = a, e.led2_current = b, e.ref_x = x, e.ref_y = x, e.flux = flux;
  }
};

TEST_F(LedEstTest, EqualLumasAtEqualIndicesKeepTheLedOffTarget) {
  aec_->flash.off_target_ratio = 2.0f;  // the LED-off frame was at half its target
  float drc = 1.5f;
  const int i = aec_process_led_adjust_exp_settings(aec_, 20.0f, 20.0f, 200, 200, 4.0f, 1, &drc, 0);
  // si_hi = si_off: r = 1 <= low, final = 2 x 20, one doubling above the LED-off index.
  EXPECT_EQ(aec_->flash.final_target, 40.0f);
  EXPECT_EQ(i, 200 + static_cast<int>(std::log10(2.0) / 0.012837225));
  EXPECT_EQ(aec_->flash.sens_off, aec_->flash.sens_high);
  EXPECT_EQ(drc, 1.5f);  // unchanged below the blend range
  EXPECT_EQ(aec_->longshot.state, 1u);
}

TEST_F(LedEstTest, TheFluxRatioPredictsTheMainFlashLumaAndSensitivities) {
  // Flux ratio 4, Lo 20, L1 40: Lm = 20 + 4 x 20 = 100 and si_hi = si_off x 20 / 100.
  aec_->flash.tuning.flash_target.enable = 1;
  aec_->flash.tuning.flash_target.trigger = {100, 300};
  aec_->flash.tuning.flash_target.targets[0] = 60;
  aec_->flash.tuning.flash_target.targets[1] = 40;
  aec_->flash.led_lux_idx = 200.0f;  // half-way: target 50
  float drc = 2.0f;
  const int i = aec_process_led_adjust_exp_settings(aec_, 20.0f, 40.0f, 200, 200, 4.0f, 1, &drc, 0);
  const float si_off = 256.0f * static_cast<float>(table_[200].line_count);
  EXPECT_FLOAT_EQ(aec_->flash.sens_off, si_off);
  EXPECT_FLOAT_EQ(aec_->flash.sens_high, si_off / 5.0f);
  EXPECT_FLOAT_EQ(aec_->flash.sens_low, si_off / 2.0f);
  // r = 5 >= high: the flash target, DRC gain 1; index from (1/5) x 50 / 20 = 0.5.
  EXPECT_EQ(aec_->flash.final_target, 50.0f);
  EXPECT_EQ(drc, 1.0f);
  EXPECT_EQ(i, 200 + static_cast<int>(std::log10(0.5) / 0.012837225));
  EXPECT_TRUE(LoggedPart("lux adjusted flash_target (50.000000)"));
  // No light measured at all: the LED-only sensitivities.
  aec_process_led_adjust_exp_settings(aec_, 0.0f, 40.0f, 200, 200, 4.0f, 1, &drc, 0);
  EXPECT_EQ(aec_->flash.sens_off, 1000.0f);
  EXPECT_EQ(aec_->flash.sens_low, 100.0f);
  EXPECT_EQ(aec_->flash.sens_high, 1.0f);
}

TEST_F(LedEstTest, TheGenericFlashIndexLimitCapsTheMainFlashIndex) {
  aec_->flash.off_target_ratio = 2.0f;
  const int free_index = aec_process_led_adjust_exp_settings(aec_, 20.0f, 20.0f, 200, 200, 4.0f, 0, nullptr, 0);
  ASSERT_EQ(free_index, 200 + static_cast<int>(std::log10(2.0) / 0.012837225));
  // Table length 400 over q = 2: at most trunc(200.5) - 1 = 199; the switch alone or q = 0 leaves it.
  struct Case {
    int32_t enable;
    float q;
    int expected;
  };
  const Case cases[] = {{1, 2.0f, 199}, {0, 2.0f, free_index}, {1, 0.0f, free_index},
                        {1, 0.5f, free_index}, {1, -4.0f, 0}, {1, 800.0f, 0}};
  for (const Case& c : cases) {
    aec_->generic_tail.g = c.enable;
    aec_->generic_tail.h = c.q;
    EXPECT_EQ(aec_process_led_adjust_exp_settings(aec_, 20.0f, 20.0f, 200, 200, 4.0f, 0, nullptr, 0), c.expected)
        << c.enable << " " << c.q;
  }
  aec_->generic_tail.g = 0;
}

TEST_F(LedEstTest, DualLedCurrentsScaleBelowTheFirstLevelAndFollowTheLocus) {
  aec_->flash.tuning.dual_led_enable = 1;
  aec_->flash.tuning.led_power_size = 2;
  aec_->flash.tuning.led_mix_size = 3;
  aec_->flash.tuning.locus_slope = -1.0f;
  // Level 0 sums 100, level 1 sums 200; points on the line y = x.
  SetMix(0, 0, 100, 0, 1.0f, 10.0f), SetMix(0, 1, 50, 50, 2.0f, 20.0f), SetMix(0, 2, 0, 100, 3.0f, 30.0f);
  SetMix(1, 0, 200, 0, 1.0f, 40.0f), SetMix(1, 1, 100, 100, 2.0f, 50.0f), SetMix(1, 2, 0, 200, 3.0f, 60.0f);
  // Ambient point (1.5, 1.5): on the locus, half-way between entries 0 and 1.
  aec_->awb_gains2[0] = 2.0f / 3.0f, aec_->awb_gains2[1] = 1.0f, aec_->awb_gains2[2] = 2.0f / 3.0f;
  aec_->flash.max_current = 100;  // exactly S(0): the scaled branch with q = 1
  aec_process_led_estimate_driving_currents(aec_);
  const aec_led_combination_type& main = aec_->flash.est_records[1];
  EXPECT_EQ(main.led1_current, 75);
  EXPECT_EQ(main.led2_current, 25);  // the sum of the first entry is kept
  EXPECT_FLOAT_EQ(main.ref_x, 1.5f);
  EXPECT_FLOAT_EQ(main.flux, 15.0f);
  EXPECT_FLOAT_EQ(main.mix_weight1, 0.75f);
  EXPECT_FLOAT_EQ(main.mix_weight2, 0.25f);
  EXPECT_EQ(aec_->flash.est_records[0].led1_current, 75);  // the pre-flash table is the same table
  // Half-way between the levels: each entry's LED1 current interpolated, LED2 takes the rest of 150.
  aec_->flash.max_current = 150;
  aec_process_led_estimate_driving_currents(aec_);
  EXPECT_EQ(main.led1_current + main.led2_current, 150);
  EXPECT_EQ(main.led1_current, 112);  // trunc(0.5 x 150 + 0.5 x 75)
  EXPECT_EQ(aec_->flash.est_records[0].led1_current + aec_->flash.est_records[0].led2_current, 100);
  // A forced entry beyond the table is clamped to the last entry of power level 1.
  aec_->ez.force_dual_led_idx = 20;
  aec_->flash.max_current = 1000;
  aec_process_led_estimate_driving_currents(aec_);
  EXPECT_TRUE(LoggedPart("Forced Dual led entry-index 20 is greater than table size of 3"));
  EXPECT_EQ(main.led1_current, 0);
  EXPECT_EQ(main.led2_current, 200);
  EXPECT_EQ(main.flux, 60.0f);
}

TEST_F(LedEstTest, CurrentsStayInsideTheBudgetAndABadTableChangesNothing) {
  aec_->flash.tuning.led_power_size = 2;
  aec_->flash.tuning.led_mix_size = 1;
  SetMix(0, 0, 300, 300, 1.0f, 10.0f);
  SetMix(1, 0, 600, 600, 1.0f, 20.0f);
  aec_->flash.max_current = 200;  // below the first level: both fitted LEDs share the budget
  aec_process_led_estimate_driving_currents(aec_);
  for (const auto& r : aec_->flash.est_records) EXPECT_LE(r.led1_current + r.led2_current, 200) << r.flux;
  EXPECT_EQ(aec_->flash.est_records[1].led1_current, 100);
  // One LED fitted: it takes the whole budget.
  SetMix(0, 0, 300, 0, 1.0f, 10.0f);
  aec_process_led_estimate_driving_currents(aec_);
  EXPECT_EQ(aec_->flash.est_records[1].led1_current, 200);
  EXPECT_EQ(aec_->flash.est_records[1].led2_current, 0);
  // A table of no entries is refused and leaves the records.
  aec_->flash.tuning.led_mix_size = 0;
  aec_process_led_estimate_driving_currents(aec_);
  EXPECT_TRUE(LoggedPart("Tuning Error,led_mix_size or led_power_size is invalid"));
  EXPECT_EQ(aec_->flash.est_records[1].led1_current, 200);
  // A flat dual table (both locus ends the same point) takes the first entry.
  SetMix(0, 1, 0, 300, 1.0f, 10.0f);
  SetMix(1, 1, 0, 600, 1.0f, 20.0f);
  aec_->flash.tuning.led_mix_size = 2;
  aec_->flash.tuning.dual_led_enable = 1;
  aec_->flash.max_current = 1000;
  aec_process_led_estimate_driving_currents(aec_);
  EXPECT_TRUE(LoggedPart("dual LED table degenerate"));
}

TEST_F(LedEstTest, ManySaturatedRegionsLeaveTheHybridRaiseOff) {
  aec_->flash.tuning.sat_thresh = 0.9f;
  aec_->flash.tuning.sat_luma_thresh = 250;
  aec_->flash.tuning.max_sat_ratio = 0.25f;
  aec_->flash.tuning.speckle_enable = 2;  // neither screening nor the percentile cap
  aec_->flash.off_exp_index = aec_->flash.on_exp_index = 100;
  std::fill(std::begin(aec_->flash.off_luma_grid), std::end(aec_->flash.off_luma_grid), 20.0f);
  std::fill(std::begin(aec_->flash.on_luma_grid), std::end(aec_->flash.on_luma_grid), 40.0f);
  aec_->flash.off_sat_grid[0] = 1.0f;  // one saturated corner, dilated to three regions
  aec_process_estimate_led_bias_table(aec_, 1.0f, 2.0f);
  EXPECT_EQ(aec_->flash.exclusion_mask[1], 1);
  EXPECT_EQ(aec_->flash.k[1], 1.0f);
  EXPECT_FLOAT_EQ(aec_->flash.k[100], 3.0f);  // (40 / 20 - 1) x 2 + 1
  EXPECT_FLOAT_EQ(aec_->flash.flash_high_max, 60.0f);  // (40 - 20) x 2 + 20
  EXPECT_FLOAT_EQ(aec_->flash.bias_table[100], 3.0f);
  // Above a quarter of the regions saturated: the brightest region is not predicted.
  std::fill(aec_->flash.off_sat_grid, aec_->flash.off_sat_grid + 70, 1.0f);
  aec_process_estimate_led_bias_table(aec_, 1.0f, 2.0f);
  EXPECT_EQ(aec_->flash.flash_high_max, 65535.0f);
  aec_->flash.tuning.bias_exp_enable = 1;
  aec_->flash.tuning.hybrid_enable = 1;
  aec_->flash.tuning.hybrid_luma_ref = 200;
  aec_->flash.tuning.hybrid_max_adjust = 50;
  // No tuned target (0): the raise is all of it; 200 / 65535 x 100 is a fraction of a luma step.
  aec_process_led_adjust_exp_settings(aec_, 20.0f, 40.0f, 100, 100, 4.0f, 0, nullptr, 0);
  EXPECT_LT(aec_->flash.final_target, 0.5f);
  // The brightest region predicted at 60: 200 / 60 x 100 raises the target, capped at 50.
  aec_->flash.flash_high_max = 60.0f;
  aec_process_led_adjust_exp_settings(aec_, 20.0f, 40.0f, 100, 100, 4.0f, 0, nullptr, 0);
  EXPECT_EQ(aec_->flash.final_target, 50.0f);
}

TEST_F(LedEstTest, StoreRestoreAndThePreFlashTimeout) {
  aec_->exp_index = 150;
  aec_->gain = 1.0f;
  aec_->line_count = table_[150].line_count;
  aec_->cur_luma = 20.0f;
  aec_->luma_ctrl.comp_target = 50.0f;
  aec_->luma_target_default = 50.0f;
  aec_->lux_idx = 380.0f;
  std::fill(std::begin(aec_->hybrid_stats), std::end(aec_->hybrid_stats), 20.0f);
  aec_->flash.tuning.use_tuned_flux = 1;
  aec_->flash.tuning.preview_flux = 1.0f;
  aec_->flash.tuning.high_flux = 4.0f;
  aec_->flash.tuning.flash_target.enable = 1;
  aec_->flash.tuning.flash_target.targets[0] = aec_->flash.tuning.flash_target.targets[1] = 50;
  aec_->flash.tuning.led_power_size = 1;
  aec_->flash.tuning.led_mix_size = 1;
  SetMix(0, 0, 100, 0, 1.0f, 10.0f);
  aec_->flash.max_current = 500;
  aec_->debug_data_level = 2;  // the full debug record takes the LED block and the snapshot rows
  aec_process_led_store_estimation(aec_, Q3A_LED_OFF);
  EXPECT_EQ(aec_->flash.off_exp_index, 150);
  EXPECT_EQ(aec_->flash.off_luma, 20.0f);
  EXPECT_FLOAT_EQ(aec_->flash.off_target_ratio, 2.5f);
  EXPECT_EQ(aec_->flash.est_records[1].led1_current, 100);
  EXPECT_TRUE(LoggedPart("luma_off(20.000000), index_off(150)"));

  // Pre-flash frames that never settle: stored at the timeout, at the same index with twice the luma.
  aec_->flash.led_state = 1;
  aec_->cur_luma = 40.0f;
  aec_->exp_index = 150;
  std::fill(std::begin(aec_->hybrid_stats), std::end(aec_->hybrid_stats), 40.0f);
  aec_->led_skip_cnt = 48;  // not beyond 30 x 1.5 + 3
  aec_process_check_luma_settle(aec_);
  EXPECT_EQ(aec_->flash.est_valid, 0u);
  aec_->led_skip_cnt = 49;
  aec_process_check_luma_settle(aec_);
  EXPECT_TRUE(Logged("LED pre-flash timeout! "));
  EXPECT_EQ(aec_->flash.est_valid, 1u);
  EXPECT_EQ(aec_->flash.led_state, 0u);
  EXPECT_EQ(aec_->flash.flux_ratio, 4.0f);
  // Lm = 20 + 4 x 20 = 100 at the LED-off exposure; r = 5: the target 50 at half the exposure.
  EXPECT_EQ(aec_->flash.flash_exp_index, 150 + static_cast<int>(std::log10(0.5) / 0.012837225));
  EXPECT_EQ(aec_->snap.flash_used, 1u);
  EXPECT_EQ(aec_->snap.snap_lux_idx, static_cast<float>(aec_->flash.flash_exp_index));
  EXPECT_EQ(aec_->luma_settled, 1u);
  auto u16 = [this](size_t at) { return aec_->debug_data[at] | (aec_->debug_data[at + 1] << 8); };
  EXPECT_EQ(u16(98), 150);  // LED-off index
  EXPECT_EQ(u16(2691), aec_->flash.flash_exp_index);
  EXPECT_EQ(u16(82), static_cast<int>(aec_->snap.snap_gain * 256.0f + 0.5f));
  EXPECT_EQ(u16(84), static_cast<int>(aec_->snap.snap_line_count));

  // The capture is over: the LED-off exposure comes back.
  aec_->exp_index = 123;
  aec_->gain = 7.0f;
  aec_process_led_restore_exp(aec_);
  EXPECT_EQ(aec_->exp_index, 150);
  EXPECT_EQ(aec_->gain, 1.0f);
  EXPECT_EQ(aec_->cur_luma, aec_->flash.luma_off);
  EXPECT_EQ(aec_->lux_idx, 380.0f);
  // A back-to-back shot keeps the previous LED-off measurement.
  aec_->flash.ready_cnt = 2;
  aec_->lux_idx = 10.0f;
  aec_process_led_store_estimation(aec_, Q3A_LED_OFF);
  EXPECT_TRUE(LoggedPart("back-to-back LED shot, skipping off-stats storing step, ready_cnt(2)"));
  EXPECT_EQ(aec_->flash.off_lux_idx, 380.0f);
}

TEST_F(LedEstTest, LedFaceDetectionKeepsTheStoredGridsAndMovesTheFlashIndexByFaceSize) {
  aec_->lux_idx = 380.0f;
  aec_->led_fd_tuning.tuning.enable = 1;
  aec_->led_fd_tuning.lux_needed = 1;
  aec_->parsed_stats.bg_stats_scaler = 1.0f;
  aec_->luma_weights = {0.299f, 0.587f, 0.114f};
  std::fill(std::begin(aec_->hybrid_stats), std::end(aec_->hybrid_stats), 33.0f);
  aec_testing::BgGrid grid(16, 16, 8, 8, 10);
  grid.FillUniform(400, 16);
  grid.Attach(&aec_->stats);

  // Face metering off: nothing stored.
  aec_->fd_ctrl.tuning.enable = 0;
  Logs();
  aec_process_led_fd_store_status(aec_, Q3A_LED_OFF);
  EXPECT_TRUE(Logged("not running; enable_led_fd_aec 1 aec_face_enable 0"));
  EXPECT_EQ(aec_->led_fd.off_grid[0], 0.0f);
  EXPECT_EQ(aec_->led_fd_use_delay, 0u);

  // A 16 x 16 block: its own region lumas; the delay flag follows the LED face-detection lux decision.
  aec_->fd_ctrl.tuning.enable = 1;
  std::vector<float> expected(256);
  aec_process_led_backup_bg_stats(&aec_->stats.bg, expected.data(), 1.0f, &aec_->luma_weights);
  ASSERT_GT(expected[0], 0.0f);
  ASSERT_NE(expected[0], 33.0f);
  aec_process_led_fd_store_status(aec_, Q3A_LED_OFF);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), aec_->led_fd.off_grid));
  EXPECT_EQ(aec_->led_fd_use_delay, 1u);
  EXPECT_TRUE(Logged("Q3A_LED_OFF,led_fd_use_delay,TRUE,lux,380.0"));
  // Another grid size: the frame's 16 x 16 luma grid, never more than the 256 places.
  aec_testing::BgGrid large(64, 48, 4, 4, 10);
  large.FillUniform(400, 4);
  large.Attach(&aec_->stats);
  aec_process_led_fd_store_status(aec_, Q3A_LED_LOW);
  EXPECT_TRUE(Logged("Q3A_LED_LOW backup stats"));
  EXPECT_TRUE(std::all_of(std::begin(aec_->led_fd.on_grid), std::end(aec_->led_fd.on_grid),
                          [](float v) { return v == 33.0f; }));

  // The update: a face-weighted LED-off luma from the stored grid, the face flash target, a blend by size.
  std::fill(std::begin(aec_->led_fd.off_grid), std::end(aec_->led_fd.off_grid), 10.0f);
  std::fill(std::begin(aec_->led_fd.on_grid), std::end(aec_->led_fd.on_grid), 40.0f);
  aec_->flash.off_luma = 20.0f;
  aec_->flash.on_luma = 40.0f;
  aec_->flash.off_exp_index = aec_->flash.on_exp_index = 150;
  aec_->flash.flux_ratio = 4.0f;
  aec_->flash.off_target_ratio = 1.0f;
  aec_->fd_roi.roi_count = 1;
  aec_->fd_roi.faces[0] = {220.0f, 140.0f, 200.0f, 200.0f, 0.0f};
  aec_->fd_roi.frame_width = 640;
  aec_->fd_roi.frame_height = 480;
  aec_->preview_height = 480;
  aec_led_fd_adapter& t = aec_->led_fd_tuning.tuning;
  t.weight_large = 0.5f;  // no size ramp: the large-face weight
  t.face_flash_target = 80;
  aec_->flash.tuning.flash_target.enable = 1;
  aec_->flash.tuning.flash_target.targets[0] = aec_->flash.tuning.flash_target.targets[1] = 50;
  t.blend_size_low = 0.2f;
  t.blend_size_high = 0.4f;
  aec_->fd_ctrl.fd_size_ratio = 0.5f;  // above the blend: the face index outright
  aec_->led_fd_use_delay = 1;
  aec_process_led_fd_update(aec_);
  EXPECT_EQ(aec_->led_fd_use_delay, 0u);
  EXPECT_FLOAT_EQ(aec_->flash.luma_off_fd, 15.0f);
  EXPECT_FLOAT_EQ(aec_->flash.luma_on_fd, 40.0f);
  const int32_t face_index = aec_->flash.flash_exp_index;
  float drc = 1.0f;
  EXPECT_LT(aec_process_led_adjust_exp_settings(aec_, 15.0f, 40.0f, 150, 150, 4.0f, 0, &drc, 0), face_index)
      << "the face target (80) lies above the flash target (50)";
  struct Case {
    float size, low, high;
    int32_t before, after;
  };
  const Case cases[] = {
      {0.3f, 0.2f, 0.4f, face_index - 20, face_index - 10},  // half-way: half-way between the indices
      {0.1f, 0.2f, 0.4f, face_index - 20, face_index - 20},  // below: kept
      {0.1f, 0.3f, 0.3f, face_index - 20, face_index},       // equal bounds: the face index outright
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    aec_->fd_ctrl.fd_size_ratio = c.size;
    t.blend_size_low = c.low;
    t.blend_size_high = c.high;
    aec_->flash.flash_exp_index = c.before;
    aec_process_led_fd_update(aec_);
    EXPECT_EQ(aec_->flash.flash_exp_index, c.after);
  }
  // No face: nothing moves.
  aec_->fd_roi.roi_count = 0;
  aec_->flash.flash_exp_index = 7;
  aec_process_led_fd_update(aec_);
  EXPECT_TRUE(Logged("not running; enable_led_fd,1,aec_face_enable,1,aec->fd_roi.roi_count,0"));
  EXPECT_EQ(aec_->flash.flash_exp_index, 7);
}

}  // namespace
