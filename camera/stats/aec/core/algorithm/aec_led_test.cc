// LED need and speckle screening of the exposure core.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "camera/stats/aec/core/aec_core_test_support.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"

namespace {

using aec_testing::CoreTest;

class LedNeedTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    aec_->flash.tuning.led_low_lux_idx = 300;
    aec_->flash.tuning.led_high_lux_idx = 350;
    aec_->flash.led_mode = 1;
  }
};

TEST_F(LedNeedTest, LuxBetweenTheThresholdsKeepsThePreviousDecisionBothWays) {
  const struct {
    float lux;
    uint32_t needed;  // led_lux_needed after the frame
  } frames[] = {{320, 0}, {350, 1}, {320, 1}, {301, 1}, {300, 0}, {349, 0}, {400, 1}};
  for (const auto& f : frames) {
    aec_->lux_idx = f.lux;
    aec_process_update_led_needed(aec_);
    EXPECT_EQ(aec_->flash.led_lux_needed, f.needed) << f.lux;
    EXPECT_EQ(aec_->flash.snapshot_led_needed, f.needed) << f.lux;
    EXPECT_EQ(aec_->flash.flash_needed, f.needed) << f.lux;  // auto mode follows the lux decision
  }
}

TEST_F(LedNeedTest, ModeOnReportsNeededAtAnyLuxAndPreFlashFreezesTheDecision) {
  aec_->flash.led_mode = 2;
  for (float lux : {0.0f, 100.0f, 500.0f}) {
    aec_->lux_idx = lux;
    aec_process_update_led_needed(aec_);
    EXPECT_EQ(aec_->flash.snapshot_led_needed, 1u) << lux;
    EXPECT_EQ(aec_->flash.flash_needed, lux >= 350.0f ? 1u : 0u) << lux;
  }
  // Off mode with the sensor's mode flag: never needed for the snapshot, however dark.
  aec_->flash.led_mode = 0;
  aec_->sensor.mode_flag = 1;
  aec_->lux_idx = 500;
  aec_process_update_led_needed(aec_);
  EXPECT_EQ(aec_->flash.led_lux_needed, 1u);
  EXPECT_EQ(aec_->flash.snapshot_led_needed, 0u);
  EXPECT_EQ(aec_->flash.flash_needed, 0u);
  // A running pre-flash holds the lux state at needed and the flash on, even in bright light.
  aec_->flash.led_state = 1;
  aec_->lux_idx = 10;
  aec_process_update_led_needed(aec_);
  EXPECT_EQ(aec_->flash.led_lux_needed, 1u);
  EXPECT_EQ(aec_->flash.flash_needed, 1u);
  // The flash follows the snapshot decision when the tuning says so.
  aec_->flash.led_state = 0;
  aec_->sensor.mode_flag = 0;
  aec_->flash.tuning.flash_follows_snapshot_decision = 1;
  aec_->flash.led_mode = 2;
  aec_->flash.led_lux_needed = 0;
  aec_process_update_led_needed(aec_);
  EXPECT_EQ(aec_->flash.flash_needed, 1u);
}

TEST_F(LedNeedTest, LedFaceDetectionHasItsOwnHysteresisOutsideThePreFlash) {
  aec_->led_fd_tuning.tuning.low_lux_idx = 200;
  aec_->led_fd_tuning.tuning.high_lux_idx = 250;
  const struct {
    uint32_t led_state;
    float lux;
    uint32_t needed;
  } frames[] = {{0, 240, 0}, {0, 260, 1}, {0, 220, 1}, {1, 100, 1}, {0, 200, 0}, {1, 300, 0}};
  for (const auto& f : frames) {
    aec_->flash.led_state = f.led_state;
    aec_->lux_idx = f.lux;
    aec_process_update_led_needed(aec_);
    EXPECT_EQ(aec_->led_fd_tuning.lux_needed, f.needed) << f.lux;
  }
}

