// Set requests of the interface layer: the white-balance and scene modes, the tuning load and the
// per-frame requests of the shell.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "camera/stats/awb/algorithm/awb_get.h"
#include "camera/stats/awb/algorithm/awb_set.h"
#include "camera/stats/awb/awb_chromatix_wrapper.h"
#include "camera/stats/awb/awb_core.h"
#include "camera/stats/awb/awb_interface.h"
#include "camera/stats/awb/awb_calibration_files.h"
#include "camera/stats/awb/awb_log.h"

namespace {

// Copies the value out with memcpy because the payload is a plain byte array: a field may lie at
// an offset that does not suit its type, and a cast pointer would then be misaligned. Offsets
// count from the start of the payload, not of the request. They are not checked here, so offset
// plus sizeof(T) must stay within kAwbSetPayloadBytes.
template <typename T>
T payload_at(const _awb_set_parameter* param, size_t offset) {
  T v;
  std::memcpy(&v, param->payload + offset, sizeof(v));
  return v;
}

// Fixes the component order of this layer's gain arrays: index 0 is R, 1 is G, 2 is B. The array
// reference lets the compiler reject a destination of another length.
void set3(float (&dst)[3], const awb_gain_triple_type& g) {
  dst[0] = g.r;
  dst[1] = g.g;
  dst[2] = g.b;
}

}  // namespace

// Derives awb_enabled from the two inputs that requests 22 (control_mode) and 4 (auto_wb_mode)
// store. Both requests call it after their store, so they may arrive in either order. Control mode
// 0 forces it off, 1 follows the white-balance mode, and other values force it on. The result
// decides whether request 21 packs manual or automatic output.
void awb_interface_set_awb_mode(_awb_interface_t* iface) {
  if (iface->control_mode == 0) {
    iface->awb_enabled = 0;
  } else if (iface->control_mode == 1) {
    iface->awb_enabled = iface->auto_wb_mode;
  } else {
    iface->awb_enabled = 1;
  }
}

// Picks base gains and light factors for the mode, then writes them if the request counts as a
// change. Modes without a preset, such as 1 and 9, are still stored in current_wb, but the call
// then returns 1 and leaves the gains as they were.
int awb_interface_set_current_wb(_awb_interface_t* iface, uint32_t mode) {
  AWB_LOG_INFO("E current awb=%d (rbg)=(%f, %f, %f)", static_cast<int>(iface->current_wb), iface->gains[0],
               iface->gains[1], iface->gains[2]);
  // A repeated off request keeps the gains in force: they already carry the B-gain factor, and
  // applying it again would make every repetition change them.
  const bool changed = !(iface->current_wb == 0 && mode == 0) &&
                       !(iface->current_wb == kAwbWbModeOff && mode == kAwbWbModeOff);
  // Stored before the branches below, which test current_wb and not the argument.
  if (changed) iface->current_wb = mode;
  struct Preset {
    uint32_t mode;
    const float* gains;
    int light;
    uint32_t cct;
  };
  // The rows point into this instance's gains, so the table is built on each call. Modes share
  // gains but can differ in light type: 6 and 8 both start from wb_gains_d65, yet 6 uses factor 0
  // and 6500 K while 8 uses factor 1 and 7500 K.
  const Preset presets[] = {
      {2, iface->wb_gains_incandescent, 2, 2800}, {3, iface->wb_gains_fluorescent, 3, 4100},
      {4, iface->wb_gains_fluorescent, 3, 4100},  {5, iface->wb_gains_daylight, 6, 5000},
      {7, iface->wb_gains_daylight, 6, 5000},     {6, iface->wb_gains_d65, 0, 6500},
      {8, iface->wb_gains_d65, 1, 7500},
  };
  // Starts from the gains in force, which is what a switch to off keeps as its base; auto and the
  // presets overwrite it.
  float base[3];
  std::memcpy(base, iface->gains, sizeof(base));
  float fr = 1.0f;
  float fb = 1.0f;
  // Auto resumes from the last automatic gains and leaves cct and decision alone. A repeated auto
  // request also comes through here, but `changed` is then false, so the running gains are not
  // thrown back to auto_gains.
  if (iface->current_wb == kAwbWbModeAuto) {
    iface->auto_mode = 1;
    std::memcpy(base, iface->auto_gains, sizeof(base));
  } else if (iface->current_wb == kAwbWbModeOff) {
    iface->auto_mode = 0;
  } else {
    const Preset* preset = nullptr;
    for (const Preset& p : presets) {
      if (p.mode == iface->current_wb) preset = &p;
    }
    if (preset == nullptr) {
      AWB_LOG_ERROR("DEFAULT no effect");
      return 1;
    }
    iface->auto_mode = 1;
    std::memcpy(base, preset->gains, sizeof(base));
    // The factors belong to the light type, not to the mode number: mode 5 reads entry 6.
    fr = iface->light_gain_factor[preset->light].r;
    fb = iface->light_gain_factor[preset->light].b;
    iface->decision = static_cast<uint32_t>(preset->light);
    iface->cct = preset->cct;
  }
  // G is never scaled here, so R and B stay relative to it. With base (1.2, 1, 2.5), factors 1.05
  // and 0.9 and a b_factor of 1, the gains become (1.26, 1, 2.25). The snapshot and smoothed gains
  // take the same values, so all three sets agree right after a mode change. gain_adj_r and
  // gain_adj_b keep the light factors alone, without b_factor.
  if (changed) {
    iface->gains[0] = base[0] * fr;
    iface->gains[1] = base[1];
    iface->gains[2] = base[2] * fb * iface->b_factor;
    std::memcpy(iface->snapshot_gains, iface->gains, sizeof(iface->gains));
    std::memcpy(iface->smoothed_gains, iface->gains, sizeof(iface->gains));
    iface->gain_adj_r = fr;
    iface->gain_adj_b = fb;
    iface->snapshot_cct = iface->cct;
  }
  AWB_LOG_INFO("X new awb=%d (rbg)=(%f, %f, %f) Decision=%d", static_cast<int>(iface->current_wb),
               iface->gains[0], iface->gains[1], iface->gains[2], static_cast<int>(iface->decision));
  return 0;
}

