// The exposure core's get side: exposure answers, bracketing, statistics requests, flash batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

namespace {

using aec_testing::CoreTest;

// Table gains 1, 2, 8 at 100, 1000, 3000 lines; 100 MHz with 1000 clocks a line (10 us).
class GetTest : public aec_testing::TableCoreTest {
 protected:
  // The current gain and line count repeat table entry 1 (512 / 256 = 2.0 at 1000 lines), so the
  // table and the running exposure agree until a test changes one of them. Preview and snapshot
  // get the same frame rate and frame length.
  void SetUp() override {
    CoreTest::SetUp();
    UseTable({{256, 0, 100}, {512, 0, 1000}, {2048, 0, 3000}});
    aec_->exp_index = 1;
    aec_->gain = 2.0f;
    aec_->line_count = 1000;
    aec_->drc_gain = 1.0f;
    aec_->startup_conv_active = 1;
    aec_->op_mode = 2;
    aec_->iso100_gain = 1.0f;
    aec_->sensor.pixel_clock = 100000000;
    aec_->sensor.pixel_clock_per_line = 1000;
    aec_->sensor.max_fps_q8 = 30 * 256;
    aec_->sensor.preview_lines_per_frame = 3000;
    aec_->sensor.snapshot_fps_q8 = 30 * 256;
    aec_->sensor.snapshot_lines_per_frame = 3000;
    aec_->max_exp_time = 0.0f;
    aec_->dark_boost_ratio = 0.0f;
    aec_->hist_ctrl.adrc_gain_params = {{-1, -1, -1, -1}, -1.0f, -1.0f};
  }
  // The answer is kept in answer_ and not cleared between calls, so a reference taken to it shows
  // the result of the latest query.
  int32_t Get(uint32_t type, uint32_t input = 0) {
    aec_get_param_query_t q{type, input};
    return aec_get_param(aec_, &q, &answer_);
  }
  aec_get_param_output_t answer_{};
};

// A null argument gives 3, while a query that is understood but cannot be answered gives 1. Type 9
// is logged under the end marker's name before it is refused.
TEST_F(GetTest, RefusalsAndTheEventLine) {
  aec_get_param_query_t q{AEC_GET_EXPOSURE_PARAMS, 0};
  EXPECT_EQ(aec_get_param(aec_, nullptr, &answer_), 3);
  EXPECT_EQ(aec_get_param(nullptr, &q, &answer_), 3);
  EXPECT_EQ(aec_get_param(aec_, &q, nullptr), 3);
  EXPECT_TRUE(LoggedPart("Invalid Input: "));
  EXPECT_EQ(Get(9), 1);
  EXPECT_TRUE(Logged("AEC_EVENT: AEC_GET_MAX"));
  // A negative index stands for a core whose exposure has not been set up yet; the event line is
  // still logged ahead of the refusal.
  aec_->exp_index = -1;
  EXPECT_EQ(Get(AEC_GET_EXPOSURE_PARAMS), 1);
  EXPECT_TRUE(Logged("AEC_EVENT: AEC_GET_EXPOSURE_PARAMS"));
  EXPECT_TRUE(Logged("Wrong sequence! Get exposure before AE init idx=-1"));
  EXPECT_EQ(Get(AEC_GET_LED_CAL_CONFIG), 1);
}

// The reference p stays bound to answer_, so each block below checks the query made just before
// it.
TEST_F(GetTest, ThePreviewExposureItsBracketingAndTheSanityReset) {
  aec_->dark_boost_ratio = 5.0f;  // outside [1, 4]: 1
  ASSERT_EQ(Get(AEC_GET_EXPOSURE_PARAMS), 0);
  const _aec_exp_parms& p = answer_.exp_parms;
  EXPECT_EQ(p.real_gain[0], 2.0f);
  EXPECT_EQ(p.line_count[0], 1000u);
  EXPECT_FLOAT_EQ(p.exposure_time[0], 0.01f);
  EXPECT_EQ(p.count, 1u);
  // ISO is the real gain over the ISO 100 gain, times 100: 2.0 / 1.0 x 100 = 200. The minimum gain
  // and line count below are those of table entry 0.
  EXPECT_EQ(p.iso[0], 200u);
  EXPECT_EQ(p.min_gain_q8, 256u);
  EXPECT_EQ(p.min_line_count, 100);
  EXPECT_EQ(p.dark_boost_ratio, 1.0f);
  EXPECT_EQ(p.adrc_hdr.short_line_count, 1000u);

  // Ratio 0.25 on gain 2 and 1000 lines: below gain 1, so the lines take the rest.
  aec_->bracket.count = 2;
  aec_->bracket.ratio[0] = 0.25f;
  // Ratio 2.0 asks for 2 x 1000 x 2 = 4000 gain-lines; the gain stays at 2 and the lines double to
  // 2000.
  aec_->bracket.ratio[1] = 2.0f;
  ASSERT_EQ(Get(AEC_GET_EXPOSURE_PARAMS), 0);
  EXPECT_EQ(p.count, 2u);
  EXPECT_EQ(p.real_gain[0], 1.0f);
  EXPECT_EQ(p.line_count[0], 500u);
  EXPECT_EQ(p.real_gain[1], 2.0f);
  EXPECT_EQ(p.line_count[1], 2000u);
  EXPECT_EQ(p.adrc_gain.drc_gain, -1.0f);  // bracketing carries no DRC
  EXPECT_EQ(p.adrc_hdr.long_line_count, 1000u);
  EXPECT_TRUE(LoggedPart("id=0,G=1.000000,LC=500"));
  // Bracketing is switched off again so that the next query answers with a single exposure.
  aec_->bracket.count = 0;

  // 20001 lines is no exposure to program: gain 1, no lines, and the error line; the query succeeds.
  table_[1].line_count = 20001;
  ASSERT_EQ(Get(AEC_GET_EXPOSURE_PARAMS), 0);
  EXPECT_EQ(p.real_gain[0], 1.0f);
  EXPECT_EQ(p.sensor_gain[0], 1.0f);
  EXPECT_EQ(p.line_count[0], 0u);
  EXPECT_EQ(p.exposure_time[0], 0.0f);
  EXPECT_TRUE(Logged("GET_EXP_PARAMS ERROR, Uninitialized exposure settings requested"));
}

// In this mode the answer is read from aec_->snap, which has to hold the converted preview
// exposure by the time the query returns.
TEST_F(GetTest, SnapshotModeAnswersFromTheSnapshotRecord) {
  aec_->op_mode = 3;
  aec_->lux_idx = 222.0f;
  ASSERT_EQ(Get(AEC_GET_EXPOSURE_PARAMS), 0);
  const _aec_exp_parms& p = answer_.exp_parms;
  EXPECT_EQ(p.real_gain[0], aec_->snap.snap_gain);
  EXPECT_EQ(p.line_count[0], aec_->snap.snap_line_count);
  EXPECT_EQ(p.line_count[0], 1000u);  // same line rate in both modes
  EXPECT_EQ(p.lux_idx, 222.0f);
  EXPECT_TRUE(LoggedPart("Mode-Snap:StatID=0,Flash=0,lux=222.000000"));
}

// Each case offers a mask and expects the subset to enable. Offered 1, 8 and 128 together,
// sensor_hdr_enable decides whether 8 or 128 accompanies 1; offered 1 and 2 together, 2 wins.
TEST_F(GetTest, StatisticsRequestSkipPatternAndIsoGain) {
  const struct {
    uint32_t offered;
    uint32_t hdr;
    uint32_t required;
  } cases[] = {{2 | 8 | 1, 0, 2 | 8}, {1 | 8, 0, 1 | 8}, {1 | 8 | 128, 0, 1 | 128},
               {1 | 8 | 128, 1, 1 | 8}, {32 | 256, 0, 32 | 256}, {64 | 2, 0, 2}};
  for (const auto& c : cases) {
    aec_->sensor_hdr_enable = c.hdr;
    ASSERT_EQ(Get(AEC_GET_STATS_REQUIRED, c.offered), 0);
    EXPECT_EQ(answer_.stats_mask, c.required) << c.offered;
  }
  EXPECT_TRUE(Logged("Enable BE stats"));
  EXPECT_TRUE(Logged("Enable HDR BE stats"));
  EXPECT_TRUE(Logged("Histogram stats (both BHist and HDR BHist) not supported"));
  // The alternative grid turns the choice between 64 and 2 around: with the switch off 2 was kept,
  // with it on 64 is.
  aec_->stats_alt_grid_enable = 1;
  ASSERT_EQ(Get(AEC_GET_STATS_REQUIRED, 64 | 2 | 8), 0);
  EXPECT_EQ(answer_.stats_mask, 64u | 8u);

  // Input 0 answers the fixed pattern 14 although 5 is stored; input 64 answers the stored pattern
  // and records it as the one in use.
  aec_->rgn_skip_pattern = 5;
  ASSERT_EQ(Get(AEC_GET_RGN_SKIP_PATTERN, 0), 0);
  EXPECT_EQ(answer_.skip_pattern, 14u);
  ASSERT_EQ(Get(AEC_GET_RGN_SKIP_PATTERN, 64), 0);
  EXPECT_EQ(answer_.skip_pattern, 5u);
  EXPECT_EQ(aec_->rgn_skip_pattern_in_use, 5u);

  aec_->sensor.max_gain = 16.0f;
  // ISO 400 is 400 / 100 x 1.0 = 4.0, below the sensor's maximum of 16.
  ASSERT_EQ(Get(AEC_GET_REAL_GAIN_FROM_ISO, 400), 0);
  EXPECT_EQ(answer_.real_gain, 4.0f);
  ASSERT_EQ(Get(AEC_GET_PEER_INFO), 0);
  // The answer is a pointer into the core itself, so it is good only as long as the core lives.
  EXPECT_EQ(answer_.peer_info, &aec_->self_ref);
}

// Both steps drop the fraction: 1000 / 3.2 = 312.5 becomes 312 lines, and 1000 / 312 = 3.2 becomes
// a line ratio of 3.
TEST_F(GetTest, TheAdrcLineRatioIsTheWholeQuotient) {
  aec_->line_count_step = 1.0f;
  table_[1] = {256, 0, 1000};
  aec_adrc_hdr_params_t hdr{};
  // A DRC share of 3.2 at entry 1 (index -38 + 39.35): 1000 lines at gain 1 become 312 lines.
  aec_get_calculate_adrc_exposure(aec_, -38, std::log(3.2f) / std::log(1.03f), &hdr);
  EXPECT_EQ(hdr.long_line_count, 1000u);
  EXPECT_EQ(hdr.short_line_count, 312u);
  EXPECT_EQ(hdr.line_ratio, 3.0f);  // 1000 / 312 in whole lines, not 3.2
  EXPECT_FLOAT_EQ(hdr.exposure_ratio, 3.0f * hdr.long_gain / hdr.short_gain);
}

// The query writes through the caller's pointer, so the record must outlive the call; without a
// record the query is refused.
TEST_F(GetTest, ReloadPacksTheGivenOutputRecord) {
  auto out = std::make_unique<aec_core_output_type>();
  answer_.reload_output = out.get();
  ASSERT_EQ(Get(AEC_GET_RELOAD_EXPOSURE_PARAMS), 0);
  EXPECT_TRUE(Logged("AEC_CORE_DEBUG: Start-Up values populated"));
  EXPECT_EQ(out->exp_index, 1u);
  EXPECT_EQ(out->line_count, 1000u);
  answer_.reload_output = nullptr;
  EXPECT_EQ(Get(AEC_GET_RELOAD_EXPOSURE_PARAMS), 1);
}

TEST_F(GetTest, AUnifiedFlashBatchWithLedLowLightAndNormalFrames) {
  aec_->flash.est_valid = 1;
  // The LED-on exposure is table entry 2 (gain 8, 3000 lines) and the LED-off exposure entry 0
  // (gain 1, 100 lines). With the DRC gain of 1.5 the LED frame's real gain is 8 x 1.5 = 12.
  aec_->flash.flash_exp_index = 2;
  aec_->flash.off_exp_index = 0;
  aec_->flash.on_drc = {{1, 1, 1, 1}, 1.0f, 1.5f};
  aec_->flash.off_drc = aec_->hist_ctrl.adrc_gain_params;
  aec_->flash.est_records[1].led1_current = 700;
  aec_->lls_tuning.enable = 1;
  aec_->lls_gain = 4.0f;
  aec_->lls_line_count = 2000;
  aec_->lux_idx = 400.0f;
  // The table starts at -2 EV with 6 steps per EV, so 0 EV sits at index 12 and +1 EV at index 18.
  aec_->ev.steps_per_ev = 6;
  aec_->ev.min_num = -2;
  aec_->ev.max_num = 2;
  std::fill(std::begin(aec_->ev.bracket_table), std::end(aec_->ev.bracket_table), 1.0f);
  aec_->ev.bracket_table[12 + 6] = 2.0f;  // +1 EV
  std::vector<aec_frame_batch_entry_t> frames(4);
  frames[0].use_flash = 1;                     // LED frame
  frames[1].frame_type = 3;                    // low-light shot
  frames[2].ev_steps = 0;                      // normal frame
  frames[3].ev_steps = 6;                      // normal frame at +1 EV
  _aec_frame_batch_core& batch = answer_.batch;
  batch.count = 4;
  // The batch only points at the frames, which stay owned by the test and are filled in place.
  batch.frames = frames.data();
  ASSERT_EQ(Get(AEC_GET_UNIFIED_FLASH), 0);
  EXPECT_EQ(batch.preview_flag, 1u);
  // The LED frame: table entry 2 with the main-flash DRC set and the LED currents.
  EXPECT_EQ(frames[0].sensor_gain, 8.0f);
  EXPECT_EQ(frames[0].real_gain, 12.0f);
  EXPECT_EQ(frames[0].line_count, 3000u);
  // LED and LED-off frames carry the table index of their exposure as lux index (2 and 0), while
  // the low-light frame carries the core's own 400.
  EXPECT_EQ(frames[0].lux_idx, 2.0f);
  EXPECT_EQ(frames[0].dual_led.entries[1].led1_current, 700);
  // The low-light frame: the low-light exposure, no DRC.
  EXPECT_EQ(frames[1].sensor_gain, 4.0f);
  EXPECT_EQ(frames[1].line_count, 2000u);
  EXPECT_EQ(frames[1].adrc_gain.drc_gain, -1.0f);
  EXPECT_EQ(frames[1].lux_idx, 400.0f);
  // The normal frame: the LED-off exposure (entry 0); its real gain keeps the LED-on multiplier.
  EXPECT_EQ(frames[2].sensor_gain, 1.0f);
  EXPECT_EQ(frames[2].real_gain, 1.5f);
  EXPECT_EQ(frames[2].line_count, 100u);
  EXPECT_EQ(frames[2].lux_idx, 0.0f);
  EXPECT_EQ(batch.off_line_count, 100u);
  // +1 EV from the LED-off real gain 1.5: twice the lines.
  EXPECT_EQ(frames[3].line_count, 200u);
  EXPECT_EQ(frames[3].sensor_gain, 1.5f);
  EXPECT_EQ(frames[3].adrc_gain.drc_gain, -1.0f);
  EXPECT_TRUE(LoggedPart("UnifiedFlash_Get: OpMode=2 Use_led_est=1"));
}

}  // namespace
