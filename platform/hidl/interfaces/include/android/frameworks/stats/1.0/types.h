// Records of the platform statistics service (platform/hidl/interfaces/stats/hal/types.hal).
#ifndef ANDROID_FRAMEWORKS_STATS_V1_0_TYPES_H_
#define ANDROID_FRAMEWORKS_STATS_V1_0_TYPES_H_

#include <cstdint>

namespace android {
namespace frameworks {
namespace stats {
namespace V1_0 {

// Describes one hardware failure as three 32-bit values, which cross the binder in the order of
// the fields below. The enum numbers are what is sent, so existing ones must keep their values.
struct HardwareFailed {
  enum class HardwareType : int32_t {
    UNKNOWN = 0,
    MICROPHONE = 1,
    CODEC = 2,
    SPEAKER = 3,
    FINGERPRINT = 4,
  };
  enum class HardwareErrorCode : int32_t {
    UNKNOWN = 0,
    COMPLETE = 1,
    SPEAKER_HIGH_Z = 2,
    SPEAKER_SHORT = 3,
    FINGERPRINT_SENSOR_BROKEN = 4,
    FINGERPRINT_TOO_MANY_DEAD_PIXELS = 5,
  };
  // A record left unset reports UNKNOWN, location 0 and UNKNOWN.
  HardwareType hardwareType = HardwareType::UNKNOWN;
  int32_t hardwareLocation = 0;
  HardwareErrorCode errorCode = HardwareErrorCode::UNKNOWN;
};

}  // namespace V1_0
}  // namespace stats
}  // namespace frameworks
}  // namespace android

#endif  // ANDROID_FRAMEWORKS_STATS_V1_0_TYPES_H_
