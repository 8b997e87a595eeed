// Profile tasks: measure one interval of the command processor and record it as one event.
//
//   {
//     ScopedProfileRecord record(profiler::TessarelTimeslice::OSKEL_ALLOC, "");
//     ...  // recorded when the scope ends, if profiling was on when it began
//   }
#ifndef IPU_COMMAND_PROFILER_TESSAREL_PROFILING_H_
#define IPU_COMMAND_PROFILER_TESSAREL_PROFILING_H_

#include <cstdint>
#include <string>
#include <utility>

class ProfileRecordTask {
 public:
  ProfileRecordTask(int32_t event_type, std::string name)
      : event_type_(event_type), name_(std::move(name)) {}
  virtual ~ProfileRecordTask();
  ProfileRecordTask(const ProfileRecordTask&) = delete;
  ProfileRecordTask& operator=(const ProfileRecordTask&) = delete;

  // Starts the interval; a task is started at most once.
  virtual void Start() = 0;
  // Ends the interval and records it; the task must have been started.
  virtual void Stop() = 0;

 protected:
  static constexpr uint64_t kNotStarted = ~uint64_t{0};

  int32_t event_type_;
  std::string name_;
  uint64_t start_ = kNotStarted;
};

// A task timed with the profiler's clock (Profiler::ElapsedUs). Stop records the event with the
// elapsed microseconds, the stop time as end time, the task's name as log info and the
// profiler's log info as description.
class ProfileRecordTaskTimer : public ProfileRecordTask {
 public:
  using ProfileRecordTask::ProfileRecordTask;
  void Start() override;
  void Stop() override;
};

// Records the enclosing scope when profiling is on at its beginning; a profile file opened or
// closed in the middle of the scope changes nothing for it.
class ScopedProfileRecord {
 public:
  ScopedProfileRecord(int32_t event_type, std::string name);
  ~ScopedProfileRecord();
  ScopedProfileRecord(const ScopedProfileRecord&) = delete;
  ScopedProfileRecord& operator=(const ScopedProfileRecord&) = delete;

 private:
  ProfileRecordTaskTimer timer_;
  ProfileRecordTask* active_ = nullptr;
};

#endif  // IPU_COMMAND_PROFILER_TESSAREL_PROFILING_H_
