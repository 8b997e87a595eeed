/*
 * Checks the exposure adjustments against tuning values small enough to work out by hand. Each
 * test writes tuning into a new instance, sets the exposure index and where needed the lux index,
 * calls the function directly and compares the fields or the value it leaves. The low-light
 * fixture builds on the plain one with a six-row table and base values. Many cases sit on or
 * beside a threshold, so a changed comparison shows up.
 */
#include "camera/stats/awb/algorithm/awb_bayer_exposure_adjust.h"

#include <gtest/gtest.h>

#include <cstring>

#include "camera/stats/awb/awb_core_test_support.h"

namespace {

using awb_testing::NewInstance;

class ExposureAdjustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    awb_ = NewInstance();
    ASSERT_NE(awb_, nullptr);
  }
  awb_bayer_struct_t& bayer() { return awb_->bayer; }
  awb_exposure_adjust_tuning& tuning() { return awb_->bayer.adjust_tuning; }
  awb_testing::Instance awb_;
};

// Record k holds base_k + step_k x word for each of its ten chosen words.
int Word(int record, int word) {
  // The ranges of the three records do not overlap (10 to 19, 20 to 38, 40 to 76), so a mix-up of
  // records or words changes a result.
  const int base[3] = {10, 20, 40};
  const int step[3] = {1, 2, 4};
  return base[record] + step[record] * word;
}

TEST_F(ExposureAdjustTest, OutlierDistancesBlendByExposureThenLux) {
  const awb_outlier_adjust_thresholds th{100, 200, 999, 300, 400};
  // Byte 16 is where awb_outlier_adjust_thresholds_of starts reading, 56 - 40. The 999 fills the
  // field that the adjustment does not use.
  std::memcpy(awb_->tuning.block1840 + 16, &th, sizeof(th));
  for (int r = 0; r < 3; ++r) {
    awb_outlier_distance_type& rec = awb_->tuning.outlier_distance[r];
    for (int w = 0; w < 7; ++w) rec.distance[w] = Word(r, w);
    rec.day_zone_base_distance[0] = Word(r, 7);
    rec.day_zone_base_distance[1] = Word(r, 8);
    rec.a_h_cluster_left_distance = Word(r, 9);
  }
  // Expected word w as the blend of records a and b with weight wa of a.
  struct Case {
    int e;
    float lux;
    int a, b;
    float wa;
  } cases[] = {
      {50, 0.0f, 0, 0, 1.0f},     {100, 0.0f, 0, 1, 1.0f},    // at exp_lo: all R0
      {150, 0.0f, 0, 1, 0.5f},    {175, 0.0f, 0, 1, 0.25f},
      {200, 250.0f, 1, 1, 1.0f},  // at exp_hi: on to the lux tests
      {200, 300.0f, 1, 2, 1.0f},  {200, 350.0f, 1, 2, 0.5f},  {900, 400.0f, 2, 2, 1.0f},
  };
  for (const Case& c : cases) {
    bayer().current_exp_index = c.e;
    awb_->lux_idx = c.lux;
    awb_bayer_outlier_adjust(awb_.get());
    int got[10];
    std::memcpy(got, bayer().base_outlier_distance, sizeof(int) * 7);
    got[7] = bayer().outlier_distance.day_zone_base_distance[0];
    got[8] = bayer().outlier_distance.day_zone_base_distance[1];
    got[9] = bayer().outlier_distance.a_h_cluster_left_distance;
    for (int w = 0; w < 10; ++w) {
      // The cast drops the fraction as the adjustment does: at exposure 175, word 0 is 0.25 * 10 +
      // 0.75 * 20 = 17.5, so 17.
      const int expected = static_cast<int>(c.wa * static_cast<float>(Word(c.a, w)) +
                                            (1.0f - c.wa) * static_cast<float>(Word(c.b, w)));
      EXPECT_EQ(got[w], expected) << c.e << " " << c.lux << " word " << w;
    }
  }
}

class LowLightTest : public ExposureAdjustTest {
 protected:
  void SetUp() override {
    // Must run first, since tuning() and bayer() reach through the instance it creates.
    ExposureAdjustTest::SetUp();
    for (int k = 0; k < 6; ++k) {
      // Rows at 100 .. 600; row k shifts rg by k + 0.5, bg by -k and offsets distances by k + 0.9.
      tuning().lowlight_table[k] = {100 * (k + 1), k + 0.5f, -1.0f * k, k + 0.9f};
    }
    tuning().lowlight_enable = 1;
    tuning().green_bg_offset_base = 1;
    tuning().green_line1_rg_offset_base = 2;
    tuning().green_line2_rg_offset_base = 3;
    // Switches off the gain factor stage, so tests that do not fill its thresholds and tables
    // leave the factors alone.
    tuning().gain_adj_table_fixed = 1;
    for (int k = 0; k < 7; ++k) bayer().base_outlier_distance[k] = 10 * k;
  }
};

