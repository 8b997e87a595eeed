/*
 * Calls the per-sample screening functions one at a time on an instance that the fixture creates,
 * with the limits written straight into its bayer state and tuning. The case tables mostly put
 * values on a limit and one step past it, which pins down whether a comparison is strict or
 * inclusive. Counters, sums and region flags persist in the instance between calls, so tests use a
 * separate region per case, reset fields by hand or compare running totals. A derived fixture adds
 * two misleading-colour boxes, which both the zone test and the outlier screening read. The last
 * test checks the error path through the captured log.
 */
#include "camera/stats/awb/algorithm/awb_bayer_sample_tests.h"

#include <gtest/gtest.h>

#include "camera/stats/awb/awb_core_test_support.h"
#include "camera/stats/awb/awb_test_log.h"

namespace {

using awb_testing::NewInstance;

// Each test gets its own instance, so limits and counters set in one test don't carry over to
// another. The log function is global, though, and is cleared on the way out so that a capture
// installed by one test does not outlive it.
class SampleTestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    awb_ = NewInstance();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use awb_ without
    // checking it again.
    ASSERT_NE(awb_, nullptr);
  }
  void TearDown() override { g_awbLogFunction = nullptr; }
  awb_bayer_struct_t& bayer() { return awb_->bayer; }
  awb_testing::Instance awb_;
};

TEST_F(SampleTestsTest, DayZoneDistancesFollowTheExposureAndTheSwitch) {
  awb_bayer_struct_t& b = bayer();
  b.outdoor_exp_index = 100;
  b.mid_exp_index = 200;
  b.outlier_distance.day_zone_base_distance[0] = 3;
  b.outlier_distance.day_zone_base_distance[1] = 5;
  // The base distances 3 and 5 square to 9 and 25. Half-way between the exposure limits, at 150,
  // the blends with 64 are (9 + 64) / 2 = 36.5 and (25 + 64) / 2 = 44.5, stored as 36 and 44.
  const int d2 = 64;
  // The last two rows set the switch: without extended tuning both distances are d2 even at the
  // low exposure 50, and with it they are the squared bases even at 250, so exposure no longer
  // decides.
  struct Case {
    int day_zone_switch, extended, e, zone1, zone2;
  } cases[] = {
      {0, 0, 50, 9, 25},   {0, 0, 100, 9, 25},   {0, 0, 150, 36, 44},  // blends 36.5, 44.5 truncated
      {0, 0, 200, 64, 64},  // at mid_exp_index the blend's second weight is 0
      {0, 0, 250, 64, 64}, {1, 0, 50, 64, 64},   {1, 1, 250, 9, 25},
  };
  for (const Case& c : cases) {
    awb_->tuning.outlier_distance[0].outlier_adjust_enable = c.day_zone_switch;
    awb_->extended_tuning_enable = c.extended;
    b.current_exp_index = c.e;
    EXPECT_EQ(awb_bayer_outlier_distance_day_zone(awb_.get(), d2), 0);
    EXPECT_EQ(b.outlier_distance_day_zone1, c.zone1) << c.e;
    EXPECT_EQ(b.outlier_distance_day_zone2, c.zone2) << c.e;
  }
}