// Switches the scene mode, which can impose a white-balance mode and a B factor of its own. Modes
// 0 and 19 count as "no scene": going to them brings back the white-balance mode and factor
// remembered when the scene began. A mode above 21 is treated as 0, and a repeated mode does
// nothing.
int awb_interface_set_bestshot_mode(_awb_interface_t* iface, uint32_t mode) {
  if (mode > 21) {
    mode = 0;
    AWB_LOG_ERROR("Invalid bestshot mode, setting it to default");
  }
  if (mode == iface->bestshot_mode) return 0;
  // Saves only when leaving 0 or 19. For 0, 5, 12, 0 the mode from before scene 5 is restored at
  // the end; saving on the step from 5 to 12 would replace it with the scene's own mode.
  if (iface->bestshot_mode == 0 || iface->bestshot_mode == 19) {
    iface->saved_wb_mode = iface->current_wb;
    iface->saved_b_factor = iface->b_factor;
  }
  int rc;
  if (mode == 0 || mode == 19) {
    rc = awb_interface_set_current_wb(iface, iface->saved_wb_mode);
    iface->b_factor = iface->saved_b_factor;
  } else {
    // Set before the call below, which multiplies the B gain by b_factor when it recomputes the
    // gains. Scenes 3 and 4 take their factors from the tuning; the other scenes use 1.
    iface->b_factor = mode == 3 ? iface->bestshot_b_factor[0] : (mode == 4 ? iface->bestshot_b_factor[1] : 1.0f);
    // Scene 5 selects white-balance mode 5, scene 12 mode 2 and scene 13 mode 6; the remaining
    // scenes run in auto.
    const uint32_t wb = mode == 5 ? 5u : (mode == 12 ? 2u : (mode == 13 ? 6u : 0u));
    rc = awb_interface_set_current_wb(iface, wb);
  }
  iface->bestshot_mode = mode;
  return rc;
}

