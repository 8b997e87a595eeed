/*
 * Adapts a tuned white-balance section to one camera module by comparing the module's measured
 * ratios with the golden ratios stored in the section. Each light gets a red and a blue factor,
 * module ratio over golden ratio; colour points are multiplied by them and gain triples divided by
 * them. eeprom_whitebalance_calibration checks its input, corrects the reference points and gain
 * tables itself and then runs the step functions, which work out the same factors again from the
 * same two inputs. Everything is edited in place, so a second run on the same section would apply
 * the factors twice.
 */
#include "camera/stats/awb/awb_eeprom_calibration.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "camera/stats/awb/awb_log.h"

namespace {

constexpr int kLightCount = 16;
constexpr int kDaylightIndex = 6;

// Both tests are needed: infinity is greater than zero, so only isfinite rejects it, while zero
// and negative values are finite.
bool usable_ratio(float value) { return std::isfinite(value) && value > 0.0f; }

// Calibration factors of the 16 lights; a light that cannot be calibrated is not usable.
struct CalibrationFactors {
  float rgf[kLightCount];
  float bgf[kLightCount];
  bool usable[kLightCount];
};

// Red and blue stand or fall together: one bad ratio of the four makes the whole light unusable
// and leaves both factors at 1.0. With golden 0.5 and module 1.0 the factor is 2.0.
CalibrationFactors compute_factors(const awb_algo_struct_type* section,
                                   const wbcalib_data_t* module) {
  CalibrationFactors f;
  for (int i = 0; i < kLightCount; ++i) {
    const float golden_rg = section->calibration.golden_rg[i];
    const float golden_bg = section->calibration.golden_bg[i];
    f.usable[i] = false;
    f.rgf[i] = 1.0f;
    f.bgf[i] = 1.0f;
    if (!usable_ratio(golden_rg) || !usable_ratio(golden_bg) ||
        !usable_ratio(module->rg_ratio[i]) || !usable_ratio(module->bg_ratio[i])) {
      continue;
    }
    const float rgf = module->rg_ratio[i] / golden_rg;
    const float bgf = module->bg_ratio[i] / golden_bg;
    // Two usable ratios can still give an unusable quotient, since a float division may overflow
    // to infinity or underflow to zero, as 1e30 / 1e-30 does.
    if (!usable_ratio(rgf) || !usable_ratio(bgf)) continue;
    f.rgf[i] = rgf;
    f.bgf[i] = bgf;
    f.usable[i] = true;
  }
  return f;
}

void scale_point(float* rg, float* bg, const CalibrationFactors& f, int light) {
  if (!f.usable[light]) return;
  *rg *= f.rgf[light];
  *bg *= f.bgf[light];
}

void scale_point(awb_rg_bg_point* p, const CalibrationFactors& f, int light) {
  scale_point(&p->rg, &p->bg, f, light);
}

void scale_entry(awb_light_entry_type* e, const CalibrationFactors& f) {
  // The entry's light type is a tuning value, not an array index, so it has to be mapped before
  // the factors are looked up.
  scale_point(&e->rg, &e->bg, f, eeprom_calibration_light_index(e->light_type));
}

// r' = r / rgf, b' = b / bgf, then all three divided by the smallest of r', g, b'.
void correct_triple(awb_gain_triple_type* t, const CalibrationFactors& f, int light) {
  // A refused light returns before the normalisation, so its triple stays as tuned even when its
  // smallest gain is not 1.
  if (!f.usable[light]) return;
  const float r = wbgain_calibration(t->r, f.rgf[light]);
  const float b = wbgain_calibration(t->b, f.bgf[light]);
  // For {1.5, 1.0, 2.0} with rgf 2 and bgf 1, r is 0.75, b is 2.0 and m is 0.75, which gives about
  // {1, 1.33, 2.67}.
  const float m = std::min(std::min(r, t->g), b);
  if (!usable_ratio(m)) {
    // A table without a positive smallest gain cannot be normalised: keep it scaled only.
    t->r = r;
    t->b = b;
    return;
  }
  t->r = r / m;
  t->g = t->g / m;
  t->b = b / m;
}

}  // namespace

int eeprom_calibration_light_index(uint32_t light_type) {
  switch (light_type) {
    case 1:
      return 3;
    case 2:
      return 2;
    default:
      return kDaylightIndex;
  }
}

// Gains move against the ratios: a module that measures more red for a light needs less red gain.
// The factor is not checked here; the callers in this file first make sure the light is usable.
float wbgain_calibration(float value, float factor) { return value / factor; }

// Like the other steps it dereferences both pointers unchecked, so a direct caller must pass
// non-null ones.
void eeprom_whitebalance_mlczone_calibration(awb_algo_struct_type* section,
                                             const wbcalib_data_t* module) {
  const CalibrationFactors f = compute_factors(section, module);
  for (awb_zone_record_type& zone : section->mlc_zone) {
    scale_point(&zone.point, f, eeprom_calibration_light_index(zone.light_type));
  }
  for (awb_mlc_record_type& record : section->mlc_record) {
    for (awb_light_entry_type& entry : record.entry) scale_entry(&entry, f);
  }
}

// The section is read only for its golden ratios. The record may lie inside that same section,
// because the factors are complete before the first entry is written.
void eeprom_eoh_light_type_calibration(awb_outdoor_special_type* record,
                                       const awb_algo_struct_type* section,
                                       const wbcalib_data_t* module) {
  const CalibrationFactors f = compute_factors(section, module);
  for (awb_light_entry_type& entry : record->entry) scale_entry(&entry, f);
}

