// The process-wide profiler of netrund.
//
// Once an output file is set, every record operation appends one profiler::ProfilerTimeslice
// (its event in the tessarel extension) to the file, framed by its length. end_time is stamped
// with the microseconds since the profiler was created. Records made while no file is open are
// dropped. Any thread may call any operation.
#ifndef IPU_PROFILER_PROFILER_H_
#define IPU_PROFILER_PROFILER_H_

#include <cstdint>
#include <string>

#include "base/time_helpers.h"

namespace proto {
class PerformanceMonitorConfigs;
}  // namespace proto

class Profiler {
 public:
  Profiler() = delete;

  // Opens `path` (created with mode 0600, truncated) as the output and turns profiling on. With
  // that path already open: true and nothing changes. When the open fails: false, and an output
  // that was open stays in use. A previous output is flushed and closed after the switch.
  static bool SetOutputFile(const std::string& path);
  // True while an output is open.
  static bool IsEnabled();
  // A copy of the profiler's context text.
  static std::string GetLogInfo();

  // A timed task: end_time, elapsed_time, description, skip_parsing; type and log_info.
  static void RecordTask(int event_type, int64_t elapsed_time_us, const std::string& log_info,
                         const std::string& description, bool skip_parsing);
  // A buffer allocation or release: end_time, description, skip_parsing; type, device_buffer
  // {size_bytes, difference} and log_info.
  static void RecordDeviceBufferEvent(int event_type, uint64_t size_bytes, int64_t difference,
                                      const std::string& log_info, const std::string& description,
                                      bool skip_parsing);
  // A PMON_CONFIGS record carrying `configs`, which is neither copied nor changed.
  static void RecordPerformanceMonitors(const proto::PerformanceMonitorConfigs& configs);

  // For tests: closes the output (writing what it buffered), forgets the path and restarts the
  // profiler's timer on `clock`. No record may be in flight.
  static void ResetForTesting(Timer::Clock clock = &Timer::MonotonicNowNs);
};

#endif  // IPU_PROFILER_PROFILER_H_
