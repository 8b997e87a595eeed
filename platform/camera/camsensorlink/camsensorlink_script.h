// The motion-sensor library stand-in (lib_camsensorlink.so): records every call with its arguments
// and answers from the script a test sets: create and enable results per source, a timeline of gyro
// samples per source served by time window, and sensor sync as an affine map of the start of frame.
#ifndef PLATFORM_CAMERA_CAMSENSORLINK_CAMSENSORLINK_SCRIPT_H_
#define PLATFORM_CAMERA_CAMSENSORLINK_CAMSENSORLINK_SCRIPT_H_

#include <cstdint>
#include <vector>

#include "platform/camera/outside_call.h"

namespace platform {
namespace camera {
namespace camsensorlink {

enum class Source { kGyroPoll, kGyroDirect, kSensorSync };

struct GyroSample {
  int64_t timestamp_ns;
  float azimuth;
  float pitch;
  float roll;
  int64_t arrival_ns;
};

// Clears the script and the record; handles still alive are forgotten (and freed).
void Reset();
// Creation of a source fails (true) or succeeds (false, the default).
void FailCreate(Source source, bool fail);
// What Enable answers for a source (0, the default, is success).
void SetEnableResult(Source source, int32_t result);
// Adds samples to a gyro source's timeline (kept in time order).
void AddSamples(Source source, const std::vector<GyroSample>& samples);
// Sensor sync answers round(sof * scale) + offset_ns.
void SetSyncMap(double scale, int64_t offset_ns);
std::vector<OutsideCall> Calls();
// Handles created and not destroyed.
int LiveHandles();

}  // namespace camsensorlink
}  // namespace camera
}  // namespace platform

#endif  // PLATFORM_CAMERA_CAMSENSORLINK_CAMSENSORLINK_SCRIPT_H_