void eeprom_whitebalance_eoh_calibration(awb_algo_struct_type* section,
                                         const wbcalib_data_t* module) {
  for (awb_outdoor_special_type& record : section->outdoor_special) {
    eeprom_eoh_light_type_calibration(&record, section, module);
  }
  // The ninth record is a member of its own outside the array, so the loop above does not reach
  // it.
  eeprom_eoh_light_type_calibration(&section->outdoor_special9, section, module);
}

void eeprom_whitebalance_sct_calibration(awb_algo_struct_type* section,
                                         const wbcalib_data_t* module) {
  const CalibrationFactors f = compute_factors(section, module);
  for (awb_single_color_type& record : section->single_color.record) {
    for (awb_light_entry_type& entry : record.entry) scale_entry(&entry, f);
  }
}

void eeprom_whitebalance_extr_calibration(awb_algo_struct_type* section,
                                          const wbcalib_data_t* module) {
  const CalibrationFactors f = compute_factors(section, module);
  for (awb_light_entry_type& entry : section->extreme_entry) scale_entry(&entry, f);
}

void eeprom_whitebalance_pf_calibration(awb_algo_struct_type* section,
                                        const wbcalib_data_t* module) {
  const CalibrationFactors f = compute_factors(section, module);
  // The two enable switches are independent: each guards only the points of its own structure.
  if (section->preflash.enable != 0) {
    scale_point(&section->preflash.point16, f, kDaylightIndex);
    scale_point(&section->preflash.point24, f, kDaylightIndex);
    scale_point(&section->preflash.point40, f, kDaylightIndex);
    scale_point(&section->preflash.point48, f, kDaylightIndex);
  }
  if (section->flash.preflash_enable != 0) {
    scale_point(&section->flash.point40, f, kDaylightIndex);
    scale_point(&section->flash.point48, f, kDaylightIndex);
    for (auto& region : section->flash.preflash_region) {
      for (awb_light_entry_type& entry : region.entry) {
        // Region entries use the daylight factors whatever their light type says, so scale_entry
        // would be wrong here.
        scale_point(&entry.rg, &entry.bg, f, kDaylightIndex);
      }
    }
  }
}

void eeprom_whitebalance_store_calibration_factor(awb_algo_struct_type* section,
                                                  const wbcalib_data_t* module) {
  // Refused lights are stored as 1.0, so the table is completely overwritten and holds no stale
  // factor.
  const CalibrationFactors f = compute_factors(section, module);
  for (int i = 0; i < kLightCount; ++i) {
    section->calibration_factor[i].rg = f.rgf[i];
    section->calibration_factor[i].bg = f.bgf[i];
  }
}

void eeprom_whitebalance_calibration(awb_algo_struct_type* section, const wbcalib_data_t* module) {
  if (section == nullptr || module == nullptr) {
    AWB_LOG_ERROR("EEPROM calibration skipped: section %p, module data %p", section, module);
    return;
  }
  const CalibrationFactors f = compute_factors(section, module);
  bool any_golden = false;
  for (int i = 0; i < kLightCount; ++i) {
    any_golden = any_golden || (usable_ratio(section->calibration.golden_rg[i]) &&
                                usable_ratio(section->calibration.golden_bg[i]));
  }
  // Returns before the first write, so the stored factors keep their old content too. If golden
  // ratios are usable but all module ratios are bad, the run goes on, refuses each light and
  // stores 1.0.
  if (!any_golden) {
    AWB_LOG_ERROR("EEPROM calibration skipped: the tuning holds no usable golden ratios");
    return;
  }
  for (int i = 0; i < kLightCount; ++i) {
    if (!f.usable[i]) {
      AWB_LOG_ERROR(
          "EEPROM calibration of light %d refused: module ratios (%f, %f), golden ratios (%f, %f)",
          i, module->rg_ratio[i], module->bg_ratio[i], section->calibration.golden_rg[i],
          section->calibration.golden_bg[i]);
    }
  }

  // Here the array index is itself the light index, with no light type to map.
  for (int i = 0; i < kLightCount; ++i) scale_point(&section->reference_points[i], f, i);

  // Light index for each manual gain triple, in table order: triple 0 uses light 3, triple 3 uses
  // light 0.
  static constexpr int kManualGainLights[6] = {3, 6, 2, 0, 6, 6};
  for (int i = 0; i < 6; ++i) correct_triple(&section->manual_gains[i], f, kManualGainLights[i]);

  // These triples are divided but not normalised: green stays as tuned and the smallest gain may
  // move away from 1.
  if (section->gain_mapping_correction != 0 && f.usable[kDaylightIndex]) {
    for (awb_gain_triple_type& t : section->fixed_gain_mapping) {
      t.r = wbgain_calibration(t.r, f.rgf[kDaylightIndex]);
      t.b = wbgain_calibration(t.b, f.bgf[kDaylightIndex]);
    }
  }
  correct_triple(&section->default_initial_gains, f, kDaylightIndex);

  // The golden ratios must stay unwritten up to the end, because each step below derives its
  // factors from them again.
  eeprom_whitebalance_mlczone_calibration(section, module);
  eeprom_whitebalance_eoh_calibration(section, module);
  eeprom_whitebalance_sct_calibration(section, module);
  eeprom_whitebalance_extr_calibration(section, module);
  eeprom_whitebalance_pf_calibration(section, module);
  eeprom_whitebalance_store_calibration_factor(section, module);
}
