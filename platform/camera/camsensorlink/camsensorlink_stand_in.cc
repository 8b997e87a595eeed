// The motion-sensor library stand-in: the library's entry points over a per-test script. A gyro
// query serves the samples with start < time <= end, oldest first, at most the caller's maximum.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "platform/camera/camsensorlink/camsensorlink_api.h"
#include "platform/camera/camsensorlink/camsensorlink_script.h"

// The C header declares the three handle types at global scope, so their definitions must stay
// outside the namespace below to be the same types.
struct VlorGyroPollObject {
  int source;
};
struct VlorGyroDirectObject {
  int source;
};
struct VlorSensorSyncObject {
  uint32_t camera_id;
};

namespace platform {
namespace camera {
namespace camsensorlink {
namespace {

// Script settings, call log and live handles of all sources, guarded by the one mutex. A source
// with no entry in a map gets the default behaviour.
struct State {
  std::mutex mutex;
  std::set<Source> failing;
  std::map<Source, int32_t> enable_results;
  std::map<Source, std::vector<GyroSample>> timelines;
  double scale = 1.0;
  int64_t offset_ns = 0;
  std::vector<OutsideCall> calls;
  // Three handle types share this map under an untyped key, so each entry carries a deleter that
  // casts back to the type created.
  std::map<void*, void (*)(void*)> live;  // handle and its deleter
  bool shaking = false;
  ShakeTrajectory shake;
  std::map<Source, std::pair<int32_t, uint64_t>> answers;  // GetData result and reported count
};

// The state is allocated on first use and never deleted, so entry points called during static
// destruction at exit still find a valid mutex and maps.
State& S() {
  static auto* state = new State;
  return *state;
}

int64_t H(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

// Makes a handle unless the source is set to fail, and records the call either way as {argument,
// handle}. A failed creation therefore shows 0 as its second value.
template <typename T>
T* Create(Source source, const char* function, int64_t argument, T value) {
  std::lock_guard<std::mutex> lock(S().mutex);
  T* handle = nullptr;
  if (S().failing.count(source) == 0) {
    handle = new T(value);
    S().live[handle] = [](void* p) { delete static_cast<T*>(p); };
  }
  S().calls.push_back(OutsideCall{function, {argument, H(handle)}, "", {}});
  return handle;
}

// The call is recorded before the null check, so rejected calls show up too. A null handle answers
// -1 whatever result is scripted.
int32_t Enable(Source source, const char* function, const void* handle) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().calls.push_back(OutsideCall{function, {H(handle)}, "", {}});
  if (handle == nullptr) return -1;
  auto it = S().enable_results.find(source);
  return it == S().enable_results.end() ? 0 : it->second;
}

template <typename T>
void Destroy(const char* function, T* handle) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().calls.push_back(OutsideCall{function, {H(handle)}, "", {}});
  // Only an address still in `live` is deleted; null or an address no longer in the map is
  // recorded but frees nothing.
  if (S().live.erase(handle) != 0) delete handle;
}

// Serves both gyro sources. The record starts as {handle, start, end, max} and gains a fifth
// value, the number of samples actually written, once the arguments are accepted. A record of four
// values thus marks a call answered with -1.
int32_t GetData(Source source, const char* function, const void* handle, int64_t start, int64_t end, uint64_t max,
                int64_t* timestamps, float* azimuth, float* pitch, float* roll, int64_t* arrival, uint64_t* count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().calls.push_back(OutsideCall{function, {H(handle), start, end, static_cast<int64_t>(max)}, "", {}});
  if (count == nullptr) return -1;
  *count = 0;
  if (handle == nullptr || timestamps == nullptr || azimuth == nullptr || pitch == nullptr || roll == nullptr ||
      arrival == nullptr) {
    return -1;
  }
  uint64_t n = 0;
  if (S().shaking) {
    // The first multiple of the period after `start` (floor division, any sign), then every period.
    const int64_t period = S().shake.period_ns;
    // Division truncates toward zero, so a negative start may need the step down below. With a
    // period of 2000000, start 5000000 gives k = 2 and a first sample at 6000000; start -3000000
    // gives -1, corrected to -2, and a first sample at -2000000. Start 4000000 also yields
    // 6000000, as the start is exclusive.
    int64_t k = start / period;
    if (k * period > start) --k;
    int64_t t = 0;
    // Overflow at the top of the 64-bit range sets `past`, which ends the series instead of
    // letting a wrapped negative time pass the `t <= end` test.
    bool past = __builtin_mul_overflow(k + 1, period, &t);
    while (!past && n < max && t <= end) {
      timestamps[n] = t;
      azimuth[n] = static_cast<float>(ShakeRate(S().shake, 0, t));
      pitch[n] = static_cast<float>(ShakeRate(S().shake, 1, t));
      roll[n] = static_cast<float>(ShakeRate(S().shake, 2, t));
      arrival[n] = t;
      ++n;
      past = __builtin_add_overflow(t, period, &t);
    }
    *count = n;
    S().calls.back().args.push_back(static_cast<int64_t>(n));
    return 0;
  }
  for (const GyroSample& s : S().timelines[source]) {
    if (n >= max) break;
    // Excluding the start and including the end lets consecutive windows share a boundary without
    // repeating a sample: with (0, 10] and then (10, 20], a sample at 10 is served by the first
    // only.
    if (s.timestamp_ns <= start || s.timestamp_ns > end) continue;
    timestamps[n] = s.timestamp_ns;
    azimuth[n] = s.azimuth;
    pitch[n] = s.pitch;
    roll[n] = s.roll;
    arrival[n] = s.arrival_ns;
    ++n;
  }
  *count = n;
  // Records what was really written, before a scripted answer can replace the reported count.
  S().calls.back().args.push_back(static_cast<int64_t>(n));
  auto answer = S().answers.find(source);
  if (answer == S().answers.end()) return 0;
  *count = answer->second.second;
  return answer->second.first;
}

}  // namespace

void Reset() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failing.clear();
  s.enable_results.clear();
  s.timelines.clear();
  s.scale = 1.0;
  s.offset_ns = 0;
  s.calls.clear();
  s.shaking = false;
  s.shake = ShakeTrajectory{};
  s.answers.clear();
  // The deleters must run before the map is cleared, since it holds the only record of each
  // handle's type.
  for (auto& [handle, deleter] : s.live) deleter(handle);
  s.live.clear();
}

void FailCreate(Source source, bool fail) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (fail) {
    S().failing.insert(source);
  } else {
    S().failing.erase(source);
  }
}

