// Extreme scenes of the white-balance decision: low light, extreme low and extreme high colour
// temperature. Each recognises its scene by tuned class sums and feeds a hysteresis window
// (channels 8 and 9 high colour temperature, 10 low, 11 low light), then sets a tuned decision.
// heuristic_id[3] (heuristic_code_fourth): 17 and 18 high colour temperature modes A and B, 19 low,
// 20 low light.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_EXTREME_SCENE_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_EXTREME_SCENE_H_

#include "camera/stats/awb/awb_internal_control.h"

// Low light, then low, then high colour temperature, each when its switch is set.
void awb_extreme_environment_heuristic(_awb_internal_control* awb);
// From the 31st frame (at once with the bypass): a dark frame with few valid samples near H enters
// the low-light window; the mode holds while the window's share is above lowlight_ratio_high.
void awb_extreme_lowlight_heuristic(_awb_internal_control* awb);
// The low colour-temperature parameters of the frame, interpolated by the lux index between the
// four anchors of the table (low_cct_current).
void awb_extr_low_cct_initial_table_decision(_awb_internal_control* awb);
// A frame warmer than H with enough low colour-temperature samples: H times the target gain, and
// the colour temperature of the frame reported as 2300 K.
void awb_extreme_low_cct_heuristic(_awb_internal_control* awb);
// Mode A (a D75 target) or B (the high-CCT average as target) by four class sums, blended in by
// exposure and lux index.
void awb_extreme_high_cct_heuristic(_awb_internal_control* awb);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_EXTREME_SCENE_H_
