/*
 * Ties the profiler to the output path flag and times sends that carry a read payload, from
 * construction to destruction of a scope object.
 */
#include "ipu/command/profiler/command_profiling.h"

#include <string>

#include "ipu/command/base/commandlineflags.h"
#include "ipu/command/profiler/profiler.h"

DEFINE_string(profiler_timing_out, "", "Path to write profiler event information");

namespace ipu {

ReadPayloadSendRecord::ReadPayloadSendRecord(bool payload_pending, Timer::Clock clock)
    : active_(payload_pending && Profiler::IsEnabled()), timer_(clock) {
  if (active_) timer_.Start();
}

// Follows the decision stored at construction, so a timer that never started is not read. The
// snapshot must precede the elapsed-time read.
ReadPayloadSendRecord::~ReadPayloadSendRecord() {
  if (!active_) return;
  timer_.SnapshotAndAccumulate();
  Profiler::RecordEvent(kReadPayloadProfileEvent, static_cast<uint64_t>(timer_.GetElapsedTimeUs()),
                        Profiler::ElapsedUs(), "", Profiler::GetLogInfo(), false);
}

void StartProfiling() { Profiler::SetOutputFile(FLAGS_profiler_timing_out); }

void CloseProfilingOnTermination() {
  if (!FLAGS_profiler_timing_out.empty()) Profiler::Close();
}

}  // namespace ipu
