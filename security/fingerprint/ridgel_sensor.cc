/*
 * Sends sensor commands through the command layer's persistent buffer and builds the capture of
 * one image from them. Each command clears the buffer, writes its header, transfers it and takes
 * the response from the same buffer, with one retry after a hardware error. A capture alternates
 * such commands with waits on the interrupt line. A cancel from another thread ends these waits
 * through the interrupt handle; it stays in force until it is cleared, and the capture does not
 * clear it.
 */
#include "security/fingerprint/ridgel_sensor.h"

#include <string.h>

#include <new>

#include "platform/hidl/trace.h"
#include "security/fingerprint/ridgel_clock.h"
#include "security/fingerprint/ridgel_log.h"

namespace {

constexpr unsigned kFirstResetWaitMs = 10;
constexpr unsigned kSecondResetWaitMs = 20;

// Answers after which the sensor is reset and the command tried again.
bool IsHardwareError(int32_t response) {
  return response == RIDGEL_ERROR_RESET_HARDWARE || response == RIDGEL_ERROR_HARDWARE ||
         response == RIDGEL_ERROR_IO || response == RIDGEL_ERROR_COMM;
}

int TransferAttempt(ridgel_tee* tee) {
  atrace_begin(ATRACE_TAG_HAL, "sensor_transfer_attempt");
  const int result = ridgel_tac_transfer(tee->tac, tee->persistent);
  atrace_end(ATRACE_TAG_HAL);
  return result;
}

// The transfer with one retry on a hardware error: the transfer's error, -209 after two hardware
// errors, or 0 with the response in the buffer.
int SensorTransfer(ridgel_tee* tee) {
  static const char kName[] = "sensor_transfer";
  atrace_begin(ATRACE_TAG_HAL, kName);
  int result = TransferAttempt(tee);
  // Only responses are judged here. A failed transfer is returned without a retry, even if its
  // code equals one of the hardware errors.
  if (result == 0 && IsHardwareError(ridgel_response(tee->persistent))) {
    TAC_LOGE("%s, HW error while executing command in TA, response: %d. Resetting HW...", kName,
             ridgel_response(tee->persistent));
    ridgel_clock().SleepMs(kFirstResetWaitMs);
    result = TransferAttempt(tee);
    if (result == 0 && IsHardwareError(ridgel_response(tee->persistent))) {
      TAC_LOGE("%s, HW error while executing command in TA, response: %d. Resetting HW...", kName,
               ridgel_response(tee->persistent));
      // This wait comes although no third attempt follows, so it delays whatever the caller sends
      // next. The two responses are then replaced by one code: twice RIDGEL_ERROR_IO becomes
      // RIDGEL_ERROR_HARDWARE.
      ridgel_clock().SleepMs(kSecondResetWaitMs);
      result = RIDGEL_ERROR_HARDWARE;
    }
  }
  atrace_end(ATRACE_TAG_HAL);
  return result;
}

// Milliseconds from `from` to `to`: whole seconds (when positive) times 1000 plus the nanoseconds'
// difference.
long ElapsedMs(const timespec& from, const timespec& to) {
  const long seconds = static_cast<long>(to.tv_sec - from.tv_sec);
  // The nanosecond part may be negative and corrects the whole seconds: from 100.999 s to 101.500
  // s gives 1000 - 499 = 501.
  return (seconds > 0 ? seconds * 1000 : 0) + (to.tv_nsec - from.tv_nsec) / 1000000;
}

int TracedCommand(ridgel_sensor* sensor, uint32_t command, const char* section) {
  atrace_begin(ATRACE_TAG_HAL, section);
  const int result = sensor_command(sensor, command);
  atrace_end(ATRACE_TAG_HAL);
  return result;
}

// Waits for the finger and captures until an image, a failure, or the repeat limit.
int CaptureAttempts(ridgel_sensor* sensor, ridgel_finger_down_cb finger_down, void* argument) {
  // Counts the repeats within the current touch; 0 means the finger has just been placed.
  int attempt = 0;
  for (;;) {
    // The measured time covers the setup command as well as the wait.
    const timespec before = ridgel_clock().MonotonicRaw();
    int result = TracedCommand(sensor, kRidgelSensorFingerDownSetup, "wait_finger_down_setup");
    if (result == 0) result = ridgel_irq_wait(sensor->irq, 1);
    const timespec after = ridgel_clock().MonotonicRaw();
    // Has to precede the callback test, so that a long wait both restarts the count and announces
    // the new touch.
    if (ElapsedMs(before, after) >= kRidgelNewTouchMs) attempt = 0;
    if (result != 0) return result;
    if (attempt == 0 && finger_down != nullptr) finger_down(argument);
    result = TracedCommand(sensor, kRidgelSensorCapture, "ridgel_capture_image");
    // Attempts run from 0 to 3, so the fourth repeat in one touch is returned to the caller.
    if (result != kRidgelStatusCaptureRepeat || attempt == kRidgelCaptureRepeatLimit) return result;
    ++attempt;
  }
}

}  // namespace

