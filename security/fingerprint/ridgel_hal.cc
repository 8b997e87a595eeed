/*
 * Turns a client's calls into fingerprint work on a trusted application and reports the outcome
 * through the client's callback table. An entry point that starts work takes the device lock,
 * stops the running task, sets the next task's parameters and hands that task to the single
 * worker; short work is done in place. Enrolment and authentication loop over a capture and the
 * application's verdict on it. Tasks send their callbacks from the worker thread and do not take
 * the lock, so a task's parameters are set only between the join of one task and the start of the
 * next. When a task ends, hal_work_func resumes navigation.
 */
#include "security/fingerprint/ridgel_hal.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <new>
#include <string>

#include "platform/hidl/trace.h"
#include "security/fingerprint/ridgel_input.h"
#include "security/fingerprint/ridgel_kpi.h"
#include "security/fingerprint/ridgel_log.h"

namespace {

// Statuses of the capture and of enrolment.
constexpr int kCaptureNoFinger = 261;
constexpr int kCaptureUnusable = 264;
// What ridgel_tee_enrol can answer besides 0, which ends the sampling, and negative errors.
// do_enroll turns these into callbacks and takes another sample for a positive status it does not
// know.
constexpr int kEnrolProgress = 271;
constexpr int kEnrolUnableToProcess = 272;
constexpr int kEnrolVendorError = 273;
constexpr int kEnrolPartial = 274;
constexpr int kEnrolVendorProgress = 275;
constexpr int kEnrolImagerDirty = 276;
constexpr uint32_t kMaxUnmatchedTouches = 5;
// Used for a null directory as well as for a path that does not fit. It lies outside the error
// table, so it is logged as UNKNOWN ERROR, and the caller sees -1.
constexpr int kPathTooLong = -22;

// Releases the lock on early returns too. Tasks must not take it: entry points hold it while they
// join the worker, and a task waiting for it would never end.
struct HalLock {
  explicit HalLock(ridgel_hal_device* device) : device_(device) { pthread_mutex_lock(&device_->lock); }
  ~HalLock() { pthread_mutex_unlock(&device_->lock); }
  ridgel_hal_device* device_;
};

struct TraceSection {
  explicit TraceSection(const char* name) { atrace_begin(ATRACE_TAG_HAL, name); }
  ~TraceSection() { atrace_end(ATRACE_TAG_HAL); }
};

const ridgel_hal_callbacks* Callbacks(ridgel_hal_device* device) { return device->callback; }

// A missing table or entry drops the message, as in the other senders here, so a client may leave
// callbacks out. A null section sends it without a trace.
void Acquired(ridgel_hal_device* device, int32_t code, const char* section = nullptr) {
  const ridgel_hal_callbacks* callbacks = Callbacks(device);
  if (callbacks == nullptr || callbacks->on_acquired == nullptr) return;
  if (section != nullptr) atrace_begin(ATRACE_TAG_HAL, section);
  callbacks->on_acquired(device->callback_context, code);
  if (section != nullptr) atrace_end(ATRACE_TAG_HAL);
}

// Called by tasks, but also by ridgel_cancel with the device lock held: an entry point called from
// that callback would wait for a lock its own thread holds.
void Error(ridgel_hal_device* device, int32_t code) {
  const ridgel_hal_callbacks* callbacks = Callbacks(device);
  if (callbacks != nullptr && callbacks->on_error != nullptr) callbacks->on_error(device->callback_context, code);
}

void EnrollResult(ridgel_hal_device* device, uint32_t finger_id, uint32_t remaining) {
  const ridgel_hal_callbacks* callbacks = Callbacks(device);
  if (callbacks != nullptr && callbacks->on_enroll_result != nullptr) {
    callbacks->on_enroll_result(device->callback_context, finger_id, device->active_gid, remaining);
  }
}

// A match carries the finger id and the token; a miss is finger id 0 with a null token and length
// 0. The token lies on the caller's stack, so a receiver must copy it before returning.
void Authenticated(ridgel_hal_device* device, uint32_t finger_id, const uint8_t* token, uint32_t length,
                   const char* section) {
  const ridgel_hal_callbacks* callbacks = Callbacks(device);
  if (callbacks == nullptr || callbacks->on_authenticated == nullptr) return;
  TraceSection trace(section);
  callbacks->on_authenticated(device->callback_context, finger_id, device->active_gid, token, length);
}

void Removed(ridgel_hal_device* device, uint32_t finger_id, uint32_t remaining) {
  const ridgel_hal_callbacks* callbacks = Callbacks(device);
  if (callbacks != nullptr && callbacks->on_removed != nullptr) {
    callbacks->on_removed(device->callback_context, finger_id, device->active_gid, remaining);
  }
}

void Enumerated(ridgel_hal_device* device, uint32_t finger_id, uint32_t remaining) {
  const ridgel_hal_callbacks* callbacks = Callbacks(device);
  if (callbacks != nullptr && callbacks->on_enumerate != nullptr) {
    callbacks->on_enumerate(device->callback_context, finger_id, device->active_gid, remaining);
  }
}

// Logs a failed task's result and reports it through the error table.
void ReportFailure(ridgel_hal_device* device, const char* task, int result, bool enrolment) {
  // 0 also covers an enrolment that already sent its own error, so the client does not get a
  // second one.
  if (result == 0) return;
  // The sensor faults -214 and -215 both print as UNKNOWN ERROR; only the callback codes 1003 and
  // 1004 tell them apart.
  HAL_LOGE("%s failed %s\n", task, ridgel_error_str(result));
  switch (result) {
    case RIDGEL_ERROR_TOO_MANY_DEAD_PIXELS: Error(device, RIDGEL_HAL_ERROR_DEAD_PIXELS); return;
    case RIDGEL_ERROR_SENSOR_BROKEN: Error(device, RIDGEL_HAL_ERROR_SENSOR_BROKEN); return;
    case RIDGEL_ERROR_HARDWARE: Error(device, RIDGEL_HAL_ERROR_HARDWARE); return;
    // Silent, because ridgel_cancel sends RIDGEL_HAL_ERROR_CANCELED itself and a task stopped to
    // make room for another has nothing to report.
    case RIDGEL_ERROR_CANCELLED: return;
    case RIDGEL_ERROR_NOSPACE:
      // Lack of space has its own client code only while enrolling: -205 becomes 4 there and 1 in
      // an authentication. The timeout below is split the same way.
      Error(device, enrolment ? RIDGEL_HAL_ERROR_NO_SPACE : RIDGEL_HAL_ERROR_HW_UNAVAILABLE);
      return;
    case RIDGEL_ERROR_TIMEDOUT:
      Error(device, enrolment ? RIDGEL_HAL_ERROR_TIMEOUT : RIDGEL_HAL_ERROR_HW_UNAVAILABLE);
      return;
    default: Error(device, RIDGEL_HAL_ERROR_HW_UNAVAILABLE); return;
  }
}

// One capture, repeated while no finger is found. A cancel already set ends it before the sensor
// is asked: with the finger already down the interrupt wait would not block, so the cancel pipe
// alone does not end a task.
int Capture(ridgel_hal_device* device) {
  for (;;) {
    if (ridgel_tee_sensor_cancelled(device->sensor)) return RIDGEL_ERROR_CANCELLED;
    const int result = ridgel_tee_capture_image(device->sensor, on_finger_down, device);
    if (result != kCaptureNoFinger) return result;
    Acquired(device, RIDGEL_ACQUIRED_TOO_FAST, "on_acquired_cb");
  }
}

void StoreIfChanged(ridgel_hal_device* device, uint32_t changed) {
  if (changed) ridgel_tee_store_template_db(device->tee, device->db_path);
}

// Leaves the worker idle and navigation paused, so a caller that keeps the device must go on with
// StartTask or fingerprint_hal_resume. The null checks let ridgel_hal_close use it on a partly
// built device.
void StopCurrentTask(ridgel_hal_device* device) {
  // The flag stays set until the join, or the task could miss it, and is cleared afterwards, or
  // the next task would end as cancelled at its first capture.
  if (device->sensor != nullptr) ridgel_tee_set_cancel(device->sensor);
  if (device->worker != nullptr) ridgel_worker_join_task(device->worker);
  if (device->sensor != nullptr) ridgel_tee_clear_cancel(device->sensor);
  // Has to follow the join: hal_work_func resumes navigation as its last step and would undo an
  // earlier pause.
  if (device->navigation != nullptr) ridgel_navigation_pause(device->navigation);
}

void StartTask(ridgel_hal_device* device, ridgel_hal_task_fn task, int no_cancel) {
  ridgel_worker_join_task(device->worker);
  ridgel_navigation_pause(device->navigation);
  device->task_function = task;
  device->task_argument = device;
  device->task_no_cancel = no_cancel;
  ridgel_worker_run_task(device->worker, hal_work_func, device);
}

void fingerprint_hal_resume(ridgel_hal_device* device) {
  ridgel_worker_join_task(device->worker);
  ridgel_navigation_resume(device->navigation);
}

// Lists the finger ids (at most five); 0 or the command's error.
int FingerIds(ridgel_hal_device* device, uint32_t ids[kRidgelMaxFingers], uint32_t* count) {
  *count = kRidgelMaxFingers;
  return ridgel_tee_get_finger_ids(device->bio, count, ids);
}

}  // namespace

