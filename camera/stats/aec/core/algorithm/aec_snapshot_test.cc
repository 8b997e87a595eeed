// Snapshot exposure of the exposure core.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

namespace {

using aec_testing::CoreTest;

// Preview and snapshot both run 30000 lines a second; the table's gains are 1, 2 and 8.
class SnapshotTest : public aec_testing::TableCoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    UseTable({{256, 0, 100}, {512, 0, 1000}, {2048, 0, 3000}});
    aec_->exp_index = 1;
    aec_->sensor.max_fps_q8 = 30 * 256;
    aec_->sensor.preview_lines_per_frame = 1000;
    aec_->sensor.snapshot_fps_q8 = 15 * 256;
    aec_->sensor.snapshot_lines_per_frame = 2000;
    aec_->sensor.pixel_clock = 30000000;
    aec_->sensor.pixel_clock_per_line = 1000;
    aec_->iso100_gain = 1.0f;
    aec_->max_exp_time = 0.0f;
    aec_->variable_fps = 1;
    aec_->antibanding = 0;
    aec_->luma_ctrl.comp_target = 50.0f;
  }
  void SetTableEntry(int i, uint16_t lux, float factor, float tmax) {
    uint8_t* at = aec_->snapshot_tuning.entries[i];
    std::memcpy(at, &lux, 2);
    std::memcpy(at + 4, &factor, 4);
    std::memcpy(at + 8, &tmax, 4);
  }
};

TEST_F(SnapshotTest, BinningHandJitterAndTheLuxTableMoveBetweenGainAndTime) {
  // 2:1 binning, equal gains: twice the time.
  aec_->sensor.preview_binning = 2;
  aec_->sensor.snapshot_binning = 1;
  EXPECT_EQ(aec_process_snapshot(aec_, 2.0f, 300, AEC_PROC_FLASH_NONE), 1u);
  EXPECT_FLOAT_EQ(aec_->snap.snap_exposure_time, 0.02f);
  EXPECT_EQ(aec_->snap.snap_line_count, 600u);
  EXPECT_EQ(aec_->snap.snap_gain, 2.0f);
  EXPECT_EQ(aec_->snap.hjr_flag, 1u);
  EXPECT_TRUE(LoggedPart("binning_multiplier 2 factor 2:1"));
  aec_->sensor.preview_binning = 0;

  // Hand-jitter reduction on a preview of 40 lines: twice the gain, half the time.
  aec_->hjr.enable = 1;
  aec_->gain = 2.0f;
  aec_->line_count = 40;
  aec_process_snapshot(aec_, 2.0f, 40, AEC_PROC_FLASH_NONE);
  EXPECT_EQ(aec_->snap.snap_gain, 4.0f);
  EXPECT_EQ(aec_->snap.snap_line_count, 20u);
  EXPECT_EQ(aec_->hjr.line_count, 20u);
  aec_->hjr.enable = 0;

  // The lux table half-way between factors 1 and 2: 1.5 once the gain is above twice the least gain.
  aec_->snapshot_tuning.enable = 1;
  aec_->snapshot_tuning.num_entries = 2;
  SetTableEntry(0, 100, 1.0f, 1.0f);
  SetTableEntry(1, 200, 2.0f, 1.0f);
  aec_->lux_idx = 150.0f;
  aec_process_snapshot(aec_, 4.0f, 300, AEC_PROC_FLASH_NONE);
  EXPECT_FLOAT_EQ(aec_->snap.snap_gain, 6.0f);
  EXPECT_EQ(aec_->snap.snap_line_count, 200u);
  aec_process_snapshot(aec_, 1.5f, 300, AEC_PROC_FLASH_NONE);  // 1.5 <= 2 x 1.0: no factor
  EXPECT_FLOAT_EQ(aec_->snap.snap_gain, 1.5f);
  // A count beyond the 10 entries reads only the 10.
  aec_->snapshot_tuning.num_entries = 200;
  aec_->lux_idx = 5000.0f;
  aec_process_snapshot(aec_, 4.0f, 300, AEC_PROC_FLASH_NONE);
  EXPECT_EQ(aec_->snap.snap_gain, 4.0f);  // the last of the ten entries is zero-filled: factor 0
  // Its longest time of 0 caps nothing (a cap of 0 would leave the capture without exposure); a
  // positive one caps the time.
  EXPECT_FLOAT_EQ(aec_->snap.snap_exposure_time, 0.01f);
  SetTableEntry(9, 100, 0.0f, 0.004f);
  aec_process_snapshot(aec_, 4.0f, 300, AEC_PROC_FLASH_NONE);
  EXPECT_FLOAT_EQ(aec_->snap.snap_exposure_time, 0.004f);
}

TEST_F(SnapshotTest, FlickerPeriodsAtFiftyAndSixtyHertz) {
  const struct {
    uint32_t antibanding;
    unsigned int lines;  // preview lines at gain 2: lines / 30000 s
    float time;
    float gain;
  } cases[] = {
      {2, 750, 0.02f, 2.5f},       // 0.025 s at 100 Hz: not beyond the mid-point, down to 0.02 s
      {2, 870, 0.03f, 1.9333333f},  // 0.029 s: beyond it, up to 0.03 s
      {1, 135, 0.0045f, 2.0f},     // 0.0045 s at 120 Hz: under one period, unchanged
      {0, 750, 0.025f, 2.0f},      // off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    aec_->antibanding = c.antibanding;
    aec_process_snapshot(aec_, 2.0f, c.lines, AEC_PROC_FLASH_NONE);
    EXPECT_NEAR(aec_->snap.snap_exposure_time, c.time, 1e-6);
    EXPECT_NEAR(aec_->snap.snap_gain, c.gain, 1e-5);
  }
}

