#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "camera/stats/aec/core/algorithm/aec_set.h"
#include "camera/stats/aec/core/algorithm/aec_set_tuning.h"

namespace {

// A core on a scripted table: a 1000-clock line at 100 MHz (10 us a line), 30 fps sensor.
class ExposureIndexTest : public aec_testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    aec_->sensor.pixel_clock = 100000000;
    aec_->sensor.pixel_clock_per_line = 1000;
    aec_->sensor.max_fps_q8 = 7680;
    aec_->sensor.max_gain = 8.0f;
    aec_->sensor.preview_binning = 1;
  }
  // n entries: line count (i + 1) x step at gain 1.0, or gain 1.03^i at 1000 lines.
  void LineTable(uint16_t n, uint32_t step, uint16_t fix) {
    exposure_table_adapter& t = aec_->tuning_exp_tbl;
    t.num_entries = n;
    t.fix_fps_index = fix;
    for (uint16_t i = 0; i < n; ++i) t.entries[i] = {256, 0, step * (i + 1u)};
    Apply(n, fix);
  }
  void GainTable(uint16_t n) {
    exposure_table_adapter& t = aec_->tuning_exp_tbl;
    t.num_entries = n;
    double gain = 256.0;
    for (uint16_t i = 0; i < n; ++i) {
      t.entries[i] = {static_cast<uint16_t>(std::min(gain, 65535.0)), 0, 1000};
      gain *= 1.03;
    }
    Apply(n, 0);
  }
  void Apply(uint16_t n, uint16_t fix) {
    std::memcpy(aec_->exp_table, aec_->tuning_exp_tbl.entries, sizeof(aec_->tuning_exp_tbl.entries));
    aec_->exp_tbl_size = n;
    aec_->exp_tbl_val = n;
    aec_->exp_tbl_base_entries = n;
    aec_->fix_fps_exp_index = fix;
  }
  // EV -2..+2 in sixths: ratio 2^(k / 6).
  void EvRange() {
    aec_->ev.steps_per_ev = 6;
    aec_->ev.min_num = -2;
    aec_->ev.max_num = 2;
    for (int k = 0; k < 25; ++k) aec_->ev.table[k] = std::pow(2.0f, (k - 12) / 6.0f);
  }
};

TEST_F(ExposureIndexTest, SensitivityIsGainTimesTimeTimesBinning) {
  EXPECT_FLOAT_EQ(aec_calculate_sensitivity(aec_, 2.0f, 1000, 2), 2.0f * 0.01f * 2.0f);
  Logs();
  EXPECT_FLOAT_EQ(aec_calculate_sensitivity(aec_, 2.0f, 1000, 0), 2.0f * 0.01f);
  EXPECT_TRUE(Logged("binning is less than 1"));
  aec_->sensor.pixel_clock = 0;
  EXPECT_FLOAT_EQ(aec_calculate_sensitivity(aec_, 2.0f, 1000, 1), 2.0f * 0.033f);
  EXPECT_TRUE(Logged("Set sensor configuration has not been set"));
}

TEST_F(ExposureIndexTest, ExposureTimeLineCountAndPreviewRate) {
  EXPECT_FLOAT_EQ(aec_get_exposure_time(aec_, 1000), 0.01f);
  EXPECT_EQ(aec_get_exp_time_to_line_cnt(aec_, 0.01f), 1000);
  EXPECT_EQ(aec_get_exp_time_to_line_cnt(aec_, 0.0333f), 3330);
  aec_->ez.force_exp_enable = 1;
  aec_->ez.force_exp_value = 0.125f;
  EXPECT_EQ(aec_get_exposure_time(aec_, 1000), 0.125f);
  aec_->ez.force_exp_enable = 0;
  aec_->sensor.preview_fps_q8 = 7680;
  aec_->sensor.preview_lines_per_frame = 3000;
  aec_->line_count = 3000;
  EXPECT_FLOAT_EQ(aec_get_preview_fps(aec_), 30.0f);
  aec_->line_count = 6000;  // twice the frame length: half the rate
  EXPECT_FLOAT_EQ(aec_get_preview_fps(aec_), 15.0f);
  aec_->sensor.pixel_clock = 0;
  EXPECT_EQ(aec_get_exp_time_to_line_cnt(aec_, 0.01f), 0);
}

