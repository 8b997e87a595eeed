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
// Loads the front- or rear-camera parameter set that face_awb_mode chooses.
void awb_face_parameter_init(_awb_internal_control* awb);
// Fills the ideal white points of the six colour temperatures of cct_lut; returns 1.0.
float awb_bayer_face_ideal_rgbg_lut(_awb_internal_control* awb);
// Builds the frame's face boxes and the per-region face index map.
void awb_set_fd_stat_index_map(_awb_internal_control* awb, const q3a_core_bg_stats_type* stats);
// The face-to-light colour-temperature step and the ideal white point the face implies; return 1.
int awb_bayer_face_cct_interval(_awb_internal_control* awb);
int awb_bayer_cct_estimation_face(_awb_internal_control* awb);
// Pulls the frame decision towards the ideal face point when the statistics are not trustworthy;
// returns 1.
int awb_bayer_face_awb_heuristic(_awb_internal_control* awb);
// Sums the face history (entry `index`, and the older half from recent_start); returns 1.
int awb_bayer_face_temporal_heuristic1(_awb_internal_control* awb, int index);
// Chooses face_cct for the next frame from the history sums; returns 1.
int awb_bayer_face_temporal_heuristic2(_awb_internal_control* awb);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_FACE_H_
