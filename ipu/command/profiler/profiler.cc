#include "ipu/command/profiler/profiler.h"

#include "absl/synchronization/mutex.h"
#include "base/logging.h"
#include "ipu/profiler/profile_output.h"
#include "proto/profiler/profiler.pb.h"

namespace {

struct ProfilerState {
  ProfilerState() { timer.Start(); }

  Timer timer;  // its start is the zero of every time the recorder writes
  profile_output::ProfileOutputSlot output;
  absl::Mutex log_info_mutex;
  std::string log_info;  // nothing sets it
};

// Built during static initialisation and never destroyed, so that records made by other static
// destructors find it; the output is closed at exit below.
ProfilerState& State() {
  static ProfilerState* state = new ProfilerState;
  return *state;
}

struct CloseAtExit {
  CloseAtExit() { State(); }
  ~CloseAtExit() { State().output.Close(); }
};
const CloseAtExit close_at_exit;

}  // namespace

bool Profiler::SetOutputFile(const std::string& path) { return State().output.SetOutputFile(path); }

void Profiler::Close() { State().output.Close(); }

bool Profiler::IsEnabled() { return State().output.IsEnabled(); }

uint64_t Profiler::ElapsedUs() {
  // A snapshot private to the call: concurrent callers share no state.
  Timer snapshot = State().timer;
  snapshot.Snapshot();
  return static_cast<uint64_t>(snapshot.GetElapsedTimeUs());
}

std::string Profiler::GetLogInfo() {
  ProfilerState& state = State();
  absl::MutexLock lock(&state.log_info_mutex);
  return state.log_info;
}

void Profiler::RecordEvent(int32_t event_type, uint64_t elapsed_time_us, uint64_t end_time_us,
                           const std::string& log_info, const std::string& description,
                           bool skip_parsing) {
  profiler::ProfilerTimeslice record;
  record.set_end_time(static_cast<int64_t>(end_time_us));
  record.set_elapsed_time(static_cast<int64_t>(elapsed_time_us));
  record.set_description(description);
  record.set_skip_parsing(skip_parsing);
  profiler::TessarelTimeslice* event =
      record.MutableExtension(profiler::TessarelTimeslice::tessarel);
  // The value is written as given, listed or not.
  event->set_type(static_cast<profiler::TessarelTimeslice::EventType>(event_type));
  event->set_log_info(log_info);
  Append(&record);
}

void Profiler::Append(const profiler::ProfilerTimeslice* event) {
  ProfilerState& state = State();
  if (!state.output.IsEnabled()) return;
  CHECK(event->has_end_time());
  state.output.Append(*event);
}

void Profiler::ResetForTesting(Timer::Clock clock) {
  ProfilerState& state = State();
  state.output.Close();
  state.timer = Timer(clock);
  state.timer.Start();
}
