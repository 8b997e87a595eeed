/*
 * Keeps one process-wide set of settings behind a mutex and supplies the real clock. Readers get a
 * copy, so a later SetSettings leaves values already taken unchanged.
 */
#include "sensors/kelm/kelm_settings.h"

#include <thread>

namespace kelm {
namespace {

class RealSteadyClock : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline) override {
    cv.wait_until(lock, deadline);
  }
  void SleepFor(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

std::mutex& SettingsMutex() {
  static std::mutex mutex;
  return mutex;
}
Settings& SettingsInForce() {
  static Settings settings;
  return settings;
}

}  // namespace

Clock& SteadyClock() {
  // Allocated and never deleted, so the clock stays usable by a thread that still runs while
  // static objects are destroyed.
  static RealSteadyClock* clock = new RealSteadyClock();
  return *clock;
}

Settings CurrentSettings() {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  return SettingsInForce();
}

void SetSettings(const Settings& settings) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  SettingsInForce() = settings;
}

}  // namespace kelm
