// Colour-correction matrix selection of the white-balance decision.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_CCM_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_CCM_H_

#include <cstdint>

#include "camera/stats/awb/awb_internal_control.h"

struct awb_get_ccm_info_type {
  int32_t color_temp;  // kelvin
  int32_t lux_index;
};

// Colour tables of the tuning (four tables of seven entries: indoor, outdoor, flash, and the indoor
// table under infrared-rich light that the light-source index blends in).
struct awb_ccm_table_entry_type {
  uint32_t cct;
  float matrix[9];
  float offset[3];
};
constexpr int kAwbCcmTableEntries = 7;
enum awb_ccm_table : int { AWB_CCM_INDOOR = 0, AWB_CCM_OUTDOOR = 1, AWB_CCM_FLASH = 2, AWB_CCM_INDOOR_IR = 3 };

// The matrix for a colour temperature and lux index; returns 1.
int awb_bayer_get_ccm(_awb_internal_control* awb, const awb_get_ccm_info_type* info);
// The flash (snapshot) matrix; returns 0.
int awb_bayer_get_flash_ccm(_awb_internal_control* awb);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_CCM_H_
