// Day and IR mode: the automatic switch with its check counters and interval, the daylight test, the
// forced modes and the host's IR-mode and light-sensor values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_set.h"

namespace {

using aec_testing::CoreTest;

// Fixture with an IR tuning and an engine state set up for the automatic switch, so a test
// overrides only the values it is about. The day-to-IR threshold of 300 lies above the return
// threshold of 200, which keeps the two switching points apart.
class DayIrTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ir_.enable = 1;
    ir_.day2ir_exp_index = 300;
    ir_.ir2day_exp_index = 200;
    ir_.day2ir_check_cnt_thres = 2;
    ir_.ir2day_check_cnt_thres = 2;
    ir_.check_interval = 1;
    ir_.switch_skip_cnt = 4;
    ir_.normal_light_cnt_thres = 0.5f;
    ir_.target_thres = 0.5f;
    // The ratio limits are percentages: 150 stands for 1.5 and 70 for 0.70.
    ir_.gb_ratio_max = 150, ir_.gr_ratio_max = 150, ir_.rb_ratio_max = 130, ir_.rb_ratio_min = 70;
    for (float& w : ir_.region_weight) w = 1.0f;
    // The engine reads the tuning through this pointer, so a test that edits ir_ between two calls
    // changes the next check.
    aec_->ir_ctrl.tuning = &ir_;
    aec_->ir_mode = 2;
    // A countdown of 1 makes the very first call a check.
    aec_->ir_check_countdown = 1;
    // Together with target_thres 0.5 this puts the green floor of the daylight test at 25.
    aec_->luma_ctrl.comp_target = 50.0f;
    aec_->stats.num_regions = 256;
  }
  // Every region with these colour means.
  void Colours(float r, float g, float b) {
    for (int i = 0; i < 256; ++i) aec_->sy_r[i] = r, aec_->sy_g[i] = g, aec_->sy_b[i] = b;
  }
  aec_ir_mode_adapter ir_{};
};

TEST_F(DayIrTest, EnteringIrNeedsChecksBeyondTheThresholdAndAFailingCheckTakesOneBack) {
  // With a threshold of 2, two hits give 1 and 2, the miss at 100 gives 1, and the next hit gives
  // 2. The last hit goes beyond 2, so the mode switches and the counter restarts at 0. Its index
  // equals the threshold of 300, so equality counts as a hit.
  struct Step {
    int32_t exp_index;
    uint32_t count, active;
  } steps[] = {{310, 1, 0}, {310, 2, 0}, {100, 1, 0}, {310, 2, 0}, {300, 0, 1}};
  for (const Step& s : steps) {
    aec_->exp_index = s.exp_index;
    aec_process_check_day_ir_mode_switch(aec_);
    EXPECT_EQ(aec_->day2ir_check_cnt[0], s.count) << s.exp_index;
    EXPECT_EQ(aec_->ir_active, s.active);
  }
  // The switch reloads the countdown with 30, not with check_interval, which holds off further
  // checks.
  EXPECT_EQ(aec_->ir_check_countdown, 30u);
  EXPECT_EQ(aec_->ir_switch_skip_cnt, 4);
}

TEST_F(DayIrTest, ChecksRunEveryIntervalFrames) {
  // Interval 5 checks on frames 0 and 5. Interval 1 checks on frames 0, 1 and 2, then the
  // countdown reloaded by the switch outlasts the seven frames left.
  for (int32_t interval : {1, 5}) {
    ir_.check_interval = interval;
    aec_->ir_check_countdown = 1;
    aec_->day2ir_check_cnt[0] = 0;
    aec_->exp_index = 310;
    int checks = 0;
    for (int frame = 0; frame < 10; ++frame) {
      Logs();
      aec_process_check_day_ir_mode_switch(aec_);
      checks += LoggedPart("debug_id: ") ? 1 : 0;
    }
    EXPECT_EQ(checks, interval == 1 ? 3 : 2) << interval;  // with 1 the third check switches
  }
}