TEST_F(LowLightTest, RowsAreSelectedOrInterpolatedByExposure) {
  struct Case {
    int e;
    float rg, bg, offset;
  } cases[] = {
      {50, 0.5f, 0.0f, 0.9f},   {100, 0.5f, 0.0f, 0.9f},   // at x0: row 0
      {400, 3.5f, -3.0f, 3.9f},                              // at x3: row 3 (t = 0 from row 3)
      {450, 4.0f, -3.5f, 4.4f},                              // halfway between rows 3 and 4
      {600, 5.5f, -5.0f, 5.9f}, {700, 5.5f, -5.0f, 5.9f},    // at x5 and beyond: row 5
  };
  for (const Case& c : cases) {
    bayer().current_exp_index = c.e;
    awb_bayer_lowlight_adjust(awb_.get());
    // At 450 the blended values 4.4, 4.0 and -3.5 become 4, 4 and -3, so the green bg offset is 1
    // - 3 = -2.
    const int offset = static_cast<int>(c.offset);
    EXPECT_EQ(bayer().lowlight_distance_offset, offset) << c.e;
    EXPECT_EQ(bayer().outlier_distance.distance[0], 0) << c.e;  // the first value has no offset
    for (int k = 1; k < 7; ++k) EXPECT_EQ(bayer().outlier_distance.distance[k], 10 * k + offset);
    EXPECT_EQ(bayer().green_bg_offset, 1 + static_cast<int>(c.bg)) << c.e;
    EXPECT_EQ(bayer().green_line1_rg_offset, 2 + static_cast<int>(c.rg)) << c.e;
    EXPECT_EQ(bayer().green_line2_rg_offset, 3 + static_cast<int>(c.rg)) << c.e;
  }
}

TEST_F(LowLightTest, OffsetsAreTruncatedTowardZero) {
  for (const auto& [offset, added] : {std::pair{2.9f, 2}, std::pair{-2.9f, -2}}) {
    tuning().lowlight_table[0].distance_offset = offset;
    tuning().lowlight_table[0].bg_shift = offset;
    // Exposure 0 lies below row 0 at 100, so that row is used unmixed and the final conversion is
    // the only rounding. Rounding down would give -3 for -2.9.
    bayer().current_exp_index = 0;
    awb_bayer_lowlight_adjust(awb_.get());
    EXPECT_EQ(bayer().lowlight_distance_offset, added);
    EXPECT_EQ(bayer().outlier_distance.distance[2], 20 + added);
    EXPECT_EQ(bayer().green_bg_offset, 1 + added);
  }
}

TEST_F(LowLightTest, UntunedRowsLeaveShiftsAndOffsetAtZero) {
  std::memset(tuning().lowlight_table, 0, sizeof(tuning().lowlight_table));
  // With all rows at index 0, -5 takes the row 0 branch while 0 and 250 take the row 5 branch, so
  // the interpolation and its division are not reached.
  for (int e : {-5, 0, 250}) {
    bayer().current_exp_index = e;
    awb_bayer_lowlight_adjust(awb_.get());
    EXPECT_EQ(bayer().lowlight_distance_offset, 0);
    EXPECT_EQ(bayer().green_bg_offset, 1);
    EXPECT_EQ(bayer().green_line1_rg_offset, 2);
    EXPECT_EQ(bayer().outlier_distance.distance[3], 30);
  }
}

TEST_F(LowLightTest, DistanceWeightsFlattenBetweenX1AndX2) {
  tuning().distance_weight_enable = 1;
  for (int k = 0; k < 241; ++k) tuning().distance_weight_tuning[k] = 9;
  // The last cell differs, which shows that the table is walked to its end and each cell uses its
  // own weight. x1 and x2 are rows 1 and 2, at 200 and 300; at 250 this cell becomes (50 + 50 *
  // 21) / 100 = 11.
  tuning().distance_weight_tuning[240] = 21;
  struct Case {
    int e, weight, last;
  } cases[] = {{200, 9, 21}, {250, 5, 11}, {300, 1, 1}, {301, 1, 1}, {150, 9, 21}};
  for (const Case& c : cases) {
    bayer().current_exp_index = c.e;
    awb_bayer_lowlight_adjust(awb_.get());
    EXPECT_EQ(bayer().distance_weight_table[0], c.weight) << c.e;
    EXPECT_EQ(bayer().distance_weight_table[240], c.last) << c.e;
  }
  // Switched off, the working table stays as it is.
  tuning().distance_weight_enable = 0;
  bayer().current_exp_index = 250;
  bayer().distance_weight_table[7] = 77;
  awb_bayer_lowlight_adjust(awb_.get());
  EXPECT_EQ(bayer().distance_weight_table[7], 77);
}

