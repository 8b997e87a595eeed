/*
 * Checks how single samples are added to the illuminant clusters and how the brightest kept
 * samples are then screened for white ones. The first fixture passes samples straight to
 * awb_bayer_stat_clusters and reads back the sums, the luma maps and the region counters. The
 * second builds on it but writes the kept samples and the cluster maxima by hand, so the white
 * screening is tested without running the clustering. Apart from the counter table, each test
 * works on one instance, and sums carry over from call to call.
 */
#include "camera/stats/awb/algorithm/awb_bayer_clusters.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "camera/stats/awb/awb_screening_test_support.h"

namespace {

using awb_testing::NewInstance;

class ClustersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    awb_ = NewInstance();
    ASSERT_NE(awb_, nullptr);
  }
  awb_bayer_struct_t& bayer() { return awb_->bayer; }
  awb_region_stats& maps() { return awb_->region_stats; }
  awb_testing::Instance awb_;
};

// All five samples go into one instance, so each check sees the totals so far. The cases sit on
// both sides of each boundary: the shade limit is 100 + 0.5 * 20 = 110 and belongs to shade, while
// the D50 limit 100 + 0.25 * 20 = 105 does not belong to D50, which leaves 105 to 109 in neither
// group.
TEST_F(ClustersTest, DaySamplesSplitIntoShadeAndD50AtTheirBoundaries) {
  awb_bayer_struct_t& b = bayer();
  b.ref_bg_idx[AWB_D50] = 100;
  b.ref_bg_idx[AWB_D65] = 120;
  b.screening_tuning.day_shade_ratio = 0.5f;  // shade from bg 110 on
  b.screening_tuning.day_d50_ratio = 0.25f;   // D50 below bg 105
  // Every sample below names region 3, so the day luma maximum is 70 and the luma sum 5 * 70 =
  // 350.
  maps().region_y[3] = 70;
  struct Case {
    int bg;
    int shade, d50;
  } cases[] = {{110, 1, 0}, {109, 0, 0}, {105, 0, 0}, {104, 0, 1}, {130, 1, 0}};
  int shade = 0, d50 = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(awb_bayer_stat_clusters(awb_.get(), AWB_D65, 50, c.bg, 2, 3, 6, 3), 0);
    shade += c.shade;
    d50 += c.d50;
    EXPECT_EQ(b.day_shade.cnt, shade) << c.bg;
    EXPECT_EQ(b.day_d50.w_sum, 6 * d50) << c.bg;
  }
  // Only the samples at 110 and 130 reach the shade sum, each multiplied by the combined weight 6,
  // which gives 1440.
  EXPECT_EQ(b.day_shade.bg_idx_sum, 6 * (110 + 130));
  EXPECT_EQ(b.day_w_sum, 30);
  const awb_cluster_stat& day = b.cluster[AWB_CLUSTER_DAY];
  EXPECT_EQ(day.cnt, 5);
  EXPECT_EQ(day.comb_weight, 30);
  EXPECT_EQ(day.w_rg_idx_sum, 5 * 6 * 50);
  EXPECT_EQ(b.fah.w_sum, 0);  // day samples stay out of the F+A+H sums
  EXPECT_EQ(maps().cluster_max_y[AWB_LUMA_DAY], 70);
  EXPECT_EQ(maps().cluster_y_sum[AWB_LUMA_DAY], 350);
}

TEST_F(ClustersTest, ClustersBySampleDecision) {
  awb_bayer_struct_t& b = bayer();
  struct Case {
    int decision, cluster;
  } cases[] = {{0, AWB_CLUSTER_DAY}, {9, AWB_CLUSTER_DAY}, {12, AWB_CLUSTER_DAY}, {21, AWB_CLUSTER_DAY},
               {3, AWB_CLUSTER_F},   {15, AWB_CLUSTER_F},  {2, AWB_CLUSTER_A},    {11, AWB_CLUSTER_A},
               {5, AWB_CLUSTER_H},   {16, -1},             {17, -1},              {-1, -1}};
  for (const Case& c : cases) EXPECT_EQ(awb_cluster_of_decision(c.decision), c.cluster) << c.decision;
  // A and fluorescent keep a second weighted set, H does not; all three feed the F+A+H sums.
  maps().region_y[0] = 40;
  maps().region_y[1] = 90;
  // The two A samples come from regions 0 and 1, so the A maximum is the larger luma, 90, while H
  // only sees region 0 with 40.
  awb_bayer_stat_clusters(awb_.get(), AWB_A, 100, 50, 1, 4, 4, 0);
  awb_bayer_stat_clusters(awb_.get(), AWB_CUSTOM_A, 110, 60, 1, 2, 2, 1);
  awb_bayer_stat_clusters(awb_.get(), AWB_H, 140, 30, 1, 5, 5, 0);
  // This sample joins no cluster, so its weight must not reach the F+A+H sum, which stays at 4 + 2
  // + 5 = 11.
  awb_bayer_stat_clusters(awb_.get(), AWB_LIGHT_NONE, 10, 10, 1, 5, 5, 1);
  const awb_cluster_stat& a = b.cluster[AWB_CLUSTER_A];
  EXPECT_EQ(a.cnt, 2);
  EXPECT_EQ(a.rg_idx, 210);
  EXPECT_EQ(a.w2_sum, 6);
  EXPECT_EQ(a.w2_rg_idx_sum, 4 * 100 + 2 * 110);
  EXPECT_EQ(b.cluster[AWB_CLUSTER_H].w2_sum, 0);
  EXPECT_EQ(b.cluster[AWB_CLUSTER_H].comb_weight, 5);
  EXPECT_EQ(b.fah.w_sum, 11);
  EXPECT_EQ(b.fah.bg_idx_sum, 4 * 50 + 2 * 60 + 5 * 30);
  EXPECT_EQ(maps().cluster_max_y[AWB_LUMA_A], 90);
  EXPECT_EQ(maps().cluster_max_y[AWB_LUMA_H], 40);
  // Sub-decisions are counted per decision, so AWB_A and AWB_CUSTOM_A stay apart here although
  // they share a cluster.
  EXPECT_EQ(b.sub_decision[AWB_A].cnt, 1);
  EXPECT_EQ(b.sub_decision[AWB_CUSTOM_A].weight, 2);
  EXPECT_EQ(b.sub_decision[AWB_H].bg_idx, 30);
}

