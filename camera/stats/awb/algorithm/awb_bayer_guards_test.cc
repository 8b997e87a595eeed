#include "camera/stats/awb/algorithm/awb_bayer_guards.h"

#include <gtest/gtest.h>

#include "camera/stats/awb/awb_core_test_support.h"

namespace {

using awb_testing::NewInstance;

class GuardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    awb_ = NewInstance();
    ASSERT_NE(awb_, nullptr);
  }
  awb_bayer_struct_t& bayer() { return awb_->bayer; }
  awb_testing::Instance awb_;
};

TEST_F(GuardsTest, HysteresisAveragesTheLast15ValuesOnceFull) {
  for (uint32_t v = 1; v <= 15; ++v) {
    EXPECT_EQ(awb_bayer_prevent_haunting_hysteresis(awb_.get(), 3, v, 1), 0.0f) << v;
  }
  // 16th push: 2..16.
  EXPECT_FLOAT_EQ(awb_bayer_prevent_haunting_hysteresis(awb_.get(), 3, 16, 1), 135.0f / 15.0f);
  // Three pushes of 100 in one call: 5..16 and three 100s.
  EXPECT_FLOAT_EQ(awb_bayer_prevent_haunting_hysteresis(awb_.get(), 3, 100, 3), (126.0f + 300.0f) / 15.0f);
  // No push: 0.0 and nothing changes.
  EXPECT_EQ(awb_bayer_prevent_haunting_hysteresis(awb_.get(), 3, 7, 0), 0.0f);
  EXPECT_EQ(bayer().haunting[3].index, 4);
  EXPECT_EQ(bayer().haunting[3].sum, 426u);
  // Channels are independent; a channel outside 0..11 changes nothing.
  EXPECT_EQ(awb_bayer_prevent_haunting_hysteresis(awb_.get(), 4, 9, 1), 0.0f);
  EXPECT_EQ(awb_bayer_prevent_haunting_hysteresis(awb_.get(), 12, 9, 20), 0.0f);
  EXPECT_EQ(awb_bayer_prevent_haunting_hysteresis(awb_.get(), -1, 9, 20), 0.0f);
  // The sum wraps and is read as a signed value.
  EXPECT_FLOAT_EQ(awb_bayer_prevent_haunting_hysteresis(awb_.get(), 5, 0xFFFFFFFFu, 16), -1.0f);
}

TEST_F(GuardsTest, PurpleSkyMovesBlueDaylightTowardTheShiftedD50) {
  awb_bayer_struct_t& b = bayer();
  b.shifted_d50_rg = 0.6f;
  b.shifted_d50_bg = 0.6f;
  b.outdoor_exp_index = 100;  // band 50 .. 100
  struct Case {
    int decision;
    float rg, bg;
    int e;
    float rg_out, bg_out;
  } cases[] = {
      {AWB_D65, 0.4f, 0.8f, 50, 0.5f, 0.7f},     // at the band's low end: the mid-point
      {AWB_D65, 0.4f, 0.8f, 10, 0.5f, 0.7f},     // below the band
      {AWB_NOON, 0.4f, 0.8f, 75, 0.45f, 0.75f},  // half-way
      {AWB_D65, 0.4f, 0.8f, 100, 0.4f, 0.8f},    // at the outdoor index: no change
      {AWB_D65, 0.7f, 0.8f, 50, 0.7f, 0.7f},     // already redder: rg stays
      {21, 0.4f, 0.8f, 50, 0.5f, 0.7f},
      {AWB_D65, 0.4f, 0.6f, 10, 0.4f, 0.6f},     // bg equal to the shifted D50: no change
      {AWB_LIGHT_NONE, 0.4f, 0.8f, 10, 0.4f, 0.8f},
      {AWB_F1, 0.4f, 0.8f, 10, 0.4f, 0.8f},
      {AWB_CUSTOM_F2, 0.4f, 0.8f, 10, 0.4f, 0.8f},
      {AWB_A, 0.4f, 0.8f, 10, 0.4f, 0.8f},
      {AWB_H, 0.4f, 0.8f, 10, 0.4f, 0.8f},
  };
  for (const Case& c : cases) {
    b.decision = c.decision;
    b.decision_rg = c.rg;
    b.decision_bg = c.bg;
    awb_->exp_index = c.e;
    EXPECT_EQ(awb_bayer_awb_purple_sky_prevention(awb_.get()), 1);
    EXPECT_FLOAT_EQ(b.decision_rg, c.rg_out) << c.decision << " e " << c.e;
    EXPECT_FLOAT_EQ(b.decision_bg, c.bg_out) << c.decision << " e " << c.e;
    EXPECT_EQ(b.decision, c.decision);
  }
  // An outdoor index of 1: only e = 0 lies in the band (at its low end).
  b.outdoor_exp_index = 1;
  for (int e : {0, 1}) {
    b.decision = AWB_D65;
    b.decision_rg = 0.4f;
    b.decision_bg = 0.8f;
    awb_->exp_index = e;
    awb_bayer_awb_purple_sky_prevention(awb_.get());
    EXPECT_EQ(b.purple_exp_lo, 0);
    EXPECT_FLOAT_EQ(b.decision_bg, e == 0 ? 0.7f : 0.8f) << e;
  }
}

