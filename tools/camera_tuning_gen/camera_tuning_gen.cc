#include "tools/camera_tuning_gen/camera_tuning_gen.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace camera_tuning_gen {
namespace {

// A reproducible value in [-1, 1] for (seed, key): integer hashing only, so every machine
// produces the same numbers.
double jitter(uint32_t seed, uint32_t key) {
  uint32_t h = seed * 0x9E3779B9u + key * 0x85EBCA6Bu + 0x632BE5ABu;
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  return static_cast<double>(h >> 8) / 8388607.5 - 1.0;
}

// Per-sensor colour response: the sensors differ in their red and blue sensitivity.
struct SensorResponse {
  double rg_scale;
  double bg_scale;
};

SensorResponse sensor_response(const std::string& library) {
  if (library == "imx355") return {1.04, 0.97};
  if (library == "default") return {1.00, 1.00};
  return {0.98, 1.02};
}

// The daylight-to-incandescent locus of a sensor: ratios as smooth functions of the reciprocal
// colour temperature (mired), from 7500 K (blue) to 2300 K (red).
awb_rg_bg_point locus_point(double cct, const SensorResponse& sensor, double variation) {
  const double t = (1e6 / cct - 1e6 / 7500.0) / (1e6 / 2300.0 - 1e6 / 7500.0);
  const double rg = (0.42 + 0.53 * t + 0.04 * t * (1.0 - t)) * sensor.rg_scale * (1.0 + variation);
  const double bg = (0.82 - 0.49 * t - 0.05 * t * (1.0 - t)) * sensor.bg_scale * (1.0 - variation);
  return {static_cast<float>(rg), static_cast<float>(bg)};
}

// Fluorescent lights lie on the green side of the locus (lower R/G and B/G).
awb_rg_bg_point green_side(awb_rg_bg_point p, double amount) {
  return {static_cast<float>(p.rg * (1.0 - amount)), static_cast<float>(p.bg * (1.0 - amount))};
}

// Colour temperature and kind of the 16 reference illuminants (light type order).
struct ReferenceLight {
  double cct;
  double green_offset;  // 0 for lights on the locus
};
constexpr ReferenceLight kReferenceLights[16] = {
    {6500, 0.0},   // D65
    {7500, 0.0},   // D75
    {2850, 0.0},   // A
    {4100, 0.07},  // F1
    {4150, 0.11},  // F2
    {2300, 0.0},   // H
    {5000, 0.0},   // D50
    {3000, 0.08},  // custom F
    {5500, 0.0},   // Noon (moved off the D65-D50 line below)
    {6000, 0.0},   // custom day
    {3200, 0.0},   // custom A
    {2600, 0.0},   // custom A2
    {5800, 0.0},   // custom day 1
    {7000, 0.0},   // custom day 2
    {3500, 0.09},  // custom F1
    {5200, 0.10},  // custom F2
};

awb_gain_triple_type gains_of(awb_rg_bg_point p) {
  // R = 1 / rg, G = 1, B = 1 / bg, scaled so that the smallest gain is 1.
  double r = 1.0 / p.rg, g = 1.0, b = 1.0 / p.bg;
  const double m = std::fmin(std::fmin(r, g), b);
  return {static_cast<float>(r / m), static_cast<float>(g / m), static_cast<float>(b / m)};
}

awb_light_entry_type entry(awb_rg_bg_point p, uint32_t light_type, uint32_t p0, uint32_t p1) {
  return {p.rg, p.bg, p0, p1, light_type};
}

void put_floats(uint8_t* block, const float* values, size_t count) {
  std::memcpy(block, values, count * sizeof(float));
}

}  // namespace

const float* split_ratios(const awb_algo_struct_type& s) {
  return reinterpret_cast<const float*>(s.block848);
}

awb_generated_thresholds thresholds(const awb_algo_struct_type& s) {
  return {s.words1792[0], s.words1792[1], s.words1792[2], s.words1792[3], s.words1792[4]};
}

awb_ccm_selection_tuning ccm_selection(const awb_algo_struct_type& s) {
  awb_ccm_selection_tuning t;
  std::memcpy(&t, s.block6448 + kAwbCcmSelectionByte, sizeof(t));
  return t;
}

const float* gain_adjust_r(const awb_algo_struct_type& s) {
  return reinterpret_cast<const float*>(s.block16748);
}

const float* gain_adjust_b(const awb_algo_struct_type& s) {
  return reinterpret_cast<const float*>(s.block16748) + 7;
}

const std::vector<LibrarySpec>& library_specs() {
  static const std::vector<LibrarySpec> specs = {
      {"imx363", 11, 3},
      {"imx355", 5, 2},
      {"default", 4, 2},
  };
  return specs;
}

std::vector<ChromatixBlobSpec> chromatix_blob_specs() {
  std::vector<ChromatixBlobSpec> specs;
  uint32_t library_index = 0;
  for (const LibrarySpec& library : library_specs()) {
    ++library_index;
    for (int row = 0; row < library.chromatix_rows; ++row) {
      specs.push_back({library.name, row, library_index * 1000u + static_cast<uint32_t>(row)});
    }
  }
  return specs;
}

