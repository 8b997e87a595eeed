// ISO, manual exposure, gyro motion compensation and HDR indoor detection of the exposure core's
// exposure update.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

namespace {

using aec_testing::CoreTest;

class IsoTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    aec_->iso100_gain = 2.0f;
    aec_->sensor.max_gain = 8.0f;
    aec_->iso_mode = 0;
    aec_->iso_quantization_enable = 0;
    // A three-entry table: gains 1, 2, 8 at 100, 400, 1000 lines; 10000 lines a second.
    table_ = {{256, 0, 100}, {512, 0, 400}, {2048, 0, 1000}};
    saved_table_ = aec_->exp_table;
    saved_size_ = aec_->exp_tbl_size;
    aec_->exp_table = table_.data();
    aec_->exp_tbl_size = 3;
    aec_->sensor.pixel_clock = 10000000;
    aec_->sensor.pixel_clock_per_line = 1000;
  }
  void TearDown() override {
    aec_->exp_table = saved_table_;
    aec_->exp_tbl_size = saved_size_;
    CoreTest::TearDown();
  }
  std::vector<aec_exposure_entry_t> table_;
  aec_exposure_entry_t* saved_table_ = nullptr;
  uint16_t saved_size_ = 0;
};

TEST_F(IsoTest, IsoAndGainConvertBothWaysWithTheGainOfIso100) {
  EXPECT_EQ(aec_process_iso_to_real_gain(aec_, 100), 2.0f);
  EXPECT_EQ(aec_process_iso_to_real_gain(aec_, 800), 16.0f);
  EXPECT_EQ(aec_process_iso_to_real_gain(aec_, 100000), 128.0f);  // capped at 16 x the sensor's largest gain
  EXPECT_EQ(aec_process_real_gain_to_iso(aec_, 16.0f), 800u);
  EXPECT_EQ(aec_process_real_gain_to_iso(aec_, 0.5f), 50u);  // taken as gain 1
  EXPECT_TRUE(LoggedPart("Invalid gain values 0.500000"));
}

TEST_F(IsoTest, QuantisationSnapsEitherSideOfEveryRowBound) {
  const struct {
    double below;
    uint32_t iso;
  } rows[] = {{11.22, 10},  {14.14, 12},  {17.82, 16},  {22.45, 20},  {28.28, 25},  {35.64, 32},  {44.9, 40},
              {56.57, 50},  {71.27, 64},  {89.09, 80},  {112.2, 100}, {141.4, 125}, {178.2, 160}, {224.5, 200},
              {282.8, 250}, {356.4, 320}, {449.4, 400}, {565.7, 500}, {712.7, 640}, {890.9, 800}, {1122, 1000},
              {1414, 1250}, {1782, 1600}, {2245, 2000}, {2828, 2500}, {3564, 3200}};
  uint32_t above = 6400;
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    const float just_below = static_cast<float>(rows[i].below - 0.01);
    const float on = static_cast<float>(rows[i].below) + 0.001f;  // the bound itself belongs to the next row
    const uint32_t next = i + 1 < sizeof(rows) / sizeof(rows[0]) ? rows[i + 1].iso : above;
    EXPECT_EQ(aec_process_iso_quantization(aec_, just_below), rows[i].iso) << rows[i].below;
    EXPECT_EQ(aec_process_iso_quantization(aec_, on), next) << rows[i].below;
  }
  EXPECT_EQ(aec_process_iso_quantization(aec_, 3563.0f), 3200u);
  EXPECT_EQ(aec_process_iso_quantization(aec_, 3564.0f), 6400u);
  aec_->iso_mode = 2;
  aec_->iso_value = 250;
  EXPECT_EQ(aec_process_iso_quantization(aec_, 3564.0f), 250u);
}