int sensor_command(ridgel_sensor* sensor, uint32_t command) {
  if (sensor == nullptr || sensor->tee == nullptr || sensor->tee->persistent == nullptr) return RIDGEL_ERROR_INPUT;
  ridgel_tee* tee = sensor->tee;
  atrace_begin(ATRACE_TAG_HAL, "sensor_command");
  // The buffer is shared by all commands of this tee, so request and response of the previous one
  // are wiped before the new header is set.
  memset(tee->persistent->addr, 0, kRidgelPersistentBufferSize);
  ridgel_set_header(tee->persistent, RIDGEL_GROUP_SENSOR, command);
  atrace_end(ATRACE_TAG_HAL);
  const int error = SensorTransfer(tee);
  const int result = error != 0 ? error : ridgel_response(tee->persistent);
  // Only transfer errors and the double hardware error are logged; another nonzero response goes
  // back to the caller without a message.
  if (error != 0) {
    TAC_LOGE("%s, Failed to send command: %d to TA, status code: %s(%d)", __func__, command,
             ridgel_error_str(result), result);
  }
  return result;
}

ridgel_sensor* ridgel_tee_sensor_init(ridgel_tee* tee) {
  if (tee == nullptr) return nullptr;
  auto* sensor = new (std::nothrow) ridgel_sensor{tee, {}, 0, nullptr};
  if (sensor == nullptr) return nullptr;
  if (pthread_mutex_init(&sensor->lock, nullptr) != 0) {
    delete sensor;
    return nullptr;
  }
  sensor->irq = ridgel_irq_init();
  // Evaluated left to right: no command goes out without an interrupt handle, and the idle command
  // is sent only after a successful init.
  if (sensor->irq != nullptr && sensor_command(sensor, kRidgelSensorInit) == 0 &&
      sensor_command(sensor, kRidgelSensorIdle) == 0) {
    return sensor;
  }
  // Also reached when ridgel_irq_init() gave null.
  ridgel_irq_release(sensor->irq);
  pthread_mutex_destroy(&sensor->lock);
  delete sensor;
  return nullptr;
}

void ridgel_tee_sensor_release(ridgel_sensor* sensor) {
  if (sensor == nullptr) return;
  // The result is ignored, as the release goes on either way. It must come before the handle and
  // the object are freed; the tee belongs to the caller.
  sensor_command(sensor, kRidgelSensorIdle);
  pthread_mutex_destroy(&sensor->lock);
  ridgel_irq_release(sensor->irq);
  delete sensor;
}

int ridgel_tee_set_cancel(ridgel_sensor* sensor) {
  if (sensor == nullptr) return RIDGEL_ERROR_INPUT;
  pthread_mutex_lock(&sensor->lock);
  // Flag and interrupt handle change under one lock, so a simultaneous set and clear cannot leave
  // them disagreeing. A capture does not take this lock, so it can be cancelled while it waits.
  sensor->cancelled = 1;
  const int result = ridgel_irq_set_cancel(sensor->irq);
  pthread_mutex_unlock(&sensor->lock);
  return result;
}

int ridgel_tee_clear_cancel(ridgel_sensor* sensor) {
  if (sensor == nullptr) return RIDGEL_ERROR_INPUT;
  pthread_mutex_lock(&sensor->lock);
  sensor->cancelled = 0;
  const int result = ridgel_irq_clear_cancel(sensor->irq);
  pthread_mutex_unlock(&sensor->lock);
  return result;
}

int ridgel_tee_sensor_cancelled(ridgel_sensor* sensor) {
  if (sensor == nullptr) return 0;
  pthread_mutex_lock(&sensor->lock);
  const int cancelled = sensor->cancelled;
  pthread_mutex_unlock(&sensor->lock);
  return cancelled;
}

int ridgel_tee_capture_image(ridgel_sensor* sensor, ridgel_finger_down_cb finger_down, void* argument) {
  if (sensor == nullptr) return RIDGEL_ERROR_INPUT;
  int result = ridgel_irq_wakeup_enable(sensor->irq);
  if (result == 0) result = sensor_command(sensor, kRidgelSensorBeginCapture);
  if (result == 0) {
    result = ridgel_irq_wait(sensor->irq, 1);
    // Sent whether the wait succeeded or not, and its own result is dropped so that the wait's
    // result decides.
    sensor_command(sensor, kRidgelSensorAfterWait);
    if (result == 0) {
      result = CaptureAttempts(sensor, finger_down, argument);
      if (result == 0) {
        // No idle command on success: it is sent only on the failure path below.
        ridgel_irq_wakeup_disable(sensor->irq);
        return 0;
      }
    }
  }
  // Every failure ends here, including a refused wake-up. The idle command's result is dropped, so
  // the caller sees the first failure.
  ridgel_irq_wakeup_disable(sensor->irq);
  sensor_command(sensor, kRidgelSensorIdle);
  return result;
}
