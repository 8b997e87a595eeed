// The one clock of the fingerprint service's timing rules: the capture's finger-down waits, the
// sensor's reset waits and the navigation loop's pacing read and sleep through it, and the KPI log
// takes its wall time from it. By default it is the system's (monotonic raw, real time, nanosleep);
// tests install their own.
#ifndef SECURITY_FINGERPRINT_RIDGEL_CLOCK_H_
#define SECURITY_FINGERPRINT_RIDGEL_CLOCK_H_

#include <stdint.h>
#include <time.h>

class RidgelClock {
 public:
  virtual ~RidgelClock() = default;
  virtual timespec MonotonicRaw() = 0;
  virtual time_t WallTime() = 0;
  virtual void SleepMs(unsigned milliseconds) = 0;
  // Wall time in microseconds and a sleep in microseconds (the navigation loop's pacing); the
  // defaults are the system's.
  virtual int64_t WallMicros();
  virtual void SleepUs(unsigned microseconds);
};

// The installed clock (the system's when none is installed).
RidgelClock& ridgel_clock();
// Installs `clock` (not owned; null restores the system's). Not to be called while the service runs.
void ridgel_set_clock(RidgelClock* clock);

#endif  // SECURITY_FINGERPRINT_RIDGEL_CLOCK_H_