// Loads the tuning: copies the host's section, applies the calibrations to that copy, parses it
// into an adapter, takes this layer's gains and factors from the adapter and hands it to the core.
// On the first load it also sets the starting gains. Calibration requests that arrive earlier take
// effect here, so they must precede the load they are meant for. Core and parse failures return 1,
// after parts of the interface record have already been updated.
int awb_interface_set_init(_awb_interface_t* iface, _awb_set_parameter_init* init, unsigned char) {
  if (iface == nullptr || init == nullptr) return 3;
  if (init->chromatix == nullptr) {
    AWB_LOG_ERROR("Cannot get awb chromatix data");
    return 1;
  }
  // A private copy on the heap, because the calibration steps below change the section while the
  // host's blob is const.
  auto section = std::make_unique<awb_algo_struct_type>();
  std::memcpy(section.get(), init->chromatix + kAwbSectionOffset, sizeof(*section));
  awb_rg_bg_point uncalibrated[kAwbReferencePointCount];
  std::memcpy(uncalibrated, section->reference_points, sizeof(uncalibrated));
  // The pre-flash handling's calibration ratios: the module's daylight point over the golden one
  // (the factor the calibration stores for light 6) for the LED lines, the LED calibration over the
  // tuning's golden LED for the LED points; (1, 1) without the calibration.
  awb_rg_bg_point calibration_ratios[2] = {{1.0f, 1.0f}, {1.0f, 1.0f}};
  // Needs both the module's data and the tuning's enable flag. The calibration edits the section
  // in place, so it has to run before the reference points are copied and the section is parsed;
  // calibration_factor[6] is read only after it has run.
  if (iface->wb_calibration_valid != 0 && section->calibration.enable != 0) {
    eeprom_whitebalance_calibration(section.get(), &iface->wb_calibration);
    calibration_ratios[0] = section->calibration_factor[6];
  }
  if (iface->led_calib_valid != 0) {
    // The LED calibration is taken only as two positive, finite ratios.
    if (iface->led_calib_rg > 0.0f && iface->led_calib_bg > 0.0f && std::isfinite(iface->led_calib_rg) &&
        std::isfinite(iface->led_calib_bg)) {
      // A gain is the inverse of the colour ratio: a calibrated rg of 0.5 gives an R gain of 2, a
      // bg of 0.8 a B gain of 1.25. G is left as tuned.
      section->manual_gains[5].r = 1.0f / iface->led_calib_rg;
      section->manual_gains[5].b = 1.0f / iface->led_calib_bg;
      awb_preflash_tuning preflash;
      std::memcpy(&preflash, reinterpret_cast<const uint8_t*>(&section->flash) + kAwbPreflashTuningByte,
                  sizeof(preflash));
      // Guards the division. Without a positive golden point the ratio stays (1, 1); a measured rg
      // of 0.55 over a golden 0.50 gives 1.1.
      if (preflash.led_golden_point.rg > 0.0f && preflash.led_golden_point.bg > 0.0f) {
        calibration_ratios[1] = {iface->led_calib_rg / preflash.led_golden_point.rg,
                                 iface->led_calib_bg / preflash.led_golden_point.bg};
      }
    } else {
      AWB_LOG_ERROR("invalid LED calibration (%f, %f), not applied", iface->led_calib_rg, iface->led_calib_bg);
    }
  }
  // Taken after the module calibration, so these are the calibrated points. Dual-camera operation
  // later uses them as this camera's side of the mapping, in both the leader and the follower
  // role.
  for (int i = 0; i < kAwbReferencePointCount; ++i) {
    iface->ref_rg[i] = section->reference_points[i].rg;
    iface->ref_bg[i] = section->reference_points[i].bg;
  }
  awb_interface_apply_dualcam_calibration(iface, section->dualcam_golden_rg, section->dualcam_golden_bg);
  auto adapter = std::make_unique<awb_algo_tuning_adapter>();
  // This parser reports failure with 0, the reverse of the core calls in this function.
  if (parse_AWB_chromatix(section.get(), adapter.get()) == 0) {
    AWB_LOG_ERROR("parse chromatix failed");
    return 1;
  }
  // The adapter's order is fluorescent, daylight, incandescent, D65, which differs from the order
  // of the white-balance mode numbers.
  set3(iface->wb_gains_fluorescent, adapter->manual_gains[0]);
  set3(iface->wb_gains_daylight, adapter->manual_gains[1]);
  set3(iface->wb_gains_incandescent, adapter->manual_gains[2]);
  set3(iface->wb_gains_d65, adapter->manual_gains[3]);
  // Ties the two layouts together, since the copy below moves the whole block of R and B pairs as
  // raw bytes.
  static_assert(sizeof(iface->light_gain_factor) == sizeof(adapter->table340[1]), "light gain factors");
  std::memcpy(iface->light_gain_factor, adapter->table340[1], sizeof(iface->light_gain_factor));
  std::memcpy(iface->bestshot_b_factor, adapter->block16384 + 56, sizeof(iface->bestshot_b_factor));
  // Read here because the first-load block below uses it to decide whether a default matrix is
  // wanted.
  std::memcpy(&iface->ccm_override, adapter->block6448, sizeof(iface->ccm_override));

  static const uint8_t kTuningOverride[92] = {};
  awb_dual_led_calibaration calibration{};
  calibration.dual_led_calib_mode = iface->dual_led_calib_mode;
  calibration.dual_led_calib_step = 3;
  // The stored LED calibration is loaded only while calibration mode is off. In calibration mode
  // the core gets a record holding just the mode and the step, the rest zero.
  if (iface->dual_led_calib_mode == 0) awb_interface_load_dual_led_calibration(&calibration);
  auto info = std::make_unique<awb_set_param_info_type>();
  info->type = AWB_SET_PARAM_INIT_CHROMATIX;
  awb_tuning_params_type& t = info->u.init_param;
  // Set when video starts or when preview follows video: preview to video and video to preview
  // give 1, still to preview gives 0. It relies on op_mode and last_op_mode as request 13 left
  // them.
  t.reinit = (iface->op_mode == kAwbOpModeVideo ||
              (iface->op_mode == kAwbOpModePreview && iface->last_op_mode == kAwbOpModeVideo))
                 ? 1u
                 : 0u;
  // The adapter, the reference gains, the LED record and the ratios are locals of this function,
  // so these pointers hold only for the duration of the awb_set_param call below.
  t.adapter = adapter.get();
  t.unused = &adapter->manual_gains[1];
  const awb_gain_triple_type& led = adapter->manual_gains[5];
  const float reference_gains[3] = {led.r, led.g, led.b};
  t.reference_gains = reference_gains;
  t.tuning_override = kTuningOverride;
  t.dual_led_calibration = &calibration;
  t.stored_state = static_cast<awb_stored_state_type*>(iface->saved_state);
  t.calibration_ratios = calibration_ratios;
  if (awb_set_param(iface->handle, info.get()) != 0) {
    AWB_LOG_ERROR("awb set param failed");
    return 1;
  }
  // Runs once per instance. Later tuning loads keep the gains, mode and scene in force instead of
  // resetting them. The flag is cleared before the query, so a failed query is not repeated on the
  // next load.
  if (iface->first_init != 0) {
    iface->first_init = 0;
    auto request = std::make_unique<awb_get_param_info_type>();
    auto answer = std::make_unique<awb_get_param_output_type>();
    request->type = AWB_GET_SNAPSHOT_INFO;
    // The core can answer only after it has accepted the tuning above. If it refuses, the gains
    // and colour temperature keep the values they had.
    if (awb_get_param(iface->handle, request.get(), answer.get()) == 0) {
      const awb_snapshot_gains_type& s = answer->u.snapshot_info.snapshot;
      iface->gains[0] = s.r_gain;
      iface->gains[1] = s.g_gain;
      iface->gains[2] = s.b_gain;
      iface->cct = s.color_temp;
    }
    // Seeds the automatic gains, so that a later return to auto has the starting gains to go back
    // to.
    std::memcpy(iface->auto_gains, iface->gains, sizeof(iface->gains));
    iface->current_wb = kAwbWbModeAuto;
    iface->bestshot_mode = 0;
    iface->b_factor = 1.0f;
    // Must come before the matrix estimate below, which depends on the core input's lux index as
    // well as on the colour temperature.
    iface->core_input.lux_idx = 300.0f;
    iface->saved_cct = iface->cct;
    std::memcpy(iface->saved_gains, iface->gains, sizeof(iface->gains));
    if (iface->ccm_override != 0) {
      // Marks the saved matrix as present only when the core delivered one. A failure here is
      // logged but does not fail the load.
      if (awb_interface_estimate_ccm(iface, static_cast<float>(iface->cct), &iface->saved_ccm, 0) == 0) {
        iface->saved_ccm.ccm_flag = 1;
      } else {
        AWB_LOG_ERROR("Error in retrieving the default ccm");
      }
    }
  }
  return 0;
}

namespace {


// Exposure parameters of set request 12, by payload offset (the fields this layer reads).
struct awb_set_aec_parms_view {
  // Borrowed, not copied: the view is usable only as long as the request it was made from.
  const _awb_set_parameter* param;
  uint32_t u32(size_t offset) const { return payload_at<uint32_t>(param, offset); }
  float f32(size_t offset) const { return payload_at<float>(param, offset); }
};

// A core set request with one integer; the core's code, with `error` logged on a refusal.
int forward(_awb_interface_t* iface, uint32_t type, int32_t value, const char* error) {
  awb_set_param_info_type info{};
  info.type = type;
  info.u.value = value;
  const int rc = awb_set_param(iface->handle, &info);
  if (rc != 0) AWB_LOG_ERROR("%s", error);
  return rc;
}

}  // namespace

void awb_interface_copy_dual_led_setting(const awb_led_combination_core_type* in, awb_led_combination_core_type* out) {
  out->led1_current = in->led1_current;
  out->led2_current = in->led2_current;
  for (int k = 0; k < 5; ++k) out->value[k] = in->value[k];
}

int awb_set_force_dual_led_idx(_awb_interface_t* iface, uint8_t idx) {
  // The byte is taken as signed, so 0xFF reaches the core as -1 and not as 255.
  return forward(iface, AWB_SET_PARAM_DUAL_LED_FORCE_IDX, static_cast<int8_t>(idx), "awb set param failed");
}

int awb_interface_set_hdr_mode(_awb_interface_t* iface, uint32_t hdr_type) {
  // Only the low byte goes to the core (0x101 arrives as 1), while request 15 keeps the full word
  // in hdr_mode.
  return forward(iface, AWB_SET_PARAM_SNAPSHOT_HDR, static_cast<int32_t>(hdr_type & 0xffu), "awb set param failed");
}