TEST_F(SnapshotTest, ManualTimeScalesTheGainWithinTheTableAndForcedValuesOverride) {
  aec_->manual_exp_time_mode = 1;
  aec_->manual_exp_time = 0.1f;  // 3000 lines
  const struct {
    float gain;
    unsigned int lines;
    float snap_gain;
  } cases[] = {{2.0f, 300, 1.0f}, {8.0f, 6000, 8.0f}, {4.0f, 1500, 2.0f}};
  for (const auto& c : cases) {
    aec_process_snapshot(aec_, c.gain, c.lines, AEC_PROC_FLASH_NONE);
    EXPECT_EQ(aec_->snap.snap_line_count, 3000u);
    EXPECT_FLOAT_EQ(aec_->snap.snap_gain, c.snap_gain) << c.gain;
    EXPECT_FLOAT_EQ(aec_->snap.snap_exposure_time, 0.1f);
    EXPECT_EQ(aec_->snap.hjr_flag, 0u);
  }
  aec_->manual_exp_time_mode = 0;
  // A forced gain of 0 is ignored even with its flag; a positive one applies whatever the flag.
  aec_->ez.force_snap_gain_enable = 1;
  aec_->ez.force_snap_gain_value = 0.0f;
  aec_process_snapshot(aec_, 2.0f, 300, AEC_PROC_FLASH_NONE);
  EXPECT_EQ(aec_->snap.snap_gain, 2.0f);
  aec_->ez.force_snap_gain_enable = 0;
  aec_->ez.force_snap_gain_value = 3.0f;
  aec_->ez.force_snap_linecount_enable = 1;
  aec_->ez.force_snap_linecount_value = 0;
  aec_process_snapshot(aec_, 2.0f, 300, AEC_PROC_FLASH_NONE);
  EXPECT_EQ(aec_->snap.snap_gain, 3.0f);
  EXPECT_EQ(aec_->snap.snap_line_count, 1u);
}

TEST_F(SnapshotTest, TheFlashStateChoosesTheDrcSetAndTheIndex) {
  aec_->hist_ctrl.adrc_gain_params = {{1, 1, 1, 1}, 1.0f, 1.5f};
  aec_->flash.on_drc = {{2, 2, 2, 2}, 2.0f, 2.5f};
  aec_->flash.off_drc = {{3, 3, 3, 3}, 3.0f, 3.5f};
  aec_->flash.flash_exp_index = 2;
  aec_->flash.off_exp_index = 0;
  aec_->lux_idx = 321.0f;
  const struct {
    aec_proc_flash_state_type state;
    float drc_gain;
    float lux;
    uint32_t flash_used;
    uint32_t adrc_line_count;  // the table entry of the chosen index (no ADRC share)
  } cases[] = {{AEC_PROC_FLASH_NONE, 1.5f, 321.0f, 0, 1000},
               {AEC_PROC_FLASH_MAIN, 2.5f, 2.0f, 1, 3000},
               {AEC_PROC_FLASH_OFF_RESULT, 3.5f, 0.0f, 0, 100}};
  for (const auto& c : cases) {
    aec_process_snapshot(aec_, 2.0f, 300, c.state);
    EXPECT_EQ(aec_->snap.snap_drc_gain, c.drc_gain);
    EXPECT_EQ(aec_->snap.snap_lux_idx, c.lux);
    EXPECT_EQ(aec_->snap.flash_used, c.flash_used);
    EXPECT_EQ(aec_->snap.adrc_line_count, c.adrc_line_count);
    EXPECT_EQ(aec_->snap.adrc_pre_line_count, c.adrc_line_count);
    EXPECT_EQ(aec_->snap.adrc_line_ratio, 1.0f);
    EXPECT_EQ(aec_->snap.target_luma_int, 50u);
  }
}

}  // namespace

namespace {

TEST_F(SnapshotTest, ACompensationStepMovesTheIndexAndUpdatesTheExposure) {
  aec_->exp_tbl_num_entries = 3;
  aec_->min_fps_q8 = 256;
  aec_->max_fps_q8 = 30 * 256;
  aec_->ev_adjust = 1;
  aec_->gain = 1.0f;
  aec_->line_count = 100;
  aec_process_adjust_exposure_for_compensation(aec_);
  EXPECT_EQ(aec_->exp_index, 2);
  EXPECT_EQ(aec_->exp_index_saved, 2);
  EXPECT_TRUE(LoggedPart("offset 1 exp_index 2"));
  // The exposure update ran on the new index, and with it the snapshot exposure.
  EXPECT_EQ(aec_->line_count, 3000u);
  EXPECT_EQ(aec_->snap.snap_line_count, 3000u);  // both modes run 30000 lines a second
}

}  // namespace