// Where truncation after adding 0.5 decides: ratios above and below 1 and the table ends.
TEST_F(ExposureIndexTest, IndexForATargetSensitivity) {
  GainTable(300);
  const struct {
    int32_t index;
    double ratio;
    int32_t expected;
  } cases[] = {
      {100, 0.5, 78},                      // -23.45 + 0.5 truncates to -22
      {100, 2.0, 123},                     // 23.45 + 0.5 truncates to 23
      {100, std::pow(1.03, 1.6), 102},     // 2.1
      {100, std::pow(1.03, -1.6), 99},     // -1.1 truncates toward zero
      {100, std::pow(1.03, 0.4), 100},     // 0.9
      {100, std::pow(1.03, -0.4), 100},    // 0.1
      {5, 0.01, 0},                        // clamped at the first entry
      {290, 100.0, 299},                   // and at the last in use
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratio);
    EXPECT_EQ(aec_update_exp_idx(aec_, 1.0f, static_cast<float>(c.ratio), c.index), c.expected);
  }
  // Unusable sensitivities keep the index.
  EXPECT_EQ(aec_update_exp_idx(aec_, 0.0f, 1.0f, 100), 100);
  EXPECT_EQ(aec_update_exp_idx(aec_, 1.0f, -1.0f, 100), 100);
  EXPECT_EQ(aec_update_exp_idx(aec_, 1.0f, 1.0f, 100), 100);
  EXPECT_EQ(aec_update_exp_idx(nullptr, 1.0f, 2.0f, 100), 100);
  EXPECT_TRUE(Logged("aec is null"));

  // From a stored sensitivity: the entry's own sensitivity x ratio.
  const float s100 = aec_calculate_sensitivity(aec_, aec_->exp_table[100].gain_q8 / 256.0f, 1000, 1);
  for (const auto& c : cases) {
    if (c.index != 100) continue;
    SCOPED_TRACE(c.ratio);
    EXPECT_EQ(aec_adjust_exp_based_on_sensitivity(aec_, 100, s100 * static_cast<float>(c.ratio), "Warm Start"),
              c.expected);
  }
  EXPECT_TRUE(Logged("AEDBG:Warm Start, Exp index: Old=100, New=78"));
  // Moves stay in the table and report what was applied.
  aec_->exp_index = 295;
  EXPECT_EQ(aec_adjust_exp_idx(aec_, 10), 4);
  EXPECT_EQ(aec_->exp_index, 299);
  EXPECT_EQ(aec_adjust_exp_idx(aec_, -400), -299);
  EXPECT_EQ(aec_->exp_index, 0);
}

TEST_F(ExposureIndexTest, TableExtensionSaturatesAndRepeatsTheLineCount) {
  aec_exposure_entry_t table[8] = {};
  table[0] = {1000, 0, 300};
  ASSERT_EQ(aec_set_extend_exp_tbl(table, 1, 2), 1);
  EXPECT_EQ(table[1].gain_q8, 1030);
  EXPECT_EQ(table[2].gain_q8, 1060);  // 1060.9 truncated
  EXPECT_EQ(table[2].line_count, 300u);
  table[3] = {65000, 0, 777};
  aec_set_extend_exp_tbl(table, 4, 3);
  for (int i = 4; i < 7; ++i) {
    EXPECT_EQ(table[i].gain_q8, 65535) << i;
    EXPECT_EQ(table[i].line_count, 777u) << i;
  }
  EXPECT_EQ(table[7].gain_q8, 0);
  aec_set_extend_exp_tbl(table, 7, -1);
  EXPECT_EQ(table[7].gain_q8, 0);
  EXPECT_EQ(aec_set_init_exp_tbl(table, nullptr, 3), 0);
}

