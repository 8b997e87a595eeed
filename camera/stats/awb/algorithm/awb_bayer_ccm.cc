/*
 * Chooses the colour-correction matrix for a frame from its exposure index and colour temperature,
 * and mixes the matrix for a flash snapshot from the ambient one and tuned flash matrices.
 * awb_bayer_get_ccm writes the current matrix and, while the main flash is off, also copies it to
 * ccm_nf. awb_bayer_get_flash_ccm later reads ccm_nf as the ambient matrix and writes
 * ccm_snapshot, so a request without main flash has to come first. Both paths blend through
 * awb_bayer_ccm_interpolate and refuse a matrix that is not finite.
 */
#include "camera/stats/awb/algorithm/awb_bayer_ccm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/algorithm/awb_bayer_utils.h"
#include "camera/stats/awb/awb_log.h"

namespace {

// Weight of the higher-CCT matrix for c in the band (low, high), linear in mired.
float mired_weight(int32_t c, int32_t low, int32_t high) {
  // Mired is proportional to 1/CCT, so the weight is not halfway at the middle of the band: for
  // 3000 to 5000 and c = 4000 it is 1 - 0.00005 / 0.000133 = 0.625. It is 0 at low and 1 at high.
  // The callers take c >= high first, so equal limits never reach this division.
  const float inv_c = 1.0f / static_cast<float>(c);
  const float inv_high = 1.0f / static_cast<float>(high);
  const float inv_low = 1.0f / static_cast<float>(low);
  return 1.0f - (inv_c - inv_high) / (inv_low - inv_high);
}

// Weight of the brighter end's matrix for x in (start, end).
float exposure_weight(int32_t x, int32_t start, int32_t end) {
  // The differences are taken in 64 bits so that limits far apart cannot overflow int32_t. For
  // start 100, end 200 and x = 125 the weight is 0.75. Callers must pass start < end.
  return 1.0f - static_cast<float>(static_cast<double>(static_cast<int64_t>(x) - start) /
                                   static_cast<double>(static_cast<int64_t>(end) - start));
}

void to_current(_awb_internal_control* awb, const chromatix_color_correction_adapter& m) {
  // The sizes come from the destination arrays, so the matrix layouts must match. The flag of the
  // record is not carried over.
  std::memcpy(awb->ccm, m.c, sizeof(awb->ccm));
  std::memcpy(awb->ccm_offset, m.k, sizeof(awb->ccm_offset));
}

// One family's CCT step for the normal and the low-light table, then the low-light blend.
template <int N>
void family(const awb_ccm_selection_tuning& t, const awb_ccm_tuning_entry (&normal)[N],
            const awb_ccm_tuning_entry (&lowlight)[N], const int (&slots)[5],
            const int (&bands)[4][2], int band_count, const awb_get_ccm_info_type* info,
            chromatix_color_correction_adapter* out) {
  // Slots run from the highest colour temperature to the lowest, and band k lies between slots[k]
  // and slots[k + 1]. With bands 5000 to 6000 and 3500 to 4000, c = 5500 blends the first two
  // slots, while c = 4500 lies between the bands and takes the second slot alone. The bands must
  // therefore be ordered from high to low temperature.
  const int32_t c = info->color_temp;
  const int32_t* T = t.indoor_ccm_cct_threshold;
  chromatix_color_correction_adapter low{};
  bool chosen = false;
  for (int k = 0; k < band_count && !chosen; ++k) {
    const int32_t band_low = T[bands[k][0]];
    const int32_t band_high = T[bands[k][1]];
    const int upper = slots[k];
    const int lower = slots[k + 1];
    // Testing the upper limit first gives the flat stretch above each band and also keeps a band
    // with equal limits away from the blend.
    if (c >= band_high) {
      *out = normal[upper].ccm;
      low = lowlight[upper].ccm;
      chosen = true;
    } else if (c >= band_low) {
      const float w = mired_weight(c, band_low, band_high);
      awb_bayer_ccm_interpolate(&normal[upper].ccm, &normal[lower].ccm, out, w);
      // The low-light table uses the same slots and weight as the normal one, so both matrices
      // stand for the same colour temperature when they are blended below.
      awb_bayer_ccm_interpolate(&lowlight[upper].ccm, &lowlight[lower].ccm, &low, w);
      chosen = true;
    }
  }
  // c is below the lowest band, which leaves the last slot in use.
  if (!chosen) {
    *out = normal[slots[band_count]].ccm;
    low = lowlight[slots[band_count]].ccm;
  }
  // At or below the start only the normal matrix counts, at or above the end only the low-light
  // one. The blend is therefore reached only with start < x < end, and its divisor is positive
  // even when the tuning sets both limits equal.
  const int32_t x = info->exp_index;
  if (x <= t.lowlight_ccm_start_exp_index) return;
  if (x >= t.lowlight_ccm_end_exp_index) {
    *out = low;
    return;
  }
  // out is both an input and the result, which the interpolation allows. As the first operand it
  // also keeps its own flag.
  awb_bayer_ccm_interpolate(out, &low, out,
                            exposure_weight(x, t.lowlight_ccm_start_exp_index, t.lowlight_ccm_end_exp_index));
}

// Only the nine coefficients are tested, because the blends store the offsets as int16_t, which
// has no NaN or infinity.
bool finite(const chromatix_color_correction_adapter& m) {
  for (float v : m.c) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

// Returned by value from the raw bytes of the tuning block, so callers work on their own copy and
// cannot change the tuning through it.
awb_ccm_selection_tuning awb_bayer_ccm_tuning(const _awb_internal_control* awb) {
  return awb_record_at<awb_ccm_selection_tuning>(awb->tuning.block6448 + kAwbCcmSelectionByte);
}

// t is the share of a: 1 gives a, 0 gives b, and a = 2, b = 1, t = 0.25 give 1.25. It is not
// clamped, so a t outside 0 to 1 extrapolates. Each pair is read before its result is written, so
// out may be the same record as a or b, which several callers use.
void awb_bayer_ccm_interpolate(const chromatix_color_correction_adapter* a,
                               const chromatix_color_correction_adapter* b,
                               chromatix_color_correction_adapter* out, float t) {
  for (int i = 0; i < 9; ++i) {
    const float av = a->c[i];
    const float bv = b->c[i];
    out->c[i] = bv + t * (av - bv);
  }
  for (int i = 0; i < 3; ++i) {
    const float av = a->k[i];
    const float bv = b->k[i];
    out->k[i] = camera_common::float_to_integer<int16_t>(bv + t * (av - bv));
  }
  // The flag is not blended but taken from a, so the order of the operands matters beyond the
  // weight.
  out->flag = a->flag;
}

void awb_bayer_util_color_correct_saturation(const chromatix_color_correction_adapter* in,
                                             chromatix_color_correction_adapter* out, float s) {
  for (int i = 0; i < 9; ++i) {
    const float v = in->c[i];
    // Indices 0, 4 and 8 are the diagonal, the only coefficients whose neutral value is 1 instead
    // of 0.
    out->c[i] = (i % 4 == 0) ? (v - 1.0f) * s + 1.0f : v * s;
  }
  for (int i = 0; i < 3; ++i) {
    out->k[i] = camera_common::float_to_integer<int16_t>(static_cast<float>(in->k[i]) * s);
  }
}

// Entry 0 serves high colour temperatures and entry 1 low ones, with a mired blend between the two
// limits. Exposure plays no part here; awb_bayer_get_ccm handles it.
int awb_bayer_get_outdoor_CCMs(_awb_internal_control* awb, const awb_get_ccm_info_type* info,
                               chromatix_color_correction_adapter* out) {
  const awb_ccm_selection_tuning t = awb_bayer_ccm_tuning(awb);
  const int32_t c = info->color_temp;
  if (c >= t.outdoor_ccm_cct_high) {
    *out = t.outdoor_ccm[0].ccm;
  } else if (c >= t.outdoor_ccm_cct_low) {
    awb_bayer_ccm_interpolate(&t.outdoor_ccm[0].ccm, &t.outdoor_ccm[1].ccm, out,
                              mired_weight(c, t.outdoor_ccm_cct_low, t.outdoor_ccm_cct_high));
  } else {
    *out = t.outdoor_ccm[1].ccm;
  }
  return 0;
}

int awb_bayer_get_indoor_CCMs_F(_awb_internal_control* awb, const awb_get_ccm_info_type* info,
                                chromatix_color_correction_adapter* out) {
  const awb_ccm_selection_tuning t = awb_bayer_ccm_tuning(awb);
  static constexpr int kSlots[5] = {0, 1, 3, 4, 5};  // slot 2 is not read
  // Four bands join five matrices; a colour temperature below T[6] ends at slot 5.
  static constexpr int kBands[4][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}};
  family(t, t.indoor_ccm_f, t.indoor_lowlight_ccm_f, kSlots, kBands, 4, info, out);
  return 0;
}

int awb_bayer_get_indoor_CCMs_D(_awb_internal_control* awb, const awb_get_ccm_info_type* info,
                                chromatix_color_correction_adapter* out) {
  const awb_ccm_selection_tuning t = awb_bayer_ccm_tuning(awb);
  static constexpr int kSlots[5] = {0, 1, 2, 2, 2};
  // In the second band T[4] is the lower limit and T[3] the upper one, the reverse of the index
  // order in the F family. The repeated slots and the {0, 0} pairs only fill the array sizes
  // family expects; with a band count of 2 they are not read.
  static constexpr int kBands[4][2] = {{0, 1}, {4, 3}, {0, 0}, {0, 0}};
  family(t, t.indoor_ccm_d, t.indoor_lowlight_ccm_d, kSlots, kBands, 2, info, out);
  return 0;
}

int awb_bayer_get_indoor_CCMs(_awb_internal_control* awb, const awb_get_ccm_info_type* info,
                              float lsi_weight, chromatix_color_correction_adapter* out) {
  const awb_ccm_selection_tuning t = awb_bayer_ccm_tuning(awb);
  // The torch matrices replace both families and the low-light blend, so this branch returns
  // before lsi_weight or the exposure index is looked at.
  if ((awb->torch_flash_on != 0 || awb->external_flash_mode == 2) && t.torch_ccm_enable == 1) {
    const uint32_t c = awb->color_temp;
    if (c >= t.torch_ccm_cct_high) {
      *out = t.torch_ccm_high;
    } else if (c >= t.torch_ccm_cct_low) {
      // This blend is linear in kelvin, not in mired: limits 3000 and 4000 with c = 3250 give the
      // high matrix a share of 0.25. The unsigned subtractions cannot wrap because low <= c < high
      // holds here.
      const float w = t.torch_ccm_cct_high == t.torch_ccm_cct_low
                          ? 1.0f
                          : static_cast<float>(c - t.torch_ccm_cct_low) /
                                static_cast<float>(t.torch_ccm_cct_high - t.torch_ccm_cct_low);
      awb_bayer_ccm_interpolate(&t.torch_ccm_high, &t.torch_ccm_low, out, w);
    } else {
      *out = t.torch_ccm_low;
    }
    AWB_LOG_DEBUG("Torch on, use torch CCM.");
    return 0;
  }
  // Reached with the torch on only when its own matrices are disabled. A weight of 0 then leaves
  // the pure F matrix.
  if (awb->torch_flash_on != 0 && awb->external_flash_mode != 2) lsi_weight = 0.0f;
  chromatix_color_correction_adapter d{};
  awb_bayer_get_indoor_CCMs_F(awb, info, out);
  awb_bayer_get_indoor_CCMs_D(awb, info, &d);
  // lsi_weight is the share of the D family, so 0.25 means a quarter D and three quarters F. The F
  // matrix is read from out and overwritten there.
  awb_bayer_ccm_interpolate(&d, out, out, lsi_weight);
  AWB_LOG_DEBUG("LSI=%f, CCM: %f %f %f %f %f %f %f %f %f", lsi_weight, out->c[0], out->c[1], out->c[2],
                out->c[3], out->c[4], out->c[5], out->c[6], out->c[7], out->c[8]);
  return 0;
}

int awb_bayer_get_ccm(_awb_internal_control* awb, const awb_get_ccm_info_type* info) {
  const awb_ccm_selection_tuning t = awb_bayer_ccm_tuning(awb);
  const int32_t x = info->exp_index;
  // The stored value is in thousandths: 250 becomes a weight of 0.25. Without custom data the
  // weight is 0, which selects the F family alone.
  const float lsi = awb->awb_custom_data_p != nullptr
                        ? static_cast<float>(static_cast<uint32_t>(awb->awb_custom_data_p->lsi)) / 1000.0f
                        : 0.0f;
  chromatix_color_correction_adapter current{};
  // An index equal to indoor_ccm_exp_index still goes to the blend, where the outdoor weight is 0,
  // so there is no jump at that limit. When both limits are equal the first two branches cover all
  // indices and the blend's division is not reached.
  if (x <= t.outdoor_ccm_exp_index) {
    awb_bayer_get_outdoor_CCMs(awb, info, &current);
  } else if (x > t.indoor_ccm_exp_index) {
    awb_bayer_get_indoor_CCMs(awb, info, lsi, &current);
  } else {
    chromatix_color_correction_adapter outdoor{};
    awb_bayer_get_outdoor_CCMs(awb, info, &outdoor);
    awb_bayer_get_indoor_CCMs(awb, info, lsi, &current);
    // The weight belongs to the outdoor matrix: with limits 100 and 200, index 125 gives 0.75
    // outdoor and 0.25 indoor.
    awb_bayer_ccm_interpolate(&outdoor, &current, &current,
                              exposure_weight(x, t.outdoor_ccm_exp_index, t.indoor_ccm_exp_index));
  }
  // A tuning whose matrices or bands give no number leaves the matrix the previous request chose.
  if (finite(current)) {
    to_current(awb, current);
  } else {
    AWB_LOG_ERROR("invalid tuning: colour-matrix selection gave no finite matrix, previous matrix kept");
  }
  // The flag and the request values are recorded even when the matrix was refused, so they
  // describe the last request and not necessarily the matrix in use.
  awb->ccm_flag = 1;
  awb->ccm_request_lux = info->exp_index;
  awb->ccm_request_cct = info->color_temp;
  // While the main flash is on, ccm_nf keeps the last matrix chosen without it. The flash
  // functions below need that matrix as their ambient side.
  if (awb->main_flash == 0) {
    std::memcpy(awb->ccm_nf, awb->ccm, sizeof(awb->ccm_nf));
    std::memcpy(awb->ccm_nf_offset, awb->ccm_offset, sizeof(awb->ccm_nf_offset));
  }
  return 1;
}

namespace {

chromatix_color_correction_adapter ambient_of(const _awb_internal_control* awb) {
  // The flag stays 0 from the initialisation, because the state keeps only coefficients and
  // offsets.
  chromatix_color_correction_adapter m{};
  std::memcpy(m.c, awb->ccm_nf, sizeof(m.c));
  std::memcpy(m.k, awb->ccm_nf_offset, sizeof(m.k));
  return m;
}

// Replaces what later calls of ambient_of return, until awb_bayer_get_ccm next copies a matrix
// without main flash.
void set_ambient(_awb_internal_control* awb, const chromatix_color_correction_adapter& m) {
  std::memcpy(awb->ccm_nf, m.c, sizeof(awb->ccm_nf));
  std::memcpy(awb->ccm_nf_offset, m.k, sizeof(awb->ccm_nf_offset));
}

// The snapshot matrix; one that is not finite (bands or matrices of the tuning that give no
// number) is replaced by the ambient matrix.
void set_snapshot(_awb_internal_control* awb, const chromatix_color_correction_adapter& m) {
  // One arm of the conditional is a value, so the result is a temporary in both cases, and the
  // reference keeps it alive to the end of the function.
  const chromatix_color_correction_adapter& use = finite(m) ? m : ambient_of(awb);
  if (!finite(m)) AWB_LOG_ERROR("flash colour matrix is not finite, the ambient matrix is used");
  std::memcpy(awb->ccm_snapshot, use.c, sizeof(awb->ccm_snapshot));
  std::memcpy(awb->ccm_snapshot_offset, use.k, sizeof(awb->ccm_snapshot_offset));
}

// Flash matrix of LED `entry` for ratio q.
void flash_matrix(const awb_flash_ccm_tuning& t, float q, int entry, chromatix_color_correction_adapter* out) {
  // With limits 2 and 4, q = 2.5 gives the low matrix a share of 0.75. The strict comparisons mean
  // that equal limits never reach the division.
  if (q > t.flash_ccm_ratio_hi) {
    *out = t.flash_ccm_hi[entry];
  } else if (q > t.flash_ccm_ratio_lo) {
    awb_bayer_ccm_interpolate(&t.flash_ccm_lo[entry], &t.flash_ccm_hi[entry], out,
                              1.0f - (q - t.flash_ccm_ratio_lo) / (t.flash_ccm_ratio_hi - t.flash_ccm_ratio_lo));
  } else {
    *out = t.flash_ccm_lo[entry];
  }
}

// The ambient-flash mix of flash matrix f for ratio q.
void ambient_flash_mix(const awb_flash_ccm_tuning& t, const chromatix_color_correction_adapter& ambient,
                       float q, const chromatix_color_correction_adapter& f,
                       chromatix_color_correction_adapter* out) {
  // A larger q means more light from the flash and so more of f. With limits 1 and 3, q = 2.5
  // leaves the ambient matrix a share of 0.25.
  if (q > t.flash_mix_ratio_hi) {
    *out = f;
  } else if (q > t.flash_mix_ratio_lo) {
    awb_bayer_ccm_interpolate(&ambient, &f, out,
                              1.0f - (q - t.flash_mix_ratio_lo) / (t.flash_mix_ratio_hi - t.flash_mix_ratio_lo));
  } else {
    *out = ambient;
  }
}

// s0, s1, s2 of the snapshot request, when all three are positive numbers.
bool sensitivities(const _awb_internal_control* awb, float* s0, float* s1, float* s2) {
  *s0 = awb->flash_sensitivity_off;
  *s1 = awb->flash_sensitivity_low;
  *s2 = awb->flash_sensitivity_high;
  for (float s : {*s0, *s1, *s2}) {
    // The negated comparison also rejects NaN. The callers divide by these values, so zero must be
    // stopped here as well.
    if (!(s > 0.0f) || !std::isfinite(s)) {
      AWB_LOG_ERROR("flash colour matrix: sensitivity data (%f, %f, %f) invalid, the ambient matrix is used",
                    *s0, *s1, *s2);
      return false;
    }
  }
  return true;
}

// Copies the item's bytes into a signed 64-bit value, matching the 64-bit colour temperature it is
// compared with.
int64_t i64_of(const awb_item8_type& item) { return awb_record_at<int64_t>(reinterpret_cast<const uint8_t*>(&item)); }

awb_flash_ccm_table_tuning flash_tables(const _awb_internal_control* awb) {
  return awb_record_at<awb_flash_ccm_table_tuning>(awb->tuning.flash.ccm_tables);
}

}  // namespace

// k counts whole records from the start of the block and is not range-checked, so callers must
// keep it within the block; this code uses 0 and 1.
awb_flash_correction_record awb_bayer_flash_correction(const _awb_internal_control* awb, int k) {
  return awb_record_at<awb_flash_correction_record>(&awb->tuning.flash.block120[0][0] +
                                                k * sizeof(awb_flash_correction_record));
}

awb_flash_ccm_tuning awb_bayer_flash_ccm_tuning(const _awb_internal_control* awb) {
  return awb_record_at<awb_flash_ccm_tuning>(awb->tuning.block6448 + kAwbFlashCcmByte);
}

// Leaves the result for LED entry 0 in led_flash_ccm, where the callers pick it up after the call.
int awb_bayer_calculate_current_flash_ccm(_awb_internal_control* awb, float ratio) {
  flash_matrix(awb_bayer_flash_ccm_tuning(awb), ratio, 0, &awb->led_flash_ccm);
  return 0;
}

namespace {

// The ambient-flash mix of the flash matrix for q = s0 / s2 (the flash matrix kept in led_flash_ccm
// with the extended mode). Without sensitivity data the snapshot matrix becomes the ambient one and
// the answer is false.
bool flash_mix_for_ratio(_awb_internal_control* awb, float* s, chromatix_color_correction_adapter* mixed) {
  // On false the snapshot is already written, so callers only have to return.
  if (!sensitivities(awb, &s[0], &s[1], &s[2])) {
    set_snapshot(awb, ambient_of(awb));
    return false;
  }
  const awb_flash_ccm_tuning t = awb_bayer_flash_ccm_tuning(awb);
  // Off over high: 400 without and 100 with the flash give q = 4, and q = 1 means that the flash
  // changed nothing.
  const float q = s[0] / s[2];
  chromatix_color_correction_adapter f{};
  // Both arms compute the same matrix; only the extended mode also keeps it in the state.
  if (awb->extended_tuning_enable != 0) {
    awb_bayer_calculate_current_flash_ccm(awb, q);
    f = awb->led_flash_ccm;
  } else {
    flash_matrix(t, q, 0, &f);
  }
  ambient_flash_mix(t, ambient_of(awb), q, f, mixed);
  return true;
}

}  // namespace

int awb_bayer_get_single_flash_ccm(_awb_internal_control* awb) {
  float s[3];
  chromatix_color_correction_adapter mixed{};
  if (flash_mix_for_ratio(awb, s, &mixed)) set_snapshot(awb, mixed);
  return 0;
}

int awb_bayer_get_dual_flash_ccm(_awb_internal_control* awb) {
  float s0, s1, s2;
  if (!sensitivities(awb, &s0, &s1, &s2)) {
    set_snapshot(awb, ambient_of(awb));
    return 0;
  }
  const awb_flash_ccm_tuning t = awb_bayer_flash_ccm_tuning(awb);
  const awb_dual_led_settings_type& d = awb->frame_tuning.dual_led;
  // The tuned mix is the fallback for a table that is disabled or empty.
  float m = t.dual_led_mix;
  if (d.enable != 0 && d.entry_count > 0) {
    // The count is capped to the array size so that the last entry read below stays inside the
    // table.
    const int count = d.entry_count < kAwbDualLedEntryMax ? d.entry_count : kAwbDualLedEntryMax;
    // Only the first and last keys matter: m is how far the key has moved from first to last. With
    // first 100, last 0 and key 25, m is 0.75.
    const int64_t first = d.entry[0].led1_current;
    const int64_t last = d.entry[count - 1].led1_current;
    // Equal first and last keys give no range: LED 1's matrix.
    m = first == last ? 0.0f
                      : static_cast<float>(static_cast<double>(first - static_cast<int64_t>(awb->dual_led_key)) /
                                           static_cast<double>(first - last));
  }
  // A key outside the table's range would extrapolate past both LEDs' matrices.
  m = std::isfinite(m) ? std::min(1.0f, std::max(0.0f, m)) : 0.0f;
  const float q = s0 / s2;
  chromatix_color_correction_adapter led1{};
  chromatix_color_correction_adapter led2{};
  flash_matrix(t, q, 0, &led1);
  flash_matrix(t, q, 1, &led2);
  chromatix_color_correction_adapter f{};
  // m is the share of LED 2, so the table's first key gives LED 1's matrix alone and its last key
  // LED 2's.
  awb_bayer_ccm_interpolate(&led2, &led1, &f, m);
  chromatix_color_correction_adapter out{};
  ambient_flash_mix(t, ambient_of(awb), q, f, &out);
  set_snapshot(awb, out);
  return 0;
}

int awb_bayer_get_pre_flash_ccm(_awb_internal_control* awb) {
  float s[3];
  chromatix_color_correction_adapter mixed{};
  if (!flash_mix_for_ratio(awb, s, &mixed)) return 0;
  // b is 1 / q, so a value near 1 means the flash adds little light. Above the first threshold the
  // ambient matrix is used, at or below the second the full mix, and between them a blend, which
  // needs the first threshold to be the larger.
  const float q = s[0] / s[2];
  const float a = s[1] / s[0];
  const float b = s[2] / s[0];
  const chromatix_color_correction_adapter ambient = ambient_of(awb);
  const float s_0 = awb_bayer_flash_correction(awb, 0).threshold;
  const float s_1 = awb_bayer_flash_correction(awb, 1).threshold;
  if (b > s_0) {
    set_snapshot(awb, ambient);
  } else if (b > s_1) {
    // q = 1 (no light added by the flash) has no blend: the ambient matrix.
    if (q == 1.0f) {
      set_snapshot(awb, ambient);
    } else {
      chromatix_color_correction_adapter out{};
      // The ambient share falls from 1 at s1 = s0 to 0 at s1 = s2. For sensitivities 400, 320 and
      // 200, q is 2 and 1/a is 1.25, so the share is 1 - 0.25 / 1 = 0.75.
      awb_bayer_ccm_interpolate(&ambient, &mixed, &out, 1.0f - (1.0f / a - 1.0f) / (q - 1.0f));
      set_snapshot(awb, out);
    }
  } else {
    set_snapshot(awb, mixed);
  }
  return 0;
}

int awb_bayer_flash_select_ccm_table(_awb_internal_control* awb, int* index) {
  const awb_flash_ccm_table_tuning t = flash_tables(awb);
  // Even positions name one table twice and odd ones two neighbours, which tells
  // awb_bayer_calculate_flash_ccm_mix_ratio whether to blend.
  static constexpr int kTables[7][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 2}, {2, 3}, {3, 3}};
  const int64_t c = awb->flash_cct;
  // The thresholds are expected in descending order. k ends at the first one below the flash
  // colour temperature, or at 6 when there is none, so a temperature equal to a threshold moves on
  // to the next position.
  int k = 0;
  while (k < 6 && !(c > i64_of(t.flash_ccm_table_cct[k]))) ++k;
  *index = k;
  // The chosen pair is kept in the state because the mix-ratio step reads it from there; selection
  // therefore has to run first.
  std::memcpy(awb->cur_flash_ccm_table[0], t.flash_ccm_table[kTables[k][0]], sizeof(awb->cur_flash_ccm_table[0]));
  std::memcpy(awb->cur_flash_ccm_table[1], t.flash_ccm_table[kTables[k][1]], sizeof(awb->cur_flash_ccm_table[1]));
  return 0;
}