int awb_interface_set_fast_aec_data(_awb_interface_t* iface, const uint32_t* fast_aec_data) {
  // Only the first word is read, and any nonzero value becomes 1.
  return forward(iface, AWB_SET_PARAM_BYPASS_TEMPORAL_FILTER, fast_aec_data[0] != 0 ? 1 : 0, "awb set param failed");
}

// A request for the mode already stored returns 0 without reaching the core. A new mode is stored
// as well as forwarded, because the next tuning load reads it to decide whether to load the LED
// calibration file.
int awb_interface_set_dual_led_calibration_mode(_awb_interface_t* iface, int mode) {
  if (static_cast<uint32_t>(mode) == iface->dual_led_calib_mode) return 0;
  AWB_LOG_INFO("Setting dual LED calibration mode to: %s", mode != 0 ? "enabled" : "disabled");
  iface->dual_led_calib_mode = static_cast<uint32_t>(mode);
  return forward(iface, AWB_SET_PARAM_DUAL_LED_CALIB_MODE, mode, "Failed to set dual LED calibration mode");
}

// Converts face boxes from frame pixels to grid cells. On a 1920 x 1440 frame with a 64 x 48 grid
// a cell is 30 x 30 pixels, so a box at (600, 300) of 240 x 240 becomes (20, 10, 8, 8) when the
// frame starts at (0, 0). The grid comes from core_input.stats_grid, which must be set beforehand,
// for example by request 50. Both error exits clear the face count, so faces of an earlier call
// are not used further.
int awb_set_fd_roi(_awb_interface_t* iface, const _awb_roi_info* roi) {
  awb_input_params_type& in = iface->core_input;
  const StatsBayerGrid* grid = in.stats_grid;
  uint32_t x_regions = 0;
  uint32_t y_regions = 0;
  if (grid != nullptr) {
    uint32_t word12 = 0;  // the grid object's thirteenth word: 1 for a 64 x 48 grid
    std::memcpy(&word12, reinterpret_cast<const uint8_t*>(grid) + 48, sizeof(word12));
    x_regions = word12 == 1 ? 64u : grid->horizontalRegions;
    y_regions = word12 == 1 ? 48u : grid->verticalRegions;
  }
  if (x_regions == 0 || y_regions == 0) {
    AWB_LOG_ERROR("%s: invalid input stats: x_region, y_region (%d, %d)!", __func__, static_cast<int>(x_regions),
                  static_cast<int>(y_regions));
    in.num_roi = 0;
    return 1;
  }
  // Divides only after the region counts are known to be nonzero. A frame smaller than the grid
  // gives a cell size of 0, for example 32 pixels over 64 regions; the loop then skips all boxes
  // and the call succeeds with no faces.
  const uint32_t cx = roi->frame_width / x_regions;
  const uint32_t cy = roi->frame_height / y_regions;
  AWB_LOG_INFO("%s: x_region=%d, y_region=%d, preview_grid_x=%d, preview_grid_y=%d\n", __func__,
               static_cast<int>(x_regions), static_cast<int>(y_regions), static_cast<int>(cx), static_cast<int>(cy));
  if (roi->frame_width == 0 || roi->frame_height == 0) {
    AWB_LOG_ERROR("%s: invalid wb_frm width and height (%d, %d)!", __func__, static_cast<int>(roi->frame_width),
                  static_cast<int>(roi->frame_height));
    in.num_roi = 0;
    return 1;
  }
  // The face count comes from the host: at most the 10 boxes the record holds.
  const uint32_t faces = std::min(roi->num_roi, kAwbMaxFaces);
  int accepted = 0;
  for (uint32_t i = 0; i < faces; ++i) {
    const auto& f = roi->roi[i];
    // Summed in 64 bits, as is the frame's far edge below: frame_x plus frame_width could wrap in
    // 32 bits and make the bounds test come out wrong.
    const uint64_t x_end = static_cast<uint64_t>(f.x) + f.dx;
    const uint64_t y_end = static_cast<uint64_t>(f.y) + f.dy;
    // A box must lie wholly inside the frame; one that sticks out is dropped, not clipped, while
    // one that ends exactly on the edge is kept. The test also keeps the unsigned subtractions
    // below from wrapping and the divisors from being zero.
    if (f.dx == 0 || f.dy == 0 || f.x < roi->frame_x || x_end > static_cast<uint64_t>(roi->frame_x) + roi->frame_width ||
        f.y < roi->frame_y || y_end > static_cast<uint64_t>(roi->frame_y) + roi->frame_height || cx == 0 || cy == 0) {
      continue;
    }
    // Accepted faces are packed without gaps, so the output index can fall behind i. The weight is
    // still read at i, which keeps it with its own box.
    float* face = in.face_roi[accepted];
    face[0] = static_cast<float>(f.x - roi->frame_x) / static_cast<float>(cx);
    face[1] = static_cast<float>(f.y - roi->frame_y) / static_cast<float>(cy);
    face[2] = static_cast<float>(f.dx) / static_cast<float>(cx);
    face[3] = static_cast<float>(f.dy) / static_cast<float>(cy);
    face[4] = static_cast<float>(roi->weight[i]);
    AWB_LOG_INFO("%s: face number %d, coord (%f, %f, %f, %f)", __func__, accepted, face[0], face[1], face[2], face[3]);
    AWB_LOG_INFO("%s: face number %d, org-coord (%d, %d, %d, %d), wb_frm info (%d, %d, %d, %d)", __func__, accepted,
                 f.x, f.y, f.dx, f.dy, static_cast<int>(roi->frame_x), static_cast<int>(roi->frame_y),
                 static_cast<int>(roi->frame_width), static_cast<int>(roi->frame_height));
    ++accepted;
  }
  // Fits in a byte because at most 10 boxes are accepted.
  in.num_roi = static_cast<uint8_t>(accepted);
  in.wb_frm_width = static_cast<int32_t>(roi->frame_width);
  in.wb_frm_height = static_cast<int32_t>(roi->frame_height);
  AWB_LOG_INFO("%s: face_idx = %d, awb->fd_roi.num_roi=%d\n", __func__, accepted, accepted);
  return 0;
}

