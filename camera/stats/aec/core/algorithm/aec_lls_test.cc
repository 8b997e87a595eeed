// Low-light shot: the lux condition and status, and the low-light exposure.
#include <gtest/gtest.h>

#include <vector>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

namespace {

using aec_testing::TableCoreTest;

class LlsTest : public TableCoreTest {
 protected:
  void SetUp() override {
    TableCoreTest::SetUp();
    std::vector<aec_exposure_entry_t> table(100);
    for (size_t i = 0; i < table.size(); ++i) {
      table[i].gain_q8 = 256;
      table[i].line_count = static_cast<uint32_t>(100 * (i + 1));  // last: 10000 lines = 0.1 s
    }
    UseTable(table);
    aec_->sensor.pixel_clock = 100000000;  // 10 us per line
    aec_->sensor.pixel_clock_per_line = 1000;
    aec_->antibanding = 0;
    auto& t = aec_->lls_tuning;
    t = {1, {100.0f, 200.0f, 300.0f, 400.0f, 500.0f}, {0.01f, 0.02f, 0.04f, 0.06f, 0.1f}, 0.0f};
    aec_->flash.tuning.led_low_lux_idx = 450;
    aec_->luma_ctrl.comp_target = 50.0f;
  }
};

TEST_F(LlsTest, StatusByLuxConditionLedModeAndOverrides) {
  struct Case {
    float lux;
    uint32_t led_mode, led_state, iso_mode, lock, prev;
    uint32_t condition, status;
  } cases[] = {
      {300.0f, 0, 0, 0, 0, 0, 3, 4},  // a threshold belongs to the upper condition
      {99.0f, 0, 0, 0, 0, 4, 0, 0},
      {420.0f, 2, 0, 0, 0, 4, 4, 0},  // LED on but below the LED threshold: 0, not 4
      {460.0f, 2, 0, 0, 0, 0, 4, 5},
      {420.0f, 1, 0, 0, 0, 0, 4, 4},
      {460.0f, 1, 0, 0, 0, 0, 4, 5},
      {520.0f, 1, 0, 0, 0, 0, 5, 5},
      {150.0f, 1, 0, 0, 0, 5, 1, 4},
      {150.0f, 0, 0, 2, 0, 5, 1, 0},  // manual ISO
      {150.0f, 0, 1, 0, 0, 0, 1, 5},  // pre-flash
      {150.0f, 0, 0, 0, 1, 5, 1, 5},  // user lock keeps it
      {150.0f, 7, 0, 0, 0, 5, 1, 5},  // unknown mode: kept
  };
  for (const Case& c : cases) {
    aec_->lux_idx = c.lux;
    aec_->flash.led_mode = c.led_mode;
    aec_->flash.led_state = c.led_state;
    aec_->iso_mode = c.iso_mode;
    aec_->lock.user = c.lock;
    aec_->lls.alls_status = c.prev;
    aec_process_get_lls_status(aec_);
    EXPECT_EQ(aec_->lls.lux_condition, c.condition) << c.lux << " mode " << c.led_mode;
    EXPECT_EQ(aec_->lls.alls_status, c.status) << c.lux << " mode " << c.led_mode;
  }
  EXPECT_TRUE(LoggedPart("ERR:led_mode 7"));
}

TEST_F(LlsTest, ExposureFollowsTheTimeCurveAndKeepsTheTotal) {
  struct Case {
    float lux;
    uint32_t lines;
    float gain;
    uint32_t want_lines;
    float want_gain;
  } cases[] = {
      {250.0f, 1000, 8.0f, 3000, 0.08f / 0.03f},  // condition 2 half-way: (e2 + e3) / 2
      {50.0f, 1000, 8.0f, 1000, 8.0f},            // condition 0 keeps the exposure
      {250.0f, 100, 1.0f, 100, 1.0f},             // too small a total: time shortened at the minimum gain
      {600.0f, 2000, 8.0f, 10000, 1.6f},          // condition 5: the longest time
  };
  for (const Case& c : cases) {
    aec_->lux_idx = c.lux;
    aec_process_get_lls_status(aec_);
    float g = c.gain;
    uint32_t n = c.lines;
    aec_process_lls_update(aec_, &g, &n);
    EXPECT_EQ(n, c.want_lines) << c.lux;
    EXPECT_NEAR(g, c.want_gain, 1e-3f) << c.lux;
  }
}

TEST_F(LlsTest, RaisingTowardsTheTargetIsCappedAndOffAtRatioZero) {
  aec_->lux_idx = 250.0f;
  aec_process_get_lls_status(aec_);
  aec_->cur_luma = 10.0f;  // five times below the target
  float g = 2.0f;
  uint32_t n = 1000;
  aec_process_lls_update(aec_, &g, &n);  // ratio 0: the target plays no part
  EXPECT_NEAR(g * n, 2.0f * 1000, 1.0f);
  aec_->lls_tuning.max_total_ratio = 2.0f;  // cap 0.2 s of total
  g = 2.0f, n = 1000;
  aec_process_lls_update(aec_, &g, &n);
  EXPECT_EQ(n, 3000u);
  EXPECT_NEAR(g, 0.1f / 0.03f, 1e-3f);  // 0.02 x 5 = 0.1, below the cap
  aec_->cur_luma = 0.5f;                 // counted as 1.0; the frame's luma is left alone
  g = 2.0f, n = 1000;
  aec_process_lls_update(aec_, &g, &n);
  EXPECT_FLOAT_EQ(aec_->cur_luma, 0.5f);
  EXPECT_NEAR(g, 0.2f / 0.03f, 1e-3f);  // 0.02 x 50 = 1.0 capped at 0.2
}

}  // namespace