void on_finger_down(void* argument) {
  ridgel_hal_device* device = static_cast<ridgel_hal_device*>(argument);
  if (device == nullptr) {
    HAL_LOGE("%s dev is null", "on_finger_down");
    return;
  }
  if (device->callback == nullptr || device->callback->on_acquired == nullptr) {
    HAL_LOGE("%s dev->callback or dev->callback->on_acquired is null", "on_finger_down");
    return;
  }
  device->callback->on_acquired(device->callback_context, RIDGEL_ACQUIRED_START);
}

// The worker's body for each task. The task's return value is dropped, so its outcome reaches the
// client through callbacks alone.
void hal_work_func(void* argument) {
  ridgel_hal_device* device = static_cast<ridgel_hal_device*>(argument);
  device->task_function(device->task_argument);
  ridgel_navigation_resume(device->navigation);
}

// Goes touch by touch until a match, a failure, a cancel or the fifth miss. A cancel and too many
// misses both end as RIDGEL_ERROR_CANCELLED, so neither sends an error callback.
int do_authenticate(ridgel_hal_device* device) {
  device->state = RIDGEL_STATE_AUTHENTICATING;
  // The operation id goes in first because the token issued on a match carries it. On failure the
  // loop is skipped and just the error goes out.
  int result = ridgel_tee_set_auth_challenge(device->tee, device->auth_operation_id);
  uint32_t unmatched = 0;
  while (result == 0) {
    ridgel_tee_kpi_start(device->tee);
    result = Capture(device);
    if (result == kRidgelStatusCaptureRepeat || result == kCaptureUnusable) {
      Acquired(device, RIDGEL_ACQUIRED_INSUFFICIENT);
      result = 0;
      continue;
    }
    if (result != 0) break;
    uint32_t finger_id = 0;
    result = ridgel_tee_identify(device->bio, &finger_id);
    if (result < 0) break;
    // An image that cannot be judged is neither a match nor a miss, so unmatched stays as it is.
    if (result == kRidgelStatusImageUnusable) {
      Acquired(device, RIDGEL_ACQUIRED_INSUFFICIENT, "on_acquired_cb");
      result = 0;
      continue;
    }
    // Any other positive status is a miss; clearing the id keeps a value written by the call from
    // passing as a match.
    if (result != 0) finger_id = 0;
    Acquired(device, RIDGEL_ACQUIRED_GOOD, "on_acquired_cb_good");
    uint32_t changed = 0;
    if (finger_id != 0) {
      uint8_t token[kRidgelAuthTokenSize] = {};
      // Fetched before the client is told: without a token a recognised finger ends as an error
      // and on_authenticated is not sent.
      result = ridgel_tee_get_auth_result(device->tee, token, sizeof(token));
      if (result != 0) break;
      Authenticated(device, finger_id, token, sizeof(token), "on_authenticated");
      result = ridgel_tee_update_template(device->bio, &changed);
      if (result == 0) StoreIfChanged(device, changed);
      break;
    }
    Authenticated(device, 0, nullptr, 0, "on_authenticated_not_identified");
    result = ridgel_tee_update_template(device->bio, &changed);
    if (result != 0) break;
    StoreIfChanged(device, changed);
    // unmatched holds the misses before this one: 0 at the first, 4 at the fifth, where 4 == 5 - 1
    // ends the request. The client then has five unmatched results.
    if (unmatched == kMaxUnmatchedTouches - 1) {
      result = RIDGEL_ERROR_CANCELLED;
      break;
    }
    ++unmatched;
    ridgel_tee_kpi_stop(device->tee);
  }
  ridgel_tee_kpi_stop(device->tee);
  device->state = RIDGEL_STATE_IDLE;
  ReportFailure(device, "do_authenticate", result, false);
  return result;
}

