// The watchdog behind kelm_debug_wdog_start/_stop: named deadlines, the earliest first; the first one that
// passes forces a crash of the sensor processor and, after the crash delay, ends the process.
#ifndef SENSORS_KELM_KELM_WATCHDOG_H_
#define SENSORS_KELM_KELM_WATCHDOG_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "sensors/kelm/kelm_settings.h"

namespace kelm {

class WatchdogWaiter {
 public:
  struct WatchdogInfo {
    uint32_t id;
    std::string name;  // a copy: the caller's text need not outlive the call
    uint32_t reason;
  };

  // `end_process` ends the process once the crash delay has passed (abort; tests record the call instead).
  WatchdogWaiter(Clock& clock, std::chrono::nanoseconds crash_delay,
                 std::function<void()> end_process = [] { abort(); });
  ~WatchdogWaiter();
  WatchdogWaiter(const WatchdogWaiter&) = delete;
  WatchdogWaiter& operator=(const WatchdogWaiter&) = delete;

  uint32_t Start(const char* name, uint32_t reason, uint32_t timeout_ms);
  void Stop(uint32_t id);

 private:
  void Run();

  Clock& clock_;
  const std::chrono::nanoseconds crash_delay_;
  const std::function<void()> end_process_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Deadlines keep every entry, equal ones included, so every id handed out is armed.
  std::multimap<Clock::time_point, WatchdogInfo> entries_;
  uint32_t next_id_ = 0;
  bool stop_ = false;
  std::thread waiter_;
};

}  // namespace kelm

#endif  // SENSORS_KELM_KELM_WATCHDOG_H_
