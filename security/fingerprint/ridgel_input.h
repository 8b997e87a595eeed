// The virtual input device "uinput-ridgel" through which navigation gestures become arrow keys.
// One device per process.
#ifndef SECURITY_FINGERPRINT_RIDGEL_INPUT_H_
#define SECURITY_FINGERPRINT_RIDGEL_INPUT_H_

#include <stdint.h>

inline constexpr char kRidgelInputDevicePath[] = "/dev/uinput";
inline constexpr char kRidgelInputDeviceName[] = "uinput-ridgel";
inline constexpr uint32_t kRidgelNavEventType = 0x10000;

inline constexpr int kRidgelInputAlreadyCreated = 201;
inline constexpr int kRidgelInputUnrecognised = 201;
inline constexpr int kRidgelInputFailed = 206;

// 0, 201 when the device already exists, 206 on failure (nothing left behind).
int create_input_device();
// Removes the device when there is one. Always 0.
int destroy_input_device();
// Writes the key of (event type | event) with `value` (1 press, 0 release); a release is followed
// by a synchronisation report. 0, 201 for an unknown event, 206 when a write fails.
int report_input_event(uint32_t event_type, uint32_t event, int32_t value);

#endif  // SECURITY_FINGERPRINT_RIDGEL_INPUT_H_
