/*
 * Creates and destroys exposure cores and runs frames through them. aec_init registers a finished
 * core under a new handle, and aec_deinit takes it out of the registry before freeing its memory.
 * aec_process parses the input list, copies the statistics, runs the step for the operation mode
 * and packs the output, with the core marked busy throughout. The registry and its one mutex are
 * shared by the cores, so one core's state can be read for another between its entry points but
 * not during one.
 */
#include "camera/stats/aec/core/aec_core.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "camera/stats/aec/core/algorithm/aec_debug_data.h"
#include "camera/stats/aec/core/algorithm/aec_test.h"
#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "camera/stats/aec/core/algorithm/aec_led_calibration.h"
#include "camera/stats/aec/core/algorithm/aec_process.h"
#include "camera/stats/aec/core/algorithm/aec_set.h"
#include "camera/stats/aec/core/algorithm/aec_set_tuning.h"
#include "camera/stats/aec/core/aec_log.h"
#include "platform/camera/camx_utils.h"

std::atomic<AecCoreLogFunction> g_core_log{nullptr};

#define AEC_CORE_UNIT_LOG(mask, format, ...) AEC_CORE_LOG("aec_core", mask, format, ##__VA_ARGS__)
#define AEC_PROCESS_LOG(mask, format, ...) AEC_CORE_LOG("aec_process", mask, format, ##__VA_ARGS__)

namespace {

std::atomic<uint32_t> g_reported_size{0};

// Live cores by handle, so that a peer is found only while it lives, with the cores inside one of the
// entry points that change or read their state now (a count each: the entry points may nest).
struct Registry {
  std::mutex mutex;
  std::map<uint64_t, _aec_internal_control*> cores;
  std::map<uint64_t, uint32_t> processing;
  // Starts at 1, so handle 0 can stand for a core that is not registered; AecCoreBusyMark skips
  // it.
  uint64_t next = 1;
};
Registry& Cores() {
  static Registry registry;
  return registry;
}

constexpr size_t kExpTableBytes = kAecExpTableEntries * sizeof(aec_exposure_entry_t);
static_assert(kExpTableBytes == 5600, "exposure table");

}  // namespace

namespace aec_core_testing {
void ReportObjectSize(uint32_t size) { g_reported_size = size; }
}  // namespace aec_core_testing

uint32_t aec_get_object_size(const _aec_internal_control* core) {
  if (core == nullptr) return 0;
  const uint32_t forced = g_reported_size.load();
  return forced != 0 ? forced : static_cast<uint32_t>(sizeof(_aec_internal_control));
}

_aec_internal_control* aec_core_find_peer(uint64_t handle) {
  Registry& r = Cores();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.cores.find(handle);
  return it == r.cores.end() ? nullptr : it->second;
}

// The callback runs with the registry mutex held, which blocks aec_core_mark_processing and
// aec_deinit until it returns. It must not call a function that takes this mutex, since std::mutex
// is not recursive.
AecPeerAccess aec_core_read_idle_peer(uint64_t handle, void (*read)(const _aec_internal_control* peer, void* context),
                                      void* context) {
  Registry& r = Cores();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.cores.find(handle);
  if (it == r.cores.end()) return kAecPeerMissing;
  if (r.processing.count(handle) != 0) return kAecPeerBusy;
  read(it->second, context);
  return kAecPeerRead;
}

void aec_core_mark_processing(uint64_t handle, bool processing) {
  Registry& r = Cores();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (processing) {
    // A new map entry starts at 0. With one entry point nested in another the count goes 1, 2, 1,
    // 0, and the handle is erased only at 0, so the inner return does not make the core look idle.
    r.processing[handle] += 1;
  } else {
    auto it = r.processing.find(handle);
    if (it != r.processing.end() && --it->second == 0) r.processing.erase(it);
  }
}

AecCoreBusyMark::AecCoreBusyMark(const _aec_internal_control* aec) : handle_(aec != nullptr ? aec->self_ref : 0) {
  if (handle_ != 0) aec_core_mark_processing(handle_, true);
}

AecCoreBusyMark::~AecCoreBusyMark() {
  if (handle_ != 0) aec_core_mark_processing(handle_, false);
}

