#include "camera/stats/awb/algorithm/awb_bayer_ccm.h"

#include <cmath>
#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/awb_log.h"

namespace {

// Weight of the higher-CCT matrix for c in the band (low, high), linear in mired.
float mired_weight(int32_t c, int32_t low, int32_t high) {
  const float inv_c = 1.0f / static_cast<float>(c);
  const float inv_high = 1.0f / static_cast<float>(high);
  const float inv_low = 1.0f / static_cast<float>(low);
  return 1.0f - (inv_c - inv_high) / (inv_low - inv_high);
}

// Weight of the brighter end's matrix for x in (start, end).
float exposure_weight(int32_t x, int32_t start, int32_t end) {
  return 1.0f - static_cast<float>(static_cast<double>(static_cast<int64_t>(x) - start) /
                                   static_cast<double>(static_cast<int64_t>(end) - start));
}

void to_current(_awb_internal_control* awb, const chromatix_color_correction_adapter& m) {
  std::memcpy(awb->ccm, m.c, sizeof(awb->ccm));
  std::memcpy(awb->ccm_offset, m.k, sizeof(awb->ccm_offset));
}

// One family's CCT step for the normal and the low-light table, then the low-light blend.
template <int N>
void family(const awb_ccm_selection_tuning& t, const awb_ccm_tuning_entry (&normal)[N],
            const awb_ccm_tuning_entry (&lowlight)[N], const int (&slots)[5],
            const int (&bands)[4][2], int band_count, const awb_get_ccm_info_type* info,
            chromatix_color_correction_adapter* out) {
  const int32_t c = info->color_temp;
  const int32_t* T = t.indoor_ccm_cct_threshold;
  chromatix_color_correction_adapter low{};
  bool chosen = false;
  for (int k = 0; k < band_count && !chosen; ++k) {
    const int32_t band_low = T[bands[k][0]];
    const int32_t band_high = T[bands[k][1]];
    const int upper = slots[k];
    const int lower = slots[k + 1];
    if (c >= band_high) {
      *out = normal[upper].ccm;
      low = lowlight[upper].ccm;
      chosen = true;
    } else if (c >= band_low) {
      const float w = mired_weight(c, band_low, band_high);
      awb_bayer_ccm_interpolate(&normal[upper].ccm, &normal[lower].ccm, out, w);
      awb_bayer_ccm_interpolate(&lowlight[upper].ccm, &lowlight[lower].ccm, &low, w);
      chosen = true;
    }
  }
  if (!chosen) {
    *out = normal[slots[band_count]].ccm;
    low = lowlight[slots[band_count]].ccm;
  }
  const int32_t x = info->exp_index;
  if (x <= t.lowlight_ccm_start_exp_index) return;
  if (x >= t.lowlight_ccm_end_exp_index) {
    *out = low;
    return;
  }
  awb_bayer_ccm_interpolate(out, &low, out,
                            exposure_weight(x, t.lowlight_ccm_start_exp_index, t.lowlight_ccm_end_exp_index));
}

bool finite(const chromatix_color_correction_adapter& m) {
  for (float v : m.c) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

awb_ccm_selection_tuning awb_bayer_ccm_tuning(const _awb_internal_control* awb) {
  awb_ccm_selection_tuning t;
  std::memcpy(&t, awb->tuning.block6448 + kAwbCcmSelectionByte, sizeof(t));
  return t;
}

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
  out->flag = a->flag;
}

void awb_bayer_util_color_correct_saturation(const chromatix_color_correction_adapter* in,
                                             chromatix_color_correction_adapter* out, float s) {
  for (int i = 0; i < 9; ++i) {
    const float v = in->c[i];
    out->c[i] = (i % 4 == 0) ? (v - 1.0f) * s + 1.0f : v * s;
  }
  for (int i = 0; i < 3; ++i) {
    out->k[i] = camera_common::float_to_integer<int16_t>(static_cast<float>(in->k[i]) * s);
  }
}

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
  static constexpr int kBands[4][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}};
  family(t, t.indoor_ccm_f, t.indoor_lowlight_ccm_f, kSlots, kBands, 4, info, out);
  return 0;
}

