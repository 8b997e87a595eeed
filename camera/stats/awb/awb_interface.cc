/*
 * Adapts a host that holds an opaque handle to the white-balance core behind iface->handle. For a
 * frame, awb_interface_process applies the skip and mode checks, fills core_input, runs
 * awb_process and unpacks core_output into cached fields of the interface.
 * awb_interface_pack_output then turns those fields into the host's record; the offline and bypass
 * paths call it themselves, while a normal frame leaves it to the caller. Get requests are
 * answered from the same cached fields or passed on to the core. The handle must come from
 * awb_interface_init and go back through awb_interface_deinit.
 */
#include "camera/stats/awb/awb_interface.h"

#include <algorithm>
#include <cstring>
#include <memory>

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

// Codes 0 to 8 are reordered through the table, 9 to 15 pass through unchanged, and anything
// outside 0 to 15 becomes 16. So 2 gives 8, 12 stays 12, and -1 gives 16.
int map_decision_from_q3a_to_interface(int decision) {
  static constexpr int kLightType[9] = {1, 0, 8, 6, 4, 3, 2, 5, 7};
  if (decision < 0 || decision >= 16) return 16;
  return decision < 9 ? kLightType[decision] : decision;
}

// Returns 2 when the allocation fails, and *handle is then left unwritten. If the core fails to
// start, its code is returned, the block is freed and *handle is set to null.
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
  // awb_interface_process returns 3 for an op_mode of 0, so a mode is chosen before the first
  // frame.
  iface->op_mode = kAwbOpModePreview;
  // Default grid size, replaced by the real grid's dimensions as soon as
  // awb_interface_pack_process_input accepts a frame.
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

// Accepts null. The core goes first because its handle is stored inside the block freed last, and
// that block came from CallocAligned, so it needs the matching FreeAligned.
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
  // The core's own pointer is passed on without a copy. Its first three words are rewritten on
  // every successful call, so the core must keep them free for this header.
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

// Tests the two still-capture fields without changing them, unlike
// awb_interface_check_skip_needed, which counts down. Whoever sets these fields also has to clear
// them.
int awb_interface_stats_skip_check(_awb_interface_t* iface) {
  if (iface->still_capture_skip != 0 || iface->intent_skip_cnt != 0) {
    AWB_LOG_INFO("In still capture mode, skip stats");
    return 1;
  }
  return 0;
}

// Uses up skip counts, so it may run just once per frame. Both counters fall on the same frame,
// which makes the skips overlap rather than add up: with manual_to_auto_skip_cnt 2 and
// flash_skip_cnt 4, four frames are dropped, not six.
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

// Describes the current grid to the core. core_input.stats_grid must already point at this frame's
// grid, because only the frame id is taken from stats. Each early return leaves bg_stats as it
// was.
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

// Fills the cache that awb_interface_pack_output and the get requests read later. Several copies
// are sized by their destination, so the core's arrays must be at least as long as the
// interface's.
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
  // Copies the raw bytes with no numeric conversion, whatever type the source field has.
  std::memcpy(&iface->gray_world[2], &o.sgw_unused, sizeof(float));
  std::memcpy(iface->ref_points_out, o.ref_rg, sizeof(o.ref_rg));
  // sizeof counts bytes while the pointer advances by elements, so this lands directly behind the
  // red table only as long as ref_points_out has one-byte elements. Keep that in mind before
  // changing its type.
  std::memcpy(iface->ref_points_out + sizeof(o.ref_rg), o.ref_bg, sizeof(o.ref_bg));
  std::memcpy(iface->snapshot_gains, o.snapshot_gains, sizeof(iface->snapshot_gains));
  iface->snapshot_cct = o.snapshot_color_temp;
  if (o.dual_led.calibration.dual_led_calib_mode != 0) {
    // The core output is reached through a const reference, so the save call gets a local copy it
    // may modify.
    awb_dual_led_calibaration record = o.dual_led.calibration;
    awb_interface_save_dual_led_calibration(&record);
  }
  for (int i = 0; i < 64; ++i) iface->decision_map[i] = map_decision_from_q3a_to_interface(o.illuminant_map[i]);
}