void SetEnableResult(Source source, int32_t result) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().enable_results[source] = result;
}

void AddSamples(Source source, const std::vector<GyroSample>& samples) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto& timeline = S().timelines[source];
  timeline.insert(timeline.end(), samples.begin(), samples.end());
  // Sorting the whole timeline lets batches arrive in any time order, and GetData relies on it to
  // serve oldest first. The stable sort keeps samples with equal timestamps in the order added.
  std::stable_sort(timeline.begin(), timeline.end(),
                   [](const GyroSample& a, const GyroSample& b) { return a.timestamp_ns < b.timestamp_ns; });
}

// The answer holds for later queries until replaced or Reset. It is not applied to calls rejected
// for a null argument, nor while a shake is set.
void SetGetDataAnswer(Source source, int32_t result, uint64_t count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().answers[source] = {result, count};
}

void SetSyncMap(double scale, int64_t offset_ns) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().scale = scale;
  S().offset_ns = offset_ns;
}

std::vector<OutsideCall> Calls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().calls;
}

// Switches both gyro sources to computed samples until Reset, the only place that clears the flag.
// The minimum period also keeps GetData from dividing by zero.
void SetShake(const ShakeTrajectory& trajectory) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().shake = trajectory;
  // A period below 1 us would serve absurd sample counts; the stand-in keeps it at least that.
  if (S().shake.period_ns < 1000) S().shake.period_ns = 1000;
  S().shaking = true;
}

// GetData calls this with the mutex held, so it must not lock; it works on its arguments alone.
// The axis is used as an array index unchecked and must be 0 to 2.
double ShakeRate(const ShakeTrajectory& trajectory, int axis, int64_t t_ns) {
  const double t = static_cast<double>(t_ns) * 1e-9;
  double rate = 0;
  for (const ShakeSine& s : trajectory.axes[axis]) rate += s.amplitude * std::sin(2 * M_PI * s.frequency_hz * t + s.phase);
  return rate;
}

// Only builds the value; it takes effect once passed to SetShake. Each sine is {amplitude,
// frequency, phase}.
ShakeTrajectory HandShake() {
  ShakeTrajectory shake;
  shake.period_ns = 2000000;
  shake.axes[0] = {{0.060, 1.3, 0.0}, {0.025, 4.7, 1.1}};
  shake.axes[1] = {{0.045, 1.7, 0.5}, {0.020, 5.3, 2.0}};
  shake.axes[2] = {{0.010, 0.9, 0.3}};
  return shake;
}

// The integral of A sin(wt + p) from 0 to t is A/w (cos p - cos(wt + p)), which is 0 at t = 0. For
// the sine {0.060, 1.3, 0}, w is about 8.17, so after half a cycle the angle is about 0.00735 * 2
// = 0.0147 rad.
double ShakeAngle(const ShakeTrajectory& trajectory, int axis, int64_t t_ns) {
  const double t = static_cast<double>(t_ns) * 1e-9;
  double angle = 0;
  for (const ShakeSine& s : trajectory.axes[axis]) {
    const double w = 2 * M_PI * s.frequency_hz;
    if (w != 0) angle += s.amplitude / w * (std::cos(s.phase) - std::cos(w * t + s.phase));
  }
  return angle;
}

