// Decision history ring, temporal lock and temporal stability.
#include "camera/stats/awb/algorithm/awb_bayer_history.h"

#include <gtest/gtest.h>

#include "camera/stats/awb/awb_screening_test_support.h"

namespace awb_testing {
namespace {

// Drives the history ring with made-up frames and checks what the update, the temporal lock and
// the temporal stability leave behind. Frame() fills the frame state in the control block and
// calls the update, which writes one entry; the tests then compare that entry, the next position
// and the count. The temporal tests build on this: they reset the ring, set a dominant group, push
// one frame and run the lock or the stability on that frame's position. The result shows in a
// code, in the decision of the frame and in the stored entry, so the push has to come before the
// call under test.
class HistoryTest : public ScreeningTest {
 protected:
  void SetUp() override {
    ScreeningTest::SetUp();
    // A fatal failure in SetUp makes gtest skip the test body, so Entry() can index the ring
    // without its own null check.
    ASSERT_NE(awb_->awb_history, nullptr);
    ASSERT_GE(awb_->awb_history_buffer_size, 3u);
  }
  // A frame whose grey-world decision is `gw`, white-world decision `ww` (-1 for none) and final
  // decision `decision`.
  void Frame(int exp_index, int gw, int ww, int decision, int valid = 10) {
    awb_bayer_struct_t& b = bayer();
    awb_->exp_index = exp_index;
    // Tied to the exposure index so that both words identify the frame: exposure 321 gives 4321.
    awb_->color_temp = 4000 + exp_index;
    b.valid_stat_cnt = valid;
    b.gw_rg = 0.5f;
    b.gw_bg = 0.6f;
    b.gw_decision = gw;
    // With ww = -1 only this flag and the decision change. The white-world ratios below stay at
    // 0.7 and 0.8, so zeros in the entry show that the update looked at the flag and did not copy
    // stale values.
    b.white_valid = ww >= 0 ? 1 : 0;
    b.white_debug_rg = 0.7f;
    b.white_debug_bg = 0.8f;
    b.white_debug_decision = ww;
    b.decision = decision;
    // Differs from both the grey-world and the white-world ratios, so a mix-up of source fields
    // shows in the entry.
    b.decision_rg = 0.9f;
    b.decision_bg = 1.1f;
    awb_bayer_history_update(awb_.get());
  }
  const awb_history_entry_type& Entry(unsigned i) const { return awb_->awb_history[i]; }
};

TEST_F(HistoryTest, WritesEntryWithItsSourceFlagAndAdvances) {
  struct Case {
    int gw, ww, decision;
    int from_ww, from_gw, from_neither;
  };
  const Case cases[] = {
      {AWB_D65, AWB_A, AWB_D65, 0, 1, 0},  // decision equals the grey-world one
      {AWB_D65, AWB_A, AWB_A, 1, 0, 0},    // white-world one
      {AWB_D65, -1, AWB_H, 0, 0, 1},       // neither (no white-world result)
  };
  // Earlier flags of a reused entry never survive a rewrite.
  awb_history_entry_type& first = awb_->awb_history[0];
  // Entry 0 belongs to the grey-world case, which expects the other two flags to be 0. Presetting
  // all three proves that the update clears as well as sets.
  first.word[AWB_HIST_FROM_WW] = first.word[AWB_HIST_FROM_GW] = first.word[AWB_HIST_FROM_NEITHER] = 1;
  // There is no ring reset in this test: it relies on the base fixture leaving position and count
  // at 0, as both are compared with pos.
  unsigned pos = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(pos);
    Frame(100 + static_cast<int>(pos), c.gw, c.ww, c.decision);
    const awb_history_entry_type& e = Entry(pos);
    EXPECT_EQ(e.word[AWB_HIST_EXP_INDEX], 100 + static_cast<int>(pos));
    EXPECT_EQ(e.word[AWB_HIST_COLOR_TEMP], 4100 + static_cast<int>(pos));
    EXPECT_FLOAT_EQ(awb_history_float(e, AWB_HIST_GW_RG), 0.5f);
    EXPECT_FLOAT_EQ(awb_history_float(e, AWB_HIST_GW_BG), 0.6f);
    EXPECT_FLOAT_EQ(awb_history_float(e, AWB_HIST_WW_RG), c.ww >= 0 ? 0.7f : 0.0f);
    EXPECT_FLOAT_EQ(awb_history_float(e, AWB_HIST_WW_BG), c.ww >= 0 ? 0.8f : 0.0f);
    EXPECT_EQ(e.word[AWB_HIST_WW_DECISION], c.ww);
    EXPECT_EQ(e.word[AWB_HIST_GW_DECISION], c.gw);
    EXPECT_EQ(e.word[AWB_HIST_DECISION], c.decision);
    EXPECT_FLOAT_EQ(awb_history_float(e, AWB_HIST_DECISION_RG), 0.9f);
    EXPECT_FLOAT_EQ(awb_history_float(e, AWB_HIST_DECISION_BG), 1.1f);
    EXPECT_EQ(e.word[AWB_HIST_FROM_WW], c.from_ww);
    EXPECT_EQ(e.word[AWB_HIST_FROM_GW], c.from_gw);
    EXPECT_EQ(e.word[AWB_HIST_FROM_NEITHER], c.from_neither);
    EXPECT_EQ(e.word[AWB_HIST_WRITTEN], 1);
    ++pos;
    // Position and count move together only until the ring wraps; after that the count stays at
    // the size.
    EXPECT_EQ(awb_->awb_history_next_pos, pos);
    EXPECT_EQ(awb_->awb_history_count, pos);
  }
}

TEST_F(HistoryTest, FrameWithoutValidSamplesWritesOnlyItsThreeFields) {
  awb_util_reset_history(awb_.get());
  awb_history_entry_type before = Entry(0);
  // A nonzero start value makes the write of 0 to word 11 visible.
  before.word[AWB_HIST_ZERO] = 7;
  awb_->awb_history[0] = before;
  Frame(321, AWB_D65, AWB_A, AWB_A, /*valid=*/0);
  // Covers words 0 to 16, including word 10, which has no enumerator, so a stray write to it is
  // caught too.
  for (int w = 0; w < 17; ++w) {
    SCOPED_TRACE(w);
    if (w == AWB_HIST_EXP_INDEX) {
      EXPECT_EQ(Entry(0).word[w], 321);
    } else if (w == AWB_HIST_COLOR_TEMP) {
      EXPECT_EQ(Entry(0).word[w], 4321);
    } else if (w == AWB_HIST_ZERO) {
      EXPECT_EQ(Entry(0).word[w], 0);
    } else {
      EXPECT_EQ(Entry(0).word[w], before.word[w]);
    }
  }
  EXPECT_EQ(awb_->awb_history_next_pos, 0u);
  EXPECT_EQ(awb_->awb_history_count, 0u);
  EXPECT_EQ(bawb_history_find_last_pos(awb_.get()), 0u);
}

TEST_F(HistoryTest, LastPositionEmptyAfterOneUpdateAndAfterWrap) {
  awb_util_reset_history(awb_.get());
  EXPECT_EQ(bawb_history_find_last_pos(awb_.get()), 0u);
  Frame(10, AWB_D65, -1, AWB_D65);
  // The answer is 0 both for an empty ring and after the first frame, so a caller needs the count
  // to tell the two apart.
  EXPECT_EQ(bawb_history_find_last_pos(awb_.get()), 0u);
  const uint32_t size = awb_->awb_history_buffer_size;
  // Starts at 1 because one frame is already in. With a size of 5 the loop writes entries 1 to 4,
  // the next position wraps to 0 and the last position is 4.
  for (uint32_t i = 1; i < size; ++i) Frame(10 + static_cast<int>(i), AWB_D65, -1, AWB_D65);
  EXPECT_EQ(awb_->awb_history_next_pos, 0u);
  EXPECT_EQ(bawb_history_find_last_pos(awb_.get()), size - 1);
  EXPECT_EQ(Entry(size - 1).word[AWB_HIST_EXP_INDEX], 10 + static_cast<int>(size) - 1);
  // One frame past the wrap replaces the oldest entry, and the count no longer grows.
  Frame(99, AWB_D65, -1, AWB_D65);
  EXPECT_EQ(Entry(0).word[AWB_HIST_EXP_INDEX], 99);
  EXPECT_EQ(awb_->awb_history_count, size);
}

TEST_F(HistoryTest, SizeOneKeepsWritingEntryZero) {
  awb_util_reset_history(awb_.get());
  // Only the stated size shrinks. The buffer itself still has at least three entries, so reading
  // Entry(1) at the end is valid.
  awb_->awb_history_buffer_size = 1;
  for (int i = 0; i < 3; ++i) {
    Frame(50 + i, AWB_D65, -1, AWB_D65);
    EXPECT_EQ(Entry(0).word[AWB_HIST_EXP_INDEX], 50 + i);
    EXPECT_EQ(awb_->awb_history_next_pos, 0u);
    EXPECT_EQ(awb_->awb_history_count, 1u);
    EXPECT_EQ(bawb_history_find_last_pos(awb_.get()), 0u);
  }
  EXPECT_EQ(Entry(1).word[AWB_HIST_EXP_INDEX], -1);  // the reset value, never written
}

TEST_F(HistoryTest, NoBufferReadsAndWritesNothing) {
  awb_history_entry_type* buffer = awb_->awb_history;
  awb_->awb_history = nullptr;
  Frame(10, AWB_D65, -1, AWB_D65);
  // Both calls must return before they touch an entry; reading position 0 through the null pointer
  // would crash the test.
  awb_bayer_temporal_lock_unlock(awb_.get(), 0);
  awb_bayer_temporal_stability(awb_.get(), 0);
  EXPECT_EQ(awb_->awb_history_count, 0u);
  EXPECT_EQ(awb_->awb_history_next_pos, 0u);
  // Put back so that the fixture is torn down with the same pointer it was set up with.
  awb_->awb_history = buffer;
}

class TemporalTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    awb_util_reset_history(awb_.get());
    awb_temporal_type& t = bayer().temporal;
    // Clears counts, spreads and mean exposure, so each test starts from zeros and sets only what
    // it needs.
    t = awb_temporal_type{};
    // Only the first three groups get a lock, while the loop below enables stability for all of
    // them.
    for (int g = 0; g < 3; ++g) {
      t.lock_enable[g] = 1;
      t.lock_exp_limit[g] = 20;
    }
    for (int g = 0; g < AWB_TEMPORAL_GROUPS; ++g) {
      t.stability_enable[g] = 1;
      // Each average sits on the reference point of a light of its group, so a decision moved
      // there should be classified into that same group.
      t.ave_rg[g] = bayer().ref_rg[kGroupLight[g]];
      t.ave_bg[g] = bayer().ref_bg[kGroupLight[g]];
    }
    t.write_back = 1;
    // A marker that differs from the codes expected for an action (1 to 4). If it is still there
    // after the call, no action was taken.
    t.temporal_lock_code = -5;
    t.temporal_stability_code = -5;
  }
  static constexpr int kGroupLight[AWB_TEMPORAL_GROUPS] = {AWB_D65, AWB_F2, AWB_A, AWB_H};
  // One history entry with decision `decision` at exposure `exp`; returns its position.
  unsigned Push(int exp, int decision) {
    // No white-world result is given, so the final decision equals the grey-world one.
    Frame(exp, decision, -1, decision);
    return bawb_history_find_last_pos(awb_.get());
  }
  void Dominant(int g, int count = 6) {
    awb_temporal_type& t = bayer().temporal;
    // The others get 2 against the default 6, for example 2, 6, 2, 2, which leaves one clear
    // largest count.
    for (int o = 0; o < AWB_TEMPORAL_GROUPS; ++o) t.count[o] = 2;
    t.count[g] = count;
  }
};
// Before C++17 a static constexpr array that is indexed at run time needs this definition to link;
// since then it is redundant but allowed.
constexpr int TemporalTest::kGroupLight[AWB_TEMPORAL_GROUPS];