// Advances the reported state by one step per call, so call it once per packed output. Lock wins
// over convergence in each state, and unlocking goes straight to converged or searching according
// to the flag. Manual or off mode matters only while inactive, where it holds the state unless the
// lock is set.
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
  // Stores the state from before this call, so the switch above works one step behind. Starting
  // with both fields inactive, in auto mode, unlocked and already converged, three calls report
  // searching, searching, converged.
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
    // Preview and any value not listed above both map to 0.
    default: info.u.value = 0; break;
  }
  const int rc = awb_set_param(iface->handle, &info);
  if (rc != 0) AWB_LOG_ERROR("awb set operational operational mode failed");
  return rc;
}

void awb_interface_prepare_for_zsl(_awb_interface_t* iface) {
  if (iface->op_mode == kAwbOpModeStill) return;
  // Must change before the call below, which reads the mode from iface rather than taking it as an
  // argument.
  iface->op_mode = kAwbOpModeStill;
  awb_interface_set_operational_mode(iface);
}

void awb_interface_post_zsl(_awb_interface_t* iface) {
  if (iface->op_mode != kAwbOpModePreview) {
    iface->op_mode = kAwbOpModePreview;
    awb_interface_set_operational_mode(iface);
  }
  // Stands outside the mode test so that flash state is cleared even when preview was already
  // active.
  awb_interface_reset_flash_info(iface);
}

// snapshot_flash doubles as a guard: once cleared, a repeated call neither rearms the skip count
// nor restores the gains again. The count of 4 makes awb_interface_check_skip_needed drop the next
// four frames that reach it.
void awb_interface_reset_flash_info(_awb_interface_t* iface) {
  if (iface->snapshot_flash == 0) return;
  iface->snapshot_flash = 0;
  iface->flash_skip_cnt = 4;
  awb_restore_gains_ccm_after_flash(iface);
}

// Goes back to the values awb_interface_pack_output saved while no flash was in use. In a locked
// or non-auto mode the current gains stay untouched. The matrix is restored under ccm_override
// because it was saved under that same condition.
void awb_restore_gains_ccm_after_flash(_awb_interface_t* iface) {
  if (iface->current_wb != kAwbWbModeAuto || iface->awb_lock != 0) return;
  std::memcpy(iface->gains, iface->saved_gains, sizeof(iface->gains));
  iface->cct = iface->saved_cct;
  if (iface->ccm_override != 0) {
    iface->core_output.ccm = iface->saved_ccm;
    // Set before the copy on the next line so that the snapshot matrix carries the flag too.
    iface->core_output.ccm.ccm_flag = 1;
    iface->core_output.ccm_snapshot = iface->core_output.ccm;
  }
}

int awb_interface_get_dual_led_settings(_awb_interface_t*, chromatix_manual_white_balance_adapter*) { return 0; }

// Asks the core for a colour matrix at the given colour temperature and the current lux index.
// *out is written only on success, so callers can pass a live matrix and keep the old one if the
// request fails.
int awb_interface_estimate_ccm(_awb_interface_t* iface, float cct, awb_ccm_type* out, unsigned char) {
  awb_get_param_info_type info{};
  awb_get_param_output_type answer{};
  info.type = AWB_GET_CCM_INFO;
  info.u.ccm_info.color_temp = camera_common::float_to_integer<int32_t>(cct);
  info.u.ccm_info.exp_index = camera_common::float_to_integer<int32_t>(iface->core_input.lux_idx);
  const int rc = awb_get_param(iface->handle, &info, &answer);
  if (rc == 0) *out = answer.u.ccm;
  return rc;
}