// One sample per row of the counter table, placed by decision and locus position.
TEST_F(ClustersTest, LocusRegionCountersFollowDecisionAndPosition) {
  struct Case {
    int decision, position, counter;
  } cases[] = {
      {1, 0, 0},    {1, 38, 0},   {1, 1, 1},    {1, 2, 2},    {0, 3, 3},    {0, 4, 4},
      {0, 38, 5},   {0, 7, 5},    {0, 5, 6},    {0, 6, 7},    {6, 7, 8},    {6, 8, 9},
      {6, 16, 10},  {0, 10, 11},  {0, 11, 12},  {6, 12, 13},  {8, 13, 14},  {8, 11, 15},
      {9, 2, 16},   {8, 14, 17},  {6, 15, 18},  {8, 16, 19},  {3, 17, 20},  {3, 38, 21},
      {4, 16, 22},  {7, 22, 23},  {4, 22, 24},  {3, 23, 25},  {2, 24, 26},  {4, 25, 27},
      {2, 26, 30},  {2, 28, 28},  {10, 3, 29},  {2, 27, 31},  {5, 28, 32},  {5, 29, 33},
      {5, 26, 34},  {11, 0, 35},  {12, 3, -1},  {13, 0, -1},  {14, 22, -1}, {15, 1, -1},
      {21, 5, -1},  {16, 38, -1},
  };
  for (const Case& c : cases) {
    // A new instance for each row keeps earlier counts out, so the loop can require 1 in the
    // expected counter and 0 in all others. A counter of -1 equals no k, so such a row demands
    // that none moved.
    auto awb = NewInstance();
    awb->bayer.locus_position = c.position;
    awb_bayer_stat_clusters(awb.get(), c.decision, 50, 50, 1, 1, 1, 0);
    for (int k = 0; k < kAwbLocusRegionCounters; ++k) {
      EXPECT_EQ(awb->bayer.locus_region_cnt[k], k == c.counter ? 1 : 0)
          << "decision " << c.decision << " position " << c.position << " counter " << k;
    }
  }
}

class WhiteScreeningTest : public ClustersTest {
 protected:
  // The base SetUp has to run first, because bayer() reads through awb_, which is created there.
  void SetUp() override {
    ClustersTest::SetUp();
    bayer().outdoor_exp_index = 100;
    bayer().indoor_exp_index = 120;
    bayer().current_exp_index = 130;  // lower bound 11
    bayer().screening_tuning.white_y_max = 200;
  }
  // Adds kept sample j with luma y and decision d.
  void Kept(int y, int d, int rg_idx, int bg_idx) {
    // Appends at the current count and raises it, so samples keep the order of the calls. The
    // ratios are 0.01 of the indices, which makes them easy to predict: index 60 gives 0.6.
    const int j = bayer().valid_stat_cnt++;
    maps().valid_stat_y[j] = y;
    bayer().valid_decision[j] = d;
    bayer().valid_rg_idx[j] = rg_idx;
    bayer().valid_bg_idx[j] = bg_idx;
    bayer().valid_rg[j] = 0.01f * static_cast<float>(rg_idx);
    bayer().valid_bg[j] = 0.01f * static_cast<float>(bg_idx);
  }
};

