// Face-assisted white balance.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_FACE_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_FACE_H_

#include "camera/stats/awb/awb_internal_control.h"

// (Re)initialises the face state of the extension record; returns 1.
int awb_bayer_face_init(_awb_internal_control* awb);
// Per-frame reset of the face measurement; returns 1.
int awb_bayer_face_frame_init(_awb_internal_control* awb);
// Measures the faces of the frame from the grid statistics with the frame's bit-depth shift and its
// red, blue and green channel minimums; returns 1.
int awb_bayer_face_stat_screening_pixel(_awb_internal_control* awb, const q3a_core_bg_stats_type* stats,
                                        unsigned shift, float r_min, float b_min, float g_min);
// Face weight of the sample whose colour temperature is in cur_sample_cct: stores it in face_weight
// and returns 1.0.
float awb_bayer_face_weight(_awb_internal_control* awb);
// Face-specific colour temperature of a grid cell below the horizon light.
float face_awb_cct_below_H(_awb_internal_control* awb, int rg_idx, int bg_idx);
// Records the frame's face measurement in the face history at the decision history's position.
int awb_bayer_face_history_update(_awb_internal_control* awb, int index);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_FACE_H_
