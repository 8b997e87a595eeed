// Scene heuristics driver, temporal summary, dominant white point and its filter, A/H warm-up.
#include "camera/stats/awb/algorithm/awb_bayer_heuristics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "camera/stats/awb/algorithm/awb_bayer_grid_distance.h"
#include "camera/stats/awb/algorithm/awb_bayer_history.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_screening_test_support.h"
#include "camera/stats/awb/awb_test_log.h"

namespace awb_testing {
namespace {

class HeuristicsTest : public ScreeningTest {
 protected:
  void SetUp() override {
    ScreeningTest::SetUp();
    ASSERT_NE(awb_->awb_history, nullptr);
    ASSERT_GE(awb_->awb_history_buffer_size, 6u);
    awb_bayer_struct_t& b = bayer();
    b.heuristics_tuning = awb_heuristics_tuning_type{};
    // No scene heuristic decides unless a test sets its tuning.
    b.cluster_tuning = awb_cluster_heuristics_tuning_type{};
    b.mixed_tuning = awb_mixed_lighting_tuning_type{};
    b.outdoor_tuning = awb_outdoor_green_tuning_type{};
    b.outdoor_tuning.outdoor_index = -1;
    b.heuristics_tuning.valid_stat_percent = 10;
    b.heuristics_tuning.valid_stat_exp_margin = 20;
    b.max_exp_index_m1 = 300;
    b.outdoor_exp_index = 150;
    awb_->main_flash = 0;
    awb_->external_flash_mode = 0;
    awb_->torch_flash_on = 0;
    awb_->face_awb_mode = 0;
    awb_->gain_normalize_enable = 1;
  }
  // A frame that screening left with `valid` valid samples out of 100 and decision D65 at
  // (0.5, 0.8).
  void Screened(int valid, int exp_index) {
    awb_bayer_struct_t& b = bayer();
    b.valid_stat_cnt = valid;
    b.outlier_stat_cnt = 100 - valid;
    b.invalid_stat_cnt = 5;
    b.converted_cnt = 100;  // every sample far from the simple grey-world point: no compact cluster
    for (int i = 0; i < 100; ++i) {
      b.converted_rg_idx[i] = i % 2 == 0 ? 10 : 200;
      b.converted_bg_idx[i] = 100;
    }
    b.sgw_rg_idx = 100;
    b.sgw_bg_idx = 100;
    b.current_exp_index = exp_index;
    b.decision = AWB_D65;
    b.decision_rg = 0.5f;
    b.decision_bg = 0.8f;
    b.decision_available = 1;
    b.no_valid_stat = 0;
    b.heuristic_code_first = b.heuristic_code_second = b.heuristic_code_fourth = 0;
    b.ah_heuristic_code = 0;
    b.white_decision = -1;  // no white-world decision: heuristic 1 changes nothing (code 3)
  }
  // History entry i with final, white and grey decisions and points.
  void Entry(unsigned i, int exp_index, int final_decision, float rg, float bg, int ww, float ww_rg,
             float ww_bg) {
    awb_history_entry_type& e = awb_->awb_history[i];
    e = awb_history_entry_type{};
    e.word[AWB_HIST_EXP_INDEX] = exp_index;
    e.word[AWB_HIST_DECISION] = final_decision;
    awb_history_set_float(&e, AWB_HIST_DECISION_RG, rg);
    awb_history_set_float(&e, AWB_HIST_DECISION_BG, bg);
    e.word[AWB_HIST_WRITTEN] = 1;
    e.word[AWB_HIST_WW_DECISION] = ww;
    awb_history_set_float(&e, AWB_HIST_WW_RG, ww_rg);
    awb_history_set_float(&e, AWB_HIST_WW_BG, ww_bg);
    e.word[AWB_HIST_GW_DECISION] = final_decision;
    awb_history_set_float(&e, AWB_HIST_GW_RG, rg);
    awb_history_set_float(&e, AWB_HIST_GW_BG, bg);
  }
  // An exposure history of `n` steady frames at `exp_index`.
  void SteadyExposure(int n, int exp_index) {
    awb_->awb_custom_data_p->aec_history_len = n;
    for (int i = 0; i < n; ++i) bayer().aec_history[i] = awb_aec_history_entry{exp_index, 50};
    bayer().aec_history_next_pos = 0;
    bayer().aec_history_count = n;
  }
};

TEST_F(HeuristicsTest, ValidSampleRejectionUsesBothThresholdsWithEquality) {
  // 100 samples, 10 %: t1 = 10, t2 = 11. Table end 300, margin 20: the first test from index 281.
  struct Case {
    const char* name;
    int valid, exp_index, outdoor;
    bool rejected;
  };
  const Case cases[] = {
      {"exactly t1, one above the margin", 10, 281, 400, true},
      {"exactly t1, at the margin", 10, 280, 400, false},
      {"between t1 and t2, bright", 11, 150, 150, false},
      {"between t1 and t2, indoor", 11, 151, 150, true},
      {"above t2, indoor", 12, 290, 150, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screened(c.valid, c.exp_index);
    bayer().outdoor_exp_index = c.outdoor;
    InstallAwbLogCapture();
    EXPECT_EQ(awb_bayer_awb_heuristics(awb_.get()), 0);
    const std::vector<std::string> log = TakeAwbLogTexts();
    const awb_bayer_struct_t& b = bayer();
    EXPECT_EQ(b.heuristic_code_first, c.rejected ? AWB_HEURISTIC_FEW_VALID_REJECT : AWB_HEURISTIC_DAY);
    EXPECT_EQ(b.decision_available, c.rejected ? 0 : 1);
    EXPECT_EQ(b.decision, c.rejected ? kAwbLightNone : AWB_D65);
    EXPECT_EQ(b.frame_result.valid, b.decision_available);
    EXPECT_FLOAT_EQ(b.frame_result.r_gain, c.rejected ? 1.0f : 2.0f);
    EXPECT_FLOAT_EQ(b.frame_result.b_gain, c.rejected ? 1.0f : 1.25f);
    if (c.rejected) {
      // The message keeps a fixed 30 below the table end whatever the margin.
      const std::string want = "AWB: Valid stat < 10 percent, exp_index=" + std::to_string(c.exp_index) +
                               ">270,Reject Frame: (rg, bg, decision)=(1.000000,1.000000,16)";
      EXPECT_NE(std::find(log.begin(), log.end(), want), log.end()) << want;
    } else {
      EXPECT_NE(std::find(log.begin(), log.end(), "AWB: Valid Samples"), log.end());
    }
  }
}

TEST_F(HeuristicsTest, RejectedOrSampleLessFramesStillGetGains) {
  // Rejected by screening: no heuristic, trace slot untouched, gains from the neutral point.
  Screened(50, 100);
  bayer().decision_available = 0;
  bayer().decision = kAwbLightNone;
  bayer().decision_rg = bayer().decision_bg = 1.0f;
  awb_bayer_awb_heuristics(awb_.get());
  EXPECT_EQ(bayer().heuristic_code_first, 0);
  EXPECT_EQ(bayer().frame_result.valid, 0);
  EXPECT_FLOAT_EQ(bayer().frame_result.r_gain, 1.0f);
  EXPECT_FLOAT_EQ(bayer().frame_result.g_gain, 1.0f);
  EXPECT_FLOAT_EQ(bayer().frame_result.b_gain, 1.0f);

  // No valid sample with the all-outlier heuristic off: rejected with code 2.
  Screened(0, 100);
  InstallAwbLogCapture();
  awb_bayer_awb_heuristics(awb_.get());
  const std::vector<std::string> log = TakeAwbLogTexts();
  EXPECT_EQ(bayer().no_valid_stat, 1);
  EXPECT_EQ(bayer().heuristic_code_first, AWB_HEURISTIC_NO_VALID_REJECT);
  EXPECT_EQ(bayer().decision, kAwbLightNone);
  EXPECT_EQ(bayer().frame_result.valid, 0);
  EXPECT_NE(std::find(log.begin(), log.end(), "AWB: All-Outliers, No Valid Sample! "), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "AWB: All-Outlier: Reject Frame: (rg, bg, decision)=(1.000000,1.000000,16)"),
            log.end());
}

TEST_F(HeuristicsTest, FinalLinesFollowTheDebugMaskAndFlashFramesSkipTheHistory) {
  struct Case {
    int mask;
    uint32_t debug_level, info_level;
  };
  const Case cases[] = {{0, 32, 4}, {3, 1, 1}};
  const std::string decision_line =
      "AWB: final-awb-decision(rg, bg, decision)=(0.500000,0.800000,0), "
      "final-awb-gains=(2.000000,1.000000,1.250000) confidence=1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    g_awbDebug = c.mask;
    Screened(50, 100);
    InstallAwbLogCapture();
    awb_bayer_awb_heuristics(awb_.get());
    std::vector<AwbLogLine> lines = TakeAwbLog();
    std::vector<uint32_t> decision_levels;
    uint32_t id_level = 0;
    for (const AwbLogLine& l : lines) {
      if (l.text == decision_line) decision_levels.push_back(l.level);
      if (l.text == "AWB: Heuristic_ID=(6,3,3,0)") id_level = l.level;
      EXPECT_EQ(l.group, kAwbLogGroup);
    }
    EXPECT_EQ(decision_levels, (std::vector<uint32_t>{c.debug_level, c.info_level}));
    EXPECT_EQ(id_level, c.info_level);
  }
  g_awbDebug = 0;

