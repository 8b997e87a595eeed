/*
 * Creates and joins pthreads, keeps a registry of the running ones, and uses it to dump their
 * stacks and watch over them. The first Thread::Start sets up the process-wide parts; the new
 * thread then builds its LiveThread record in ThreadEntry, publishes it and calls Run, and the
 * record is unlinked when its per-thread slot is destroyed. A stack dump walks the registry and
 * signals one thread after another, whose handler fills the requester's capture. Detached watchers
 * probe the registered threads and end a process that hangs in exit(), and one more thread trims
 * the heap.
 */
#include "ipu/command/thread/thread.h"

#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "absl/base/const_init.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "absl/synchronization/internal/per_thread_sem.h"
#include "absl/synchronization/mutex.h"
#include "base/logging.h"
#include "base/per_thread.h"
#include "base/vellorinit.h"
#include "ipu/command/base/commandlineflags.h"
#include "ipu/command/base/logging.h"
#include "ipu/command/base/sysinfo.h"

namespace thread {
namespace internal {

// The semaphore is private to this process and starts at 0, so the first sem_wait blocks until
// someone posts.
int OsSemaphoreInit(sem_t* semaphore) { return sem_init(semaphore, 0, 0); }

namespace {
// Works for non-negative values: (5000, 4096) gives 9095 / 4096 = 2 and so 8192, while an exact
// multiple stays unchanged.
int64_t RoundUp(int64_t value, int64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}
}  // namespace

// Turns the requested sizes, where 0 means the default, into values for the pthread attributes.
// The guard is added on top of the stack, and only the stack is multiplied. With both at 0, a page
// of 4096 and a multiplier of 1, the guard is 1048576 and the size 1048576 + 1998848 = 3047424,
// which is exactly 744 pages.
void ComputeStackSizes(int64_t stack_size, int64_t guard_size, int64_t page_size,
                       int64_t multiplier, size_t* os_stack_size, size_t* os_guard_size) {
  const int64_t guard = RoundUp(guard_size != 0 ? guard_size : 1048576, page_size);
  const int64_t base = stack_size != 0 ? stack_size : 1998848;
  int64_t size = guard + base * multiplier;
  // The floor covers guard and stack together: a guard of 4096 with a stack of 8192 makes 12288,
  // which is raised to 16384.
  if (size <= 16384) size = 16384;
  *os_stack_size = static_cast<size_t>(RoundUp(size, page_size));
  *os_guard_size = static_cast<size_t>(guard);
}

}  // namespace internal

// Built on first use and never destroyed, so threads still running during exit can read it. There
// is no lock, and the watchers copy it once when they begin, so a later change does not reach
// them.
LibrarySettings& Settings() {
  static auto* settings = new LibrarySettings;
  return *settings;
}

}  // namespace thread

namespace {

constexpr int kMaxFrames = 32;
// Higher than any generation a walk compares with, so a record stamped with it is passed over by
// every walk that has not reached it yet.
constexpr uint64_t kLeavingGeneration = std::numeric_limits<uint64_t>::max();

// The kernel's thread id, which tgkill takes; the handle from pthread_self means nothing to the
// kernel.
pid_t GetTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int64_t PageSize() { return sysconf(_SC_PAGESIZE); }

// The allocator's stack-size multiplier: glibc's malloc has no such property, so 1.
int64_t StackSizeMultiplier() { return 1; }

// Sleeps for `duration`, resuming after signals.
void SleepResuming(absl::Duration duration) {
  // nanosleep writes the time left back into the same struct, so after a signal the loop sleeps
  // only for the rest. Any other error ends the sleep.
  struct timespec remaining = absl::ToTimespec(duration);
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// Appends each line to the std::string argument.
void AppendLine(const char* line, void* text) { static_cast<std::string*>(text)->append(line); }

// Asked for the id of the holding thread; -1 means that nobody holds the lock, and then no line is
// written.
std::atomic<int64_t (*)()> interpreter_lock_holder_hook{nullptr};

// "--- Python GIL held by thread <id> ---" when the hook names a holder.
void WriteInterpreterLockLine(base_logging::LineWriter writer, void* arg) {
  auto hook = interpreter_lock_holder_hook.load();
  if (hook == nullptr) return;
  const int64_t holder = hook();
  if (holder == -1) return;
  char line[64];
  snprintf(line, sizeof(line), "--- Python GIL held by thread %llx ---\n",
           static_cast<unsigned long long>(holder));
  writer(line, arg);
}

// Each thread's own record, also readable from a signal handler.
thread_local LiveThread* current_live_thread = nullptr;

}  // namespace

// The registry of live threads: a circular list under a mutex, fed through a lock-free stack.
struct LiveThreadRegistry {
  // Guards the list links, `generation` and the records' busy_ counts, but not `new_records`.
  absl::Mutex mutex;
  LiveThread* head;  // sentinel of the circular list
  uint64_t generation = 0;
  // Top of a stack linked through next_new_. A starting thread pushes here without taking the
  // mutex, so a walk in progress does not hold it up.
  std::atomic<LiveThread*> new_records{nullptr};

  // Created on first call, because the main thread registers during static construction, and never
  // destroyed, because threads may still unregister during exit.
  static LiveThreadRegistry& Get() {
    static auto* registry = new LiveThreadRegistry;
    return *registry;
  }
  LiveThreadRegistry() : head(new LiveThread()) {}

