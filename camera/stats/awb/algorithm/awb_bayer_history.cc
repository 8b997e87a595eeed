// Decision history ring, temporal lock and temporal stability.
#include "camera/stats/awb/algorithm/awb_bayer_history.h"

#include <cstring>

#include "camera/stats/awb/algorithm/awb_bayer_face.h"
#include "camera/stats/awb/algorithm/awb_bayer_grid_distance.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/algorithm/ss_awb.h"

// Keeps a ring of past white-balance decisions and uses it to steady the current one. Each frame's
// exposure, candidate points and chosen decision go into the slot at the next position, which then
// advances. The two temporal passes take a slot index, read the group counts, averages and
// exposure spreads held in the shared control structure, and may move the live decision onto a
// group's average. Those statistics and the slot's exposure and decision must therefore be filled
// in before either pass runs.
float awb_history_float(const awb_history_entry_type& entry, int word) {
  float value;
  // The bits are copied unchanged, because an entry holds integers and floats in the same word
  // array; a numeric cast would turn 0.75 into 0.
  std::memcpy(&value, &entry.word[word], sizeof(value));
  return value;
}

void awb_history_set_float(awb_history_entry_type* entry, int word, float value) {
  std::memcpy(&entry->word[word], &value, sizeof(value));
}

// Unlisted values, including the -1 stored for a missing white decision, map to
// AWB_TEMPORAL_GROUPS. That is one past the last group, so it matches no group in the loops below
// and must not be used as an array index.
int awb_temporal_group_of(int light) {
  switch (light) {
    case 0: case 1: case 6: case 8: case 9: case 12: case 13: case 21:
      return AWB_TEMPORAL_DAY;
    case 3: case 4: case 7: case 14: case 15:
      return AWB_TEMPORAL_FLUORESCENT;
    case 2: case 10: case 11:
      return AWB_TEMPORAL_A;
    case 5:
      return AWB_TEMPORAL_H;
    default:
      return AWB_TEMPORAL_GROUPS;
  }
}

void awb_bayer_history_update(_awb_internal_control* awb) {
  // A zero size must return here, since it is the divisor of the modulo below.
  if (awb->awb_history == nullptr || awb->awb_history_buffer_size == 0) return;
  const awb_bayer_struct_t& bayer = awb->bayer;
  const uint32_t pos = awb->awb_history_next_pos % awb->awb_history_buffer_size;
  awb_history_entry_type& e = awb->awb_history[pos];
  e.word[AWB_HIST_EXP_INDEX] = awb->exp_index;
  e.word[AWB_HIST_ZERO] = 0;
  e.word[AWB_HIST_COLOR_TEMP] = static_cast<int32_t>(awb->color_temp);
  // Without valid statistics the position and count stay put, so the next update writes to this
  // same slot.
  if (bayer.valid_stat_cnt == 0) return;

  awb_history_set_float(&e, AWB_HIST_GW_RG, bayer.gw_rg);
  awb_history_set_float(&e, AWB_HIST_GW_BG, bayer.gw_bg);
  e.word[AWB_HIST_GW_DECISION] = bayer.gw_decision;
  if (bayer.white_valid == 1) {
    awb_history_set_float(&e, AWB_HIST_WW_RG, bayer.white_debug_rg);
    awb_history_set_float(&e, AWB_HIST_WW_BG, bayer.white_debug_bg);
    e.word[AWB_HIST_WW_DECISION] = bayer.white_debug_decision;
  } else {
    // Overwrites what an earlier lap of the ring may have left in this slot.
    awb_history_set_float(&e, AWB_HIST_WW_RG, 0.0f);
    awb_history_set_float(&e, AWB_HIST_WW_BG, 0.0f);
    e.word[AWB_HIST_WW_DECISION] = -1;
  }
  if (awb_face_assist_active(awb)) awb_bayer_face_history_update(awb, static_cast<int>(pos));
  if (awb->face_awb_mode != 1) {
    ss_awb_history_update(awb);
    ss_lsi_history_update(awb);
  }
  awb_history_set_float(&e, AWB_HIST_DECISION_RG, bayer.decision_rg);
  awb_history_set_float(&e, AWB_HIST_DECISION_BG, bayer.decision_bg);
  e.word[AWB_HIST_DECISION] = bayer.decision;
  // Only the flag that applies to this frame is set; the other two are cleared so a reused entry
  // never claims two sources.
  e.word[AWB_HIST_FROM_WW] = 0;
  e.word[AWB_HIST_FROM_GW] = 0;
  e.word[AWB_HIST_FROM_NEITHER] = 0;
  // Gray world is tested first, so it gets the credit when both candidates equal the final
  // decision.
  if (bayer.decision == e.word[AWB_HIST_GW_DECISION]) {
    e.word[AWB_HIST_FROM_GW] = 1;
  } else if (bayer.decision == e.word[AWB_HIST_WW_DECISION]) {
    e.word[AWB_HIST_FROM_WW] = 1;
  } else {
    e.word[AWB_HIST_FROM_NEITHER] = 1;
  }
  e.word[AWB_HIST_WRITTEN] = 1;
  // The count stops at the buffer size while the position wraps: with 4 slots, writing slot 3
  // makes the next position 0 and leaves the count at 4.
  if (awb->awb_history_count < awb->awb_history_buffer_size) ++awb->awb_history_count;
  awb->awb_history_next_pos = (pos + 1) % awb->awb_history_buffer_size;
}

