// Interim forms: both adjustments leave the gains as they are (factors 1.0).
#include "camera/stats/awb/algorithm/awb_bayer_triangle_adjust_gain.h"

void awb_process_compute_triangle_adjust_gain(_awb_internal_control*, float* r_factor, float* b_factor) {
  *r_factor = 1.0f;
  *b_factor = 1.0f;
}

void awb_calculate_ext_adjust_gain(_awb_internal_control*, float* r_factor, float* b_factor,
                                   unsigned int) {
  *r_factor = 1.0f;
  *b_factor = 1.0f;
}