TEST_F(IsoTest, ManualPathsKeepOrFixTheExposureProduct) {
  // Manual ISO 200 (gain 4) with automatic time: the product 2 x 300 becomes 150 lines at gain 4.
  aec_->iso_value = 200;
  aec_->gain = 2.0f;
  aec_->line_count = 300;
  aec_process_manual_iso_auto_exp_time(aec_);
  EXPECT_EQ(aec_->line_count, 150u);
  EXPECT_EQ(aec_->gain, 4.0f);
  // A product beyond the table's longest line count: the lines are cut, the gain is not raised.
  aec_->gain = 8.0f;
  aec_->line_count = 1000;
  aec_process_manual_iso_auto_exp_time(aec_);
  EXPECT_EQ(aec_->line_count, 1000u);
  EXPECT_EQ(aec_->gain, 4.0f);

  // Automatic ISO with a manual time: 1/64 s is 156 whole lines; the product moves into the gain.
  aec_->manual_exp_time = 1.0f / 64.0f;
  aec_->gain = 2.0f;
  aec_->line_count = 312;
  aec_->manual_exp_active = 0;
  aec_process_auto_iso_manual_exp_time(aec_);
  EXPECT_EQ(aec_->line_count, 156u);
  EXPECT_EQ(aec_->gain, 4.0f);
  EXPECT_EQ(aec_->manual_exp_active, 0u);
  // A time shorter than one line gives one line; the gain stops at the table's top gain.
  aec_->manual_exp_time = 1e-6f;
  aec_->line_count = 300;
  aec_process_auto_iso_manual_exp_time(aec_);
  EXPECT_EQ(aec_->line_count, 1u);
  EXPECT_EQ(aec_->gain, 8.0f);
  EXPECT_EQ(aec_->manual_exp_active, 1u);
  // A time longer than the table: in full with a variable frame rate, cut to the table otherwise.
  aec_->manual_exp_time = 0.5f;
  aec_->variable_fps = 1;
  aec_process_manual_iso_manual_exp_time(aec_);
  EXPECT_EQ(aec_->line_count, 5000u);
  EXPECT_EQ(aec_->gain, 4.0f);
  aec_->variable_fps = 0;
  aec_process_manual_iso_manual_exp_time(aec_);
  EXPECT_EQ(aec_->line_count, 1000u);
  // No line time: nothing divides by it and the exposure stays.
  aec_->sensor.pixel_clock_per_line = 0;
  aec_->line_count = 77;
  aec_process_manual_iso_manual_exp_time(aec_);
  EXPECT_EQ(aec_->line_count, 77u);
}

TEST_F(IsoTest, ApplyIsoOnlyForAManualIsoInZeroShutterLagPreview) {
  aec_->iso_mode = 2;
  aec_->iso_value = 400;  // gain 8
  aec_->op_mode = 2;
  aec_->zsl_op = 1;
  float gain = 2.0f;
  unsigned int lines = 1000;
  aec_process_apply_iso(aec_, &gain, &lines);
  EXPECT_EQ(lines, 250u);
  EXPECT_EQ(gain, 8.0f);
  aec_->op_mode = 4;
  gain = 2.0f;
  lines = 1000;
  aec_process_apply_iso(aec_, &gain, &lines);
  EXPECT_EQ(lines, 1000u);
}

struct MotionCase {
  const char* name;
  float lux;
  uint32_t antibanding;
  float gyro;        // x of the angular velocity
  float tf_before;
  uint32_t lines;
  float gain;
  float tf_after;
  uint32_t lines_after;
};

TEST_F(IsoTest, GyroCompensationTradesTimeForGainByTheFilteredFactor) {
  const MotionCase cases[] = {
      // Still: back towards 1.0 by 2.5 % of the gap.
      {"still", 400.0f, 0, 0.0f, 2.0f, 400, 2.0f, 1.975f, 202},
      // Below lux index 300 the factor is 1.0 whatever the motion.
      {"bright", 299.0f, 0, 1.0f, 1.0f, 400, 2.0f, 1.0f, 400},
      // Half-way up the lux ramp (max factor 1.75), full motion: 90 % of the rise at once.
      {"ramp", 323.0f, 0, 1.0f, 1.0f, 400, 2.0f, 1.675f, 238},
      // An exposure already under the minimum (50 Hz: 10 ms) is never shortened.
      {"short", 400.0f, 2, 1.0f, 2.0f, 50, 2.0f, 1.975f, 50},
      // At the table's maximum gain (8) the factor is cut to max / gain.
      {"max gain", 400.0f, 0, 1.0f, 1.0f, 400, 4.0f, 2.0f, 200},
      // Shortened below the minimum (60 Hz: 1/120 s): the minimum's line count.
      {"min time", 400.0f, 1, 1.0f, 1.0f, 100, 1.0f, 2.35f, 83},
  };
  for (const MotionCase& c : cases) {
    SCOPED_TRACE(c.name);
    aec_->lux_idx = c.lux;
    aec_->antibanding = c.antibanding;
    aec_->gyro.angular_velocity[0] = c.gyro;
    aec_->motion_comp.tf_etto = c.tf_before;
    aec_->line_count = c.lines;
    aec_->gain = c.gain;
    aec_process_compensate_motion_gyro(aec_);
    EXPECT_NEAR(aec_->motion_comp.tf_etto, c.tf_after, 1e-5f);
    EXPECT_EQ(aec_->line_count, c.lines_after);
    // The exposure product stays.
    EXPECT_NEAR(aec_->gain * static_cast<float>(aec_->line_count), c.gain * static_cast<float>(c.lines), 1e-2f);
  }
  aec_->line_count = 0;
  aec_->gain = 2.0f;
  aec_process_compensate_motion_gyro(aec_);
  EXPECT_EQ(aec_->line_count, 0u);
  EXPECT_EQ(aec_->gain, 2.0f);
  EXPECT_TRUE(LoggedPart("motion compensation without an exposure"));
}

