/*
 * Answers queries about one white-balance instance: the dispatcher at the end picks a handler by
 * request code, and the handler reads its member of the request union and fills the matching
 * member of the output union. Handlers return 0 for an answer and 3 for a refusal. The snapshot
 * and unified-flash answers share one helper that runs the snapshot estimate. Queries are not
 * read-only: the flash request, the matrix flag, the snapshot matrix and the skip pattern are
 * stored in the instance, so the order of requests can change later answers.
 */
#include "camera/stats/awb/algorithm/awb_get.h"

#include <cstdlib>
#include <cstring>

#include "camera/stats/awb/awb_log.h"

namespace {

// The %p conversion expects a plain void pointer, so the const is cast away for logging.
void* vp(const void* p) { return const_cast<void*>(p); }

// A matrix record of the output: valid flag, values, offsets as f32.
awb_ccm_type ccm_record(uint32_t flag, const float (&values)[9], const int16_t (&offsets)[3]) {
  // Value initialisation leaves no stray bytes in fields that are not set below.
  awb_ccm_type r{};
  r.ccm_flag = flag;
  std::memcpy(r.c, values, sizeof(r.c));
  for (int k = 0; k < 3; ++k) r.k[k] = static_cast<float>(offsets[k]);
  return r;
}

// Stores the snapshot request, runs the snapshot estimate from zero gains and answers its gains,
// colour temperature and the instance's decision.
void run_snapshot(_awb_internal_control* awb, const awb_snap_est_info_type& request,
                  awb_snapshot_gains_type* answer) {
  // The estimate below receives the instance and two result pointers, so the request has to reach
  // it through these fields; they keep their values after the answer.
  awb->snapshot_flash = request.use_led_estimation;
  awb->flash_sensitivity_off = request.sensitivity_off;
  awb->flash_sensitivity_low = request.sensitivity_low;
  awb->flash_sensitivity_high = request.sensitivity_high;
  chromatix_manual_white_balance_adapter gains{0.0f, 0.0f, 0.0f};
  int cct = 0;
  awb_process_snapshot(awb, &gains, &cct);
  answer->r_gain = gains.r_gain;
  answer->g_gain = gains.g_gain;
  answer->b_gain = gains.b_gain;
  answer->color_temp = static_cast<uint32_t>(cct);
  // Read after the estimate, so a decision changed by it would be the one reported. The unused
  // fields of the answer are left as they were.
  answer->decision = static_cast<uint32_t>(awb->decision);
}

int awb_get_cct_by_gains(_awb_internal_control* awb, const awb_get_param_info_type* info,
                         awb_get_param_output_type* out) {
  if (awb == nullptr || info == nullptr || out == nullptr) {
    AWB_LOG_ERROR("invalid input: %p,%p,%p", vp(awb), vp(info), vp(out));
    return 3;
  }
  const chromatix_manual_white_balance_adapter& g = info->u.gains;
  out->u.color_temp = awb_process_estimate_color_temperature(awb, g.r_gain, g.g_gain, g.b_gain);
  return 0;
}

int awb_get_ccm_info(_awb_internal_control* awb, const awb_get_param_info_type* info,
                     awb_get_param_output_type* out) {
  if (awb == nullptr || out == nullptr) {
    AWB_LOG_ERROR("invalid input: %p,%p", vp(awb), vp(out));
    return 3;
  }
  // The result is stored in the instance before the answer is built, so a later snapshot or
  // unified-flash answer reports the same flag.
  awb->ccm_flag = static_cast<uint32_t>(awb_bayer_get_ccm(awb, &info->u.ccm_info));
  out->u.ccm = ccm_record(awb->ccm_flag, awb->ccm, awb->ccm_offset);
  return 0;
}

int awb_get_gains_by_cct(_awb_internal_control* awb, const awb_get_param_info_type* info,
                         awb_get_param_output_type* out) {
  if (awb == nullptr || out == nullptr) {
    AWB_LOG_ERROR("invalid input: %p,%p", vp(awb), vp(out));
    return 3;
  }
  chromatix_manual_white_balance_adapter& g = out->u.gains;
  awb_process_estimate_gains_by_cct(awb, &g.r_gain, &g.g_gain, &g.b_gain, info->u.color_temp);
  return 0;
}

int awb_get_snapshot_info(_awb_internal_control* awb, const awb_get_param_info_type* info,
                          awb_get_param_output_type* out) {
  if (awb == nullptr || info == nullptr || out == nullptr) {
    AWB_LOG_ERROR("invalid input: %p,%p,%p", vp(awb), vp(info), vp(out));
    return 3;
  }
  // With the matrix enabled, the current matrix replaces the snapshot matrix and is marked valid.
  // Otherwise the answer carries the snapshot matrix and the flag as the instance holds them.
  if (awb->frame_tuning.ccm_enable != 0) {
    std::memcpy(awb->ccm_snapshot, awb->ccm, sizeof(awb->ccm_snapshot));
    std::memcpy(awb->ccm_snapshot_offset, awb->ccm_offset, sizeof(awb->ccm_snapshot_offset));
    awb->ccm_flag = 1;
  }
  awb_snapshot_info_type& r = out->u.snapshot_info;
  run_snapshot(awb, info->u.snap_est, &r.snapshot);
  r.ccm = ccm_record(awb->ccm_flag, awb->ccm_snapshot, awb->ccm_snapshot_offset);
  return 0;
}

int awb_get_metadata_info(_awb_internal_control* awb, const awb_get_param_info_type* info,
                          awb_get_param_output_type* out) {
  uint32_t needed = 0;
  if (awb->metadata_level == 1) needed = kAwbMetadataBytesLevel1;
  if (awb->metadata_level == 2) needed = kAwbMetadataBytesLevel2;
  awb_metadata_info_type& m = out->u.metadata;
  // A level other than 1 or 2 leaves the needed size at 0 and is refused, whatever the buffer
  // size.
  if (m.buffer == nullptr || info->u.metadata_size < needed || needed == 0) {
    AWB_LOG_ERROR("Metadata size is incorrect");
    return 3;
  }
  // The size follows the level and not the buffer: level 1 copies the first 1358 bytes even into a
  // larger buffer.
  std::memcpy(m.buffer, awb->debug_data, needed);
  m.size = needed;
  return 0;
}

int awb_get_eztune_info(_awb_internal_control* awb, awb_get_param_output_type* out) {
  if (out->u.eztune == nullptr) {
    AWB_LOG_ERROR("Eztune size is incorrect");
    return 3;
  }
  awb_process_pack_eztune_output(awb, out->u.eztune);
  return 0;
}

int awb_get_unified_gain(_awb_internal_control* awb, const awb_get_param_info_type* info,
                         awb_get_param_output_type* out) {
  if (awb == nullptr || info == nullptr || out == nullptr) {
    AWB_LOG_ERROR("invalid input: %p,%p,%p", vp(awb), vp(info), vp(out));
    return 3;
  }
  awb_unified_flash_info_type& r = out->u.unified_flash;
  run_snapshot(awb, info->u.snap_est, &r.snapshot);
  // Both records are cleared first, so with the matrix disabled the caller reads flag 0 and zero
  // values instead of what the output union held before.
  r.ccm = awb_ccm_type{};
  r.ccm_snapshot = awb_ccm_type{};
  if (awb->frame_tuning.ccm_enable != 0) {
    r.ccm = ccm_record(awb->ccm_flag, awb->ccm, awb->ccm_offset);
    // The snapshot matrix is always marked valid here, while the current matrix keeps the
    // instance's flag. Unlike the snapshot request, this one does not copy the current matrix over
    // the snapshot matrix.
    r.ccm_snapshot = ccm_record(1, awb->ccm_snapshot, awb->ccm_snapshot_offset);
  }
  std::memcpy(r.ambient_gains, awb->led_off_gains, sizeof(r.ambient_gains));
  r.ambient_color_temp = awb->led_off_cct;
  return 0;
}

// Turns each zone's grid bounds into a centre in ratio space and a size in cells, after moving at
// most one bound by its tuned offset.
int awb_get_misleading_zone_info(_awb_internal_control* awb, awb_get_param_output_type* out) {
  if (awb == nullptr || out == nullptr) {
    AWB_LOG_ERROR("Invalid input %p, %p", vp(awb), vp(out));
    return 3;
  }
  const awb_bayer_struct_t& b = awb->bayer;
  awb_misleading_zones_info_type& r = out->u.misleading_zones;
  // Clearing the whole record makes the places past the count read as zero.
  r = awb_misleading_zones_info_type{};
  // The count is not limited to the 30 places filled below: 40 zones give a count of 40 with 30
  // filled, so a reader must stop at both limits.
  r.zone_count = static_cast<uint8_t>(b.mlc_zone_count & 0xffu);
  for (uint32_t i = 0; i < b.mlc_zone_count && i < kAwbMisleadingZoneInfoMax; ++i) {
    int64_t r1 = b.mlc_rg_lo[i], r2 = b.mlc_rg_hi[i];
    int64_t b1 = b.mlc_bg_lo[i], b2 = b.mlc_bg_hi[i];
    const int32_t m = b.mlc_mode[i];
    const int32_t s = b.mlc_side[i];
    // The side picks the bound that moves: 0 lower rg, 1 upper rg, 2 upper bg, 3 lower bg. With a
    // positive offset, mode 1 shrinks the zone and mode 2 widens it: rg 10 to 20, side 0 and
    // offset 3 give 13 to 20 or 7 to 20. The range check also keeps other sides from indexing the
    // offset table.
    if (s >= 0 && s <= 3) {
      const int64_t offset = b.mlc_offset[s][i];
      switch (s) {
        case 0: r1 += (m == 2 ? -1 : 1) * offset; break;
        case 1: r2 += (m == 1 ? -1 : 1) * offset; break;
        case 2: b2 += (m == 1 ? -1 : 1) * offset; break;
        default: b1 += (m == 2 ? -1 : 1) * offset; break;
      }
    }
    // The absolute value keeps the size non-negative if an offset pushes one bound past the other.
    const int64_t w = std::llabs(r1 - r2);
    const int64_t h = std::llabs(b1 - b2);
    // Integer halves, as the zone's cells count.
    const double step = awb->grid_step;
    // For bounds 10 and 17 with step 0.01 and origin 0.2, the half width is 3 and the centre 0.01
    // x (13 - 0.5) + 0.2 = 0.325.
    const double origin = awb->grid_origin;
    r.zone[i].rg = static_cast<float>(step * (static_cast<double>(w / 2 + r1) - 0.5) + origin);
    r.zone[i].bg = static_cast<float>(step * (static_cast<double>(h / 2 + b1) - 0.5) + origin);
    r.zone[i].width = static_cast<float>(w);
    r.zone[i].height = static_cast<float>(h);
  }
  return 0;
}

int awb_get_dual_led_info(_awb_internal_control* awb, const awb_get_param_info_type* info,
                          awb_get_param_output_type* out) {
  if (awb == nullptr || info == nullptr || out == nullptr) {
    AWB_LOG_ERROR("Invalid input %p, %p, %p", vp(awb), vp(info), vp(out));
    return 3;
  }
  const chromatix_manual_white_balance_adapter& g = info->u.gains;
  // Written as negated comparisons so that NaN gains are refused too.
  if (!(g.r_gain > 0.0f) || !(g.b_gain > 0.0f)) {
    // The ratios G/R and G/B need positive red and blue gains.
    AWB_LOG_ERROR("Invalid input gains %f, %f, %f", g.r_gain, g.g_gain, g.b_gain);
    return 3;
  }
  // Gains of 2.0, 1.0 and 1.6 become the ratios 0.5 and 0.625. The estimate leaves its results in
  // the instance, so the copy has to follow it.
  awb_estimate_dual_led_settings(awb, g.g_gain / g.r_gain, g.g_gain / g.b_gain);
  awb_process_copy_dual_led_results(awb, &out->u.dual_led);
  return 0;
}

int awb_get_interpolated_gain(_awb_internal_control* awb, const awb_get_param_info_type* info,
                              awb_get_param_output_type* out) {
  if (awb == nullptr) {
    AWB_LOG_ERROR("Invalid input %p", vp(awb));
    return 3;
  }
  const _awb_interpolation_gain_params_t& in = info->u.interpolation;
  // The mapping helpers report success as non-zero, which is turned into this interface's 0 or 3
  // at the end.
  int ok = 0;
  switch (in.mapping_mode) {
    case 1: ok = awb_util_calculate_gain_by_fixed_gain_mapping(awb, &in, &out->u.interpolation); break;
    case 2: ok = awb_util_calculate_gain_by_overlap_color_mapping(&in, &out->u.interpolation); break;
    default: AWB_LOG_ERROR("Unknown Gain mapping option"); return 3;
  }
  return ok != 0 ? 0 : 3;
}

}  // namespace