TEST_F(TemporalTest, DayLockPullsAnIndoorDecisionBackToDay) {
  const int outdoor = bayer().indoor_exp_index - 30;
  // The day lock needs both the mean and the entry's exposure below the indoor index; here both
  // are 30 below.
  bayer().temporal.mean_exp_index = outdoor;
  Dominant(AWB_TEMPORAL_DAY);
  const unsigned p = Push(outdoor, AWB_A);
  awb_bayer_temporal_lock_unlock(awb_.get(), p);
  EXPECT_EQ(bayer().temporal.temporal_lock_code, 1);
  EXPECT_EQ(bayer().decision, AWB_D65);
  EXPECT_FLOAT_EQ(bayer().decision_rg, bayer().ref_rg[AWB_D65]);
  // The lock rewrites the stored entry too, so later frames see the corrected decision in the
  // history.
  EXPECT_EQ(Entry(p).word[AWB_HIST_DECISION], AWB_D65);
  EXPECT_FLOAT_EQ(awb_history_float(Entry(p), AWB_HIST_DECISION_BG), bayer().ref_bg[AWB_D65]);
}

TEST_F(TemporalTest, LockConditionsEachBlock) {
  const int indoor = bayer().indoor_exp_index;
  struct Case {
    const char* name;
    int group;  // dominant group
    int mean_exp, entry_exp, decision, spread;
    bool tie;
    float ave_rg;
    int expected_code;
  };
  // The rows sit on the edges of the conditions: a spread of 20 equals the limit and still locks,
  // 21 does not. An exposure equal to the indoor index counts as indoors.
  const Case cases[] = {
      {"fluorescent indoors", AWB_TEMPORAL_FLUORESCENT, indoor, indoor, AWB_D65, 20, false, 0.0f, 2},
      {"A indoors", AWB_TEMPORAL_A, indoor + 5, indoor + 5, AWB_F2, 0, false, 0.0f, 3},
      {"fluorescent but mean outdoors", AWB_TEMPORAL_FLUORESCENT, indoor - 1, indoor, AWB_D65, 0, false,
       0.0f, -5},
      {"day but entry indoors", AWB_TEMPORAL_DAY, indoor - 1, indoor, AWB_A, 0, false, 0.0f, -5},
      {"spread past the limit", AWB_TEMPORAL_A, indoor, indoor, AWB_F2, 21, false, 0.0f, -5},
      {"equal largest counts", AWB_TEMPORAL_A, indoor, indoor, AWB_F2, 0, true, 0.0f, -5},
      {"decision already in the group", AWB_TEMPORAL_A, indoor, indoor, AWB_A, 0, false, 0.0f, -5},
      {"average of exactly 0.1 passes", AWB_TEMPORAL_A, indoor, indoor, AWB_F2, 0, false, 0.1f, 3},
      {"average of 0.0999 does not", AWB_TEMPORAL_A, indoor, indoor, AWB_F2, 0, false, 0.0999f, -5},
      {"code 21 is day: no lock from day", AWB_TEMPORAL_DAY, indoor - 9, indoor - 9, 21, 0, false, 0.0f,
       -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the fixture for each row, because a row changes counts, averages, ring and code.
    // References into the state have to be taken after this call.
    SetUp();
    awb_temporal_type& t = bayer().temporal;
    t.mean_exp_index = c.mean_exp;
    t.aec_exp_spread = c.spread;
    t.white_exp_spread = c.spread;
    Dominant(c.group);
    // Gives the next group the same count, wrapping past the last one, so no single group is
    // dominant.
    if (c.tie) t.count[(c.group + 1) % AWB_TEMPORAL_GROUPS] = t.count[c.group];
    // A zero in the table keeps the average from SetUp.
    if (c.ave_rg > 0.0f) t.ave_rg[c.group] = c.ave_rg;
    const unsigned p = Push(c.entry_exp, c.decision);
    awb_bayer_temporal_lock_unlock(awb_.get(), p);
    EXPECT_EQ(t.temporal_lock_code, c.expected_code);
    if (c.expected_code == -5) {
      EXPECT_EQ(bayer().decision, c.decision);
      EXPECT_EQ(Entry(p).word[AWB_HIST_DECISION], c.decision);
    }
  }
}

TEST_F(TemporalTest, StabilityRecentresAndWriteBackIsOptional) {
  struct Case {
    const char* name;
    int group, decision, write_back;
    bool tie;
    int expected_code;
  };
  const Case cases[] = {
      {"day", AWB_TEMPORAL_DAY, AWB_D50, 1, false, 1},
      {"code 21 is day", AWB_TEMPORAL_DAY, 21, 1, false, 1},
      {"fluorescent", AWB_TEMPORAL_FLUORESCENT, AWB_F1, 1, false, 2},
      {"A without write-back", AWB_TEMPORAL_A, AWB_A, 0, false, 3},
      {"H", AWB_TEMPORAL_H, AWB_H, 1, false, 4},
      {"decision outside the group", AWB_TEMPORAL_H, AWB_A, 1, false, -5},
      {"equal largest counts", AWB_TEMPORAL_DAY, AWB_D65, 1, true, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    awb_temporal_type& t = bayer().temporal;
    t.write_back = c.write_back;
    Dominant(c.group);
    if (c.tie) t.count[(c.group + 1) % AWB_TEMPORAL_GROUPS] = t.count[c.group];
    const unsigned p = Push(100, c.decision);
    awb_bayer_temporal_stability(awb_.get(), p);
    // In this table the code is the group index plus one, or the untouched marker.
    EXPECT_EQ(t.temporal_stability_code, c.expected_code);
    if (c.expected_code < 0) {
      EXPECT_EQ(bayer().decision, c.decision);
      continue;
    }
    EXPECT_FLOAT_EQ(bayer().decision_rg, t.ave_rg[c.group]);
    EXPECT_FLOAT_EQ(bayer().decision_bg, t.ave_bg[c.group]);
    // Stability may choose another light than the pushed one, so the check asks for the group and
    // not for the exact light.
    EXPECT_EQ(awb_temporal_group_of(bayer().decision), c.group);
    // Without write-back the frame's ratios still move, but the entry keeps the decision it was
    // pushed with.
    EXPECT_EQ(Entry(p).word[AWB_HIST_DECISION], c.write_back == 1 ? bayer().decision : c.decision);
  }
}

}  // namespace
}  // namespace awb_testing
