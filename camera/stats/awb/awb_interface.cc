#include "camera/stats/awb/awb_interface.h"

#include <cstring>

#include "camera/common/float_to_integer.h"
#include "camera/stats/awb/algorithm/awb_get.h"
#include "camera/stats/awb/algorithm/awb_set.h"
#include "camera/stats/awb/awb_core.h"
#include "camera/stats/awb/awb_log.h"
#include "platform/camera/camx_utils.h"
#include "platform/camera/stats_bayer_grid.h"

namespace {

constexpr size_t kAwbInterfaceAlignment = 16;

}  // namespace

int map_decision_from_q3a_to_interface(int decision) {
  static constexpr int kLightType[9] = {1, 0, 8, 6, 4, 3, 2, 5, 7};
  if (decision < 0 || decision >= 16) return 16;
  return decision < 9 ? kLightType[decision] : decision;
}

int awb_interface_init(void** handle) {
  auto* iface = static_cast<_awb_interface_t*>(
      CamX::Utils::CallocAligned(sizeof(_awb_interface_t), kAwbInterfaceAlignment));
  if (iface == nullptr) {
    AWB_LOG_ERROR("malloc failed");
    return 2;
  }
  iface->first_init = 1;
  iface->awb_enabled = 1;
  iface->control_mode = 1;
  iface->op_mode = kAwbOpModePreview;
  iface->core_input.bg_stats.num_h_regions = 64;
  iface->core_input.bg_stats.num_v_regions = 48;
  iface->wb_calibration_valid = 0;
  iface->led_calib_valid = 0;
  const int rc = awb_init(&iface->handle);
  if (rc != 0) {
    AWB_LOG_ERROR("awb core init failed");
    CamX::Utils::FreeAligned(iface);
    *handle = nullptr;
    return rc;
  }
  *handle = iface;
  return 0;
}

void awb_interface_deinit(void* handle) {
  if (handle == nullptr) return;
  auto* iface = static_cast<_awb_interface_t*>(handle);
  if (iface->handle != nullptr) awb_deinit(iface->handle);
  CamX::Utils::FreeAligned(iface);
}

void* awb_interface_getEXIF_debug_data(void* handle) {
  auto* iface = static_cast<_awb_interface_t*>(handle);
  if (iface == nullptr || iface->handle == nullptr) {
    AWB_LOG_ERROR("awb_interface->handle NULL");
    return nullptr;
  }
  auto* blob = static_cast<uint32_t*>(awb_core_get_EXIF_debug_data(iface->handle));
  if (blob == nullptr) {
    AWB_LOG_ERROR(" p_EXIF_debug_data NULL");
    return nullptr;
  }
  blob[0] = kAwbExifMagic;
  blob[1] = kAwbExifVersion;
  blob[2] = kAwbDebugDataBytes;
  return blob;
}

int awb_interface_stats_skip_check(_awb_interface_t* iface) {
  if (iface->still_capture_skip != 0 || iface->intent_skip_cnt != 0) {
    AWB_LOG_INFO("In still capture mode, skip stats");
    return 1;
  }
  return 0;
}

int awb_interface_check_skip_needed(_awb_interface_t* iface) {
  int skip = 0;
  if (iface->manual_to_auto_skip_cnt != 0) {
    --iface->manual_to_auto_skip_cnt;
    AWB_LOG_INFO("Manual to Auto switch skip for this frame, cnt %d", iface->manual_to_auto_skip_cnt);
    skip = 1;
  }
  if (iface->flash_skip_cnt > 0) {
    --iface->flash_skip_cnt;
    skip = 1;
  }
  return skip;
}

void awb_interface_pack_process_input(_awb_interface_t* iface, stats_t* stats) {
  if (iface == nullptr || stats == nullptr) {
    AWB_LOG_ERROR("invalid input: %p,%p", static_cast<void*>(iface), static_cast<void*>(stats));
    return;
  }
  if ((stats->stats_type_mask & kAwbStatsTypeBayerGrid) == 0) {
    AWB_LOG_ERROR("stats type is not valid");
    return;
  }
  const StatsBayerGrid* grid = iface->core_input.stats_grid;
  if (grid == nullptr) {
    AWB_LOG_ERROR("BG stats buffer error: %p", static_cast<const void*>(grid));
    return;
  }
  q3a_core_bg_stats_type& d = iface->core_input.bg_stats;
  d.frame_id = stats->frame_id;
  d.num_h_regions = grid->horizontalRegions;
  d.num_v_regions = grid->verticalRegions;
  d.region_width = grid->regionWidth;
  d.region_height = grid->regionHeight;
  d.bit_depth = static_cast<uint8_t>(iface->stats_bit_depth);
  d.total_regions = grid->totalRegions;
}