TEST_F(GuardsTest, AHChoiceCodes) {
  awb_bayer_struct_t& b = bayer();
  b.outlier_distance.distance[3] = 10;  // A outlier distance: white distance below 36
  struct Case {
    int cur, light;
    float cur_rg;
    int white_dist;
    int code, decision;
    bool moved;
  } cases[] = {
      {AWB_H, AWB_A, 0.9f, 35, 1, AWB_A, true},     // decision at least as red as the white point
      {AWB_H, AWB_A, 0.7f, 35, 2, AWB_H, false},    // white point redder than the decision
      {AWB_A, AWB_H, 0.9f, 36, 2, AWB_A, false},    // white point too far
      {AWB_D65, AWB_CUSTOM_A, 0.5f, 999, 3, AWB_CUSTOM_A, true},
      {AWB_A, AWB_D65, 0.9f, 0, 4, AWB_A, false},
      {AWB_D65, AWB_F1, 0.5f, 0, 0, AWB_D65, false},  // neither in the A/H set: nothing
  };
  for (const Case& c : cases) {
    b.decision = c.cur;
    b.decision_rg = c.cur_rg;
    b.decision_bg = 0.4f;
    b.stat_rg_idx = 1;
    b.stat_bg_idx = 2;
    b.white_rg = 0.8f;
    b.white_bg = 0.45f;
    b.white_rg_idx = 110;
    b.white_bg_idx = 55;
    b.white_dist = c.white_dist;
    b.ah_heuristic_code = 0;
    EXPECT_EQ(A_H_heuristic(awb_.get(), c.light), 0);
    EXPECT_EQ(b.ah_heuristic_code, c.code) << c.cur << "/" << c.light;
    EXPECT_EQ(b.decision, c.decision) << c.cur << "/" << c.light;
    EXPECT_EQ(b.decision_rg, c.moved ? 0.8f : c.cur_rg);
    EXPECT_EQ(b.decision_bg, c.moved ? 0.45f : 0.4f);
    EXPECT_EQ(b.stat_rg_idx, c.moved ? 110 : 1);
    EXPECT_EQ(b.stat_bg_idx, c.moved ? 55 : 2);
  }
}

TEST(AwbDecisionMask, OneBitPerLightType) {
  const uint32_t expected[17] = {0x2, 0x1, 0x20, 0x400, 0x800, 0x100, 0x4, 0x200, 0x8,
                                 0x10, 0x40, 0x80, 0, 0, 0, 0, 0};
  for (int light = 0; light <= 16; ++light) EXPECT_EQ(awb_bayer_decision_mask(light), expected[light]) << light;
  EXPECT_EQ(awb_bayer_decision_mask(-1), 0u);
  EXPECT_EQ(awb_bayer_decision_mask(21), 0u);
}

}  // namespace