TEST_F(SampleTestsTest, ExposureZoneOfTheWeightRows) {
  awb_bayer_struct_t& b = bayer();
  for (int k = 0; k < 13; ++k) b.illuminant_weight_table[k][0] = 100 + 50 * k;  // x0 100 .. x12 700
  // The expected idx is the row at the upper end of the interval, and lo and hi are the distances
  // to its two ends. For 699 that is row 12: 699 - 650 = 49 and 700 - 699 = 1. An exposure equal
  // to an inner row belongs to the interval above it (150 gives idx 2, lo 0), while 100 and 700
  // fall into the outer zones.
  struct Case {
    int e, zone, idx, lo, hi;
  } cases[] = {{90, 0, -1, 0, 0},  {100, 0, -1, 0, 0},  {125, 1, 1, 25, 25}, {150, 1, 2, 0, 50},
               {699, 1, 12, 49, 1}, {700, 2, -1, 0, 0}, {900, 2, -1, 0, 0}};
  for (const Case& c : cases) {
    // Reset per case, because the outer zones expect -1 and 0 and must not see the row data of the
    // case before.
    b.exp_zone_idx = -1;
    b.exp_zone_dist_lo = b.exp_zone_dist_hi = 0;
    b.current_exp_index = c.e;
    awb_check_exp_index(&b);
    EXPECT_EQ(b.exp_zone, c.zone) << c.e;
    EXPECT_EQ(b.exp_zone_idx, c.idx) << c.e;
    EXPECT_EQ(b.exp_zone_dist_lo, c.lo) << c.e;
    EXPECT_EQ(b.exp_zone_dist_hi, c.hi) << c.e;
  }
}

TEST_F(SampleTestsTest, ExtremeBlueCountsEveryRegionIntoOneGroup) {
  awb_bayer_struct_t& b = bayer();
  b.extreme_blue_limit = 1.0f;
  b.ref_rg[AWB_F1] = 0.8f;
  // The three accepted calls below use region 7, so each adds 40 to its group: 40 for the one
  // extreme sample, 80 for the two others.
  awb_->region_stats.region_b[7] = 40;
  EXPECT_EQ(awb_bayer_extreme_blue_stat_cnt(awb_.get(), 0.5f, 1.25f, 7), 0);  // extreme
  EXPECT_EQ(awb_bayer_extreme_blue_stat_cnt(awb_.get(), 0.8f, 1.25f, 7), 0);  // rg not below F1
  EXPECT_EQ(awb_bayer_extreme_blue_stat_cnt(awb_.get(), 0.5f, 1.0f, 7), 0);   // bg not above limit
  // 3888 is the first index past the region maps. The ratios here would pass as extreme blue, so
  // the region check alone keeps them out of the count.
  EXPECT_EQ(awb_bayer_extreme_blue_stat_cnt(awb_.get(), 0.5f, 2.0f, 3888), -1);
  EXPECT_EQ(awb_bayer_extreme_blue_stat_cnt(awb_.get(), 0.5f, 2.0f, -1), -1);
  EXPECT_EQ(b.extreme_blue_cnt, 1);
  EXPECT_EQ(b.extreme_blue_b_sum, 40);
  // 1.25 and 1.0 have exact binary forms, so the sums can be compared without a tolerance.
  EXPECT_EQ(b.extreme_blue_bg_sum, 1.25f);
  EXPECT_EQ(b.non_extreme_blue_cnt, 2);
  EXPECT_EQ(b.non_extreme_blue_b_sum, 80);
  EXPECT_EQ(b.non_extreme_blue_bg_sum, 2.25f);
}