  // Moves newly started records into the list, stamped with a new generation.
  void FoldNewRecords() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    // Takes the whole stack in one exchange; the acquire pairs with the release in Publish, so the
    // records' fields are visible here. All records of one batch share a generation and go in
    // before the sentinel, that is, at the end of the list.
    LiveThread* record = new_records.exchange(nullptr, std::memory_order_acquire);
    if (record == nullptr) return;
    ++generation;
    while (record != nullptr) {
      LiveThread* next = record->next_new_;
      record->next_new_ = nullptr;
      record->generation_ = generation;
      record->prev_ = head->prev_;
      record->next_ = head;
      head->prev_->next_ = record;
      head->prev_ = record;
      record = next;
    }
  }

  // Pushes onto the stack. A failed exchange reloads `top`, so next_new_ has to be set again on
  // each try.
  void Publish(LiveThread* record) {
    LiveThread* top = new_records.load(std::memory_order_relaxed);
    do {
      record->next_new_ = top;
    } while (!new_records.compare_exchange_weak(top, record, std::memory_order_release,
                                                std::memory_order_relaxed));
  }

  void Unregister(LiveThread* record) {
    mutex.Lock();
    // The record may still sit on the stack of new records without list links, so it must be
    // folded in before it can be unlinked.
    FoldNewRecords();
    // Stamped before the wait, so that no further walk picks the record up and busy_ can only
    // fall.
    record->generation_ = kLeavingGeneration;
    // Await gives up the mutex while it waits, which lets a visitor's Walk relock it and lower
    // busy_. The neighbours are read only afterwards, since the list may have changed meanwhile.
    mutex.Await(absl::Condition(
        +[](LiveThread* r) { return r->busy_ == 0; }, record));
    record->prev_->next_ = record->next_;
    record->next_->prev_ = record->prev_;
    mutex.Unlock();
  }

  // Visits the records of the current generation; the mutex is not held during a visit.
  void Walk(const std::function<void(LiveThread*)>& visitor) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
    FoldNewRecords();
    const uint64_t current = generation;
    for (LiveThread* record = head->next_; record != head; record = record->next_) {
      // Skips leaving records and those folded in after this walk began. A walk at generation 3
      // passes over a record stamped 4, so it comes to an end even while threads keep starting.
      if (record->generation_ > current) continue;
      // Pins the record while the mutex is free: Unregister waits for busy_ to reach 0, so the
      // visitor can use the record and its next_ is still valid after relocking.
      ++record->busy_;
      mutex.Unlock();
      visitor(record);
      mutex.Lock();
      --record->busy_;
    }
  }

  // The calling thread's record: built, published and kept in its slot until the thread ends.
  static LiveThread* RegisterCallingThread(LiveThread* record);
  static void UnregisterAndDelete(void* record);
  static LiveThread* New(const std::string& prefix) { return new LiveThread(prefix); }
  // `depth` must fit the record's array; Thread::Start limits it to kMaxFrames.
  static void SetCreatorStack(LiveThread* record, void* const* frames, int depth) {
    std::copy(frames, frames + depth, record->creator_stack_);
    record->creator_depth_ = depth;
  }
  static void SetUpAlternateSignalStack(LiveThread* record) { record->SetUpAlternateSignalStack(); }
};

namespace {

// Its cleanup function frees the record, so whatever is stored in the slot belongs to the slot.
PerThread::Key live_thread_key(&LiveThreadRegistry::UnregisterAndDelete);

// The PerThread slot that owns the calling thread's record.
class LiveThreadHolder {
 public:
  LiveThreadHolder() : slot_(PerThread::GetSlot(&live_thread_key)) {}
  LiveThread* get() const { return static_cast<LiveThread*>(*slot_); }
  void reset(LiveThread* record) { *slot_ = record; }

 private:
  void** slot_;
};

}  // namespace

LiveThread* LiveThreadRegistry::RegisterCallingThread(LiveThread* record) {
  LiveThreadHolder holder;
  LiveThreadHolder* live_thread_holder = &holder;
  // A thread registers once; a second record would overwrite the first in the slot and leave that
  // one in the list for good.
  CHECK_EQ(static_cast<LiveThread*>(nullptr), live_thread_holder->get());
  // The record must be complete by now, since walkers can read it as soon as it is published.
  Get().Publish(record);
  live_thread_holder->reset(record);
  current_live_thread = record;
  return record;
}

// Runs on the thread that owns the record, as sigaltstack acts on its caller. Unregister comes
// first and waits for visitors, so nobody else holds the record when its memory goes;
// current_live_thread is cleared before the delete because the signal handler reads it.
void LiveThreadRegistry::UnregisterAndDelete(void* value) {
  auto* record = static_cast<LiveThread*>(value);
  Get().Unregister(record);
  record->ReleaseAlternateSignalStack();
  if (current_live_thread == record) current_live_thread = nullptr;
  delete record;
}

// Must run on the thread it describes, since the handle, the Abseil identity and the tid are all
// taken from the caller. A prefix \"worker\" on tid 4711 gives the name \"worker/4711\".
LiveThread::LiveThread(const std::string& prefix)
    : handle_(pthread_self()),
      sync_context_(absl::synchronization_internal::GetOrCreateCurrentThreadIdentity()),
      tid_(GetTid()) {
  name_prefix_ = prefix.empty() ? "unnamed" : prefix;
  name_ = name_prefix_ + "/" + std::to_string(static_cast<long long>(tid_));
}

