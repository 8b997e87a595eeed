// The gyro steps both pipeline nodes share: a frame's wait target (mid-exposure of the sensor crop's
// last row), one read of the enabled gyro sources into the node's sample series, and the bounded
// busy wait for samples that reach the target.
#ifndef CAMERA_NODES_COMMON_GYRO_QUERY_H_
#define CAMERA_NODES_COMMON_GYRO_QUERY_H_

#include <cstdint>

#include "platform/camera/camsensorlink/camsensorlink_api.h"

namespace camera_vlor_chi_utils {

// Samples in one query of a gyro source.
constexpr uint64_t kGyroSeriesSamples = 20;
// How long a wait for samples spins at most (monotonic time).
constexpr int64_t kGyroWaitBoundNs = 10000000;

// What a frame's target time is made of (all outside values).
struct GyroTimingInput {
  int64_t exposure_start_ns;
  uint32_t exposure_time_ns;
  int64_t rolling_shutter_skew_ns;
  int32_t crop_height;
  // The sensor's vertical binning (1 for a node that does not take binning into account).
  uint32_t vertical_binning;
  int32_t active_array_height;
};

// The gyro sources of a node and the series (kGyroSeriesSamples values each) a read writes.
struct GyroSourcesAndSeries {
  bool use_direct;
  bool direct_ready;
  VlorGyroDirectHandle direct;
  bool use_poll;
  bool poll_ready;
  VlorGyroPollHandle poll;
  int64_t* timestamps;
  float* azimuth;
  float* pitch;
  float* roll;
  int64_t* arrival_timestamps;
};

// readout = (skew x crop height x vertical binning) / active height, the product in 64 bits and the
// division in single precision (a product past 64 bits or a quotient without a finite 64-bit value
// gives 0); target = exposure start + exposure time / 2 + (skew - readout) / 2 + readout, the sums
// wrapping in two's complement.
int64_t GyroTargetTime(const GyroTimingInput& in);

// One query of each used and ready source (direct first, then polled, which writes over it) from
// start to end; the count the library wrote (its results are ignored), never above the series.
uint64_t ReadGyroSources(const GyroSourcesAndSeries& sources, int64_t start_ns, int64_t end_ns);

// Reads until no sample comes back, the newest sample reaches `target_ns`, or more than
// kGyroWaitBoundNs of elapsedRealtimeNano have passed since the first read; the last read's count.
uint64_t WaitForGyroSamples(const GyroSourcesAndSeries& sources, int64_t start_ns, int64_t end_ns, int64_t target_ns);

}  // namespace camera_vlor_chi_utils

#endif  // CAMERA_NODES_COMMON_GYRO_QUERY_H_