TEST_F(SampleTestsTest, GreenZoneBoundaries) {
  awb_bayer_struct_t& b = bayer();
  b.green_slope = 256;  // bg = rg + intercept
  b.green_line1_intercept = 0;
  b.green_line2_intercept = 10;
  b.green_mid_level = 100;
  b.green_day_level = 150;
  b.green_h_level = 20;
  b.green_line1_rg = 120;
  b.green_line2_rg = 140;
  b.green_enable = 1;
  b.green_min_distance = 0;
  struct Case {
    int r, bg;
    bool green;
  } cases[] = {
      {60, 50, true},    {50, 50, false},    // on the lower line: not green
      {60, 20, false},   {60, 21, true},     // h level is exclusive
      {120, 99, false},  {119, 99, true},    // line 1 rg is exclusive
      {110, 120, true},  {109, 120, false},  // on the upper line: green
      {140, 130, true},  {141, 130, false},  // line 2 rg is inclusive
      {140, 150, true},  {140, 151, false},  // day level is inclusive above the middle
      {1, 0, false},     // green_enable is exclusive
  };
  int count = 0, rg_sum = 0, bg_sum = 0;
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const Case& c = cases[i];
    // The loop index doubles as the region, so a flag set by one case cannot be mistaken for the
    // result of another.
    EXPECT_EQ(awb_bayer_green_stat_cnt(awb_.get(), i, c.r, c.bg, 0), 0);
    EXPECT_EQ((b.region_flag[i] & 4u) != 0, c.green) << c.r << " " << c.bg;
    if (c.green) {
      ++count;
      rg_sum += c.r;
      bg_sum += c.bg;
    }
  }
  // The function adds to the same counters on each call, hence the comparison with totals
  // collected over the green rows.
  EXPECT_EQ(b.green_cnt, count);
  EXPECT_EQ(b.green_rg_idx_sum, rg_sum);
  EXPECT_EQ(b.green_bg_idx_sum, bg_sum);
  // Too close to a fluorescent point (every squared distance is 0 here).
  b.green_min_distance = 1;
  // (60, 50) was green in the first row, so the minimum distance is what rejects it now. The
  // return value is still 0, because a rejected cell has valid indices.
  EXPECT_EQ(awb_bayer_green_stat_cnt(awb_.get(), 100, 60, 50, 0), 0);
  EXPECT_EQ(b.region_flag[100], 0u);
  // Indices outside the maps or the grid count nothing.
  b.green_min_distance = 0;
  EXPECT_EQ(awb_bayer_green_stat_cnt(awb_.get(), 3888, 60, 50, 0), -1);
  // The grid indices run from 0 to 240, so 241 is the first one outside.
  EXPECT_EQ(awb_bayer_green_stat_cnt(awb_.get(), 0, 241, 50, 0), -1);
  EXPECT_EQ(awb_bayer_green_stat_cnt(awb_.get(), 0, 60, -1, 0), -1);
  EXPECT_EQ(b.green_cnt, count);
}

// Two boxes, 10 to 20 and 30 to 40 on both axes, with a gap between them so that a cell such as
// (25, 25) lies in neither.
class MisleadingZoneTest : public SampleTestsTest {
 protected:
  void SetUp() override {
    SampleTestsTest::SetUp();
    awb_bayer_struct_t& b = bayer();
    b.mlc_zone_count = 2;
    const int boxes[2][4] = {{10, 20, 10, 20}, {30, 40, 30, 40}};
    for (int k = 0; k < 2; ++k) {
      b.mlc_rg_lo[k] = boxes[k][0];
      b.mlc_rg_hi[k] = boxes[k][1];
      b.mlc_bg_lo[k] = boxes[k][2];
      b.mlc_bg_hi[k] = boxes[k][3];
    }
  }
};

TEST_F(MisleadingZoneTest, StrictlyInsideAZoneSetsItsBit) {
  awb_bayer_struct_t& b = bayer();
  // Zone k sets bit k: (15, 15) lies in zone 0 and gives mask 1, (35, 35) lies in zone 1 and gives
  // mask 2. Cells on an edge, with 10 or 20 as a coordinate, stay outside.
  struct Case {
    int region, r, bg, result;
    uint32_t mask;
  } cases[] = {{0, 15, 15, 1, 1u}, {1, 10, 15, 0, 0u}, {2, 15, 20, 0, 0u}, {3, 35, 35, 1, 2u},
               {4, 25, 25, 0, 0u}};
  for (const Case& c : cases) {
    EXPECT_EQ(awb_misleading_calculate(awb_.get(), c.region, c.r, c.bg), c.result) << c.region;
    EXPECT_EQ(b.region_mlc_mask[c.region], c.mask) << c.region;
  }
  // A region beyond the maps is still in the zone but marks nothing.
  EXPECT_EQ(awb_misleading_calculate(awb_.get(), 3888, 15, 15), 1);
  EXPECT_EQ(awb_misleading_calculate(awb_.get(), -1, 15, 15), 1);
  // With the extended tuning a zone needs its enable word.
  awb_->extended_tuning_enable = 1;
  // The zone's type field is the enable word. Zone 1 is left without one, so (35, 35) no longer
  // matches although its box is unchanged.
  awb_->tuning.mlc_zone[0].type = 1;
  EXPECT_EQ(awb_misleading_calculate(awb_.get(), 5, 35, 35), 0);
  EXPECT_EQ(awb_misleading_calculate(awb_.get(), 5, 15, 15), 1);
  // Box 0 is still enabled and still contains the cell; the zone count alone switches it off.
  b.mlc_zone_count = 0;
  EXPECT_EQ(awb_misleading_calculate(awb_.get(), 6, 15, 15), 0);
}

