// Classification of a grid cell: nearest reference illuminant, refinement on the reference lines
// around it, colour temperature and locus position (cached per cell), and the illuminant weight of
// the classified cell for the current exposure.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_GRID_DISTANCE_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_GRID_DISTANCE_H_

#include "camera/stats/awb/awb_internal_control.h"

// Classifies cell (rg_idx, bg_idx): the smallest squared distance and the nearest light type.
// Returns 0; an index outside 0..240 logs an error, gives distance 999999 and light 16 and returns
// -1 without touching the state.
int awb_bayer_grid_sample_distance(_awb_internal_control* awb, awb_bayer_struct_t* bayer, int rg_idx,
                                   int bg_idx, int* distance, int* light);

// Line searches: the nearest inner point of one reference line. Always 0.
#define AWB_LINE_SEARCH_DECL(name)                                                                \
  int name(awb_bayer_struct_t* bayer, int rg_idx, int bg_idx, int* distance, int* label, float* cct, \
           int* position, int* weight_b, int* weight_a, int* col_a, int* col_b);
AWB_LINE_SEARCH_DECL(awb_bayer_search_day_line1)
AWB_LINE_SEARCH_DECL(awb_bayer_search_day_line2)
AWB_LINE_SEARCH_DECL(awb_bayer_search_day_line3)
AWB_LINE_SEARCH_DECL(awb_bayer_search_day_flo_line)
AWB_LINE_SEARCH_DECL(awb_bayer_search_flo_line)
AWB_LINE_SEARCH_DECL(awb_bayer_search_F_A_line)
AWB_LINE_SEARCH_DECL(awb_bayer_search_A_H_line)
#undef AWB_LINE_SEARCH_DECL

// Weight (0 or more) of the last classified cell for light type `light` at the current exposure.
int awb_bayer_illuminant_probability(_awb_internal_control* awb, int light);
// Fills illuminant_weight from the locus column of `light`. Returns 0.
int awb_weight_decision(_awb_internal_control* awb, int light);
// Locus column of a light type (35 for any type without its own column).
int awb_light_locus_column(int light);
// True when face-assisted white balance applies to this frame.
bool awb_face_assist_active(const _awb_internal_control* awb);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_GRID_DISTANCE_H_
