/*
 * Reads and sleeps go through one installed clock, by default the system's; a replacement that
 * leaves the two microsecond methods alone still gets real time from them.
 */
#include "security/fingerprint/ridgel_clock.h"

#include <errno.h>
#include <sys/time.h>

#include <atomic>

namespace {

// A signal ends nanosleep early with the unslept time left in rest, so the loop sleeps only the
// remainder.
void Sleep(timespec rest) {
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

class SystemClock : public RidgelClock {
 public:
  timespec MonotonicRaw() override {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return now;
  }
  time_t WallTime() override { return time(nullptr); }
  void SleepMs(unsigned milliseconds) override {
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep refuses a nanosecond part of a full second.
    Sleep({static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000});
  }
};

SystemClock system_clock;
std::atomic<RidgelClock*> installed{&system_clock};

}  // namespace

int64_t RidgelClock::WallMicros() {
  timeval now = {};
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

void RidgelClock::SleepUs(unsigned microseconds) {
  Sleep({static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000});
}

RidgelClock& ridgel_clock() { return *installed; }

void ridgel_set_clock(RidgelClock* clock) { installed = clock != nullptr ? clock : &system_clock; }