TEST(LedMaskTest, ASingleElementDilatesIntoAPlusAndEdgesStayInside) {
  uint8_t mask[256] = {};
  mask[8 * 16 + 8] = 1;
  aec_process_util_dilate_binary_mask(mask, 16, 16);
  std::vector<int> ones;
  for (int i = 0; i < 256; ++i) {
    if (mask[i] == 1) ones.push_back(i);
  }
  EXPECT_EQ(ones, (std::vector<int>{7 * 16 + 8, 8 * 16 + 7, 8 * 16 + 8, 8 * 16 + 9, 9 * 16 + 8}));
  // A corner grows by two only (no wrap to the other side of the grid); values other than 0 and 1 stay.
  uint8_t corner[256] = {};
  corner[15] = 1;
  aec_process_util_dilate_binary_mask(corner, 16, 16);
  EXPECT_EQ(std::count(corner, corner + 256, 1), 3);
  EXPECT_EQ(corner[14], 1);
  EXPECT_EQ(corner[31], 1);
  EXPECT_EQ(corner[16], 0);
}

TEST_F(CoreTest, DilationRefusesAMissingMaskOrAZeroDimension) {
  uint8_t mask[4] = {1, 0, 0, 0};
  aec_process_util_dilate_binary_mask(mask, 0, 2);
  EXPECT_EQ(mask[1], 0);
  EXPECT_TRUE(LoggedPart("ERROR! mask ptr"));
  aec_process_util_dilate_binary_mask(nullptr, 2, 2);
  EXPECT_TRUE(LoggedPart("width (2), height (2)"));
}

class SpeckleTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    aec_->flash.tuning.speckle_sat_start = 0.5f;
    aec_->flash.tuning.speckle_sat_end = 0.9f;
    std::fill(std::begin(aec_->flash.k), std::end(aec_->flash.k), 3.0f);
  }
};

TEST_F(SpeckleTest, TheWeightOfAHalfSaturatedNeighbourhoodIsAnEighth) {
  const int centre = 5 * 16 + 5;
  aec_->sy_saturation[centre] = 0.7f;
  aec_process_led_speckle_screening(aec_, &aec_->flash);
  EXPECT_FLOAT_EQ(aec_->flash.k[centre], 1.25f);
  // The dilated neighbours see the speckle's saturation and get the same weight; farther regions none.
  for (int n : {centre - 16, centre + 16, centre - 1, centre + 1}) EXPECT_FLOAT_EQ(aec_->flash.k[n], 1.25f) << n;
  EXPECT_EQ(aec_->flash.k[centre + 2], 3.0f);
  EXPECT_EQ(aec_->flash.k[centre + 17], 3.0f);
  EXPECT_FLOAT_EQ(aec_process_led_speckle_get_weight(aec_->flash.exclusion_mask, aec_->sy_saturation, centre, 16, 16,
                                                     0.5f, 0.9f),
                  0.125f);  // an unmarked mask: only the region's own saturation counts
}

TEST_F(SpeckleTest, ASpeckleInTheFirstOrLastRowSpreadsButKeepsItsOwnK) {
  for (int speckle : {3, 15 * 16 + 9}) {
    SCOPED_TRACE(speckle);
    std::fill(std::begin(aec_->flash.k), std::end(aec_->flash.k), 3.0f);
    std::fill(std::begin(aec_->sy_saturation), std::end(aec_->sy_saturation), 0.0f);
    aec_->sy_saturation[speckle] = 0.95f;
    aec_process_led_speckle_screening(aec_, &aec_->flash);
    EXPECT_EQ(aec_->flash.k[speckle], 3.0f);
    EXPECT_TRUE(LoggedPart("speckle@i=" + std::to_string(speckle) + ", sat 0.95"));
    // The inner neighbour got marked by the dilation; its neighbourhood is saturated: weight 0, k 1.
    const int inner = speckle < 16 ? speckle + 16 : speckle - 16;
    EXPECT_EQ(aec_->flash.k[inner], 1.0f);
    // Its row neighbours are in the same edge row: left alone too.
    EXPECT_EQ(aec_->flash.k[speckle + 1], 3.0f);
  }
}