// Authorises and begins, takes samples until the application answers 0, then finishes and stores.
// The new finger is reported only once it is on file.
int do_enroll(ridgel_hal_device* device) {
  int result = ridgel_tee_authorize_enrol(device->tee, device->enroll_token, kRidgelAuthTokenSize);
  if (result == 0) result = ridgel_tee_check_enrol_timeout(device->tee, device->enroll_timeout, 1);
  if (result == 0) {
    ridgel_tee_kpi_start(device->tee);
    result = ridgel_tee_begin_enrol(device->bio);
  }
  const bool traced = result == 0;
  if (traced) {
    atrace_begin(ATRACE_TAG_HAL, "do_enroll");
    bool complete = false;
    while (!complete) {
      result = Capture(device);
      // Retried without a callback, unlike the repeat status below, which the client hears as
      // insufficient.
      if (result == kCaptureUnusable) {
        result = 0;
        continue;
      }
      if (result == kRidgelStatusCaptureRepeat) {
        Acquired(device, RIDGEL_ACQUIRED_INSUFFICIENT);
        result = 0;
        continue;
      }
      if (result != 0) break;
      uint32_t remaining = 0;
      const int status = ridgel_tee_enrol(device->bio, &remaining);
      if (status < 0) {
        result = status;
        break;
      }
      // Comes before the status is looked at, so a last sample that arrives too late ends in a
      // timeout instead of completing. Only the timeout result is acted on here.
      if (ridgel_tee_check_enrol_timeout(device->tee, device->enroll_timeout, 0) == RIDGEL_ERROR_TIMEDOUT) {
        result = RIDGEL_ERROR_TIMEDOUT;
        break;
      }
      bool ended = false;
      switch (status) {
        // No progress message for the last sample: the client next hears of the finished finger
        // with 0 remaining, after the store.
        case 0: complete = true; break;
        case kEnrolProgress:
          Acquired(device, RIDGEL_ACQUIRED_GOOD);
          EnrollResult(device, 0, remaining);
          break;
        case kEnrolUnableToProcess:
          Error(device, RIDGEL_HAL_ERROR_UNABLE_TO_PROCESS);
          // A break here leaves just the switch, so this flag ends the loop. result is still 0
          // from the capture, so ReportFailure stays silent, and with complete false nothing is
          // finished or stored.
          ended = true;
          break;
        case kEnrolVendorError:
          Error(device, RIDGEL_HAL_ERROR_VENDOR_0);
          ended = true;
          break;
        case kEnrolPartial: Acquired(device, RIDGEL_ACQUIRED_PARTIAL); break;
        case kEnrolVendorProgress:
          EnrollResult(device, 0, remaining);
          Acquired(device, RIDGEL_ACQUIRED_VENDOR_0);
          break;
        case kEnrolImagerDirty: Acquired(device, RIDGEL_ACQUIRED_IMAGER_DIRTY); break;
        default: break;
      }
      if (ended) break;
    }
    if (complete) {
      uint32_t finger_id = 0;
      result = ridgel_tee_end_enrol(device->bio, &finger_id);
      if (result == 0) {
        const int stored = ridgel_tee_store_template_db(device->tee, device->db_path);
        if (stored != 0) {
          // The application holds the finished template but the store failed; reloading the file
          // brings the application back in line with it.
          ridgel_tee_load_template_db(device->tee, device->db_path);
          result = stored;
        } else if (ridgel_tee_sensor_cancelled(device->sensor)) {
          // Cancelled while completing: the caller will not hear of this finger, so it goes.
          ridgel_tee_delete_template(device->bio, finger_id);
          // The store above already wrote this finger to the file, so its deletion must be stored
          // too, or the next load would bring it back.
          ridgel_tee_store_template_db(device->tee, device->db_path);
          result = RIDGEL_ERROR_CANCELLED;
        } else {
          EnrollResult(device, finger_id, 0);
          uint64_t id = 0;
          const int read = ridgel_tee_get_template_db_id(device->tee, &id);
          if (read != 0) {
            HAL_LOGE("%s failed to get auth id %i\n", "do_enroll", read);
            id = 0;
          }
          device->authenticator_id = id;
        }
      }
    }
    atrace_end(ATRACE_TAG_HAL);
  }
  ReportFailure(device, "do_enroll", result, true);
  ridgel_tee_kpi_stop(device->tee);
  return result;
}