LiveThread::~LiveThread() = default;

// Gives the calling thread a separate stack for signal handlers installed with SA_ONSTACK, so that
// they can run even when the normal stack has overflowed.
void LiveThread::SetUpAlternateSignalStack() {
  const int64_t page = PageSize();
  const size_t size =
      static_cast<size_t>((65536 + page - 1) / page * page * StackSizeMultiplier());
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (address == MAP_FAILED) {
    ABSL_RAW_LOG(FATAL, "mmap for alternate signal stack: %s", strerror(errno));
  }
  stack_t stack = {};
  stack.ss_sp = address;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    ABSL_RAW_LOG(FATAL, "sigaltstack: %s", strerror(errno));
  }
  // Stored only once the stack is installed; a null address tells ReleaseAlternateSignalStack that
  // there is nothing to undo.
  alt_signal_stack_addr_ = address;
  alt_signal_stack_size_ = size;
}

void LiveThread::ReleaseAlternateSignalStack() {
  if (alt_signal_stack_addr_ == nullptr) return;
  stack_t disable = {};
  disable.ss_flags = SS_DISABLE;
  // The stack must be disabled before it is unmapped, or a later signal would run on freed memory.
  // The kernel refuses while a handler is executing on it, and then the mapping stays.
  if (sigaltstack(&disable, nullptr) != 0) {
    ABSL_RAW_LOG(ERROR, "Disabling alternate signal stack failed: %s.  We may be executing on it; "
                 "leaking it.", strerror(errno));
    return;
  }
  CHECK_NE(munmap(alt_signal_stack_addr_, alt_signal_stack_size_), -1);
  alt_signal_stack_addr_ = nullptr;
  alt_signal_stack_size_ = 0;
}

// Looks the slot up without creating one, so a thread that never registered gets null.
LiveThread* CurrentLiveThread() {
  void** slot = PerThread::GetSlot(&live_thread_key, /*create=*/false);
  return slot == nullptr ? nullptr : static_cast<LiveThread*>(*slot);
}

void ForEachLiveThread(const std::function<void(LiveThread*)>& visitor) {
  LiveThreadRegistry& registry = LiveThreadRegistry::Get();
  registry.mutex.Lock();
  registry.Walk(visitor);
  registry.mutex.Unlock();
}

// Gives up without visiting anyone if the mutex is taken at entry. Once started, Walk still blocks
// to retake the mutex after each visit.
bool TryForEachLiveThread(const std::function<void(LiveThread*)>& visitor) {
  LiveThreadRegistry& registry = LiveThreadRegistry::Get();
  if (!registry.mutex.TryLock()) return false;
  registry.Walk(visitor);
  registry.mutex.Unlock();
  return true;
}

void LogWarningThreadStackWriter::Write(const char* text, size_t length) {
  LOG(WARNING) << std::string(text, length);
}