TEST_F(MisleadingZoneTest, OutlierScreeningTakesTheFirstMatchingTest) {
  awb_bayer_struct_t& b = bayer();
  b.outlier_distance_day_zone1 = 100;
  b.outlier_distance_day_zone2 = 200;
  b.ref_bg_idx[AWB_D75] = 150;
  b.outlier_distance.a_h_cluster_left_distance = 5;
  b.lowlight_distance_offset = 1;  // (5 + 1)^2 = 36
  // The group limits differ by 100, so a row one above its own limit would be kept if it were
  // compared with the next larger one: f2 + 1 = 1101 is still under a2 = 1200.
  const int d2 = 1000, f2 = 1100, a2 = 1200, h2 = 1300, cf2 = 1400, cd2 = 1500;
  // The early tests are stricter than the group limits. Distance 201 is far below d2 = 1000, yet
  // bg 151 lies above D75's 150 and makes it an outlier, while bg 150 does not. In the rows with
  // below_fa set, 37 exceeds 36 for A and H but leaves F1 alone.
  struct Case {
    int below_day, below_fa, dist, decision, r, bg, outlier, yellow;
  } cases[] = {
      {1, 0, 101, AWB_D65, 100, 100, 1, 0},  {1, 0, 100, AWB_D65, 100, 100, 0, 0},
      {0, 0, 201, AWB_D65, 100, 151, 1, 0},  {0, 0, 201, AWB_D65, 100, 150, 0, 0},
      {0, 1, 37, AWB_A, 100, 100, 1, 1},     {0, 1, 37, AWB_H, 100, 100, 1, 1},
      {0, 1, 36, AWB_CUSTOM_A, 100, 100, 0, 0}, {0, 1, 37, AWB_F1, 100, 100, 0, 0},
      {0, 0, d2, AWB_NOON, 100, 100, 0, 0},  {0, 0, d2 + 1, AWB_D50, 100, 100, 1, 0},
      {0, 0, f2 + 1, AWB_F2, 100, 100, 1, 0}, {0, 0, f2, AWB_F1, 100, 100, 0, 0},
      {0, 0, a2 + 1, AWB_CUSTOM_A2, 100, 100, 1, 0}, {0, 0, h2 + 1, AWB_H, 100, 100, 1, 0},
      {0, 0, cf2 + 1, AWB_CUSTOM_F1, 100, 100, 1, 0}, {0, 0, cf2, AWB_CUSTOM_F, 100, 100, 0, 0},
      {0, 0, cd2 + 1, AWB_CUSTOM_DAY2, 100, 100, 1, 0}, {0, 0, cd2, AWB_CUSTOM_DAY, 100, 100, 0, 0},
      // Decision 16: only the flags or a zone make an outlier.
      {0, 0, 99999, 16, 100, 100, 0, 0},     {0, 0, 99999, 16, 15, 15, 1, 0},
      {1, 0, 101, 16, 100, 100, 1, 0},       {0, 1, 99999, 16, 100, 100, 0, 0},
  };
  // A running total, compared after each row, so a row that counts a yellow sample by mistake
  // fails on the spot.
  int yellow = 0;
  for (const Case& c : cases) {
    b.below_day = c.below_day;
    b.below_fa = c.below_fa;
    EXPECT_EQ(awb_bayer_stat_outlier_screening(awb_.get(), 9, c.dist, c.decision, c.r, c.bg, d2, f2,
                                               a2, h2, cf2, cd2),
              c.outlier)
        << c.dist << " " << c.decision;
    yellow += c.yellow;
    EXPECT_EQ(b.misleading_yellow_under_f_cnt, yellow) << c.dist << " " << c.decision;
  }
}