void generate_awb_section(const ChromatixBlobSpec& spec, awb_algo_struct_type* s) {
  std::memset(s, 0, sizeof(*s));
  const uint32_t seed = spec.seed;
  uint32_t key = 0;
  auto vary = [&](double amplitude) { return amplitude * jitter(seed, ++key); };
  // Values added after the first tunings were recorded draw from their own keys, so that the
  // earlier values keep their draws.
  uint32_t later_key = 1u << 20;
  auto vary_later = [&](double amplitude) { return amplitude * jitter(seed, ++later_key); };
  const SensorResponse sensor = sensor_response(spec.library);
  const double mode_variation = vary(0.008);

  // Reference points along the locus; fluorescent points offset to the green side; Noon a little
  // to the magenta side of the D65-D50 line, so that day line 3 lies off day line 2.
  awb_rg_bg_point ref[16];
  for (int i = 0; i < 16; ++i) {
    const ReferenceLight& light = kReferenceLights[i];
    ref[i] = locus_point(light.cct, sensor, mode_variation);
    if (light.green_offset > 0) ref[i] = green_side(ref[i], light.green_offset + vary(0.005));
  }
  ref[8].bg = static_cast<float>(ref[8].bg * 1.04);
  std::memcpy(s->reference_points, ref, sizeof(ref));

  // Gains of the fixed mapping and the manual modes (fluorescent, daylight, incandescent, D65,
  // cloudy, LED), the default initial gains and colour temperature.
  s->fixed_gain_mapping[0] = gains_of(ref[6]);
  s->fixed_gain_mapping[1] = gains_of(ref[0]);
  s->manual_gains[0] = gains_of(ref[3]);
  s->manual_gains[1] = gains_of(ref[6]);
  s->manual_gains[2] = gains_of(ref[2]);
  s->manual_gains[3] = gains_of(ref[0]);
  s->manual_gains[4] = gains_of(ref[13]);
  const double led_cct = 5600 + vary(200);
  const awb_rg_bg_point led = locus_point(led_cct, sensor, 0.0);
  s->manual_gains[5] = gains_of(led);
  s->default_initial_gains = gains_of(ref[6]);
  s->default_cct = 5000;
  s->gain_mapping_correction = 1;

  // Split ratios of the seven reference lines.
  float split[kReferenceLineCount];
  for (int i = 0; i < kReferenceLineCount; ++i) {
    split[i] = static_cast<float>(0.5 + vary(0.15));
  }
  put_floats(s->block848, split, kReferenceLineCount);

  // Exposure and lux thresholds (a smaller exposure index is a brighter scene).
  s->words1792[0] = 300 + static_cast<uint32_t>(vary(10) + 10);
  s->words1792[1] = 180 + static_cast<uint32_t>(vary(10) + 10);
  s->words1792[2] = 200;
  s->words1792[3] = 320;
  s->words1792[4] = 360;

  // Outlier distances (grid units) for the outdoor, indoor and low-light zones.
  for (int zone = 0; zone < 3; ++zone) {
    awb_outlier_distance_type& d = s->outlier_distance[zone];
    const int widen = zone * 6;
    const int32_t base[7] = {20, 28, 22, 24, 20, 26, 18};
    for (int i = 0; i < 7; ++i) d.distance[i] = base[i] + widen + static_cast<int32_t>(vary(2));
    d.day_zone_base_distance[0] = 12 + widen;
    d.day_zone_base_distance[1] = 18 + widen;
    d.a_h_cluster_left_distance = 15 + widen;
    d.outlier_adjust_enable = 1;
  }
  // The outlier adjustment on: the outdoor record up to the outdoor index, blended into the indoor
  // record up to the indoor index, then by lux index into the low-light record over 360 to 430.
  s->words1792[kAwbOutlierAdjustWord] = 1;
  const int64_t outlier_thresholds[5] = {s->words1792[1], s->words1792[0], 0, 360, 430};
  std::memcpy(s->block1840 + sizeof(s->block1840) - sizeof(outlier_thresholds), outlier_thresholds,
              sizeof(outlier_thresholds));
  // Low light on: the distances widen by up to 4 cells from exposure index 330 to 450, the green
  // zone stays; the per-light gain factors blend over three neutral tables (300 to 420).
  s->screening_flag = 1;
  awb_lowlight_adjust_tuning_type lowlight_adjust{};
  const float distance_offsets[6] = {0.0f, 0.0f, 1.0f, 2.0f, 3.0f, 4.0f};
  for (int k = 0; k < 6; ++k) lowlight_adjust.lowlight_table[k] = {330 + 24 * k, 0.0f, 0.0f, distance_offsets[k]};
  lowlight_adjust.gain_adj_table_fixed = 0;
  const int64_t gain_adj_exp[4] = {340, 300, 380, 420};
  std::memcpy(lowlight_adjust.gain_adj_exp, gain_adj_exp, sizeof(gain_adj_exp));
  std::memcpy(s->block5668 + kAwbLowlightAdjustByte, &lowlight_adjust, sizeof(lowlight_adjust));
  for (auto& table : s->table1168) {
    const float one = 1.0f;
    for (awb_item8_type& factor : table) {
      std::memcpy(&factor.word[0], &one, 4);
      std::memcpy(&factor.word[1], &one, 4);
    }
  }
  // Green samples at least 4 cells from the fluorescent points (the distance squared); green
  // thresholds 5 % of the samples outdoors and 10 % indoors.
  s->green_words5080[kAwbGreenMinDistanceWord] = 16;
  s->green_words5080[kAwbGreenThrOutdoorWord] = 5;
  s->green_words5080[kAwbGreenThrIndoorWord] = 10;
  // The front camera (imx355) takes the front-camera face parameters and the extended forms of the
  // tests; the rear cameras the rear-camera face set.
  const bool front = spec.library == "imx355";
  s->heuristics_value[kAwbFaceModeValue] = front ? 1u : 2u;
  s->heuristics_value[kAwbExtendedTuningValue] = front ? 1u : 0u;

  // Illuminant weight table: per exposure zone, weights rising along the locus positions. The
  // weights are whole numbers (the decision works on integer weights; 100 is the full weight).
  for (int row = 0; row < 13; ++row) {
    awb_weight_row_type& w = s->weight_table[row];
    w.exp_index = 30 * row;
    const double floor = 0.35 + 0.02 * row;
    for (int p = 0; p < 38; ++p) {
      w.weight[p] = static_cast<float>(std::lround(100.0 * (floor + (1.0 - floor) * p / 37.0)));
    }
  }

  // History, scale count and calibration.
  s->history_size = 8 + static_cast<uint32_t>(vary(4) + 4);
  s->scale_count = 1u << (seed % 3);
  s->calibration.enable = 1;
  for (int i = 0; i < 16; ++i) {
    s->calibration.golden_rg[i] = ref[i].rg;
    s->calibration.golden_bg[i] = ref[i].bg;
    s->calibration.values[i] = 1.0f;
    s->dualcam_golden_rg[i] = ref[i].rg;
    s->dualcam_golden_bg[i] = ref[i].bg;
  }

  // Colour matrices: near identity with mild saturation (rows sum to 1), stronger indoors. The
  // saturations are drawn as for the first tunings' four tables of seven (indoor, outdoor, flash,
  // infrared-rich indoor without a draw), so that the values generated after them keep their
  // draws; the selection's tables take them by slot.
  double sat[4][7];
  for (int table = 0; table < 4; ++table) {
    for (int k = 0; k < 7; ++k) sat[table][k] = 0.18 + 0.03 * table + 0.02 * k + (table < 3 ? vary(0.01) : 0.0);
  }
  auto matrix = [](double saturation) {
    chromatix_color_correction_adapter m{};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        m.c[3 * r + c] = static_cast<float>(r == c ? 1.0 + saturation * 2.0 / 3.0 : -saturation / 3.0);
      }
    }
    return m;
  };
  awb_ccm_selection_tuning ccm{};
  ccm.outdoor_ccm_exp_index = static_cast<int32_t>(s->words1792[2]);
  ccm.indoor_ccm_exp_index = static_cast<int32_t>(s->words1792[3]);
  ccm.lowlight_ccm_start_exp_index = 360;
  ccm.lowlight_ccm_end_exp_index = 420;
  ccm.outdoor_ccm_cct_high = 6500;
  ccm.outdoor_ccm_cct_low = 5000;
  static constexpr int32_t kIndoorBands[8] = {6000, 6500, 4600, 5000, 3600, 4100, 2600, 2850};
  std::memcpy(ccm.indoor_ccm_cct_threshold, kIndoorBands, sizeof(kIndoorBands));
  for (int k = 0; k < 6; ++k) {
    ccm.indoor_ccm_f[k].ccm = matrix(sat[0][k]);
    ccm.indoor_lowlight_ccm_f[k].ccm = matrix(sat[0][k] * 0.5);
    ccm.outdoor_ccm[k].ccm = matrix(sat[1][k]);
  }
  for (int k = 0; k < 3; ++k) {
    ccm.indoor_ccm_d[k].ccm = matrix(sat[3][2 * k]);
    ccm.indoor_lowlight_ccm_d[k].ccm = matrix(sat[3][2 * k] * 0.5);
  }
  ccm.torch_ccm_enable = 1;
  ccm.torch_ccm_cct_high = 5000;
  ccm.torch_ccm_cct_low = 3000;
  ccm.torch_ccm_high = matrix(sat[2][0]);
  ccm.torch_ccm_low = matrix(sat[2][5]);
  // Flash matrices (LED 1 and 2 alike) over the sensitivity ratios 1.5 to 6, mixed into the
  // ambient matrix over 1.2 to 4; the enhanced tables (six rows each, ratio thresholds falling,
  // mix rising as the ambient share falls) over 6500 to 2800 K; the main-flash correction records
  // with thresholds 0.9, 0.6, 0.4, 0.2, 0.1 and factors 1.0 over 3000 to 6000 K.
  awb_flash_ccm_tuning flash_ccm{};
  for (int e = 0; e < 2; ++e) {
    flash_ccm.flash_ccm_hi[e] = matrix(sat[2][1]);
    flash_ccm.flash_ccm_lo[e] = matrix(sat[2][3]);
  }
  flash_ccm.flash_ccm_ratio_lo = 1.5f;
  flash_ccm.flash_ccm_ratio_hi = 6.0f;
  flash_ccm.flash_mix_ratio_lo = 1.2f;
  flash_ccm.flash_mix_ratio_hi = 4.0f;
  flash_ccm.dual_led_mix = 0.5f;
  std::memcpy(s->block6448 + kAwbFlashCcmByte, &flash_ccm, sizeof(flash_ccm));
  awb_flash_ccm_table_tuning flash_tables{};
  static constexpr int64_t kFlashTableCct[6] = {6500, 5500, 4500, 3800, 3200, 2800};
  for (int table = 0; table < 4; ++table) {
    for (int row = 0; row < 6; ++row) {
      flash_tables.flash_ccm_table[table][row][0] = 0.9f - 0.15f * row;
      flash_tables.flash_ccm_table[table][row][1] = 1.0f;
      flash_tables.flash_ccm_table[table][row][2] = 0.2f + 0.12f * row;
    }
  }
  for (int k = 0; k < 6; ++k) std::memcpy(&flash_tables.flash_ccm_table_cct[k], &kFlashTableCct[k], 8);
  std::memcpy(s->flash.ccm_tables, &flash_tables, sizeof(flash_tables));
  static constexpr float kCorrectionThreshold[kAwbFlashCorrectionRecords] = {0.9f, 0.6f, 0.4f, 0.2f, 0.1f};
  for (int k = 0; k < kAwbFlashCorrectionRecords; ++k) {
    awb_flash_correction_record record{};
    record.threshold = kCorrectionThreshold[k];
    const int64_t cct_hi = 6000;
    const int64_t cct_lo = 3000;
    std::memcpy(&record.cct_hi, &cct_hi, 8);
    std::memcpy(&record.cct_lo, &cct_lo, 8);
    record.rg_factor = 1.0f;
    record.bg_factor = 1.0f;
    std::memcpy(&s->flash.block120[0][0] + k * sizeof(record), &record, sizeof(record));
  }
  const uint32_t ccm_override = 1;
  std::memcpy(s->block6448, &ccm_override, sizeof(ccm_override));
  std::memcpy(s->block6448 + kAwbCcmSelectionByte, &ccm, sizeof(ccm));

  // Gain-adjustment tables around 1.0.
  float adjust[14];
  for (int i = 0; i < 14; ++i) adjust[i] = static_cast<float>(1.0 + vary(0.03));
  put_floats(s->block16748, adjust, 14);

  // Exposure regions of the gain adjustment (blends over [120, 160), [200, 240), [280, 320),
  // [340, 380) of the exposure index) and the special region (off, aec-metric bounds 1 to 9).
  for (int k = 0; k < kAwbExpIndexRegionCount - 1; ++k) {
    static constexpr int64_t kStart[4] = {120, 200, 280, 340};
    const int64_t bounds[3] = {k, kStart[k], kStart[k] + 40};
    std::memcpy(s->block15876 + k * kAwbExpIndexRegionRecordBytes, bounds, sizeof(bounds));
  }
  const float special_bounds[2] = {1.0f, 9.0f};
  std::memcpy(s->block16748 + kAwbSpecialRegionLowByte, special_bounds, sizeof(special_bounds));

  // Ext gain tables: six regions of sixteen factor pairs around 1.0; anchors from 8000 K down in
  // steps of 400 K (each region's column a little apart).
  for (int k = 0; k < kAwbExtGainTables; ++k) {
    float pairs[2 * kAwbExtGainPoints];
    for (float& v : pairs) v = static_cast<float>(1.0 + vary_later(0.03));
    std::memcpy(s->block4092 + kAwbExtGainTableByte + k * sizeof(pairs), pairs, sizeof(pairs));
  }
  for (int i = 0; i < kAwbExtGainPoints; ++i) {
    for (int k = 0; k < kAwbExtGainCctColumns; ++k) {
      const int32_t anchor = 8000 - 400 * i + 20 * k;
      std::memcpy(s->block5668 + kAwbExtGainCctByte + 4 * (i * kAwbExtGainCctColumns + k), &anchor, 4);
    }
  }

  // Misleading-colour zones: a few boxes beside the locus, for bright scenes (type 1) or fixed
  // (type 2), fading in over an exposure band and out over a lux band.
  const int zone_count = 3 + static_cast<int>(seed % 2);
  s->mlc_zone_count = zone_count;
  for (int z = 0; z < zone_count; ++z) {
    awb_zone_record_type& zone = s->mlc_zone[z];
    zone.mode = 1 + static_cast<uint32_t>(z % 2);
    zone.type = 1 + static_cast<uint32_t>(z % 2);
    zone.side = static_cast<uint32_t>(z % 4);
    const awb_rg_bg_point centre = locus_point(3000 + 1200 * z, sensor, 0.0);
    zone.point = {centre.rg, static_cast<float>(centre.bg * 1.15)};
    zone.rg_half_width = 4 + z % 2;
    zone.bg_half_width = 4;
    zone.light_type = static_cast<uint32_t>(z % 3);
    zone.lux_lo = 300.0f;
    zone.lux_hi = 400.0f;
    const int64_t exp_lo = 150 + 10 * z;
    const int64_t exp_hi = exp_lo + 100;
    std::memcpy(&zone.exp_lo, &exp_lo, sizeof(exp_lo));
    std::memcpy(&zone.exp_hi, &exp_hi, sizeof(exp_hi));
  }
  for (int i = 0; i < 4; ++i) s->mlc_count_threshold[i] = 40 + 40 * i;
  for (int r = 0; r < 2; ++r) {
    awb_mlc_record_type& record = s->mlc_record[r];
    record.enable = 1;
    record.count_threshold[0] = 20.0f;
    record.count_threshold[1] = 80.0f;
    for (int e = 0; e < 3; ++e) {
      record.entry[e] = entry(green_side(locus_point(4000 + 800 * e, sensor, 0.0), 0.15),
                              static_cast<uint32_t>((r + e) % 3), 1, 0);
    }
  }

  // Outdoor special records, single-colour records and extreme entries.
  for (int rec = 0; rec < 9; ++rec) {
    awb_outdoor_special_type& o = rec < 8 ? s->outdoor_special[rec] : s->outdoor_special9;
    for (int e = 0; e < 8; ++e) {
      o.entry[e] = entry(locus_point(4800 + 350 * e, sensor, 0.0), static_cast<uint32_t>(e % 3),
                         1, 0);
    }
    o.count_threshold[0] = 30;
    o.count_threshold[1] = 120;
    o.count_threshold_f[0] = 30.0f;
    o.count_threshold_f[1] = 120.0f;
  }
  s->single_color.record_count = 2 + seed % 3;
  for (uint32_t rec = 0; rec < s->single_color.record_count; ++rec) {
    awb_single_color_type& sc = s->single_color.record[rec];
    for (int e = 0; e < 8; ++e) {
      sc.entry[e] = entry(locus_point(2500 + 600 * e, sensor, 0.0), static_cast<uint32_t>(e % 3),
                          1, 0);
    }
    sc.count_threshold[0] = 60;
    sc.count_threshold[1] = 200;
  }
  // Single-colour block 0 (legacy form): a magenta surface (R/G and B/G 1.4 times the light's)
  // under D75, D65 or D50 filling a frame without valid samples, at any exposure below 1000, enters
  // above 60 samples, is held until fewer than 20 remain and takes the noon point.
  {
    awb_single_color_type& sc = s->single_color.record[0];
    const int lights[3] = {1, 0, 6};
    for (int e = 0; e < 8; ++e) {
      const awb_rg_bg_point& w = ref[lights[e < 3 ? e : 1]];
      sc.entry[e] = entry(awb_rg_bg_point{w.rg * 1.4f, w.bg * 1.4f}, 0, 10, 10);
    }
    sc.legacy_exp_index = 1000.0f;
    sc.legacy_no_valid = 1.0f;
    const int64_t test_type = 0;  // exposure below legacy_exp_index, no decision mask
    const int64_t decision = 8;   // noon
    std::memcpy(&sc.exp_index, &test_type, sizeof(test_type));
    std::memcpy(&sc.exp_index_high, &decision, sizeof(decision));
    sc.count_threshold[0] = 20;
    sc.count_threshold[1] = 60;
    sc.gain_r = sc.gain_b = 1.0f;
  }
  for (int e = 0; e < 3; ++e) {
    s->extreme_entry[e] = entry(locus_point(e == 0 ? 9000 : 2000 + 100 * e, sensor, 0.0),
                                static_cast<uint32_t>(e), 1, 0);
  }

  // LED reference points of the pre-flash and the flash group.
  const awb_rg_bg_point led_warm = locus_point(4500, sensor, 0.0);
  const awb_rg_bg_point led_cool = locus_point(6200, sensor, 0.0);
  // The second sensor runs the enhanced pre-flash: its legacy pre-flash handling is off.
  s->preflash.enable = spec.library == "imx355" ? 0u : 1u;
  s->preflash.point16 = led;
  s->preflash.point24 = led_cool;
  s->preflash.point40 = led_warm;
  s->preflash.point48 = led;
  s->preflash.count_threshold[0] = 40;
  s->preflash.count_threshold[1] = 160;
  s->flash.preflash_enable = 1;
  s->flash.point40 = led_cool;
  s->flash.point48 = led_warm;
  for (int r = 0; r < 10; ++r) {
    for (int e = 0; e < 3; ++e) {
      s->flash.preflash_region[r].entry[e] =
          entry(locus_point(4000 + 300 * r + 500 * e, sensor, 0.0), 0, 1, 0);
    }
  }
  // Pre-flash handling: the LED line and its target from the cool to the warm LED point (the
  // measured mean maps onto itself), the golden LED at the LED's own point (ratios in range), count
  // bands 4 to 40, regions within 30 % lost pixels and 4 cells of the line, no pre-flash zone
  // rules. Main flash: LED gain factors 1.0, four flash gain tables of neutral factors over
  // 6500 to 2800 K with falling sensitivity thresholds, enhanced positions 10 to 60.
  awb_preflash_tuning preflash{};
  preflash.preflash_luma_tolerance = 8;
  preflash.led_default_point = led;
  preflash.led_default_cct = static_cast<uint32_t>(std::lround(led_cct));
  preflash.led_golden_point = led;
  preflash.led_line_start = preflash.led_target_start = preflash.enhance_line_start = led_cool;
  preflash.led_line_end = preflash.led_target_end = preflash.enhance_line_end = led_warm;
  preflash.preflash_count_lo = preflash.enhance_count_lo = 4;
  preflash.preflash_count_hi = preflash.enhance_count_hi = 40;
  preflash.led_rg_range_lo = preflash.led_bg_range_lo = 0;
  preflash.led_rg_range_hi = preflash.led_bg_range_hi = 2;
  preflash.led_rg_correction = preflash.led_bg_correction = 1.0f;
  preflash.preflash_sat_max = preflash.enhance_sat_max = 30;
  preflash.preflash_dist_max = 4;   // squared by the legacy measurement
  preflash.enhance_dist_max = 16;   // compared with squared distances as given
  preflash.led_on_line_dist = 4;
  for (int c = 0; c < 3; ++c) {
    preflash.preflash_rgb_min[0][c] = 8;
    preflash.preflash_rgb_min[1][c] = 2;
  }
  // The ten pre-flash zones are counted (their gain rules stay empty: no zone changes the gains).
  preflash.preflash_zone_enable = 1;
  preflash.preflash_zone_count = 10;
  preflash.preflash_rgb_min_lux_lo = 250;
  preflash.preflash_rgb_min_lux_hi = 400;
  std::memcpy(reinterpret_cast<uint8_t*>(&s->flash) + kAwbPreflashTuningByte, &preflash, sizeof(preflash));
  awb_flash_gain_tuning flash_gain{};
  flash_gain.flash_gain_second_weight = 0.5f;
  flash_gain.enhance_pos_lo = 10;
  flash_gain.enhance_pos_hi = 60;
  flash_gain.enhance_sample_lo = 4;
  flash_gain.enhance_sample_hi = 40;
  flash_gain.led_gain_adj_r = flash_gain.led_gain_adj_b = 1.0f;
  float gain_table[6][5];
  for (int row = 0; row < 6; ++row) {
    gain_table[row][0] = 0.9f - 0.15f * static_cast<float>(row);
    for (int e = 1; e < 5; ++e) gain_table[row][e] = 1.0f;
  }
  for (int k = 0; k < 6; ++k) flash_gain.flash_gain_table_cct[k] = kFlashTableCct[k];
  std::memcpy(flash_gain.flash_gain_table[0], gain_table, sizeof(gain_table));
  std::memcpy(flash_gain.flash_gain_table[1], gain_table, sizeof(gain_table));
  std::memcpy(&s->flash.block120[0][0] + kAwbFlashGainTuningByte, &flash_gain, sizeof(flash_gain));
  std::memcpy(s->block17084, gain_table, sizeof(gain_table));
  std::memcpy(s->block17084 + sizeof(gain_table), gain_table, sizeof(gain_table));

  // Dual-LED settings: from the cool LED alone to the warm LED alone.
  awb_dual_led_settings_type& dual = s->dual_led_settings;
  dual.enable = 1;
  dual.current_step = 12.5f;
  dual.slope = 1.0f;
  dual.gain_adj_first[0] = dual.gain_adj_first[1] = 1.0f;
  dual.gain_adj_last[0] = dual.gain_adj_last[1] = 1.0f;
  dual.entry_count = 8;
  for (int e = 0; e < 8; ++e) {
    awb_led_combination_type& c = dual.entry[e];
    const double warm = e / 7.0;
    c.led1_current = static_cast<uint16_t>(1000 - 125 * e);
    c.led2_current = static_cast<uint16_t>(125 * e);
    const awb_rg_bg_point p = locus_point(6500 - 3600 * warm, sensor, 0.0);
    c.rg = p.rg;
    c.bg = p.bg;
    c.a = static_cast<float>(1.0 - warm);
    c.b = 0.0f;
    c.c = static_cast<float>(1.0 + warm);
    c.d = 0.0f;
  }

  // Statistics screening, clusters and grey and white decisions.
  awb_screening_tuning& screening = s->screening;
  screening.stat_low_lux_thr = 100;
  screening.stat_high_lux_thr = 300;
  for (int c = 0; c < 3; ++c) {
    screening.stat_min_normal[c] = 4;
    screening.stat_min_bright[c] = 8;
  }
  screening.max_excluded_pct = 20;
  screening.valid_stat_cnt_ratio = 0.5f;
  screening.h_fallback_rg_margin = 0.1f;
  screening.h_fallback_bg_margin = 0.1f;
  screening.white_y_max = 1000;
  screening.day_shade_ratio = 0.5f;
  screening.day_d50_ratio = 0.2f;
  screening.dominant_cluster_enable = 1;
  screening.dominant_cluster_ratio = 3;
  screening.white_decision_enable = 1;
  screening.white_max_y_factor = 1.0f;
  screening.white_min_cnt = 2;
  screening.white_y_margin = 0;
  screening.white_exp_margin = 20;

  // Decision configuration: samples bluer than 1.1 x the D75 point count as extreme blue; the
  // green zone kept three cells away from the D50 and F2 columns; the four clusters weighted alike
  // in the grey-zone average.
  s->extreme_blue_limit[0] = ref[1].bg;
  s->extreme_blue_limit[1] = 1.1f;
  s->green_offsets[0] = -3;
  s->green_offsets[1] = -3;
  s->green_offsets[2] = 0;
  for (int32_t& w : s->grey_zone_cluster_weight) w = 1;

  // Sample-count thresholds of the extreme colour-temperature heuristics (one statistics cell per
  // count; the tuning load divides them by the scale count).
  awb_extreme_cct_thresholds_type& extreme = s->extreme_cct;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 6; ++c) extreme.table[r][c] = static_cast<float>(20 * (c + 1) + 10 * r);
  }
  for (int k = 0; k < 4; ++k) {
    extreme.counts_a[k] = 40 + 20 * k;
    extreme.counts_b[k] = 60 + 20 * k;
  }
  extreme.count_f = 50.0f;
  // Low light: valid samples below 50 enter; the releases fall from 90 to 30.
  for (int k = 0; k < 3; ++k) extreme.counts_c[k] = 90 - 30 * k;

  // Temporal lock and stability of the decision history; a revised decision is not written back, so
  // the lock lets go once the history holds the new light.
  for (int g = 0; g < 3; ++g) {
    s->temporal.lock_enable[g] = 1;
    s->temporal.lock_exp_limit[g] = 40;
  }
  for (int g = 0; g < 4; ++g) s->temporal.stability_enable[g] = 1;
  s->temporal.write_back = 0;

  // Scene-heuristics driver and temporal filter (first bytes of block16844): frames with at most
  // 5 % valid samples are rejected near the table end or indoors, the all-outlier heuristic off,
  // A and H warm-up on with factors 0.3 and 0.5 (legacy mode), the white-point filter over an
  // exposure range of 30 with equal history and current weights; valid samples within a spread of
  // 64 squared cells and 10 cells of a reference form a compact cluster, an outlier cloud within 20
  // cells of a reference is close to the grey zone.
  awb_heuristics_tuning_type heuristics{};
  heuristics.valid_stat_percent = 5;
  heuristics.valid_stat_exp_margin = 30;
  heuristics.all_outlier_heuristic_flag = 0;
  heuristics.aa_warm_up_enable = 1;
  heuristics.hh_warm_up_enable = 1;
  heuristics.ah_warm_up_interpolation_enable = 0;
  heuristics.a_warm_up_factor = 0.3f;
  heuristics.h_warm_up_factor = 0.5f;
  heuristics.white_filter_exp_range = 30;
  heuristics.white_filter_history_weight = 0.5f;
  heuristics.white_filter_current_weight = 0.5f;
  heuristics.compact_spread_threshold = 64;
  heuristics.compact_distance_threshold = 10;
  heuristics.sgw_grey_distance_threshold = 20;
  std::memcpy(s->block16844, &heuristics, sizeof(heuristics));

  // Cluster and all-outlier heuristics (block16844 from byte 56): a margin of 20 exposure steps
  // around the outdoor index, cluster shares 0.3, 0.2 and 0.1 of the samples, an all-outlier cloud
  // spread beyond 400 squared cells, horizon margins 0.1, the noon point as is, 200 extreme-blue
  // samples for an extreme-blue scene; same-group blends give the grey decision three parts and the
  // white-world point one.
  awb_cluster_heuristics_tuning_type cluster{};
  cluster.outdoor_exp_margin = 20;
  cluster.cluster_share[0] = 0.3f;
  cluster.cluster_share[1] = 0.2f;
  cluster.cluster_share[2] = 0.1f;
  cluster.compact_spread_threshold_all_outlier = 400;
  cluster.horizon_rg_margin = 0.1f;
  cluster.horizon_bg_margin = 0.1f;
  cluster.all_outlier_noon_gain = 1.0f;
  cluster.extreme_blue_count_threshold = 200;
  for (int g = 0; g < 4; ++g) {
    cluster.decision_blend_weight[g] = 3;
    cluster.white_world_blend_weight[g] = 1;
  }
  std::memcpy(s->block16844 + kAwbClusterHeuristicsByte, &cluster, sizeof(cluster));

  // Mixed-lighting weight sets (block848 from byte 32): every factor 1, so the cluster blend
  // weighs the two clusters by count and mean weight alone.
  awb_mixed_lighting_tuning_type mixed{};
  for (auto& set : mixed.weight_set) {
    for (float& w : set) w = 1.0f;
    set[2] = set[4] = 0.5f;
  }
  std::memcpy(s->block848 + kAwbMixedLightingByte, &mixed, sizeof(mixed));

  // Outdoor, green and blue-sky heuristics (block728): the outdoor heuristic from 20 steps brighter
  // than the outdoor index, reaching the noon point 60 steps further, without base-point
  // interpolation (its band set to the same 60 steps); the green projection on, interpolated, 20 steps past the
  // in/outdoor index, slope factors 1.0 (bright) and 0.5 (dark), share offsets 5, 15 and 30 with
  // the largest ratio 0.7, faded out between the in/outdoor and the indoor index; blue sky from 40 %
  // (full) and 20 % (partial) extreme-blue samples.
  awb_outdoor_green_tuning_type outdoor{};
  const int32_t outdoor_index = static_cast<int32_t>(s->words1792[1]);
  const int32_t indoor_index = static_cast<int32_t>(s->words1792[0]);
  outdoor.outdoor_index = outdoor_index - 20;
  outdoor.outdoor_bright_exp_index = outdoor_index - 80;
  outdoor.base_point_interpolation_enable = 0;
  outdoor.base_bright_exp_index = outdoor_index - 80;
  outdoor.base_shade_exp_index = outdoor_index - 20;
  outdoor.green_enable = 1;
  outdoor.green_interpolation_enable = 1;
  outdoor.green_exp_margin = 20;
  outdoor.green_slope_bright = 1.0f;
  outdoor.green_slope_dark = 0.5f;
  outdoor.green_ratio_offset[0] = 5.0f;
  outdoor.green_ratio_offset[1] = 15.0f;
  outdoor.green_ratio_offset[2] = 30.0f;
  outdoor.green_max_ratio = 0.7f;
  outdoor.green_ratio_exp_start = static_cast<float>((outdoor_index + indoor_index) / 2);
  outdoor.green_ratio_exp_end = static_cast<float>(indoor_index);
  outdoor.blue_sky_full_share = 0.4f;
  outdoor.blue_sky_partial_share = 0.2f;
  std::memcpy(s->block728, &outdoor, sizeof(outdoor));

  // Outdoor heuristic with sub-decision zones (words at 10312, pairs at 10296, masks at 10340,
  // bands in the group at 10616 from byte 32), the form off: the class-sum masks select the fixed
  // classes (Sa 6 to 18, Sb 0 to 4), stage B off, stage D over four exposure indices 60 to 0 steps
  // below the outdoor index with gains 0.98/1.02 and 0.99/1.01 from 20 to 80 samples, the case 4 to
  // 6 D bands 10 to 40, no gain without day statistics.
  awb_subzone_switch_tuning_type subzone{};
  subzone.subzone_outdoor_enable = 0;
  subzone.subzone_mask_enable = 1;
  subzone.outdoor_avg_stage_b_enable = 0;
  for (int k = 0; k < 4; ++k) subzone.outdoor_avg_exp_index[k] = outdoor.outdoor_index - 60 + 20 * k;
  std::memcpy(s->words10312, &subzone, sizeof(subzone));
  const float stage_d_gains[4] = {0.98f, 1.02f, 0.99f, 1.01f};
  std::memcpy(s->param10296, stage_d_gains, sizeof(stage_d_gains));
  const uint32_t subzone_masks[2][3] = {{0x03f, 0xfe0, 0}, {0xf80, 0, 0}};
  std::memcpy(s->block10340, subzone_masks, sizeof(subzone_masks));
  awb_subzone_band_tuning_type bands{};
  for (auto& band : bands.outdoor_case_sum_b_range) {
    band[0] = 10.0f;
    band[1] = 40.0f;
  }
  bands.outdoor_avg_sum_low = 20.0f;
  bands.outdoor_avg_sum_high = 80.0f;
  bands.outdoor_no_day_gain[0] = bands.outdoor_no_day_gain[1] = 1.0f;
  std::memcpy(s->block10616[0] + kAwbSubzoneBandByte, &bands, sizeof(bands));

  // Extreme scenes, all off (block16844 from byte 164): low light at luma 20 or less within 0.05 of
  // H, out above luma 40 or released above 60, into H after a share of 0.6; low colour
  // temperature over the F-A and A-H classes with shares 0.3 / 0.6 (its lux table: anchors at the
  // extension words 100 to 400 with zero enter offsets, unit target gains, hold offsets of 0.02,
  // ratio factor 0.5 and hold factor 0.8 in the extension points); high colour temperature over the
  // day classes with shares 0.3 / 0.6, unit gains, applied from 40 to 20 steps below the outdoor
  // index and lux indices 250 to 300.
  // Single colour on (legacy hold of 30 frames), extreme scenes off, no hysteresis bypass.
  awb_scene_switch_tuning_type scene_switches{};
  scene_switches.single_color_enable = 1;
  std::memcpy(s->block16844 + kAwbSceneSwitchByte, &scene_switches, sizeof(scene_switches));
  awb_extreme_switch_tuning_type extreme_switches{};
  std::memcpy(s->block16844 + kAwbExtremeSwitchByte, &extreme_switches, sizeof(extreme_switches));
  awb_lowlight_tuning_type lowlight{};
  lowlight.lowlight_luma_enter = 20.0f;
  lowlight.lowlight_h_offset[0] = lowlight.lowlight_h_offset[1] = 0.05f;
  lowlight.lowlight_luma_exit = 40.0f;
  lowlight.lowlight_exit_offset[0] = -0.1f;
  lowlight.lowlight_exit_offset[1] = 0.1f;
  lowlight.lowlight_luma_release = 60;
  lowlight.lowlight_enter_frames = 1;
  const int32_t lowlight_exit_frames[5] = {3, 1, 1, 1, 1};
  std::memcpy(lowlight.lowlight_exit_frames, lowlight_exit_frames, sizeof(lowlight_exit_frames));
  lowlight.lowlight_ratio_high = 0.6f;
  lowlight.lowlight_gain[0] = lowlight.lowlight_gain[1] = 1.0f;
  lowlight.lowlight_decision = 5;
  std::memcpy(s->block17084 + kAwbLowlightByte, &lowlight, sizeof(lowlight));
  awb_low_cct_tuning_type low_cct{};
  low_cct.low_cct_mask[1] = 0x01f;
  low_cct.low_cct_mask[2] = 0xc00;
  low_cct.low_cct_enter_frames = 1;
  low_cct.low_cct_exit_frames = 1;
  low_cct.low_cct_ratio_low = 0.3f;
  low_cct.low_cct_ratio_high = 0.6f;
  std::memcpy(s->block17084 + kAwbLowCctByte, &low_cct, sizeof(low_cct));
  awb_high_cct_tuning_type high_cct{};
  const uint32_t high_cct_masks[4][3] = {{0xc00, 0, 0}, {0x380, 0, 0}, {0x03f, 0, 0}, {0, 0xfff, 0}};
  std::memcpy(high_cct.high_cct_mask, high_cct_masks, sizeof(high_cct_masks));
  high_cct.high_cct_enter_frames_a = high_cct.high_cct_enter_frames_b = 1;
  high_cct.high_cct_exit_frames_a = high_cct.high_cct_exit_frames_b = 1;
  high_cct.high_cct_ratio_low = 0.3f;
  high_cct.high_cct_ratio_high = 0.6f;
  high_cct.high_cct_gain_a[0] = high_cct.high_cct_gain_a[1] = 1.0f;
  high_cct.high_cct_gain_b[0] = high_cct.high_cct_gain_b[1] = 1.0f;
  high_cct.high_cct_exp_index[0] = outdoor.outdoor_index - 40;
  high_cct.high_cct_exp_index[1] = outdoor.outdoor_index - 20;
  high_cct.high_cct_lux[0] = 250.0f;
  high_cct.high_cct_lux[1] = 300.0f;
  std::memcpy(s->block10616[1], &high_cct, sizeof(high_cct));

  // Gain update: limits 1 to 4, aggressiveness 0.5 (0.7 in operation mode 1), decision gains
  // normalised; the colour-temperature filter on; colour matrices packed and chosen every frame.
  for (int c = 0; c < 3; ++c) {
    s->gain_update.gain_max[c] = 4.0f;
    s->gain_update.gain_min[c] = 1.0f;
  }
  s->gain_update.aggressiveness[0] = 0.5f;
  s->gain_update.aggressiveness[1] = 0.7f;
  s->gain_update.gain_normalize_enable = 1;
  s->frame_switches.cct_temp_filter_en = 1;
  s->frame_switches.single_frame_mode = 0;
  s->frame_switches.face_awb_enable = 0;
  s->words1792[kAwbCcmEnableWord] = 1;
  s->words1792[kAwbCcmPerFrameWord] = 1;

  // The LED: its colour point and colour temperature, the two sensitivities it was calibrated at,
  // dual-LED operation (single-LED switch off).
  s->led_words8240[0] = 0;
  s->led_param8248[0] = led.rg;
  s->led_param8248[1] = led.bg;
  s->led_param8248[2] = static_cast<float>(std::lround(led_cct));
  s->param8264[1] = 100.0f;
  s->param8264[2] = 100.0f;

  // Extension fields and the values the adapter gathers.
  // Gain adjustment by the colour-temperature tables (derived mode 0); every fourth blob selects
  // the triangle adjustment through the extension mode.
  s->derived_mode_default = 0;
  s->ext_mode = (seed % 4 == 0) ? 2 : 0;
  for (int i = 0; i < 5; ++i) s->ext_ints26456[i] = 10 * (i + 1) + static_cast<int32_t>(seed % 7);
  s->ext_int26496 = 4;
  s->ext_int26528 = 6;
  s->ext_int26648 = 12;
  s->ext_ints26664[0] = 3000;
  s->ext_ints26664[1] = 5000;
  s->ext_ints26664[2] = 7000;
  s->ext_int27244 = 2;
  s->ext_int27248 = 16;
  s->ext_f30604 = 300.0f;
  s->record6308_a = 0.75f;
  s->record6308_b = 5;
  s->record6308_c = 3;
  s->record6308_d = 1.5f;
  s->ext_word16448 = 1;
  for (int i = 0; i < 6; ++i) s->ext_words16456[i] = 100 * (i + 1);
  // The extreme low colour-temperature lux table: per anchor its enter offset, target gain and
  // hold offset, then the four anchors' (ratio factor, hold factor).
  for (int i = 0; i < 4; ++i) {
    s->ext_points[3 * i] = awb_rg_bg_point{0.0f, 0.0f};
    s->ext_points[3 * i + 1] = awb_rg_bg_point{1.0f, 1.0f};
    s->ext_points[3 * i + 2] = awb_rg_bg_point{-0.02f, 0.02f};
    s->ext_points[12 + i] = awb_rg_bg_point{0.5f, 0.8f};
  }
  s->ext_point_scale_rg = 1.02f;
  s->ext_point_scale_bg = 0.98f;
  for (int i = 0; i < 11; ++i) s->ext_f30620[i] = static_cast<float>(0.1 * (i + 1));
  s->ext_f30676[0] = 0.9f;
  s->ext_f30676[1] = 1.1f;
  s->ext_f30684[0] = 0.8f;
  s->ext_f30684[1] = 1.2f;
  s->ext_f30692[0] = 0.7f;
  s->ext_f30692[1] = 1.3f;
  for (int i = 0; i < 15; ++i) s->ext_f30700[i] = static_cast<float>(1.0 + 0.01 * i);
  for (int i = 0; i < 7; ++i) {
    s->ext_pairs30760[i] = {static_cast<float>(2000 + 1000 * i), static_cast<float>(1.0 + 0.01 * i)};
    s->ext_pairs30816[i] = {static_cast<float>(2000 + 1000 * i), static_cast<float>(1.0 - 0.01 * i)};
    s->ext_pairs30872[i] = {static_cast<float>(i), static_cast<float>(0.5 + 0.05 * i)};
  }
  s->ext_f30972 = 80.0f + static_cast<float>(seed % 5) + 0.5f;
  for (int i = 0; i < 16; ++i) s->ext_pairs31124[i] = ref[i];
  s->cfs_enable = (seed % 2 == 0) ? 1.0f : 0.0f;
  s->cfs_param = 0.85f;
  s->cfs_skip_threshold = 3.0f;

  // Frame skip and the triangle gain adjustment tables.
  s->frame_skip_enable = 1;
  s->frame_skip_words[0] = 2;
  s->frame_skip_words[1] = 1;
  s->frame_skip_words[2] = 0;
  s->frame_skip_param[0] = 1.0f;
  s->frame_skip_param[1] = 3.0f;
  // The triangle mesh: a fan of four triangles around (1, 1), the point of a decision on its own
  // reference point once scaled by the decision's reciprocal (ext_pairs31124), each vertex with factors around 1.0 for the six regions; rows of 14
  // values (x, y, twelve factors), records of 6 bytes (corners, neighbours across a-b, b-c, a-c).
  constexpr int kStride = 14;
  const float corners[5][2] = {{0.5f, 0.5f}, {1.5f, 0.5f}, {1.5f, 1.5f}, {0.5f, 1.5f}, {1.0f, 1.0f}};
  for (int v = 0; v < 5; ++v) {
    float row[kStride];
    row[0] = corners[v][0];
    row[1] = corners[v][1];
    for (int c = 2; c < kStride; ++c) row[c] = static_cast<float>(1.0 + vary_later(0.03));
    std::memcpy(&s->triangle_table[v * kStride], row, sizeof(row));
  }
  s->triangle_config[kAwbTriVertexStride] = kStride;
  s->triangle_config[kAwbTriRecordSize] = 6;
  s->triangle_config[kAwbTriXCol] = 0;
  s->triangle_config[kAwbTriYCol] = 1;
  s->triangle_config[kAwbTriGainCol] = 2;
  s->triangle_rows = 5;
  // Triangle t = (centre, corner t, corner t + 1): a-b and a-c border the neighbours, b-c the edge.
  for (int t = 0; t < 4; ++t) {
    const uint8_t record[6] = {4, static_cast<uint8_t>(t), static_cast<uint8_t>((t + 1) % 4),
                               static_cast<uint8_t>((t + 3) % 4), 255, static_cast<uint8_t>((t + 1) % 4)};
    std::memcpy(s->table25248 + 6 * t, record, sizeof(record));
  }
  s->table25248_rows = 4;
  s->triangle_param[0] = 0.5f;
  s->triangle_param[1] = 1.5f;
  s->triangle_param25228 = 4;
  const uint32_t starts[4] = {3, 0, 2, 1};  // left, bottom, top, right
  std::memcpy(s->triangle_words, starts, sizeof(starts));
}

