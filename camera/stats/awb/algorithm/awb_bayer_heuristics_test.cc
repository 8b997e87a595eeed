// Scene heuristics driver, temporal summary, dominant white point and its filter, A/H warm-up.
#include "camera/stats/awb/algorithm/awb_bayer_heuristics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "camera/stats/awb/algorithm/awb_bayer_grid_distance.h"
#include "camera/stats/awb/algorithm/awb_bayer_history.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_screening_test_support.h"
#include "camera/stats/awb/awb_test_log.h"

namespace awb_testing {
namespace {

// Shared fixture for the driver, history and point-blend tests, and the base of the outdoor-scene
// fixture. It keeps each heuristic off by default, so a test enables just the tuning it exercises
// and an unexpected trace code points at that tuning.
class HeuristicsTest : public ScreeningTest {
 protected:
  // The base SetUp has to run first because the lines after it already use awb_. The two
  // assertions stop the test early: the history must exist, and at least 6 entries leave room for
  // the two A entries, the one without a white decision and several ordinary day entries of the
  // temporal summary test.
  void SetUp() override {
    ScreeningTest::SetUp();
    ASSERT_NE(awb_->awb_history, nullptr);
    ASSERT_GE(awb_->awb_history_buffer_size, 6u);
    awb_bayer_struct_t& b = bayer();
    // Tunings are value-initialised before single fields are set, so a switch or threshold that a
    // test does not mention cannot keep a setting from the base fixture.
    b.heuristics_tuning = awb_heuristics_tuning_type{};
    // No scene heuristic decides unless a test sets its tuning.
    b.cluster_tuning = awb_cluster_heuristics_tuning_type{};
    b.mixed_tuning = awb_mixed_lighting_tuning_type{};
    b.outdoor_tuning = awb_outdoor_green_tuning_type{};
    // Clearing the struct would leave the outdoor index at 0, which still admits a frame at
    // exposure index 0. With -1 no exposure index from 0 upward counts as an outdoor scene.
    b.outdoor_tuning.outdoor_index = -1;
    // These two values and the table end of 300 below fix the limits of the few-valid-samples
    // rejection: 10 percent of 100 samples is 10, and 300 - 20 = 280 is the last exposure index
    // that the first test still accepts.
    b.heuristics_tuning.valid_stat_percent = 10;
    b.heuristics_tuning.valid_stat_exp_margin = 20;
    b.max_exp_index_m1 = 300;
    b.outdoor_exp_index = 150;
    // Any active flash suppresses both the history update and the outdoor heuristic, so the flash
    // fields start at zero and the flash tests set them one at a time.
    awb_->main_flash = 0;
    awb_->external_flash_mode = 0;
    awb_->torch_flash_on = 0;
    awb_->face_awb_mode = 0;
    // The gain expectations are written for this setting: green stays at 1 and the others are
    // reciprocals of the decision point, so (0.5, 0.8) gives 1 / 0.5 = 2.0 and 1 / 0.8 = 1.25.
    awb_->gain_normalize_enable = 1;
  }
  // A frame that screening left with `valid` valid samples out of 100 and decision D65 at
  // (0.5, 0.8).
  void Screened(int valid, int exp_index) {
    // Valid and outlier samples add up to 100, so `valid` reads directly as a percentage; the 5
    // invalid ones come on top. Fields not listed here, such as stat_rg_idx, the clusters and the
    // temporal summary, keep their values from the previous case, and a test that depends on them
    // must set them itself.
    awb_bayer_struct_t& b = bayer();
    b.valid_stat_cnt = valid;
    b.outlier_stat_cnt = 100 - valid;
    b.invalid_stat_cnt = 5;
    b.converted_cnt = 100;  // every sample far from the simple grey-world point: no compact cluster
    // Columns alternate between 10 and 200 while the grey-world point is at 100, so the squared
    // distances are 90 x 90 = 8100 and 100 x 100 = 10000. The largest one, 10000, is far above the
    // spread thresholds used in these tests.
    for (int i = 0; i < 100; ++i) {
      b.converted_rg_idx[i] = i % 2 == 0 ? 10 : 200;
      b.converted_bg_idx[i] = 100;
    }
    b.sgw_rg_idx = 100;
    b.sgw_bg_idx = 100;
    // Bright and dark are judged by this index: a lower value is a brighter scene.
    b.current_exp_index = exp_index;
    b.decision = AWB_D65;
    b.decision_rg = 0.5f;
    b.decision_bg = 0.8f;
    b.decision_available = 1;
    b.no_valid_stat = 0;
    // Trace codes are cleared because the tests call this in loops; a code left by the previous
    // case would otherwise pass for the result of a heuristic that did not run.
    b.heuristic_code_first = b.heuristic_code_second = b.heuristic_code_fourth = 0;
    b.ah_heuristic_code = 0;
    b.white_decision = -1;  // no white-world decision: heuristic 1 changes nothing (code 3)
  }
  // History entry i with final, white and grey decisions and points.
  void Entry(unsigned i, int exp_index, int final_decision, float rg, float bg, int ww, float ww_rg,
             float ww_bg) {
    // The index must be below awb_history_buffer_size, as nothing here checks it. The entry is
    // reset first so that no word survives from an older one. Neither the entry count nor the next
    // write position is touched; a test that wants a full history sets both afterwards.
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
    // The grey decision repeats the final one, so the summary's grey counts must equal its final
    // counts, while the white decision is passed separately and can differ or be -1.
    e.word[AWB_HIST_GW_DECISION] = final_decision;
    awb_history_set_float(&e, AWB_HIST_GW_RG, rg);
    awb_history_set_float(&e, AWB_HIST_GW_BG, bg);
  }
  // An exposure history of `n` steady frames at `exp_index`.
  void SteadyExposure(int n, int exp_index) {
    // The ring is presented as full: its length and its count are both n, and the next write goes
    // to slot 0. Luma stays at 50 in each slot, so neither exposure nor luma shows a step. The
    // caller keeps n within the capacity of aec_history.
    awb_->awb_custom_data_p->aec_history_len = n;
    for (int i = 0; i < n; ++i) bayer().aec_history[i] = awb_aec_history_entry{exp_index, 50};
    bayer().aec_history_next_pos = 0;
    bayer().aec_history_count = n;
  }
};

// Two independent conditions reject a frame: valid <= t1 with an exposure index above 280, or
// valid <= t2 with an index above outdoor_exp_index. The cases put each limit exactly on its
// boundary and then one step past it.
TEST_F(HeuristicsTest, ValidSampleRejectionUsesBothThresholdsWithEquality) {
  // 100 samples, 10 %: t1 = 10, t2 = 11. Table end 300, margin 20: the first test from index 281.
  struct Case {
    const char* name;
    int valid, exp_index, outdoor;
    bool rejected;
  };
  // An outdoor index of 400 in the first two rows disables the second condition, so 281 against
  // 280 tests the first one alone. Rows three and four hold 11 samples, above t1, so 150 against
  // 151 tests the second alone. With 12 samples neither applies, even at index 290.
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
    // Capture starts just before the call and is drained right after it, so the captured lines
    // belong to this one frame.
    InstallAwbLogCapture();
    EXPECT_EQ(awb_bayer_awb_heuristics(awb_.get()), 0);
    const std::vector<std::string> log = TakeAwbLogTexts();
    const awb_bayer_struct_t& b = bayer();
    // An accepted frame ends with the day code because Screened leaves a D65 decision, which goes
    // to the day group's heuristic; without a white decision that heuristic leaves the point where
    // it was.
    EXPECT_EQ(b.heuristic_code_first, c.rejected ? AWB_HEURISTIC_FEW_VALID_REJECT : AWB_HEURISTIC_DAY);
    EXPECT_EQ(b.decision_available, c.rejected ? 0 : 1);
    EXPECT_EQ(b.decision, c.rejected ? kAwbLightNone : AWB_D65);
    EXPECT_EQ(b.frame_result.valid, b.decision_available);
    // A rejected frame sits at the neutral point (1.0, 1.0), whose reciprocals are gains of 1.0,
    // so even a rejected frame carries usable numbers in frame_result.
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

// The last case matters most for the order of the driver: the frame is first rejected for too few
// valid samples, and single colour then replaces that result and makes the decision available
// again.
TEST_F(HeuristicsTest, SingleColourRunsAfterTheClusterHeuristicsWhenEnabled) {
  // Extended block 0 without the window: entered below exposure index 1000 with one sample.
  awb_->extended_tuning_enable = 1;
  awb_single_color_type& blk = awb_->tuning.single_color.record[0];
  blk = awb_single_color_type{};
  blk.enable = 1;
  const int64_t threshold = 1000;
  // Copying the bytes stores the 64-bit threshold without relying on the declared type of the
  // field; the record must offer 8 bytes from this address.
  std::memcpy(&blk.exp_index, &threshold, sizeof(threshold));
  blk.gain_r = 1.25f;
  blk.gain_b = 0.8f;
  blk.decision = AWB_D50;
  struct Case {
    const char* name;
    int enable, valid, exp_index;
    int decision, fourth, available;
  };
  const Case cases[] = {
      {"off", 0, 50, 100, AWB_D65, 0, 1},
      {"on", 1, 50, 100, AWB_D50, 5, 1},
      {"on, over a rejected frame", 1, 10, 281, AWB_D50, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    awb_bayer_struct_t& b = bayer();
    // The switches are cleared before single_color_enable is set, which keeps the extreme-scene
    // step that follows single colour from changing the result.
    b.scene_switch_tuning = awb_scene_switch_tuning_type{};
    b.scene_switch_tuning.single_color_enable = c.enable;
    b.scene_switch_tuning.hysteresis_bypass = 1;
    b.single_color_block_count = 1;
    // The active flag is state that can outlive a frame, so it is reset in each case; otherwise an
    // entry made in one case could decide the next.
    b.single_color_active[0] = 0;
    Screened(c.valid, c.exp_index);
    // Raising the outdoor index to 400 leaves the table-end condition as the only way to reject
    // here: 10 valid samples at index 281 meet it, and 50 samples at index 100 do not.
    b.outdoor_exp_index = 400;
    b.single_color_count[0] = 1;
    InstallAwbLogCapture();
    awb_bayer_awb_heuristics(awb_.get());
    const std::vector<std::string> log = TakeAwbLogTexts();
    EXPECT_EQ(b.decision, c.decision);
    EXPECT_EQ(b.frame_result.decision, c.decision);
    EXPECT_EQ(b.decision_available, c.available);
    // The first three codes are taken from the frame itself, so the comparison really tests the
    // fourth one: 5 when single colour decided and 0 when it is off.
    const std::string ids = "AWB: Heuristic_ID=(" + std::to_string(b.heuristic_code_first) + "," +
                            std::to_string(b.heuristic_code_second) + "," +
                            std::to_string(b.ah_heuristic_code) + "," + std::to_string(c.fourth) + ")";
    EXPECT_NE(std::find(log.begin(), log.end(), ids), log.end()) << ids;
    if (c.enable != 0) {
      // The gains come from the noon reference scaled by the block's two factors, although the
      // reported decision is D50. The decision index and the point therefore have different
      // sources on this path.
      EXPECT_FLOAT_EQ(b.frame_result.r_gain, 1.0f / (b.ref_rg[AWB_NOON] * 1.25f));
      EXPECT_FLOAT_EQ(b.frame_result.b_gain, 1.0f / (b.ref_bg[AWB_NOON] * 0.8f));
    }
  }
}

// Two switches are in series: the general one for extreme environments and the one for low light.
// The first two cases each leave one of them off and expect the decision of Screened to survive.
TEST_F(HeuristicsTest, ExtremeScenesRunAfterSingleColourWhenEnabled) {
  // Low light with the bypass: a dark frame near H takes noon x (1.1, 0.9) as an A decision.
  struct Case {
    const char* name;
    int enable, lowlight;
    int decision, fourth;
  };
  const Case cases[] = {
      {"off", 0, 1, AWB_D65, 0},
      {"on without low light", 1, 0, AWB_D65, 0},
      {"on", 1, 1, AWB_A, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    awb_bayer_struct_t& b = bayer();
    b.scene_switch_tuning = awb_scene_switch_tuning_type{};
    b.scene_switch_tuning.extreme_environment_enable = c.enable;
    b.scene_switch_tuning.hysteresis_bypass = 1;
    b.extreme_switch_tuning = awb_extreme_switch_tuning_type{};
    b.extreme_switch_tuning.lowlight_enable = c.lowlight;
    awb_lowlight_tuning_type& l = b.lowlight_tuning;
    l = awb_lowlight_tuning_type{};
    // The frame's luma of 10, set below, is under this entry limit of 20, and its grey-world point
    // lies exactly on H, so it is within the H offsets of 0.05 on both axes.
    l.lowlight_luma_enter = 20.0f;
    l.lowlight_h_offset[0] = l.lowlight_h_offset[1] = 0.05f;
    l.lowlight_ratio_high = 0.6f;
    l.lowlight_gain[0] = 1.1f;
    l.lowlight_gain[1] = 0.9f;
    l.lowlight_decision = AWB_A;
    awb_->tuning.extreme_cct.count_f = 80.0f;
    Screened(50, 100);
    b.aec_luma = 10;
    // Only the float grey-world point moves to H. The grid indices stay at the (100, 100) of
    // Screened, so the wide sample spread still keeps the compact-cluster path out of the way.
    b.sgw_rg = b.ref_rg[AWB_H];
    b.sgw_bg = b.ref_bg[AWB_H];
    awb_bayer_awb_heuristics(awb_.get());
    EXPECT_EQ(b.frame_result.decision, c.decision);
    EXPECT_EQ(b.heuristic_code_fourth, c.fourth);
    if (c.fourth == 20) {
      // As with single colour, the point is built from noon and not from the light that is
      // reported: A is the decision, while the gains are the reciprocals of noon times 1.1 and
      // noon times 0.9.
      EXPECT_FLOAT_EQ(b.frame_result.r_gain, 1.0f / (b.ref_rg[AWB_NOON] * 1.1f));
      EXPECT_FLOAT_EQ(b.frame_result.b_gain, 1.0f / (b.ref_bg[AWB_NOON] * 0.9f));
    }
  }
}

TEST_F(HeuristicsTest, RejectedOrSampleLessFramesStillGetGains) {
  // Rejected by screening: no heuristic, trace slot untouched, gains from the neutral point.
  Screened(50, 100);
  // These overrides have to follow Screened, which marks the decision as available. Together they
  // reproduce the rejected state: decision 16 at (1.0, 1.0) and not available.
  bayer().decision_available = 0;
  bayer().decision = kAwbLightNone;
  bayer().decision_rg = bayer().decision_bg = 1.0f;
  awb_bayer_awb_heuristics(awb_.get());
  EXPECT_EQ(bayer().heuristic_code_first, 0);
  EXPECT_EQ(bayer().frame_result.valid, 0);
  EXPECT_FLOAT_EQ(bayer().frame_result.r_gain, 1.0f);
  EXPECT_FLOAT_EQ(bayer().frame_result.g_gain, 1.0f);
  EXPECT_FLOAT_EQ(bayer().frame_result.b_gain, 1.0f);

  // Entry decision 16 with valid samples and no compact cluster: no group heuristic.
  Screened(50, 100);
  bayer().decision = kAwbLightNone;
  // A usable white decision is supplied on purpose, so the zero codes below result from the grey
  // decision being 16 and not from a lack of white information.
  bayer().white_decision = AWB_D65;
  awb_bayer_awb_heuristics(awb_.get());
  EXPECT_EQ(bayer().heuristic_code_first, 0);
  EXPECT_EQ(bayer().heuristic_code_second, 0);
  EXPECT_EQ(bayer().frame_result.decision, kAwbLightNone);

  // No valid sample with the all-outlier heuristic off: rejected with code 2.
  Screened(0, 100);
  InstallAwbLogCapture();
  awb_bayer_awb_heuristics(awb_.get());
  const std::vector<std::string> log = TakeAwbLogTexts();
  // Screened leaves this flag at 0, so the driver itself must have derived it from the zero count
  // of valid samples.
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
  // With mask 0 the decision line is logged at levels 32 and 4; with mask 3 both copies use level
  // 1. The level vector is compared as a whole, which checks the number of copies and their order
  // as well.
  const Case cases[] = {{0, 32, 4}, {3, 1, 1}};
  const std::string decision_line =
      "AWB: final-awb-decision(rg, bg, decision)=(0.500000,0.800000,0), "
      "final-awb-gains=(2.000000,1.000000,1.250000) confidence=1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    // The mask is a global, so it outlives the fixture. It is put back to 0 after the loop, or
    // later tests in the same process would log at other levels.
    g_awbDebug = c.mask;
    Screened(50, 100);
    InstallAwbLogCapture();
    awb_bayer_awb_heuristics(awb_.get());
    std::vector<AwbLogLine> lines = TakeAwbLog();
    std::vector<uint32_t> decision_levels;
    uint32_t id_level = 0;
    for (const AwbLogLine& l : lines) {
      if (l.text == decision_line) decision_levels.push_back(l.level);
      // The four codes read: 6 for the day group in the driver, 3 for its heuristic without a
      // white decision, 3 in the A/H slot, and 0 because neither warm-up nor a later step decided.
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
  // Called for its side effect: the distance search leaves the colour temperature of the cell in
  // sample_cct. Repeating it for (0.5, 0.8), the point the last frame ended on, gives the value
  // that the face heuristic should have received, so exact equality is expected.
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

// The ring is walked from the slot after the write position round to the one before it. The write
// slot's pair only serves as the starting value for the first step.
TEST_F(HeuristicsTest, AecHistoryCheckSkipsTheWriteSlotAndWidensFromItsNeighbour) {
  awb_->awb_custom_data_p->aec_history_len = 4;
  const awb_aec_history_entry ring[4] = {{10, 50}, {20, 40}, {15, 70}, {40, 45}};
  for (int i = 0; i < 4; ++i) bayer().aec_history[i] = ring[i];
  bayer().aec_history_next_pos = 1;
  // Maxima start low and minima start high so that the first visited slot replaces them; the
  // function only widens what it is given.
  int max_i = 0, min_i = 999, max_l = 0, min_l = 255, step_i = 0, step_l = 0;
  bawb_agw_aec_history_check(awb_.get(), &max_i, &min_i, &max_l, &min_l, &step_i, &step_l);
  // Visits slots 2, 3, 0 starting from slot 1's pair; slot 1's own values are not counted.
  EXPECT_EQ(max_i, 40);
  EXPECT_EQ(min_i, 10);
  // The visited lumas are 70, 45 and 50. Slot 1 holds 40, which would be the minimum if it were
  // counted, so the 45 expected next proves that it is not.
  EXPECT_EQ(max_l, 70);
  EXPECT_EQ(min_l, 45);
  // Exposure steps are 20 to 15, 15 to 40 and 40 to 10, that is 5, 25 and 30. Luma steps are 40 to
  // 70, 70 to 45 and 45 to 50, that is 30, 25 and 5, so the largest luma step exists only because
  // slot 1 is the starting value.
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
  // An early stop leaves the mean at 999 and not at an average of the few entries, so a reader of
  // the summary must expect that value after a result of -1.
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
      // Even slots are D65 and odd ones D50, at different points. Both belong to the day group, so
      // they are counted together, which is why the day group has size - 2 entries once slot 2 is
      // included.
      Entry(i, 190, i % 2 == 0 ? AWB_D65 : AWB_D50, i % 2 == 0 ? 0.5f : 0.6f, i % 2 == 0 ? 0.7f : 0.8f,
            AWB_D65, 0.55f, 0.75f);
    }
  }
  // A count equal to the buffer size marks the history as full, which the summary requires; the
  // write position 0 then points at the oldest entry.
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
  // Slot 2 has a final decision but a white decision of -1. It is counted among the day entries
  // but not among the white ones, and its white point (0, 0) must not pull down the 0.55 average.
  EXPECT_EQ(t.ww_count[AWB_TEMPORAL_DAY], day_entries - 1);
  EXPECT_FLOAT_EQ(t.ww_ave_rg[AWB_TEMPORAL_DAY], 0.55f);
  EXPECT_FLOAT_EQ(t.ww_ave_bg[AWB_TEMPORAL_A], 0.35f);
  EXPECT_EQ(t.gw_count[AWB_TEMPORAL_A], 2);
  EXPECT_EQ(t.hist_exp_min, 190);
  EXPECT_EQ(t.hist_exp_max, 210);
  EXPECT_EQ(t.white_exp_spread, 20);
  // The expected mean is rounded to nearest by adding half the size before dividing. With 6
  // entries the sum is 611 + 570 = 1181, and (1181 + 3) / 6 = 197, where plain division would give
  // 196.
  const int64_t sum = 200 + 201 + 210 + 190 * (static_cast<int64_t>(size) - 3);
  EXPECT_EQ(t.mean_exp_index, static_cast<int32_t>((sum + size / 2) / size));
  // The ring is read from slot 5 and then slots 0 to 3: 99, 100, 104, 98, 101. The spread is
  // therefore 104 - 98 = 6; including the 120 in slot 4 would make it 22.
  EXPECT_EQ(t.aec_hist_exp_max, 104);
  EXPECT_EQ(t.aec_hist_exp_min, 98);
  EXPECT_EQ(t.aec_exp_spread, 6);

  // A frame without valid samples is rejected.
  Screened(0, 100);
  // The flag is set by hand because this test calls the summary directly and not through the
  // driver. The result is again -1, but unlike the short history this stop also rejects the frame.
  bayer().no_valid_stat = 1;
  EXPECT_EQ(awb_bayer_temporal_heuristics(awb_.get()), -1);
  EXPECT_EQ(bayer().decision, kAwbLightNone);
  EXPECT_EQ(bayer().decision_available, 0);
}

// A winning group must have strictly more white entries than each other group. The source is the
// group's position plus one in the order day, F, A, H, which leaves 0 free to mean that no
// dominant white exists.
TEST_F(HeuristicsTest, DominantWhiteNeedsAStrictlyLargestGroupWithAUsableAverage) {
  struct Case {
    const char* name;
    int counts[4];
    float rg;
    int source;
  };
  // The second and third rows have the same counts, with F leading 6 to 2, and differ in the
  // average alone, so 0.09 against 0.6 isolates the usability limit of 0.1.
  const Case cases[] = {
      {"tie between day and F", {5, 5, 1, 0}, 0.6f, 0},
      {"average below 0.1", {1, 6, 2, 0}, 0.09f, 0},
      {"F dominant", {1, 6, 2, 0}, 0.6f, 2},
      {"H dominant", {0, 0, 1, 3}, 1.4f, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    awb_temporal_type& t = bayer().temporal;
    // Each group receives the same average, so the source can only follow from the counts.
    for (int g = 0; g < 4; ++g) {
      t.ww_count[g] = c.counts[g];
      t.ww_ave_rg[g] = c.rg;
      t.ww_ave_bg[g] = 0.5f;
    }
    // The result is cleared for each case so that a dominant white found earlier cannot be
    // mistaken for a new one.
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
    // Expected index, light and distance come from the same conversion and search that the library
    // offers, so the test stays valid for whatever reference points the fixture loads.
    awb_bayer_float_to_grid_conversion(awb_.get(), c.rg, 0.5f, &rg_idx, &bg_idx);
    awb_bayer_grid_sample_distance(awb_.get(), &bayer(), rg_idx, bg_idx, &distance, &light);
    EXPECT_EQ(hw.rg_idx, rg_idx);
    EXPECT_EQ(hw.decision, light);
    EXPECT_EQ(hw.distance, distance);
  }
}

// The filter has two modes. A dominant white of the same group is averaged with the current one
// and the decision index is kept; one of another group replaces the white decision completely, but
// only while exposure is steady.
TEST_F(HeuristicsTest, WhiteFilterBlendsTheSameGroupAndReplacesAnotherOnSteadyExposure) {
  awb_bayer_struct_t& b = bayer();
  b.heuristics_tuning.white_filter_history_weight = 0.5f;
  b.heuristics_tuning.white_filter_current_weight = 0.5f;
  b.heuristics_tuning.white_filter_exp_range = 30;
  auto dominant = [&](int source, int decision, float rg, float bg, int rg_idx, int bg_idx) {
    b.history_white = awb_history_white_type{source, rg, bg, rg_idx, bg_idx, decision, 4};
  };
  // The working white point and its ww_ snapshot start with equal values, so a later difference
  // would show that the filter updated one and forgot the other. white_valid starts at 0 because a
  // replacement is expected to raise it.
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
  // D50 against a dominant D65 shows that the group decides and not the single light: both are day
  // lights, so they are blended. The indices give (60 + 50) / 2 = 55, and D50 remains the
  // decision.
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
  // In the steady row index 100 lies within 95 to 110, a width of 15. Index 125 stretches that
  // range to 95 to 125, and a width of 30 is no longer below the limit of 30. The last range, 260
  // to 271, is only 11 wide, so nearness to the table end at 300 is what refuses it.
  const Case cases[] = {
      {"steady", 100, 95, 110, true},
      {"current index widens the history range to 30", 125, 95, 110, false},
      {"near the table end", 271, 260, 270, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both points are rebuilt in each case because a replacement overwrites the white decision in
    // place. Source 3 is the A group, which differs from the D65 white decision.
    dominant(3, AWB_A, 1.2f, 0.3f, 150, 30);
    white(AWB_D65, 0.5f, 0.6f, 50, 60);
    b.current_exp_index = c.exp_index;
    // The decision history and the exposure ring get the same range, so neither of them can hide
    // the effect of the other.
    b.temporal.hist_exp_min = b.temporal.aec_hist_exp_min = c.hist_min;
    b.temporal.hist_exp_max = b.temporal.aec_hist_exp_max = c.hist_max;
    awb_bayer_white_temp_filter_new2(awb_.get());
    EXPECT_EQ(b.white_decision, c.replaced ? AWB_A : AWB_D65);
    EXPECT_FLOAT_EQ(b.white_rg, c.replaced ? 1.2f : 0.5f);
    EXPECT_EQ(b.white_bg_idx, c.replaced ? 30 : 60);
    EXPECT_EQ(b.ww_decision, c.replaced ? AWB_A : AWB_D65);
    EXPECT_EQ(b.white_valid, c.replaced ? 1 : 0);
    // The filter widens the history range to include the current index and writes it back, even
    // when it replaces nothing; 95 to 110 becomes 95 to 125 in the second case.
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
  // The positions used below rely on A lying at a smaller R/G than H: p1 must fall between them,
  // and h_rg + 0.1 must lie beyond both.
  ASSERT_LT(a_rg, h_rg);
  awb_heuristics_tuning_type& t = b.heuristics_tuning;
  t.a_warm_up_factor = 0.4f;
  t.h_warm_up_factor = 0.8f;
  // The warm-up moves the point and the grid indices in place, so they are all set again before
  // each call. The indices start at (100, 40) whatever the float point is, which lets the index
  // arithmetic be checked on its own.
  auto decide = [&](int decision, float rg, float bg) {
    b.decision = decision;
    b.decision_rg = rg;
    b.decision_bg = bg;
    b.stat_rg_idx = 100;
    b.stat_bg_idx = 40;
    b.heuristic_code_fourth = 0;
  };
  // The ratio is the share of the target: with 0.4 the result lies 40 percent of the way from the
  // decision to the reference, 0 would leave it where it was and 1 would land on the reference.
  auto toward = [](float from, float to, float r) { return r * to + (1.0f - r) * from; };

  // Interpolation mode at exactly p1: the A factor, calibration ratio 0.
  t.ah_warm_up_interpolation_enable = 1;
  // One third of the way from A to H is the lower end of the interpolation, so the ratio equals
  // the A factor with nothing of the H factor mixed in.
  const float p1 = (2.0f * a_rg + h_rg) / 3.0f;
  decide(AWB_A, p1, 0.4f);
  InstallAwbLogCapture();
  awb_bayer_AH_warmup(awb_.get());
  const std::vector<std::string> log = TakeAwbLogTexts();
  // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
  // logged.
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("warm up ratio = 0.400000, cal ratio = 0.000000"), std::string::npos) << log.back();
  EXPECT_FLOAT_EQ(b.ah_warmup_ratio, 0.4f);
  EXPECT_FLOAT_EQ(b.decision_rg, toward(p1, a_rg, 0.4f));
  EXPECT_EQ(b.heuristic_code_fourth, 4);
  EXPECT_EQ(b.decision, AWB_A);
  // Past H the H factor, still toward A.
  decide(AWB_H, h_rg + 0.1f, 0.4f);
  // The target remains A even for an H decision beyond H; only the strength grows to the H factor
  // of 0.8. Interpolation mode thus differs from the other mode, which pulls such a point toward
  // H.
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
  // With HH the point is compared with H. Exactly on H counts as beyond, so it moves toward H by
  // 0.8: R/G is already there and stays, while B/G still shifts. At 0.05 short of H the target
  // becomes A with the A factor of 0.4, reported as code 3 in place of 2.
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
    // Warm-up shifts the point but keeps the decision index, so a warmed H decision is still
    // reported as H even when it moved toward A.
    EXPECT_EQ(b.decision, c.decision);
    if (c.target < 0) {
      // Exact comparison is meant here: a point that is not moved must not even pass through the
      // blend arithmetic.
      EXPECT_EQ(b.decision_rg, c.rg);
      EXPECT_EQ(b.stat_rg_idx, 100);
      continue;
    }
    EXPECT_FLOAT_EQ(b.decision_rg, toward(c.rg, b.ref_rg[c.target], c.ratio));
    EXPECT_FLOAT_EQ(b.decision_bg, toward(0.4f, b.ref_bg[c.target], c.ratio));
    // The index is blended in float and then truncated. The test repeats the same steps in the
    // same order, because rounding would give a neighbouring cell for some references.
    EXPECT_EQ(b.stat_rg_idx, static_cast<int>(toward(100.0f, static_cast<float>(b.ref_rg_idx[c.target]), c.ratio)));
  }
}


TEST_F(HeuristicsTest, CompactClusterStatisticsAndSpread) {
  awb_bayer_struct_t& b = bayer();
  const int rg[3] = {100, 103, 97};
  const int bg[3] = {100, 104, 100};
  b.converted_cnt = 3;
  for (int i = 0; i < 3; ++i) {
    // Relative to (100, 100) the samples give squared distances 0, 9 + 16 = 25 and 9, so the
    // spread is 25. The variances are (0 + 9 + 9) / 3 = 6 for R/G and (0 + 16 + 0) / 3 for B/G.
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
  // The average is set by hand and not derived from the three samples. With 102 the two counted
  // samples each contribute 2 x 2 = 4.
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
  // Only (110, 120) contributes, with 5 x 5 = 25 and 10 x 10 = 100. The values are not halved, so
  // the outlier on the edge is missing from the divisor too, unlike the valid samples, where 8 is
  // still divided by 3.
  EXPECT_FLOAT_EQ(b.spread_outlier_var[0], 25.0f);
  EXPECT_FLOAT_EQ(b.spread_outlier_var[1], 100.0f);
  EXPECT_FLOAT_EQ(b.spread_valid_var[0], 8.0f / 3.0f);
  EXPECT_FLOAT_EQ(b.spread_valid_var[1], 0.0f);
}

TEST_F(HeuristicsTest, CompactClusterHeuristicTakesTheSimpleGreyWorldPointOrRejects) {
  awb_bayer_struct_t& b = bayer();
  // This threshold is a plain grid distance, while the measured distance is squared, so the limit
  // is 5 x 5 = 25; hence the cases at 25 and 26.
  b.heuristics_tuning.sgw_grey_distance_threshold = 5;
  struct Case {
    const char* name;
    int valid, samples, distance;
    bool taken;
    int code;
  };
  // One valid sample set is enough to accept the point even at distance 900. Without valid samples
  // the distance decides, and the last row shows that distance 0 does not help when there is no
  // sample at all.
  const Case cases[] = {
      {"valid samples", 4, 10, 900, true, 3},
      {"outliers within the grey distance", 0, 10, 25, true, 1},
      {"outliers one beyond", 0, 10, 26, false, 2},
      {"no sample at all", 0, 0, 0, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screened(c.valid, 100);
    // This follows Screened, which sets the sample count to 100 and would undo the case's value.
    // The reference distance and light below are normally filled by the statistics step, which is
    // not called here.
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
    // The flag records a compact cluster with valid samples; a point accepted from outliers alone
    // leaves it at 0.
    EXPECT_EQ(b.compact_cluster_flag, c.valid != 0 ? 1 : 0);
    if (c.taken) { EXPECT_EQ(b.stat_rg_idx, 70); }
  }

  // Through the driver: valid samples all on the D65 cell form a compact cluster.
  Screened(50, 100);
  // With all samples on the D65 cell both the spread and the distance to the nearest reference are
  // 0, inside the two thresholds that the fixture otherwise leaves cleared.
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
  // Starting from A makes the result meaningful: the D65 expected below can only come from the
  // heuristic replacing the decision.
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
  // Point A weighs 10 x 4 = 40 and point B 20 x 2 = 40. The odd sums in both index pairs expose
  // truncation: (60 + 81) / 2 = 70.5 becomes 70, while the float ratios are blended separately and
  // keep their exact middle.
  awb_bayer_mixed_lighting_cluster_weight(awb_.get(), 10, 20, 4, 2, 1.0f, 1.0f, 1.0f, 1.0f, 100, 60, 0.5f,
                                          0.6f, 121, 81, 0.7f, 0.8f);
  EXPECT_EQ(b.stat_rg_idx, 110);  // trunc(trunc(40 x 100 + 40 x 121) / 80)
  EXPECT_EQ(b.stat_bg_idx, 70);
  EXPECT_FLOAT_EQ(b.decision_rg, 0.6f);
  EXPECT_FLOAT_EQ(b.decision_bg, 0.7f);
  EXPECT_EQ(b.decision, nearest(110, 70));
  EXPECT_EQ(b.decision_available, 1);
  Screened(50, 100);
  // Zeroing the two share factors makes both weights 0. The weighted mean would then divide by
  // zero, so the function rejects the frame instead of blending.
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
  // B's share is (E - lo) / (hi - lo). Index 150 gives 0.5, and index 50 gives -0.5, so R/G
  // becomes 100 - 0.5 x 20 = 90 and B/G 100 - 0.5 x 10 = 95. A count of 10 is not above 0.1 x 100
  // = 10, so B is taken whole. Equal limits leave no band to divide by.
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
    // These starting values match neither A nor B nor a blend of them, so the row that keeps the
    // decision can be told from one that recomputed it.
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

// Outdoor scene tuning for the scene-heuristic tests: the outdoor heuristic up to index 100, noon
// at 60 and brighter; no green or blue-sky heuristic until a test sets them.
class SceneHeuristicsTest : public HeuristicsTest {
 protected:
  // The base SetUp disables the outdoor heuristic, so it must run before the values here switch it
  // back on.
  void SetUp() override {
    HeuristicsTest::SetUp();
    awb_bayer_struct_t& b = bayer();
    b.outdoor_tuning.outdoor_index = 100;
    b.outdoor_tuning.outdoor_bright_exp_index = 60;
    b.heuristics_tuning.valid_stat_percent = 10;
    // Ten percent of a total weight of 1000 is 100, and the day weight of 101 is just above it; by
    // default the day statistics therefore count as present by the smallest margin.
    b.total_weight = 1000;
    b.day_d50 = awb_weighted_set_type{};
    b.day_d50.w_sum = 101;
    b.day_d50.rg_idx = 90;
    b.day_d50.bg_idx = 96;
    b.day_d50.rg = 0.6f;
    b.day_d50.bg = 0.7f;
    b.extreme_blue_cnt = 0;
    b.extreme_blue_b_ave = b.non_extreme_blue_b_ave = 0;
    // The green test is strict, so a share equal to the threshold, here 0 and 0, does not trigger
    // it.
    b.green_pct = b.green_thr = 0;
    b.green_cnt = 0;
    for (auto& c : b.cluster) c = awb_cluster_stat{};
  }
  // Remembers the decision point to compare with after a heuristic.
  struct Point {
    // Grid cell and float ratios are kept together because the heuristics update them side by
    // side; checking one alone would miss a path that moves only the other.
    int rg_idx, bg_idx;
    float rg, bg;
  };
  // Returned by value, so the snapshot stays as it was when the heuristic later changes the frame.
  Point Decision() {
    const awb_bayer_struct_t& b = bayer();
    return {b.stat_rg_idx, b.stat_bg_idx, b.decision_rg, b.decision_bg};
  }
  void ExpectPoint(const Point& p) {
    EXPECT_EQ(bayer().stat_rg_idx, p.rg_idx);
    EXPECT_EQ(bayer().stat_bg_idx, p.bg_idx);
    EXPECT_FLOAT_EQ(bayer().decision_rg, p.rg);
    EXPECT_FLOAT_EQ(bayer().decision_bg, p.bg);
  }
  Point Reference(int light) {
    const awb_bayer_struct_t& b = bayer();
    return {b.ref_rg_idx[light], b.ref_bg_idx[light], b.ref_rg[light], b.ref_bg[light]};
  }
  // Gives the light that a blend should report, since the blends take the nearest reference of the
  // blended cell and not the light of either input.
  int Nearest(int rg_idx, int bg_idx) {
    int distance = 0, light = 0;
    awb_bayer_grid_sample_distance(awb_.get(), &bayer(), rg_idx, bg_idx, &distance, &light);
    return light;
  }
};

TEST_F(SceneHeuristicsTest, OutdoorHeuristicByExposureAndDayStatistics) {
  awb_bayer_struct_t& b = bayer();
  const Point noon = Reference(AWB_NOON);
  const Point base{90, 96, 0.6f, 0.7f};
  struct Case {
    const char* name;
    int exp_index, decision, d50_weight;
    int result, code;
    bool to_noon;
  };
  // Between index 100 and index 60 the noon share grows from 0 to 1. A day weight of exactly 100
  // is not above 10 percent of 1000, so that row goes straight to noon, and the A decision does so
  // even with a weight of 500.
  const Case cases[] = {
      {"at the outdoor index: the base point (w1 = 0)", 100, AWB_D65, 101, 1, 1, false},
      {"one step darker: no outdoor decision", 101, AWB_D65, 101, 0, 0, false},
      {"at the bright index: noon", 60, AWB_D50, 101, 1, 1, true},
      {"day weights exactly at the share: no day statistics", 80, AWB_D65, 100, 1, 2, true},
      {"A decision in a bright scene: noon", 80, AWB_A, 500, 1, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screened(50, c.exp_index);
    b.decision = c.decision;
    b.day_d50.w_sum = c.d50_weight;
    // Screened does not touch the grid indices, so they are set here; otherwise the
    // unchanged-point check would compare values left by the previous case.
    b.stat_rg_idx = 50;
    b.stat_bg_idx = 60;
    const Point before = Decision();
    EXPECT_EQ(awb_bayer_exposure_outdoor_heuristic(awb_.get()), c.result);
    EXPECT_EQ(b.ah_heuristic_code, c.code);
    if (c.result == 0) {
      ExpectPoint(before);
      EXPECT_EQ(b.decision, c.decision);
    } else if (c.to_noon) {
      ExpectPoint(noon);
      // Code 1 moves the point but keeps the light, even at full noon share, where D50 is still
      // reported. Code 2 changes the light to noon as well.
      EXPECT_EQ(b.decision, c.code == 2 ? AWB_NOON : c.decision);
    } else {
      ExpectPoint(base);
      EXPECT_EQ(b.decision, c.decision);  // the day path keeps the decision index
    }
  }
  // Halfway through the band: the middle of the base and noon points.
  Screened(50, 80);
  // Index 80 is half of the way from 100 to 60. The day statistics are used because the last case
  // left their weight at 500, above the share of 100.
  awb_bayer_exposure_outdoor_heuristic(awb_.get());
  EXPECT_FLOAT_EQ(b.decision_rg, 0.5f * (base.rg + noon.rg));
  EXPECT_EQ(b.stat_bg_idx, static_cast<int>(0.5f * static_cast<float>(base.bg_idx + noon.bg_idx)));

  // Flash frames get no outdoor decision.
  for (int flash = 0; flash < 3; ++flash) {
    // Each round turns on exactly one source: torch, external mode 2, then the main flash. Index
    // 80 would otherwise give an outdoor decision, so the 0 result comes from the flash.
    SCOPED_TRACE(flash);
    Screened(50, 80);
    awb_->torch_flash_on = flash == 0;
    awb_->external_flash_mode = flash == 1 ? 2 : 0;
    awb_->main_flash = flash == 2;
    EXPECT_EQ(awb_bayer_exposure_outdoor_heuristic(awb_.get()), 0);
    EXPECT_FLOAT_EQ(b.decision_rg, 0.5f);
    EXPECT_EQ(b.ah_heuristic_code, 0);
  }
  awb_->torch_flash_on = 0;
  awb_->external_flash_mode = 0;
  awb_->main_flash = 0;
}

TEST_F(SceneHeuristicsTest, GreenProjectionOntoTheDaylightLine) {
  awb_bayer_struct_t& b = bayer();
  awb_outdoor_green_tuning_type& t = b.outdoor_tuning;
  t.green_enable = 1;
  t.green_slope_bright = t.green_slope_dark = 1.0f;
  t.green_ratio_offset[0] = 10.0f;
  t.green_ratio_offset[1] = 20.0f;
  t.green_ratio_offset[2] = 30.0f;
  t.green_max_ratio = 0.5f;
  t.green_ratio_exp_start = 200.0f;
  t.green_ratio_exp_end = 240.0f;
  const Point d65 = Reference(AWB_D65);
  const Point d50 = Reference(AWB_D50);
  // Three D50-to-D65 steps beyond D65 on the daylight line: bluer than D75.
  const int far_rg = d65.rg_idx + 3 * (d65.rg_idx - d50.rg_idx);
  const int far_bg = d65.bg_idx + 3 * (d65.bg_idx - d50.bg_idx);
  // The clamp is tested only if the point really lies past D75, and the next check keeps it inside
  // the grid; both depend on the loaded reference points, so the test stops if they do not fit.
  ASSERT_GT(far_bg, b.ref_bg_idx[AWB_D75]);
  ASSERT_TRUE(far_rg > 0 && far_rg < kAwbGridSize && far_bg < kAwbGridSize);
  // Four samples with sums of four times the cell average exactly to that cell, so no truncation
  // disturbs the projection. Screened runs first because it resets the decision.
  auto green = [&](int pct, int rg_idx, int bg_idx, int exp_index) {
    Screened(50, exp_index);
    b.green_thr = 10;
    b.green_pct = pct;
    b.green_cnt = 4;
    b.green_rg_idx_sum = 4 * rg_idx;
    b.green_bg_idx_sum = 4 * bg_idx;
  };
  struct Case {
    const char* name;
    int pct, rg_idx, bg_idx;
    int result, code;
    int light;  // the projection's cell: that of this reference
  };
  const Case cases[] = {
      {"share exactly at the threshold", 10, d65.rg_idx, d65.bg_idx, 0, 3, -1},
      {"on the line: the point itself", 11, d65.rg_idx, d65.bg_idx, 1, 1, AWB_D65},
      {"beyond D75: the D75 point", 11, far_rg, far_bg, 1, 1, AWB_D75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    green(c.pct, c.rg_idx, c.bg_idx, 100);
    EXPECT_EQ(awb_bayer_green_stat_proj(awb_.get()), c.result);
    EXPECT_EQ(b.ah_heuristic_code, c.code);
    if (c.light < 0) {
      EXPECT_FLOAT_EQ(b.decision_rg, 0.5f);
      EXPECT_EQ(b.green_proj_rg_idx, 0);
      EXPECT_EQ(b.green_heuristic_used, 0);
      continue;
    }
    EXPECT_EQ(b.green_proj_rg_idx, b.ref_rg_idx[c.light]);
    EXPECT_EQ(b.green_proj_bg_idx, b.ref_bg_idx[c.light]);
    EXPECT_EQ(b.stat_rg_idx, b.ref_rg_idx[c.light]);
    // The ratio is derived from the projected grid cell, so it is compared with the cell's ratio;
    // the stored float reference can differ slightly from it.
    EXPECT_FLOAT_EQ(b.decision_rg, awb_bayer_grid_index_ratio(&b, b.ref_rg_idx[c.light]));
    EXPECT_EQ(b.decision, c.light);
    EXPECT_EQ(b.green_heuristic_used, 1);
    EXPECT_EQ(b.decision_available, 1);
  }

  // Interpolated: half-way up the share ramp (g = 0.5) takes half of the projection; past the end
  // of the exposure fade (g = 0) the point stays, but the decision is the projection's reference.
  t.green_interpolation_enable = 1;
  green(10 + 15, far_rg, far_bg, 100);
  EXPECT_EQ(awb_bayer_green_stat_proj(awb_.get()), 1);
  EXPECT_FLOAT_EQ(b.green_interpolation_ratio, 0.5f);
  // Half of the projection plus half of the decision's 0.5, which is the 0.25 written here.
  EXPECT_FLOAT_EQ(b.decision_rg, 0.5f * b.green_proj_rg + 0.25f);
  // Index 240 is the end of the fade set above, so the large green share of 90 no longer moves the
  // point. The function still returns 1 and sets the decision, so its result does not tell whether
  // the point changed.
  green(90, far_rg, far_bg, 240);
  const Point before = Decision();
  EXPECT_EQ(awb_bayer_green_stat_proj(awb_.get()), 1);
  EXPECT_FLOAT_EQ(b.green_interpolation_ratio, 0.5f);  // the share's ratio, before the fade
  ExpectPoint(before);
  EXPECT_EQ(b.decision, AWB_D75);

  // D65 and D50 in one grid column: no projection for the frame.
  const int saved = b.ref_rg_idx[AWB_D50];
  // The slope of the daylight line divides by the R/G difference between D65 and D50. With equal
  // columns it has no finite value, so the projection is abandoned with code 2. The changed
  // reference is restored at the end of the test.
  b.ref_rg_idx[AWB_D50] = b.ref_rg_idx[AWB_D65];
  green(50, far_rg, far_bg, 100);
  InstallAwbLogCapture();
  EXPECT_EQ(awb_bayer_green_stat_proj(awb_.get()), 0);
  const std::vector<std::string> log = TakeAwbLogTexts();
  EXPECT_EQ(b.ah_heuristic_code, 2);
  EXPECT_NE(std::find(log.begin(), log.end(), "AWB: R/G(D65) - R/G(D50)=0!"), log.end());
  b.ref_rg_idx[AWB_D50] = saved;
}

TEST_F(SceneHeuristicsTest, BlueSkyMovesTheDecisionByItsShareOfExtremeBlueSamples) {
  awb_bayer_struct_t& b = bayer();
  b.outdoor_tuning.blue_sky_full_share = 0.4f;
  b.outdoor_tuning.blue_sky_partial_share = 0.2f;
  // A bright daylight decision bluer than the shifted D50 point: the purple-sky guard takes it to
  // the middle of the two (P1).
  const float rg0 = b.shifted_d50_rg - 0.1f;
  const float bg0 = b.shifted_d50_bg + 0.2f;
  const float rg1 = 0.5f * (rg0 + b.shifted_d50_rg);
  const float bg1 = 0.5f * (bg0 + b.shifted_d50_bg);
  struct Case {
    const char* name;
    int blue;
    bool brighter;
    int code;
    float share_of_p1;
  };
  // With 100 samples the count is the percentage. In the partial branch the share of the
  // correction is (blue - 0.2) / (0.4 - 0.2): 0.3 gives 0.5 and 0.4 gives 1.0, the same point as
  // the full branch but with code 2. The last row has 90 percent blue but dimmer samples, so
  // brightness is a separate condition.
  const Case cases[] = {
      {"above the full share", 41, true, 1, 1.0f},
      {"exactly the full share: partial branch", 40, true, 2, 1.0f},
      {"half-way between the shares", 30, true, 2, 0.5f},
      {"exactly the partial share: nothing", 20, true, 0, 0.0f},
      {"not brighter: nothing", 90, false, 0, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screened(50, 0);
    // The scene counts as bright through two fields, the frame's index and the control's own; both
    // are set to 0 so that they agree.
    awb_->exp_index = 0;
    b.decision_rg = rg0;
    b.decision_bg = bg0;
    b.extreme_blue_cnt = c.blue;
    b.extreme_blue_b_ave = c.brighter ? 200 : 100;
    b.non_extreme_blue_b_ave = 150;
    b.blue_sky_flag = 0;
    // The result is 1 whether or not the point moved; only the trace code and the flag tell the
    // cases apart.
    EXPECT_EQ(awb_bayer_blue_sky_check(awb_.get()), 1);
    EXPECT_EQ(b.heuristic_code_fourth, c.code);
    EXPECT_EQ(b.blue_sky_flag, c.code != 0 ? 1 : 0);
    EXPECT_NEAR(b.decision_rg, c.share_of_p1 * rg1 + (1.0f - c.share_of_p1) * rg0, 1e-6f);
    EXPECT_NEAR(b.decision_bg, c.share_of_p1 * bg1 + (1.0f - c.share_of_p1) * bg0, 1e-6f);
  }
}

TEST_F(SceneHeuristicsTest, AllOutlierHeuristicCases) {
  awb_bayer_struct_t& b = bayer();
  awb_cluster_heuristics_tuning_type& t = b.cluster_tuning;
  // A spread of 401 makes a loose cloud and 400 still a compact one, so the rows sit on both sides
  // of this limit.
  t.compact_spread_threshold_all_outlier = 400;
  t.horizon_rg_margin = 0.05f;
  t.horizon_bg_margin = 0.05f;
  t.all_outlier_noon_gain = 1.0f;
  t.extreme_blue_count_threshold = 200;
  b.heuristics_tuning.sgw_grey_distance_threshold = 5;
  b.mid_exp_index = 200;
  awb_->extended_tuning_enable = 0;
  b.outdoor_tuning.outdoor_index = 200;  // the outdoor heuristic runs in every case below
  b.day_d50.w_sum = 0;                   // and gives noon (no day statistics)
  enum Result { kReject, kHorizon, kNoon, kGreen };
  struct Case {
    const char* name;
    int exp_index, spread;
    bool near_h, above_d75, green;
    int code;
    Result result;
  };
  // With O = 150, a loose cloud brighter than O goes to noon and a darker one is accepted only
  // near H; at exactly O neither applies and the frame is rejected. The compact rows differ by one
  // index only: 150 still counts as bright and 151 falls through to the compact-cluster heuristic.
  const Case cases[] = {
      {"spread, E = O: rejected", 150, 401, false, false, false, 5, kReject},
      {"spread, E = O near H: rejected (the horizon needs E > O)", 150, 401, true, false, false, 5, kReject},
      {"spread, E > O away from H: rejected", 151, 401, false, false, false, 5, kReject},
      {"spread, E > O near H: horizon", 151, 401, true, false, false, 5, kHorizon},
      {"spread, E < O: noon", 149, 401, false, false, false, 5, kNoon},
      {"compact above D75, bright: outdoor", 150, 400, false, true, false, 3, kNoon},
      {"compact above D75, dark: compact-cluster heuristic", 151, 400, false, true, false, 4, kReject},
      {"green in a bright scene", 199, 401, false, false, true, 1, kGreen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screened(0, c.exp_index);
    b.no_valid_stat = 1;
    b.compact_cluster_spread = c.spread;
    const Point sgw = c.near_h ? Reference(AWB_H) : Reference(AWB_D65);
    b.sgw_rg = sgw.rg;
    b.sgw_bg = sgw.bg;
    b.sgw_rg_idx = sgw.rg_idx;
    // One cell above D75 in B/G is the smallest offset that makes the cloud bluer than D75; R/G
    // stays that of D65.
    b.sgw_bg_idx = c.above_d75 ? b.ref_bg_idx[AWB_D75] + 1 : sgw.bg_idx;
    // 900 is well above the squared grey limit of 25, so when the compact-cluster heuristic is
    // reached without valid samples it must reject the frame.
    b.sgw_ref_distance = 900;
    b.green_thr = 10;
    b.green_pct = c.green ? 11 : 0;
    b.green_cnt = 4;
    b.green_rg_idx_sum = 4 * sgw.rg_idx;
    b.green_bg_idx_sum = 4 * sgw.bg_idx;
    b.outdoor_tuning.green_enable = 1;
    EXPECT_EQ(awb_bayer_all_outlier_heuristic(awb_.get()), 0);
    EXPECT_EQ(b.heuristic_code_second, c.code);
    switch (c.result) {
      case kReject:
        EXPECT_EQ(b.decision, kAwbLightNone);
        EXPECT_EQ(b.decision_available, 0);
        EXPECT_FLOAT_EQ(b.decision_rg, 1.0f);
        break;
      case kHorizon:
        ExpectPoint(Reference(AWB_H));
        EXPECT_EQ(b.decision, AWB_H);
        // Accepting the horizon clears the flag, so later steps treat the frame as having a usable
        // result.
        EXPECT_EQ(b.no_valid_stat, 0);
        break;
      case kNoon:
        EXPECT_FLOAT_EQ(b.decision_rg, b.ref_rg[AWB_NOON]);
        EXPECT_FLOAT_EQ(b.decision_bg, b.ref_bg[AWB_NOON]);
        EXPECT_EQ(b.decision, AWB_NOON);
        EXPECT_EQ(b.decision_available, 1);
        // Noon chosen directly for a loose cloud clears the flag, whereas noon reached through the
        // outdoor heuristic leaves it at 1.
        EXPECT_EQ(b.no_valid_stat, c.code == 5 ? 0 : 1);
        break;
      case kGreen:
        EXPECT_EQ(b.green_heuristic_used, 1);
        EXPECT_EQ(b.decision, AWB_D65);
        break;
    }
  }

  // Through the driver with the all-outlier switch on.
  b.heuristics_tuning.all_outlier_heuristic_flag = 1;
  Screened(0, 149);
  b.green_pct = 0;
  b.outdoor_tuning.outdoor_index = -1;
  // The driver measures the spread itself, so the hand-set value from the loop no longer counts;
  // the samples give 10000, above 400. Index 149 is brighter than 150, and with green and outdoor
  // off the loose-cloud branch chooses noon.
  b.converted_cnt = 100;  // the samples of Screened lie far apart: a spread cloud
  awb_bayer_awb_heuristics(awb_.get());
  EXPECT_EQ(b.heuristic_code_first, AWB_HEURISTIC_ALL_OUTLIER);
  EXPECT_EQ(b.heuristic_code_second, 5);
  EXPECT_EQ(b.frame_result.decision, AWB_NOON);
}

TEST_F(SceneHeuristicsTest, GroupHeuristicsByWhiteWorldGroupAndExposure) {
  awb_bayer_struct_t& b = bayer();
  b.outdoor_exp_index = 150;
  b.mid_exp_index = 200;
  b.indoor_exp_index = 250;
  awb_cluster_heuristics_tuning_type& t = b.cluster_tuning;
  t.outdoor_exp_margin = 10;
  // Out of 100 samples these shares mean 30, 20 and 10, so the counts 31, 21 and 20 in the table
  // lie just above or exactly on a limit.
  t.cluster_share[0] = 0.3f;
  t.cluster_share[1] = 0.2f;
  t.cluster_share[2] = 0.1f;
  for (int g = 0; g < 4; ++g) {
    // The current decision counts three times as much as the white-world point, so a same-group
    // blend moves it by a quarter of the distance.
    t.decision_blend_weight[g] = 3;
    t.white_world_blend_weight[g] = 1;
  }
  for (auto& set : b.mixed_tuning.weight_set) {
    for (float& w : set) w = 1.0f;
  }
  // Entries 6 and 4 are factors of the two blend weights. With both at 0 the weights cancel, which
  // turns the mixed-light branch that uses set 1 into a rejection and so reveals which set was
  // chosen.
  b.mixed_tuning.weight_set[1][6] = b.mixed_tuning.weight_set[1][4] = 0.0f;
  using Heuristic = bool (*)(_awb_internal_control*, int, int, int);
  enum Result { kKeep, kWhite, kSameGroup, kSameGroupThenPath, kReject, kClusterBlend };
  struct Case {
    const char* name;
    Heuristic h;
    int white, exp_index, day, f, a, outdoor_index;
    int code;
    Result result;
  };
  // Limits in these rows are O + d = 160, M = 200 and I = 250. Index 160 still takes the outdoor
  // branch and 161 the same-group blend; 200 keeps the decision and 220 may use the white point;
  // 251 opens the F/A choice, where F = 21 keeps the decision and F = 20 blends.
  const Case cases[] = {
      {"1: day white: same-group blend", awb_bayer_awb_heuristics1, AWB_D65, 220, 0, 0, 0, -1, 2, kSameGroup},
      {"1: no white decision", awb_bayer_awb_heuristics1, -1, 220, 0, 0, 0, -1, 3, kKeep},
      {"1: F white, E = M", awb_bayer_awb_heuristics1, AWB_F2, 200, 0, 50, 0, -1, 4, kKeep},
      {"1: F white, F above share a: white", awb_bayer_awb_heuristics1, AWB_F2, 220, 0, 31, 0, -1, 5, kWhite},
      {"1: F white, day above share b", awb_bayer_awb_heuristics1, AWB_F2, 220, 21, 29, 0, -1, 6, kKeep},
      {"1: F white, E = I, weight set 1 cancels: rejected", awb_bayer_awb_heuristics1, AWB_F2, 250, 10, 10, 0,
       -1, 9, kReject},
      {"1: white 16: nothing", awb_bayer_awb_heuristics1, kAwbLightNone, 220, 0, 0, 0, -1, 0, kKeep},
      {"2: F white, E <= O + d: outdoor path without day samples keeps the point", awb_bayer_awb_heuristics2,
       AWB_F2, 160, 0, 0, 0, -1, 2, kSameGroupThenPath},
      {"2: A white, E <= O + d without day samples, E <= I", awb_bayer_awb_heuristics2, AWB_A, 160, 0, 0, 30,
       -1, 11, kKeep},
      {"2: A white, E > I, F above share b", awb_bayer_awb_heuristics2, AWB_A, 251, 0, 21, 30, -1, 12, kKeep},
      {"2: A white, E > I: F/A cluster blend", awb_bayer_awb_heuristics2, AWB_A, 251, 0, 20, 30, -1, 13,
       kClusterBlend},
      {"3: A white, E = O + d: A/H choice and outdoor path", awb_bayer_awb_heuristics3, AWB_A, 160, 0, 0, 30,
       -1, 2, kKeep},
      {"3: A white, E = O + d + 1: same-group blend", awb_bayer_awb_heuristics3, AWB_A, 161, 0, 0, 30, -1, 3,
       kSameGroup},
      {"4: no white, O - d < E <= O + d: empty band", awb_bayer_awb_heuristics4, -1, 155, 50, 0, 0, -1, 7,
       kKeep},
      {"special heuristics first", awb_bayer_awb_heuristics2, AWB_A, 150, 0, 0, 30, 200, 1, kKeep},
  };
  const Point white{120, 80, 0.7f, 0.6f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Screened(50, c.exp_index);
    b.decision = AWB_A;  // an A-set decision: the A/H choice keeps it with a white point this far
    b.stat_rg_idx = 100;
    b.stat_bg_idx = 100;
    b.white_decision = c.white;
    b.white_rg_idx = white.rg_idx;
    b.white_bg_idx = white.bg_idx;
    b.white_rg = white.rg;
    b.white_bg = white.bg;
    // A very large distance keeps the white point from looking close to a reference.
    b.white_dist = 1 << 20;
    b.cluster[AWB_CLUSTER_DAY].cnt = c.day;
    b.cluster[AWB_CLUSTER_F].cnt = c.f;
    b.cluster[AWB_CLUSTER_A].cnt = c.a;
    for (auto& cl : b.cluster) cl.comb_weight = 2;
    b.outdoor_tuning.outdoor_index = c.outdoor_index;
    const Point before = Decision();
    // Just the white decision is read from the arguments; the exposure index and the grey decision
    // are taken from the frame, so they must be set there first.
    EXPECT_TRUE(c.h(awb_.get(), c.exp_index, b.decision, c.white));
    EXPECT_EQ(b.heuristic_code_second, c.code);
    switch (c.result) {
      case kKeep:
        // The row with the outdoor index at 200 is skipped because the outdoor heuristic does move
        // its point; its code and light are checked after the loop.
        if (c.outdoor_index < 0) ExpectPoint(before);
        break;
      case kWhite:
        ExpectPoint(white);
        EXPECT_EQ(b.decision, c.white);
        break;
      case kSameGroup:
      case kSameGroupThenPath: {
        // With weights 1 and 3 this gives (120 + 300) / 4 = 105 and (80 + 300) / 4 = 95, at ratios
        // (0.7 + 1.5) / 4 = 0.55 and (0.6 + 2.4) / 4 = 0.75.
        const Point blended{(white.rg_idx + 3 * 100) / 4, (white.bg_idx + 3 * 100) / 4, (white.rg + 3 * 0.5f) / 4,
                            (white.bg + 3 * 0.8f) / 4};
        ExpectPoint(blended);
        // The path's exposure blend returns P and takes its nearest reference.
        EXPECT_EQ(b.decision, c.result == kSameGroup ? AWB_A : Nearest(blended.rg_idx, blended.bg_idx));
        break;
      }
      case kReject:
        EXPECT_EQ(b.decision, kAwbLightNone);
        EXPECT_EQ(b.decision_available, 0);
        break;
      case kClusterBlend: {
        // Weights F: 20 x 2, A: 30 x 2.
        const int rg_idx = (40 * 100 + 60 * white.rg_idx) / 100;
        const int bg_idx = (40 * 100 + 60 * white.bg_idx) / 100;
        EXPECT_EQ(b.stat_rg_idx, rg_idx);
        EXPECT_EQ(b.stat_bg_idx, bg_idx);
        EXPECT_FLOAT_EQ(b.decision_rg, (40 * 0.5f + 60 * white.rg) / 100);
        EXPECT_EQ(b.decision, Nearest(rg_idx, bg_idx));
        break;
      }
    }
  }
  // The special heuristics decided (outdoor, noon without day statistics).
  EXPECT_EQ(b.heuristic_code_second, 1);
  EXPECT_EQ(b.decision, AWB_NOON);
}

}  // namespace
}  // namespace awb_testing
