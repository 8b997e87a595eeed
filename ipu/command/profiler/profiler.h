// The command processor's process-wide profiler.
//
// While an output file is open, records appended with Append or RecordEvent are written to it as
// length-framed profiler::ProfilerTimeslice messages. Unlike netrund's profiler this one does not
// stamp end_time: every record must carry it. Any thread may call any operation.
#ifndef IPU_COMMAND_PROFILER_PROFILER_H_
#define IPU_COMMAND_PROFILER_PROFILER_H_

#include <cstdint>
#include <string>

#include "ipu/command/profiler/time_helpers.h"

namespace profiler {
class ProfilerTimeslice;
}  // namespace profiler

class Profiler {
 public:
  Profiler() = delete;

  // With `path` already open: true and nothing changes. Otherwise opens it write-only, created
  // with mode 0600 and truncated; false when that fails (an open output stays in use), else the
  // new file becomes the output and the previous one is flushed and closed.
  static bool SetOutputFile(const std::string& path);
  // Flushes and closes the output, if any; profiling is off afterwards.
  static void Close();
  // True while an output is open.
  static bool IsEnabled();
  // Microseconds since the profiler's timer started.
  static uint64_t ElapsedUs();
  // A copy of the log-info text (nothing in the command processor sets it).
  static std::string GetLogInfo();

  // Builds a record (end_time, elapsed_time, description, skip_parsing; tessarel type and
  // log_info) and appends it.
  static void RecordEvent(int32_t event_type, uint64_t elapsed_time_us, uint64_t end_time_us,
                          const std::string& log_info, const std::string& description,
                          bool skip_parsing);
  // Writes `event` to the output; nothing while profiling is off. The record must have end_time.
  static void Append(const profiler::ProfilerTimeslice* event);

  // For tests: closes the output (writing what it buffered) and restarts the profiler's timer on
  // `clock`. No record may be in flight.
  static void ResetForTesting(Timer::Clock clock = &Timer::MonotonicNowNs);
};

#endif  // IPU_COMMAND_PROFILER_PROFILER_H_
