// Main-flash white-balance gains of the white-balance decision: the snapshot gains after the
// pre-flash method and after the enhanced method, the flash gain tables with their selection and
// mix, and the exposure-indexed gain-pair blend of the outdoor heuristics.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_FLASH_GAIN_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_FLASH_GAIN_H_

#include "camera/stats/awb/awb_chromatix_wrapper.h"
#include "camera/stats/awb/awb_internal_control.h"

// The main-flash gain tuning and flash gain table k (0 to 3) of the instance's tuning copy.
awb_flash_gain_tuning awb_bayer_flash_gain_tuning(const _awb_internal_control* awb);
void awb_bayer_flash_gain_table(const _awb_internal_control* awb, int k, float (*out)[5]);

// Snapshot gains after the pre-flash method and after the enhanced method.
void awb_bayer_preflash_update_wb_gain_values(_awb_internal_control* awb, float* r, float* g, float* b);
void awb_bayer_preflash_update_wb_gain_values_enhance(_awb_internal_control* awb, float* r, float* g,
                                                      float* b);
// Copies the two flash gain tables of the key (kind 0 flash_cct, 1 sample_cct) into
// cur_flash_gain_table; the index 0 to 6 and, for kind 0, the mean of the two tables' last-row
// thresholds. Returns 0.
int awb_bayer_flash_select_gain_table(_awb_internal_control* awb, int key_kind, float* threshold, int* index);
// The four values of the current tables for the sensitivity ratio s1 / s0 (blended between the two
// tables on the odd indices by flash_cct); of one table for the _init form.
int awb_bayer_calculate_flash_gain_mix_ratio(_awb_internal_control* awb, float* e1, float* e2, float* e3,
                                             float* e4, int index);
int awb_bayer_calculate_flash_gain_mix_ratio_init(_awb_internal_control* awb, float* e1, float* e2, float* e3,
                                                  float* e4, const float (*table)[5]);
// The gain pair of the record's exposure-index band, faded toward 1.0 past its fade band unless
// no_fade is set.
void awb_bayer_interpolate_adjust_gain(_awb_internal_control* awb, awb_outdoor_special_adapter record, float* r,
                                       float* b, int no_fade);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_FLASH_GAIN_H_
