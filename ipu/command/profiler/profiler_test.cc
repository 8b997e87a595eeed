/*
 * Checks the process-wide profiler and the tasks that feed it by recording into a file in a
 * temporary folder and parsing that file again. Profiler state outlives a single test, so the
 * fixture restarts it on a fake clock whose zero is kStartNs; tests move time with At and expect
 * exact microseconds. Records may sit in a buffer, so a test closes the output, for example
 * through ResetForTesting, before it parses them. Misuse and process termination are tried in
 * forked children, which leave the parent's profiler, clock and flag untouched. One test returns
 * to the real clock to let several threads record together.
 */
#include "ipu/command/profiler/profiler.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/reflection.h"
#include "base/logging.h"
#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/command/base/init_vellor.h"
#include "ipu/command/profiler/command_profiling.h"
#include "ipu/command/profiler/tessarel_profiling.h"
#include "ipu/profiler/profiler_test_util.h"
#include "proto/profiler/profiler.pb.h"

namespace {

using profiler::ProfilerTimeslice;
using profiler::TessarelTimeslice;
using profiler_test::ReadFile;
using profiler_test::TempDir;
using profiler_test::ToHex;

std::vector<ProfilerTimeslice> ReadRecords(const std::string& path) {
  return profiler_test::ReadRecords<ProfilerTimeslice>(path);
}

// The profiler's clock in these tests, in nanoseconds.
constexpr int64_t kStartNs = 7'000'000'000;
// Timer::Clock is a plain function pointer and cannot carry state, so the time lives in a global.
// The base is well above zero, which leaves room to set the clock before the profiler's start, as
// one fatal-check case does.
std::atomic<int64_t> fake_now{kStartNs};
int64_t FakeNow() { return fake_now.load(); }

// A second clock, for the timers of read-payload sends.
std::atomic<int64_t> send_clock{0};
int64_t SendClock() { return send_clock.load(); }

// The Android-log line of a fatal check in `file`, as the log capture echoes it.
std::string FatalLine(const std::string& file, const std::string& text) {
  // The first and last characters of the pattern are cut off so that the log prefix can stand in
  // front of it.
  const std::string exact = base_testing::ExactRegex(text + "\n");
  return "\\[android 7 native\\] " + file + "\\.cc:[0-9]+ " + exact.substr(1, exact.size() - 2);
}

struct Event {
  int type;
  int64_t elapsed;
  int64_t end;
};

// Suits only records with empty texts and skip_parsing false; a test that names its task has to
// use ReadRecords. The checks are EXPECT because ASSERT cannot be used in a function that returns
// a value.
std::vector<Event> Events(const std::string& path) {
  std::vector<Event> events;
  for (const ProfilerTimeslice& record : ReadRecords(path)) {
    EXPECT_EQ(record.description(), "");
    EXPECT_FALSE(record.skip_parsing());
    EXPECT_EQ(record.GetExtension(TessarelTimeslice::tessarel).log_info(), "");
    events.push_back({record.GetExtension(TessarelTimeslice::tessarel).type(),
                      record.elapsed_time(), record.end_time()});
  }
  return events;
}

// `end` is the stop time, so the interval began at end - elapsed: elapsed 20 with end 130
// describes a scope from 110 to 130.
MATCHER_P3(IsEvent, type, elapsed, end, "") {
  return arg.type == type && arg.elapsed == elapsed && arg.end == end;
}

class CmdrunnerProfilerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Forked children share the fixture's folder, so the parent can read what they wrote.
    GTEST_FLAG_SET(death_test_style, "fast");
    base_testing::InstallAndroidLogCapture();
  }
  void SetUp() override {
    Restart();
    FLAGS_profiler_timing_out = "";
  }
  // Closes the output while dir_ still exists and puts the profiler back on the monotonic clock,
  // so that nothing later in the process measures with FakeNow.
  void TearDown() override {
    Profiler::ResetForTesting();
    FLAGS_profiler_timing_out = "";
  }

  // Closes the output and starts the profiler again at the clock's base time.
  static void Restart() {
    // The clock has to be set first, because ResetForTesting starts the new timer and that reads
    // FakeNow. In the reverse order a time left by an earlier test would become the start.
    fake_now = kStartNs;
    Profiler::ResetForTesting(&FakeNow);
  }
  // Moves the clock to `us` microseconds after the profiler started.
  static void At(int64_t us) { fake_now = kStartNs + us * 1000; }

  TempDir dir_;
};

