/*
 * Computes the time a frame's gyro samples must reach, then polls the gyro sources until they do.
 * The wait spins without sleeping and rereads the whole window each time, so the series hold the
 * last read only.
 */
#include "camera/nodes/common/gyro_query.h"

#include <cmath>

#include "platform/android/system_clock.h"

namespace camera_vlor_chi_utils {
namespace {

int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace

int64_t GyroTargetTime(const GyroTimingInput& in) {
  int64_t readout = 0;
  int64_t product = 0;
  // A skew of 30 ms, a crop of 1500 rows, binning 1 and 3000 active rows give a 15 ms readout; the
  // target is then mid-exposure + 7.5 + 15 ms.
  if (!__builtin_mul_overflow(in.rolling_shutter_skew_ns, static_cast<int64_t>(in.crop_height), &product) &&
      !__builtin_mul_overflow(product, static_cast<int64_t>(in.vertical_binning), &product)) {
    const float r = static_cast<float>(product) / static_cast<float>(in.active_array_height);
    // Rejects the infinity or NaN of a zero height; the limit lies below 2^63, keeping the cast
    // defined.
    if (std::isfinite(r) && std::fabs(r) < 9.2e18f) readout = static_cast<int64_t>(r);
  }
  // The difference may exceed 64 bits, but its half fits.
  const int64_t skew_part = static_cast<int64_t>((static_cast<__int128>(in.rolling_shutter_skew_ns) - readout) / 2);
  return WrapAdd(WrapAdd(WrapAdd(in.exposure_start_ns, static_cast<int64_t>(in.exposure_time_ns / 2)), skew_part),
                 readout);
}

uint64_t ReadGyroSources(const GyroSourcesAndSeries& s, int64_t start_ns, int64_t end_ns) {
  // The library's results are ignored: the count it writes says what the series hold.
  uint64_t count = 0;
  if (s.use_direct && s.direct_ready) {
    VlorGyroDirectGetData(s.direct, start_ns, end_ns, kGyroSeriesSamples, s.timestamps, s.azimuth, s.pitch, s.roll,
                          s.arrival_timestamps, &count);
  }
  if (s.use_poll && s.poll_ready) {
    VlorGyroPollGetData(s.poll, start_ns, end_ns, kGyroSeriesSamples, s.timestamps, s.azimuth, s.pitch, s.roll,
                        s.arrival_timestamps, &count);
  }
  // The library's count never reaches past the series.
  return count > kGyroSeriesSamples ? kGyroSeriesSamples : count;
}

uint64_t WaitForGyroSamples(const GyroSourcesAndSeries& sources, int64_t start_ns, int64_t end_ns, int64_t target_ns) {
  const int64_t started = android::elapsedRealtimeNano();
  while (true) {
    const uint64_t count = ReadGyroSources(sources, start_ns, end_ns);
    // The zero test must come first, as it guards the index `count - 1`.
    if (count == 0 || sources.timestamps[count - 1] >= target_ns ||
        WrapAdd(android::elapsedRealtimeNano(), -started) > kGyroWaitBoundNs) {
      return count;
    }
  }
}

}  // namespace camera_vlor_chi_utils
