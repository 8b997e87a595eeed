/*
 * Turns two readings of Profiler::ElapsedUs into one recorded event, with ScopedProfileRecord
 * driving Start and Stop from its constructor and destructor.
 */
#include "ipu/command/profiler/tessarel_profiling.h"

#include "base/logging.h"
#include "ipu/command/profiler/profiler.h"

static_assert(~uint64_t{0} == 18446744073709551615UL, "the not-started mark is all bits set");

ProfileRecordTask::~ProfileRecordTask() = default;

void ProfileRecordTaskTimer::Start() {
  CHECK(start_ == (18446744073709551615UL));
  const uint64_t start = Profiler::ElapsedUs();
  CHECK(start != (18446744073709551615UL));
  start_ = start;
}

void ProfileRecordTaskTimer::Stop() {
  // Read first, so that the checks and the lock in GetLogInfo do not lengthen the interval.
  const uint64_t stop = Profiler::ElapsedUs();
  CHECK(start_ != (18446744073709551615UL));
  // Both values are unsigned; a smaller stop would wrap below.
  CHECK(stop >= start_);
  Profiler::RecordEvent(event_type_, stop - start_, stop, name_, Profiler::GetLogInfo(), false);
}

ScopedProfileRecord::ScopedProfileRecord(int32_t event_type, std::string name)
    : timer_(event_type, std::move(name)) {
  if (Profiler::IsEnabled()) {
    active_ = &timer_;
    active_->Start();
  }
}

ScopedProfileRecord::~ScopedProfileRecord() {
  if (active_ != nullptr) active_->Stop();
}