uint32_t g_awbDebugMetadataMask = 0;
uint32_t g_awbDebugMetadataLevel = 0;

namespace {

int core_get(_awb_interface_t* iface, awb_get_param_info_type* info, awb_get_param_output_type* out) {
  return awb_get_param(iface->handle, info, out);
}

// Array references make the compiler reject any length other than three, and they keep sizeof
// equal to the whole array instead of a pointer.
void copy3(float (&dst)[3], const float (&src)[3]) { std::memcpy(dst, src, sizeof(dst)); }

}  // namespace

// Sends debug settings to the core only when they differ from the cached ones. Bit 17 of the mask
// enables the data, so 0x20000 gives 1; bit 0 of the level selects level 1 when set and 2 when
// clear. A level change made while disabled is held back until the data is enabled.
void awb_interface_set_debug_data_enable(_awb_interface_t* iface) {
  const uint32_t enable = (g_awbDebugMetadataMask >> 17) & 1u;
  const uint32_t level = (g_awbDebugMetadataLevel & 1u) != 0 ? 1u : 2u;
  awb_set_param_info_type info{};
  if (enable != iface->debug_data_enable) {
    info.type = AWB_SET_PARAM_METADATA_ENABLE;
    info.u.value = static_cast<int32_t>(enable);
    const int rc = awb_set_param(iface->handle, &info);
    if (rc != 0) {
      AWB_LOG_ERROR("awb set param AWB_SET_PARAM_DEBUG_DATA_ENABLE failed with result %d", rc);
      return;
    }
    // Cached only after the core has accepted the value, so a failed request is tried again on the
    // next frame that gets here.
    iface->debug_data_enable = enable;
  }
  if (iface->debug_data_enable == 1 && level != iface->debug_data_level) {
    info = awb_set_param_info_type{};
    info.type = AWB_SET_PARAM_METADATA_LEVEL;
    info.u.value = static_cast<int32_t>(level);
    const int rc = awb_set_param(iface->handle, &info);
    if (rc != 0) {
      AWB_LOG_ERROR("awb set param AWB_SET_PARAM_DEBUG_DATA_LEVEL failed with result %d", rc);
      return;
    }
    iface->debug_data_level = level;
  }
}

// Runs one frame through the core and packs it at once, ignoring the skip counters, the lock and
// the white-balance mode. *out is written only if the core succeeds.
void awb_interface_process_offline_stats(stats_t* stats, _awb_interface_t* iface, _awb_output_data* out) {
  awb_interface_pack_process_input(iface, stats);
  if (awb_process(iface->handle, &iface->core_input, &iface->core_output) != 0) {
    AWB_LOG_ERROR("awb process failed");
    return;
  }
  awb_interface_pack_process_output(iface);
  awb_interface_pack_output(iface, out);
}