TEST_F(SpeckleTest, ExcludedRegionsAndBadRangesChangeNothing) {
  aec_->sy_saturation[100] = 0.8f;
  aec_->flash.exclusion_mask[100] = 1;
  aec_process_led_speckle_screening(aec_, &aec_->flash);
  EXPECT_TRUE(LoggedPart("No Speckles detected. end routine"));
  aec_->flash.exclusion_mask[100] = 0;
  aec_->flash.tuning.speckle_sat_start = 0.9f;
  aec_process_led_speckle_screening(aec_, &aec_->flash);
  EXPECT_TRUE(LoggedPart("Invalid sat range 0.900000 : 0.900000"));
  EXPECT_TRUE(std::all_of(std::begin(aec_->flash.k), std::end(aec_->flash.k), [](float k) { return k == 3.0f; }));
  EXPECT_EQ(aec_process_led_speckle_get_weight(aec_->flash.exclusion_mask, aec_->sy_saturation, 256, 16, 16, 0.5f,
                                               0.9f),
            1.0f);
  EXPECT_TRUE(LoggedPart("Null Pointer!"));
}

TEST_F(CoreTest, KAdjustmentKeepsOnlyTheTopShareAboveOneBentByTheStrength) {
  // Ratios 256 / 256 ... 1 / 256 + 1: sorted descending, sorted[229] = 1 + 26 / 256.
  std::vector<float> sorted(256);
  for (int i = 0; i < 256; ++i) sorted[i] = 1.0f + static_cast<float>(255 - i) / 256.0f;
  const float floor = sorted[229];
  const struct {
    float p;
    float s;
    float expected_top;  // of the largest ratio
  } cases[] = {
      {0.1f, 0.0f, 1.0f + (sorted[0] - floor)},
      {0.1f, 1.0f, std::pow(1.0f + (sorted[0] - floor), 3.0f)},
      {0.1f, 0.5f, 0.5f * (1.0f + (sorted[0] - floor)) + 0.5f * std::pow(1.0f + (sorted[0] - floor), 3.0f)},
      {1.5f, 0.0f, 1.0f + (sorted[0] - sorted[255])},  // invalid percentile: q = 1, the floor is sorted[255]
      {0.1f, -1.0f, 1.0f + (sorted[0] - floor)},  // invalid strength: linear
  };
  for (const auto& c : cases) {
    std::vector<float> k = sorted;
    aec_process_compute_k_stats_adj(sorted.data(), k.data(), c.p, c.s);
    EXPECT_NEAR(k[0], c.expected_top, 1e-5) << c.p << " " << c.s;
    EXPECT_EQ(k[255], 1.0f);
    if (c.p == 0.1f) {
      EXPECT_EQ(k[229], 1.0f);  // the floor itself has no excess
      EXPECT_GT(k[228], 1.0f);
    }
  }
  EXPECT_TRUE(LoggedPart("Invalid saturation prevent strength : -1.000000"));
  std::vector<float> k = sorted;
  aec_process_compute_k_stats_adj(sorted.data(), k.data(), 1.5f, 0.0f);
  EXPECT_TRUE(LoggedPart("Invalid Percentile : 1.500000"));
}

TEST_F(CoreTest, LedLuxIndexOfTheMainFlashFromThePreFlashMeasurement) {
  aec_->flash.on_exp_index = aec_->flash.off_exp_index = 300;
  aec_->flash.on_luma = 60.0f;
  aec_->flash.off_luma = 20.0f;
  aec_->luma_target_default = 50.0f;
  const float idx = aec_process_estimate_led_lux_index(aec_, 2.0f);
  EXPECT_NEAR(idx, 300.0f - std::log10(2.0f) / std::log10(1.03f), 1e-3);
  EXPECT_TRUE(LoggedPart("normalized_luma(60.000000, 100.000000)"));
  // A pre-flash taken 23 steps higher is brought down to the LED-off exposure first; no LED gain: off luma.
  aec_->flash.on_exp_index = 323;
  aec_->flash.on_luma = 30.0f;
  EXPECT_NEAR(aec_process_estimate_led_lux_index(aec_, 2.0f),
              300.0f + std::log10(50.0f / 20.0f) / std::log10(1.03f), 1e-3);
  // The compensation offset adds; the index never goes below 0.
  aec_->ev_comp_offset_enable = 1;
  aec_->ev_comp_offset = -400.0f;
  EXPECT_EQ(aec_process_estimate_led_lux_index(aec_, 2.0f), 0.0f);
}

}  // namespace