// Spreads one exposure update over three places: the core's per-frame input, the interface record
// and core set request 7. The first two are written before the core is asked, so they keep the new
// values even if it refuses.
int awb_set_aec_param(_awb_interface_t* iface, const _awb_set_parameter* param) {
  if (iface == nullptr || param == nullptr) {
    AWB_LOG_ERROR("invalid input:%p,%p", static_cast<void*>(iface), static_cast<const void*>(param));
    return 3;
  }
  const awb_set_aec_parms_view a{param};
  awb_input_params_type& in = iface->core_input;
  // The exposure indices arrive as 32-bit words and are cut to their low 16 bits.
  in.exp_index = static_cast<uint16_t>(a.u32(0));
  in.max_exp_index = static_cast<uint16_t>(a.u32(60));
  in.main_flash = a.u32(56);
  in.aec_luma = static_cast<int32_t>(a.u32(16));
  in.aec_target_luma = static_cast<int32_t>(a.u32(12));
  in.lux_idx = a.f32(4);
  in.stats_gain = a.f32(24);
  in.external_flash_mode = a.u32(52);
  // Only the value 3 counts as torch on. The same word also goes to the core unchanged further
  // down.
  in.torch_flash_on = a.u32(40) == 3 ? 1u : 0u;
  in.face_luma_factor = static_cast<int32_t>(a.u32(336));
  iface->snapshot_flash = a.u32(48);
  iface->flash_in_use = a.u32(56);
  // Three consecutive floats at 28, 32 and 36: the sensitivities for flash off, pre-flash and main
  // flash.
  for (int k = 0; k < 3; ++k) iface->flash_sensitivity[k] = a.f32(28 + 4 * k);
  in.snapshot_flash = iface->snapshot_flash;
  in.flash_sensitivity_off = iface->flash_sensitivity[0];
  in.flash_sensitivity_low = iface->flash_sensitivity[1];
  in.flash_sensitivity_high = iface->flash_sensitivity[2];

  auto info = std::make_unique<awb_set_param_info_type>();
  info->type = AWB_SET_PARAM_AEC_PARAM;
  awb_set_aec_parms_core& c = info->u.aec_parms;
  c.aec_param_valid = a.u32(8);
  c.snapshot_flash = iface->snapshot_flash;
  c.led_estimation_state = a.u32(44);
  // Word 56 is used in two forms: as received in main_flash and flash_in_use, and here reduced to
  // 0 or 1.
  c.flash_flags = a.u32(56) != 0 ? 1u : 0u;
  c.c = a.u32(20);
  // The settings lie 24 bytes apart, at 88, 112 and 136, and end at 160, where the next field
  // begins. Each goes through a local because the payload gives no alignment guarantee.
  for (int k = 0; k < 3; ++k) {
    awb_led_combination_core_type led;
    std::memcpy(&led, param->payload + 88 + 24 * k, sizeof(led));
    awb_interface_copy_dual_led_setting(&led, &c.led[k]);
  }
  c.unused = a.u32(40);
  c.f = param->payload[160];
  std::memcpy(c.tables, param->payload + 164, sizeof(c.tables));
  c.g = 0;
  c.h = a.u32(324);
  c.i = a.u32(328);
  const int rc = awb_set_param(iface->handle, info.get());
  if (rc != 0) AWB_LOG_ERROR("Failed to set AEC parameters in the algorithm");
  return rc;
}