// RecordEvent sets each field even when its value is empty, zero or false, so those fields are
// written as well; skipping a setter for a default value would change these bytes.
TEST_F(CmdrunnerProfilerTest, RecordEventBytes) {
  const std::string path = dir_.Path("profile");
  ASSERT_TRUE(Profiler::SetOutputFile(path));
  Profiler::RecordEvent(TessarelTimeslice::OSKEL_CONFIG, 250, 1000, "", "", false);
  Profiler::RecordEvent(TessarelTimeslice::CUSTOM_5_5, 0, 3, "n", "d", true);
  Profiler::ResetForTesting(&FakeNow);
  EXPECT_EQ(ToHex(ReadFile(path)),
            "14 10 e8 07 18 fa 01 22 00 28 00 ba af c9 eb 04 04 08 2c 1a 00"
            " 15 10 03 18 00 22 01 64 28 01 ba af c9 eb 04 06 08 90 01 1a 01 6e");
}

TEST_F(CmdrunnerProfilerTest, AppendWritesTheRecordAsGiven) {
  ProfilerTimeslice record;
  record.set_end_time(5);
  record.MutableExtension(TessarelTimeslice::tessarel)->set_type(TessarelTimeslice::GRAPH_CREATE);
  Profiler::Append(&record);  // off: dropped, and no check
  ProfilerTimeslice no_end_time;
  Profiler::Append(&no_end_time);

  const std::string path = dir_.Path("profile");
  ASSERT_TRUE(Profiler::SetOutputFile(path));
  At(1000);  // the recorder does not stamp the time itself
  Profiler::Append(&record);
  Profiler::ResetForTesting(&FakeNow);
  const std::vector<ProfilerTimeslice> records = ReadRecords(path);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].SerializeAsString(), record.SerializeAsString());
  EXPECT_EQ(Profiler::GetLogInfo(), "");
}

// The output must be open here, since Append returns before its end_time check while profiling is
// off.
TEST_F(CmdrunnerProfilerTest, AppendWithoutEndTimeIsFatal) {
  const std::string path = dir_.Path("profile");
  ASSERT_TRUE(Profiler::SetOutputFile(path));
  ProfilerTimeslice record;
  record.set_elapsed_time(1);
  EXPECT_DEATH(Profiler::Append(&record),
               FatalLine("profiler", "Check failed: event->has_end_time() "));
}

