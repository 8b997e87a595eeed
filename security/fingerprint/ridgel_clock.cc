#include "security/fingerprint/ridgel_clock.h"

#include <errno.h>

#include <atomic>

namespace {

class SystemClock : public RidgelClock {
 public:
  timespec MonotonicRaw() override {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return now;
  }
  time_t WallTime() override { return time(nullptr); }
  void SleepMs(unsigned milliseconds) override {
    timespec rest = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
  }
};

SystemClock system_clock;
std::atomic<RidgelClock*> installed{&system_clock};

}  // namespace

RidgelClock& ridgel_clock() { return *installed; }

void ridgel_set_clock(RidgelClock* clock) { installed = clock != nullptr ? clock : &system_clock; }
