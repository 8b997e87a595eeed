// The boot-time clock of the nodes and their sleeps, behind one clock: CLOCK_BOOTTIME normally, a
// manual clock while a test has installed one (its sleeps return once the test has advanced the
// time past their end).
#ifndef PLATFORM_ANDROID_SYSTEM_CLOCK_H_
#define PLATFORM_ANDROID_SYSTEM_CLOCK_H_

#include <cstdint>

namespace android {

// Nanoseconds since boot, sleep included.
int64_t elapsedRealtimeNano();
// Sleeps `ns` nanoseconds of the same clock (returns at once for 0 or less).
void SleepNanos(int64_t ns);
// Sleeps `us` microseconds of the same clock.
inline void SleepMicros(int64_t us) { SleepNanos(us * 1000); }

// A clock a test drives by hand. While one is installed, elapsedRealtimeNano() answers its time and
// sleeps wait for it to pass their end. One at a time; the destructor restores the boot-time clock
// and wakes every sleeper.
class ManualClock {
 public:
  explicit ManualClock(int64_t start_ns = 0);
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  int64_t Now() const;
  // Moves the time forward by `ns` (never back) and wakes the sleepers whose end has come.
  void Advance(int64_t ns);
  // Number of threads now asleep on this clock.
  int Sleepers() const;
  // Blocks until at least `count` threads are asleep on this clock; false if they are not within
  // `real_timeout_ms` milliseconds of real time.
  bool WaitForSleepers(int count, int real_timeout_ms = 5000) const;
};

}  // namespace android

#endif  // PLATFORM_ANDROID_SYSTEM_CLOCK_H_