int awb_bayer_calculate_flash_ccm_mix_ratio_init(_awb_internal_control* awb, float* saturation,
                                                 float* mix, const float (*table)[3]) {
  // Low over off; the first column of the table is compared with it and should descend. Above row
  // 0 that row is used unchanged, and when no key lies below r the last row is.
  const float r = awb->flash_sensitivity_low / awb->flash_sensitivity_off;
  for (int k = 0; k < 6; ++k) {
    if (r > table[k][0]) {
      if (k == 0) {
        *saturation = table[0][1];
        *mix = table[0][2];
      } else {
        // r lies above this row's key and not above the previous one, so the divisor is never
        // zero. With keys 0.8 and 0.6 and r = 0.75, w is 0.75, and saturations 1.0 and 0.5 blend
        // to 0.875.
        const float w = 1.0f - (r - table[k - 1][0]) / (table[k][0] - table[k - 1][0]);
        *saturation = w * table[k - 1][1] + (1.0f - w) * table[k][1];
        *mix = w * table[k - 1][2] + (1.0f - w) * table[k][2];
      }
      return 0;
    }
  }
  *saturation = table[5][1];
  *mix = table[5][2];
  return 0;
}

int awb_bayer_calculate_flash_ccm_mix_ratio(_awb_internal_control* awb, float* saturation, float* mix,
                                            int index) {
  float s1 = 1.0f, m1 = 1.0f, s2 = 1.0f, m2 = 1.0f;
  awb_bayer_calculate_flash_ccm_mix_ratio_init(awb, &s1, &m1, awb->cur_flash_ccm_table[0]);
  awb_bayer_calculate_flash_ccm_mix_ratio_init(awb, &s2, &m2, awb->cur_flash_ccm_table[1]);
  switch (index) {
    // At even positions both tables are the same, so the first result stands for both.
    case 0: case 2: case 4: case 6:
      *saturation = s1;
      *mix = m1;
      break;
    case 1: case 3: case 5: {
      const awb_flash_ccm_table_tuning t = flash_tables(awb);
      // Positions 1, 3 and 5 use threshold pairs (0, 1), (2, 3) and (4, 5). The thresholds
      // descend, so lo holds the higher temperature: with 6000 and 5000 and a flash at 5250, w is
      // 1 - 750 / 1000 = 0.25 for the first table.
      const int j = index / 2;
      const double lo = static_cast<double>(i64_of(t.flash_ccm_table_cct[2 * j]));
      const double hi = static_cast<double>(i64_of(t.flash_ccm_table_cct[2 * j + 1]));
      const float w = static_cast<float>(1.0 - (static_cast<double>(awb->flash_cct) - lo) / (hi - lo));
      *saturation = w * s1 + (1.0f - w) * s2;
      *mix = w * m1 + (1.0f - w) * m2;
      break;
    }
    default:
      *saturation = 1.0f;
      *mix = 1.0f;
      break;
  }
  return 0;
}

