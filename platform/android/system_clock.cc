/*
 * Answers time and sleep calls from one shared state that says whether a manual clock is
 * installed. Without one they go to CLOCK_BOOTTIME; with one, the time is a stored number and
 * sleepers wait on a condition variable. That variable carries news both ways under one mutex:
 * time changes to the sleepers, and the sleeper count to WaitForSleepers and the destructor.
 */
#include "platform/android/system_clock.h"

#include <time.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <mutex>

namespace android {
namespace {

struct ManualState {
  std::mutex mutex;
  std::condition_variable changed;
  bool installed = false;
  int64_t now = 0;
  int sleepers = 0;
  uint64_t generation = 0;  // bumped when a clock is removed
};

// A static object rather than a heap one: a plug-in that loads this library may be unloaded again.
ManualState& State() {
  static ManualState state;
  return state;
}

int64_t BootTimeNanos() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int64_t elapsedRealtimeNano() {
  ManualState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.installed) return s.now;
  }
  return BootTimeNanos();
}

void SleepNanos(int64_t ns) {
  if (ns <= 0) return;
  ManualState& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (!s.installed) {
    // Released before the real sleep, or other threads asking for the time would block until it
    // ends.
    lock.unlock();
    timespec request{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    // An interrupted sleep writes the remaining time back into request, so the next round sleeps
    // just the rest.
    while (clock_nanosleep(CLOCK_BOOTTIME, 0, &request, &request) != 0) {
    }
    return;
  }
  // Saturates instead of overflowing.
  const int64_t end = s.now > INT64_MAX - ns ? INT64_MAX : s.now + ns;
  // Tells this clock from a later one: if another is installed before this thread wakes, installed
  // is true again but the generation differs.
  const uint64_t generation = s.generation;
  ++s.sleepers;
  s.changed.notify_all();
  s.changed.wait(lock, [&] { return !s.installed || s.generation != generation || s.now >= end; });
  // Counted out under the lock, then announced, because the destructor waits for zero.
  --s.sleepers;
  s.changed.notify_all();
}

ManualClock::ManualClock(int64_t start_ns) {
  ManualState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.installed) {
    std::fprintf(stderr, "ManualClock: a manual clock is already installed\n");
    std::abort();
  }
  s.installed = true;
  s.now = start_ns;
}

ManualClock::~ManualClock() {
  ManualState& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.installed = false;
  ++s.generation;
  s.changed.notify_all();
  // Sleepers leave before the clock goes, so none reads a clock that no longer exists.
  s.changed.wait(lock, [&] { return s.sleepers == 0; });
}

int64_t ManualClock::Now() const {
  ManualState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.now;
}

void ManualClock::Advance(int64_t ns) {
  if (ns <= 0) return;
  ManualState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.now = s.now > INT64_MAX - ns ? INT64_MAX : s.now + ns;
  s.changed.notify_all();
}

int ManualClock::Sleepers() const {
  ManualState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.sleepers;
}

bool ManualClock::WaitForSleepers(int count, int real_timeout_ms) const {
  ManualState& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  return s.changed.wait_for(lock, std::chrono::milliseconds(real_timeout_ms), [&] { return s.sleepers >= count; });
}

}  // namespace android