// Returns 3 for bad arguments or an op_mode of 0, the core's code when awb_process fails on a live
// frame, and otherwise 0. A 0 therefore does not mean new gains were computed, since skipped
// frames return it as well.
int awb_interface_process(stats_t* stats, void* handle, _awb_output_data* out, unsigned char num_outputs) {
  auto* iface = static_cast<_awb_interface_t*>(handle);
  if (num_outputs != 1) {
    AWB_LOG_ERROR("Error: invalid number of outputs requested: %u", static_cast<unsigned>(num_outputs));
    return 3;
  }
  if (iface == nullptr || stats == nullptr || out == nullptr) {
    AWB_LOG_ERROR("invalid input: %p,%p", handle, static_cast<void*>(stats));
    return 3;
  }
  if (iface->awb_enabled == 0) return 0;
  // With dual sync on, an instance that is not the master leaves its cached results alone.
  if (iface->is_master == 0 && iface->dual_sync == 1) return 0;
  if (awb_interface_stats_skip_check(iface) != 0) {
    AWB_LOG_INFO("skip stats required");
    return 0;
  }
  // Placed ahead of the op_mode and skip-count checks, so offline frames need no mode and use up
  // no skips.
  if (stats->offline == 1) {
    awb_interface_process_offline_stats(stats, iface, out);
    return 0;
  }
  if (iface->op_mode == 0) {
    AWB_LOG_ERROR("In- correct state to process stats");
    return 3;
  }
  awb_interface_set_debug_data_enable(iface);
  // Bypass repacks the cached results without running the core. Because it returns before the
  // counters below, bypassed frames do not shorten a pending skip.
  if (iface->awb_bypass == 1) {
    awb_interface_pack_output(iface, out);
    return 0;
  }
  if (awb_interface_check_skip_needed(iface) == 1) return 0;
  // Taken after the skip checks, so the stats_frame_id reported later never names a frame dropped
  // by them.
  iface->last_stats = *stats;
  if (iface->op_mode != kAwbOpModePreview && iface->op_mode != kAwbOpModeStill &&
      iface->op_mode != kAwbOpModeVideo) {
    AWB_LOG_ERROR("invalid awb op_mode: %d", static_cast<int>(iface->op_mode));
    return 0;
  }
  if (iface->current_wb == kAwbWbModeAuto && iface->awb_lock == 0) {
    awb_interface_pack_process_input(iface, stats);
    const int rc = awb_process(iface->handle, &iface->core_input, &iface->core_output);
    if (rc != 0) {
      AWB_LOG_ERROR("awb_process_failed");
      return rc;
    }
    awb_interface_pack_process_output(iface);
    return 0;
  }
  chromatix_manual_white_balance_adapter led_gains{0.0f, 0.0f, 0.0f};
  awb_interface_get_dual_led_settings(iface, &led_gains);
  // With manual mode or a lock the gains stay fixed, but the matrix is still recomputed, since it
  // also depends on the lux index. During flash the existing matrix is kept.
  if (iface->flash_in_use == 0) {
    awb_interface_estimate_ccm(iface, static_cast<float>(iface->cct), &iface->core_output.ccm, 0);
    iface->core_output.ccm_snapshot = iface->core_output.ccm;
  }
  return 0;
}

// *cct is written only on success; a caller that ignores the result must set it beforehand.
int awb_interface_estimate_cct_by_gains(_awb_interface_t* iface, float r, float g, float b, unsigned* cct,
                                        unsigned char) {
  awb_get_param_info_type info{};
  awb_get_param_output_type answer{};
  info.type = AWB_GET_CCT_BY_GAINS;
  info.u.gains = {r, g, b};
  const int rc = core_get(iface, &info, &answer);
  if (rc != 0) {
    AWB_LOG_ERROR("awb get param failed");
    return rc;
  }
  *cct = answer.u.color_temp;
  return 0;
}

// The reverse request of awb_interface_estimate_cct_by_gains, with the same rule: on failure the
// three gains are not touched.
int awb_interface_estimate_gains_by_cct(_awb_interface_t* iface, float* r, float* g, float* b, unsigned cct,
                                        unsigned char) {
  awb_get_param_info_type info{};
  awb_get_param_output_type answer{};
  info.type = AWB_GET_GAINS_BY_CCT;
  info.u.color_temp = cct;
  const int rc = core_get(iface, &info, &answer);
  if (rc != 0) {
    AWB_LOG_ERROR("awb get param failed");
    return rc;
  }
  *r = answer.u.gains.r_gain;
  *g = answer.u.gains.g_gain;
  *b = answer.u.gains.b_gain;
  return 0;
}

