// Pre-flash handling and LED references of the white-balance decision.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_PREFLASH_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_PREFLASH_H_

#include "camera/stats/awb/awb_internal_control.h"

// Counts a cell into every pre-flash region that holds it strictly inside a box; returns 0.
int awb_bayer_check_stat_for_preflash_heuristic(_awb_internal_control* awb, int rg_idx, int bg_idx);
void awb_bayer_handle_preflash(_awb_internal_control* awb, const q3a_core_bg_stats_type* stats);
void awb_bayer_handle_preflash_enhance(_awb_internal_control* awb);
void awb_bayer_preflash_update_wb_gain_values(_awb_internal_control* awb, float* r, float* g, float* b);
void awb_bayer_preflash_update_wb_gain_values_enhance(_awb_internal_control* awb, float* r, float* g,
                                                      float* b);
void awb_bayer_set_led_gains_for_pre_flash(_awb_internal_control* awb);
void awb_bayer_set_led_gains_for_pre_flash_enhance(_awb_internal_control* awb);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_PREFLASH_H_
