/*
 * Turns navigation gestures into key events of a virtual input device made through the kernel's
 * uinput interface. Creation opens the uinput node, declares the four arrow keys, writes the
 * device description and then asks the kernel for the device. Reporting maps a gesture to one of
 * those keys and writes it to the same descriptor, so creation must have succeeded first. The
 * descriptor is the only state, and a mutex covers each use of it.
 */
#include "security/fingerprint/ridgel_input.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <stdint.h>
#include <string.h>

#include <mutex>

#include "platform/device_files.h"
#include "security/fingerprint/ridgel_log.h"

namespace {

std::mutex input_mutex;
// Whenever the lock is free, a value of 0 or more means a fully created device, since a failed
// creation resets it to -1.
int input_fd = -1;  // guarded by input_mutex

// The key of a gesture; -1 for anything else. The type and the event are compared apart, so an
// event number from the application with high bits set cannot alias a gesture.
int KeyOf(uint32_t event_type, uint32_t event) {
  if (event_type != kRidgelNavEventType) return -1;
  switch (event) {
    case 3: return KEY_UP;
    case 4: return KEY_DOWN;
    case 5: return KEY_LEFT;
    case 6: return KEY_RIGHT;
    default: return -1;
  }
}

// UI_SET_EVBIT and UI_SET_KEYBIT take the number itself as their argument, not an address, so it
// travels in the pointer.
void* IoctlValue(unsigned long value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }

// The caller holds input_mutex. It also cleans up a half-built device, so the result of
// UI_DEV_DESTROY is ignored. The descriptor is forgotten even when closing fails, so a later
// creation can start again.
void DestroyLocked() {
  if (input_fd < 0) return;
  platform::Ioctl(input_fd, UI_DEV_DESTROY, nullptr);
  if (platform::Close(input_fd) != 0) {
    HAL_LOGE("%s - Error when closing file_handle for input device, code: %d", "destroy_input_device", errno);
  }
  input_fd = -1;
}

// The caller holds input_mutex. A short write counts as a failure.
bool WriteEvent(uint16_t type, uint16_t code, int32_t value) {
  input_event event = {};
  event.type = type;
  event.code = code;
  event.value = value;
  return platform::Write(input_fd, &event, sizeof(event)) == static_cast<ssize_t>(sizeof(event));
}

}  // namespace

int create_input_device() {
  static const char kName[] = "create_input_device";
  std::lock_guard<std::mutex> lock(input_mutex);
  if (input_fd >= 0) {
    HAL_LOGE("%s - Input device already created please revise API usage.", kName);
    return kRidgelInputAlreadyCreated;
  }
  input_fd = platform::Open(kRidgelInputDevicePath, O_WRONLY | O_NONBLOCK);
  if (input_fd < 0) {
    HAL_LOGE("%s - Error during open when trying to setup interface to the linux kernel input subsystem, code: %d",
             kName, errno);
    input_fd = -1;
    return kRidgelInputFailed;
  }
  bool ok = true;
  if (platform::Ioctl(input_fd, UI_SET_EVBIT, IoctlValue(EV_KEY)) < 0) {
    HAL_LOGE("%s - Error during ioctl when setting up key events, code: %d", kName, errno);
    ok = false;
  }
  // The kernel drops events for undeclared keys, so this list must cover each key that KeyOf can
  // return.
  for (const unsigned key : {KEY_LEFT, KEY_RIGHT, KEY_UP, KEY_DOWN}) {
    if (!ok) break;
    if (platform::Ioctl(input_fd, UI_SET_KEYBIT, IoctlValue(key)) < 0) {
      HAL_LOGE("%s - Error during ioctl when registering key event: %u, code: %d", kName, key, errno);
      ok = false;
    }
  }
  if (ok) {
    uinput_user_dev description;
    memset(&description, 0, sizeof(description));
    // Copying one byte less than the field holds keeps the zero from memset as the terminator.
    strncpy(description.name, kRidgelInputDeviceName, sizeof(description.name) - 1);
    description.id.bustype = BUS_VIRTUAL;
    if (platform::Write(input_fd, &description, sizeof(description)) != static_cast<ssize_t>(sizeof(description))) {
      HAL_LOGE("%s - Error during write when setting up device conf, code: %d", kName, errno);
      ok = false;
    }
  }
  // The keys and the description must be set before this call, which fixes what the device offers.
  if (ok && platform::Ioctl(input_fd, UI_DEV_CREATE, nullptr) < 0) {
    HAL_LOGE("%s - Error during ioctl when trying to create device, code: %d", kName, errno);
    ok = false;
  }
  if (!ok) {
    DestroyLocked();
    return kRidgelInputFailed;
  }
  return 0;
}

// Harmless without a device: the answer is 0 then too.
int destroy_input_device() {
  std::lock_guard<std::mutex> lock(input_mutex);
  DestroyLocked();
  return 0;
}

int report_input_event(uint32_t event_type, uint32_t event, int32_t value) {
  // The gesture is checked before the lock is taken, so an unknown one gets its own status whether
  // or not a device exists. Event 4 of the navigation type, for example, gives KEY_DOWN.
  const int key = KeyOf(event_type, event);
  if (key < 0) {
    HAL_LOGE("%s - Unrecognized trigger_event: %u, trigger_event_type: %u", "report_input_event", event, event_type);
    return kRidgelInputUnrecognised;
  }
  std::lock_guard<std::mutex> lock(input_mutex);
  if (!WriteEvent(EV_KEY, static_cast<uint16_t>(key), value)) {
    HAL_LOGE("%s - Error: %d during write. Failed to report event type: %u, code: %u, value:%d", "send_event", errno,
             1u, static_cast<unsigned>(key), value);
    return kRidgelInputFailed;
  }
  if (value == 0 && !WriteEvent(EV_SYN, SYN_REPORT, 0)) {
    HAL_LOGE("%s - Error: %d during write. Failed to report event buffer.", "send_event", errno);
    return kRidgelInputFailed;
  }
  return 0;
}