TEST_F(ExposureIndexTest, ExposureCompensationInsideAtTheEndsAndBeyond) {
  EvRange();
  LineTable(100, 10, 50);
  // The tuning table holds entries past its count, up to the EV maximum.
  for (uint32_t i = 100; i < 120; ++i) aec_->tuning_exp_tbl.entries[i] = {256, 0, 10 * (i + 1)};
  aec_->exp_tbl_ev_max_index = 110;
  aec_->exp_tbl_ext_enable = 1;
  const struct {
    int32_t steps;
    uint32_t result;
    float ratio;
    uint32_t entries;
  } cases[] = {
      {6, 1, 2.0f, 123},    // +1 EV: 23 steps, 10 copied from the tuning, 13 synthesised
      {12, 1, 4.0f, 146},   // +2 EV: 46 steps
      {24, 1, 4.0f, 146},   // inside the doubled range: clamped to +2 EV
      {25, 0, 4.0f, 146},   // refused, nothing changes
      {-6, 1, 0.5f, 77},    // -1 EV: 23 entries fewer
      {-24, 1, 0.25f, 54},
      {-25, 0, 0.25f, 54},
      {0, 1, 1.0f, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    Logs();
    EXPECT_EQ(aec_set_exposure_compensation(aec_, c.steps, 0), c.result);
    EXPECT_FLOAT_EQ(aec_->ev_ratio, c.ratio);
    EXPECT_EQ(aec_->exp_tbl_val, c.entries);
    if (c.result == 0) {
      EXPECT_TRUE(Logged("The set EV value (" + std::to_string(c.steps) + ") is out of range (-12, 12)!"));
    }
  }
  // The copied entries come from the tuning, the synthetic ones grow 3 % an entry.
  aec_set_exposure_compensation(aec_, 6, 0);
  EXPECT_EQ(aec_->exp_table[105].line_count, 1060u);
  EXPECT_EQ(aec_->exp_table[110].line_count, 1100u);
  EXPECT_EQ(aec_->exp_table[110].gain_q8, 263);
  EXPECT_EQ(aec_->ev_adjust, 23);
  EXPECT_EQ(aec_->ev_change_skip_cnt, 5u);
  EXPECT_TRUE(Logged("EV_adjust = 23, prev exp_comp = 0, current exp_comp = 6"));
  // Through the set request.
  aec_core_set_param_type r{};
  r.type = AEC_SET_EV;
  r.u.i32 = -6;
  EXPECT_EQ(aec_set_param(aec_, &r), 0);
  EXPECT_EQ(aec_->exp_tbl_val, 77u);
}

TEST_F(ExposureIndexTest, FrameRateRanges) {
  EvRange();
  LineTable(500, 10, 100);  // line count 1010 at the fixed-rate index
  const struct {
    uint32_t min;
    uint32_t max;
    uint32_t entries;
    uint32_t variable;
  } cases[] = {
      {7680, 7680, 101, 0},  // 30/30: cut at the fixed-rate index
      {1920, 7680, 404, 1},  // 7.5-30: line counts up to four times the fixed-rate one
      {3840, 3840, 202, 0},  // 15/15: twice the fixed-rate line count
      {256, 7680, 500, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min);
    aec_->exp_index = 450;
    ASSERT_EQ(aec_set_fps_range(aec_, c.max, c.min), 1u);
    EXPECT_EQ(aec_->exp_tbl_val, c.entries);
    EXPECT_EQ(aec_->exp_tbl_size, c.entries);
    EXPECT_EQ(aec_->variable_fps, c.variable);
    EXPECT_EQ(aec_->exp_tbl_max_line_count, 10u * c.entries);
    if (c.variable == 0) {
      EXPECT_EQ(aec_->exp_index, static_cast<int32_t>(c.entries) - 1);
      EXPECT_EQ(aec_->line_count, 10u * c.entries);
    }
    EXPECT_EQ(aec_->max_fps_q8, c.max);
    EXPECT_EQ(aec_->min_fps_q8, c.min);
  }
  // A range above the sensor's is held to it.
  ASSERT_EQ(aec_set_fps_range(aec_, 15360, 15360), 1u);
  EXPECT_EQ(aec_->max_fps_q8, 7680u);
  EXPECT_EQ(aec_->exp_tbl_val, 101u);
  // A zero end is refused and the previous range stays.
  Logs();
  EXPECT_EQ(aec_set_fps_range(aec_, 7680, 0), 0u);
  EXPECT_TRUE(Logged("Aec_Error invalid input 101 "));
  EXPECT_EQ(aec_->min_fps_q8, 7680u);
  EXPECT_EQ(aec_->max_fps_q8, 7680u);
  // Through the set request: words are (min, max).
  aec_core_set_param_type r{};
  r.type = AEC_SET_FPS_RANGE;
  r.u.words[0] = 1920;
  r.u.words[1] = 7680;
  EXPECT_EQ(aec_set_param(aec_, &r), 0);
  EXPECT_EQ(aec_->exp_tbl_val, 404u);
}

TEST_F(ExposureIndexTest, ManualIsoLimitsAndRestoresTheTable) {
  GainTable(200);
  aec_->iso100_gain = 1.0f;
  EXPECT_EQ(aec_set_iso_value(aec_, 12900), 0);
  EXPECT_TRUE(Logged("invalid iso value: 12900"));
  EXPECT_EQ(aec_set_iso_value(aec_, 12800), 1);
  EXPECT_EQ(aec_->exp_tbl_val, 200u);  // not manual ISO: nothing limited
  aec_->iso_value = 0;
  aec_->iso_mode = 2;
  const struct {
    uint32_t iso;
    uint32_t entries;
  } cases[] = {
      {200, 24},   // ln 2 / ln 1.03 = 23.45, + 0.5 truncated, + 1
      {100, 1},
      {50, 1},     // below the first entry: at least one entry stays in use
      {12800, 165},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iso);
    EXPECT_EQ(aec_set_iso_value(aec_, c.iso), 1);
    EXPECT_EQ(aec_->exp_tbl_val, c.entries);
  }
  EXPECT_EQ(aec_->iso_saved_exp_tbl_val, 200u);
  aec_->iso_mode = 0;
  EXPECT_EQ(aec_set_iso_value(aec_, 0), 1);
  EXPECT_EQ(aec_->exp_tbl_val, 200u);
  EXPECT_EQ(aec_->iso_saved_exp_tbl_val, 0u);
}

