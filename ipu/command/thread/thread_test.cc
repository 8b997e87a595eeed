// The thread library: lifecycle, names, stack sizes, the registry, the lifecycle fatals, the
// watcher threads and the signal-driven stack dump.
#include "ipu/command/thread/thread.h"

#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "base/logging.h"
#include "base/vellorinit.h"
#include "gmock/gmock.h"
#include "base/testing/sanitizers.h"
#include "gtest/gtest.h"
#include "ipu/command/base/logging.h"
#include "ipu/command/base/sysinfo.h"
#include "ipu/command/base/testing/log_lines.h"

namespace {

using cmdrunner_testing::EscapeRegex;
using cmdrunner_testing::LogLinePattern;
using ::testing::HasSubstr;

// The kernel's id for the calling thread, the same number LiveThread::tid() holds. On Linux it
// equals getpid() in the main thread.
pid_t GetTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// A thread whose body is a function.
class FunctionThread : public Thread {
 public:
  // The body runs on the new thread, so whatever it captures by reference has to outlive that
  // thread. The destructor does not join, and body_ is destroyed before ~Thread runs, so the body
  // must be finished before the object goes away.
  explicit FunctionThread(std::function<void()> body, const ThreadOptions& options = ThreadOptions(),
                          const std::string& prefix = "")
      : Thread(options, prefix), body_(std::move(body)) {}
  void Run() override { body_(); }