// Removes one finger, or all when remove_finger_id is 0. It stores after each deletion, so a
// reported removal is already on file. Two fingers give remaining 1, then 0 (count - 1 - i). The
// first failure ends the loop.
int do_remove(ridgel_hal_device* device) {
  static const char kName[] = "do_remove";
  uint32_t ids[kRidgelMaxFingers] = {};
  uint32_t count = 1;
  int result = 0;
  if (device->remove_finger_id == 0) {
    result = FingerIds(device, ids, &count);
    if (result == 0 && count == 0) {
      Removed(device, 0, 0);
      return 0;
    }
  } else {
    ids[0] = device->remove_finger_id;
  }
  for (uint32_t i = 0; result == 0 && i < count; ++i) {
    const int deleted = ridgel_tee_delete_template(device->bio, ids[i]);
    if (deleted == 0) {
      result = ridgel_tee_store_template_db(device->tee, device->db_path);
      if (result != 0) {
        HAL_LOGE("%s store_template_db failed %i", kName, result);
        break;
      }
    } else if (deleted != RIDGEL_ERROR_NOENTITY) {
      HAL_LOGE("%s delete_tempalte failed %i", kName, deleted);
      result = deleted;
      break;
    }
    // Reached for RIDGEL_ERROR_NOENTITY too: a finger that does not exist is reported as removed,
    // with nothing to store.
    Removed(device, ids[i], count - 1 - i);
  }
  if (result != 0) {
    Error(device, RIDGEL_HAL_ERROR_UNABLE_TO_REMOVE);
    HAL_LOGE("%s failed %i, reloading db\n", kName, result);
    // A deletion whose store failed exists only in the application's memory; the reload takes it
    // back.
    const int loaded = ridgel_tee_load_template_db(device->tee, device->db_path);
    if (loaded != 0) HAL_LOGE("%s: ridgel_tac_load_user_db failed with error %s", kName, ridgel_error_str(loaded));
  }
  return result;
}