int32_t aec_init(_aec_internal_control** core) {
  if (core == nullptr) return 2;
  const uint32_t size = static_cast<uint32_t>(sizeof(_aec_internal_control));
  auto* aec = static_cast<_aec_internal_control*>(CamX::Utils::CallocAligned(size, alignof(_aec_internal_control)));
  if (aec == nullptr) {
    AEC_CORE_UNIT_LOG(kAecLogError, "Dymanic memory allocation FAILED!!!");
    return 2;
  }
  const uint32_t reported = aec_get_object_size(aec);
  if (reported != size) {
    AEC_CORE_UNIT_LOG(kAecLogError, "ERROR: AEC control structure size mismatch.");
    AEC_CORE_UNIT_LOG(kAecLogError, "ERROR: Newly allocated size=%u, precompiled mm-camera-lib size=%u", size,
                      reported);
    CamX::Utils::FreeAligned(aec);
    return 2;
  }
  auto* custom = static_cast<uint32_t*>(CamX::Utils::CallocAligned(sizeof(uint32_t), alignof(uint32_t)));
  if (custom == nullptr) {
    AEC_CORE_UNIT_LOG(kAecLogError, "Dymanic memory allocation failed for aec custom data");
    CamX::Utils::FreeAligned(aec);
    return 2;
  }
  // Must come before the field assignments below, which it would wipe. The custom block is still
  // held in a local, so the table's failure path has to free it separately.
  std::memset(aec, 0, sizeof(*aec));
  // A record never written reads as 0xFF (the record's "not written").
  std::memset(aec->debug_data, 0xFF, sizeof(aec->debug_data));
  aec->subsampling_factor = 1;
  aec->exp_index = -1;
  aec->exp_table =
      static_cast<aec_exposure_entry_t*>(CamX::Utils::CallocAligned(kExpTableBytes, alignof(aec_exposure_entry_t)));
  if (aec->exp_table == nullptr) {
    CamX::Utils::FreeAligned(aec);
    CamX::Utils::FreeAligned(custom);
    AEC_CORE_UNIT_LOG(kAecLogError, "Dymanic memory allocation FAILED!!!");
    return 2;
  }
  *custom = 0;
  aec->custom_data = custom;
  aec_set_init_data(aec);
  {
    Registry& r = Cores();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Registered last, so a peer cannot find a core that is still being set up. Handles count up
    // and are not reused: one kept after its core is gone finds nothing instead of a newer core.
    aec->self_ref = r.next++;
    r.cores[aec->self_ref] = aec;
  }
  *core = aec;
  return 0;
}

int32_t aec_deinit(_aec_internal_control* core) {
  if (core == nullptr) return 0;
  {
    Registry& r = Cores();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Unregistering comes first: it waits for a running aec_core_read_idle_peer to finish, and
    // later lookups miss the core before its memory goes.
    r.cores.erase(core->self_ref);
    r.processing.erase(core->self_ref);
  }
  if (core->exp_table != nullptr) {
    CamX::Utils::FreeAligned(core->exp_table);
    core->exp_table = nullptr;
  }
  aec_led_cal_release(core);
  aec_test_scan_close_file(core);
  if (core->custom_data != nullptr) {
    CamX::Utils::FreeAligned(core->custom_data);
    core->custom_data = nullptr;
  }
  CamX::Utils::FreeAligned(core);
  return 0;
}