int awb_bayer_get_indoor_CCMs_D(_awb_internal_control* awb, const awb_get_ccm_info_type* info,
                                chromatix_color_correction_adapter* out) {
  const awb_ccm_selection_tuning t = awb_bayer_ccm_tuning(awb);
  static constexpr int kSlots[5] = {0, 1, 2, 2, 2};
  static constexpr int kBands[4][2] = {{0, 1}, {4, 3}, {0, 0}, {0, 0}};
  family(t, t.indoor_ccm_d, t.indoor_lowlight_ccm_d, kSlots, kBands, 2, info, out);
  return 0;
}

int awb_bayer_get_indoor_CCMs(_awb_internal_control* awb, const awb_get_ccm_info_type* info,
                              float lsi_weight, chromatix_color_correction_adapter* out) {
  const awb_ccm_selection_tuning t = awb_bayer_ccm_tuning(awb);
  if ((awb->torch_flash_on != 0 || awb->external_flash_mode == 2) && t.torch_ccm_enable == 1) {
    const uint32_t c = awb->color_temp;
    if (c >= t.torch_ccm_cct_high) {
      *out = t.torch_ccm_high;
    } else if (c >= t.torch_ccm_cct_low) {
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
  if (awb->torch_flash_on != 0 && awb->external_flash_mode != 2) lsi_weight = 0.0f;
  chromatix_color_correction_adapter d{};
  awb_bayer_get_indoor_CCMs_F(awb, info, out);
  awb_bayer_get_indoor_CCMs_D(awb, info, &d);
  awb_bayer_ccm_interpolate(&d, out, out, lsi_weight);
  AWB_LOG_DEBUG("LSI=%f, CCM: %f %f %f %f %f %f %f %f %f", lsi_weight, out->c[0], out->c[1], out->c[2],
                out->c[3], out->c[4], out->c[5], out->c[6], out->c[7], out->c[8]);
  return 0;
}

int awb_bayer_get_ccm(_awb_internal_control* awb, const awb_get_ccm_info_type* info) {
  const awb_ccm_selection_tuning t = awb_bayer_ccm_tuning(awb);
  const int32_t x = info->exp_index;
  const float lsi = awb->awb_custom_data_p != nullptr
                        ? static_cast<float>(static_cast<uint32_t>(awb->awb_custom_data_p->lsi)) / 1000.0f
                        : 0.0f;
  chromatix_color_correction_adapter current{};
  if (x <= t.outdoor_ccm_exp_index) {
    awb_bayer_get_outdoor_CCMs(awb, info, &current);
  } else if (x > t.indoor_ccm_exp_index) {
    awb_bayer_get_indoor_CCMs(awb, info, lsi, &current);
  } else {
    chromatix_color_correction_adapter outdoor{};
    awb_bayer_get_outdoor_CCMs(awb, info, &outdoor);
    awb_bayer_get_indoor_CCMs(awb, info, lsi, &current);
    awb_bayer_ccm_interpolate(&outdoor, &current, &current,
                              exposure_weight(x, t.outdoor_ccm_exp_index, t.indoor_ccm_exp_index));
  }
  // A tuning whose matrices or bands give no number leaves the matrix the previous request chose.
  if (finite(current)) {
    to_current(awb, current);
  } else {
    AWB_LOG_ERROR("invalid tuning: colour-matrix selection gave no finite matrix, previous matrix kept");
  }
  awb->ccm_flag = 1;
  awb->ccm_request_lux = info->exp_index;
  awb->ccm_request_cct = info->color_temp;
  if (awb->main_flash == 0) {
    std::memcpy(awb->ccm_nf, awb->ccm, sizeof(awb->ccm_nf));
    std::memcpy(awb->ccm_nf_offset, awb->ccm_offset, sizeof(awb->ccm_nf_offset));
  }
  return 1;
}

// Interim form: the flash matrix is the ambient one.
int awb_bayer_get_flash_ccm(_awb_internal_control* awb) {
  std::memcpy(awb->ccm_snapshot, awb->ccm_nf, sizeof(awb->ccm_snapshot));
  std::memcpy(awb->ccm_snapshot_offset, awb->ccm_nf_offset, sizeof(awb->ccm_snapshot_offset));
  return 0;
}