TEST_F(IsoTest, HdrIndoorSwitchesOnAboveOneThresholdAndOffAtTheOther) {
  aec_->hdr_ctrl.hdr_indoor_threshold[0] = 200;  // while detected
  aec_->hdr_ctrl.hdr_indoor_threshold[1] = 250;  // while not
  aec_->hdr_indoor_detected = 0;
  const struct {
    float lux;
    uint32_t detected;
  } steps[] = {{250.0f, 0}, {251.0f, 1}, {201.0f, 1}, {200.0f, 0}, {240.0f, 0}};
  for (const auto& s : steps) {
    aec_->lux_idx = s.lux;
    aec_process_detect_hdr_indoor(aec_);
    EXPECT_EQ(aec_->hdr_indoor_detected, s.detected) << s.lux;
  }
}

TEST_F(IsoTest, AdrcSplitsTheTableExposureBetweenSensorAndDrcGain) {
  // 60 entries of gain 1 and 100 lines; entry 46 (the index plus the ADRC share of a DRC gain of 4) has
  // gain 2 and 1000 lines, the last gain 8.
  table_.assign(60, {256, 0, 100});
  table_[46] = {512, 0, 1000};
  table_[59] = {2048, 0, 1000};
  aec_->exp_table = table_.data();
  aec_->exp_tbl_size = 60;
  aec_->exp_tbl_val = 60;
  const float four = std::log(4.0f) / std::log(1.03f);  // 46.9
  struct Case {
    float step;
    uint32_t lines;
  } cases[] = {{1.0f, 500}, {3.0f, 498}, {0.5f, 500}};
  for (const Case& c : cases) {
    aec_->line_count_step = c.step;
    float gain = 0.0f, pre_gain = 0.0f;
    unsigned int lines = 0, pre_lines = 0;
    aec_process_calculate_exposure_for_adrc(aec_, 0, four, &gain, &lines, &pre_gain, &pre_lines);
    EXPECT_NEAR(static_cast<float>(lines), static_cast<float>(c.lines), 1.0f) << c.step;
    EXPECT_EQ(lines % static_cast<unsigned int>(std::max(1.0f, c.step)), 0u) << c.step;
    EXPECT_NEAR(gain * static_cast<float>(lines), 1000.0f * 2.0f / 4.0f, 0.1f) << c.step;
    EXPECT_EQ(pre_gain, 2.0f);
    EXPECT_EQ(pre_lines, 1000u);
  }
  EXPECT_EQ(aec_->line_count_step, 1.0f);  // a step below one line is stored back as 1
  // A DRC gain the sensor gain absorbs: the lines stay, the gain is divided.
  float gain = 0.0f, pre_gain = 0.0f;
  unsigned int lines = 0, pre_lines = 0;
  aec_process_calculate_exposure_for_adrc(aec_, 23, std::log(2.0f) / std::log(1.03f), &gain, &lines, &pre_gain,
                                          &pre_lines);
  EXPECT_EQ(pre_gain, 2.0f);
  EXPECT_EQ(lines, 1000u);
  EXPECT_NEAR(gain, 1.0f, 1e-4f);
  // An index past the table folds back to the last entry and gives up the excess share.
  aec_process_calculate_exposure_for_adrc(aec_, 55, 10.0f, &gain, &lines, &pre_gain, &pre_lines);
  EXPECT_EQ(pre_gain, 8.0f);
  EXPECT_NEAR(gain, 8.0f / std::pow(1.03f, 4.0f), 1e-4f);
}

