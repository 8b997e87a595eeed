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
// A gyro source's GetData, after serving its samples, reports `count` as the number written (also
// above what it wrote) and answers `result`: an outside library's faulty answers.
void SetGetDataAnswer(Source source, int32_t result, uint64_t count);
// Sensor sync answers round(sof * scale) + offset_ns.
void SetSyncMap(double scale, int64_t offset_ns);
std::vector<OutsideCall> Calls();

// Computing mode (for whole streams): while a trajectory is set, each gyro source serves samples at
// the times k x period_ns in (start, end], oldest first, from a synthetic hand-shake: the angular
// rate of each axis (azimuth, pitch, roll; rad/s) is the sum of its sines, t in seconds of the
// boot-time base. The scripted timelines are not read then.
struct ShakeSine {
  double amplitude;  // rad/s
  double frequency_hz;
  double phase;  // rad
};
struct ShakeTrajectory {
  int64_t period_ns = 2000000;
  std::vector<ShakeSine> axes[3];
};
void SetShake(const ShakeTrajectory& trajectory);
// A hand-held camera's shake (2 ms samples; azimuth and pitch of a few milliradians, a slower roll)
// for the scenarios that run on computed grids.
ShakeTrajectory HandShake();
// The angular rate of an axis at t, and the angle (its integral from 0).
double ShakeRate(const ShakeTrajectory& trajectory, int axis, int64_t t_ns);
double ShakeAngle(const ShakeTrajectory& trajectory, int axis, int64_t t_ns);
// Handles created and not destroyed.
int LiveHandles();

}  // namespace camsensorlink
}  // namespace camera
}  // namespace platform

#endif  // PLATFORM_CAMERA_CAMSENSORLINK_CAMSENSORLINK_SCRIPT_H_