TEST_F(SampleTestsTest, DistanceWeightInterpolatesTheTable) {
  awb_bayer_struct_t& b = bayer();
  for (int k = 0; k < 241; ++k) b.distance_weight_table[k] = 10 + k;
  // The same distance in all seven slots, so the limit is 10 squared = 100 whichever group the
  // decision selects.
  for (int s = 0; s < 7; ++s) b.outlier_distance.distance[s] = 10;
  // Entries are blended between neighbouring squares. Distance 5 lies between 4 and 9: it is 1
  // past the lower and 4 short of the upper, so T[3] = 13 weighs 1, T[2] = 12 weighs 4, and (13 +
  // 48 + 2) / 5 gives 12, the 2 being there for rounding.
  struct Case {
    int dist, weight;
  } cases[] = {
      {0, 10},                               // k 0: T[0]
      {1, 11},                               // exact square 1 belongs to k 0: T[1]
      {4, 12},                               // k 1, lo 3, hi 0
      {5, (1 * 13 + 4 * 12 + 2) / 5},        // k 2
      {100, 20},                             // 10^2 is still inside (k 9)
      {101, 1},                              // beyond v^2
      {-3, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(awb_bayer_distance_weight(awb_.get(), c.dist, AWB_D65), c.weight) << c.dist;
  }
  // A zero table entry must still give weight 1, the lower bound of the result.
  b.distance_weight_table[0] = 0;
  EXPECT_EQ(awb_bayer_distance_weight(awb_.get(), 0, AWB_D65), 1);
  // An outlier distance above 240 stops at the table's last entry.
  b.outlier_distance.distance[1] = 300;
  b.distance_weight_table[240] = 77;
  // 250 squared lies inside the outlier distance of 300 but past the table's end at 240 squared,
  // so the last entry is used.
  EXPECT_EQ(awb_bayer_distance_weight(awb_.get(), 250 * 250, AWB_D65), 77);
  EXPECT_EQ(awb_bayer_distance_weight(awb_.get(), 240 * 240, AWB_D65), 77);
}

TEST_F(SampleTestsTest, UnknownDecisionHasNoDistanceAndWeighsOne) {
  awb_testing::InstallAwbLogCapture();
  // Slot s holds 10 + s, so the returned value tells which slot a decision reads: 12 for F2 means
  // slot 2.
  for (int s = 0; s < 7; ++s) bayer().outlier_distance.distance[s] = 10 + s;
  const struct {
    int decision, value;
  } cases[] = {{AWB_D75, 11}, {AWB_F2, 12}, {AWB_CUSTOM_A, 13}, {AWB_H, 14}, {AWB_CUSTOM_DAY1, 15},
               {AWB_CUSTOM_F2, 16}};
  for (const auto& c : cases) EXPECT_EQ(awb_bayer_distance_value(&bayer(), c.decision), c.value);
  EXPECT_TRUE(awb_testing::TakeAwbLog().empty());
  EXPECT_EQ(awb_bayer_distance_value(&bayer(), 16), -1);
  // The weight looks up the outlier distance itself, so an unknown decision logs from here as
  // well. That accounts for the second line expected below.
  EXPECT_EQ(awb_bayer_distance_weight(awb_.get(), 4, -2), 1);
  const auto log = awb_testing::TakeAwbLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].text, "AWB: Invalid light decision 16!");
  EXPECT_EQ(log[0].level, kAwbLogLevelError);
  EXPECT_EQ(log[1].text, "AWB: Invalid light decision -2!");
}

}  // namespace