TEST_F(CmdrunnerProfilerTest, ElapsedUsCountsFromTheProfilersStart) {
  EXPECT_EQ(Profiler::ElapsedUs(), 0u);
  // 1999 ns is 1.999 microseconds and is cut to 1, not rounded to 2.
  fake_now = kStartNs + 1999;
  EXPECT_EQ(Profiler::ElapsedUs(), 1u);
  // One hour in microseconds does not fit a signed 32-bit integer, so a narrowed result would show
  // here.
  At(3'600'000'000);
  EXPECT_EQ(Profiler::ElapsedUs(), 3'600'000'000u);
}

// A batch of three commands: each command's record is appended when its scope ends, the batch's
// after them, and the batch's elapsed time covers its commands.
TEST_F(CmdrunnerProfilerTest, NestedScopesRecordInnerFirst) {
  const std::string path = dir_.Path("profile");
  ASSERT_TRUE(Profiler::SetOutputFile(path));
  At(100);
  {
    ScopedProfileRecord batch(ipu::kBatchProfileEvent, "");
    At(110);
    {
      ScopedProfileRecord command(ipu::kBufferAllocProfileEvent, "");
      At(130);
    }
    At(140);
    {
      ScopedProfileRecord command(ipu::kBufferWriteProfileEvent, "");
      At(175);
    }
    At(180);
    {
      ScopedProfileRecord command(ipu::kIrqWaitProfileEvent, "");
      At(400);
    }
    At(410);
  }
  At(500);
  {
    ScopedProfileRecord command(ipu::kBufferFreeProfileEvent, "");
    At(501);
  }
  Profiler::ResetForTesting(&FakeNow);

  // The commands take 130 - 110 = 20, 175 - 140 = 35 and 400 - 180 = 220. The batch takes 410 -
  // 100 = 310, which is their sum of 275 plus 35 spent between them. The last command, begun at
  // 500, lies outside the batch.
  EXPECT_THAT(Events(path), ::testing::ElementsAre(IsEvent(TessarelTimeslice::OSKEL_ALLOC, 20, 130),
                                                   IsEvent(TessarelTimeslice::OSKEL_WRITE, 35, 175),
                                                   IsEvent(TessarelTimeslice::OSKEL_EXECUTE, 220, 400),
                                                   IsEvent(TessarelTimeslice::OSKEL_CONFIG, 310, 410),
                                                   IsEvent(TessarelTimeslice::OSKEL_FREE, 1, 501)));
}

TEST_F(CmdrunnerProfilerTest, WhetherAScopeIsRecordedIsDecidedWhenItBegins) {
  const std::string first = dir_.Path("first");
  const std::string second = dir_.Path("second");
  {
    // Profiling is off when the constructor runs, so active_ stays null and the destructor does
    // nothing, although a file is open by then.
    ScopedProfileRecord off_at_start(ipu::kBatchProfileEvent, "");
    ASSERT_TRUE(Profiler::SetOutputFile(first));
  }
  {
    ScopedProfileRecord on_at_start(ipu::kBufferAllocProfileEvent, "");
    At(7);
    ASSERT_TRUE(Profiler::SetOutputFile(second));  // recorded into the new file
  }
  {
    // The task was started, so its destructor still calls Stop and passes the checks there; Append
    // then finds the output closed and returns.
    ScopedProfileRecord closed_inside(ipu::kBufferFreeProfileEvent, "");
    Profiler::Close();  // stopped as usual; the record is dropped
  }
  EXPECT_FALSE(Profiler::IsEnabled());
  EXPECT_EQ(ReadFile(first), "");
  EXPECT_THAT(Events(second), ::testing::ElementsAre(IsEvent(TessarelTimeslice::OSKEL_ALLOC, 7, 7)));
}

TEST_F(CmdrunnerProfilerTest, ProfileTaskFatalChecks) {
  struct Case {
    const char* name;
    // Captureless lambdas convert to this pointer type. Each one runs inside EXPECT_DEATH, in a
    // forked child, so a clock moved by one case does not reach the next.
    void (*misuse)();
    const char* text;
  };
  const Case cases[] = {
      {"started twice",
       [] {
         ProfileRecordTaskTimer task(ipu::kBatchProfileEvent, "");
         task.Start();
         task.Start();
       },
       "Check failed: start_ == (18446744073709551615UL) "},
      {"clock at all bits set",
       [] {
         // The elapsed time is -1500 / 1000 = -1 after truncation, and -1 cast to uint64_t has all
         // bits set. That equals the not-started mark, so Start must refuse it or the task would
         // still look unstarted.
         fake_now = kStartNs - 1500;  // -1 microsecond
         ProfileRecordTaskTimer(ipu::kBatchProfileEvent, "").Start();
       },
       "Check failed: start != (18446744073709551615UL) "},
      {"stopped before started",
       [] { ProfileRecordTaskTimer(ipu::kBatchProfileEvent, "").Stop(); },
       "Check failed: start_ != (18446744073709551615UL) "},
      {"clock went back",
       [] {
         // Stopping at 9 after starting at 10 would wrap the unsigned difference to 2^64 - 1; the
         // check stops the process before that is recorded.
         ProfileRecordTaskTimer task(ipu::kBatchProfileEvent, "");
         At(10);
         task.Start();
         At(9);
         task.Stop();
       },
       "Check failed: stop >= start_ "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.misuse(), FatalLine("tessarel_profiling", c.text));
  }
}

TEST_F(CmdrunnerProfilerTest, ProfileTaskRecordsItsNameAsLogInfo) {
  const std::string path = dir_.Path("profile");
  ASSERT_TRUE(Profiler::SetOutputFile(path));
  // The name ends up in log_info, while the description comes from Profiler::GetLogInfo. Started
  // at 3 and stopped at 8, the task gives elapsed 5 and end 8.
  ProfileRecordTaskTimer task(TessarelTimeslice::CUSTOM_1_1, "stage");
  At(3);
  task.Start();
  At(8);
  task.Stop();
  Profiler::ResetForTesting(&FakeNow);
  const std::vector<ProfilerTimeslice> records = ReadRecords(path);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].GetExtension(TessarelTimeslice::tessarel).log_info(), "stage");
  EXPECT_EQ(records[0].elapsed_time(), 5);
  EXPECT_EQ(records[0].end_time(), 8);
}