// Fills gains, colour temperature and matrix from the core's snapshot estimate, which takes the
// flash flag and three sensitivities as input. Nothing is returned, and a failed request leaves
// param as the caller passed it.
void awb_interface_get_snapshot_info(_awb_interface_t* iface, _awb_get_parameter* param) {
  awb_get_param_info_type info{};
  auto answer = std::make_unique<awb_get_param_output_type>();
  info.type = AWB_GET_SNAPSHOT_INFO;
  info.u.snap_est = {iface->snapshot_flash, iface->flash_sensitivity[0], iface->flash_sensitivity[1],
                     iface->flash_sensitivity[2]};
  const int rc = core_get(iface, &info, answer.get());
  if (rc != 0) {
    AWB_LOG_ERROR("awb get snapshot info failed: %d", rc);
    return;
  }
  const awb_snapshot_info_type& s = answer->u.snapshot_info;
  param->u.gains.gains[0] = s.snapshot.r_gain;
  param->u.gains.gains[1] = s.snapshot.g_gain;
  param->u.gains.gains[2] = s.snapshot.b_gain;
  param->u.gains.cct = s.snapshot.color_temp;
  param->u.gains.ccm = s.ccm;
}

void awb_interface_get_longshot_flash_settings(_awb_interface_t* iface, _awb_get_parameter* param) {
  if (iface->longshot == 0 || iface->snapshot_flash == 0 || param == nullptr) return;
  AWB_LOG_INFO("Longshot Lock=%d", 1);
  awb_interface_get_snapshot_info(iface, param);
}