  // The frame's colour temperature for the face heuristic is that of the decision point.
  int rg_idx = 0, bg_idx = 0, distance = 0, light = 0;
  ASSERT_EQ(awb_bayer_float_to_grid_conversion(awb_.get(), 0.5f, 0.8f, &rg_idx, &bg_idx), 0);
  awb_bayer_grid_sample_distance(awb_.get(), &bayer(), rg_idx, bg_idx, &distance, &light);
  EXPECT_GT(bayer().sample_cct, 0.0f);
  EXPECT_EQ(awb_->awb_custom_data_p->face_heuristic_cct[0], bayer().sample_cct);

  // Flash frames: the history is not fed.
  const uint32_t before = awb_->awb_history_count;
  awb_->torch_flash_on = 1;
  Screened(50, 100);
  awb_bayer_awb_heuristics(awb_.get());
  EXPECT_EQ(awb_->awb_history_count, before);
  awb_->torch_flash_on = 0;
  awb_->external_flash_mode = 2;
  awb_bayer_awb_heuristics(awb_.get());
  EXPECT_EQ(awb_->awb_history_count, before);
  awb_->external_flash_mode = 0;
  awb_bayer_awb_heuristics(awb_.get());
  EXPECT_EQ(awb_->awb_history_count, before + 1);
}

TEST_F(HeuristicsTest, AecHistoryCheckSkipsTheWriteSlotAndWidensFromItsNeighbour) {
  awb_->awb_custom_data_p->aec_history_len = 4;
  const awb_aec_history_entry ring[4] = {{10, 50}, {20, 40}, {15, 70}, {40, 45}};
  for (int i = 0; i < 4; ++i) bayer().aec_history[i] = ring[i];
  bayer().aec_history_next_pos = 1;
  int max_i = 0, min_i = 999, max_l = 0, min_l = 255, step_i = 0, step_l = 0;
  bawb_agw_aec_history_check(awb_.get(), &max_i, &min_i, &max_l, &min_l, &step_i, &step_l);
  // Visits slots 2, 3, 0 starting from slot 1's pair; slot 1's own values are not counted.
  EXPECT_EQ(max_i, 40);
  EXPECT_EQ(min_i, 10);
  EXPECT_EQ(max_l, 70);
  EXPECT_EQ(min_l, 45);
  EXPECT_EQ(step_i, 30);
  EXPECT_EQ(step_l, 30);
}

TEST_F(HeuristicsTest, TemporalSummaryOfAFullHistory) {
  const uint32_t size = awb_->awb_history_buffer_size;
  // Short history: stops at step 2 even when it is full.
  awb_->awb_history_buffer_size = 3;
  awb_->awb_history_count = 3;
  SteadyExposure(8, 120);
  EXPECT_EQ(awb_bayer_temporal_heuristics(awb_.get()), -1);
  EXPECT_EQ(bayer().temporal.mean_exp_index, 999);
  awb_->awb_history_buffer_size = size;

  // Full history: day entries at (0.5, 0.7) and (0.6, 0.8), two A entries; one entry without a
  // white decision.
  for (unsigned i = 0; i < size; ++i) {
    if (i < 2) {
      Entry(i, 200 + static_cast<int>(i), AWB_A, 1.2f, 0.3f, AWB_A, 1.1f, 0.35f);
    } else if (i == 2) {
      Entry(i, 210, AWB_D65, 0.5f, 0.7f, -1, 0.0f, 0.0f);
    } else {
      Entry(i, 190, i % 2 == 0 ? AWB_D65 : AWB_D50, i % 2 == 0 ? 0.5f : 0.6f, i % 2 == 0 ? 0.7f : 0.8f,
            AWB_D65, 0.55f, 0.75f);
    }
  }
  awb_->awb_history_count = size;
  awb_->awb_history_next_pos = 0;
  const awb_aec_history_entry steps[6] = {{100, 50}, {104, 50}, {98, 50}, {101, 50}, {120, 50}, {99, 50}};
  awb_->awb_custom_data_p->aec_history_len = 6;
  for (int i = 0; i < 6; ++i) bayer().aec_history[i] = steps[i];
  bayer().aec_history_next_pos = 4;  // slot 4 (index 120) is not visited
  bayer().aec_history_count = 6;
  Screened(50, 100);
  EXPECT_EQ(awb_bayer_temporal_heuristics(awb_.get()), 1);
  const awb_temporal_type& t = bayer().temporal;
  const int day_entries = static_cast<int>(size) - 2;
  EXPECT_EQ(t.count[AWB_TEMPORAL_DAY], day_entries);
  EXPECT_EQ(t.count[AWB_TEMPORAL_A], 2);
  EXPECT_FLOAT_EQ(t.ave_rg[AWB_TEMPORAL_A], 1.2f);
  EXPECT_EQ(t.ww_count[AWB_TEMPORAL_DAY], day_entries - 1);
  EXPECT_FLOAT_EQ(t.ww_ave_rg[AWB_TEMPORAL_DAY], 0.55f);
  EXPECT_FLOAT_EQ(t.ww_ave_bg[AWB_TEMPORAL_A], 0.35f);
  EXPECT_EQ(t.gw_count[AWB_TEMPORAL_A], 2);
  EXPECT_EQ(t.hist_exp_min, 190);
  EXPECT_EQ(t.hist_exp_max, 210);
  EXPECT_EQ(t.white_exp_spread, 20);
  const int64_t sum = 200 + 201 + 210 + 190 * (static_cast<int64_t>(size) - 3);
  EXPECT_EQ(t.mean_exp_index, static_cast<int32_t>((sum + size / 2) / size));
  EXPECT_EQ(t.aec_hist_exp_max, 104);
  EXPECT_EQ(t.aec_hist_exp_min, 98);
  EXPECT_EQ(t.aec_exp_spread, 6);

  // A frame without valid samples is rejected.
  Screened(0, 100);
  bayer().no_valid_stat = 1;
  EXPECT_EQ(awb_bayer_temporal_heuristics(awb_.get()), -1);
  EXPECT_EQ(bayer().decision, kAwbLightNone);
  EXPECT_EQ(bayer().decision_available, 0);
}

TEST_F(HeuristicsTest, DominantWhiteNeedsAStrictlyLargestGroupWithAUsableAverage) {
  struct Case {
    const char* name;
    int counts[4];
    float rg;
    int source;
  };
  const Case cases[] = {
      {"tie between day and F", {5, 5, 1, 0}, 0.6f, 0},
      {"average below 0.1", {1, 6, 2, 0}, 0.09f, 0},
      {"F dominant", {1, 6, 2, 0}, 0.6f, 2},
      {"H dominant", {0, 0, 1, 3}, 1.4f, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    awb_temporal_type& t = bayer().temporal;
    for (int g = 0; g < 4; ++g) {
      t.ww_count[g] = c.counts[g];
      t.ww_ave_rg[g] = c.rg;
      t.ww_ave_bg[g] = 0.5f;
    }
    bayer().history_white = awb_history_white_type{};
    awb_bayer_find_dominant_white_in_history(awb_.get());
    const awb_history_white_type& hw = bayer().history_white;
    EXPECT_EQ(hw.source, c.source);
    if (c.source == 0) {
      EXPECT_EQ(hw.decision, -1);
      continue;
    }
    EXPECT_FLOAT_EQ(hw.rg, c.rg);
    int rg_idx = 0, bg_idx = 0, distance = 0, light = 0;
    awb_bayer_float_to_grid_conversion(awb_.get(), c.rg, 0.5f, &rg_idx, &bg_idx);
    awb_bayer_grid_sample_distance(awb_.get(), &bayer(), rg_idx, bg_idx, &distance, &light);
    EXPECT_EQ(hw.rg_idx, rg_idx);
    EXPECT_EQ(hw.decision, light);
    EXPECT_EQ(hw.distance, distance);
  }
}

TEST_F(HeuristicsTest, WhiteFilterBlendsTheSameGroupAndReplacesAnotherOnSteadyExposure) {
  awb_bayer_struct_t& b = bayer();
  b.heuristics_tuning.white_filter_history_weight = 0.5f;
  b.heuristics_tuning.white_filter_current_weight = 0.5f;
  b.heuristics_tuning.white_filter_exp_range = 30;
  auto dominant = [&](int source, int decision, float rg, float bg, int rg_idx, int bg_idx) {
    b.history_white = awb_history_white_type{source, rg, bg, rg_idx, bg_idx, decision, 4};
  };
  auto white = [&](int decision, float rg, float bg, int rg_idx, int bg_idx) {
    b.white_decision = b.ww_decision = decision;
    b.white_rg = b.ww_rg = rg;
    b.white_bg = b.ww_bg = bg;
    b.white_rg_idx = rg_idx;
    b.white_bg_idx = bg_idx;
    b.white_valid = 0;
  };
  // Same group, equal weights: halfway.
  dominant(1, AWB_D65, 0.6f, 0.7f, 60, 71);
  white(AWB_D50, 0.5f, 0.6f, 50, 60);
  EXPECT_EQ(awb_bayer_white_temp_filter_new2(awb_.get()), 1);
  EXPECT_FLOAT_EQ(b.white_rg, 0.55f);
  EXPECT_FLOAT_EQ(b.white_bg, 0.65f);
  EXPECT_EQ(b.white_rg_idx, 55);
  EXPECT_EQ(b.white_bg_idx, 65);  // 65.5 truncated
  EXPECT_FLOAT_EQ(b.ww_rg, 0.55f);
  EXPECT_EQ(b.ww_decision, AWB_D50);

  // Another group on a steady exposure: replaced by the dominant white, snapshot included.
  struct Case {
    const char* name;
    int exp_index, hist_min, hist_max;
    bool replaced;
  };
  const Case cases[] = {
      {"steady", 100, 95, 110, true},
      {"current index widens the history range to 30", 125, 95, 110, false},
      {"near the table end", 271, 260, 270, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dominant(3, AWB_A, 1.2f, 0.3f, 150, 30);
    white(AWB_D65, 0.5f, 0.6f, 50, 60);
    b.current_exp_index = c.exp_index;
    b.temporal.hist_exp_min = b.temporal.aec_hist_exp_min = c.hist_min;
    b.temporal.hist_exp_max = b.temporal.aec_hist_exp_max = c.hist_max;
    awb_bayer_white_temp_filter_new2(awb_.get());
    EXPECT_EQ(b.white_decision, c.replaced ? AWB_A : AWB_D65);
    EXPECT_FLOAT_EQ(b.white_rg, c.replaced ? 1.2f : 0.5f);
    EXPECT_EQ(b.white_bg_idx, c.replaced ? 30 : 60);
    EXPECT_EQ(b.ww_decision, c.replaced ? AWB_A : AWB_D65);
    EXPECT_EQ(b.white_valid, c.replaced ? 1 : 0);
    EXPECT_LE(b.temporal.hist_exp_min, c.exp_index);
    EXPECT_GE(b.temporal.hist_exp_max, c.exp_index);
  }

  // No dominant white: nothing changes.
  dominant(0, -1, 0.0f, 0.0f, 0, 0);
  white(AWB_D65, 0.5f, 0.6f, 50, 60);
  awb_bayer_white_temp_filter_new2(awb_.get());
  EXPECT_FLOAT_EQ(b.white_rg, 0.5f);
}

TEST_F(HeuristicsTest, WarmUpMovesWarmDecisionsTowardTheirPoints) {
  awb_bayer_struct_t& b = bayer();
  const float a_rg = b.ref_rg[AWB_A];
  const float h_rg = b.ref_rg[AWB_H];
  ASSERT_LT(a_rg, h_rg);
  awb_heuristics_tuning_type& t = b.heuristics_tuning;
  t.a_warm_up_factor = 0.4f;
  t.h_warm_up_factor = 0.8f;
  auto decide = [&](int decision, float rg, float bg) {
    b.decision = decision;
    b.decision_rg = rg;
    b.decision_bg = bg;
    b.stat_rg_idx = 100;
    b.stat_bg_idx = 40;
    b.heuristic_code_fourth = 0;
  };
  auto toward = [](float from, float to, float r) { return r * to + (1.0f - r) * from; };

  // Interpolation mode at exactly p1: the A factor, calibration ratio 0.
  t.ah_warm_up_interpolation_enable = 1;
  const float p1 = (2.0f * a_rg + h_rg) / 3.0f;
  decide(AWB_A, p1, 0.4f);
  InstallAwbLogCapture();
  awb_bayer_AH_warmup(awb_.get());
  const std::vector<std::string> log = TakeAwbLogTexts();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("warm up ratio = 0.400000, cal ratio = 0.000000"), std::string::npos) << log.back();
  EXPECT_FLOAT_EQ(b.ah_warmup_ratio, 0.4f);
  EXPECT_FLOAT_EQ(b.decision_rg, toward(p1, a_rg, 0.4f));
  EXPECT_EQ(b.heuristic_code_fourth, 4);
  EXPECT_EQ(b.decision, AWB_A);
  // Past H the H factor, still toward A.
  decide(AWB_H, h_rg + 0.1f, 0.4f);
  awb_bayer_AH_warmup(awb_.get());
  EXPECT_FLOAT_EQ(b.ah_warmup_ratio, 0.8f);
  EXPECT_FLOAT_EQ(b.decision_rg, toward(h_rg + 0.1f, a_rg, 0.8f));

  // Legacy mode.
  t.ah_warm_up_interpolation_enable = 0;
  struct Case {
    const char* name;
    int aa, hh, decision;
    float rg;
    int target;  // -1: nothing moves
    float ratio;
    int code;
  };
  const Case cases[] = {
      {"HH only with an A decision", 0, 1, AWB_A, a_rg + 0.1f, -1, 0.0f, 0},
      {"AA with an A decision", 1, 0, AWB_A, a_rg + 0.1f, AWB_A, 0.4f, 1},
      {"AA with an A decision at A", 1, 0, 11, a_rg, -1, 0.0f, 0},
      {"HH beyond H", 0, 1, AWB_H, h_rg, AWB_H, 0.8f, 2},
      {"HH short of H", 0, 1, AWB_H, h_rg - 0.05f, AWB_A, 0.4f, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.aa_warm_up_enable = c.aa;
    t.hh_warm_up_enable = c.hh;
    decide(c.decision, c.rg, 0.4f);
    awb_bayer_AH_warmup(awb_.get());
    EXPECT_EQ(b.heuristic_code_fourth, c.code);
    EXPECT_EQ(b.decision, c.decision);
    if (c.target < 0) {
      EXPECT_EQ(b.decision_rg, c.rg);
      EXPECT_EQ(b.stat_rg_idx, 100);
      continue;
    }
    EXPECT_FLOAT_EQ(b.decision_rg, toward(c.rg, b.ref_rg[c.target], c.ratio));
    EXPECT_FLOAT_EQ(b.decision_bg, toward(0.4f, b.ref_bg[c.target], c.ratio));
    EXPECT_EQ(b.stat_rg_idx, static_cast<int>(toward(100.0f, static_cast<float>(b.ref_rg_idx[c.target]), c.ratio)));
  }
}


TEST_F(HeuristicsTest, CompactClusterStatisticsAndSpread) {
  awb_bayer_struct_t& b = bayer();
  const int rg[3] = {100, 103, 97};
  const int bg[3] = {100, 104, 100};
  b.converted_cnt = 3;
  for (int i = 0; i < 3; ++i) {
    b.converted_rg_idx[i] = rg[i];
    b.converted_bg_idx[i] = bg[i];
  }
  b.sgw_rg_idx = 100;
  b.sgw_bg_idx = 100;
  // Outliers: one on the grid edge (left out), one at (110, 120) around the mean (105, 110).
  b.outlier_sample_count = 2;
  b.outlier_rg_idx[0] = 0;
  b.outlier_bg_idx[0] = 50;
  b.outlier_rg_idx[1] = 110;
  b.outlier_bg_idx[1] = 120;
  b.outlier_ave_rg_idx = 105;
  b.outlier_ave_bg_idx = 110;
  // Valid samples: the one on the edge is left out of the sum but counted in the divisor.
  b.valid_stat_cnt = 3;
  const int vrg[3] = {100, 104, 0};
  for (int i = 0; i < 3; ++i) {
    b.valid_rg_idx[i] = vrg[i];
    b.valid_bg_idx[i] = 100;
  }
  b.valid_ave_rg_idx = 102;
  b.valid_ave_bg_idx = 100;
  EXPECT_EQ(awb_bayer_compact_cluster_stat_process(awb_.get()), 0);
  EXPECT_EQ(b.compact_cluster_spread, 25);
  int distance = 0, light = 0;
  awb_bayer_grid_sample_distance(awb_.get(), &b, 100, 100, &distance, &light);
  EXPECT_EQ(b.sgw_ref_distance, distance);
  EXPECT_EQ(b.sgw_ref_decision, light);
  EXPECT_EQ(awb_bayer_stat_distribution(awb_.get()), 0);
  EXPECT_EQ(b.spread_max_distance, 25);
  EXPECT_FLOAT_EQ(b.spread_sgw_var[0], 6.0f);
  EXPECT_FLOAT_EQ(b.spread_sgw_var[1], 16.0f / 3.0f);
  EXPECT_FLOAT_EQ(b.spread_outlier_var[0], 25.0f);
  EXPECT_FLOAT_EQ(b.spread_outlier_var[1], 100.0f);
  EXPECT_FLOAT_EQ(b.spread_valid_var[0], 8.0f / 3.0f);
  EXPECT_FLOAT_EQ(b.spread_valid_var[1], 0.0f);
}

TEST_F(HeuristicsTest, CompactClusterHeuristicTakesTheSimpleGreyWorldPointOrRejects) {
  awb_bayer_struct_t& b = bayer();
  b.heuristics_tuning.sgw_grey_distance_threshold = 5;
  struct Case {
    const char* name;
    int valid, samples, distance;
    bool taken;
    int code;
  };
  const Case cases[] = {
      {"valid samples", 4, 10, 900, true, 3},
      {"outliers within the grey distance", 0, 10, 25, true, 1},
      {"outliers one beyond", 0, 10, 26, false, 2},
      {"no sample at all", 0, 0, 0, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screened(c.valid, 100);
    b.converted_cnt = c.samples;
    b.sgw_rg = 0.55f;
    b.sgw_bg = 0.65f;
    b.sgw_rg_idx = 70;
    b.sgw_bg_idx = 80;
    b.sgw_ref_distance = c.distance;
    b.sgw_ref_decision = AWB_D50;
    b.compact_cluster_flag = 0;
    EXPECT_EQ(awb_bayer_compact_cluster_heuristic(awb_.get()), 1);
    EXPECT_EQ(b.ah_heuristic_code, c.code);
    EXPECT_EQ(b.decision, c.taken ? AWB_D50 : kAwbLightNone);
    EXPECT_FLOAT_EQ(b.decision_rg, c.taken ? 0.55f : 1.0f);
    EXPECT_EQ(b.decision_available, c.taken ? 1 : 0);
    EXPECT_EQ(b.compact_cluster_flag, c.valid != 0 ? 1 : 0);
    if (c.taken) EXPECT_EQ(b.stat_rg_idx, 70);
  }

  // Through the driver: valid samples all on the D65 cell form a compact cluster.
  Screened(50, 100);
  b.heuristics_tuning.compact_spread_threshold = 4;
  b.heuristics_tuning.compact_distance_threshold = 1;
  for (int i = 0; i < 100; ++i) {
    b.converted_rg_idx[i] = b.ref_rg_idx[AWB_D65];
    b.converted_bg_idx[i] = b.ref_bg_idx[AWB_D65];
  }
  b.sgw_rg_idx = b.ref_rg_idx[AWB_D65];
  b.sgw_bg_idx = b.ref_bg_idx[AWB_D65];
  b.sgw_rg = b.ref_rg[AWB_D65];
  b.sgw_bg = b.ref_bg[AWB_D65];
  b.decision = AWB_A;
  awb_bayer_awb_heuristics(awb_.get());
  EXPECT_EQ(b.heuristic_code_first, AWB_HEURISTIC_COMPACT_CLUSTER);
  EXPECT_EQ(b.ah_heuristic_code, 3);
  EXPECT_EQ(b.frame_result.decision, AWB_D65);
  EXPECT_FLOAT_EQ(b.decision_rg, b.ref_rg[AWB_D65]);
}

TEST_F(HeuristicsTest, BlendsOfTwoPoints) {
  awb_bayer_struct_t& b = bayer();
  auto nearest = [&](int rg_idx, int bg_idx) {
    int distance = 0, light = 0;
    awb_bayer_grid_sample_distance(awb_.get(), &b, rg_idx, bg_idx, &distance, &light);
    return light;
  };
  // Cluster blend: equal weights give the middle; both weights 0 reject the frame.
  Screened(50, 100);
  awb_bayer_mixed_lighting_cluster_weight(awb_.get(), 10, 20, 4, 2, 1.0f, 1.0f, 1.0f, 1.0f, 100, 60, 0.5f,
                                          0.6f, 121, 81, 0.7f, 0.8f);
  EXPECT_EQ(b.stat_rg_idx, 110);  // trunc(trunc(40 x 100 + 40 x 121) / 80)
  EXPECT_EQ(b.stat_bg_idx, 70);
  EXPECT_FLOAT_EQ(b.decision_rg, 0.6f);
  EXPECT_FLOAT_EQ(b.decision_bg, 0.7f);
  EXPECT_EQ(b.decision, nearest(110, 70));
  EXPECT_EQ(b.decision_available, 1);
  Screened(50, 100);
  awb_bayer_mixed_lighting_cluster_weight(awb_.get(), 10, 20, 4, 2, 0.0f, 0.0f, 1.0f, 1.0f, 100, 60, 0.5f,
                                          0.6f, 121, 81, 0.7f, 0.8f);
  EXPECT_EQ(b.decision, kAwbLightNone);
  EXPECT_EQ(b.decision_available, 0);
  EXPECT_FLOAT_EQ(b.decision_rg, 1.0f);

  // Exposure blend over [100, 200] from A = (100, 100) to B = (120, 110), 100 samples.
  struct Case {
    const char* name;
    int lo, hi, exp_index, count;
    float share;
    int rg_idx, bg_idx;
    float rg;
  };
  const Case cases[] = {
      {"at lo: A", 100, 200, 100, 50, 0.1f, 100, 100, 1.0f},
      {"at hi: B", 100, 200, 200, 50, 0.1f, 120, 110, 2.0f},
      {"middle", 100, 200, 150, 50, 0.1f, 110, 105, 1.5f},
      {"below lo: beyond A", 100, 200, 50, 50, 0.1f, 90, 95, 0.5f},
      {"count not above the share: B", 100, 200, 150, 10, 0.1f, 120, 110, 2.0f},
      {"empty band keeps the decision", 150, 150, 150, 50, 0.1f, 33, 44, 0.25f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screened(50, c.exp_index);
    b.stat_rg_idx = 33;
    b.stat_bg_idx = 44;
    b.decision_rg = 0.25f;
    awb_bayer_mixed_lighting_exp_weight(awb_.get(), c.lo, c.hi, c.count, c.share, 100, 100, 1.0f, 1.0f, 120,
                                        110, 2.0f, 1.5f);
    EXPECT_EQ(b.stat_rg_idx, c.rg_idx);
    EXPECT_EQ(b.stat_bg_idx, c.bg_idx);
    EXPECT_FLOAT_EQ(b.decision_rg, c.rg);
    EXPECT_EQ(b.decision, c.lo == c.hi ? AWB_D65 : nearest(c.rg_idx, c.bg_idx));
  }
}

}  // namespace
}  // namespace awb_testing