TEST_F(LowLightTest, GainAdjustmentFactorsFollowTheFourThresholds) {
  tuning().gain_adj_table_fixed = 0;
  const int64_t g[4] = {200, 100, 300, 400};  // g1 < g0 <= g2 < g3
  std::memcpy(tuning().gain_adj_exp, g, sizeof(g));
  const float p[3] = {1.0f, 2.0f, 4.0f};
  for (int t = 0; t < 3; ++t) {
    for (int i = 0; i < 15; ++i) {
      // Adding i to the r factors catches a wrong index, and halving the b factors catches swapped
      // channels. At 350 the r factor for i = 0 is (50 * 4 + 50 * 2) / 100 = 3.
      tuning().gain_adj_tuning[t].factor[i][0] = p[t] + i;
      tuning().gain_adj_tuning[t].factor[i][1] = p[t] / 2.0f;
    }
  }
  struct Case {
    int e;
    float factor;
  } cases[] = {{50, 1.0f}, {100, 1.0f}, {150, 1.5f}, {200, 2.0f}, {299, 2.0f}, {350, 3.0f}, {400, 4.0f}};
  for (const Case& c : cases) {
    bayer().current_exp_index = c.e;
    bayer().gain_adj_r[15] = bayer().gain_adj_b[15] = -1.0f;
    awb_bayer_lowlight_adjust(awb_.get());
    for (int i = 0; i < 15; ++i) {
      EXPECT_FLOAT_EQ(bayer().gain_adj_r[i], c.factor + i) << c.e;
      EXPECT_FLOAT_EQ(bayer().gain_adj_b[i], c.factor / 2.0f) << c.e;
    }
    EXPECT_EQ(bayer().gain_adj_r[15], -1.0f);  // entry 15 is not adjusted
    EXPECT_EQ(bayer().gain_adj_b[15], -1.0f);
  }
  // A fixed table keeps its factors.
  tuning().gain_adj_table_fixed = 1;
  bayer().gain_adj_r[3] = 7.0f;
  awb_bayer_lowlight_adjust(awb_.get());
  EXPECT_EQ(bayer().gain_adj_r[3], 7.0f);
}

TEST_F(LowLightTest, GreenZoneMovesWithTheShiftedOffsets) {
  awb_bayer_struct_t& b = bayer();
  const int rg[16] = {100, 90, 160, 130, 135, 190, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const int bg[16] = {120, 130, 60, 90, 96, 40, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(b.ref_rg_idx, rg, sizeof(rg));
  std::memcpy(b.ref_bg_idx, bg, sizeof(bg));
  b.current_exp_index = 400;  // row 3: rg shift 3, bg shift -3, offset 3
  awb_bayer_lowlight_adjust(awb_.get());
  // Base distance 2 is 20, and row 3's offset of 3.9 is cut to 3.
  const int f = 20 + 3;  // working fluorescent distance
  const int bg_offset = 1 - 3;
  EXPECT_EQ(b.green_slope, (120 - 100) * 256);  // rg0 = rg6: divisor 1
  EXPECT_EQ(b.green_line1_rg, 100 - f + (2 + 3));
  EXPECT_EQ(b.green_line1_intercept, 60 + bg_offset - (b.green_slope * b.green_line1_rg) / 256);
  EXPECT_EQ(b.green_line2_rg, 100 - f + (3 + 3));
  EXPECT_EQ(b.green_line2_intercept, 100 + bg_offset - (b.green_slope * b.green_line2_rg) / 256);
  EXPECT_EQ(b.green_day_level, bg_offset + 100 + (20 * 2) / 3);
  EXPECT_EQ(b.green_h_level, 40 + bg_offset);
  // Integer halving happens twice: 186 / 2 = 93, then 193 / 2 = 96, and the offset of -2 gives 94.
  EXPECT_EQ(b.green_mid_level, (100 + (90 + 96) / 2) / 2 + bg_offset);
  EXPECT_EQ(b.green_enable, 1);
}

TEST_F(ExposureAdjustTest, GreenThresholdBlendsOutdoorAndIndoor) {
  bayer().outdoor_exp_index = 100;
  bayer().indoor_exp_index = 300;
  tuning().green_thr_outdoor = 10;
  tuning().green_thr_indoor = 30;
  const struct {
    int e, thr;
  } cases[] = {{50, 10}, {100, 10}, {200, 20}, {299, 29}, {300, 30}, {301, 30}};
  // Exposure 299 shows the dropped fraction, 29.9 to 29, and 300 still goes through the blend,
  // where the outdoor share is 0.
  for (const auto& c : cases) {
    bayer().current_exp_index = c.e;
    EXPECT_EQ(awb_bayer_green_threshold(awb_.get()), c.thr) << c.e;
  }
}

}  // namespace
