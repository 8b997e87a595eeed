// The fingerprint HAL core: the device that owns the trusted-application link, the sensor layer,
// navigation and one worker thread, and the entry points the HIDL bridge calls. Short operations
// run on the calling thread; enrol, authenticate, remove, enumerate and the state dump run as a task
// on the worker and report through the callback table. Every entry point first stops the running
// task; navigation runs whenever no task does.
#ifndef SECURITY_FINGERPRINT_RIDGEL_HAL_H_
#define SECURITY_FINGERPRINT_RIDGEL_HAL_H_

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "security/fingerprint/ridgel_commands.h"
#include "security/fingerprint/ridgel_navigation.h"
#include "security/fingerprint/ridgel_sensor.h"
#include "security/fingerprint/ridgel_tac.h"
#include "security/fingerprint/ridgel_worker.h"

enum ridgel_hal_state : uint32_t {
  RIDGEL_STATE_IDLE = 0,
  RIDGEL_STATE_NAVIGATING = 1,
  RIDGEL_STATE_AUTHENTICATING = 2,
};

// Codes of the callbacks: below 1000 the fingerprint HAL's own values, 1000 and up vendor values.
enum ridgel_acquired : int32_t {
  RIDGEL_ACQUIRED_GOOD = 0,
  RIDGEL_ACQUIRED_PARTIAL = 1,
  RIDGEL_ACQUIRED_INSUFFICIENT = 2,
  RIDGEL_ACQUIRED_IMAGER_DIRTY = 3,
  RIDGEL_ACQUIRED_TOO_FAST = 5,
  RIDGEL_ACQUIRED_START = 7,
  RIDGEL_ACQUIRED_VENDOR_0 = 1000,
};
enum ridgel_hal_error : int32_t {
  RIDGEL_HAL_ERROR_HW_UNAVAILABLE = 1,
  RIDGEL_HAL_ERROR_UNABLE_TO_PROCESS = 2,
  RIDGEL_HAL_ERROR_TIMEOUT = 3,
  RIDGEL_HAL_ERROR_NO_SPACE = 4,
  RIDGEL_HAL_ERROR_CANCELED = 5,
  RIDGEL_HAL_ERROR_UNABLE_TO_REMOVE = 6,
  RIDGEL_HAL_ERROR_VENDOR_0 = 1000,
  RIDGEL_HAL_ERROR_HARDWARE = 1002,
  RIDGEL_HAL_ERROR_SENSOR_BROKEN = 1003,
  RIDGEL_HAL_ERROR_DEAD_PIXELS = 1004,
};

struct ridgel_hal_callbacks {
  void (*on_enroll_result)(void* context, uint32_t finger_id, uint32_t group_id, uint32_t remaining);
  void (*on_acquired)(void* context, int32_t code);
  void (*on_authenticated)(void* context, uint32_t finger_id, uint32_t group_id, const uint8_t* token,
                           uint32_t token_length);
  void (*on_error)(void* context, int32_t code);
  void (*on_removed)(void* context, uint32_t finger_id, uint32_t group_id, uint32_t remaining);
  void (*on_enumerate)(void* context, uint32_t finger_id, uint32_t group_id, uint32_t remaining);
};

typedef int (*ridgel_hal_task_fn)(struct ridgel_hal_device* device);

struct ridgel_hal_device {
  ridgel_worker* worker;
  // The current task.
  ridgel_hal_task_fn task_function;
  ridgel_hal_device* task_argument;
  int task_no_cancel;  // 1 only for the state dump
  pthread_mutex_t lock;
  ridgel_navigation* navigation;
  ridgel_tee* tee;
  ridgel_sensor* sensor;
  ridgel_tee* bio;
  uint32_t active_gid;
  uint64_t auth_operation_id;
  std::atomic<uint64_t> authenticator_id;  // written by tasks, read under the HAL lock
  uint32_t remove_finger_id;               // 0 = all
  uint32_t enroll_timeout;                 // seconds
  uint8_t enroll_token[kRidgelAuthTokenSize];
  char db_path[kRidgelDbPathMax];
  // Set when the active group's store folder was found gone: the group is no longer active until
  // a group is activated again (db_path is then empty and the authenticator id 0).
  bool store_gone;
  const ridgel_hal_callbacks* callback;
  void* callback_context;
  std::atomic<uint32_t> state;  // ridgel_hal_state; set by navigation and authentication
  bool owns_input_device;       // this device created the process's input device
};

// The database file's name in a group's directory.
inline constexpr char kRidgelDbFileName[] = "/user.db";

int ridgel_hal_open(ridgel_hal_device** device, const ridgel_hal_callbacks* callbacks, void* context);
void ridgel_hal_close(ridgel_hal_device* device);
uint64_t ridgel_pre_enroll(ridgel_hal_device* device);
int ridgel_post_enroll(ridgel_hal_device* device);
int ridgel_enroll(ridgel_hal_device* device, const uint8_t* token, uint32_t token_length, uint32_t group_id,
                  uint32_t timeout_seconds);
int ridgel_authenticate(ridgel_hal_device* device, uint64_t operation_id, uint32_t group_id);
int ridgel_cancel(ridgel_hal_device* device);
int ridgel_remove(ridgel_hal_device* device, uint32_t group_id, uint32_t finger_id);
int ridgel_enumerate(ridgel_hal_device* device);
int ridgel_set_active_group(ridgel_hal_device* device, uint32_t group_id, const char* directory);
uint64_t ridgel_get_authenticator_id(ridgel_hal_device* device);
// Ends the active group when its store folder has gone (as every call that uses the group does);
// 1 when no group is active for that reason, else 0.
int ridgel_forget_gone_store(ridgel_hal_device* device);
void ridgel_dumpstate(ridgel_hal_device* device);

// Tasks, run on the worker through hal_work_func.
int do_enroll(ridgel_hal_device* device);
int do_authenticate(ridgel_hal_device* device);
int do_remove(ridgel_hal_device* device);
int do_enumerate(ridgel_hal_device* device);
int do_dumpstate(ridgel_hal_device* device);
void hal_work_func(void* device);
// The capture's finger-down callback (argument: the device).
void on_finger_down(void* device);

#endif  // SECURITY_FINGERPRINT_RIDGEL_HAL_H_