namespace {

// The two role records lie back to back: 84 + 648 = 732, and 732 + 648 = 1380, where the module
// calibration of request 44 starts. A change in the record's size would shift all of these
// offsets.
constexpr size_t kAwbIsMasterOffset = 80;
constexpr size_t kAwbRoleOffset = 84;
constexpr size_t kAwbPeerRoleOffset = 732;

// Stores the new role and both role records, then informs the core. If the core refuses, the role
// and records stay stored, but the saved gains below are not touched and 1 is returned.
int set_role_switch(_awb_interface_t* iface, const _awb_set_parameter* param) {
  awb_role_info_type role;
  std::memcpy(&role, param->payload + kAwbRoleOffset, sizeof(role));
  iface->is_master = payload_at<uint32_t>(param, kAwbIsMasterOffset);
  iface->dual_sync = role.sync_mode;
  iface->own_role_info = role;
  std::memcpy(&iface->peer_role_info, param->payload + kAwbPeerRoleOffset, sizeof(iface->peer_role_info));
  // A leader puts its own calibrated reference points in its record in place of those that came
  // with the request.
  if (iface->is_master != 0) {
    std::memcpy(iface->own_role_info.ref_rg, iface->ref_rg, sizeof(iface->ref_rg));
    std::memcpy(iface->own_role_info.ref_bg, iface->ref_bg, sizeof(iface->ref_bg));
  }
  auto info = std::make_unique<awb_set_param_info_type>();
  info->type = AWB_SET_PARAM_ROLE_SWITCH;
  static_assert(sizeof(info->u.role_switch) == 4 + offsetof(awb_role_info_type, decision_map), "role switch");
  // The core's request is the leader flag followed by the leading 388 bytes of the role record,
  // 392 bytes in total, which the assertion above checks. The decision map and state behind them
  // are not sent.
  std::memcpy(&info->u.role_switch, &iface->is_master, 4);
  std::memcpy(reinterpret_cast<uint8_t*>(&info->u.role_switch) + 4, &role, offsetof(awb_role_info_type, decision_map));
  if (awb_set_param(iface->handle, info.get()) != 0) {
    AWB_LOG_ERROR("Failed to set awb Role Switch in the algorithm");
    return 1;
  }
  // A camera that becomes leader takes over the handed-down gains, colour temperature and matrix
  // as its saved values. A zero colour temperature means there is nothing to take over. The matrix
  // is copied only when its flag is set.
  if (iface->is_master != 0 && role.cct != 0 && role.sync_mode != 0) {
    std::memcpy(iface->saved_gains, role.gains, sizeof(iface->saved_gains));
    iface->saved_cct = role.cct;
    iface->ccm_override = role.ccm_flag;
    if (role.ccm_flag != 0) {
      iface->saved_ccm = role.ccm;
      iface->saved_ccm.ccm_flag = 1;
    }
  }
  return 0;
}

// The follower's output: the leader's results mapped onto this camera.
int follow_the_leader(_awb_interface_t* iface, _awb_output_data* out) {
  awb_role_info_type& peer = iface->peer_role_info;
  std::memcpy(peer.other_ref_rg, iface->ref_rg, sizeof(peer.other_ref_rg));
  std::memcpy(peer.other_ref_bg, iface->ref_bg, sizeof(peer.other_ref_bg));
  std::memcpy(peer.other_gray_world, out->gray_world, sizeof(peer.other_gray_world));
  auto info = std::make_unique<awb_get_param_info_type>();
  auto answer = std::make_unique<awb_get_param_output_type>();
  info->type = AWB_GET_INTERPOLATED_GAIN;
  std::memcpy(&info->u.interpolation, &peer, sizeof(info->u.interpolation));
  const int rc = awb_get_param(iface->handle, info.get(), answer.get());
  awb_role_info_type result;
  // The answer covers only the leading part of the record, so the fields behind it in `result` are
  // never filled. That is why the decision map and state below are taken from the leader's record.
  std::memcpy(&result, &answer->u.interpolation, sizeof(answer->u.interpolation));
  std::memcpy(out->gains, result.gains, sizeof(out->gains));
  std::memcpy(out->last_gains, result.last_gains, sizeof(out->last_gains));
  out->ccm.ccm_flag = result.ccm_flag;
  // Without a matrix in the answer only the flag is cleared. With one, the flag is written again
  // after the copy, because the matrix carries a ccm_flag of its own that has just overwritten it.
  if (result.ccm_flag != 0) {
    out->ccm = result.ccm;
    out->ccm.ccm_flag = result.ccm_flag;
  }
  out->cct = result.cct;
  out->decision = peer.decision;
  std::memcpy(out->decision_map, peer.decision_map, sizeof(out->decision_map));
  out->awb_state = peer.awb_state;
  return rc;
}

// The leader's results for the follower.
void lead(_awb_interface_t* iface, const _awb_output_data* out) {
  awb_role_info_type& own = iface->own_role_info;
  own.cct = out->cct;
  std::memcpy(own.gray_world, out->gray_world, sizeof(own.gray_world));
  std::memcpy(own.gains, out->gains, sizeof(own.gains));
  std::memcpy(own.last_gains, out->last_gains, sizeof(own.last_gains));
  std::memcpy(own.gain_adj, out->gain_adj, sizeof(own.gain_adj));
  own.decision = out->decision;
  own.sync_mode = iface->dual_sync;
  std::memcpy(own.ref_rg, iface->ref_rg, sizeof(own.ref_rg));
  std::memcpy(own.ref_bg, iface->ref_bg, sizeof(own.ref_bg));
  own.ccm_flag = out->ccm.ccm_flag;
  if (own.ccm_flag != 0) own.ccm = out->ccm;
  std::memcpy(own.decision_map, out->decision_map, sizeof(own.decision_map));
  own.awb_state = out->awb_state;
}

// Takes one half of a manual setting and has the core estimate the other: type 1 brings gains and
// yields a colour temperature, type 0 the reverse. Another type only records that a manual setting
// exists. The values reach the output through request 21 while awb_enabled is 0.
int set_manual_wb(_awb_interface_t* iface, const _awb_set_parameter* param) {
  const uint32_t type = payload_at<uint32_t>(param, 0);
  iface->manual_wb_set = 1;
  iface->manual_wb_type = type;
  int rc = 0;
  if (type == 1) {
    for (int k = 0; k < 3; ++k) iface->manual_gains[k] = payload_at<float>(param, 4 + 4 * k);
    unsigned cct = 0;
    rc = awb_interface_estimate_cct_by_gains(iface, iface->manual_gains[0], iface->manual_gains[1],
                                             iface->manual_gains[2], &cct, param->camera);
    // On a failed estimate the previous colour temperature stays, while the new gains are already
    // stored.
    if (rc == 0) iface->manual_cct = cct;
    AWB_LOG_INFO("Setting manual wb by gain=(%f %f %f), estimate_cct=%d", iface->manual_gains[0],
                 iface->manual_gains[1], iface->manual_gains[2], static_cast<int>(iface->manual_cct));
  } else if (type == 0) {
    iface->manual_cct = payload_at<uint32_t>(param, 4);
    rc = awb_interface_estimate_gains_by_cct(iface, &iface->manual_gains[0], &iface->manual_gains[1],
                                             &iface->manual_gains[2], iface->manual_cct, param->camera);
    AWB_LOG_INFO("Setting manual wb by cct=%d, estimate_gain=(%f %f %f)", static_cast<int>(iface->manual_cct),
                 iface->manual_gains[0], iface->manual_gains[1], iface->manual_gains[2]);
  }
  if (rc != 0) AWB_LOG_ERROR("Fail to set manual WB");
  return rc;
}

// Module calibration at payload 1380: valid; rg of daylight, fluorescent, incandescent; bg of the
// same; three further values (the first is kept after the table).
void set_module_calibration(_awb_interface_t* iface, const _awb_set_parameter* param) {
  constexpr size_t kBase = 1380;
  iface->wb_calibration_valid = payload_at<uint32_t>(param, kBase);
  if (iface->wb_calibration_valid == 0) return;
  float rg[3], bg[3];
  for (int k = 0; k < 3; ++k) {
    rg[k] = payload_at<float>(param, kBase + 4 + 4 * k);
    bg[k] = payload_at<float>(param, kBase + 16 + 4 * k);
  }
  // Together the three lists name each index from 0 to 15 exactly once, so no entry of the table
  // keeps an old value.
  static constexpr int kDaylight[] = {0, 1, 6, 8, 9, 12, 13};
  static constexpr int kFluorescent[] = {3, 4, 7, 14, 15};
  static constexpr int kIncandescent[] = {2, 5, 10, 11};
  for (int i : kDaylight) {
    iface->wb_calibration.rg_ratio[i] = rg[0];
    iface->wb_calibration.bg_ratio[i] = bg[0];
  }
  for (int i : kFluorescent) {
    iface->wb_calibration.rg_ratio[i] = rg[1];
    iface->wb_calibration.bg_ratio[i] = bg[1];
  }
  for (int i : kIncandescent) {
    iface->wb_calibration.rg_ratio[i] = rg[2];
    iface->wb_calibration.bg_ratio[i] = bg[2];
  }
  iface->wb_calibration_extra = payload_at<float>(param, kBase + 28);
}

// Fills the host's record for one frame. With awb_enabled at 0 it writes the manual setting, if
// there is one, and reports off. Otherwise it packs the automatic result, replaces it with
// snapshot values during a capture intent, and finally exchanges results with the other camera.
// That order matters, because both dual-camera roles work on the finished output.
int pack_output_request(_awb_interface_t* iface, const _awb_set_parameter* param, _awb_output_data* out) {
  if (out == nullptr) {
    AWB_LOG_ERROR("Error: param: AWB_SET_PARAM_PACK_OUTPUT, output provided is null");
    return 3;
  }
  if (iface->awb_enabled == 0) {
    if (iface->manual_wb_set != 0) {
      awb_ccm_type ccm{};
      awb_interface_estimate_ccm(iface, static_cast<float>(iface->manual_cct), &ccm, param->camera);
      std::memcpy(out->gains, iface->manual_gains, sizeof(out->gains));
      out->cct = iface->manual_cct;
      out->ccm_override = iface->ccm_override;
      out->ccm = ccm;
      // Reloaded on each manual frame, so the count stands at 3 when automatic white balance comes
      // back. Request 25 loads the same value.
      iface->manual_to_auto_skip_cnt = 3;
    }
    iface->awb_state = AWB_STATE_INACTIVE;
    iface->awb_last_state = AWB_STATE_INACTIVE;
    // With the mode marked as off, a later auto request counts as a change in
    // awb_interface_set_current_wb and brings back the automatic gains.
    iface->current_wb = kAwbWbModeOff;
    awb_interface_update_state(iface);
    out->awb_state = iface->awb_state;
    out->wb_mode = kAwbWbModeOff;
    out->stats_config_flag = 0;
  } else {
    // Manual values do not survive an automatic frame: when white balance is switched off again, a
    // new request 27 is needed before manual gains are output.
    std::memset(iface->manual_gains, 0, sizeof(iface->manual_gains));
    iface->manual_cct = 0;
    iface->manual_wb_set = 0;
    iface->manual_wb_type = 0;
    // Stored before the packing below, since the output record carries the request number.
    iface->request_id = payload_at<uint32_t>(param, 0);
    awb_interface_pack_output(iface, out);
    // Gives two frames with snapshot values per intent. The first sets the count to 2 and lowers
    // it to 1, the second lowers it to 0, and the third is output normally. A new intent in
    // between starts the count afresh.
    if (iface->intent_start == 1 || iface->intent_skip_cnt != 0) {
      if (iface->intent_start == 1) {
        iface->intent_skip_cnt = 2;
        iface->intent_start = 0;
      }
      --iface->intent_skip_cnt;
      std::memcpy(out->gains, out->snapshot_gains, sizeof(out->gains));
      out->cct = out->snapshot_cct;
      out->ccm = out->ccm_snapshot;
      const float* c = out->ccm.c;
      AWB_LOG_INFO("Intent WB skip=%d,R=%f,G=%f,B=%f,cct=%d,ovrd=%d,c00=%f,c01=%f,c02=%f,c10=%f,c11=%f,c12=%f,"
                   "c20=%f,c21=%f,c22=%f",
                   iface->intent_skip_cnt, out->gains[0], out->gains[1], out->gains[2], out->cct,
                   out->ccm_override, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8]);
    }
  }
  int rc = 0;
  // Skipped for manual output, so neither role exchanges results while awb_enabled is 0.
  if (iface->awb_enabled != 0 && iface->dual_sync != 0) {
    if (iface->is_master == 0) {
      rc = follow_the_leader(iface, out);
    } else {
      lead(iface, out);
    }
  }
  AWB_LOG_INFO("AWB_SET_PARAM_PACK_OUTPUT, gain=(%f %f %f), cct=%d", out->gains[0], out->gains[1], out->gains[2],
               out->cct);
  return rc;
}

}  // namespace

