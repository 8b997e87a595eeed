// The command processor's stopwatch on the monotonic clock. Unlike netrund's timer it keeps
// running: each Snapshot measures from the same start, and the snapshots can be accumulated.
#ifndef IPU_COMMAND_PROFILER_TIME_HELPERS_H_
#define IPU_COMMAND_PROFILER_TIME_HELPERS_H_

#include <cstdint>

class Timer {
 public:
  // A clock reading in nanoseconds. Tests may give a timer a clock of their own.
  using Clock = int64_t (*)();

  // CLOCK_MONOTONIC as seconds times 10^9 plus nanoseconds.
  static int64_t MonotonicNowNs();

  explicit Timer(Clock clock = &MonotonicNowNs) : clock_(clock) {}

  // Takes the start time; no snapshot is valid until the next Snapshot.
  void Start();
  // Takes the snapshot time. The timer must have been started.
  void Snapshot();
  // Snapshot time minus start time. A snapshot must have been taken.
  int64_t GetElapsedTimeNs() const;
  // The same in microseconds, truncated toward zero.
  int64_t GetElapsedTimeUs() const;
  // Snapshot, then adds the elapsed time to the accumulated time and returns the sum.
  int64_t SnapshotAndAccumulate();
  int64_t accumulated_time_ns() const { return accumulated_time_; }

 private:
  Clock clock_;
  bool start_time_valid_ = false;
  int64_t start_time_ = 0;
  bool stop_time_valid_ = false;
  int64_t stop_time_ = 0;
  int64_t accumulated_time_ = 0;
};

#endif  // IPU_COMMAND_PROFILER_TIME_HELPERS_H_
