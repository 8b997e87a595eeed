// Sensor log capture: the sensor processor's log messages (log indications of the kelm_debug service)
// become Android log lines under the tag of their source and, while the property
// "persist.vendor.debug.kelm.logger" is "1", lines of /data/vendor/sensors/log/sensor_log.txt. The file
// of the previous run is kept as sensor_lastlog.txt.
#ifndef SENSORS_KELM_KELM_LOGGER_H_
#define SENSORS_KELM_KELM_LOGGER_H_

#include <signal.h>
#include <stdint.h>

#include "sensors/kelm/kelm_debug_v01.h"

#ifdef __cplusplus
#include <string>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Rotates the capture files, reads the two properties and arms the capture timer.
void kelm_logger_init(void);

// Appends one line with the given time stamp (milliseconds) while the capture is on.
void kelm_logger_store_log(int prio, const char* tag, uint32_t timestamp_ms, const char* text);

// Formats a message and appends it with the current monotonic time while the capture is on.
void kelm_logger_store_see_log(int prio, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Appends one line to the capture file, whether or not the capture is on.
void kelm_logger_write_file(int prio, const char* tag, uint32_t timestamp_ms, const char* text);

// The capture timer's callback: switches the capture off.
void kelm_logger_disable_cb(union sigval value);

// Logs (and captures) every entry of one decoded log indication and reports dropped messages. The
// record's log buffer is terminated in place.
void kelm_logger_handle_log_ind(kelm_debug_log_ind_msg_v01* ind);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace kelm {
// Whether the capture is on now.
bool LoggerCaptureEnabled();
// Capture file names under the path root.
std::string LoggerLogPath();
std::string LoggerLastLogPath();
}  // namespace kelm
#endif

#endif  // SENSORS_KELM_KELM_LOGGER_H_