int LiveHandles() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return static_cast<int>(S().live.size());
}

}  // namespace camsensorlink
}  // namespace camera
}  // namespace platform

using platform::camera::OutsideCall;
using namespace platform::camera::camsensorlink;  // NOLINT

extern "C" {

__attribute__((visibility("default"))) VlorGyroPollHandle VlorGyroPollCreate(uint32_t parameter) {
  return Create(Source::kGyroPoll, "VlorGyroPollCreate", parameter, VlorGyroPollObject{0});
}
__attribute__((visibility("default"))) int32_t VlorGyroPollEnable(VlorGyroPollHandle handle) {
  return Enable(Source::kGyroPoll, "VlorGyroPollEnable", handle);
}
__attribute__((visibility("default"))) int32_t VlorGyroPollGetData(VlorGyroPollHandle handle, int64_t start_ns,
                                                                   int64_t end_ns, uint64_t max_samples,
                                                                   int64_t* timestamps, float* azimuth, float* pitch,
                                                                   float* roll, int64_t* arrival_timestamps,
                                                                   uint64_t* count) {
  return GetData(Source::kGyroPoll, "VlorGyroPollGetData", handle, start_ns, end_ns, max_samples, timestamps,
                 azimuth, pitch, roll, arrival_timestamps, count);
}
__attribute__((visibility("default"))) void VlorGyroPollDestroy(VlorGyroPollHandle handle) {
  Destroy("VlorGyroPollDestroy", handle);
}

__attribute__((visibility("default"))) VlorGyroDirectHandle VlorGyroDirectCreate(uint32_t parameter) {
  return Create(Source::kGyroDirect, "VlorGyroDirectCreate", parameter, VlorGyroDirectObject{1});
}
__attribute__((visibility("default"))) int32_t VlorGyroDirectEnable(VlorGyroDirectHandle handle) {
  return Enable(Source::kGyroDirect, "VlorGyroDirectEnable", handle);
}
__attribute__((visibility("default"))) int32_t VlorGyroDirectGetData(VlorGyroDirectHandle handle, int64_t start_ns,
                                                                     int64_t end_ns, uint64_t max_samples,
                                                                     int64_t* timestamps, float* azimuth,
                                                                     float* pitch, float* roll,
                                                                     int64_t* arrival_timestamps, uint64_t* count) {
  return GetData(Source::kGyroDirect, "VlorGyroDirectGetData", handle, start_ns, end_ns, max_samples, timestamps,
                 azimuth, pitch, roll, arrival_timestamps, count);
}
__attribute__((visibility("default"))) void VlorGyroDirectDestroy(VlorGyroDirectHandle handle) {
  Destroy("VlorGyroDirectDestroy", handle);
}

__attribute__((visibility("default"))) VlorSensorSyncHandle VlorSensorSyncCreate(uint32_t camera_id) {
  return Create(Source::kSensorSync, "VlorSensorSyncCreate", camera_id, VlorSensorSyncObject{camera_id});
}
__attribute__((visibility("default"))) int32_t VlorSensorSyncEnable(VlorSensorSyncHandle handle) {
  return Enable(Source::kSensorSync, "VlorSensorSyncEnable", handle);
}
// A null handle passes the time through unchanged. Otherwise scale 1.0 and offset 500 map 1000 to
// 1500, whether or not Enable was called.
__attribute__((visibility("default"))) int64_t VlorSensorSyncSyncTimestamp(VlorSensorSyncHandle handle,
                                                                           int64_t sof_ns) {
  std::lock_guard<std::mutex> lock(S().mutex);
  int64_t result = sof_ns;
  if (handle != nullptr) {
    const double mapped = static_cast<double>(sof_ns) * S().scale;
    // Outside the 64-bit range the map saturates; so does the added offset.
    const int64_t scaled = mapped >= 9.2e18 ? INT64_MAX : mapped <= -9.2e18 ? INT64_MIN : std::llround(mapped);
    // A sum overflows only when both terms have the same sign, so the offset's sign tells which
    // end of the range was crossed.
    if (__builtin_add_overflow(scaled, S().offset_ns, &result)) result = S().offset_ns > 0 ? INT64_MAX : INT64_MIN;
  }
  S().calls.push_back(OutsideCall{"VlorSensorSyncSyncTimestamp", {H(handle), sof_ns, result}, "", {}});
  return result;
}
__attribute__((visibility("default"))) void VlorSensorSyncDestroy(VlorSensorSyncHandle handle) {
  Destroy("VlorSensorSyncDestroy", handle);
}

}  // extern "C"