// The bound is 47 up to the outdoor index 100 and 11 from the indoor index 120 on, and it falls
// evenly in between: at 110 it is 47 - 36 * 10 / 20 = 29.
TEST_F(WhiteScreeningTest, LowerBoundFollowsTheExposure) {
  struct Case {
    int e, lower;
  } cases[] = {{90, 47}, {100, 47}, {110, 29}, {120, 11}, {150, 11}};
  for (const Case& c : cases) {
    bayer().current_exp_index = c.e;
    awb_bayer_white_stat_screening(awb_.get());
    EXPECT_EQ(bayer().white_y_lower, c.lower) << c.e;
  }
}

// M is the brightest cluster luma, S the second and L the lower bound. Halves are rounded down, as
// in (100 + 89) / 2 = 94 and (47 + 100) / 2 = 73. With these bounds L + M - 1 is above M, so no
// cluster sample can exceed the threshold.
TEST_F(WhiteScreeningTest, ThresholdFromTheTwoBrightestClusters) {
  struct Case {
    int max_y, second_y, lower, thr;
  } cases[] = {
      {100, 60, 11, 80},    // M - S = 40: M - 20
      {100, 70, 11, 85},    // 30: (S + M) / 2
      {100, 89, 11, 94},    // 11: (S + M) / 2
      {100, 90, 11, 95},    // 10: M - 5
      {100, 94, 11, 95},    // 6: M - 5
      {100, 95, 11, 95},    // 5: S
      {100, 30, 47, 73},    // S below the lower bound: (L + M) / 2
      {40, 30, 47, 86},     // both below: L + M - 1
      {250, 220, 11, 260},  // S at or above white_y_max: L + M - 1
  };
  for (const Case& c : cases) {
    // The screening recomputes the lower bound from the exposure, so the test picks an index that
    // yields it: 90 gives 47 and 130 gives 11.
    bayer().current_exp_index = c.lower == 47 ? 90 : 130;
    maps().cluster_max_y[AWB_LUMA_DAY] = c.max_y;
    maps().cluster_max_y[AWB_LUMA_A] = c.second_y;
    awb_bayer_white_stat_screening(awb_.get());
    EXPECT_EQ(maps().white_max_y, c.max_y);
    EXPECT_EQ(maps().white_second_y, c.second_y);
    EXPECT_EQ(maps().white_y_thr, c.thr) << c.max_y << " " << c.second_y;
  }
}

TEST_F(WhiteScreeningTest, WhiteSamplesLieAboveTheThresholdUpToTheMaximum) {
  maps().cluster_max_y[AWB_LUMA_DAY] = 200;
  maps().cluster_max_y[AWB_LUMA_F] = 150;  // M - S = 50: threshold 180
  Kept(180, AWB_D65, 50, 110);    // equal to the threshold: not white
  Kept(181, AWB_D65, 52, 112);    // white
  Kept(200, AWB_D50, 60, 100);    // equal to white_y_max: white
  Kept(201, AWB_D65, 70, 100);    // above white_y_max
  Kept(190, AWB_F1, 74, 77);      // white, fluorescent
  Kept(190, AWB_LIGHT_NONE, 1, 1);  // white, no cluster and no reference record
  awb_bayer_white_stat_screening(awb_.get());
  const awb_bayer_struct_t& b = bayer();
  EXPECT_EQ(maps().white_y_thr, 180);
  // A white sample counts even without a cluster: there are four in all but only three across the
  // clusters, and the one without a cluster is stored last, at index 3.
  EXPECT_EQ(b.white_cnt, 4);
  EXPECT_EQ(b.white_sample_rg_idx[0], 52);
  EXPECT_EQ(b.white_sample_rg_idx[3], 1);
  EXPECT_EQ(b.white_cluster[AWB_CLUSTER_DAY].cnt, 2);
  // Plain averages of the two white day samples: (52 + 60) / 2 = 56 and (112 + 100) / 2 = 106.
  EXPECT_EQ(b.white_cluster[AWB_CLUSTER_DAY].rg_idx, 56);
  EXPECT_EQ(b.white_cluster[AWB_CLUSTER_DAY].bg_idx, 106);
  EXPECT_EQ(b.white_cluster[AWB_CLUSTER_F].cnt, 1);
  EXPECT_EQ(b.white_cluster[AWB_CLUSTER_A].cnt, 0);
  EXPECT_EQ(b.white_world_illuminant_info[AWB_D65].cnt, 1);
  EXPECT_FLOAT_EQ(b.white_world_illuminant_info[AWB_D50].rg, 0.6f);
}

// A cluster maximum alone must not produce white samples, and clusters that received none have to
// report a count of 0.
TEST_F(WhiteScreeningTest, NoKeptSamplesGiveNoWhiteSamples) {
  maps().cluster_max_y[AWB_LUMA_DAY] = 200;
  awb_bayer_white_stat_screening(awb_.get());
  EXPECT_EQ(bayer().white_cnt, 0);
  for (const awb_white_cluster_type& w : bayer().white_cluster) EXPECT_EQ(w.cnt, 0);
}

}  // namespace
