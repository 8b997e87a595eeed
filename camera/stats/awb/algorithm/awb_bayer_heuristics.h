// Scene heuristics of the white-balance decision: the driver that runs them once per frame, the
// temporal summary of the decision history, the history's dominant white point with its filter of
// the white decision, and the A/H warm-up.
//
// The frame's trace codes (heuristic_id) are heuristic_code_first (driver), heuristic_code_second,
// ah_heuristic_code and heuristic_code_fourth (warm-up); a frame is rejected when
// decision_available is 0 (decision 16 at rg = bg = 1.0), and no_valid_stat marks a frame without
// valid samples.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_HEURISTICS_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_HEURISTICS_H_

#include "camera/stats/awb/awb_internal_control.h"

// heuristic_code_first values.
enum awb_heuristic_path : int {
  AWB_HEURISTIC_ALL_OUTLIER = 1,
  AWB_HEURISTIC_NO_VALID_REJECT = 2,
  AWB_HEURISTIC_SPECIAL = 3,
  AWB_HEURISTIC_FEW_VALID_REJECT = 4,
  AWB_HEURISTIC_COMPACT_CLUSTER = 5,
  AWB_HEURISTIC_DAY = 6,
  AWB_HEURISTIC_F = 7,
  AWB_HEURISTIC_A = 8,
  AWB_HEURISTIC_H = 9,
};

// Runs the scene heuristics after the grey and white decisions, feeds the history on frames
// without flash, computes the gains and fills frame_result. Returns 0.
int awb_bayer_awb_heuristics(_awb_internal_control* awb);
// Widens the six values the caller initialised (maximum and minimum exposure index, maximum and
// minimum luma, largest exposure-index step, largest luma step) over the exposure history ring.
void bawb_agw_aec_history_check(_awb_internal_control* awb, int* max_exp_index, int* min_exp_index,
                                int* max_luma, int* min_luma, int* max_exp_step, int* max_luma_step);
// Summarises the full decision history and runs the temporal lock and stability: 1, or -1 when it
// stops early (too short a history, or a frame without valid samples, which is rejected).
int awb_bayer_temporal_heuristics(_awb_internal_control* awb);
// Looks for the history's dominant white point (history_white; source 0 and decision -1: none).
void awb_bayer_find_dominant_white_in_history(_awb_internal_control* awb);
// Temporal filter of the white decision against the history's dominant white point; returns 1.
int awb_bayer_white_temp_filter_new2(_awb_internal_control* awb);
// Moves A and H decisions toward their reference points.
void awb_bayer_AH_warmup(_awb_internal_control* awb);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_HEURISTICS_H_
