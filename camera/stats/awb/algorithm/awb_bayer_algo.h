// Per-frame driver of the white-balance decision: input parsing, the AEC history, the decision
// run, the LED (flash-off) reference and the convergence record.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_ALGO_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_ALGO_H_

#include "camera/stats/awb/algorithm/awb_bayer_struct.h"
#include "camera/stats/awb/awb_internal_control.h"

void awb_bayer_parse_input_info(_awb_internal_control* awb, const awb_input_params_type* input);
void awb_bayer_aec_history_update(_awb_internal_control* awb);
// Skips the frame or runs the decision; always 0.
int awb_bayer_algo_execute(_awb_internal_control* awb, const q3a_core_bg_stats_type* stats);
int awb_bayer_algo_run(_awb_internal_control* awb, const q3a_core_bg_stats_type* stats);
awb_frame_result_type awb_bayer_run_AWB_with_bayer3A_stat(_awb_internal_control* awb,
                                                          const q3a_core_bg_stats_type* stats);
awb_frame_result_type awb_bayer_run_AWB_with_bayer3A_stat_for_OLCM(_awb_internal_control* awb,
                                                                   const q3a_core_bg_stats_type* stats);
void awb_bayer_set_led_gains(_awb_internal_control* awb, float r, float g, float b);
void awb_compute_covergence(_awb_internal_control* awb);

// Frame skip: 1 skips the frame; counts the frame.
int is_frame_to_skip(_awb_internal_control* awb);
// Chooses the frames to skip after a decision run from the decision's gains.
void awb_bayer_configure_frame_skip(_awb_internal_control* awb, float r, float g, float b);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_ALGO_H_