TEST_F(CmdrunnerProfilerTest, ReadPayloadSendIsRecordedOnlyWithAPendingPayload) {
  { ipu::ReadPayloadSendRecord off(true, &SendClock); }  // profiling off
  const std::string path = dir_.Path("profile");
  ASSERT_TRUE(Profiler::SetOutputFile(path));
  { ipu::ReadPayloadSendRecord no_payload(false, &SendClock); }
  At(900);
  send_clock = 1'000'000;
  {
    // Two clocks meet in this record. The elapsed time comes from SendClock, 42,999 ns cut to 42
    // microseconds, and the end time from the profiler's clock, 950. The profiler's clock alone
    // would have given 50.
    ipu::ReadPayloadSendRecord send(true, &SendClock);
    send_clock = 1'042'999;
    At(950);
  }
  Profiler::ResetForTesting(&FakeNow);
  EXPECT_THAT(Events(path), ::testing::ElementsAre(IsEvent(TessarelTimeslice::OSKEL_READ, 42, 950)));
}

TEST_F(CmdrunnerProfilerTest, StartUpOpensTheFlagsFile) {
  ipu::StartProfiling();  // flag unset: nothing opened
  EXPECT_FALSE(Profiler::IsEnabled());
  { ScopedProfileRecord scope(ipu::kBatchProfileEvent, ""); }

  // The folder does not exist, so the file cannot be created; StartProfiling must return normally
  // and leave profiling off.
  FLAGS_profiler_timing_out = dir_.Path("no-such-folder/profile");
  ipu::StartProfiling();  // refused, and ignored
  EXPECT_FALSE(Profiler::IsEnabled());

  FLAGS_profiler_timing_out = dir_.Path("profile");
  ipu::StartProfiling();
  EXPECT_TRUE(Profiler::IsEnabled());
}

// The flag as the command processor's start-up parses it.
TEST_F(CmdrunnerProfilerTest, FlagIsParsedAtStartUp) {
  const absl::CommandLineFlag* flag = absl::FindCommandLineFlag("profiler_timing_out");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->Help(), "Path to write profiler event information");
  EXPECT_EQ(flag->DefaultValue(), "");

  const std::string path = dir_.Path("profile");
  std::string program = "ipu_cmdrunner";
  std::string option = "--profiler_timing_out=" + path;
  std::string rest = "rest";
  // The parser takes argv as mutable, null-terminated char pointers, hence the named strings,
  // which have to outlive the call. The recognised flag is removed, so argc drops from 3 to 2: the
  // program name and "rest".
  char* arguments[] = {program.data(), option.data(), rest.data(), nullptr};
  int argc = 3;
  char** argv = arguments;
  ParseProgramFlags(&argc, &argv);
  EXPECT_EQ(argc, 2);
  EXPECT_EQ(FLAGS_profiler_timing_out, path);
  ipu::StartProfiling();
  EXPECT_TRUE(Profiler::IsEnabled());
  EXPECT_EQ(ReadFile(path), "");  // created
}

