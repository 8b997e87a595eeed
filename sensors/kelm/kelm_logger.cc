// Sensor log capture of libkelm.
#include "sensors/kelm/kelm_logger.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "platform/path_root.h"
#include "platform/properties/properties.h"
#include "sensors/kelm/kelm_log.h"
#include "sensors/kelm/kelm_settings.h"

namespace {

// Open: the capture file has no size limit while the capture is on (a debug aid, off by default).
constexpr char kLogPath[] = "/data/vendor/sensors/log/sensor_log.txt";
constexpr char kLastLogPath[] = "/data/vendor/sensors/log/sensor_lastlog.txt";
constexpr char kCaptureProperty[] = "persist.vendor.debug.kelm.logger";
constexpr char kCaptureTimeProperty[] = "persist.vendor.debug.kelm.logger.time";
constexpr size_t kEntryHeader = 6;  // time stamp u32, source u8, level u8
constexpr size_t kSmallestEntry = kEntryHeader + 1;  // with an empty text: its terminator only

// Read by every thread that logs; cleared by the capture timer's thread.
std::atomic<bool> g_capture_enabled{false};
// The total_dropped of the last drop report (indication thread only, atomic for tests that switch threads).
std::atomic<uint32_t> g_last_dropped_total{0};

const char* SourceTag(uint8_t source) {
  switch (source) {
    case 0: return "KELM";
    case 1: return "VSC";
    case 2: return "CHRE";
    case 3: return "SLPI_WCD";
    default: return "KELM?";
  }
}

int LevelPriority(uint8_t level) { return level < 4 ? 6 - level : ANDROID_LOG_VERBOSE; }

char PriorityLetter(int prio) {
  switch (prio) {
    case ANDROID_LOG_DEBUG: return 'D';
    case ANDROID_LOG_INFO: return 'I';
    case ANDROID_LOG_WARN: return 'W';
    case ANDROID_LOG_ERROR: return 'E';
    default: return 'V';
  }
}

int StatRetrying(const std::string& path, struct stat* st) {
  int rc;
  do {
    rc = stat(path.c_str(), st);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

void Rotate() {
  const std::string log = kelm::LoggerLogPath();
  const std::string last = kelm::LoggerLastLogPath();
  struct stat st;
  if (StatRetrying(last, &st) == 0) {
    int rc;
    errno = 0;  // the line reports this call's outcome, "Success" included
    do {
      rc = unlink(last.c_str());
    } while (rc != 0 && errno == EINTR);
    KELM_LOGD("remove log file: %s", strerror(errno));
  } else {
    KELM_LOGD("Couldn't stat lastlog file: %s", strerror(errno));
  }
  if (StatRetrying(log, &st) == 0) {
    int rc;
    errno = 0;
    do {
      rc = rename(log.c_str(), last.c_str());
    } while (rc != 0 && errno == EINTR);
    KELM_LOGD("rename log file: %s", strerror(errno));
  } else {
    KELM_LOGD("Couldn't stat log file: %s", strerror(errno));
  }
}

// A one-shot timer on the boot-time clock whose expiry switches the capture off on a thread of its own. The
// thread is started when the timer is armed and waits on a timer descriptor (rather than having the C
// library start one at expiry), so every thread of the process is one the tools and sanitizers know.
void ArmCaptureTimer(int seconds) {
  const int fd = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
  if (fd < 0) {
    KELM_LOGD("Failed to create timer: %s", strerror(errno));
    return;
  }
  const std::chrono::nanoseconds unit = kelm::CurrentSettings().capture_second;
  const long long total_ns = static_cast<long long>(seconds) * unit.count();
  struct itimerspec spec;
  memset(&spec, 0, sizeof(spec));
  spec.it_value.tv_sec = static_cast<time_t>(total_ns / 1000000000LL);
  spec.it_value.tv_nsec = static_cast<long>(total_ns % 1000000000LL);
  if (timerfd_settime(fd, 0, &spec, nullptr) != 0) {
    KELM_LOGD("Failed to set timer: %s", strerror(errno));
    close(fd);
    return;
  }
  try {
    std::thread([fd] {
      uint64_t expirations = 0;
      ssize_t n;
      do {
        n = read(fd, &expirations, sizeof(expirations));
      } while (n < 0 && errno == EINTR);
      close(fd);
      if (n == static_cast<ssize_t>(sizeof(expirations))) {
        union sigval value;
        value.sival_int = 0;
        kelm_logger_disable_cb(value);
      }
    }).detach();
  } catch (const std::system_error& e) {
    KELM_LOGD("Failed to create timer: %s", strerror(e.code().value()));
    close(fd);
  }
}

}  // namespace

namespace kelm {
bool LoggerCaptureEnabled() { return g_capture_enabled.load(); }
std::string LoggerLogPath() { return platform::PathUnderRoot(kLogPath); }
std::string LoggerLastLogPath() { return platform::PathUnderRoot(kLastLogPath); }
}  // namespace kelm

extern "C" {

void kelm_logger_init(void) {
  Rotate();
  char value[PROPERTY_VALUE_MAX];
  property_get(kCaptureProperty, value, "0");
  const bool enabled = strcmp(value, "1") == 0;
  g_capture_enabled.store(enabled);
  property_get(kCaptureTimeProperty, value, "0");
  const int seconds = atoi(value);
  if (seconds != 0 && enabled) ArmCaptureTimer(seconds);
}

void kelm_logger_disable_cb(union sigval) { g_capture_enabled.store(false); }

void kelm_logger_write_file(int prio, const char* tag, uint32_t timestamp_ms, const char* text) {
  FILE* file = fopen(kelm::LoggerLogPath().c_str(), "a+e");
  if (file == nullptr) return;
  fprintf(file, "%c %s\t:@ %3u.%03u:%s\n", PriorityLetter(prio), tag, timestamp_ms / 1000, timestamp_ms % 1000, text);
  fclose(file);
}

void kelm_logger_store_log(int prio, const char* tag, uint32_t timestamp_ms, const char* text) {
  if (g_capture_enabled.load()) kelm_logger_write_file(prio, tag, timestamp_ms, text);
}

void kelm_logger_store_see_log(int prio, const char* tag, const char* format, ...) {
  if (!g_capture_enabled.load()) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint32_t timestamp_ms =
      static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
  kelm_logger_write_file(prio, tag, timestamp_ms, text);
}

void kelm_logger_handle_log_ind(kelm_debug_log_ind_msg_v01* ind) {
  if (ind->total_dropped_valid && ind->total_messages_valid) {
    const float rate = ind->total_messages == 0
                           ? 0.0f
                           : static_cast<float>(ind->total_dropped) / static_cast<float>(ind->total_messages);
    KELM_LOGD("%u messages dropped since last flush (%u total dropped, drop rate = %1.4f)",
              ind->total_dropped - g_last_dropped_total.load(), ind->total_dropped, static_cast<double>(rate));
    g_last_dropped_total.store(ind->total_dropped);
  }
  // An empty buffer has no last byte to terminate; a length beyond the buffer cannot come from the decoder
  // and is refused rather than read past the record.
  if (ind->log_len == 0) return;
  if (ind->log_len > sizeof(ind->log)) {
    KELM_LOGE("Log indication length %u exceeds the log buffer; dropped", ind->log_len);
    return;
  }
  const size_t len = ind->log_len;
  uint8_t* log = ind->log;
  log[len - 1] = 0;
  size_t offset = 0;
  while (offset + kSmallestEntry <= len) {
    const uint8_t* entry = log + offset;
    const uint32_t timestamp = static_cast<uint32_t>(entry[0]) | static_cast<uint32_t>(entry[1]) << 8 |
                               static_cast<uint32_t>(entry[2]) << 16 | static_cast<uint32_t>(entry[3]) << 24;
    const char* tag = SourceTag(entry[4]);
    const int prio = LevelPriority(entry[5]);
    // The text runs to its terminator, which the buffer's last byte guarantees.
    const size_t available = len - offset - kEntryHeader;
    const char* start = reinterpret_cast<const char*>(entry + kEntryHeader);
    const size_t text_len = strnlen(start, available);
    const std::string text(start, text_len);
    __android_log_print(prio, tag, "@ %3u.%03u: %s", timestamp / 1000, timestamp % 1000, text.c_str());
    kelm_logger_store_log(prio, tag, timestamp, text.c_str());
    offset += kEntryHeader + text_len + 1;
  }
}

}  // extern "C"
