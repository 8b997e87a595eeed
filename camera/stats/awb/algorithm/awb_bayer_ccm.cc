// Interim forms: the matrix of the nearest tabulated colour temperature, blended between the outdoor
// and indoor tables by lux index (the indoor one, above the indoor threshold, towards the table of
// infrared-rich light by the light-source index); the flash matrix is the no-flash one.
#include "camera/stats/awb/algorithm/awb_bayer_ccm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "camera/common/float_to_integer.h"

namespace {

static_assert(sizeof(awb_ccm_table_entry_type) == 52, "colour-matrix entry");
static_assert(4 * kAwbCcmTableEntries * sizeof(awb_ccm_table_entry_type) <=
                  sizeof(awb_algo_tuning_adapter::block6448),
              "colour-matrix tables fit their group");

awb_ccm_table_entry_type nearest_entry(const _awb_internal_control* awb, int table, int32_t cct) {
  awb_ccm_table_entry_type entries[kAwbCcmTableEntries];
  std::memcpy(entries, awb->tuning.block6448 + table * sizeof(entries), sizeof(entries));
  int best = 0;
  int64_t best_distance = INT64_MAX;
  for (int k = 0; k < kAwbCcmTableEntries; ++k) {
    const int64_t distance = std::llabs(static_cast<int64_t>(entries[k].cct) - cct);
    if (distance < best_distance) {
      best_distance = distance;
      best = k;
    }
  }
  return entries[best];
}

}  // namespace

int awb_bayer_get_ccm(_awb_internal_control* awb, const awb_get_ccm_info_type* info) {
  const int32_t outdoor_lux = static_cast<int32_t>(awb->tuning.words1792[2]);
  const int32_t indoor_lux = static_cast<int32_t>(awb->tuning.words1792[3]);
  const awb_ccm_table_entry_type outdoor = nearest_entry(awb, AWB_CCM_OUTDOOR, info->color_temp);
  awb_ccm_table_entry_type indoor = nearest_entry(awb, AWB_CCM_INDOOR, info->color_temp);
  // Above the indoor threshold the light-source index blends the indoor matrices towards those of
  // infrared-rich light.
  if (info->lux_index > indoor_lux && awb->awb_custom_data_p != nullptr) {
    const float w_ir = static_cast<float>(std::clamp(awb->awb_custom_data_p->lsi, 0, 1000)) / 1000.0f;
    const awb_ccm_table_entry_type ir = nearest_entry(awb, AWB_CCM_INDOOR_IR, info->color_temp);
    for (int k = 0; k < 9; ++k) indoor.matrix[k] = (1.0f - w_ir) * indoor.matrix[k] + w_ir * ir.matrix[k];
    for (int k = 0; k < 3; ++k) indoor.offset[k] = (1.0f - w_ir) * indoor.offset[k] + w_ir * ir.offset[k];
  }
  float w_outdoor;
  if (info->lux_index <= outdoor_lux) {
    w_outdoor = 1.0f;
  } else if (info->lux_index > indoor_lux) {
    w_outdoor = 0.0f;
  } else {
    w_outdoor = 1.0f - static_cast<float>(static_cast<int64_t>(info->lux_index) - outdoor_lux) /
                           static_cast<float>(static_cast<int64_t>(indoor_lux) - outdoor_lux);
  }
  for (int k = 0; k < 9; ++k) {
    awb->ccm[k] = w_outdoor * outdoor.matrix[k] + (1.0f - w_outdoor) * indoor.matrix[k];
  }
  for (int k = 0; k < 3; ++k) {
    awb->ccm_offset[k] = camera_common::float_to_integer<int16_t>(
        w_outdoor * outdoor.offset[k] + (1.0f - w_outdoor) * indoor.offset[k]);
  }
  awb->ccm_flag = 1;
  awb->ccm_request_cct = info->color_temp;
  awb->ccm_request_lux = info->lux_index;
  if (awb->main_flash == 0) {
    std::memcpy(awb->ccm_nf, awb->ccm, sizeof(awb->ccm_nf));
    std::memcpy(awb->ccm_nf_offset, awb->ccm_offset, sizeof(awb->ccm_nf_offset));
  }
  return 1;
}

int awb_bayer_get_flash_ccm(_awb_internal_control* awb) {
  std::memcpy(awb->ccm_snapshot, awb->ccm_nf, sizeof(awb->ccm_snapshot));
  std::memcpy(awb->ccm_snapshot_offset, awb->ccm_nf_offset, sizeof(awb->ccm_snapshot_offset));
  return 0;
}