int32_t aec_process_preview_and_video(_aec_internal_control* aec) {
  // Returning 1 here lets aec_process still pack the output and report success, whereas the
  // stats-config failure below returns 0 and fails the frame. Neither frame is counted in
  // proc_frame_count.
  if (aec_process_stats_parsing(aec) != 1) {
    AEC_PROCESS_LOG(kAecLogError, "Error: invalid stats");
    return 1;
  }
  if (aec_process_config_stats_mode(aec) != 1) {
    AEC_PROCESS_LOG(kAecLogError, "Error: stats config");
    return 0;
  }
  // Counted before the snapshot request is handled, because starting an LED estimation sets the
  // count back to 0.
  aec->proc_frame_count += 1;

  if (aec->flash.prepare_snapshot_req != 0) {
    AEC_PROCESS_LOG(kAecLogTrace, "call prepare snapshot");
    // Moves the user lock over to keep_hal_lock before the preparation runs; with lock.user still
    // set, the preparation would finish without starting the LED.
    if (aec->keep_hal_lock_enable != 0 && aec->lock.user != 0) {
      aec->keep_hal_lock = 1;
      aec->lock.user = 0;
      AEC_PROCESS_LOG(kAecLogTrace, "hal_lock = %d keep_hal_lock = %d\n", static_cast<int>(aec->lock.user),
                      static_cast<int>(aec->keep_hal_lock));
    }
    // While reset_hold_count is nonzero the request stays set, so the next frame that gets here
    // tries it again.
    if (aec->flash.reset_hold_count == 0) {
      aec_set_flash_prepare_snapshot(aec, 0);
      aec->flash.prepare_snapshot_req = 0;
    } else {
      AEC_PROCESS_LOG(kAecLogTrace, "Hold new prepare snapshot to settle previous exposure settings");
    }
  }

  aec_process_handle_longshot_state(aec);
  if (aec_process_check_skip_needed(aec) != 0) aec->skip_needed = 1;
  if (aec->ez.test_enable == 1 && aec->ez.test_roi != 0) aec_test_roi(aec);

  aec->ab_exp_time = aec_get_exposure_time(aec, aec->line_count);
  aec->exp_time = aec->ab_exp_time;
  aec->motion = aec_process_calculate_motion(aec);
  aec->sad_for_flat_scene = aec_process_calculate_motion_for_flat_scene(aec);
  // This reset and the update at the end of the frame are both tied to led_state and est_valid
  // being 0, so neither runs during an LED estimation.
  if (aec->flash.led_state == 0 && aec->flash.est_valid == 0) reset_aec_debug_data(aec);
  aec->cur_luma = aec_process_calculate_current_luma(aec);
  aec_process_update_led_needed(aec);
  aec_process_calc_roi_luma_ctrl(aec);
  aec->luma_for_af = static_cast<float>(aec_process_calculate_current_luma_for_af(aec));
  aec_process_calc_exp_index_for_awb(aec);

  aec->exp_index_saved = aec->exp_index;
  aec_process_adjust_exposure(aec);

  const int by_pct = static_cast<int>(aec->tol_by_pct);
  // Startup convergence ends when the luma passes either check or when manual exposure is active.
  // The flag is cleared first so that aec_process_config_fast_conv works from the new state.
  if (aec_process_is_luma_in_tolerance(aec->cur_luma, aec->luma_ctrl.comp_target, aec->tol_pct, aec->tol_legacy,
                                       by_pct) != 0 ||
      aec_process_is_luma_exhausted_below_tolerance(aec, aec->cur_luma, aec->luma_ctrl.comp_target, aec->tol_pct,
                                                    aec->tol_legacy, by_pct) != 0 ||
      aec->manual_exp_active == 1) {
    aec->startup_conv_active = 0;
    aec_process_config_fast_conv(aec);
  }
  if (aec->ir_ctrl.enable_state != 0) aec_process_check_day_ir_mode_switch(aec);
  if (aec->led_cal.is_calib_mode != 0) {
    aec_led_cal_collect_data(aec);
    aec_led_cal_apply_setting(aec);
  }
  aec_process_check_luma_settle(aec);
  if (aec->touch_ev.check_enable != 0) aec_process_check_touch_ev_result(aec);

  // With lls_tuning.enable set this is left alone, and aec_process calls
  // aec_process_get_lls_status after the frame's steps instead.
  if (aec->flash.led_state == 0 && aec->flash.est_valid == 0 && aec->lls_tuning.enable == 0) {
    aec->lls.alls_status = aec->flash.snapshot_led_needed != 0 ? 5 : 0;
  }
  aec_process_save_current_frame_history(aec);
  if (aec->flash.led_state == 0 && aec->flash.est_valid == 0) update_aec_debug_data_after_frame(aec);
  return 1;
}

int32_t aec_process(_aec_internal_control* aec, const aec_core_input_type* input, aec_core_output_type* output) {
  if (aec == nullptr || input == nullptr || output == nullptr) return 1;
  const AecCoreBusyMark processing(aec);
  // The input is not parsed, so settings sent while the core is disabled are not applied; the
  // caller still gets an output with the held exposure.
  if (aec->aec_disabled == 1) {
    aec_process_pack_output(aec, output);
    return 0;
  }
  aec->fast_aec.exp_adjust = 0;
  if (aec_process_parse_input_info(aec, &input->info) != 1) {
    AEC_PROCESS_LOG(kAecLogError, "aec input info process failed");
    return 1;
  }
  // Comes after the parse, so a refused input leaves the previous statistics in place.
  std::memcpy(&aec->stats, &input->stats, sizeof(aec->stats));
  AEC_PROCESS_LOG(kAecLogTrace, "op_mode =%d", static_cast<int>(aec->op_mode));
  int32_t result = 0;
  int32_t skipped = 0;
  switch (aec->op_mode) {
    case 2:
    case 4:
      // A skipped frame yields 1, so its output is still packed and the call succeeds; the skip
      // configuration at the end is then left out.
      skipped = aec_process_dfs_is_frame_to_skip(aec);
      result = skipped == 0 ? aec_process_preview_and_video(aec) : 1;
      break;
    case 3:
      result = static_cast<int32_t>(aec_process_snapshot(aec, aec->gain, aec->line_count, AEC_PROC_FLASH_NONE));
      break;
    // Result 0 fails the frame: an op_mode of 0 or 7, for example, makes aec_process return 1.
    default:
      result = 0;
      break;
  }
  if (result != 1) {
    AEC_PROCESS_LOG(kAecLogError, "aec process failed");
    return 1;
  }
  if (aec->lls_tuning.enable != 0) aec_process_get_lls_status(aec);
  aec_sync_internal_structure(aec);
  aec_process_pack_output(aec, output);
  if (skipped == 0) aec_process_configure_dynamic_frame_skip(aec, output);
  return 0;
}
