// The command processor's threads.
//
// Every long-lived thread derives from Thread and supplies Run. A thread is built not joinable and
// not started; SetJoinable(true) before Start makes it joinable, and a joinable thread is joined
// once with Join. Start creates the OS thread; the new thread waits at a start gate until Start has
// finished, then registers itself as a LiveThread ("<prefix>/<thread id>") in the process-wide
// registry, which it leaves when it ends.
//
// The first Start of the process also starts two watcher threads: "ThreadLivenessWatcher", which
// aborts the process when a registered thread has vanished without leaving the registry, and
// "ExitTimeoutWatcher", which ends a process whose exit hangs (SIGABRT after the exit timeout, then
// _exit(2)).
#ifndef IPU_COMMAND_THREAD_THREAD_H_
#define IPU_COMMAND_THREAD_THREAD_H_

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "absl/base/internal/thread_identity.h"
#include "absl/time/time.h"
#include "ipu/command/thread/closure.h"

namespace thread {
namespace internal {

// A counting semaphore starting at 0: 0 or -1 with errno set.
int OsSemaphoreInit(sem_t* semaphore);

// The stack and guard sizes asked of the OS for the given options (0 selects the defaults,
// 1,998,848 and 1,048,576 bytes): guard rounded up to the page size; stack = guard + stack size
// times `multiplier`, at least 16,384, rounded up to the page size.
void ComputeStackSizes(int64_t stack_size, int64_t guard_size, int64_t page_size,
                       int64_t multiplier, size_t* os_stack_size, size_t* os_guard_size);

}  // namespace internal

// Process-wide settings of the library. They are read when the first thread starts, so tests that
// change them do so before.
struct LibrarySettings {
  bool exit_watcher = true;
  bool liveness_watcher = true;
  absl::Duration exit_timeout = absl::Seconds(30);
  absl::Duration exit_grace = absl::Seconds(15);
  // The backstop thread ends the process this long after exit timeout and grace.
  absl::Duration exit_backstop_margin = absl::Seconds(5);
  absl::Duration exit_poll_interval = absl::Seconds(1);
  absl::Duration liveness_interval = absl::Seconds(1);
  int liveness_check_every = 31;  // passes between checks for vanished threads
  absl::Duration dead_thread_pause = absl::Milliseconds(2500);
  int64_t malloc_release_bytes_per_second = 1 << 20;
  bool malloc_release_thread = true;
};
LibrarySettings& Settings();

}  // namespace thread

class ThreadOptions {
 public:
  int64_t stack_size() const { return stack_size_; }
  void set_stack_size(int64_t bytes) { stack_size_ = bytes; }
  int64_t guard_size() const { return guard_size_; }
  void set_guard_size(int64_t bytes) { guard_size_ = bytes; }
  // 3 asks for real-time scheduling; any other value the normal policy.
  int32_t scheduling_class() const { return scheduling_class_; }
  void set_scheduling_class(int32_t value) { scheduling_class_ = value; }
  int32_t nice_increment() const { return nice_increment_; }
  void set_nice_increment(int32_t value) { nice_increment_ = value; }
  bool joinable() const { return joinable_; }
  void set_joinable(bool joinable) { joinable_ = joinable; }
  int64_t reserved() const { return reserved_; }

 private:
  int64_t stack_size_ = 0;
  int64_t guard_size_ = 0;
  int32_t scheduling_class_ = 1;
  int32_t nice_increment_ = 0;
  int64_t reserved_ = -1;  // carried, not interpreted
  bool joinable_ = false;
};

class Thread {
 public:
  // Default options and an empty name prefix.
  Thread();
  // Logs an error when the thread is joinable, was started and was not joined.
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The thread's body.
  virtual void Run() = 0;

  // Only before Start.
  void SetJoinable(bool joinable);
  // Creates the OS thread; once only.
  void Start();
  // Waits for a joinable, started thread to end; once only.
  void Join();

  pthread_t handle() const { return handle_; }
  const std::string& name_prefix() const { return name_prefix_; }
  const ThreadOptions& options() const { return options_; }

 protected:
  Thread(const ThreadOptions& options, const std::string& name_prefix);

 private:
  static void* ThreadEntry(void* arg);

