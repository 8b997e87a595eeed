// Spectral-sensor white balance and the light-source index.
#ifndef CAMERA_STATS_AWB_ALGORITHM_SS_AWB_H_
#define CAMERA_STATS_AWB_ALGORITHM_SS_AWB_H_

#include "camera/stats/awb/awb_internal_control.h"

void ss_awb_init(_awb_internal_control* awb);
void ss_lsi_init(_awb_internal_control* awb);
// Per-frame start of the spectral-sensor weighting.
void ss_awb_frame_init(_awb_internal_control* awb);
// Spectral weight of the sample whose colour temperature is in cur_sample_cct.
float ss_awb_weight(_awb_internal_control* awb);
// Per-frame history of the spectral weighting and of the light-source index.
// Returns 1 when the sample was pushed, 0 when it was rejected.
int ss_awb_history_update(_awb_internal_control* awb);
void ss_lsi_history_update(_awb_internal_control* awb);
// The four steps of a push for ring entry pos: saturation flags, normalisation with the jump
// (convergence) flags, the ratios and the history averages.
int ss_awb_saturation(_awb_internal_control* awb, int pos);
int ss_awb_convergence(_awb_internal_control* awb, int pos);
int ss_factor_data_update(_awb_internal_control* awb, int pos);
void ss_awb_process_data(_awb_internal_control* awb, int pos);
// The light-source index target of the frame, or -1 when its sample cannot move the index.
int ss_compute_lsi(_awb_internal_control* awb);
// The sample test of the light-source index.
bool ss_lsi_IsGood(const awb_als_info* als);

#endif  // CAMERA_STATS_AWB_ALGORITHM_SS_AWB_H_