namespace {

// Auto mode uses the core's snapshot estimate for a still capture or a longshot with flash. A
// still in another mode takes the current gains with a matrix estimated for their colour
// temperature. Any remaining case gets the values saved at the last packed output without flash,
// and only that case fills decision_gains.
int get_capture_gains(_awb_interface_t* iface, _awb_get_parameter* param) {
  awb_capture_gains_type& g = param->u.gains;
  if (awb_interface_is_longshot_flash(iface) == 1 && iface->current_wb == kAwbWbModeAuto) {
    awb_interface_get_longshot_flash_settings(iface, param);
  } else {
    AWB_LOG_INFO("Operational mode=%d, WB mode=%d", static_cast<int>(iface->op_mode),
                 static_cast<int>(iface->current_wb));
    if (iface->op_mode == kAwbOpModeStill && iface->current_wb == kAwbWbModeAuto) {
      awb_interface_get_snapshot_info(iface, param);
    } else if (iface->op_mode == kAwbOpModeStill) {
      copy3(g.gains, iface->gains);
      g.cct = iface->cct;
      if (iface->ccm_override != 0) {
        awb_interface_estimate_ccm(iface, static_cast<float>(iface->cct), &g.ccm, param->camera);
        // Set after the estimate because a successful estimate overwrites the whole matrix record,
        // flag included.
        g.ccm.ccm_flag = 1;
      }
    } else {
      copy3(g.gains, iface->saved_gains);
      copy3(g.decision_gains, iface->saved_decision_gains);
      g.cct = iface->saved_cct;
      if (iface->ccm_override != 0) {
        g.ccm = iface->saved_ccm;
        g.ccm.ccm_flag = 1;
      }
    }
  }
  g.ccm_override = iface->ccm_override;
  return 0;
}

// Outside auto mode all requested entries get the same current gains. In auto mode one core
// request serves the whole burst and the loop picks values per entry. A negative frame_count is
// treated as 0, so no entry is written.
int get_multi_frame_gains(_awb_interface_t* iface, _awb_get_parameter* param) {
  auto& m = param->u.multi_frame;
  // The count comes from the host: the record holds kAwbMultiFrameEntries entries.
  const int count = m.frame_count < 0 ? 0 : std::min<int>(m.frame_count, kAwbMultiFrameEntries);
  if (iface->current_wb != kAwbWbModeAuto) {
    for (int i = 0; i < count; ++i) {
      awb_multi_frame_entry_type& e = m.entry[i];
      e.r_gain = iface->gains[0];
      e.b_gain = iface->gains[2];
      e.g_gain = iface->gains[1];
      e.cct = iface->cct;
      e.ccm = iface->core_output.ccm;
    }
    return 0;
  }
  awb_get_param_info_type info{};
  auto answer = std::make_unique<awb_get_param_output_type>();
  info.type = AWB_GET_UNIFIED_FLASH;
  info.u.snap_est = {iface->snapshot_flash, iface->flash_sensitivity[0], iface->flash_sensitivity[1],
                     iface->flash_sensitivity[2]};
  const int rc = core_get(iface, &info, answer.get());
  if (rc != 0) {
    AWB_LOG_ERROR("awb get snapshot info failed: %d", rc);
    return 1;
  }
  const awb_unified_flash_info_type& u = answer->u.unified_flash;
  for (int i = 0; i < count; ++i) {
    awb_multi_frame_entry_type& e = m.entry[i];
    // With a flash snapshot, an entry whose flash_frame is 1 takes the snapshot gains and
    // ccm_snapshot, and other entries take the ambient set. Without flash, every entry takes the
    // snapshot gains together with the plain ccm.
    if (iface->snapshot_flash != 0 && e.flash_frame != 1) {
      e.r_gain = u.ambient_gains[0];
      e.g_gain = u.ambient_gains[1];
      e.b_gain = u.ambient_gains[2];
      e.cct = u.ambient_color_temp;
      e.ccm = u.ccm;
    } else {
      e.r_gain = u.snapshot.r_gain;
      e.g_gain = u.snapshot.g_gain;
      e.b_gain = u.snapshot.b_gain;
      e.cct = u.snapshot.color_temp;
      e.ccm = iface->snapshot_flash != 0 ? u.ccm_snapshot : u.ccm;
    }
  }
  return 0;
}

int get_required_stats(_awb_interface_t* iface, _awb_get_parameter* param) {
  awb_stats_requirements_type& r = param->u.stats;
  if ((r.host_flags[0] & 0x80u) != 0) r.required_stats = 0x80;
  // The request stays set until awb_interface_pack_stats_config next sends a configuration, which
  // it then does even if the region has not changed.
  if ((r.host_flags[1] & 0x40u) != 0) iface->stats_config_pending = 1;
  AWB_LOG_INFO("AWB_REQUIRED_STATS: 0x%x, is AWB doing stats config: %s", 0x80,
               iface->stats_config_pending != 0 ? "TRUE" : "FALSE");
  awb_get_param_info_type info{};
  awb_get_param_output_type answer{};
  info.type = AWB_GET_SKIP_PATTERN;
  // The core receives 2 only when a configuration is pending and the host also set bit 0x80 of
  // further_flags; otherwise it receives 0.
  info.u.skip_flags = iface->stats_config_pending == 1 && (r.further_flags & 0x80u) != 0 ? 2u : 0u;
  if (core_get(iface, &info, &answer) != 0) {
    AWB_LOG_ERROR("awb get region skip pattern failed");
    return 1;
  }
  r.skip_pattern = answer.u.skip_pattern;
  return 0;
}

// Replaces the caller's current reference points with the interface's own before asking the core.
// The answer is copied back whatever the result, so param->u.interpolation is meaningful only when
// 0 is returned.
int get_interpolated_gains(_awb_interface_t* iface, _awb_get_parameter* param) {
  _awb_interpolation_gain_params_t& data = param->u.interpolation;
  std::memcpy(data.current_ref_rg, iface->ref_rg, sizeof(data.current_ref_rg));
  std::memcpy(data.current_ref_bg, iface->ref_bg, sizeof(data.current_ref_bg));
  auto info = std::make_unique<awb_get_param_info_type>();
  auto answer = std::make_unique<awb_get_param_output_type>();
  info->type = AWB_GET_INTERPOLATED_GAIN;
  info->u.interpolation = data;
  const int rc = core_get(iface, info.get(), answer.get());
  data = answer->u.interpolation;
  return rc;
}

}  // namespace

