/*
 * Arms named deadlines and acts on the first one that passes. Start and Stop edit a
 * deadline-ordered map under one mutex and notify the single waiter thread, which then looks at
 * the earliest entry again. The C functions at the end share one waiter, built on first use from
 * the settings in force at that moment.
 */
#include "sensors/kelm/kelm_watchdog.h"

#include <cstdlib>

#include "sensors/kelm/kelm.h"
#include "sensors/kelm/kelm_log.h"

namespace kelm {

WatchdogWaiter::WatchdogWaiter(Clock& clock, std::chrono::nanoseconds crash_delay, std::function<void()> end_process)
    : clock_(clock), crash_delay_(crash_delay), end_process_(std::move(end_process)) {
  // Started in the body, once the other members are constructed, because Run uses them straight
  // away.
  waiter_ = std::thread([this] { Run(); });
}

WatchdogWaiter::~WatchdogWaiter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Dropping the entries in the same locked step as setting stop_ means no pending deadline can
    // fire during shutdown.
    entries_.clear();
    stop_ = true;
  }
  cv_.notify_all();
  waiter_.join();
}

uint32_t WatchdogWaiter::Start(const char* name, uint32_t reason, uint32_t timeout_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t id = next_id_++;
  const Clock::time_point deadline = clock_.Now() + std::chrono::milliseconds(timeout_ms);
  // Timeouts of 2000 ms and then 1000 ms put the second entry at begin(); the notification makes
  // the waiter give up its longer wait.
  entries_.emplace(deadline, WatchdogInfo{id, name == nullptr ? std::string() : std::string(name), reason});
  cv_.notify_all();
  return id;
}

void WatchdogWaiter::Stop(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.id == id) {
      entries_.erase(it);
      break;
    }
  }
  cv_.notify_all();
}

void WatchdogWaiter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (entries_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const Clock::time_point deadline = entries_.begin()->first;
    if (clock_.Now() < deadline) {
      clock_.WaitUntil(cv_, lock, deadline);
      continue;
    }
    // The mutex stays held through the crash request and the delay: other threads' watchdog calls wait
    // until the process ends.
    const WatchdogInfo info = entries_.begin()->second;
    KELM_LOGE("Watchdog timed out during %s; forcing SLPI SSR", info.name.c_str());
    kelm_trigger_crash(info.reason);
    entries_.clear();
    KELM_LOGE("5 seconds until crash...");
    clock_.SleepFor(crash_delay_);
    end_process_();
  }
}

namespace {

WatchdogWaiter& ProcessWatchdog() {
  static WatchdogWaiter waiter = [] {
    const Settings settings = CurrentSettings();
    // Built in place in the static: the type can't be copied, and its thread holds the object's
    // address.
    return WatchdogWaiter(settings.clock != nullptr ? *settings.clock : SteadyClock(), settings.crash_delay);
  }();
  return waiter;
}

}  // namespace
}  // namespace kelm

extern "C" {

uint32_t kelm_debug_wdog_start(const char* name, uint32_t reason, uint32_t timeout_ms) {
  return kelm::ProcessWatchdog().Start(name, reason, timeout_ms);
}

void kelm_debug_wdog_stop(uint32_t id) { kelm::ProcessWatchdog().Stop(id); }

}  // extern "C"
