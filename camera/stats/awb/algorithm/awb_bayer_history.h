// Decision history of the white-balance algorithm: the ring of recent frames, the temporal lock
// and the temporal stability.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_HISTORY_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_HISTORY_H_

#include "camera/stats/awb/awb_internal_control.h"

// Words of a history entry.
enum awb_history_word : int {
  AWB_HIST_GW_RG = 0,
  AWB_HIST_GW_BG = 1,
  AWB_HIST_WW_RG = 2,
  AWB_HIST_WW_BG = 3,
  AWB_HIST_DECISION_RG = 4,
  AWB_HIST_DECISION_BG = 5,
  AWB_HIST_EXP_INDEX = 6,
  AWB_HIST_FROM_WW = 7,
  AWB_HIST_FROM_GW = 8,
  AWB_HIST_FROM_NEITHER = 9,
  AWB_HIST_ZERO = 11,
  AWB_HIST_WRITTEN = 12,
  AWB_HIST_WW_DECISION = 13,
  AWB_HIST_GW_DECISION = 14,
  AWB_HIST_DECISION = 15,
  AWB_HIST_COLOR_TEMP = 16,
};

// Float view of a history word.
float awb_history_float(const awb_history_entry_type& entry, int word);
void awb_history_set_float(awb_history_entry_type* entry, int word, float value);

// Appends the frame's decision to the history ring. A frame without valid samples writes only its
// exposure index, word 11 and colour temperature and does not advance the ring. Nothing is read or
// written while the ring has no buffer.
void awb_bayer_history_update(_awb_internal_control* awb);
// Index of the most recent entry (0 while the history is empty).
unsigned bawb_history_find_last_pos(const _awb_internal_control* awb);
// Pulls a decision that left the dominant group back into it when the exposure has been steady.
void awb_bayer_temporal_lock_unlock(_awb_internal_control* awb, unsigned pos);
// Re-centres a decision that stayed in the dominant group onto the group's average.
void awb_bayer_temporal_stability(_awb_internal_control* awb, unsigned pos);
// Temporal group of a light type (AWB_TEMPORAL_GROUPS for a type in no group).
int awb_temporal_group_of(int light);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_HISTORY_H_