AecGeneratedSensor aec_generated_sensor(const ChromatixBlobSpec& spec) {
  if (spec.library == "imx355") return {2400, 8.0f};
  if (spec.library == "default") return {2000, 8.0f};
  return {3000, 16.0f};
}

// The exposure section: an exposure table drawn in steps of 3 % (line count rising at gain 1 up
// to the frame length, gain up to 4x at the frame length, line count up to eight frame lengths at
// 4x, then gain up to the sensor maximum), luma targets over lux triggers, metering, convergence,
// flash and LED tables, histogram zones, extreme-colour and LED-FD values. Offsets are those of
// the section; the parse's conversions (floats where the adapter holds integers) are honoured.
std::vector<uint8_t> generate_aec_section(const ChromatixBlobSpec& spec) {
  const uint32_t seed = spec.seed;
  uint32_t key = 500;
  auto vary = [&](double amplitude) { return amplitude * jitter(seed, ++key); };
  const AecGeneratedSensor sensor = aec_generated_sensor(spec);
  const double lines = sensor.frame_length_lines;
  AecSectionBuilder b;
  auto f = [&](size_t offset, double value) { b.put(offset, static_cast<float>(value)); };
  auto u32 = [&](size_t offset, uint32_t value) { b.put(offset, value); };

  // Exposure table.
  uint16_t count = 0;
  uint16_t fix_fps_index = 0;
  double exposure = 1.0;
  while (count < kAecExpTableEntries) {
    double line_count;
    if (exposure <= lines) {
      line_count = std::floor(exposure);
    } else if (exposure <= 4.0 * lines) {
      line_count = lines;
      fix_fps_index = count;
    } else if (exposure <= 32.0 * lines) {
      line_count = std::floor(exposure / 4.0);
    } else if (exposure <= 8.0 * lines * sensor.max_gain) {
      line_count = 8.0 * lines;
    } else {
      break;
    }
    const double gain = exposure / line_count;
    const size_t at = aec_section::kExposureEntries + 8u * count;
    b.put(at, static_cast<uint16_t>(gain * 256.0 + 0.5));
    u32(at + 4, static_cast<uint32_t>(line_count));
    exposure = exposure * 1.03;
    ++count;
  }
  b.put(aec_section::kExposureTable, count);
  u32(2496, 1);                                  // extension by digital gain allowed
  b.put(static_cast<size_t>(2500), count);       // EV maximum: the end of the stored table
  b.put(static_cast<size_t>(2502), fix_fps_index);
  const uint32_t start_index = fix_fps_index - 40u + static_cast<uint32_t>(seed % 5);

  // Generic tuning.
  u32(0, start_index);
  b.put(static_cast<size_t>(4), static_cast<uint16_t>(4));   // legacy tolerance
  u32(8, 1);
  f(12, 0.06 + vary(0.01));                                   // tolerance 6 %
  u32(16, 2);
  f(20, 0.85);
  f(24, 77.9);                                                // index steps per decade of luma ratio
  f(28, 1.0 + (seed % 3) * 0.05);                             // gain at ISO 100
  u32(32, 1);
  u32(36, 1);
  f(40, 0.5);
  u32(44, 50);
  b.put(static_cast<size_t>(48), static_cast<uint16_t>(2));
  u32(52, 0);
  u32(56, 0);
  f(60, 0.01);
  b.put(static_cast<size_t>(64), static_cast<uint16_t>(6));
  b.put(static_cast<size_t>(66), static_cast<int16_t>(-2));
  b.put(static_cast<size_t>(68), static_cast<int16_t>(2));
  double ratio = 0.25;  // 2^(-2), growing by 2^(1/6) per step
  for (int i = 0; i < 25; ++i) {
    f(72 + 4 * i, ratio);
    f(268 + 4 * i, ratio);
    ratio = ratio * 1.122462048309373;
  }
  f(464, 0.299);
  f(468, 0.587);
  f(472, 0.114);
  u32(476, 1);
  f(480, 1.9);
  f(484, 1.0);
  f(488, 1.6);
  f(492, 3.0);   // flash: LED frame skip
  f(496, 2.0);
  f(500, 0.8);
  for (int i = 0; i < 7; ++i) f(504 + 4 * i, 0.1 * (i + 1));
  f(532, 2.0);   // frame skip: most skipped frames
  f(536, 10.0);  // frame skip: lowest frame rate
  f(540, start_index);
  f(544, 4.0);
  f(548, 3.0);
  f(552, 2.0);
  f(556, 5.0);   // touch-EV check: switch (non-zero on), luma jump, average ratio, average cap
  f(560, 20.0);
  f(564, 0.5);
  f(568, 0.8);
  f(572, 1.0);   // low-light shot
  for (int i = 0; i < 10; ++i) f(576 + 4 * i, 10.0 * (i + 1));
  f(616, 0.5);
  f(620, 0.8);
  f(624, 3.0);
  f(628, 0.25 + vary(0.05));  // lux index filter
  f(632, 2.0);
  f(636, 0.3);
  f(640, 1.0);   // warm start
  f(644, 60.0);
  f(648, 3.0);
  f(652, 2.0);
  f(656, 10.0);
  f(660, 13.0);
  f(664, 1.0);
  f(668, 0.5);
  f(672, (seed % 2 == 0) ? 1.0 : 0.0);  // frame-skip switch
  f(676, 0.0);
  f(680, 1.0);
  f(684, 8.0);
  f(688, 0.0);
  f(692, 1.0);                           // line-count step
  f(696, 1.0);                           // face target: enable
  const double face_targets[7] = {58.0, 54.0, 46.0, 150.0, 180.0, 300.0, 340.0};  // three targets, four triggers
  for (int i = 0; i < 7; ++i) f(700 + 4 * i, face_targets[i]);
  f(728, 4.0);
  for (int i = 0; i < 9; ++i) f(732 + 4 * i, 0.05 * (i + 1));

  // Metering, luma targets and the weight tables.
  u32(8104, 1);
  u32(8108, 16);
  b.put(static_cast<size_t>(8112), static_cast<uint8_t>(1));
  u32(aec_section::kLumaTarget, 6);
  const int32_t triggers[5][2] = {{60, 80}, {150, 180}, {240, 270}, {320, 350}, {400, 420}};
  for (int i = 0; i < 5; ++i) {
    b.put(8240 + 8 * i, triggers[i][0]);
    b.put(8244 + 8 * i, triggers[i][1]);
  }
  const uint32_t targets[6] = {58, 54, 50, 46, 40, 34};
  for (int i = 0; i < 6; ++i) u32(8280 + 4 * i, targets[i] + seed % 3);
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 16; ++c) {
      const double dr = r - 7.5;
      const double dc = c - 7.5;
      const double d2 = dr * dr + dc * dc;
      f(aec_section::kCenterTable + 4 * (16 * r + c), 1.0 / (1.0 + d2 / 20.0));
      f(aec_section::kSpotTable + 4 * (16 * r + c), d2 < 4.0 ? 1.0 : 0.0);
    }
  }

  // Convergence.
  u32(10352, 1);
  f(10356, 0.9);
  f(10360, 0.6);
  f(10364, 0.8);
  f(10368, 0.7);
  f(10372, 6.0);
  u32(10400, 1);
  u32(10404, 30);
  f(10408, 0.2 + vary(0.05));  // slow speed
  u32(10412, 2);
  f(10416, 0.1);
  f(10420, 0.2);
  f(10424, 0.3);
  u32(10428, 4);
  f(10432, 60.0);
  for (int k = 0; k < 5; ++k) {
    f(10436 + 8 * k, 0.5 + 0.1 * k);
    f(10440 + 8 * k, 0.9 + 0.1 * k);
  }
  f(10476, 0.4);
  f(10480, 3.0);
  f(10484, 0.6);
  f(10488, 0.7);
  for (int i = 0; i < 8; ++i) f(10492 + 4 * i, 0.1 * (i + 1));

  // Flash: enable words, the LED tables (two currents, flux and white point per entry), fluxes.
  // The LED needed from lux index 380 on and no longer below 360; the flash follows that decision.
  u32(10532, 360);
  u32(10536, 380);
  u32(10540, 3);
  u32(10544, 1);
  f(10548, 0.2);
  // Six power levels of sixteen mixes (`led_power_size`, `led_mix_size`).
  b.put(static_cast<size_t>(10552), static_cast<uint16_t>(kAecLedTables));
  b.put(static_cast<size_t>(10554), static_cast<uint16_t>(kAecLedEntries));
  for (size_t t = 0; t < kAecLedTables; ++t) {
    for (size_t e = 0; e < kAecLedEntries; ++e) {
      const size_t at = aec_section::kLedMatchTable + t * aec_section::kLedMatchTableStride + 16 * e;
      const uint16_t current = static_cast<uint16_t>((t == 0 ? 100 : 200 * t) + 50 * e);
      b.put(at, current);
      b.put(at + 2, static_cast<uint16_t>(current / 2));
      // The white point (R/G, B/G), then the flux.
      f(at + 4, 0.62 + 0.01 * static_cast<double>(e));
      f(at + 8, 0.58 - 0.01 * static_cast<double>(e));
      f(at + 12, current / 100.0 + vary(0.05));
    }
  }
  f(12508, 1.0);  // pre-flash flux
  f(12512, 6.5);  // main-flash flux
  f(12568, 1.5);
  // The flash target blends in from a sensitivity ratio of 1.5 and holds from 3.
  f(12572, 1.5);
  f(12576, 3.0);

  // Touch and face.
  u32(12584, 1);
  for (int i = 0; i < 4; ++i) f(12588 + 4 * i, 0.25 * (i + 1));
  f(12604, 30.0);
  u32(12612, 1);
  f(12616, 0.75);
  for (int i = 0; i < 7; ++i) f(12620 + 4 * i, 0.1 * (i + 1));
  f(12648, 0.0);  // no weight adjustment
  for (int i = 0; i < 4; ++i) f(12652 + 4 * i, 0.2 * (i + 1));
  f(12668, 0.9);   // large-face weight (small faces weigh the face weight)
  f(12672, 0.05);  // face sizes (share of the preview height) of the weight ramp
  f(12676, 0.3);

  // Extreme colour: two lux zones split over lux index 250 to 300, target ratios (red, green, blue)
  // 0.8/0.85/0.85 in the brighter zone and 0.9/0.95/0.95 in the darker one; then the fifteen floats
  // that end the record (ratios, tolerances, line; regions counting less above luma 230 and below 10
  // at the target; counts taking effect from 10 % of the regions, in full from 50 %; a trace line
  // every 5 %).
  u32(12912, 1);
  u32(12916, 2);
  b.put(static_cast<size_t>(12920), static_cast<int32_t>(250));
  b.put(static_cast<size_t>(12924), static_cast<int32_t>(300));
  const float zone_ratios[6] = {0.8f, 0.85f, 0.85f, 0.9f, 0.95f, 0.95f};
  b.put_floats(12960, zone_ratios, 6);
  const float extreme[15] = {1.6f, 0.1f, 0.5f, 0.15f, 0.4f, 0.15f, 0.2f, 0.3f,
                             2.2f, 0.1f, 230.0f, 10.0f, 0.5f, 0.1f, 0.05f};
  b.put_floats(13032, extreme, 15);

  // Histogram metering: six lux zones.
  u32(13204, 1);
  u32(13208, 1);
  u32(13212, 0);
  u32(13216, 6);
  for (int i = 0; i < 5; ++i) {
    b.put(13220 + 8 * i, triggers[i][0]);
    b.put(13224 + 8 * i, triggers[i][1]);
  }
  for (size_t z = 0; z < kAecLumaTargetZones; ++z) {
    const size_t at = aec_section::kHistZones + 112 * z;
    f(at, 1.3 + 0.02 * static_cast<double>(z));  // target limits
    f(at + 4, 0.7);
    const uint16_t refs[4] = {220, 170, 20, 40};  // push-up, push-down, dark low, dark high
    for (int i = 0; i < 4; ++i) b.put(at + 8 + 2 * i, refs[i]);
    for (int c = 0; c < 3; ++c) {  // bands per channel: push-up, push-down, dark
      f(at + 16 + 8 * c, 0.005);
      f(at + 20 + 8 * c, 0.02);
      f(at + 40 + 8 * c, 0.02);
      f(at + 44 + 8 * c, 0.1);
      f(at + 64 + 8 * c, 0.0);
      f(at + 68 + 8 * c, 0.05);
    }
    f(at + 88, 4.0);  // largest ADRC gain
    f(at + 92, 0.3);  // ADRC convergence rate
    for (int i = 0; i < 4; ++i) f(at + 96 + 4 * i, 1.2 + 0.1 * i);
  }
  f(13932, 0.85);
  f(13936, 1.0);
  f(13980, 1.0);
  f(14000, 1.0);
  f(14004, 1.0);
  f(14008, 3.0);
  f(14012, 1.5);
  f(14016, 2.0);
  f(14020, 1.0);
  f(14024, 1.0);
  f(14028, 1.5);
  f(14140, 1.0);
  f(14144, 1.0);
  // ROI sets (dark ROI, bright ROI: max and min ratio, dark low and push-down references) and triggers.
  const double roi[12] = {1.6, 0.9, 25.0, 200.0, 1.1, 0.6, 15.0, 150.0, 0.5, 0.8, 1.25, 2.0};
  for (int i = 0; i < 12; ++i) f(aec_section::kHistScalars + 4 * i, roi[i]);
  u32(14132, 1);
  f(14196, 4.0);

  // LED face detection: calibration points.
  for (int i = 0; i < 3; ++i) f(14200 + 4 * i, 2.0 + i);
  for (int i = 0; i < 4; ++i) f(14212 + 4 * i, 0.25 * (i + 1));
  f(14228, 5.0);
  f(14232, 300.0);
  f(14236, 0.8);
  f(14240, 0.4);

  // Motion.
  u32(14340, 1);
  f(14344, 0.5);
  f(14348, 1.0);
  f(14352, 2.0);
  u32(14372, 1);
  b.put(static_cast<size_t>(14380), static_cast<uint16_t>(3));

  // The plug-in group after the sensor-HDR group, in its own layout.
  aec_plugin_tuning_adapter plugin{};
  // Flat scene: a 16-bin window over bins 16 to 239 holding more than half the pixels marks the frame
  // flat; a bright-flat scene is metered at 0.85 of its luma (the full factor up to 40 entries above
  // the fixed-rate index, none from 80 on), a dark-flat one as it is.
  aec_flat_scene_tuning_t& flat = plugin.flat_scene;
  flat.enable = 1;
  flat.near_grey_tol = 0.2f;
  flat.non_grey_low = 0.1f;
  flat.non_grey_high = 0.5f;
  flat.low_mult = 1.0f;
  flat.high_mult = 1.0f;
  flat.hist_start_bin = 16;
  flat.hist_end_bin = 240;
  flat.hist_window = 16;
  flat.window_thres = 0.5f;
  flat.delta_max_high = 0.6f;
  flat.bright_flat_factor = 0.85f;
  flat.dark_flat_factor = 1.0f;
  flat.dark_ratio = 1.0f;
  flat.exp_index_low = static_cast<int32_t>(fix_fps_index) + 40;
  flat.exp_index_high = static_cast<int32_t>(fix_fps_index) + 80;
  flat.bypass_enable = 0;
  // Convergence: squared dark and bright shares speed the smooth step, the knee at half the target;
  // lux factors 1.2 (bright) to 1.0 to 0.8 (dark), steps of at most 6 above lux index 450; ASD caps 15.
  aec_conv_tuning_t& conv = plugin.conv;
  conv.region_speed_enable = 1;
  conv.bright_exponent = 2.0f;
  conv.dark_exponent = 2.0f;
  conv.dark_knee = 0.5f;
  conv.lux_speed_enable = 1;
  const float breaks[4] = {100.0f, 150.0f, 350.0f, 420.0f};
  const float factors[3] = {1.2f, 1.0f, 0.8f};
  std::memcpy(conv.lux_break, breaks, sizeof(breaks));
  std::memcpy(conv.lux_factor, factors, sizeof(factors));
  conv.high_lux_threshold = 450.0f;
  conv.high_lux_max_step = 6.0f;
  conv.asd_cap_first = 15;
  conv.asd_cap_second = 15.0f;
  // Extreme-colour scene detection: blue above 1.6 x the grey B/G, green below grey R/G / 1.4 and B/G / 1.2.
  plugin.ec_asd_thresholds[0] = 1.6f;
  plugin.ec_asd_thresholds[1] = 1.4f;
  plugin.ec_asd_thresholds[2] = 1.2f;
  // Face ramps of the face target and the histogram's face allowance: faces of 8 % to 35 % of the height.
  plugin.face_size_ratio_high = 0.35f;
  plugin.face_size_ratio_low = 0.08f;
  uint8_t bytes[sizeof(plugin)];
  std::memcpy(bytes, &plugin, sizeof(plugin));
  for (size_t i = 0; i < sizeof(bytes); ++i) b.put(aec_section::kPluginTuning + i, bytes[i]);
  return b.bytes();
}