TEST_F(DayIrTest, LeavingIrByIndexNeedsDaylight) {
  aec_->ir_active = 1;
  // The index sits exactly on the return threshold, so the colours decide whether the check
  // counts.
  aec_->exp_index = 200;
  Colours(20.0f, 20.0f, 20.0f);  // neutral and dim: no region looks like normal light
  aec_process_check_day_ir_mode_switch(aec_);
  EXPECT_EQ(aec_->day2ir_check_cnt[1], 0u);
  EXPECT_EQ(aec_process_calc_day_light_contribution(aec_), 0);
  // A green-heavy bright scene counts as daylight; the ambient sensor alone decides when enabled.
  Colours(60.0f, 100.0f, 60.0f);
  EXPECT_EQ(aec_process_calc_day_light_contribution(aec_), 1);
  aec_process_check_day_ir_mode_switch(aec_);
  EXPECT_EQ(aec_->day2ir_check_cnt[1], 1u);
  ir_.als_enable = 1;
  ir_.als_ir2day_lux = 5.0f;
  aec_->light_sensor_lux = 10.0f;
  // Index and colours still favour day, yet with the sensor enabled a reading of 10 against 5
  // fails the check and takes the count from 1 back to 0.
  aec_process_check_day_ir_mode_switch(aec_);
  EXPECT_EQ(aec_->day2ir_check_cnt[1], 0u);
}

TEST_F(DayIrTest, NormalLightNeedsARatioBeyondItsLimits) {
  struct Case {
    float r, g, b;
    int daylight;
  } cases[] = {
      {100.0f, 100.0f, 100.0f, 0},  // R/B inside, G ratios below their maxima
      {100.0f, 100.0f, 75.0f, 1},   // R/B 1.33 above 1.30
      {100.0f, 100.0f, 150.0f, 1},  // R/B 0.67 below 0.70
      {60.0f, 100.0f, 60.0f, 1},    // G/R and G/B above 1.5
      {10.0f, 16.0f, 10.0f, 0},     // normal light but G below half the target
  };
  // Uniform colours make the regions agree, so a case is all or nothing against the count
  // threshold of 0.5. The last case has G/R 1.6, beyond 1.5, but its green of 16 is under 25.
  for (const Case& c : cases) {
    Colours(c.r, c.g, c.b);
    EXPECT_EQ(aec_process_calc_day_light_contribution(aec_), c.daylight) << c.r << " " << c.g << " " << c.b;
  }
}

TEST_F(DayIrTest, ForcedOffTurnsIrOffAndClearsTheLevels) {
  aec_->ir_active = 1;
  aec_->ir_level = 7, aec_->prev_ir_level = 6, aec_->ir_intensity = 3.5f;
  aec_->ir_mode = 0;
  // One call is enough in a forced mode; no check counter has to build up first.
  aec_process_check_day_ir_mode_switch(aec_);
  EXPECT_EQ(aec_->ir_active, 0u);
  EXPECT_EQ(aec_->ir_level, 0u);
  EXPECT_EQ(aec_->prev_ir_level, 0u);
  EXPECT_FLOAT_EQ(aec_->ir_intensity, 0.0f);
  aec_->ir_mode = 1;
  aec_process_check_day_ir_mode_switch(aec_);
  EXPECT_EQ(aec_->ir_active, 1u);
}

TEST_F(DayIrTest, InvalidHostValuesAreLoggedAndLeaveTheModeAsItWas) {
  aec_core_set_param_type p{};
  p.type = AEC_SET_IR_MODE;
  p.u.i32 = -1;
  aec_set_param(aec_, &p);
  EXPECT_EQ(aec_->ir_mode, 2u);
  EXPECT_TRUE(LoggedPart("invalid IR mode -1"));
  p.u.i32 = 1;
  aec_set_param(aec_, &p);
  EXPECT_EQ(aec_->ir_mode, 1u);
  p.type = AEC_SET_LIGHT_SENSOR_INFO;
  // A valid reading goes in first, so the final comparison can tell a kept value from one that was
  // never written.
  p.u.f32 = 12.0f;
  aec_set_param(aec_, &p);
  // NaN compares false with every number, so a plain lower-bound test such as lux < 0 would not
  // catch it.
  p.u.f32 = std::numeric_limits<float>::quiet_NaN();
  aec_set_param(aec_, &p);
  EXPECT_FLOAT_EQ(aec_->light_sensor_lux, 12.0f);
  EXPECT_TRUE(LoggedPart("invalid light sensor lux"));
}

}  // namespace
