/*
 * Measures elapsed time in cycles and converts it to seconds with constants derived once per
 * process from the cycle clock's frequency. A ScopedTimeLogger makes sure the constants exist,
 * keeps its state in one signed counter, and may log from its destructor if it was not stopped.
 * Its readings go through CycleTimerNow, where a test can put in its own counter.
 */
#include "base/timer.h"

#include <math.h>

#include <atomic>

#include "absl/base/call_once.h"
#include "absl/base/internal/cycleclock.h"
#include "base/logging.h"

namespace {

absl::once_flag cycle_timer_once;
CycleTimerConstants cycle_timer_constants;

std::atomic<CycleCounterFunction> cycle_counter_override{nullptr};

// The reciprocal of a whole number of cycles, raised until it converts back to at least one unit.
double WholeReciprocal(int64_t x) {
  CHECK_GE(x, 1);
  // The division may round down, leaving c * x just below 1, which truncates to 0; nextafter then
  // raises c by the smallest possible step.
  double c = 1.0 / static_cast<double>(x);
  while (static_cast<int64_t>(c * static_cast<double>(x)) < 1) c = nextafter(c, 1.0);
  return c;
}

}  // namespace

CycleTimerConstants ComputeCycleTimerConstants(double frequency) {
  CycleTimerConstants constants;
  constants.cycles_per_second = frequency;
  constants.seconds_per_cycle = 1.0 / frequency;
  constants.cycles_per_millisecond = static_cast<int64_t>(frequency / 1000);
  constants.milliseconds_per_cycle = WholeReciprocal(constants.cycles_per_millisecond);
  // Truncated to whole cycles: 19.2 MHz gives 19, and the reciprocal below is that of 19, not
  // 19.2.
  constants.cycles_per_microsecond = static_cast<int64_t>(frequency / 1000000);
  constants.microseconds_per_cycle = WholeReciprocal(constants.cycles_per_microsecond);
  return constants;
}

void InitCycleTimerConstants() {
  absl::call_once(cycle_timer_once, [] {
    cycle_timer_constants =
        ComputeCycleTimerConstants(absl::base_internal::CycleClock::Frequency());
  });
}

const CycleTimerConstants& GetCycleTimerConstants() { return cycle_timer_constants; }

int64_t CycleTimerNow() {
  const CycleCounterFunction counter = cycle_counter_override.load(std::memory_order_acquire);
  return counter != nullptr ? counter() : absl::base_internal::CycleClock::Now();
}

void SetCycleCounterForTesting(CycleCounterFunction counter) {
  cycle_counter_override.store(counter, std::memory_order_release);
}

ScopedTimeLogger::ScopedTimeLogger(const char* name, double threshold_seconds)
    : name_(name), threshold_(threshold_seconds) {
  InitCycleTimerConstants();
  // The sign marks a running timer, and adding a later reading gives the elapsed cycles: -1000 +
  // 1500 = 500. This needs a start reading above 0.
  counter_ = -CycleTimerNow();
}

ScopedTimeLogger::~ScopedTimeLogger() {
  if (!running()) return;
  const double elapsed = ElapsedSeconds();
  if (elapsed > threshold_) {
    LOG(INFO) << name_ << ": " << elapsed * 1000 << " ms (elapsed)";
  }
}

void ScopedTimeLogger::Stop() {
  // Once stopped, the counter holds zero or more elapsed cycles, as long as the clock does not run
  // backwards, so a second Stop changes nothing.
  if (running()) counter_ += CycleTimerNow();
}

double ScopedTimeLogger::ElapsedSeconds() const {
  const int64_t cycles = running() ? CycleTimerNow() + counter_ : counter_;
  return cycle_timer_constants.seconds_per_cycle * static_cast<double>(cycles);
}