namespace {

// ---- Stack dumps through SIGPWR -----------------------------------------------------------

constexpr int kStackDumpSignal = SIGPWR;

// Lives on the requester's stack and is filled by the target's signal handler. Only the first
// `depth` frames are valid, and an empty status prints no status line.
struct StackCapture {
  void* frames[kMaxFrames];
  int depth = 0;
  void* pc = nullptr;
  char status[1000] = {};
};

// The pending request of the one dump that may run at a time.
struct DumpRequest {
  absl::Mutex mutex;
  // The thread whose handler may answer; null when nothing is asked or the request has been
  // claimed or withdrawn.
  std::atomic<LiveThread*> target{nullptr};
  StackCapture* capture = nullptr;
  // Decides whether the capture is complete. The semaphore only wakes the requester and may carry
  // posts left from earlier requests.
  std::atomic<bool> done{false};
  sem_t semaphore;
};
// Set once, before the signal handler that reads it is installed, and never freed, so a late
// handler can still post.
DumpRequest* dump_request = nullptr;
// Stays null unless the signal handler was installed, and then DumpAllThreadStacks returns false.
std::atomic<thread::DumpAllThreadsHook> dump_all_threads_hook{nullptr};

// Reads the interrupted instruction's address from the signal context; on other processors it
// returns null and the dump shows no PC.
void* ProgramCounterOf(void* context) {
  if (context == nullptr) return nullptr;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}

// Runs on the thread being dumped. It finds its record through a plain thread_local, and it
// restores errno because the interrupted code may be about to read it.
void StackDumpSignalHandler(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  DumpRequest* request = dump_request;
  LiveThread* self = current_live_thread;
  // Claiming the request (taking it out of `target`) keeps a requester that gave up from
  // withdrawing it while this handler writes the capture.
  LiveThread* expected = self;
  if (self != nullptr &&
      request->target.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
    StackCapture* capture = request->capture;
    // Skip this handler and the signal trampoline.
    capture->depth = base_logging::GetStackFrames(capture->frames, kMaxFrames, 2);
    capture->pc = ProgramCounterOf(context);
    // Must come after the last write to the capture: the release pairs with the requester's
    // acquire, which may then read or discard the capture.
    request->done.store(true, std::memory_order_release);
  }
  // Posted even when the request was not claimed; the requester checks `done` and waits again.
  sem_post(&request->semaphore);
  errno = saved_errno;
}

// Signal 0 delivers nothing and only probes. Any error but ESRCH still counts as existing, for
// example a lack of permission.
bool ThreadExists(const LiveThread* thread) {
  return syscall(SYS_tgkill, getpid(), thread->tid(), 0) == 0 || errno != ESRCH;
}

// Asks `target` for its stack; the caller holds the dump mutex.
bool RequestThreadStack(LiveThread* target, StackCapture* capture, absl::Duration timeout) {
  DumpRequest* request = dump_request;
  request->capture = capture;
  request->done.store(false);
  // Stored last, with release, so that a handler that claims the target also sees the new capture
  // pointer and the cleared `done`.
  request->target.store(target, std::memory_order_release);
  if (syscall(SYS_tgkill, getpid(), target->tid(), kStackDumpSignal) == 0) {
    // A stray post or an interrupted wait goes round again with a fresh deadline, so `timeout`
    // bounds each wait and not the sum.
    while (!request->done.load(std::memory_order_acquire) && ThreadExists(target)) {
      struct timespec deadline = absl::ToTimespec(absl::Now() + timeout);
      if (sem_timedwait(&request->semaphore, &deadline) != 0 && errno == ETIMEDOUT) break;
    }
  }
  // Withdraw the request unless the target's handler has claimed it; a claimed answer is being
  // written into `capture` and is waited for, so that no late handler writes into a capture (or
  // marks done a request) that is no longer its own.
  LiveThread* expected = target;
  if (!request->target.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
    // A timeout does not end this loop, unlike the one above; only a finished answer or the
    // thread's end does.
    while (!request->done.load(std::memory_order_acquire) && ThreadExists(target)) {
      struct timespec deadline = absl::ToTimespec(absl::Now() + timeout);
      sem_timedwait(&request->semaphore, &deadline);
    }
  }
  return request->done.load(std::memory_order_acquire);
}

// Bounded text of one thread's dump.
class DumpText {
 public:
  void Append(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    // length_ stays at 2047 or less, so there is always room for the terminating null. With 2040
    // used, room is 8; a text of 20 characters then adds 7, and later ones add 0.
    const size_t room = sizeof(buffer_) - length_;
    const int written = vsnprintf(buffer_ + length_, room, format, args);
    va_end(args);
    if (written > 0) length_ += std::min(static_cast<size_t>(written), room - 1);
  }
  static void AppendLineTo(const char* line, void* text) {
    static_cast<DumpText*>(text)->Append("%s", line);
  }
  const char* data() const { return buffer_; }
  size_t length() const { return length_; }

