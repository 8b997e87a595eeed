// What the command processor records, and the switching of profiling at start-up and SIGTERM.
//
// Scopes recorded with ScopedProfileRecord, all with an empty name:
//
//   each batch, from before its first command to after its last   kBatchProfileEvent
//   BUFFER_ALLOC                                                   kBufferAllocProfileEvent
//   BUFFER_FREE                                                    kBufferFreeProfileEvent
//   BUFFER_WRITE, including the payload receive                    kBufferWriteProfileEvent
//   IRQ_WAIT, including the wait                                   kIrqWaitProfileEvent
//
// and, timed with a Timer, the send of a flush that carries a read payload (ReadPayloadSendRecord,
// kReadPayloadProfileEvent). A batch's record follows the records of its commands, since each is
// appended when its scope ends.
#ifndef IPU_COMMAND_PROFILER_COMMAND_PROFILING_H_
#define IPU_COMMAND_PROFILER_COMMAND_PROFILING_H_

#include <cstdint>
#include <string>

#include "ipu/command/profiler/time_helpers.h"
#include "proto/profiler/profiler.pb.h"

// Path of the profile output file; empty means no profiling. Defined in command_profiling.cc,
// beside the start-up and termination hooks that read it.
extern std::string FLAGS_profiler_timing_out;

namespace ipu {

inline constexpr int32_t kBatchProfileEvent = profiler::TessarelTimeslice::OSKEL_CONFIG;
inline constexpr int32_t kBufferAllocProfileEvent = profiler::TessarelTimeslice::OSKEL_ALLOC;
inline constexpr int32_t kBufferFreeProfileEvent = profiler::TessarelTimeslice::OSKEL_FREE;
inline constexpr int32_t kBufferWriteProfileEvent = profiler::TessarelTimeslice::OSKEL_WRITE;
inline constexpr int32_t kIrqWaitProfileEvent = profiler::TessarelTimeslice::OSKEL_EXECUTE;
inline constexpr int32_t kReadPayloadProfileEvent = profiler::TessarelTimeslice::OSKEL_READ;

// Times the send of a flush's statuses. When a read payload is pending and profiling is on at
// construction, a Timer starts; destruction then records kReadPayloadProfileEvent with the timer's
// elapsed microseconds, Profiler::ElapsedUs as end time, empty log info, the profiler's log info
// as description and skip parsing false. Otherwise nothing is recorded.
class ReadPayloadSendRecord {
 public:
  explicit ReadPayloadSendRecord(bool payload_pending, Timer::Clock clock = &Timer::MonotonicNowNs);
  ~ReadPayloadSendRecord();
  ReadPayloadSendRecord(const ReadPayloadSendRecord&) = delete;
  ReadPayloadSendRecord& operator=(const ReadPayloadSendRecord&) = delete;

 private:
  bool active_;
  Timer timer_;
};

// Start-up, after the flags are parsed: opens the file named by profiler_timing_out. The result
// is ignored; an empty path opens nothing and profiling stays off.
void StartProfiling();
// On SIGTERM: when profiler_timing_out is set, closes the profile output, writing the records it
// still buffers.
void CloseProfilingOnTermination();

}  // namespace ipu

#endif  // IPU_COMMAND_PROFILER_COMMAND_PROFILING_H_
