// The exposure shell's own log lines: the host's log facility under the exposure group, and the
// core log function for the lines the shell writes on the core's behalf.
#ifndef CAMERA_STATS_AEC_CAMXAE_LOG_H_
#define CAMERA_STATS_AEC_CAMXAE_LOG_H_

#include "camera/stats/aec/core/aec_log.h"
#include "platform/camera/camx_utils.h"

#define AEC_SHELL_ERROR(format, ...) \
  CamX::Utils::Log(CamX::kLogGroupStatsAec, CamX::kLogLevelError, "[ERROR] " format, ##__VA_ARGS__)
#define AEC_SHELL_WARN(format, ...) \
  CamX::Utils::Log(CamX::kLogGroupStatsAec, CamX::kLogLevelWarning, "[ WARN] " format, ##__VA_ARGS__)
#define AEC_SHELL_INFO(format, ...) \
  CamX::Utils::Log(CamX::kLogGroupStatsAec, CamX::kLogLevelInfo, "[ INFO] " format, ##__VA_ARGS__)
#define AEC_SHELL_VERB(format, ...) \
  CamX::Utils::Log(CamX::kLogGroupStatsAec, CamX::kLogLevelVerbose, "[ VERB] " format, ##__VA_ARGS__)
// Lines of the shell that go through the core's log function.
#define AEC_SHELL_CORE_LOG(mask, format, ...) AEC_CORE_LOG("camxae", (mask), format, ##__VA_ARGS__)

#endif  // CAMERA_STATS_AEC_CAMXAE_LOG_H_