int awb_bayer_get_pre_flash_ccm_enhance(_awb_internal_control* awb) {
  float s0, s1, s2;
  if (!sensitivities(awb, &s0, &s1, &s2)) {
    set_snapshot(awb, ambient_of(awb));
    return 0;
  }
  int index = 0;
  awb_bayer_flash_select_ccm_table(awb, &index);
  float saturation = 1.0f;
  float mix = 1.0f;
  awb_bayer_calculate_flash_ccm_mix_ratio(awb, &saturation, &mix, index);
  awb_bayer_calculate_current_flash_ccm(awb, s1 / s0);
  chromatix_color_correction_adapter ambient = ambient_of(awb);
  // The input is a local copy and may be overwritten in place; a saturation below 1 pulls the
  // ambient matrix towards the identity.
  awb_bayer_util_color_correct_saturation(&ambient, &ambient, saturation);
  // The scaled matrix goes back to ccm_nf before the snapshot is set, so the fallback in
  // set_snapshot also uses the scaled version.
  if (finite(ambient)) set_ambient(awb, ambient);
  chromatix_color_correction_adapter out{};
  // mix is the share of the flash matrix: 1 uses it alone and 0 uses the scaled ambient matrix.
  awb_bayer_ccm_interpolate(&awb->led_flash_ccm, &ambient, &out, mix);
  set_snapshot(awb, out);
  return 0;
}

// The switches are ranked: pre-flash handling wins over the enhanced form, and the dual-LED
// setting counts only when both are off. Whichever path runs leaves its result in ccm_snapshot.
int awb_bayer_get_flash_ccm(_awb_internal_control* awb) {
  const awb_frame_tuning_type& f = awb->frame_tuning;
  if (f.preflash_handling_enable != 0) {
    awb_bayer_get_pre_flash_ccm(awb);
  } else if (f.preflash_enhance_enable != 0) {
    awb_bayer_get_pre_flash_ccm_enhance(awb);
  } else if (awb_bayer_flash_ccm_tuning(awb).dual_led_flash_ccm_enable != 0) {
    awb_bayer_get_dual_flash_ccm(awb);
  } else {
    awb_bayer_get_single_flash_ccm(awb);
  }
  return 0;
}
