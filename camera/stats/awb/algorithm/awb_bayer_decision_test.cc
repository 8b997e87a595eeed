#include "camera/stats/awb/algorithm/awb_bayer_decision.h"

#include <gtest/gtest.h>

#include "camera/stats/awb/algorithm/awb_bayer_stat_screening.h"
#include "camera/stats/awb/awb_screening_test_support.h"

namespace {

using awb_testing::ScreeningTest;

class DecisionTest : public ScreeningTest {
 protected:
  // Screening, grey decision and white decision of the frame in the grid.
  void RunFrame() {
    ASSERT_EQ(Screen(), 0);
    ASSERT_EQ(awb_bayer_stat_initial_decision(awb_.get()), 0);
    ASSERT_EQ(awb_bayer_white_decision(awb_.get()), 1);
  }
};

// Whole frames: every region on a reference point (or two groups of regions), each asserted by its
// grey decision, the decision's ratios and the kept, outlier and white counts.
TEST_F(DecisionTest, ScenesOnReferencePoints) {
  struct Case {
    const char* name;
    int light, other_light;
    int other_regions;
    bool outdoor;
    int decision, kept, white, white_decision;
  } cases[] = {
      {"D65 outdoors", AWB_D65, AWB_D65, 0, true, AWB_D65, kRegions, kRegions, AWB_D65},
      {"A indoors", AWB_A, AWB_A, 0, false, AWB_A, kRegions, kRegions, AWB_A},
      {"fluorescent indoors", AWB_F1, AWB_F1, 0, false, AWB_F1, kRegions, kRegions, AWB_F1},
      // 36 brighter regions under A against 12 under D65: A dominates (36 / 12 = 3) and only its
      // samples are white.
      {"A with some daylight", AWB_A, AWB_D65, 12, false, AWB_A, kRegions, 36, AWB_A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kRegions; ++i) {
      if (i < kRegions - c.other_regions) {
        PlaceOn(i, c.light, 0.6f);
      } else {
        PlaceOn(i, c.other_light, 0.3f);
      }
    }
    SetExposure(c.outdoor ? Outdoor() : Indoor());
    RunFrame();
    const awb_bayer_struct_t& b = bayer();
    EXPECT_EQ(b.decision, c.decision);
    EXPECT_EQ(b.grey_decision_from_cluster, 1);
    EXPECT_EQ(b.stat_rg_idx, b.ref_rg_idx[c.light]);
    EXPECT_EQ(b.stat_bg_idx, b.ref_bg_idx[c.light]);
    EXPECT_EQ(b.decision_rg, RatioOf(b.ref_rg_idx[c.light]));
    EXPECT_EQ(b.decision_bg, RatioOf(b.ref_bg_idx[c.light]));
    EXPECT_EQ(b.initial_decision, c.decision);
    EXPECT_EQ(b.gw_rg, b.decision_rg);
    EXPECT_EQ(b.decision_available, 1);
    EXPECT_EQ(b.no_valid_stat, 0);
    EXPECT_EQ(b.valid_stat_cnt, c.kept);
    EXPECT_EQ(b.outlier_stat_cnt, 0);
    EXPECT_EQ(b.invalid_stat_cnt, 0);
    EXPECT_EQ(b.white_cnt, c.white);
    EXPECT_EQ(b.white_decision, c.white_decision);
    EXPECT_EQ(b.ww_decision, c.white_decision);
    EXPECT_EQ(b.white_rg_idx, b.ref_rg_idx[c.light]);
    EXPECT_NEAR(b.frame_gains[0] * b.decision_rg, 1.0f, 1e-6);  // gains of the decision point
  }
}

TEST_F(DecisionTest, SceneWithoutAPassingRegion) {
  for (int i = 0; i < kRegions; ++i) SetAverages(i, 2, 2, 2);  // below every minimum
  SetExposure(Indoor());
  ASSERT_EQ(Screen(), 0);
  const awb_bayer_struct_t& b = bayer();
  EXPECT_EQ(b.decision, AWB_LIGHT_NONE);
  EXPECT_EQ(b.decision_rg, 1.0f);
  EXPECT_EQ(b.decision_bg, 1.0f);
  EXPECT_EQ(b.decision_available, 0);
  EXPECT_EQ(b.no_valid_stat, 1);
  EXPECT_EQ(b.sgw_rg, 0.0f);
  EXPECT_EQ(b.sgw_cnt, 0);
  EXPECT_EQ(b.valid_stat_cnt, 0);
  EXPECT_EQ(b.outlier_stat_cnt, 0);
  EXPECT_EQ(b.invalid_stat_cnt, kRegions);
  EXPECT_EQ(b.white_cnt, 0);
  EXPECT_EQ(b.min_converted_bg_idx, 999);
  EXPECT_EQ(b.frame_result.decision, AWB_LIGHT_NONE);
  // The H fall-back needs a grey world near H, which a frame without samples cannot have.
  bayer().screening_tuning.h_fallback_rg_margin = 0.5f;
  ASSERT_EQ(Screen(), 0);
  EXPECT_EQ(b.decision, AWB_LIGHT_NONE);
}

TEST_F(DecisionTest, DayDecidesOnlyBelowTheIndoorIndex) {
  PlaceAllOn(AWB_D65);
  SetExposure(bayer().indoor_exp_index - 1);
  RunFrame();
  EXPECT_EQ(bayer().grey_decision_from_cluster, 1);
  EXPECT_EQ(bayer().decision, AWB_D65);
  // At the indoor index the day cluster may not decide: the weighted average does, at the same cell.
  SetExposure(bayer().indoor_exp_index);
  RunFrame();
  EXPECT_EQ(bayer().grey_decision_from_cluster, 0);
  EXPECT_EQ(bayer().decision, AWB_D65);
  EXPECT_EQ(bayer().decision_rg, RatioOf(bayer().weighted_ave_rg_idx));
  // And an A scene outdoors is not decided by its cluster either.
  PlaceAllOn(AWB_A);
  SetExposure(Outdoor());
  RunFrame();
  EXPECT_EQ(bayer().grey_decision_from_cluster, 0);
}

// Cluster counts set by hand; the averages of each cluster sit on its reference point.
TEST_F(DecisionTest, DominantClusterRatios) {
  struct Case {
    int day, f, a, h;
    bool indoor;
    int from_cluster;
    int decision;
  } cases[] = {
      {30, 10, 0, 0, false, 1, AWB_D65},  // 30 / 10 = 3
      {29, 10, 0, 0, false, 0, -1},       // 29 / 10 = 2
      {0, 30, 10, 0, true, 1, AWB_F1},
      {0, 0, 80, 10, true, 1, AWB_A},
      {0, 0, 10, 79, true, 0, -1},        // H needs 3 + 5 = 8
      {0, 0, 10, 80, true, 1, AWB_H},
      {0, 0, 0, 0, true, 0, -1},
  };
  for (const Case& c : cases) {
    awb_bayer_struct_t& b = bayer();
    const int counts[4] = {c.day, c.f, c.a, c.h};
    const int lights[4] = {AWB_D65, AWB_F1, AWB_A, AWB_H};
    for (int k = 0; k < 4; ++k) {
      awb_cluster_stat& s = b.cluster[k];
      s = awb_cluster_stat{};
      s.cnt = counts[k];
      s.rg_idx = b.ref_rg_idx[lights[k]];
      s.bg_idx = b.ref_bg_idx[lights[k]];
      s.rg = RatioOf(s.rg_idx);
      s.bg = RatioOf(s.bg_idx);
    }
    b.weighted_ave_rg_idx = b.ref_rg_idx[AWB_D50];
    b.weighted_ave_bg_idx = b.ref_bg_idx[AWB_D50];
    b.current_exp_index = c.indoor ? Indoor() : Outdoor();
    awb_bayer_stat_initial_decision(awb_.get());
    EXPECT_EQ(b.grey_decision_from_cluster, c.from_cluster) << c.day << c.f << c.a << c.h;
    EXPECT_EQ(b.decision, c.from_cluster ? c.decision : AWB_D50) << c.day << c.f << c.a << c.h;
  }
  // Switched off, the weighted average decides.
  bayer().screening_tuning.dominant_cluster_enable = 0;
  bayer().cluster[AWB_CLUSTER_H].cnt = 100;
  awb_bayer_stat_initial_decision(awb_.get());
  EXPECT_EQ(bayer().grey_decision_from_cluster, 0);
  EXPECT_EQ(bayer().decision, AWB_D50);
}

class WhiteDecisionTest : public DecisionTest {
 protected:
  void SetUp() override {
    DecisionTest::SetUp();
    awb_bayer_struct_t& b = bayer();
    b.current_exp_index = Indoor();
    b.aec_history_count = 20;
    awb_->awb_history_count = 20;
    maps().white_max_y = 200;
    maps().white_second_y = 100;
  }
  void SetWhite(int cluster, int cnt, int light) {
    awb_white_cluster_type& w = bayer().white_cluster[cluster];
    w.cnt = cnt;
    w.rg_idx = bayer().ref_rg_idx[light];
    w.bg_idx = bayer().ref_bg_idx[light];
  }
  // A dominant white point left by an earlier frame.
  void PlantHistoryWhite() {
    bayer().history_white = awb_history_white_type{3, 0.6f, 0.5f, 80, 70, AWB_F1, 4};
  }
};

TEST_F(WhiteDecisionTest, OneWhiteClusterDecides) {
  SetWhite(AWB_CLUSTER_A, 5, AWB_A);
  awb_bayer_white_decision(awb_.get());
  const awb_bayer_struct_t& b = bayer();
  EXPECT_EQ(b.white_decision, AWB_A);
  EXPECT_EQ(b.white_dist, 0);
  EXPECT_EQ(b.white_source, 3);
  EXPECT_EQ(b.white_valid, 1);
  EXPECT_EQ(b.white_weight, 5.0f);
  EXPECT_EQ(b.white_rg, RatioOf(b.ref_rg_idx[AWB_A]));
  EXPECT_EQ(b.ww_bg, RatioOf(b.ref_bg_idx[AWB_A]));
  EXPECT_EQ(b.white_debug_decision, AWB_A);
  // Below white_min_cnt no cluster decides.
  SetWhite(AWB_CLUSTER_A, 1, AWB_A);
  awb_bayer_white_decision(awb_.get());
  EXPECT_EQ(b.white_decision, -1);
  EXPECT_EQ(b.ww_decision, -1);
  EXPECT_EQ(b.white_valid, 0);
}

TEST_F(WhiteDecisionTest, TwoWhiteClustersSkipTheClusterChoice) {
  SetWhite(AWB_CLUSTER_A, 5, AWB_A);
  SetWhite(AWB_CLUSTER_DAY, 9, AWB_D65);
  awb_bayer_white_decision(awb_.get());
  EXPECT_EQ(bayer().white_decision, -1);
  EXPECT_EQ(bayer().white_source, 0);
  EXPECT_EQ(bayer().white_rg, 0.0f);
}

TEST_F(WhiteDecisionTest, AShortHistoryHasNoWhitePoint) {
  SetWhite(AWB_CLUSTER_A, 5, AWB_A);
  SetWhite(AWB_CLUSTER_DAY, 9, AWB_D65);
  for (uint32_t count : {6u, 0u}) {
    PlantHistoryWhite();
    awb_->awb_history_count = count;
    awb_bayer_white_decision(awb_.get());
    EXPECT_EQ(bayer().history_white.decision, 0) << count;
    EXPECT_EQ(bayer().white_decision, -1) << count;
  }
  // Doubtful white samples without a history white point still go to the cluster choice.
  SetWhite(AWB_CLUSTER_DAY, 0, AWB_D65);
  maps().white_second_y = 199;
  bayer().screening_tuning.white_y_margin = 5;
  awb_bayer_white_decision(awb_.get());
  EXPECT_EQ(bayer().white_decision, AWB_A);
}

TEST_F(WhiteDecisionTest, ExposureMarginAndSwitch) {
  SetWhite(AWB_CLUSTER_F, 5, AWB_F1);
  const int margin = bayer().screening_tuning.white_exp_margin;
  bayer().current_exp_index = bayer().max_exp_index_m1 - margin;
  awb_bayer_white_decision(awb_.get());
  EXPECT_EQ(bayer().white_decision, AWB_F1);
  bayer().current_exp_index += 1;
  awb_bayer_white_decision(awb_.get());
  EXPECT_EQ(bayer().white_decision, -1);
  EXPECT_EQ(bayer().ww_rg, 0.0f);
  // Switched off: none, whatever the clusters hold.
  bayer().current_exp_index = Indoor();
  bayer().screening_tuning.white_decision_enable = 0;
  awb_bayer_white_decision(awb_.get());
  EXPECT_EQ(bayer().white_decision, -1);
}

}  // namespace