 private:
  char buffer_[2048] = {};
  size_t length_ = 0;
};

// Without an answer the capture is still empty, so the text has the heading, the failure status
// and no frames.
void FormatThreadStack(const LiveThread* thread, const StackCapture& capture, bool answered,
                       DumpText* text) {
  text->Append("--- Thread %lx (name: %s) stack: ---\n", static_cast<unsigned long>(thread->handle()),
               thread->name().c_str());
  const char* status = answered ? capture.status : "could not fetch stack trace";
  if (status[0] != '\0') text->Append("status: %s\n", status);
  const bool symbolize = base_logging::FLAGS_symbolize_stacktrace;
  if (symbolize) {
    base_logging::WriteStackTraceWithPc(capture.pc, capture.frames, capture.depth,
                                        DumpText::AppendLineTo, text);
  } else {
    std::string line = capture.pc != nullptr ? "  PC: " : "     ";
    if (capture.pc != nullptr) {
      char pc[32];
      snprintf(pc, sizeof(pc), "%p", capture.pc);
      line += pc;
    }
    for (int i = 0; i < capture.depth; ++i) {
      char address[32];
      snprintf(address, sizeof(address), " %p", capture.frames[i]);
      // Wraps before a line reaches 80 characters. With 14-character addresses each takes 15:
      // after the 5 spaces four of them make 65, and a fifth would make 80, so it starts a new
      // line.
      if (line.size() + strlen(address) >= 80) {
        text->Append("%s\n", line.c_str());
        line = "     ";
      }
      line += address;
    }
    text->Append("%s\n", line.c_str());
  }
  if (thread->creator_depth() > 0) {
    text->Append("%screator:", symbolize ? "" : "      ");
    for (int i = 0; i < thread->creator_depth(); ++i) text->Append(" %p", thread->creator_stack()[i]);
    text->Append("\n");
  }
}

void WriteLineToStackWriter(const char* line, void* writer) {
  static_cast<ThreadStackWriter*>(writer)->Write(line, strlen(line));
}

// Returns false when the dump was never set up or another one is running; it does not wait, since
// all dumps share one request and one semaphore.
bool DumpAllThreadStacksImpl(const char* status, ThreadStackWriter* writer) {
  DumpRequest* request = dump_request;
  if (request == nullptr || !request->mutex.TryLock()) return false;
  LogWarningThreadStackWriter log_writer;
  if (writer == nullptr) writer = &log_writer;
  if (status != nullptr && status[0] != '\0') {
    const std::string line = std::string(status) + "\n";
    writer->Write(line.data(), line.size());
  }
  LiveThread* self = current_live_thread;
  int missing = 0;
  // The registry's mutex is free during each visit, so the writer may log or block without
  // stopping other threads from starting.
  TryForEachLiveThread([&](LiveThread* thread) {
    StackCapture capture;
    bool answered = true;
    // Frame 0 becomes the PC, so one extra frame is fetched: a depth of 33 leaves 32, which just
    // fills the capture.
    if (thread == self) {
      // The calling thread reports its own stack; its first frame stands for the PC.
      void* frames[kMaxFrames + 1];
      const int depth = base_logging::GetStackFrames(frames, kMaxFrames + 1, 1);
      if (depth > 0) {
        capture.pc = frames[0];
        capture.depth = depth - 1;
        std::copy(frames + 1, frames + depth, capture.frames);
      }
    } else {
      // A thread that blocks the signal costs about 10 ms and is counted, and the walk goes on to
      // the next one.
      answered = RequestThreadStack(thread, &capture, absl::Milliseconds(10));
      if (!answered) ++missing;
    }
    DumpText text;
    FormatThreadStack(thread, capture, answered, &text);
    writer->Write(text.data(), text.length());
  });
  if (missing > 0) {
    char line[64];
    snprintf(line, sizeof(line), "---- no stack trace for %d threads ----\n", missing);
    writer->Write(line, strlen(line));
  }
  WriteMemoryMap(WriteLineToStackWriter, writer);
  WriteInterpreterLockLine(WriteLineToStackWriter, writer);
  request->mutex.Unlock();
  return true;
}

void SetUpStackDumpSignal() {
  // The request and its semaphore must exist before sigaction, since the handler uses both without
  // a check.
  dump_request = new DumpRequest;
  sem_init(&dump_request->semaphore, 0, 0);
  if (!SignalFeatureEnabled("stackdump", kStackDumpSignal)) return;
  struct sigaction action = {};
  action.sa_sigaction = StackDumpSignalHandler;
  // SA_RESTART resumes most interrupted system calls of the dumped thread. sleeps and timed waits
  // still return EINTR, which is why SleepResuming loops.
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  if (IsFailureSignal(kStackDumpSignal)) action.sa_flags |= SA_ONSTACK;
  // Blocks other signals while the handler runs, the dump signal included, except those listed
  // below, so that a crash inside the handler is still delivered.
  sigfillset(&action.sa_mask);
  for (int allowed : {SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS, SIGTERM, SIGPROF, SIGTRAP}) {
    sigdelset(&action.sa_mask, allowed);
  }
  // The hook is published only after the handler is in place; without it the dump signal's default
  // action would end the process.
  if (sigaction(kStackDumpSignal, &action, nullptr) == 0) {
    dump_all_threads_hook.store(DumpAllThreadStacksImpl);
  }
}

// ---- Watcher threads ----------------------------------------------------------------------

void RegisterWatcher(const char* name) {
  LiveThreadRegistry::RegisterCallingThread(LiveThreadRegistry::New(name));
}

void* ThreadLivenessWatcher(void* name) {
  RegisterWatcher(static_cast<const char*>(name));
  const thread::LibrarySettings settings = thread::Settings();
  // The probe runs on pass 0 and then on every liveness_check_every-th pass, which must not be 0:
  // with 10 it runs on passes 0, 10 and 20, while the ticks go out on each pass.
  for (int pass = 0;; ++pass) {
    SleepResuming(settings.liveness_interval);
    // Abseil counts these ticks to treat threads that have waited long as idle.
    ForEachLiveThread([](LiveThread* thread) {
      if (thread->sync_context() != nullptr) {
        absl::synchronization_internal::PerThreadSem::Tick(thread->sync_context());
      }
    });
    if (pass % settings.liveness_check_every != 0) continue;
    // A visited record is pinned, so a thread leaving normally waits in Unregister and still
    // exists when probed. ESRCH therefore means a thread that ended without unregistering, and the
    // process is aborted after a pause.
    ForEachLiveThread([&settings](LiveThread* thread) {
      if (syscall(SYS_tgkill, getpid(), thread->tid(), 0) == 0 || errno != ESRCH) return;
      char line[128];
      snprintf(line, sizeof(line), "Thread pthread_t=0x%lx gettid=%lu is dead\n",
               static_cast<unsigned long>(thread->handle()),
               static_cast<unsigned long>(thread->tid()));
      base_logging::DebugWriteToStderr(line, nullptr);
      SleepResuming(settings.dead_thread_pause);
      abort();
    });
  }
  return nullptr;
}

// Ends the process even if ExitTimeoutWatcher itself gets stuck after sending SIGABRT. _exit runs
// no exit handlers, so it cannot hang in them.
void* ExitBackstop(void* seconds) {
  SleepResuming(*static_cast<absl::Duration*>(seconds));
  _exit(2);
}

void StartWatcherThread(const char* name, void* (*body)(void*), void* arg);

// Polls until exit has begun, then allows it a limited time; a normal exit ends the process and
// this thread with it. With a timeout of 60 s, a grace of 10 s and a margin of 5 s, SIGABRT comes
// at 60 s, _exit at 70 s and the backstop at 75 s.
void* ExitTimeoutWatcher(void* name) {
  RegisterWatcher(static_cast<const char*>(name));
  const thread::LibrarySettings settings = thread::Settings();
  while (!base_logging::IsProcessExiting()) SleepResuming(settings.exit_poll_interval);
  // Static because the backstop thread reads it through a pointer.
  static absl::Duration backstop_delay;
  backstop_delay = settings.exit_timeout + settings.exit_grace + settings.exit_backstop_margin;
  pthread_attr_t attr;
  pthread_t backstop;
  if (pthread_attr_init(&attr) != 0 ||
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0 ||
      pthread_create(&backstop, &attr, ExitBackstop, &backstop_delay) != 0) {
    // With no backstop to rely on, the process ends at once instead of waiting for the timeout.
    _exit(2);
  }
  pthread_attr_destroy(&attr);
  SleepResuming(settings.exit_timeout);
  base_logging::DebugWriteToStderr("exit() hanging: killing process with SIGABRT\n", nullptr);
  kill(getpid(), SIGABRT);
  SleepResuming(settings.exit_grace);
  base_logging::DebugWriteToStderr("exit() hanging: exiting process with _exit()\n", nullptr);
  _exit(2);
}

// Uses pthread_create directly: it runs inside StartLibraryThreadsOnce, and Thread::Start would
// enter the same once_flag again and deadlock. `arg` must outlive the call, as the new thread
// reads it later.
void StartWatcherThread(const char* name, void* (*body)(void*), void* arg) {
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  CHECK_EQ(err, 0) << ": pthread_attr_init " << base_logging::StrError(err);
  err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  CHECK_EQ(err, 0) << ": pthread_attr_setdetachstate " << base_logging::StrError(err);
  size_t guard = 0;
  err = pthread_attr_getguardsize(&attr, &guard);
  CHECK_EQ(err, 0) << ": pthread_attr_getguardsize " << base_logging::StrError(err);
  const int64_t page = PageSize();
  // Adds the guard to 28672 bytes of stack: a guard of 4096 gives 32768, which is 8 pages of 4096.
  const int64_t wanted = std::max<int64_t>(16384, static_cast<int64_t>(guard) + 28672);
  err = pthread_attr_setstacksize(&attr, static_cast<size_t>((wanted + page - 1) / page * page));
  CHECK_EQ(err, 0) << ": pthread_attr_setstacksize " << base_logging::StrError(err);
  pthread_t handle;
  err = pthread_create(&handle, &attr, body, arg);
  CHECK_EQ(err, 0) << ": can't start helper thread: " << base_logging::StrError(err) << " ("
                   << name << ")";
  pthread_attr_destroy(&attr);
}

void MarkProcessExiting() { base_logging::SetProcessExiting(); }

// The first Start of the process sets up the dump signal and starts the watchers.
void StartLibraryThreadsOnce() {
  static std::once_flag once;
  // Other threads in their first Start wait here until the setup is complete, so none of them runs
  // with half of it.
  std::call_once(once, [] {
    SetUpStackDumpSignal();
    const thread::LibrarySettings& settings = thread::Settings();
    if (settings.exit_watcher) {
      static const char kName[] = "ExitTimeoutWatcher";
      StartWatcherThread(kName, ExitTimeoutWatcher, const_cast<char*>(kName));
      // Exit handlers run in reverse order of registration, so the timeout starts counting only
      // after the handlers registered later than this one have finished.
      atexit(MarkProcessExiting);
    }
    if (settings.liveness_watcher) {
      static const char kName[] = "ThreadLivenessWatcher";
      StartWatcherThread(kName, ThreadLivenessWatcher, const_cast<char*>(kName));
    }
  });
}

// Runs when a started thread is cancelled or leaves through pthread_exit.
void ThreadExitCleanup(void*) {
  std::string text;
  base_logging::WriteStackTrace(1, AppendLine, &text);
  WriteMemoryMap(AppendLine, &text);
  WriteInterpreterLockLine(AppendLine, &text);
  base_logging::DebugWriteToStderr(text.c_str(), nullptr);
  LOG(ERROR) << text;
}

std::atomic<bool> thread_name_error_logged{false};

// The main thread's record, made at static construction.
struct RegisterMainThread {
  RegisterMainThread() { LiveThreadRegistry::RegisterCallingThread(LiveThreadRegistry::New("main")); }
};
// Objects of one source file are constructed in the order of their definition, so this must stay
// below live_thread_key, whose slot it fills.
const RegisterMainThread register_main_thread;

}  // namespace