void awb_interface_pack_process_output(_awb_interface_t* iface) {
  if (iface == nullptr) {
    AWB_LOG_ERROR("invalid input: %p", static_cast<void*>(iface));
    return;
  }
  const awb_output_params_type& o = iface->core_output;
  std::memcpy(iface->gains, o.final_gains, sizeof(iface->gains));
  std::memcpy(iface->decision_gains, o.decision_gains, sizeof(iface->decision_gains));
  std::memcpy(iface->smoothed_gains, o.last_wb, sizeof(iface->smoothed_gains));
  iface->gain_adj_r = o.adjusted_gain_r;
  iface->gain_adj_b = o.adjusted_gain_b;
  iface->cct = o.color_temp;
  iface->light_source_index = o.lsi;
  iface->decision = static_cast<uint32_t>(map_decision_from_q3a_to_interface(o.decision));
  iface->converged = o.converged;
  iface->gray_world[0] = o.sgw_rg;
  iface->gray_world[1] = o.sgw_bg;
  std::memcpy(&iface->gray_world[2], &o.sgw_unused, sizeof(float));
  std::memcpy(iface->ref_points_out, o.ref_rg, sizeof(o.ref_rg));
  std::memcpy(iface->ref_points_out + sizeof(o.ref_rg), o.ref_bg, sizeof(o.ref_bg));
  std::memcpy(iface->snapshot_gains, o.snapshot_gains, sizeof(iface->snapshot_gains));
  iface->snapshot_cct = o.snapshot_color_temp;
  if (o.dual_led.calibration.dual_led_calib_mode != 0) {
    awb_interface_save_dual_led_calibration(iface, &o.dual_led.calibration);
  }
  for (int i = 0; i < 64; ++i) iface->decision_map[i] = map_decision_from_q3a_to_interface(o.illuminant_map[i]);
}

void awb_interface_update_state(_awb_interface_t* iface) {
  const uint32_t entry = iface->awb_state;
  const bool locked = iface->awb_lock != 0;
  const bool converged = iface->converged != 0;
  switch (iface->awb_last_state) {
    case AWB_STATE_INACTIVE:
      if (locked) {
        iface->awb_state = AWB_STATE_LOCKED;
      } else if (awb_interface_is_manual_or_off(iface) == 0) {
        iface->awb_state = AWB_STATE_SEARCHING;
      }
      break;
    case AWB_STATE_SEARCHING:
      if (locked) {
        iface->awb_state = AWB_STATE_LOCKED;
      } else if (converged) {
        iface->awb_state = AWB_STATE_CONVERGED;
      }
      break;
    case AWB_STATE_CONVERGED:
      if (locked) {
        iface->awb_state = AWB_STATE_LOCKED;
      } else if (!converged) {
        iface->awb_state = AWB_STATE_SEARCHING;
      }
      break;
    case AWB_STATE_LOCKED:
      if (!locked) iface->awb_state = converged ? AWB_STATE_CONVERGED : AWB_STATE_SEARCHING;
      break;
    default:
      AWB_LOG_ERROR("Error, AWB last state is unknown: %d", static_cast<int>(iface->awb_last_state));
      break;
  }
  iface->awb_last_state = entry;
}

int awb_interface_is_awb_locked(_awb_interface_t* iface) { return iface->awb_lock != 0 ? 1 : 0; }
int awb_interface_is_converged(_awb_interface_t* iface) { return static_cast<int>(iface->converged); }
int awb_interface_is_manual_or_off(_awb_interface_t* iface) {
  return iface->current_wb == kAwbWbModeManual || iface->current_wb == kAwbWbModeOff ? 1 : 0;
}
int awb_interface_is_longshot_flash(_awb_interface_t* iface) {
  return iface->longshot != 0 && iface->snapshot_flash != 0 ? 1 : 0;
}

int awb_interface_set_operational_mode(_awb_interface_t* iface) {
  awb_set_param_info_type info{};
  info.type = AWB_SET_PARAM_OP_MODE;
  switch (iface->op_mode) {
    case kAwbOpModeStill: info.u.value = 2; break;
    case kAwbOpModeVideo: info.u.value = 1; break;
    default: info.u.value = 0; break;
  }
  const int rc = awb_set_param(iface->handle, &info);
  if (rc != 0) AWB_LOG_ERROR("awb set operational operational mode failed");
  return rc;
}

void awb_interface_prepare_for_zsl(_awb_interface_t* iface) {
  if (iface->op_mode == kAwbOpModeStill) return;
  iface->op_mode = kAwbOpModeStill;
  awb_interface_set_operational_mode(iface);
}

void awb_interface_post_zsl(_awb_interface_t* iface) {
  if (iface->op_mode != kAwbOpModePreview) {
    iface->op_mode = kAwbOpModePreview;
    awb_interface_set_operational_mode(iface);
  }
  awb_interface_reset_flash_info(iface);
}

void awb_interface_reset_flash_info(_awb_interface_t* iface) {
  if (iface->snapshot_flash == 0) return;
  iface->snapshot_flash = 0;
  iface->flash_skip_cnt = 4;
  awb_restore_gains_ccm_after_flash(iface);
}

void awb_restore_gains_ccm_after_flash(_awb_interface_t* iface) {
  if (iface->current_wb != kAwbWbModeAuto || iface->awb_lock != 0) return;
  std::memcpy(iface->gains, iface->saved_gains, sizeof(iface->gains));
  iface->cct = iface->saved_cct;
  if (iface->ccm_override != 0) {
    iface->core_output.ccm = iface->saved_ccm;
    iface->core_output.ccm.ccm_flag = 1;
    iface->core_output.ccm_snapshot = iface->core_output.ccm;
  }
}

int awb_interface_get_dual_led_settings(_awb_interface_t*, chromatix_manual_white_balance_adapter*) { return 0; }

int awb_interface_estimate_ccm(_awb_interface_t* iface, float cct, awb_ccm_type* out, unsigned char) {
  awb_get_param_info_type info{};
  awb_get_param_output_type answer{};
  info.type = AWB_GET_CCM_INFO;
  info.u.ccm_info.color_temp = camera_common::float_to_integer<int32_t>(cct);
  info.u.ccm_info.lux_index = camera_common::float_to_integer<int32_t>(iface->core_input.lux_idx);
  const int rc = awb_get_param(iface->handle, &info, &answer);
  if (rc == 0) *out = answer.u.ccm;
  return rc;
}
