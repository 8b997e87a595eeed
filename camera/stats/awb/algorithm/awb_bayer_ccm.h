// Colour-correction matrix selection of the white-balance decision: outdoor and indoor (F and D
// family) matrices by colour temperature and exposure index, the low-light blend and the torch.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_CCM_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_CCM_H_

#include <cstdint>

#include "camera/stats/awb/awb_internal_control.h"

struct awb_get_ccm_info_type {
  int32_t color_temp;  // kelvin
  int32_t exp_index;
};

// The selection for a request into the current matrix (ccm, ccm_offset), its request values
// (ccm_request_cct, ccm_request_lux) and, while the LED is off, the ambient matrix (ccm_nf);
// returns 1.
int awb_bayer_get_ccm(_awb_internal_control* awb, const awb_get_ccm_info_type* info);
int awb_bayer_get_outdoor_CCMs(_awb_internal_control* awb, const awb_get_ccm_info_type* info,
                               chromatix_color_correction_adapter* out);
int awb_bayer_get_indoor_CCMs(_awb_internal_control* awb, const awb_get_ccm_info_type* info,
                              float lsi_weight, chromatix_color_correction_adapter* out);
int awb_bayer_get_indoor_CCMs_F(_awb_internal_control* awb, const awb_get_ccm_info_type* info,
                                chromatix_color_correction_adapter* out);
int awb_bayer_get_indoor_CCMs_D(_awb_internal_control* awb, const awb_get_ccm_info_type* info,
                                chromatix_color_correction_adapter* out);
// out = b + t (a - b) per element (offsets truncated toward zero); the byte comes from a. The
// output may be a or b.
void awb_bayer_ccm_interpolate(const chromatix_color_correction_adapter* a,
                               const chromatix_color_correction_adapter* b,
                               chromatix_color_correction_adapter* out, float t);
// Diagonal (c - 1) s + 1, the others c s, offsets k s; the output's byte is left as it was.
void awb_bayer_util_color_correct_saturation(const chromatix_color_correction_adapter* in,
                                             chromatix_color_correction_adapter* out, float s);
// The selection tuning of the tuning copy.
awb_ccm_selection_tuning awb_bayer_ccm_tuning(const _awb_internal_control* awb);

// Main-flash correction record k (0 to 4) of the tuning.
awb_flash_correction_record awb_bayer_flash_correction(const _awb_internal_control* awb, int k);
// The flash (snapshot) matrix into ccm_snapshot by the pre-flash, enhanced, dual-LED or
// single-LED method; returns 0. Missing sensitivity data or a result that is not finite gives the
// ambient matrix.
int awb_bayer_get_flash_ccm(_awb_internal_control* awb);
int awb_bayer_get_pre_flash_ccm(_awb_internal_control* awb);
int awb_bayer_get_pre_flash_ccm_enhance(_awb_internal_control* awb);
int awb_bayer_get_dual_flash_ccm(_awb_internal_control* awb);
int awb_bayer_get_single_flash_ccm(_awb_internal_control* awb);
// The flash matrix (entry 0) for a sensitivity ratio into led_flash_ccm.
int awb_bayer_calculate_current_flash_ccm(_awb_internal_control* awb, float ratio);
// The enhanced tables by flash_cct into cur_flash_ccm_table; the index 0 to 6.
int awb_bayer_flash_select_ccm_table(_awb_internal_control* awb, int* index);
int awb_bayer_calculate_flash_ccm_mix_ratio(_awb_internal_control* awb, float* saturation, float* mix,
                                            int index);
int awb_bayer_calculate_flash_ccm_mix_ratio_init(_awb_internal_control* awb, float* saturation,
                                                 float* mix, const float (*table)[3]);
awb_flash_ccm_tuning awb_bayer_flash_ccm_tuning(const _awb_internal_control* awb);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_CCM_H_
