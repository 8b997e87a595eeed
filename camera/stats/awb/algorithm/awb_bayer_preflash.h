// Pre-flash handling of the white-balance decision: the LED and start points on LED frames, the
// LED line in the (rg, bg) grid and the pre-flash measurement of the regions near it, and the
// pre-flash zone counts.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_PREFLASH_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_PREFLASH_H_

#include "camera/stats/awb/awb_internal_control.h"

// The pre-flash tuning of the instance's tuning copy.
awb_preflash_tuning awb_bayer_preflash_tuning(const _awb_internal_control* awb);

// Counts a cell into every pre-flash zone that holds it strictly inside a box; returns 0.
int awb_bayer_check_stat_for_preflash_heuristic(_awb_internal_control* awb, int rg_idx, int bg_idx);
// LED frames: the start point (and, unsettled, the default LED point) of the pre-flash method,
// and of the enhanced method (which also takes the LED point and the zone counts before the flash).
void awb_bayer_set_led_gains_for_pre_flash(_awb_internal_control* awb);
void awb_bayer_set_led_gains_for_pre_flash_enhance(_awb_internal_control* awb);
// Start point from the LED point, else from last_wb, else (1, 1).
void awb_bayer_preflash_initial_position(_awb_internal_control* awb);
// Rasterises the segment (rg1, bg1)-(rg2, bg2) into led_line / led_line_len.
void awb_bayer_draw_led_line(_awb_internal_control* awb, float rg1, float bg1, float rg2, float bg2);
// Adds the screened regions near the inner points of led_line to the sums and the count.
void awb_bayer_search_led_line(_awb_internal_control* awb, float* sum_rg, float* sum_bg, int* count);
// The pre-flash measurement (pre-flash method; the legacy form re-reads the frame's grid) and the
// enhanced measurement.
void awb_bayer_handle_preflash(_awb_internal_control* awb, const q3a_core_bg_stats_type* stats);
void awb_bayer_handle_preflash_enhance(_awb_internal_control* awb);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_PREFLASH_H_
