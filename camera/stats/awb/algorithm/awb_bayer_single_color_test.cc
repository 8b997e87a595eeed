// Single-colour scenes: the per-block sample counts of the screening, the extended blocks'
// hysteresis and ratio adjustment, the legacy hold, and the frame counter of the input parsing.
#include "camera/stats/awb/algorithm/awb_bayer_single_color.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "camera/stats/awb/algorithm/awb_bayer_algo.h"
#include "camera/stats/awb/algorithm/awb_bayer_guards.h"
#include "camera/stats/awb/algorithm/awb_bayer_outlier.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_screening_test_support.h"
#include "camera/stats/awb/awb_test_log.h"

namespace awb_testing {
namespace {

// Starts each test with one zeroed block, no hysteresis history and a known incoming decision. A
// zeroed block has gains of 0, so a test that checks the decision point must set them.
class SingleColorTest : public ScreeningTest {
 protected:
  void SetUp() override {
    ScreeningTest::SetUp();
    awb_bayer_struct_t& b = bayer();
    // Zeroed switches mean that the hysteresis window is in use and that legacy blocks hold for
    // the fixed 30 frames. Tests that need the bypass or the lux-dependent hold turn them on
    // themselves.
    b.scene_switch_tuning = awb_scene_switch_tuning_type{};
    // Empties the hysteresis rings; history left in them would change after how many frames a
    // block switches.
    std::memset(b.haunting, 0, sizeof(b.haunting));
    for (int k = 0; k < kAwbSingleColorMax; ++k) {
      awb_->tuning.single_color.record[k] = awb_single_color_type{};
      b.single_color_count[k] = 0;
      b.single_color_active[k] = 0;
      b.single_color_hold[k] = 0;
      b.single_color_ratio[k] = 0.0f;
    }
    b.single_color_block_count = 1;
    b.current_exp_index = 120;
    b.no_valid_stat = 0;
    Start();
  }
  // The decision of a frame before the heuristic: D65 at (0.5, 0.8), no code.
  void Start() {
    // The heuristic edits the decision in place, and the ratio modes scale the point they find.
    // The frame loops call this before each run, as otherwise one frame's output would be the next
    // one's input.
    awb_bayer_struct_t& b = bayer();
    b.decision = AWB_D65;
    b.decision_rg = 0.5f;
    b.decision_bg = 0.8f;
    b.heuristic_code_fourth = 0;
    b.decision_available = 1;
  }
  awb_single_color_type& Block(int k) { return awb_->tuning.single_color.record[k]; }
  // The tuning field is a raw 8-byte item, so the value is copied in bytewise, matching the 64-bit
  // read in the heuristic.
  static void SetI64(awb_item8_type* item, int64_t v) { std::memcpy(item, &v, sizeof(v)); }
  // Expects the decision point (rg, bg) with the grid cell of that point.
  void ExpectPoint(float rg, float bg) {
    EXPECT_FLOAT_EQ(bayer().decision_rg, rg);
    EXPECT_FLOAT_EQ(bayer().decision_bg, bg);
    // The expected cell comes from the same conversion the heuristic uses, so this checks that
    // cell and point moved together, not the conversion itself.
    int rg_idx = 0, bg_idx = 0;
    awb_bayer_float_to_grid_conversion(awb_.get(), rg, bg, &rg_idx, &bg_idx);
    EXPECT_EQ(bayer().stat_rg_idx, rg_idx);
    EXPECT_EQ(bayer().stat_bg_idx, bg_idx);
  }
  float NoonRg() { return bayer().ref_rg[AWB_NOON]; }
  float NoonBg() { return bayer().ref_bg[AWB_NOON]; }
};

TEST_F(SingleColorTest, ScreeningCountsSamplesInsideEachBlockOncePerFrame) {
  awb_bayer_struct_t& b = bayer();
  const int d65_rg = b.ref_rg_idx[AWB_D65], d65_bg = b.ref_bg_idx[AWB_D65];
  const int a_rg = b.ref_rg_idx[AWB_A], a_bg = b.ref_bg_idx[AWB_A];
  b.single_color_block_count = 3;
  // Membership is strict, so a box with all four limits at 0 contains nothing, and the boxes set
  // below are the only ones that can count.
  for (auto& blk : b.single_color_box) {
    for (auto& box : blk) box = awb_grid_box_type{0, 0, 0, 0};
  }
  // Block 0 holds D65 in two overlapping boxes (counted once), block 1 holds A, block 2 has D65 on
  // its edge only; block 3 holds D65 but lies past the block count.
  b.single_color_box[0][0] = {d65_rg - 3, d65_rg + 3, d65_bg - 3, d65_bg + 3};
  // Boxes 5 and, further down, 7 are used on purpose: a scan that stopped at the first box or at
  // the first empty one would miss them.
  b.single_color_box[0][5] = {d65_rg - 5, d65_rg + 5, d65_bg - 5, d65_bg + 5};
  b.single_color_box[1][7] = {a_rg - 2, a_rg + 2, a_bg - 2, a_bg + 2};
  // D65 sits exactly on the lower rg limit and inside the bg range, so the strict rg comparison is
  // what keeps the count at 0.
  b.single_color_box[2][0] = {d65_rg, d65_rg + 4, d65_bg - 4, d65_bg + 4};
  b.single_color_box[3][0] = b.single_color_box[0][0];
  SetExposure(Indoor());
  for (int i = 0; i < kRegions; ++i) PlaceOn(i, i < 30 ? AWB_D65 : AWB_A);
  // The second pass expects the same counts, which holds only if screening restarts them per
  // frame; otherwise block 0 would reach 60.
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(Screen(), 0);
    EXPECT_EQ(b.single_color_count[0], 30);
    EXPECT_EQ(b.single_color_count[1], kRegions - 30);
    EXPECT_EQ(b.single_color_count[2], 0);
    EXPECT_EQ(b.single_color_count[3], 0);
  }
}

TEST_F(SingleColorTest, ExtendedBlockFollowsItsHysteresisWindow) {
  awb_bayer_struct_t& b = bayer();
  awb_->extended_tuning_enable = 1;
  b.single_color_block_count = 2;
  awb_single_color_type& blk = Block(1);  // block 1: slot 1, code 6
  blk.enable = 1;
  blk.mode = 1;
  // SetUp left the exposure at 120, above this threshold, so for mode 1 the sample count alone
  // decides between pass and fail: 51 passes, 50 does not.
  SetI64(&blk.exp_index, 100);
  blk.count_threshold[1] = 50;
  blk.gain_r = 1.25f;
  blk.gain_b = 0.75f;
  blk.decision = AWB_D50;
  blk.ratio_low = 0.3f;
  blk.ratio_high = 0.6f;
  blk.enter_frames = 1;
  blk.exit_frames = 1;
  b.single_color_count[1] = 51;
  // The window yields shares only once it has been filled: 15 passing frames change nothing.
  for (int frame = 0; frame < 15; ++frame) {
    Start();
    awb_single_color_heuristic(awb_.get());
    ASSERT_EQ(b.single_color_active[1], 0) << frame;
    ASSERT_EQ(b.decision, AWB_D65);
    ASSERT_EQ(b.heuristic_code_fourth, 0);
  }
  // The 16th passing frame is the first with a usable share. decision_available is cleared
  // beforehand to show that the active block sets it again.
  Start();
  b.decision_available = 0;
  awb_single_color_heuristic(awb_.get());
  EXPECT_FLOAT_EQ(b.single_color_ratio[1], 1.0f);
  EXPECT_EQ(b.decision, AWB_D50);
  EXPECT_EQ(b.heuristic_code_fourth, 6);
  EXPECT_EQ(b.decision_available, 1);
  ExpectPoint(NoonRg() * 1.25f, NoonBg() * 0.75f);
  EXPECT_EQ(b.single_color_active[0], 0);  // disabled block 0 untouched
  // Failing frames (count not above count_high): the share falls by 1/15 each; the block stays on
  // from 14/15 down to 0.3 and drops at 4/15 (the 11th fail).
  b.single_color_count[1] = 50;
  // By the 7th fail the share is 8/15 = 0.53, under ratio_high, so from there the block stays on
  // only because its state is kept. Fail 10 leaves 5/15 = 0.33, still above 0.3; fail 11 leaves
  // 4/15 = 0.27.
  for (int fail = 1; fail <= 11; ++fail) {
    Start();
    awb_single_color_heuristic(awb_.get());
    EXPECT_FLOAT_EQ(b.single_color_ratio[1], static_cast<float>(15 - fail) / 15.0f) << fail;
    EXPECT_EQ(b.single_color_active[1], fail < 11 ? 1 : 0) << fail;
    EXPECT_EQ(b.decision, fail < 11 ? AWB_D50 : AWB_D65) << fail;
  }
}

TEST_F(SingleColorTest, LargePushCountsActLikeTheirTurnOfTheRing) {
  awb_bayer_struct_t& b = bayer();
  // Slot 0 gets INT32_MAX pushes, slot 1 the 15 + (INT32_MAX - 15) mod 15 = 22 pushes they equal.
  for (int slot : {0, 1}) {
    // Four failing pushes first move both rings off their starting position, so the index
    // comparison below also covers a start in mid-ring.
    awb_bayer_prevent_haunting_hysteresis(awb_.get(), slot, 0u, 4);
  }
  // Must return promptly with the full share: the count is reduced by whole turns of the 15-entry
  // ring, not pushed one by one.
  const float big = awb_bayer_prevent_haunting_hysteresis(awb_.get(), 0, 1u, INT32_MAX);
  const float small = awb_bayer_prevent_haunting_hysteresis(awb_.get(), 1, 1u, 22);
  EXPECT_FLOAT_EQ(big, 1.0f);
  EXPECT_FLOAT_EQ(small, 1.0f);
  // Equal shares alone would not prove equal state. The index shows that both rings will overwrite
  // the same entry next, and the sum of 15 shows that the four early fails are gone.
  EXPECT_EQ(b.haunting[0].index, b.haunting[1].index);
  EXPECT_EQ(b.haunting[0].sum, 15u);
  EXPECT_EQ(b.haunting[0].full, 1);
  // One fail then shows the same share on both.
  EXPECT_FLOAT_EQ(awb_bayer_prevent_haunting_hysteresis(awb_.get(), 0, 0u, 1),
                  awb_bayer_prevent_haunting_hysteresis(awb_.get(), 1, 0u, 1));
}

TEST_F(SingleColorTest, ExtendedEntryTestIsStrictAndBypassSkipsTheWindow) {
  awb_bayer_struct_t& b = bayer();
  awb_->extended_tuning_enable = 1;
  // With the bypass the share is 1 or 0 straight from the entry test, so a single frame shows the
  // test's result.
  b.scene_switch_tuning.hysteresis_bypass = 1;
  awb_single_color_type& blk = Block(0);
  blk.enable = 1;
  SetI64(&blk.exp_index, 100);
  blk.count_threshold[1] = 50;
  blk.gain_r = blk.gain_b = 1.0f;
  blk.decision = AWB_D75;
  // With both ratios at 0.5 there is no range that keeps the old state: share 1 switches on, share
  // 0 switches off.
  blk.ratio_low = 0.5f;
  blk.ratio_high = 0.5f;
  // The failing rows each break one condition, so a failure names the comparison at fault. The
  // last row shows that the no-valid flag is matched against the tuned value, not merely required
  // to be clear.
  struct Case {
    const char* name;
    int mode, exp_index, count, no_valid_stat, no_valid;
    int active;
  };
  const Case cases[] = {
      {"mode 1 above", 1, 101, 51, 0, 0, 1},
      {"mode 1 at the threshold", 1, 100, 51, 0, 0, 0},
      {"mode 0 below", 0, 99, 51, 0, 0, 1},
      {"mode 0 at the threshold", 0, 100, 51, 0, 0, 0},
      {"count at count_high", 1, 101, 50, 0, 0, 0},
      {"no-valid flag differs", 1, 101, 51, 1, 0, 0},
      {"no-valid flag required", 0, 99, 51, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    blk.mode = c.mode;
    blk.no_valid = c.no_valid;
    b.current_exp_index = c.exp_index;
    b.single_color_count[0] = c.count;
    b.single_color_active[0] = 1 - c.active;  // the bypass share decides at once either way
    Start();
    // Set after Start, which does not touch this flag, so the value from the case before would
    // otherwise remain.
    b.no_valid_stat = c.no_valid_stat;
    awb_single_color_heuristic(awb_.get());
    EXPECT_EQ(b.single_color_active[0], c.active);
    EXPECT_FLOAT_EQ(b.single_color_ratio[0], c.active ? 1.0f : 0.0f);
    EXPECT_EQ(b.decision, c.active ? AWB_D75 : AWB_D65);
    EXPECT_EQ(b.heuristic_code_fourth, c.active ? 5 : 0);
    EXPECT_EQ(b.haunting[0].full, 0);  // the window is not used
  }
}

TEST_F(SingleColorTest, RatioAdjustmentFadesByCountAndExposure) {
  awb_bayer_struct_t& b = bayer();
  awb_->extended_tuning_enable = 1;
  awb_single_color_type& blk = Block(0);
  blk.enable = 1;
  // Counts up to 10 give no gain and counts above 30 the full gain. At 20 the weight is 0.5, so
  // gain 2 becomes 0.5 x 2 + 0.5 = 1.5 and gain 0.5 becomes 0.75.
  blk.count_threshold[0] = 10;
  blk.count_threshold[1] = 30;
  blk.gain_r = 2.0f;
  blk.gain_b = 0.5f;
  SetI64(&blk.exp_index, 100);
  SetI64(&blk.exp_index_high, 200);
  // The two fades are tested one at a time: the exposure rows use count 31, which has the full
  // gain, and the count rows use an exposure where it is not faded. Code 0 marks the rows beyond
  // the fading band, where the gains are 1 and no code is written.
  struct Case {
    const char* name;
    int mode, count, exp_index;
    float gr, gb;  // gains on (0.5, 0.8)
    int code;
  };
  const Case cases[] = {
      {"mode 2, count above the band, bright", 2, 31, 50, 2.0f, 0.5f, 14},
      {"mode 2, middle of the count band", 2, 20, 50, 1.5f, 0.75f, 14},
      {"mode 2, count at the band's low end", 2, 10, 50, 1.0f, 1.0f, 14},
      {"mode 2, at exp_index", 2, 31, 100, 2.0f, 0.5f, 14},
      {"mode 2, half-way to exp_index_high", 2, 31, 150, 1.5f, 0.75f, 13},
      {"mode 2, at exp_index_high", 2, 31, 200, 1.0f, 1.0f, 13},
      {"mode 2, darker than exp_index_high", 2, 31, 201, 1.0f, 1.0f, 0},
      {"mode 3, brighter than exp_index", 3, 31, 99, 1.0f, 1.0f, 0},
      {"mode 3, at exp_index", 3, 31, 100, 1.0f, 1.0f, 15},
      {"mode 3, half-way", 3, 31, 150, 1.5f, 0.75f, 15},
      {"mode 3, at exp_index_high", 3, 31, 200, 2.0f, 0.5f, 16},
      {"mode 3, half count, dark", 3, 20, 250, 1.5f, 0.75f, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    blk.mode = c.mode;
    b.single_color_count[0] = c.count;
    b.current_exp_index = c.exp_index;
    Start();
    awb_single_color_heuristic(awb_.get());
    // The gains act on the point from Start: 1.5 and 0.75 turn (0.5, 0.8) into (0.75, 0.6).
    ExpectPoint(0.5f * c.gr, 0.8f * c.gb);
    EXPECT_EQ(b.heuristic_code_fourth, c.code);
    EXPECT_EQ(b.decision, AWB_D65);  // the index is kept
    // Ratio modes do not use the active flag, so they carry no state into the next frame.
    EXPECT_EQ(b.single_color_active[0], 0);
  }
}

TEST_F(SingleColorTest, LegacyBlockEntersByTypeAndHoldsThirtyFrames) {
  awb_bayer_struct_t& b = bayer();
  awb_->extended_tuning_enable = 0;
  awb_single_color_type& blk = Block(0);
  // The fraction is dropped before the comparison. Exposure 100 would be below 100.7, yet the row
  // for type 0 at T expects no entry.
  blk.legacy_exp_index = 100.7f;  // T = 100
  blk.legacy_no_valid = 0.0f;
  blk.count_threshold[0] = 20;
  blk.count_threshold[1] = 50;
  blk.gain_r = 1.5f;
  blk.gain_b = 0.5f;
  SetI64(&blk.exp_index_high, (int64_t{7} << 32) | AWB_D50);  // only the low 32 bits count
  const uint32_t d65_mask = awb_bayer_decision_mask(AWB_D65);
  // Types 0 and 1 pass with an empty mask because they ignore it. Types 2 and 3 also need a bit in
  // common with the incoming decision, here D65.
  struct Case {
    const char* name;
    int type;
    uint32_t block_mask;
    int exp_index;
    int enters;
  };
  const Case cases[] = {
      {"type 0 below T", 0, 0, 99, 1},
      {"type 0 at T", 0, 0, 100, 0},
      {"type 1 above T", 1, 0, 101, 1},
      {"type 1 at T", 1, 0, 100, 0},
      {"type 2 sharing the decision's bit", 2, d65_mask, 99, 1},
      {"type 2 without a shared bit", 2, ~d65_mask & 0xffffu, 99, 0},
      {"type 3 sharing a bit", 3, d65_mask | 1u, 101, 1},
      {"type 4 is no test", 4, d65_mask, 99, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Packs the word the way the legacy path unpacks it: mask in bits 16 to 31, type in the low 16
    // bits.
    SetI64(&blk.exp_index, (static_cast<int64_t>(c.block_mask) << 16) | c.type);
    // An active block skips the entry test and only ages its hold, so the state must be cleared
    // for each case to test entry.
    b.single_color_active[0] = 0;
    b.single_color_hold[0] = 0;
    b.single_color_count[0] = 51;
    b.current_exp_index = c.exp_index;
    Start();
    awb_single_color_heuristic(awb_.get());
    EXPECT_EQ(b.single_color_active[0], c.enters);
    EXPECT_EQ(b.single_color_hold[0], c.enters ? 30 : 0);
    EXPECT_EQ(b.decision, c.enters ? AWB_D50 : AWB_D65);
    if (c.enters) ExpectPoint(NoonRg() * 1.5f, NoonBg() * 0.5f);
  }
  // Entered (type 1 above): a count between the thresholds keeps the hold; 30 frames below
  // count_low release the block, and an active block clears the no-valid mark of its frames.
  SetI64(&blk.exp_index, 1);
  b.current_exp_index = 101;
  Start();
  awb_single_color_heuristic(awb_.get());
  ASSERT_EQ(b.single_color_active[0], 1);
  // 20 equals count_threshold[0] and is not below it, so the hold stays at 30. It is also too low
  // to enter, so the block remains on through its state alone.
  b.single_color_count[0] = 20;
  Start();
  // Both flags get the opposite of what an active block writes, so the checks below cannot pass on
  // leftover values.
  b.no_valid_stat = 1;
  b.decision_available = 0;
  awb_single_color_heuristic(awb_.get());
  EXPECT_EQ(b.single_color_hold[0], 30);
  EXPECT_EQ(b.no_valid_stat, 0);
  EXPECT_EQ(b.decision_available, 1);
  b.single_color_count[0] = 19;
  // One step per frame takes the hold from 30 to 0. In frame 30 the release comes before the tuned
  // decision would be written, so that frame already keeps D65.
  for (int frame = 1; frame <= 30; ++frame) {
    Start();
    awb_single_color_heuristic(awb_.get());
    ASSERT_EQ(b.single_color_hold[0], 30 - frame);
    ASSERT_EQ(b.single_color_active[0], frame < 30 ? 1 : 0) << frame;
    ASSERT_EQ(b.decision, frame < 30 ? AWB_D50 : AWB_D65) << frame;
  }
}

TEST_F(SingleColorTest, LegacyHoldStepsByLux) {
  awb_bayer_struct_t& b = bayer();
  awb_->extended_tuning_enable = 0;
  awb_scene_switch_tuning_type& s = b.scene_switch_tuning;
  s.single_color_hold_lux_enable = 1;
  // Replaces the fixed 30 frames while the lux switch is on, hence the hold of 5 on entry.
  s.single_color_hold_frames = 5;
  s.single_color_hold_lux[0] = 100.0f;
  s.single_color_hold_lux[1] = 200.0f;
  s.single_color_hold_step[0] = 1;
  s.single_color_hold_step[1] = 2;
  s.single_color_hold_step[2] = 10;
  awb_single_color_type& blk = Block(0);
  blk.legacy_exp_index = 100.0f;
  SetI64(&blk.exp_index, 1);  // type 1
  blk.count_threshold[0] = 20;
  blk.count_threshold[1] = 50;
  SetI64(&blk.exp_index_high, AWB_D50);
  b.single_color_count[0] = 51;
  b.current_exp_index = 101;
  // The entry frame sets the hold without ageing it, so the full 5 is expected whatever the lux.
  awb_single_color_heuristic(awb_.get());
  ASSERT_EQ(b.single_color_hold[0], 5);
  b.single_color_count[0] = 0;
  struct Step {
    float lux;
    int hold;
  };
  // The lux limits are exclusive: 99 takes step 1 (5 to 4), 100 already takes step 2 (4 to 2), and
  // 199 takes step 2 again and reaches 0.
  for (const Step& st : {Step{99.0f, 4}, Step{100.0f, 2}, Step{199.0f, 0}}) {
    awb_->lux_idx = st.lux;
    Start();
    awb_single_color_heuristic(awb_.get());
    EXPECT_EQ(b.single_color_hold[0], st.hold) << st.lux;
    EXPECT_EQ(b.single_color_active[0], st.hold > 0 ? 1 : 0) << st.lux;
  }
  // A step larger than the hold left releases the block in the same frame.
  b.single_color_count[0] = 51;
  // The block has just been released, so this run goes through the entry test again and refills
  // the hold.
  awb_single_color_heuristic(awb_.get());
  ASSERT_EQ(b.single_color_hold[0], 5);
  b.single_color_count[0] = 0;
  // Lux 500 is past both limits and selects step 10. 5 - 10 is limited to 0, not left negative,
  // which would miss the release test for 0.
  awb_->lux_idx = 500.0f;
  Start();
  awb_single_color_heuristic(awb_.get());
  EXPECT_EQ(b.single_color_hold[0], 0);
  EXPECT_EQ(b.single_color_active[0], 0);
  EXPECT_EQ(b.decision, AWB_D65);
}

TEST_F(SingleColorTest, TunedDecisionPastTheLightsKeepsTheIndex) {
  awb_bayer_struct_t& b = bayer();
  awb_->extended_tuning_enable = 1;
  b.scene_switch_tuning.hysteresis_bypass = 1;
  awb_single_color_type& blk = Block(0);
  blk.enable = 1;
  blk.mode = 0;
  // Exposure 120 is below 1000 and count 1 is above the zeroed threshold, so the block turns on in
  // one frame under the bypass.
  SetI64(&blk.exp_index, 1000);
  blk.gain_r = blk.gain_b = 1.0f;
  // Past the last light: the index must stay D65 while the point still moves to noon, as the gains
  // are 1.
  blk.decision = 99;
  b.single_color_count[0] = 1;
  InstallAwbLogCapture();
  awb_single_color_heuristic(awb_.get());
  EXPECT_EQ(b.decision, AWB_D65);
  ExpectPoint(NoonRg(), NoonBg());
  const auto log = TakeAwbLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "invalid tuning: single-colour decision 99");
}

TEST_F(SingleColorTest, InputParsingCountsFrames) {
  awb_input_params_type input{};
  // Compared relative to the starting count, so the test does not depend on what the set-up did
  // before.
  const int32_t before = bayer().frame_count;
  awb_bayer_parse_input_info(awb_.get(), &input);
  awb_bayer_parse_input_info(awb_.get(), &input);
  EXPECT_EQ(bayer().frame_count, before + 2);
  // The counter must stop at the maximum, since one more increment would overflow a signed 32-bit
  // value.
  bayer().frame_count = INT32_MAX;
  awb_bayer_parse_input_info(awb_.get(), &input);
  EXPECT_EQ(bayer().frame_count, INT32_MAX);
}

}  // namespace
}  // namespace awb_testing