TEST_F(ExposureIndexTest, FastStartEntriesInitialIndexAndHandJitter) {
  GainTable(300);  // gain above 8 from entry 71 (1.03^71 = 8.16): 72 entries up to it
  aec_->tuning_exp_tbl.ev_max_index = 250;
  aec_->fast_aec.enable = 1;
  aec_determine_fast_aec_total_exposure_entries(aec_);
  EXPECT_EQ(aec_->fast_aec_num_entries, 72);
  aec_->fast_aec_tuning.use_digital_gain = 1;
  aec_determine_fast_aec_total_exposure_entries(aec_);
  EXPECT_EQ(aec_->fast_aec_num_entries, 250);

  EXPECT_EQ(aec_set_init_exposure_index(aec_, 120), 1u);
  EXPECT_EQ(aec_->init_exp_index, 120);
  EXPECT_EQ(aec_set_init_exposure_index(nullptr, 1), 0u);

  // Hand jitter: gain doubled (at most twice the last entry's), line count divided by the ratio.
  aec_->exp_index = 290;
  aec_->gain = 4.0f;
  aec_->line_count = 3000;
  aec_->cur_luma = 40.0f;
  aec_->luma_ctrl.comp_target = 50.0f;
  EXPECT_EQ(aec_set_hjr_af(aec_, 1), 1);
  EXPECT_EQ(aec_->hjr_af.active, 1u);
  EXPECT_EQ(aec_->hjr_on_skip_cnt, 3u);
  EXPECT_EQ(aec_->gain, 8.0f);
  EXPECT_EQ(aec_->line_count, 1500u);
  EXPECT_EQ(aec_set_hjr_af(aec_, 0), 1);
  EXPECT_EQ(aec_->gain, 4.0f);
  EXPECT_EQ(aec_->line_count, 3000u);
  EXPECT_EQ(aec_->hjr_off_skip_cnt, 5u);
  // Under 50 Hz mains the traded pair is snapped to whole flicker periods (15 ms is not one), on a
  // table long enough for two periods.
  LineTable(400, 10, 400);  // up to 40 ms at gain 1
  aec_->exp_tbl_num_entries = 400;
  aec_->min_fps_q8 = 15 * 256;
  aec_->antibanding = 2;
  aec_->exp_index = 290;
  aec_->gain = 1.0f;
  aec_->line_count = 3000;
  ASSERT_EQ(aec_set_hjr_af(aec_, 1), 1);
  const double t = aec_get_exposure_time(aec_, aec_->line_count);
  EXPECT_NEAR(t * 100.0, std::round(t * 100.0), 0.01);
  EXPECT_NE(aec_->line_count, 1500u);
  EXPECT_NEAR(aec_->gain * t, 2.0 * 0.015, 0.02 * 2.0 * 0.015);
  EXPECT_EQ(aec_set_hjr_af(aec_, 0), 1);
  aec_->antibanding = 0;
  // Short exposures with flicker detection on stay as they are.
  aec_->afd.enable = 1;
  aec_->line_count = 1000;  // 10 ms: half is below 1/120 s
  EXPECT_EQ(aec_set_hjr_af(aec_, 1), 1);
  EXPECT_EQ(aec_->hjr_af.active, 0u);
}

}  // namespace
