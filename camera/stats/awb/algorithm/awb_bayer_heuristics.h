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

// Largest squared grid distance of a sample from the simple grey-world point
// (compact_cluster_spread) and the nearest reference of that point (sgw_ref_distance,
// sgw_ref_decision). Returns 0.
int awb_bayer_compact_cluster_stat_process(_awb_internal_control* awb);
// The seven spread values of the samples (spread_max_distance, spread_*_var). Returns 0.
int awb_bayer_stat_distribution(_awb_internal_control* awb);
// Takes the simple grey-world point for a compact sample cloud, or rejects the frame when the cloud
// has no valid sample and lies far from the grey zone. Returns 1.
int awb_bayer_compact_cluster_heuristic(_awb_internal_control* awb);
// Cluster-weighted blend of point A (the current decision) and point B: weights (c1 x m1) x s6 x s0
// and (c2 x m2) x s4 x s2; both 0 rejects the frame. The decision becomes the nearest reference of
// the blended cell.
void awb_bayer_mixed_lighting_cluster_weight(_awb_internal_control* awb, int c1, int c2, int m1, int m2,
                                             float s6, float s4, float s0, float s2, int a_rg_idx,
                                             int a_bg_idx, float a_rg, float a_bg, int b_rg_idx,
                                             int b_bg_idx, float b_rg, float b_bg);
// Exposure-weighted blend over [lo, hi]: A at lo, B at hi, extrapolated outside; B alone when the
// cluster count c is not above s x the sample count. The decision becomes the nearest reference of
// the blended cell.
void awb_bayer_mixed_lighting_exp_weight(_awb_internal_control* awb, int lo, int hi, int c, float s,
                                         int a_rg_idx, int a_bg_idx, float a_rg, float a_bg,
                                         int b_rg_idx, int b_bg_idx, float b_rg, float b_bg);
// Outdoor heuristic gate: 0 on flash frames, else the result of the sub-zone form when
// subzone_outdoor_enable is set, of the basic form otherwise.
int awb_bayer_exposure_outdoor_heuristic(_awb_internal_control* awb);
// Bright scenes (exposure index at most the outdoor index): the day statistics' D50-weighted point
// blended toward noon by exposure, or the noon point without day statistics. 1 when it decided.
int awb_bayer_exposure_outdoor_heuristic_basic(_awb_internal_control* awb);
// Projects the green samples' average onto the daylight line through D65 and D50 (clamped to
// D50..D75) and takes it, or a share of it; 1 when it decided.
int awb_bayer_green_stat_proj(_awb_internal_control* awb);
// A bright frame dominated by extreme-blue samples brighter than the rest with day samples: runs the
// outdoor heuristic and returns 1.
int awb_bayer_extreme_blue_heuristic(_awb_internal_control* awb);
// Blue sky: the purple-sky guard on the decision, whole above the full share of extreme-blue
// samples, in part between the partial and the full share. Returns 1.
int awb_bayer_blue_sky_check(_awb_internal_control* awb);
// Outdoor, green and extreme-blue heuristics in turn; true when one decided.
bool awb_bayer_special_heuristics(_awb_internal_control* awb);
// Frames without a valid sample: green, extreme blue, a spread cloud (horizon, noon or rejection),
// a compact cloud bluer than D75 in a bright scene (outdoor), else the compact-cluster heuristic.
// Returns 0.
int awb_bayer_all_outlier_heuristic(_awb_internal_control* awb);
// Heuristics for a grey decision in the day, fluorescent, A and H groups, chosen by the white-world
// decision's group, the exposure index and the cluster populations. Only white_decision is read of
// the three arguments (exposure index, grey decision, white decision). Return true.
bool awb_bayer_awb_heuristics1(_awb_internal_control* awb, int exp_index, int grey_decision, int white_decision);
bool awb_bayer_awb_heuristics2(_awb_internal_control* awb, int exp_index, int grey_decision, int white_decision);
bool awb_bayer_awb_heuristics3(_awb_internal_control* awb, int exp_index, int grey_decision, int white_decision);
bool awb_bayer_awb_heuristics4(_awb_internal_control* awb, int exp_index, int grey_decision, int white_decision);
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