int do_enumerate(ridgel_hal_device* device) {
  uint32_t ids[kRidgelMaxFingers] = {};
  uint32_t count = 0;
  const int result = FingerIds(device, ids, &count);
  if (result != 0) {
    Error(device, RIDGEL_HAL_ERROR_UNABLE_TO_PROCESS);
    HAL_LOGE("%s failed %s", "do_enumerate", ridgel_error_str(result));
    return result;
  }
  if (count == 0) Enumerated(device, 0, 0);
  for (uint32_t i = 0; i < count; ++i) Enumerated(device, ids[i], count - 1 - i);
  return 0;
}

int do_dumpstate(ridgel_hal_device* device) {
  HAL_LOGE("Dumping state");
  ridgel_tee_print_build_info(device->tee);
  ridgel_tee_print_diagnostic_info(device->tee);
  ridgel_tee_log_ta_log(device->tee);
  HAL_LOGE("Dumping state completed");
  return 0;
}

namespace {

// The enumeration of a group whose store folder is gone: no templates.
int do_enumerate_nothing(ridgel_hal_device* device) {
  Enumerated(device, 0, 0);
  return 0;
}

// With the HAL lock held: whether the active group's store folder has gone (deleted while the group
// was active). The group then stops being active, for every call alike: its templates can no longer
// be stored, so it neither enrols, authenticates nor removes until a group is activated again.
bool ActiveStoreGone(ridgel_hal_device* device) {
  // Stays true even if the folder reappears; a new activation is what clears it.
  if (device->store_gone) return true;
  if (device->db_path[0] == '\0') return false;
  std::string folder(device->db_path);
  // A non-empty db_path ends in the 8 characters of the file name, as ridgel_set_active_group
  // builds it: /a/b/user.db becomes /a/b.
  folder.resize(folder.size() - strlen(kRidgelDbFileName));
  struct stat info = {};
  // A folder that cannot be examined counts as gone, and so does a plain file in its place.
  if (stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return false;
  HAL_LOGE("The store folder %s of group %u is gone; no group is active", folder.c_str(), device->active_gid);
  device->store_gone = true;
  // With the path empty, a later activation that fails does not try to reload the lost group's
  // file.
  device->db_path[0] = '\0';
  device->authenticator_id = 0;
  return true;
}

}  // namespace

int ridgel_forget_gone_store(ridgel_hal_device* device) {
  HalLock lock(device);
  return ActiveStoreGone(device) ? 1 : 0;
}

int ridgel_hal_open(ridgel_hal_device** out, const ridgel_hal_callbacks* callbacks, void* context) {
  static const char kName[] = "ridgel_hal_open";
  *out = nullptr;
  // The braces zero the fields, and the null pointers later tell ridgel_hal_close how far a failed
  // open came.
  ridgel_hal_device* device = new (std::nothrow) ridgel_hal_device{};
  if (device == nullptr) return -12;
  device->callback = callbacks;
  device->callback_context = context;
  pthread_mutex_init(&device->lock, nullptr);
  bool ok = (device->tee = ridgel_tee_init()) != nullptr;
  if (ok) {
    if (create_input_device() != 0) {
      HAL_LOGE("%s Failed to create input device.", kName);
      ok = false;
    } else {
      // The input device is one per process. Without this mark, a second open that fails would
      // destroy the first device's on its way out.
      device->owns_input_device = true;
    }
  }
  if (ok) {
    ridgel_tee_print_build_info(device->tee);
    ok = ridgel_tee_check_build_version(device->tee, kRidgelExpectedTaVersion) == 0;
  }
  if (ok) {
    device->sensor = ridgel_tee_sensor_init(device->tee);
    if (device->sensor == nullptr) {
      Error(device, RIDGEL_HAL_ERROR_HARDWARE);
      ok = false;
    }
  }
  if (ok) {
    device->bio = ridgel_tee_bio_init(device->tee);
    ok = ridgel_tee_init_hw_auth(device->tee) == 0;
  }
  if (ok) {
    device->worker = ridgel_worker_new();
    if (device->worker != nullptr) device->navigation = ridgel_navigation_new(device, device->tee);
    // Covers both objects: without a worker, navigation is not made and stays null.
    ok = device->navigation != nullptr;
  }
  if (!ok) {
    HAL_LOGE("%s failed\n", kName);
    ridgel_hal_close(device);
    return -1;
  }
  *out = device;
  pthread_mutex_lock(&device->lock);
  fingerprint_hal_resume(device);
  pthread_mutex_unlock(&device->lock);
  return 0;
}

// Also cleans up after a failed open. No other call may follow or still be running, as the lock
// and the device end here.
void ridgel_hal_close(ridgel_hal_device* device) {
  if (device == nullptr) return;
  pthread_mutex_lock(&device->lock);
  if (device->tee != nullptr) StopCurrentTask(device);
  if (device->owns_input_device) destroy_input_device();
  ridgel_worker_destroy(device->worker);
  ridgel_navigation_destroy(device->navigation);
  // The sensor layer and bio were made from tee, so tee is released after them.
  ridgel_tee_sensor_release(device->sensor);
  if (device->bio != nullptr) ridgel_tee_bio_release(device->bio);
  ridgel_tee_release(device->tee);
  pthread_mutex_unlock(&device->lock);
  pthread_mutex_destroy(&device->lock);
  delete device;
}

uint64_t ridgel_pre_enroll(ridgel_hal_device* device) {
  HalLock lock(device);
  StopCurrentTask(device);
  uint64_t challenge = 0;
  const int result = ridgel_tee_get_enrol_challenge(device->tee, &challenge);
  if (result != 0) {
    HAL_LOGE("%s failed %i\n", "ridgel_pre_enroll", result);
    challenge = 0;
  }
  fingerprint_hal_resume(device);
  return challenge;
}

int ridgel_post_enroll(ridgel_hal_device* device) {
  HalLock lock(device);
  // Read before the stop, since do_authenticate sets the state back to idle as it ends.
  const uint32_t state = device->state;
  StopCurrentTask(device);
  uint64_t retired = 0;
  // Asking for a new challenge retires the one handed out before; the new value is not used.
  int result = ridgel_tee_get_enrol_challenge(device->tee, &retired);
  if (result != 0) {
    HAL_LOGE("%s failed %i\n", "ridgel_post_enroll", result);
    result = -5;
  }
  if (state == RIDGEL_STATE_AUTHENTICATING) {
    // Uses the stored operation id, so the interrupted request goes on, with its misses counted
    // from 0 again. This happens even if the challenge call failed.
    StartTask(device, do_authenticate, 0);
  } else {
    fingerprint_hal_resume(device);
  }
  return result;
}

int ridgel_enroll(ridgel_hal_device* device, const uint8_t* token, uint32_t token_length, uint32_t group_id,
                  uint32_t timeout_seconds) {
  HalLock lock(device);
  // Checked before the stop, so a refused request leaves the running task alone.
  if (token == nullptr || token_length != kRidgelAuthTokenSize || group_id != device->active_gid ||
      ActiveStoreGone(device)) {
    return -1;
  }
  // The running task is stopped before the fields it reads change.
  StopCurrentTask(device);
  device->enroll_timeout = timeout_seconds;
  // Copied because the task reads it after this call has returned.
  memcpy(device->enroll_token, token, kRidgelAuthTokenSize);
  StartTask(device, do_enroll, 0);
  return 0;
}

int ridgel_authenticate(ridgel_hal_device* device, uint64_t operation_id, uint32_t group_id) {
  HalLock lock(device);
  if (group_id != device->active_gid || ActiveStoreGone(device)) return -1;
  StopCurrentTask(device);
  device->auth_operation_id = operation_id;
  StartTask(device, do_authenticate, 0);
  return 0;
}

int ridgel_cancel(ridgel_hal_device* device) {
  HalLock lock(device);
  // The value outlives its task: a cancel after a finished dump also skips this block, and
  // hal_work_func has resumed navigation by then.
  if (device->task_no_cancel == 0) {
    StopCurrentTask(device);
    fingerprint_hal_resume(device);
  }
  // Sent whether or not a task was running.
  Error(device, RIDGEL_HAL_ERROR_CANCELED);
  return 0;
}

int ridgel_remove(ridgel_hal_device* device, uint32_t group_id, uint32_t finger_id) {
  HalLock lock(device);
  if (group_id != device->active_gid || ActiveStoreGone(device)) return -2;
  StopCurrentTask(device);
  device->remove_finger_id = finger_id;
  StartTask(device, do_remove, 0);
  return 0;
}

int ridgel_enumerate(ridgel_hal_device* device) {
  HalLock lock(device);
  StopCurrentTask(device);
  StartTask(device, ActiveStoreGone(device) ? do_enumerate_nothing : do_enumerate, 0);
  return 0;
}

void ridgel_dumpstate(ridgel_hal_device* device) {
  HalLock lock(device);
  StopCurrentTask(device);
  // The 1 holds off ridgel_cancel only. Other entry points still join the dump and wait for its
  // end, since it has no capture that would notice the cancel flag.
  StartTask(device, do_dumpstate, 1);
}

int ridgel_set_active_group(ridgel_hal_device* device, uint32_t group_id, const char* directory) {
  static const char kName[] = "ridgel_set_active_group";
  HalLock lock(device);
  StopCurrentTask(device);
  // The path and the group change together, and only once the application has loaded the new
  // database under the new group: templates are never stored to another group's file.
  char path[kRidgelDbPathMax];
  int result = 0;
  // snprintf returns the length the whole path needs without its terminating zero, so a length
  // equal to the buffer size is already cut. A null directory gives -1 and ends the same way.
  const int length = directory != nullptr ? snprintf(path, sizeof(path), "%s%s", directory, kRidgelDbFileName) : -1;
  if (length < 0 || static_cast<size_t>(length) >= sizeof(path)) result = kPathTooLong;
  if (result == 0) {
    const int loaded = ridgel_tee_load_template_db(device->tee, path);
    if (loaded != 0) {
      HAL_LOGE("%s: ridgel_tac_load_user_db failed with error %s", kName, ridgel_error_str(loaded));
      result = -1;
    }
  }
  if (result == 0) {
    result = ridgel_tee_set_gid(device->bio, group_id);
    // The application holds the new database now: give it back the active group's, so that later
    // stores to the active path do not write the other group's templates there.
    if (result != 0 && device->db_path[0] != '\0') {
      ridgel_tee_load_template_db(device->tee, device->db_path);
      ridgel_tee_set_gid(device->bio, device->active_gid);
    }
  }
  if (result == 0) {
    memcpy(device->db_path, path, static_cast<size_t>(length) + 1);
    device->active_gid = group_id;
    device->store_gone = false;
    uint64_t id = 0;
    // The group is active from here on. If the id cannot be read, the call returns -1 without
    // undoing the activation, and the authenticator id is 0.
    result = ridgel_tee_get_template_db_id(device->tee, &id);
    if (result != 0) {
      HAL_LOGE("%s failed to get auth id %i\n", kName, result);
      id = 0;
    }
    device->authenticator_id = id;
  }
  int answer = 0;
  if (result != 0) {
    HAL_LOGE("%s failed %s\n", kName, ridgel_error_str(result));
    answer = -1;
  }
  fingerprint_hal_resume(device);
  return answer;
}

// Does not stop the running task, which is why the field is atomic: do_enroll may be writing it. A
// group whose folder is gone reads as 0.
uint64_t ridgel_get_authenticator_id(ridgel_hal_device* device) {
  HalLock lock(device);
  ActiveStoreGone(device);
  return device->authenticator_id;
}