TEST_F(IsoTest, AdrcConvergenceRoundsHalfAwayAndFoldsAtTheTableEnds) {
  aec_->exp_tbl_val = 600;
  aec_->hist_ctrl.tuning.num_lux_zones = 1;
  struct Case {
    float target, index, rate;
    int32_t exp_index;
    float step;
    int32_t exp_after;
  } cases[] = {
      {0.6f, 0.0f, 0.5f, 100, 0.0f, 100},    // under one step: none
      {1.0f, 0.0f, 0.3f, 100, 1.0f, 99},     // round(0.3) = 0 becomes +1
      {5.0f, 0.0f, 0.5f, 100, 3.0f, 97},     // round(2.5) = 3
      {-5.0f, 0.0f, 0.5f, 100, -3.0f, 103},  // and -3 the other way
      {5.0f, 0.0f, 1.0f, 2, 2.0f, 0},        // cut at the table's low end
      {5.0f, 3.0f, 1.0f, 599, -1.0f, 597},   // the sum of both indices stays in the table
  };
  for (const Case& c : cases) {
    aec_->hist_ctrl.adrc_target_index = c.target;
    aec_->hist_ctrl.adrc_index = c.index;
    aec_->hist_ctrl.tuning.zones[0].adrc_conv_rate = c.rate;
    aec_->exp_index = c.exp_index;
    aec_process_adrc_convergence(aec_);
    EXPECT_EQ(aec_->hist_ctrl.adrc_index_adjust, c.step) << c.target << " at " << c.exp_index;
    EXPECT_EQ(aec_->hist_ctrl.adrc_index, c.index + c.step);
    EXPECT_EQ(aec_->exp_index, c.exp_after) << c.target << " at " << c.exp_index;
  }
}

TEST_F(IsoTest, AdrcGainsAreUnusedWhenOffAndFollowTheCurveWhenOn) {
  aec_adrc_gain_params_t p{};
  aec_->sensor_hdr_enable = 0;
  aec_->hist_ctrl.tuning.enable = 0;
  aec_process_update_adrc_gains(aec_, 10.0f, 100.0f, &p);
  EXPECT_EQ(p.drc_gain, -1.0f);
  EXPECT_EQ(p.drc_ratio_gain, -1.0f);
  EXPECT_EQ(p.drc_ratios[0], -1.0f);
  aec_->hist_ctrl.tuning.enable = 1;
  aec_->hist_ctrl.tuning.adrc_tuning_enable = 1;
  aec_->adrc_feature_enable = 1;
  aec_->hist_ctrl.tuning.num_lux_zones = 1;
  aec_->hist_ctrl.tuning.adrc_curve_enable[0] = 1;  // enables of the four points
  aec_->hist_ctrl.tuning.adrc_curve_enable[2] = 1;
  aec_->hist_ctrl.tuning.adrc_curve_enable[3] = 1;
  aec_->hist_ctrl.tuning.zones[0].adrc_curve[0] = 0.9f;
  aec_->hist_ctrl.tuning.zones[0].adrc_curve[2] = 0.5f;
  aec_->hist_ctrl.tuning.zones[0].adrc_curve[3] = -0.2f;
  const float two = std::log(2.0f) / std::log(1.03f);
  aec_process_update_adrc_gains(aec_, two, 100.0f, &p);
  EXPECT_NEAR(p.drc_gain, 2.0f, 1e-4f);
  EXPECT_EQ(p.drc_ratios[0], 0.9f);
  EXPECT_EQ(p.drc_ratios[1], -1.0f);
  EXPECT_EQ(p.drc_ratios[3], -0.2f);
  EXPECT_NEAR(p.drc_ratio_gain, std::sqrt(2.0f), 1e-4f);  // 2^(0.5 + 0): ratio 0 and negative ones count 0
}

}  // namespace