// Steps back one slot from the next write position; with 8 slots, a next position of 0 gives 7. An
// empty ring also gives 0, so only the count tells the two cases apart.
unsigned bawb_history_find_last_pos(const _awb_internal_control* awb) {
  if (awb->awb_history_count == 0) return 0;
  if (awb->awb_history_next_pos == 0) return awb->awb_history_buffer_size - 1;
  return awb->awb_history_next_pos - 1;
}

namespace {

// The entry at `pos`, or null while the ring has no buffer or the index is past it.
awb_history_entry_type* history_entry(_awb_internal_control* awb, unsigned pos) {
  if (awb->awb_history == nullptr || pos >= awb->awb_history_buffer_size) return nullptr;
  return &awb->awb_history[pos];
}

// Group g's count is larger than every other group's count and its average is usable.
bool group_dominates(const awb_temporal_type& t, int g) {
  for (int o = 0; o < AWB_TEMPORAL_GROUPS; ++o) {
    // A tie disqualifies both groups, so counts of 5, 5, 1, 0 have no dominant group, and neither
    // do all zeros.
    if (o != g && t.count[g] <= t.count[o]) return false;
  }
  return t.ave_rg[g] >= 0.1f && t.ave_bg[g] >= 0.1f;
}

// Moves the decision onto group g's average and classifies it again.
void revise(_awb_internal_control* awb, awb_history_entry_type* e, int g) {
  awb_bayer_struct_t& bayer = awb->bayer;
  const awb_temporal_type& t = bayer.temporal;
  bayer.decision_rg = t.ave_rg[g];
  bayer.decision_bg = t.ave_bg[g];
  int rg_idx = 0;
  int bg_idx = 0;
  awb_bayer_float_to_grid_conversion(awb, bayer.decision_rg, bayer.decision_bg, &rg_idx, &bg_idx);
  int distance = 0;
  // Overwrites the live decision with the class found at the averaged point; the distance is not
  // used here.
  awb_bayer_grid_sample_distance(awb, &bayer, rg_idx, bg_idx, &distance, &bayer.decision);
  e->word[AWB_HIST_WRITTEN] = 1;
  // Unless write-back is 1, only the live decision changes and the entry keeps its original one
  // for later statistics.
  if (t.write_back == 1) {
    e->word[AWB_HIST_DECISION] = bayer.decision;
    awb_history_set_float(e, AWB_HIST_DECISION_RG, bayer.decision_rg);
    awb_history_set_float(e, AWB_HIST_DECISION_BG, bayer.decision_bg);
  }
}

}  // namespace

// Pulls an outlying decision into the dominant group when exposure agrees with that group. The
// lock code is written only when a lock happens, so otherwise it keeps its previous value.
void awb_bayer_temporal_lock_unlock(_awb_internal_control* awb, unsigned pos) {
  awb_history_entry_type* e = history_entry(awb, pos);
  if (e == nullptr) return;
  awb_bayer_struct_t& bayer = awb->bayer;
  awb_temporal_type& t = bayer.temporal;
  const int indoor = bayer.indoor_exp_index;
  for (int g = AWB_TEMPORAL_DAY; g <= AWB_TEMPORAL_A; ++g) {
    if (t.lock_enable[g] == 0 || !group_dominates(t, g)) continue;
    const bool day = g == AWB_TEMPORAL_DAY;
    const int entry_exp = e->word[AWB_HIST_EXP_INDEX];
    // Day needs both the mean and this entry's exposure index below the indoor threshold, the
    // other groups at or above it. With a threshold of 200, 199 suits day and 200 suits the
    // others.
    if (day ? t.mean_exp_index >= indoor : t.mean_exp_index < indoor) continue;
    if (day ? entry_exp >= indoor : entry_exp < indoor) continue;
    if (t.aec_exp_spread > t.lock_exp_limit[g] || t.white_exp_spread > t.lock_exp_limit[g]) continue;
    // An entry already in the group is left to the stability pass, which handles only members.
    if (awb_temporal_group_of(e->word[AWB_HIST_DECISION]) == g) continue;
    revise(awb, e, g);
    t.temporal_lock_code = g + 1;
  }
}

void awb_bayer_temporal_stability(_awb_internal_control* awb, unsigned pos) {
  awb_history_entry_type* e = history_entry(awb, pos);
  if (e == nullptr) return;
  awb_temporal_type& t = awb->bayer.temporal;
  for (int g = 0; g < AWB_TEMPORAL_GROUPS; ++g) {
    if (t.stability_enable[g] != 1 || !group_dominates(t, g)) continue;
    if (awb_temporal_group_of(e->word[AWB_HIST_DECISION]) != g) continue;
    revise(awb, e, g);
    // The offset of one keeps group 0 distinct from a code of 0.
    t.temporal_stability_code = g + 1;
  }
}
