// EEPROM white-balance calibration: scales the colour points and gain tables of a white-balance
// section (a private copy, before it is parsed) by the ratios between this camera module's
// measured white-balance ratios and the golden module's.
#ifndef CAMERA_STATS_AWB_AWB_EEPROM_CALIBRATION_H_
#define CAMERA_STATS_AWB_AWB_EEPROM_CALIBRATION_H_

#include <cstdint>

#include "camera/stats/awb/awb_tuning_section.h"

// The module's calibration, indexed by calibration light index 0 to 15.
struct wbcalib_data_t {
  float rg_ratio[16];
  float bg_ratio[16];
};

// The calibration light index of an entry's light type: 1 gives 3, 2 gives 2, any other 6.
int eeprom_calibration_light_index(uint32_t light_type);

// value / factor.
float wbgain_calibration(float value, float factor);

// The whole calibration. A light whose module or golden ratios, or whose factors, are not finite
// and positive is not calibrated (its points and tables stay as tuned and its stored factors are
// 1.0), with one error line; when no light has usable golden ratios nothing is changed.
void eeprom_whitebalance_calibration(awb_algo_struct_type* section, const wbcalib_data_t* module);

// The steps of the calibration, in the order it runs them after scaling the reference points and
// correcting the gain tables.
void eeprom_whitebalance_mlczone_calibration(awb_algo_struct_type* section,
                                             const wbcalib_data_t* module);
void eeprom_whitebalance_eoh_calibration(awb_algo_struct_type* section,
                                         const wbcalib_data_t* module);
void eeprom_eoh_light_type_calibration(awb_outdoor_special_type* record,
                                       const awb_algo_struct_type* section,
                                       const wbcalib_data_t* module);
void eeprom_whitebalance_sct_calibration(awb_algo_struct_type* section,
                                         const wbcalib_data_t* module);
void eeprom_whitebalance_extr_calibration(awb_algo_struct_type* section,
                                          const wbcalib_data_t* module);
void eeprom_whitebalance_pf_calibration(awb_algo_struct_type* section,
                                        const wbcalib_data_t* module);
void eeprom_whitebalance_store_calibration_factor(awb_algo_struct_type* section,
                                                  const wbcalib_data_t* module);

#endif  // CAMERA_STATS_AWB_AWB_EEPROM_CALIBRATION_H_
