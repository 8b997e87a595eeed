/*
 * Measures from one start time to the latest snapshot, with validity flags that make a call in the
 * wrong order fatal.
 */
#include "ipu/command/profiler/time_helpers.h"

#include <time.h>

#include "base/logging.h"

int64_t Timer::MonotonicNowNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened before multiplying, because seconds times 10^9 overflows 32 bits.
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void Timer::Start() {
  start_time_ = clock_();
  start_time_valid_ = true;
  stop_time_valid_ = false;
}

void Timer::Snapshot() {
  stop_time_ = clock_();
  CHECK(start_time_valid_) << "Timer: Start was not called before Snapshot";
  stop_time_valid_ = true;
}

int64_t Timer::GetElapsedTimeNs() const {
  CHECK(stop_time_valid_) << "Timer: Snapshot was not called before GetElapsedTimeNs";
  return stop_time_ - start_time_;
}

int64_t Timer::GetElapsedTimeUs() const {
  CHECK(stop_time_valid_) << "Timer: Snapshot was not called before GetElapsedTimeUs";
  return (stop_time_ - start_time_) / 1000;
}

int64_t Timer::SnapshotAndAccumulate() {
  Snapshot();
  // Adds the whole time since Start, so snapshots at 10,000 and 15,000 ns add up to 25,000.
  accumulated_time_ += GetElapsedTimeNs();
  return accumulated_time_;
}