// Returns 3 for a null argument, 1 for an unknown request type, and otherwise the handler's own
// code.
int awb_interface_get_params(_awb_get_parameter* param, void* handle) {
  auto* iface = static_cast<_awb_interface_t*>(handle);
  if (param == nullptr || iface == nullptr) {
    AWB_LOG_ERROR("error: invalid parameters");
    return 3;
  }
  switch (param->type) {
    case AWB_INTERFACE_GET_CURRENT_GAINS:
      copy3(param->u.gains.gains, iface->gains);
      param->u.gains.cct = iface->cct;
      return 0;
    case AWB_INTERFACE_GET_CAPTURE_GAINS: return get_capture_gains(iface, param);
    case AWB_INTERFACE_GET_MULTI_FRAME_GAINS: return get_multi_frame_gains(iface, param);
    case AWB_INTERFACE_GET_REQUIRED_STATS: return get_required_stats(iface, param);
    case AWB_INTERFACE_GET_INTERPOLATED_GAINS: return get_interpolated_gains(iface, param);
    case AWB_INTERFACE_GET_ROLE_INFO:
      // Role information is given out only by the master while dual sync is on. In other cases the
      // call still returns 0 and role_info keeps what the caller put there.
      if (iface->is_master != 0 && iface->dual_sync != 0) {
        std::memcpy(param->u.role_info, &iface->own_role_info, sizeof(param->u.role_info));
      }
      return 0;
    default: return 1;
  }
}

void awb_interface_pack_stats_config(_awb_interface_t* iface, _awb_output_data* out) {
  const uint32_t shift = iface->stats_bit_depth > 8 ? iface->stats_bit_depth - 8 : 0;
  awb_stats_config_type& c = iface->stats_config;
  c.enable = 1;
  // Scales an 8-bit limit of 239 to the statistics' bit depth: 10 bits shift by 2 and give 956,
  // while 8 bits or fewer keep 239. A shift of 24 or more yields 0.
  for (uint32_t& t : c.saturation) t = shift < 24 ? 239u << shift : 0u;
  c.num_h_regions = 64;
  c.num_v_regions = 48;
  // The order is offset[1], offset[0], width, height, each cut to its low 16 bits. The comparison
  // below relies on c.roi being stored in this same layout.
  const uint32_t roi[4] = {iface->sensor_info.offset[1] & 0xffffu, iface->sensor_info.offset[0] & 0xffffu,
                           iface->sensor_info.width & 0xffffu, iface->sensor_info.height & 0xffffu};
  // A configuration goes out when the region differs from the last one sent or when one was
  // requested. Bit depth is not part of the test, so a change there waits for either trigger.
  if (std::memcmp(roi, c.roi, sizeof(roi)) == 0 && iface->stats_config_pending == 0) {
    out->stats_config_flag = 0;
    return;
  }
  std::memcpy(c.roi, roi, sizeof(roi));
  out->stats_config_flag = 1;
  out->stats_config = c;
  iface->stats_config_pending = 0;
}

