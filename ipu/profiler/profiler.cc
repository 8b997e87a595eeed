#include "ipu/profiler/profiler.h"

#include "absl/synchronization/mutex.h"
#include "ipu/profiler/profile_output.h"
#include "proto/profiler/profiler.pb.h"

namespace {

struct ProfilerState {
  ProfilerState() { timer.Start(); }

  Timer timer;  // its start is the zero of every end_time
  profile_output::ProfileOutputSlot output;
  absl::Mutex log_info_mutex;
  std::string log_info;  // the context text; nothing sets it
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

int64_t EndTimeUs() {
  Timer now = State().timer;
  now.Stop();
  return now.GetElapsedTimeUs();
}

// Stamps end_time and appends; the record is dropped while profiling is off.
void Append(profiler::ProfilerTimeslice* record) {
  ProfilerState& state = State();
  if (!state.output.IsEnabled()) return;
  record->set_end_time(EndTimeUs());
  state.output.Append(*record);
}

profiler::TessarelTimeslice* Event(profiler::ProfilerTimeslice* record, int event_type) {
  profiler::TessarelTimeslice* event = record->MutableExtension(profiler::TessarelTimeslice::tessarel);
  // The value is written as given, listed or not.
  event->set_type(static_cast<profiler::TessarelTimeslice::EventType>(event_type));
  return event;
}

}  // namespace

bool Profiler::SetOutputFile(const std::string& path) { return State().output.SetOutputFile(path); }

bool Profiler::IsEnabled() { return State().output.IsEnabled(); }

std::string Profiler::GetLogInfo() {
  ProfilerState& state = State();
  absl::MutexLock lock(&state.log_info_mutex);
  return state.log_info;
}

void Profiler::RecordTask(int event_type, int64_t elapsed_time_us, const std::string& log_info,
                          const std::string& description, bool skip_parsing) {
  if (!IsEnabled()) return;
  profiler::ProfilerTimeslice record;
  record.set_elapsed_time(elapsed_time_us);
  record.set_description(description);
  record.set_skip_parsing(skip_parsing);
  Event(&record, event_type)->set_log_info(log_info);
  Append(&record);
}

void Profiler::RecordDeviceBufferEvent(int event_type, uint64_t size_bytes, int64_t difference,
                                       const std::string& log_info,
                                       const std::string& description, bool skip_parsing) {
  if (!IsEnabled()) return;
  profiler::ProfilerTimeslice record;
  record.set_description(description);
  record.set_skip_parsing(skip_parsing);
  profiler::TessarelTimeslice* event = Event(&record, event_type);
  event->mutable_device_buffer()->set_size_bytes(size_bytes);
  event->mutable_device_buffer()->set_difference(difference);
  event->set_log_info(log_info);
  Append(&record);
}

void Profiler::RecordPerformanceMonitors(const proto::PerformanceMonitorConfigs& configs) {
  if (!IsEnabled()) return;
  profiler::ProfilerTimeslice record;
  profiler::TessarelTimeslice* event = Event(&record, profiler::TessarelTimeslice::PMON_CONFIGS);
  // Lent to the record for the append only: the caller's message is not copied, and it is taken
  // back before the record is destroyed.
  event->unsafe_arena_set_allocated_performance_monitors(
      const_cast<proto::PerformanceMonitorConfigs*>(&configs));
  Append(&record);
  event->unsafe_arena_release_performance_monitors();
}

void Profiler::ResetForTesting(Timer::Clock clock) {
  ProfilerState& state = State();
  state.output.Close();
  state.timer = Timer(clock);
  state.timer.Start();
}