  pthread_t handle_ = {};
  sem_t tid_set_sem_;  // the start gate
  bool created_ = false;
  bool must_be_joined_ = false;
  int creator_depth_ = 0;
  std::string name_prefix_;
  ThreadOptions options_;
  void* creator_stack_[32];
};

// Runs a closure, which it owns and deletes with itself (so the closure should be a permanent one).
class ClosureThread : public Thread {
 public:
  // The prefix may hold only A-Z, a-z, '-', '_' and digits, and not begin with a digit; another
  // prefix is logged as an error and used all the same.
  ClosureThread(const ThreadOptions& options, const std::string& name_prefix, Closure* closure);
  ~ClosureThread() override;
  void Run() override;

 private:
  Closure* closure_;
};

// A thread the library knows: every thread started through Thread, the watchers and the main
// thread ("main").
class LiveThread {
 public:
  static constexpr int kMaxCreatorFrames = 32;

  pthread_t handle() const { return handle_; }
  pid_t tid() const { return tid_; }
  // "<prefix>/<thread id>", the prefix being "unnamed" when empty.
  const std::string& name() const { return name_; }
  const std::string& name_prefix() const { return name_prefix_; }
  absl::base_internal::ThreadIdentity* sync_context() const { return sync_context_; }
  void* alt_signal_stack() const { return alt_signal_stack_addr_; }
  size_t alt_signal_stack_size() const { return alt_signal_stack_size_; }
  int creator_depth() const { return creator_depth_; }
  void* const* creator_stack() const { return creator_stack_; }

 private:
  friend struct LiveThreadRegistry;

  // The calling thread's record.
  explicit LiveThread(const std::string& prefix);
  // The registry's list head.
  LiveThread() : handle_() {}
  ~LiveThread();
  void SetUpAlternateSignalStack();
  void ReleaseAlternateSignalStack();

  // Registry links: the circular list and the stack of new records.
  LiveThread* prev_ = this;
  LiveThread* next_ = this;
  LiveThread* next_new_ = nullptr;
  uint64_t generation_ = 0;
  int busy_ = 0;  // visits in progress, under the registry mutex

  pthread_t handle_;
  absl::base_internal::ThreadIdentity* sync_context_ = nullptr;
  pid_t tid_ = 0;
  std::string name_;
  std::string name_prefix_;
  void* alt_signal_stack_addr_ = nullptr;
  size_t alt_signal_stack_size_ = 0;
  void* creator_stack_[kMaxCreatorFrames] = {};
  int creator_depth_ = 0;
};

// The calling thread's record, or null when the thread is not registered.
LiveThread* CurrentLiveThread();

// Calls `visitor` for every record registered when the walk starts (records that arrive or leave
// meanwhile are skipped). A record cannot leave while its visit runs. The try form gives up, and
// returns false, when the registry is busy.
void ForEachLiveThread(const std::function<void(LiveThread*)>& visitor);
bool TryForEachLiveThread(const std::function<void(LiveThread*)>& visitor);

// Receives the text of thread stack dumps in chunks.
class ThreadStackWriter {
 public:
  virtual ~ThreadStackWriter() = default;
  virtual void Write(const char* text, size_t length) = 0;
};

// Logs each chunk as one WARNING message.
class LogWarningThreadStackWriter : public ThreadStackWriter {
 public:
  void Write(const char* text, size_t length) override;
};

namespace thread {

// The stack of every registered thread, each to `writer` (a LogWarningThreadStackWriter when
// null), then the count of threads that did not answer, the memory map and the interpreter-lock
// line. Works only when the stack-dump signal was set up at the first Start (the "stackdump" signal
// feature); returns false when it was not, or when another dump is running.
bool DumpAllThreadStacks(const char* status, ThreadStackWriter* writer = nullptr);

// The process's dump-all-threads hook: DumpAllThreadStacks once the stack-dump signal is set up,
// else null.
using DumpAllThreadsHook = bool (*)(const char* status, ThreadStackWriter* writer);
DumpAllThreadsHook GetDumpAllThreadsHook();

// Who holds the interpreter lock (-1 for nobody); no hook is installed unless someone does.
void SetInterpreterLockHolderHook(int64_t (*hook)());

}  // namespace thread

#endif  // IPU_COMMAND_THREAD_THREAD_H_
