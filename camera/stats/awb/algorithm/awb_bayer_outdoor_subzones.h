// Outdoor heuristic with sub-decision zones: starts from the weighted sample average, multiplies it
// by tuned gain pairs (the outdoor average) and recognises special outdoor scenes by the
// populations of the colour classes and of the outdoor colour zones.
//
// The outdoor special records are read through awb_outdoor_special_view: the sample-count band at
// bytes 160 and 164, the exposure fade band as two i64 at 168 and 176, the class-ratio band at 184
// and 188, the class-sum band at 200 and 204 (the f32 thresholds) and the gain pair at 208 and 212.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_OUTDOOR_SUBZONES_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_OUTDOOR_SUBZONES_H_

#include <cstdint>

#include "camera/stats/awb/awb_internal_control.h"

// The fields of an outdoor special record that the sub-zone heuristic reads.
struct awb_outdoor_special_view {
  int64_t count_low;
  int64_t count_high;
  int64_t fade_exp_start;
  int64_t fade_exp_end;
  float ratio_low;
  float ratio_high;
  float sum_low;
  float sum_high;
  float gain_r;
  float gain_b;
};
awb_outdoor_special_view awb_outdoor_special_fields(const awb_outdoor_special_adapter& record);

// The class sums of the frame: Sa, Sb plus the extra zone count as D (1 when 0), R = Sa / D. With
// `masked` Sa and Sb come from the tuned masks, else Sa is classes 6 to 18 and Sb classes 0 to 4.
struct awb_subzone_sums {
  int64_t sa;
  int64_t d;
  float r;
};
awb_subzone_sums awb_bayer_subzone_sums(const awb_bayer_struct_t& bayer, bool masked);

// The outdoor average: the weighted average point times the gains of stages A to D (class sum D
// measures stage D); heuristic_id[2] = 1. The decision index is left as it was.
void awb_bayer_calculate_outdoor_ave_ratio(_awb_internal_control* awb, float d);
// 1 when it set an outdoor decision with the average stages (extended mode) or the day statistics
// (legacy mode); 0 above the outdoor index and for the legacy special rules.
int awb_bayer_exposure_outdoor_heuristic_with_subdecision_zones(_awb_internal_control* awb);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_OUTDOOR_SUBZONES_H_
