// Logging of the exposure core: every message goes through the log function the camera host hands
// the plug-in at creation (`g_core_log`), called with (unit name, line, function, module 2, group
// mask, format, arguments). The unit name is the core unit the message belongs to (`aec_core`,
// `aec_process`, `aec_set`, `aec_utils`, ...), even where a unit spans several source files.
// Nothing is logged while no log function is held.
#ifndef CAMERA_STATS_AEC_CORE_AEC_LOG_H_
#define CAMERA_STATS_AEC_CORE_AEC_LOG_H_

#include <atomic>
#include <cstdint>

using AecCoreLogFunction = void (*)(const char* file, int line, const char* function, uint32_t module,
                                    uint32_t mask, const char* format, ...);

// The host's log function (set from create parameter type 0; shared by every camera, which the host
// may drive from different threads, hence atomic).
extern std::atomic<AecCoreLogFunction> g_core_log;

constexpr uint32_t kAecLogModule = 2;
constexpr uint32_t kAecLogError = 2;
constexpr uint32_t kAecLogWarning = 16;
constexpr uint32_t kAecLogTrace = 32;

#define AEC_CORE_LOG(unit, mask, format, ...)                                                  \
  do {                                                                                         \
    AecCoreLogFunction aec_log_fn_ = g_core_log.load();                                           \
    if (aec_log_fn_ != nullptr) {                                                              \
      aec_log_fn_((unit), __LINE__, __func__, kAecLogModule, (mask), format, ##__VA_ARGS__);   \
    }                                                                                          \
  } while (0)

#endif  // CAMERA_STATS_AEC_CORE_AEC_LOG_H_
