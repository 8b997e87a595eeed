// Durations libkelm waits for, and the clock its watchdog runs on. The defaults are the library's own
// values; tests shorten them and drive the watchdog with a clock of their own.
#ifndef SENSORS_KELM_KELM_SETTINGS_H_
#define SENSORS_KELM_KELM_SETTINGS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kelm {

// The steady clock of the watchdog, with the two waits it makes.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Waits on `cv` (whose mutex `lock` holds) until `deadline` by this clock, a notification or a spurious
  // wake-up; the caller checks its condition again.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline) = 0;
  virtual void SleepFor(std::chrono::nanoseconds duration) = 0;
};

// std::chrono::steady_clock.
Clock& SteadyClock();

struct Settings {
  uint32_t initial_connect_timeout_ms = 60000;  // the start-up thread's one attempt
  uint32_t reconnect_timeout_ms = 30000;        // each attempt of a reconnect thread
  std::chrono::nanoseconds crash_delay = std::chrono::seconds(5);  // forced crash to the end of the process
  std::chrono::nanoseconds capture_second = std::chrono::seconds(1);  // unit of the capture time property
  Clock* clock = nullptr;  // the watchdog's clock; null: SteadyClock()
};

Settings CurrentSettings();
// Takes effect for connection attempts and capture timers started afterwards and for a watchdog created
// afterwards (the watchdog is created by the first watchdog call of the process).
void SetSettings(const Settings& settings);

}  // namespace kelm

#endif  // SENSORS_KELM_KELM_SETTINGS_H_
