// The fingerprint sensor layer: sensor commands (group 10) with the hardware-error retry, the
// cancel interface, and the capture sequence that waits for a finger on the interrupt line and
// captures one image for the biometric command that follows.
#ifndef SECURITY_FINGERPRINT_RIDGEL_SENSOR_H_
#define SECURITY_FINGERPRINT_RIDGEL_SENSOR_H_

#include <pthread.h>
#include <stdint.h>

#include "security/fingerprint/ridgel_sysfs.h"
#include "security/fingerprint/ridgel_tac.h"

// Sensor commands.
inline constexpr uint32_t kRidgelSensorInit = 0;
inline constexpr uint32_t kRidgelSensorAfterWait = 1;
inline constexpr uint32_t kRidgelSensorBeginCapture = 2;
inline constexpr uint32_t kRidgelSensorFingerDownSetup = 3;
inline constexpr uint32_t kRidgelSensorCapture = 4;
inline constexpr uint32_t kRidgelSensorIdle = 5;

// Capture statuses.
inline constexpr int kRidgelStatusCaptureRepeat = 263;
// A finger-down wait this long (ms) or longer is a new touch: the repeat count starts again.
inline constexpr long kRidgelNewTouchMs = 501;
inline constexpr int kRidgelCaptureRepeatLimit = 3;

struct ridgel_sensor {
  ridgel_tee* tee;  // not owned
  pthread_mutex_t lock;
  int cancelled;  // guarded by lock
  ridgel_irq* irq;
};

// The command's result: the transfer's error, the response, or -209 after two hardware errors.
// -201 without a sensor or command layer.
int sensor_command(ridgel_sensor* sensor, uint32_t command);

ridgel_sensor* ridgel_tee_sensor_init(ridgel_tee* tee);
void ridgel_tee_sensor_release(ridgel_sensor* sensor);

// 0, -206, or -201 without a sensor.
int ridgel_tee_set_cancel(ridgel_sensor* sensor);
int ridgel_tee_clear_cancel(ridgel_sensor* sensor);
int ridgel_tee_sensor_cancelled(ridgel_sensor* sensor);

typedef void (*ridgel_finger_down_cb)(void* argument);
// 0 with an image ready for the next biometric command; 263 after four repeats in one touch; else
// the failing command's result or the interrupt waiter's -206 / -207; -201 without a sensor.
int ridgel_tee_capture_image(ridgel_sensor* sensor, ridgel_finger_down_cb finger_down, void* argument);

#endif  // SECURITY_FINGERPRINT_RIDGEL_SENSOR_H_