TEST_F(CmdrunnerProfilerTest, TerminationWritesTheBufferedRecords) {
  const std::string path = dir_.Path("profile");
  // The block runs in a forked child. _exit skips static destructors, including the one that
  // closes the output at exit, so the record can reach the file only through
  // CloseProfilingOnTermination.
  EXPECT_EXIT(
      {
        FLAGS_profiler_timing_out = path;
        ipu::StartProfiling();
        Profiler::RecordEvent(ipu::kBatchProfileEvent, 1, 2, "", "", false);
        ipu::CloseProfilingOnTermination();
        EXPECT_FALSE(Profiler::IsEnabled());
        _exit(0);  // no exit handlers: only the close above writes
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_THAT(Events(path), ::testing::ElementsAre(IsEvent(TessarelTimeslice::OSKEL_CONFIG, 1, 2)));

  // Without the flag there is nothing to close.
  ASSERT_TRUE(Profiler::SetOutputFile(path));
  // The flag was set in the child alone and is still empty here, so an output opened directly with
  // SetOutputFile stays open.
  ipu::CloseProfilingOnTermination();
  EXPECT_TRUE(Profiler::IsEnabled());
}

TEST_F(CmdrunnerProfilerTest, RecordsBufferedAtAFatalCheckAreWritten) {
  const std::string path = dir_.Path("profile");
  // The scope's record is complete when the unstarted task's Stop fails its check. The child never
  // calls Close itself, so finding the record in the file shows that the fatal path writes out the
  // buffer.
  EXPECT_DEATH(
      {
        if (!Profiler::SetOutputFile(path)) _exit(3);
        { ScopedProfileRecord scope(ipu::kIrqWaitProfileEvent, ""); }
        ProfileRecordTaskTimer(ipu::kBatchProfileEvent, "").Stop();
      },
      FatalLine("tessarel_profiling", "Check failed: start_ != (18446744073709551615UL) "));
  EXPECT_THAT(Events(path), ::testing::ElementsAre(IsEvent(TessarelTimeslice::OSKEL_EXECUTE, 0, 0)));
}

// Workers of several queues record at once on the real clock.
TEST_F(CmdrunnerProfilerTest, ConcurrentScopesOnTheRealClock) {
  // Without an argument the timer restarts on the monotonic clock.
  Profiler::ResetForTesting();
  const std::string path = dir_.Path("profile");
  ASSERT_TRUE(Profiler::SetOutputFile(path));
  constexpr int kWorkers = 4;
  constexpr int kScopes = 500;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([] {
      for (int i = 0; i < kScopes; ++i) {
        ScopedProfileRecord batch(ipu::kBatchProfileEvent, "");
        ScopedProfileRecord command(ipu::kBufferAllocProfileEvent, "");
      }
    });
  }
  // The threads must be finished before the reset, which allows no record in flight.
  for (std::thread& worker : workers) worker.join();
  Profiler::ResetForTesting();
  const std::vector<Event> events = Events(path);
  // Two scopes per round give 2 * 4 * 500 = 4000 records. Their order across threads is not fixed,
  // so the loop checks just bounds: an end time below its elapsed time would mean a start before
  // the profiler's zero.
  ASSERT_EQ(events.size(), static_cast<size_t>(2 * kWorkers * kScopes));
  for (const Event& event : events) {
    EXPECT_GE(event.elapsed, 0);
    EXPECT_GE(event.end, event.elapsed);
  }
}

}  // namespace
