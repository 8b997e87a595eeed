// Error lines of the shell: through the host's log callback and to the platform log under the
// white-balance group.
#ifndef CAMERA_STATS_AWB_AWB_CHI_SHELL_LOG_H_
#define CAMERA_STATS_AWB_AWB_CHI_SHELL_LOG_H_

#include "camera/stats/awb/awb_log.h"
#include "platform/camera/camx_utils.h"

#define AWB_SHELL_ERROR(format, ...)                                                           \
  do {                                                                                         \
    AWB_LOG_ERROR(format, ##__VA_ARGS__);                                                      \
    CamX::Utils::Log(CamX::kLogGroupStatsAwb, CamX::kLogLevelError, format, ##__VA_ARGS__);    \
  } while (0)

#endif  // CAMERA_STATS_AWB_AWB_CHI_SHELL_LOG_H_