namespace thread {

bool DumpAllThreadStacks(const char* status, ThreadStackWriter* writer) {
  // Loaded once, so the pointer that was tested is the one that is called.
  DumpAllThreadsHook hook = dump_all_threads_hook.load();
  return hook != nullptr && hook(status, writer);
}

DumpAllThreadsHook GetDumpAllThreadsHook() { return dump_all_threads_hook.load(); }

void SetInterpreterLockHolderHook(int64_t (*hook)()) { interpreter_lock_holder_hook.store(hook); }

}  // namespace thread

// ---- Thread -----------------------------------------------------------------------------------

Thread::Thread() : Thread(ThreadOptions(), "") {}

Thread::Thread(const ThreadOptions& options, const std::string& name_prefix)
    : name_prefix_(name_prefix), options_(options) {
  // Starts at 0 and holds ThreadEntry back until Start has posted.
  CHECK_EQ(0, thread::internal::OsSemaphoreInit(&tid_set_sem_)) << errno;
}

Thread::~Thread() {
  // Start sets the flag for a joinable thread and a successful Join clears it; a missed join is
  // only logged.
  if (must_be_joined_) {
    ABSL_RAW_LOG(ERROR, "Joinable thread was not joined.  This will likely leak resources "
                 "associated with the thread.");
  }
  sem_destroy(&tid_set_sem_);
}

