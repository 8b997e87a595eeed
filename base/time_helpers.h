// A stopwatch on the monotonic clock.
//
//   Timer timer;
//   timer.Start();
//   ...
//   timer.Stop();
//   int64_t us = timer.GetElapsedTimeUs();
#ifndef BASE_TIME_HELPERS_H_
#define BASE_TIME_HELPERS_H_

#include <cstdint>

class Timer {
 public:
  // A clock reading in nanoseconds. Tests may give a timer a clock of their own.
  using Clock = int64_t (*)();

  // CLOCK_MONOTONIC as seconds times 10^9 plus nanoseconds.
  static int64_t MonotonicNowNs();

  explicit Timer(Clock clock = &MonotonicNowNs) : clock_(clock) {}

  // Takes the start time; the timer counts as not stopped until the next Stop.
  void Start();
  // Takes the stop time. The timer must have been started.
  void Stop();
  // (stop - start) / 1000, truncated toward zero. The timer must have been stopped.
  int64_t GetElapsedTimeUs() const;
  bool start_time_valid() const { return start_time_valid_; }
  bool stop_time_valid() const { return stop_time_valid_; }

 private:
  Clock clock_;
  bool start_time_valid_ = false;
  int64_t start_time_ = 0;
  bool stop_time_valid_ = false;
  int64_t stop_time_ = 0;
};

#endif  // BASE_TIME_HELPERS_H_