// The request must not be null, since its type is read before a handler is chosen.
int awb_core_get_param(_awb_internal_control* awb, const awb_get_param_info_type* info,
                       awb_get_param_output_type* out) {
  switch (info->type) {
    case AWB_GET_CCT_BY_GAINS: return awb_get_cct_by_gains(awb, info, out);
    case AWB_GET_CCM_INFO: return awb_get_ccm_info(awb, info, out);
    case AWB_GET_GAINS_BY_CCT: return awb_get_gains_by_cct(awb, info, out);
    case AWB_GET_SNAPSHOT_INFO: return awb_get_snapshot_info(awb, info, out);
    case AWB_GET_METADATA_INFO: return awb_get_metadata_info(awb, info, out);
    case AWB_GET_EZTUNE_INFO: return awb_get_eztune_info(awb, out);
    case AWB_GET_UNIFIED_FLASH: return awb_get_unified_gain(awb, info, out);
    case AWB_GET_MISLEADING_ZONE_INFO: return awb_get_misleading_zone_info(awb, out);
    case AWB_GET_DUAL_LED_INFO: return awb_get_dual_led_info(awb, info, out);
    case AWB_GET_SKIP_PATTERN: {
      // Bit 1 is the value 2, so flags of 3 take the tuned pattern and flags of 1 the default. The
      // choice is also kept in the instance.
      const uint32_t pattern = (info->u.skip_flags & 2u) != 0 ? awb->core_value : kAwbDefaultSkipPattern;
      awb->skip_pattern = pattern;
      out->u.skip_pattern = pattern;
      return 0;
    }
    case AWB_GET_INTERPOLATED_GAIN: return awb_get_interpolated_gain(awb, info, out);
    default:
      AWB_LOG_ERROR("invalid param, type: %d", static_cast<int>(info->type));
      return 3;
  }
}