void Thread::SetJoinable(bool joinable) {
  // Start copies the choice into the pthread attributes, so a later change would leave options_
  // and the real thread in disagreement.
  ABSL_RAW_CHECK(!created_, "Only call SetJoinable() *before* Start!");
  options_.set_joinable(joinable);
}

void Thread::Start() {
  CHECK(!created_) << "Thread is not restartable! Do not call Start() more than once.";
  created_ = true;
  must_be_joined_ = options_.joinable();
  // Done before the thread is created, so the dump signal's handler is installed before any thread
  // made here can be asked for its stack.
  StartLibraryThreadsOnce();

  pthread_attr_t attr;
  CHECK_EQ(pthread_attr_init(&attr), 0);
  pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  const int detach = options_.joinable() ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED;
  CHECK_EQ(pthread_attr_setdetachstate(&attr, detach), 0);

  size_t stack_size = 0;
  size_t guard_size = 0;
  thread::internal::ComputeStackSizes(options_.stack_size(), options_.guard_size(), PageSize(),
                                      StackSizeMultiplier(), &stack_size, &guard_size);
  if (VLOG_IS_ON(2)) {
    ABSL_RAW_LOG(INFO, "Thread stack size: %ld", static_cast<long>(stack_size));
  }
  int err = pthread_attr_setstacksize(&attr, stack_size);
  if (err != 0) {
    ABSL_RAW_LOG(FATAL, "pthread_attr_setstacksize: (%s) required_stack = %zu, PTHREAD_STACK_MIN= %zu",
                 strerror(err), stack_size, static_cast<size_t>(16384));
  }
  err = pthread_attr_setguardsize(&attr, guard_size);
  if (err != 0) ABSL_RAW_LOG(FATAL, "pthread_attr_setguardsize: (%s)", strerror(err));

  const bool real_time = options_.scheduling_class() == 3;
  if (real_time) {
    struct sched_param param = {};
    // One below the highest FIFO priority, which on Linux is 99 - 1 = 98. Without
    // PTHREAD_EXPLICIT_SCHED the new thread would inherit its creator's policy and the two
    // settings after it would be ignored.
    param.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &param);
  }

  // Taken here because only the creating thread can see its own stack, and before pthread_create
  // because the new thread copies it.
  creator_depth_ = base_logging::GetStackFrames(creator_stack_, kMaxFrames, 0);

  err = pthread_create(&handle_, &attr, &Thread::ThreadEntry, this);
  // An unprivileged process may not use FIFO scheduling, so the thread is created with inherited
  // scheduling instead; for root the same error is fatal.
  if (err == EPERM && real_time) {
    if (geteuid() == 0) {
      sem_post(&tid_set_sem_);
      ABSL_RAW_LOG(FATAL, "pthread_create: %s", strerror(err));
    }
    ABSL_RAW_LOG(INFO, "###### Warning: not running as root -- can't use high-priority threads");
    pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    err = pthread_create(&handle_, &attr, &Thread::ThreadEntry, this);
  }
  // Lets ThreadEntry go on, now that pthread_create has written handle_. From here on Start uses
  // only locals, since the new thread may finish and its Thread object may be deleted.
  sem_post(&tid_set_sem_);
  if (err == EAGAIN) {
    ABSL_RAW_LOG(FATAL,
                 "pthread_create failed due to being unable to allocate resources (e.g. memory, "
                 "tid) to construct the thread. This generally indicates that you are trying to "
                 "create too many threads; either by implementation error (leaking threads, "
                 "unbounded thread creation) or specification error (memory or address space "
                 "limits).");
  } else if (err == ENOMEM) {
    ABSL_RAW_LOG(FATAL,
                 "pthread_create failed due to lack of memory. This might be due to thread stack "
                 "size issue, a possible workaround it to try running with "
                 "--default_thread_stack_size set to something reasonable, or better yet, fixing "
                 "it by with a call to Thread::SetDefaultStackSize() at the start of the program.");
  } else if (err != 0) {
    ABSL_RAW_LOG(FATAL, "pthread_create: %s", strerror(err));
  }
  ABSL_RAW_CHECK(pthread_attr_destroy(&attr) == 0, "pthread_attr_destroy failed");
}