 private:
  std::function<void()> body_;
};

// A ThreadOptions is not joinable by default. A thread given these options has to be joined, or
// its destructor logs an error.
ThreadOptions Joinable() {
  ThreadOptions options;
  options.set_joinable(true);
  return options;
}

// The names of the registered threads.
std::vector<std::string> RegisteredNames() {
  std::vector<std::string> names;
  // Names are copied during the visit because a record may leave the registry once its visit is
  // over.
  ForEachLiveThread([&](LiveThread* thread) { names.push_back(thread->name()); });
  return names;
}

bool IsRegistered(pid_t tid) {
  bool found = false;
  // The visitor cannot stop the walk early, so |= keeps a match from being overwritten by later
  // records.
  ForEachLiveThread([&](LiveThread* thread) { found |= thread->tid() == tid; });
  return found;
}

// Collects messages sent to the log sinks.
class LogSink : public base_logging::LogListener {
 public:
  // Listening lasts exactly as long as the object, so a test creates the sink before it starts the
  // thread whose messages it wants.
  LogSink() { base_logging::AddLogListener(this); }
  ~LogSink() override { base_logging::RemoveLogListener(this); }
  void Deliver(const base_logging::LogRecord& record) override {
    // Messages may be delivered from the thread under test while the test body reads, hence the
    // lock here and the copy returned by lines().
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({record.severity, std::string(record.text)});
  }
  // Deliver stores the record before it returns, so there is nothing left to wait for.
  void WaitUntilDelivered() override {}
  std::vector<std::pair<int, std::string>> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

class ThreadTest : public ::testing::Test {
 protected:
  // The "threadsafe" style re-executes the test binary for each death test rather than only
  // forking. The child therefore has no threads left over from earlier tests, and its own first
  // Start reads whatever Settings or flags the death statement has changed.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The body writes plain locals and the test reads them only after Join, which orders the two
// threads. No atomics are needed here, unlike in the detached case.
TEST_F(ThreadTest, JoinableThreadRunsRegisteredAndLeavesTheRegistry) {
  pid_t tid = 0;
  std::string name;
  bool current_matches = false;
  FunctionThread thread(
      [&] {
        tid = GetTid();
        LiveThread* self = CurrentLiveThread();
        current_matches = self != nullptr && self->tid() == tid;
        if (self != nullptr) name = self->name();
      },
      ThreadOptions(), "Queue-1_a");
  // The thread was built with default options, so this call, made before Start, is what allows the
  // Join below.
  thread.SetJoinable(true);
  thread.Start();
  thread.Join();
  EXPECT_NE(tid, GetTid());
  EXPECT_TRUE(current_matches);
  EXPECT_EQ(name, "Queue-1_a/" + std::to_string(tid));
  EXPECT_FALSE(IsRegistered(tid));

  // The main thread and both watchers (which register as they start) are registered too.
  std::vector<std::string> names;
  // The watchers register from their own threads, possibly after Start has returned, so their
  // names are polled for, 1 ms apart and up to 5000 times.
  for (int i = 0; i < 5000; ++i) {
    names = RegisteredNames();
    int watchers = 0;
    for (const std::string& n : names) {
      // rfind(prefix, 0) == 0 is a "starts with" test, needed because the thread id after the
      // slash is not known.
      watchers += n.rfind("ThreadLivenessWatcher/", 0) == 0 || n.rfind("ExitTimeoutWatcher/", 0) == 0;
    }
    if (watchers == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The main thread's kernel id is the process id on Linux, so its full name can be predicted.
  EXPECT_THAT(names, ::testing::Contains("main/" + std::to_string(getpid())));
  EXPECT_THAT(names, ::testing::Contains(::testing::StartsWith("ThreadLivenessWatcher/")));
  EXPECT_THAT(names, ::testing::Contains(::testing::StartsWith("ExitTimeoutWatcher/")));
}

TEST_F(ThreadTest, DetachedThreadLeavesTheRegistryWhenItEnds) {
  // Atomic because no Join orders the body's write with the reads in this test.
  std::atomic<pid_t> tid{0};
  absl::Notification registered;
  auto* thread = new FunctionThread([&] {
    tid = GetTid();
    registered.Notify();
  });
  thread->Start();
  registered.WaitForNotification();
  // A detached thread cannot be joined, so the only sign of its end is its record leaving the
  // registry. That happens some time after the body has notified, hence the polling.
  for (int i = 0; i < 5000 && IsRegistered(tid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(IsRegistered(tid));
  // The object holds the running body, so it is deleted only after the wait above.
  delete thread;
}

// The OS name and the registered name follow different rules. Linux keeps at most 15 characters of
// a thread name, so the 40-character prefix becomes "abcdefghijklmno" there, while the registry
// keeps it whole and adds the thread id. An empty prefix reads "unnamed" in both.
TEST_F(ThreadTest, NamesOfThreads) {
  struct Case {
    std::string prefix;
    std::string os_name;
    std::string registered_prefix;
  };
  const std::string long_prefix = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";  // 40 characters
  const Case cases[] = {
      {"", "unnamed", "unnamed"},
      {"worker", "worker", "worker"},
      {long_prefix, long_prefix.substr(0, 15), long_prefix},
  };
  for (const Case& c : cases) {
    char os_name[32] = {};
    std::string name;
    pid_t tid = 0;
    FunctionThread thread(
        [&] {
          tid = GetTid();
          pthread_getname_np(pthread_self(), os_name, sizeof(os_name));
          name = CurrentLiveThread()->name();
        },
        Joinable(), c.prefix);
    thread.Start();
    thread.Join();
    EXPECT_EQ(std::string(os_name), c.os_name);
    EXPECT_EQ(name, c.registered_prefix + "/" + std::to_string(tid));
  }
}

TEST_F(ThreadTest, ClosureThreadChecksItsPrefix) {
  struct Case {
    const char* prefix;
    bool refused;
  };
  const Case cases[] = {
      {"Queue-1_a", false}, {"a9", false}, {"", false}, {"9lives", true}, {"has space", true},
      {"dot.ted", true},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    // The prefix is checked in the constructor, so the thread is never started. It still owns the
    // closure and deletes it, which is why the closure is a permanent one that does not delete
    // itself.
    ClosureThread thread(ThreadOptions(), c.prefix, NewPermanentCallback([] {}));
    const std::string output = ::testing::internal::GetCapturedStderr();
    if (c.refused) {
      // MatchesRegex must match the whole output, so exactly one line is expected. The prefix is
      // escaped because characters such as the dot in "dot.ted" have a meaning in a regex.
      EXPECT_THAT(output, ::testing::MatchesRegex(
                              "E[0-9]{4} .* thread\\.cc:[0-9]+\\] RAW: Thread name prefix \"" +
                              EscapeRegex(c.prefix) +
                              "\" contains a disallowed character: names may contain only A-Z, "
                              "a-z, 0-9, - and _ and may not start with a digit\\.\n"))
          << c.prefix;
    } else {
      EXPECT_EQ(output, "") << c.prefix;
    }
  }
}

// Incremented on the closure's thread and read after Join, so a plain int is enough. Each test
// that uses it resets it first.
int runs = 0;
void CountRun() { ++runs; }

TEST_F(ThreadTest, ClosureThreadRunsItsClosure) {
  runs = 0;
  // A one-shot closure would delete itself when run and then be deleted again by ClosureThread, so
  // a repeatable one is passed.
  Closure* closure = NewPermanentCallback(CountRun);
  EXPECT_TRUE(closure->IsRepeatable());
  ClosureThread thread(Joinable(), "closure", closure);
  thread.Start();
  thread.Join();
  EXPECT_EQ(runs, 1);

  Closure* once = NewCallback(CountRun);
  EXPECT_FALSE(once->IsRepeatable());
  once->Run();  // deletes itself
  // The count goes on from the thread's run: 1 + 1 = 2.
  EXPECT_EQ(runs, 2);
}

TEST_F(ThreadTest, StackSizes) {
  struct Case {
    int64_t stack, guard, page, multiplier;
    size_t os_stack, os_guard;
  };
  // With all defaults, 1,048,576 + 1,998,848 = 3,047,424, already 744 pages of 4,096. With 64 KiB
  // pages the same sum is rounded up to 47 pages, 3,080,192. Doubling the stack gives 1,048,576 +
  // 3,997,696 = 5,046,272. In the third row the guard of 5,000 becomes 8,192, and 8,192 + 1,000 is
  // still below the minimum of 16,384.
  const Case cases[] = {
      {0, 0, 4096, 1, 3047424, 1048576},
      {4096, 4096, 4096, 1, 16384, 4096},       // the minimum applies to guard + stack
      {1000, 5000, 4096, 1, 16384, 8192},       // guard rounded up to pages
      {100000, 0, 4096, 1, 1150976, 1048576},   // 1,148,576 rounded up to pages
      {0, 0, 4096, 2, 5046272, 1048576},        // the multiplier scales the stack only
      {0, 0, 65536, 1, 3080192, 1048576},
  };
  for (const Case& c : cases) {
    size_t stack = 0, guard = 0;
    thread::internal::ComputeStackSizes(c.stack, c.guard, c.page, c.multiplier, &stack, &guard);
    EXPECT_EQ(stack, c.os_stack) << c.stack << " " << c.guard;
    EXPECT_EQ(guard, c.os_guard) << c.stack << " " << c.guard;
  }

  // What the OS gave a thread started with the defaults.
  size_t guard = 0, size = 0;
  FunctionThread thread(
      [&] {
        pthread_attr_t attr;
        // If the query fails, both sizes stay 0 and the expectations below fail.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getguardsize(&attr, &guard);
          pthread_attr_getstacksize(&attr, &size);
          pthread_attr_destroy(&attr);
        }
      },
      Joinable());
  thread.Start();
  thread.Join();
  EXPECT_EQ(guard, 1048576u);
  // Adding the guard makes the bound hold whether or not the reported stack size already includes
  // it.
  EXPECT_GE(size + guard, 3047424u);
}

// Each misuse kills the process, so each runs in its own child and is recognised by its log line.
// The cases are joining a thread that is not joinable, joining before Start, starting twice,
// changing joinability after Start, and a thread joining itself.
TEST_F(ThreadTest, LifecycleFatals) {
  EXPECT_DEATH(
      {
        FunctionThread thread([] {});
        thread.Start();
        thread.Join();
      },
      LogLinePattern('F', "thread.cc", "Check failed: options_.joinable() "));
  EXPECT_DEATH(
      {
        FunctionThread thread([] {}, Joinable());
        thread.Join();
      },
      LogLinePattern('F', "thread.cc",
                     "Check failed: created_ Thread was not started before attempting to join"));
  EXPECT_DEATH(
      {
        FunctionThread thread([] {}, Joinable());
        thread.Start();
        thread.Start();
      },
      LogLinePattern('F', "thread.cc",
                     "Check failed: !created_ Thread is not restartable! Do not call Start() more "
                     "than once."));
  EXPECT_DEATH(
      {
        FunctionThread thread([] {}, Joinable());
        thread.Start();
        thread.SetJoinable(false);
      },
      "F[0-9]{4} [^\n]* thread\\.cc:[0-9]+\\] RAW: Check !created_ failed: Only call "
      "SetJoinable\\(\\) \\*before\\* Start!\n");
  // 35 is EDEADLK on Linux, which pthread_join returns when a thread joins itself. The
  // notification holds the body back until Start has returned, and pause() keeps the main thread
  // from destroying the object before the process dies.
  EXPECT_DEATH(
      {
        Thread* self = nullptr;
        absl::Notification ready;
        FunctionThread thread(
            [&] {
              ready.WaitForNotification();
              self->Join();
            },
            Joinable());
        self = &thread;
        thread.Start();
        ready.Notify();
        pause();
      },
      LogLinePattern('F', "thread.cc",
                     "Check failed: 0 == result (0 vs. 35) : Error code returned was 35. (Maybe "
                     "thread tries to join itself?) See the pthread_join man page for error "
                     "codes."));
}

TEST_F(ThreadTest, UnjoinedJoinableThreadLogsTheLeakOnce) {
  absl::Notification finished;
  auto* thread = new FunctionThread([&] { finished.Notify(); }, Joinable());
  thread->Start();
  finished.WaitForNotification();
  // Saved now because the Thread object is deleted before the handle is used again.
  const pthread_t handle = thread->handle();
  ::testing::internal::CaptureStderr();
  delete thread;
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(output, ::testing::MatchesRegex(
                          "E[0-9]{4} [^\n]* thread\\.cc:[0-9]+\\] RAW: Joinable thread was not "
                          "joined\\.  This will likely leak resources associated with the "
                          "thread\\.\n"));
  // The destructor only logs, so the OS thread is still joinable. Joining it by its handle
  // releases its resources.
  pthread_join(handle, nullptr);

  // A joined thread, and a detached one, log nothing.
  ::testing::internal::CaptureStderr();
  {
    FunctionThread joined([] {}, Joinable());
    joined.Start();
    joined.Join();
  }
  { FunctionThread never_started([] {}, Joinable()); }
  // never_started is joinable but has no OS thread behind it, so its destructor has nothing to
  // report.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ThreadTest, NiceIncrementIsAppliedAndLogged) {
  LogSink sink;
  int niceness = 0;
  ThreadOptions options = Joinable();
  options.set_nice_increment(1);
  FunctionThread thread([&] { niceness = getpriority(PRIO_PROCESS, 0); }, options);
  // Niceness is per thread on Linux. The new thread inherits this value and then adds the
  // increment, for example 0 becomes 1, while the calling thread keeps its own.
  const int before = getpriority(PRIO_PROCESS, 0);
  thread.Start();
  thread.Join();
  EXPECT_EQ(niceness, before + 1);
  EXPECT_THAT(sink.lines(), ::testing::Contains(std::make_pair(
                                base_logging::INFO, std::string("Changed the nice priority level by 1"))));
}

TEST_F(ThreadTest, ThreadLeavingThroughPthreadExitWritesItsStackAndTheMemoryMap) {
  LogSink sink;
  // pthread_exit ends the thread without returning from Run. The thread can still be joined, and
  // the report has to reach both stderr and the log, where it is an ERROR record.
  FunctionThread thread([] { pthread_exit(nullptr); }, Joinable());
  ::testing::internal::CaptureStderr();
  thread.Start();
  thread.Join();
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(output, HasSubstr("    @ "));
  EXPECT_THAT(output, HasSubstr("--- Memory map: ---\n"));
  bool logged = false;
  for (const auto& line : sink.lines()) {
    logged |= line.first == base_logging::ERROR &&
              line.second.find("--- Memory map: ---") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(ThreadTest, ARecordCannotLeaveWhileItIsVisited) {
  absl::Notification finish;
  pid_t tid = 0;
  absl::Notification started;
  FunctionThread thread(
      [&] {
        tid = GetTid();
        started.Notify();
        finish.WaitForNotification();
      },
      Joinable(), "visited");
  thread.Start();
  started.WaitForNotification();
  // The body is released only from inside the visit below. The record must therefore be in the
  // registry before the walk starts, or Join would wait forever.
  for (int i = 0; i < 1000 && !IsRegistered(tid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool alive_during_visit = false;
  ForEachLiveThread([&](LiveThread* record) {
    if (record->tid() != tid) return;
    finish.Notify();
    // Gives the released thread time to finish its body and reach the point of leaving. Signal 0
    // in the check below delivers nothing and only tests that the thread still exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The thread has finished its body but waits for this visit before it leaves.
    alive_during_visit = syscall(SYS_tgkill, getpid(), tid, 0) == 0 && record->name() == "visited/" + std::to_string(tid);
  });
  thread.Join();
  EXPECT_TRUE(alive_during_visit);
  EXPECT_FALSE(IsRegistered(tid));
}

TEST_F(ThreadTest, MallocReleaseModuleStartsTheReleaser) {
  ASSERT_TRUE(RunInitializer("module", "malloc_memory_release_thread"));
  bool found = false;
  for (int i = 0; i < 1000 && !found; ++i) {
    // The releaser registers from its own thread, so its name is polled for after the initializer
    // has returned.
    for (const std::string& name : RegisteredNames()) found |= name.rfind("MemoryReleaser/", 0) == 0;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(found);
}

TEST_F(ThreadTest, LivenessWatcherAbortsWhenARegisteredThreadHasVanished) {
  // The settings are changed before the child's first Start, which reads them. With 31 passes
  // between checks, a 5 ms interval brings a check about every 155 ms instead of every 31 seconds.
  // SYS_exit ends only the calling thread and skips the library's cleanup, so the record stays
  // behind.
  EXPECT_EXIT(
      {
        thread::Settings().liveness_interval = absl::Milliseconds(5);
        thread::Settings().dead_thread_pause = absl::Milliseconds(5);
        // The thread ends at the kernel level without leaving the registry.
        auto* vanishing = new FunctionThread([] { syscall(SYS_exit, 0); });
        vanishing->Start();
        pause();
      },
      ::testing::KilledBySignal(SIGABRT), "Thread pthread_t=0x[0-9a-f]+ gettid=[0-9]+ is dead\n");
}

// Exit handlers run in reverse order of registration, so the pausing handler, registered before
// Start, runs after any that Start adds. In the second case SIGABRT is ignored, and _exit(2)
// follows after about 20 + 20 ms rather than the default 30 + 15 seconds. Both children need a
// Start, since that is what launches the watcher.
TEST_F(ThreadTest, ExitWatcherEndsAHangingExit) {
  // The exit handler marks the process as exiting; a later handler hangs.
  EXPECT_EXIT(
      {
        thread::Settings().exit_poll_interval = absl::Milliseconds(5);
        thread::Settings().exit_timeout = absl::Milliseconds(50);
        atexit([] { pause(); });
        FunctionThread thread([] {}, Joinable());
        thread.Start();
        thread.Join();
        exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "exit\\(\\) hanging: killing process with SIGABRT\n");

  // A process that survives SIGABRT is ended with _exit(2) after the grace time.
  EXPECT_EXIT(
      {
        thread::Settings().exit_poll_interval = absl::Milliseconds(5);
        thread::Settings().exit_timeout = absl::Milliseconds(20);
        thread::Settings().exit_grace = absl::Milliseconds(20);
        signal(SIGABRT, SIG_IGN);
        FunctionThread thread([] {}, Joinable());
        thread.Start();
        thread.Join();
        base_logging::SetProcessExiting();
        for (;;) pause();
      },
      ::testing::ExitedWithCode(2),
      "exit\\(\\) hanging: killing process with SIGABRT\n"
      "exit\\(\\) hanging: exiting process with _exit\\(\\)\n");
}

TEST_F(ThreadTest, WithFixedSettingsThereIsNoStackDumpNorAlternateStack) {
  // Its own address serves as a non-null starting value, so a null afterwards shows that the
  // thread really stored one.
  void* alternate_stack = &alternate_stack;
  FunctionThread thread([&] { alternate_stack = CurrentLiveThread()->alt_signal_stack(); },
                        Joinable());
  thread.Start();
  thread.Join();
  EXPECT_EQ(alternate_stack, nullptr);
  EXPECT_EQ(thread::GetDumpAllThreadsHook(), nullptr);
  EXPECT_FALSE(thread::DumpAllThreadStacks("status"));
}

// Collects dump text.
class TextWriter : public ThreadStackWriter {
 public:
  // Chunks are joined by length, so text may be split at any point between calls.
  void Write(const char* text, size_t length) override { text_.append(text, length); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

TEST_F(ThreadTest, StackDumpOfAllThreadsWithSignalHandlingOn) {
  SKIP_UNDER_THREAD_SANITIZER("it holds the dump signal back from a thread blocked in a futex wait");
  // The flag is set in the child before its first Start, because that is when the dump signal is
  // set up. The child prints its results to stderr, where the pattern checks them, and the exit
  // code only shows that it got to the end.
  EXPECT_EXIT(
      {
        FLAGS_signal_handling = true;
        absl::Notification finish;
        absl::Notification started;
        size_t alt_stack_size = 0;
        FunctionThread thread(
            [&] {
              stack_t stack = {};
              sigaltstack(nullptr, &stack);
              // The size is recorded only when the kernel's alternate stack is enabled and is the
              // one in the thread's record. Otherwise it stays 0 and the expected "alt=65536" does
              // not match.
              if (!(stack.ss_flags & SS_DISABLE) &&
                  stack.ss_sp == CurrentLiveThread()->alt_signal_stack()) {
                alt_stack_size = stack.ss_size;
              }
              started.Notify();
              // Keeps the thread alive and registered through all dump attempts, until the main
              // thread notifies.
              finish.WaitForNotification();
            },
            Joinable(), "dumped");
        thread.Start();
        started.WaitForNotification();
        // A thread that does not answer within the dump's short wait (a loaded machine) is listed
        // without its stack: dump again until the thread's stack is in.
        TextWriter writer;
        bool dumped = false;
        for (int attempt = 0; attempt < 50; ++attempt) {
          // A fresh writer for each attempt, so that the printed text comes from the last dump
          // alone.
          writer = TextWriter();
          dumped = thread::DumpAllThreadStacks("all threads", &writer);
          // Stops when the dump was refused, since dumped=0 then fails the pattern, or when no
          // thread is listed as unanswered.
          if (!dumped || writer.text().find("no stack trace for") == std::string::npos) break;
        }
        finish.Notify();
        thread.Join();
        fprintf(stderr, "dumped=%d alt=%zu\n%s", dumped ? 1 : 0, alt_stack_size,
                writer.text().c_str());
        exit(0);
      },
      ::testing::ExitedWithCode(0),
      "dumped=1 alt=65536\nall threads\n(.|\n)*"
      "--- Thread [0-9a-f]+ \\(name: dumped/[0-9]+\\) stack: ---\nPC: @ +0x[0-9a-f]+ (.|\n)*"
      "creator: 0x[0-9a-f]+(.|\n)*--- Memory map: ---\n");
}

}  // namespace