// Clears the whole record first, so anything an early return skips reads as zero. It is more than
// a copy: it saves gains for later restoring, advances the state machine and can use up a pending
// statistics configuration, so call it once per output.
void awb_interface_pack_output(_awb_interface_t* iface, _awb_output_data* out) {
  std::memset(out, 0, sizeof(*out));
  // Values produced during flash are not saved, which keeps the ambient ones available to
  // awb_restore_gains_ccm_after_flash and to capture requests.
  if (iface->flash_in_use == 0) {
    iface->saved_cct = iface->cct;
    copy3(iface->saved_gains, iface->gains);
    copy3(iface->saved_decision_gains, iface->decision_gains);
    if (iface->ccm_override != 0) iface->saved_ccm = iface->core_output.ccm;
  }
  out->output_valid = 1;
  copy3(out->gains, iface->gains);
  copy3(out->decision_gains, iface->decision_gains);
  copy3(out->last_gains, iface->smoothed_gains);
  out->gain_adj[0] = iface->gain_adj_r;
  out->gain_adj[1] = iface->gain_adj_b;
  out->converged = iface->converged;
  // Has to run before awb_state is read on the next line, or the record would report the previous
  // step.
  awb_interface_update_state(iface);
  out->awb_state = iface->awb_state;
  out->cct = iface->cct;
  out->light_source_index = iface->light_source_index;
  out->decision = iface->decision;
  std::memcpy(out->decision_map, iface->decision_map, sizeof(out->decision_map));
  out->auto_mode = iface->auto_mode;
  out->wb_mode = iface->current_wb;
  out->bestshot_mode = iface->bestshot_mode;
  out->stats_frame_id = iface->last_stats.frame_id;
  out->awb_lock = iface->awb_lock;
  out->request_id = iface->request_id;
  out->ccm_override = iface->ccm_override;
  out->ccm = iface->core_output.ccm;
  copy3(out->gray_world, iface->gray_world);
  std::memcpy(out->ref_points, iface->ref_points_out, sizeof(out->ref_points));
  // Remembers the latest gains from auto mode; other modes leave them as they were.
  if (iface->current_wb == kAwbWbModeAuto) copy3(iface->auto_gains, iface->gains);
  copy3(out->snapshot_gains, iface->snapshot_gains);
  out->snapshot_cct = iface->snapshot_cct;
  out->ccm_snapshot = iface->core_output.ccm_snapshot;
  // Overrides the ordinary values copied above, so it must come after them. The saved and auto
  // gains were taken from iface and are not affected.
  if (iface->op_mode == kAwbOpModeStill) {
    copy3(out->gains, iface->snapshot_gains);
    out->ccm = iface->core_output.ccm_snapshot;
    out->cct = iface->snapshot_cct;
  }
  uint32_t* w = out->eztune.word;
  w[1] = iface->eztune_enable;
  if (iface->eztune_enable != 0) {
    awb_get_param_info_type info{};
    awb_get_param_output_type answer{};
    info.type = AWB_GET_EZTUNE_INFO;
    // The core writes straight into the output record, with no copy in between.
    answer.u.eztune = &out->eztune;
    if (core_get(iface, &info, &answer) != 0) {
      AWB_LOG_ERROR("awb get param failed");
      // Leaves before the configuration and metadata steps, so both stay zero in the record and a
      // pending configuration waits for a later call.
      return;
    }
    // These words are written after the core has answered so that they override whatever it put in
    // the same places. In still mode words 98 to 100 hold the snapshot gains, because out->gains
    // was replaced above.
    w[0] = iface->awb_bypass == 0 ? 1u : 0u;
    w[2] = iface->current_wb;
    w[170] = iface->awb_lock;
    std::memcpy(&w[98], out->gains, sizeof(out->gains));
    std::memcpy(&w[101], out->snapshot_gains, sizeof(out->snapshot_gains));
    w[104] = out->cct;
    w[105] = out->decision;
    // At one word per entry the 64 decisions fill words 106 to 169, ending just before the lock
    // flag in word 170.
    std::memcpy(&w[106], out->decision_map, sizeof(out->decision_map));
  }
  awb_interface_pack_stats_config(iface, out);
  if (iface->debug_data_enable == 0 || iface->debug_meta_mode != 0) {
    out->metadata_size = 0;
    return;
  }
  awb_get_param_info_type info{};
  awb_get_param_output_type answer{};
  info.type = AWB_GET_METADATA_INFO;
  // Tells the core how much room the buffer has. The core fills out->metadata directly, and if it
  // fails metadata_size stays 0 from the initial clear.
  info.u.metadata_size = kAwbOutputMetadataBytes;
  answer.u.metadata.buffer = out->metadata;
  if (core_get(iface, &info, &answer) != 0) {
    AWB_LOG_ERROR("awb get param failed");
    return;
  }
  out->metadata_size = answer.u.metadata.size;
}