void* Thread::ThreadEntry(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  pthread_cleanup_push(ThreadExitCleanup, nullptr);

  // Built on the new thread, since the constructor takes its ids from the caller. It is published
  // only further down, once the signal stack and the creator's frames are in place.
  LiveThread* record = LiveThreadRegistry::New(self->name_prefix_);
  if (FailureHandlingEnabled()) LiveThreadRegistry::SetUpAlternateSignalStack(record);
  LiveThreadRegistry::SetCreatorStack(record, self->creator_stack_, self->creator_depth_);
  // Linux allows 15 characters and a null for a thread name and rejects longer ones;
  // \"BackgroundCompactor\" becomes \"BackgroundCompa\". The record keeps the full prefix.
  const std::string os_name = record->name_prefix().substr(0, 15);
  const int nice_increment = self->options_.nice_increment();
  while (sem_wait(&self->tid_set_sem_) != 0 && errno == EINTR) {
  }

  const int name_error = pthread_setname_np(pthread_self(), os_name.c_str());
  // The exchange lets only the first failure in the process be logged.
  if (name_error != 0 && !thread_name_error_logged.exchange(true)) {
    LOG(INFO) << "Can't set pthread names: name: \"" << record->name_prefix()
              << "\"; error: " << name_error;
  }
  LiveThreadRegistry::RegisterCallingThread(record);
  if (nice_increment != 0) {
    // nice can return -1 as a valid new level, so only a changed errno tells an error apart, and
    // it has to be cleared first.
    errno = 0;
    if (nice(nice_increment) == -1 && errno != 0) {
      LOG(ERROR) << "Error : " << base_logging::StrError(errno) << "\n"
                 << "Could not change the nice priority level by " << nice_increment;
    } else {
      LOG(INFO) << "Changed the nice priority level by " << nice_increment;
    }
  }

  // Nothing after Run touches `self`, so a detached thread's object may be deleted during Run.
  self->Run();
  // 0 drops the cleanup handler without running it. Push and pop are macros that form one block
  // and must stay together in this function.
  pthread_cleanup_pop(0);
  return nullptr;
}

void Thread::Join() {
  CHECK(options_.joinable());
  CHECK(created_) << "Thread was not started before attempting to join";
  // Counts this thread as blocked for the length of the join, in the counter that Abseil keeps for
  // its own waits; it is null for a thread without one.
  std::atomic<int>* blocked = absl::synchronization_internal::PerThreadSem::GetThreadBlockedCounter();
  if (blocked != nullptr) blocked->fetch_add(1, std::memory_order_relaxed);
  const int result = pthread_join(handle_, nullptr);
  const int saved_errno = errno;
  if (blocked != nullptr) blocked->fetch_sub(1, std::memory_order_relaxed);
  errno = saved_errno;
  // pthread_join returns its error instead of setting errno. A failure ends the process, so the
  // flag below is cleared only after a real join.
  CHECK_EQ(0, result) << ": Error code returned was " << result << ". "
                      << (result == EDEADLK ? "(Maybe thread tries to join itself?) " : "")
                      << "See the pthread_join man page for error codes.";
  must_be_joined_ = false;
}

// ---- ClosureThread ----------------------------------------------------------------------------

ClosureThread::ClosureThread(const ThreadOptions& options, const std::string& name_prefix,
                             Closure* closure)
    : Thread(options, name_prefix), closure_(closure) {
  // Only logs, once per name, and the thread is still usable: \"2worker\" is reported for its
  // leading digit, while \"worker2\" and an empty prefix pass.
  for (size_t i = 0; i < name_prefix.size(); ++i) {
    const char c = name_prefix[i];
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                         c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!allowed) {
      ABSL_RAW_LOG(ERROR,
                   "Thread name prefix \"%s\" contains a disallowed character: names may contain "
                   "only A-Z, a-z, 0-9, - and _ and may not start with a digit.",
                   name_prefix.c_str());
      break;
    }
  }
}

// The thread owns its closure, so the closure must not delete itself in Run as one from
// NewCallback does; NewPermanentCallback gives a fitting one.
ClosureThread::~ClosureThread() { delete closure_; }

void ClosureThread::Run() { closure_->Run(); }

// ---- Malloc release thread --------------------------------------------------------------------

namespace {

// Hands free memory back to the system every second. glibc's allocator releases what it can
// (malloc_trim); it takes no byte budget, so the budget only decides whether to ask.
void ReleaseMemoryLoop() {
  const int64_t per_second = thread::Settings().malloc_release_bytes_per_second;
  absl::Time last = absl::Now();
  for (;;) {
    // The budget follows the time that really passed, as a sleep can last longer than asked: 2.5 s
    // at 1000 bytes per second gives 2500. A rate of 0, or a clock set back, gives no positive
    // budget and skips the trim.
    SleepResuming(absl::Seconds(1));
    const absl::Time now = absl::Now();
    const int64_t budget =
        static_cast<int64_t>(absl::ToDoubleSeconds(now - last) * static_cast<double>(per_second));
    last = now;
    if (budget > 0) malloc_trim(0);
  }
}

// The ClosureThread and its closure are never deleted, because the loop does not return and keeps
// running in them.
void StartMemoryReleaser() {
  // Read when this initializer runs, so the setting has to be changed before then to have an
  // effect.
  if (!thread::Settings().malloc_release_thread) return;
  if (thread::Settings().malloc_release_bytes_per_second > 0) {
    SetFlagFromString("tcmalloc_release_rate", "0.0", cmdrunner_flags::SET_FLAGS_VALUE);
  }
  (new ClosureThread(ThreadOptions(), "MemoryReleaser", NewPermanentCallback(ReleaseMemoryLoop)))
      ->Start();
}

const InitializerRegistrar malloc_memory_release_thread_init("module",
                                                             "malloc_memory_release_thread",
                                                             StartMemoryReleaser);

}  // namespace
