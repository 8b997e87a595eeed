// Logging of the white-balance plug-in: every layer logs through the camera host's log callback,
// taken when the algorithm is created, with its source file, line, function, group 8 and a level.
// Nothing is logged while no callback is held.
#ifndef CAMERA_STATS_AWB_AWB_LOG_H_
#define CAMERA_STATS_AWB_AWB_LOG_H_

#include <cstdint>

// The host's log callback: (source file, line, function, group, level, format, arguments).
using AwbLogFunction = void (*)(const char* file, int line, const char* function, uint32_t group,
                                uint32_t level, const char* format, ...);

extern AwbLogFunction g_awbLogFunction;
// Value of the property "persist.camera.stats.awb.debug": bit 0 raises info lines, bit 1 debug
// lines, to level 1.
extern int g_awbDebug;

constexpr uint32_t kAwbLogGroup = 8;
constexpr uint32_t kAwbLogLevelError = 2;

inline uint32_t awb_debug_log_level() { return (g_awbDebug & 2) ? 1 : 32; }
inline uint32_t awb_info_log_level() { return (g_awbDebug & 1) ? 1 : 4; }

#define AWB_LOG_AT(level, format, ...)                                                      \
  do {                                                                                      \
    if (g_awbLogFunction != nullptr) {                                                      \
      g_awbLogFunction(__FILE__, __LINE__, __func__, kAwbLogGroup, (level), format,         \
                       ##__VA_ARGS__);                                                      \
    }                                                                                       \
  } while (0)
#define AWB_LOG_ERROR(format, ...) AWB_LOG_AT(kAwbLogLevelError, format, ##__VA_ARGS__)
#define AWB_LOG_DEBUG(format, ...) AWB_LOG_AT(awb_debug_log_level(), format, ##__VA_ARGS__)
#define AWB_LOG_INFO(format, ...) AWB_LOG_AT(awb_info_log_level(), format, ##__VA_ARGS__)

#endif  // CAMERA_STATS_AWB_AWB_LOG_H_