std::vector<uint8_t> generate_chromatix_blob(const ChromatixBlobSpec& spec) {
  std::vector<uint8_t> blob(kChromatixBlobBytes, 0);
  awb_algo_struct_type section;
  generate_awb_section(spec, &section);
  std::memcpy(blob.data() + kAwbSectionOffset, &section, sizeof(section));
  static_assert(kAecSectionOffset == kAecTuningSectionOffset, "the exposure section follows white balance");
  const std::vector<uint8_t> aec = generate_aec_section(spec);
  std::memcpy(blob.data() + kAecTuningSectionOffset, aec.data(), aec.size());
  return blob;
}

namespace {

bool write_file(const std::string& path, const void* data, size_t size, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

uint64_t fnv1a64(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001B3ull;
  }
  return h;
}

// The lines of `text` as C string literals, one per line, for an asm statement.
std::string asm_string_lines(const std::string& text) {
  std::string lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    std::string escaped;
    for (char c : text.substr(pos, end - pos)) {
      if (c == '"' || c == '\\') escaped.push_back('\\');
      escaped.push_back(c);
    }
    lines += "    \"" + escaped + "\\n\"\n";
    pos = end + 1;
  }
  return lines;
}

}  // namespace

bool write_outputs(const std::string& out_dir, std::string* error) {
  const std::vector<ChromatixBlobSpec> specs = chromatix_blob_specs();
  const std::vector<uint8_t> af_zero(kAFBlobBytes, 0);
  for (const LibrarySpec& library : library_specs()) {
    std::string assembly;
    std::string chromatix_list;
    std::string af_list;
    // The assembly names every blob's content hash: a compiler cache that does not read .incbin
    // files still sees a new preprocessed source whenever a blob changes.
    auto add_blob = [&](const std::string& symbol, const std::string& file,
                        const std::vector<uint8_t>& bytes) {
      const size_t size = bytes.size();
      char hash[17];
      std::snprintf(hash, sizeof(hash), "%016llx",
                    static_cast<unsigned long long>(fnv1a64(bytes)));
      assembly += "  # " + std::to_string(size) + " bytes, FNV-1a " + hash + "\n";
      assembly += "  .balign 16\n  .type " + symbol + ", @object\n  .size " + symbol + ", " +
                  std::to_string(size) + "\n" + symbol + ":\n  .incbin \"" + file + "\"\n";
    };
    for (const ChromatixBlobSpec& spec : specs) {
      if (spec.library != library.name) continue;
      const std::string symbol = "vlor_" + library.name + "_chromatix_" + std::to_string(spec.row);
      const std::string file = out_dir + "/" + library.name + "_chromatix_" +
                               std::to_string(spec.row) + ".bin";
      const std::vector<uint8_t> blob = generate_chromatix_blob(spec);
      if (!write_file(file, blob.data(), blob.size(), error)) return false;
      add_blob(symbol, file, blob);
      chromatix_list += "    " + symbol + ",\n";
    }
    for (int i = 0; i < library.af_blobs; ++i) {
      const std::string letter(1, static_cast<char>('A' + i));
      const std::string symbol = "vlor_" + library.name + "_af_" + letter;
      const std::string file = out_dir + "/" + library.name + "_af_" + letter + ".bin";
      if (!write_file(file, af_zero.data(), af_zero.size(), error)) return false;
      add_blob(symbol, file, af_zero);
      af_list += "    " + symbol + ",\n";
    }
    std::string declarations;
    for (const std::string* list : {&chromatix_list, &af_list}) {
      size_t pos = 0;
      while (pos < list->size()) {
        const size_t end = list->find(",\n", pos);
        declarations += "extern \"C\" const unsigned char " + list->substr(pos + 4, end - pos - 4) +
                        "[];\n";
        pos = end + 2;
      }
    }
    const std::string source =
        "// Generated by camera_tuning_gen: the tuning blobs of the " + library.name +
        " tuning library.\n"
        "#include \"camera/support/tuning/tuning_blobs.h\"\n\n"
        "__asm__(\n" +
        asm_string_lines("  .pushsection .rodata.vlor_tuning_blobs, \"a\", @progbits\n" + assembly +
                         "  .popsection\n") +
        ");\n\n" + declarations + "\nnamespace {\nconst unsigned char* const kChromatix[] = {\n" +
        chromatix_list + "};\nconst unsigned char* const kAF[] = {\n" + af_list +
        "};\n}  // namespace\n\n"
        "const VTuningBlobs kVTuningBlobs = {kChromatix, " +
        std::to_string(library.chromatix_rows) + ", kAF, " + std::to_string(library.af_blobs) +
        "};\n";
    const std::string path = out_dir + "/" + library.name + "_tuning_blobs.cc";
    if (!write_file(path, source.data(), source.size(), error)) return false;
  }
  return true;
}

}  // namespace camera_tuning_gen