// Dispatches one request by its code. A null `out` is rejected only by request 21, the one that
// writes to it. Unknown codes return 3 and change nothing.
int awb_interface_set_params(_awb_set_parameter* param, _awb_output_data* out, unsigned char num_outputs,
                             void* handle) {
  auto* iface = static_cast<_awb_interface_t*>(handle);
  if (param == nullptr || iface == nullptr || num_outputs > 1) {
    AWB_LOG_ERROR("Invalid params, outputs: %u", static_cast<unsigned>(num_outputs));
    return 3;
  }
  switch (param->type) {
    case 1: {
      // A new tuning makes the statistics configuration due again.
      iface->stats_config_pending = 1;
      _awb_set_parameter_init init{};
      init.one = 1;
      init.chromatix = payload_at<const uint8_t*>(param, 8);
      init.saved_state = iface->saved_state;
      return awb_interface_set_init(iface, &init, param->camera);
    }
    case 2:
      // The sensor name inside is copied as a pointer, so its text still belongs to the host.
      std::memcpy(&iface->sensor_info, param->payload + 16, sizeof(iface->sensor_info));
      return 0;
    case 3:
    case 14: return 0;
    case 4: {
      const uint32_t mode = payload_at<uint32_t>(param, 0);
      // Manual and off clear auto_wb_mode, which matters only when control_mode is 1.
      iface->auto_wb_mode = mode != kAwbWbModeManual && mode != kAwbWbModeOff ? 1 : 0;
      awb_interface_set_awb_mode(iface);
      // While a scene is active the mode is only remembered; awb_interface_set_bestshot_mode
      // applies it when the scene ends.
      if (iface->bestshot_mode == 0 || iface->bestshot_mode == 19) return awb_interface_set_current_wb(iface, mode);
      iface->saved_wb_mode = mode;
      return 0;
    }
    case 6: iface->awb_lock = payload_at<uint32_t>(param, 0); return 0;
    case 7: return awb_interface_set_bestshot_mode(iface, payload_at<uint32_t>(param, 0));
    case 13:
      // The old mode must be kept before it is overwritten, as the tuning load compares the two to
      // detect a change from video to preview. During a longshot with flash the requested mode is
      // replaced by still capture.
      iface->last_op_mode = iface->op_mode;
      iface->op_mode = awb_interface_is_longshot_flash(iface) != 0 ? kAwbOpModeStill : payload_at<uint32_t>(param, 56);
      return awb_interface_set_operational_mode(iface);
    case 16: {
      const bool on = payload_at<uint32_t>(param, 0) == 1;
      // Mask and level are globals shared by all instances, so the latest request sets them for
      // each one; debug_meta_mode is kept per instance.
      g_awbDebugMetadataMask = on ? 0x20000u : 0u;
      g_awbDebugMetadataLevel = on ? 2u : 0u;
      iface->debug_meta_mode = on ? 1u : 0u;
      return 0;
    }
    // The payload's sense is inverted: 0 turns the bypass on.
    case 17: iface->awb_bypass = payload_at<uint32_t>(param, 0) == 0 ? 1u : 0u; return 0;
    case 18: iface->eztune_enable = payload_at<uint32_t>(param, 0); return 0;
    case 21: return pack_output_request(iface, param, out);
    case 22:
      iface->control_mode = param->payload[0];
      awb_interface_set_awb_mode(iface);
      return 0;
    case 24:
      // Value 2 arms the two snapshot frames that request 21 hands out. Other values clear
      // still_capture_skip but do not cancel an intent already armed.
      if (payload_at<uint32_t>(param, 0) == 2) {
        iface->intent_start = 1;
        iface->still_capture_skip = 1;
      } else {
        iface->still_capture_skip = 0;
      }
      return 0;
    case 25: iface->manual_to_auto_skip_cnt = 3; return 0;
    case 26: {
      int16_t roi[4];
      std::memcpy(roi, param->payload, sizeof(roi));
      // Only a region that differs makes a new statistics configuration due, so repeating the same
      // one costs nothing.
      if (std::memcmp(roi, iface->stats_roi, sizeof(roi)) != 0) {
        iface->stats_config_pending = 1;
        std::memcpy(iface->stats_roi, roi, sizeof(roi));
      }
      return 0;
    }
    case 10: return awb_set_force_dual_led_idx(iface, param->payload[0]);
    case 12: return awb_set_aec_param(iface, param);
    case 15:
      iface->hdr_mode = payload_at<uint32_t>(param, 0);
      return awb_interface_set_hdr_mode(iface, iface->hdr_mode);
    case 27: return set_manual_wb(iface, param);
    case 28: iface->stats_bit_depth = payload_at<uint32_t>(param, 0); return 0;
    case 35: {
      const uint32_t first = payload_at<uint32_t>(param, 0);
      return awb_interface_set_fast_aec_data(iface, &first);
    }
    case 37: return awb_interface_set_dual_led_calibration_mode(iface, payload_at<int32_t>(param, 0));
    case 20: {
      _awb_roi_info roi;
      std::memcpy(&roi, param->payload, sizeof(roi));
      int rc = 0;
      // Faces are taken only in unlocked automatic white balance. Otherwise the request still
      // returns 0 and the earlier face list stays as it is.
      if (iface->current_wb == kAwbWbModeAuto && iface->awb_enabled != 0 && iface->awb_lock == 0) {
        rc = awb_set_fd_roi(iface, &roi);
      }
      AWB_LOG_INFO("%s: AWB_SET_PARAM_FACE_AWB", __func__);
      return rc;
    }
    case 43: return set_role_switch(iface, param);
    case 49: awb_interface_set_dualcam_calibration_data(iface); return 0;
    case 44: set_module_calibration(iface, param); return 0;
    case 45: std::memcpy(&iface->core_input.als, param->payload, sizeof(iface->core_input.als)); return 0;
    case 46:
      // Both conditions are needed: scene mode 19 and a payload of 1. The flag is computed when
      // the request arrives, so a later scene change does not update it.
      iface->core_input.rear_face_enable = iface->bestshot_mode == 19 && payload_at<uint32_t>(param, 0) == 1 ? 1u : 0u;
      return 0;
    case 48:
      // Only a follower with synchronisation on takes the leader's latest record;
      // follow_the_leader maps it on the next request 21.
      if (iface->is_master == 0 && iface->dual_sync != 0) {
        std::memcpy(&iface->peer_role_info, param->payload + kAwbPeerRoleOffset, sizeof(iface->peer_role_info));
      }
      return 0;
    case 36: iface->longshot = payload_at<uint32_t>(param, 0); return 0;
    case 38: awb_interface_reset_flash_info(iface); return 0;
    case 39: awb_interface_prepare_for_zsl(iface); return 0;
    case 40: awb_interface_post_zsl(iface); return 0;
    case 41: {
      awb_set_param_info_type info{};
      info.type = AWB_SET_PARAM_FAST_START;
      info.u.value = payload_at<int32_t>(param, 0);
      // Unlike the forwarding helpers, this request returns 1 for a refusal and drops the core's
      // own code.
      if (awb_set_param(iface->handle, &info) != 0) {
        AWB_LOG_ERROR("Failed to set AEC parameters in the algorithm");
        return 1;
      }
      return 0;
    }
    case 42: {
      // The speed is passed on only while a manual setting is in charge; in the other cases the
      // request is accepted and ignored.
      if (iface->awb_enabled != 0 || iface->manual_wb_set == 0) return 0;
      awb_set_param_info_type info{};
      info.type = AWB_SET_PARAM_CONV_SPEED;
      info.u.conv_speed = payload_at<float>(param, 0);
      if (awb_set_param(iface->handle, &info) != 0) {
        AWB_LOG_ERROR("Failed to set awb convergence speed in the algorithm");
        return 1;
      }
      return 0;
    }
    case 47:
      // Like the module calibration, these ratios are only stored here. They are checked and
      // applied at the next tuning load.
      iface->led_calib_valid = payload_at<uint32_t>(param, 1420);
      if (iface->led_calib_valid != 0) {
        iface->led_calib_rg = payload_at<float>(param, 1424);
        iface->led_calib_bg = payload_at<float>(param, 1428);
      }
      return 0;
    // Keeps the host's pointer without copying the grid, so the statistics must stay alive as long
    // as the core input is in use. A null pointer is accepted, and awb_set_fd_roi then reports a
    // grid without size.
    case 50: iface->core_input.stats_grid = payload_at<const StatsBayerGrid*>(param, 0); return 0;
    default: return 3;
  }
}
