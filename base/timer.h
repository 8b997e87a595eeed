// Timing with the processor's cycle counter.
//
// ScopedTimeLogger logs the time between its construction and its destruction when that time is
// above a threshold (in seconds; 0 logs every run):
//
//   { ScopedTimeLogger timer("OcrDetectorIpu::Run"); ... }
//   -> INFO "OcrDetectorIpu::Run: 2.5 ms (elapsed)"
#ifndef BASE_TIMER_H_
#define BASE_TIMER_H_

#include <cstdint>

// The process-wide cycle-timer constants, computed once by InitCycleTimerConstants.
struct CycleTimerConstants {
  double cycles_per_second = 0;
  double seconds_per_cycle = 0;
  int64_t cycles_per_millisecond = 0;
  double milliseconds_per_cycle = 0;
  int64_t cycles_per_microsecond = 0;
  double microseconds_per_cycle = 0;
};

// Computes the constants once per process from the cycle clock's frequency.
void InitCycleTimerConstants();
// The constants (InitCycleTimerConstants must have run).
const CycleTimerConstants& GetCycleTimerConstants();
// The computation itself, for a counter of `frequency` cycles per second. A frequency below 1 MHz
// fails its fatal check.
CycleTimerConstants ComputeCycleTimerConstants(double frequency);

// The cycle counter the timers read: the Abseil cycle clock unless a test has installed another
// counter (which must count at the same frequency).
int64_t CycleTimerNow();
using CycleCounterFunction = int64_t (*)();
// Installs `counter` in place of the cycle clock; null puts the cycle clock back.
void SetCycleCounterForTesting(CycleCounterFunction counter);

class ScopedTimeLogger {
 public:
  explicit ScopedTimeLogger(const char* name, double threshold_seconds = 0);
  ScopedTimeLogger(const ScopedTimeLogger&) = delete;
  ScopedTimeLogger& operator=(const ScopedTimeLogger&) = delete;
  // Logs "<name>: <ms> ms (elapsed)" at INFO when the timer runs and the elapsed time is above
  // the threshold.
  ~ScopedTimeLogger();

  // Stops the timer: the destructor then logs nothing.
  void Stop();
  bool running() const { return counter_ < 0; }
  double ElapsedSeconds() const;

 private:
  const char* name_;
  double threshold_;
  // While running: minus the cycle count at the start; when stopped: the elapsed cycles.
  int64_t counter_;
};

#endif  // BASE_TIMER_H_
