/*
 * Tests the process-wide profiler through its public calls by reading back the files it writes. A
 * test sets an output file, moves a fake clock, records, and then closes the output, because
 * records stay buffered until a flush, a close or a full block; only then does it parse the file
 * or compare its bytes. The profiler is shared by the tests in this process, so the fixture resets
 * it before and after each one. The last two tests let a forked child end with records still
 * buffered, and the parent reads what the child left.
 */
#include "ipu/profiler/profiler.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>

#include "base/logging.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "host_sw/api/proto/performance_monitor_config.pb.h"
#include "ipu/profiler/profiler_test_util.h"
#include "proto/profiler/profiler.pb.h"

namespace {

using profiler::ProfilerTimeslice;
using profiler::TessarelTimeslice;
using profiler_test::ReadFile;
using profiler_test::TempDir;
using profiler_test::ToHex;

// Fixes the record type, so that the tests below need not name it at each read.
std::vector<ProfilerTimeslice> ReadRecords(const std::string& path) {
  return profiler_test::ReadRecords<ProfilerTimeslice>(path);
}

// The profiler's clock in these tests, in nanoseconds.
std::atomic<int64_t> fake_now{0};
// The profiler takes its clock as a function address, so the time has to live in a global. It is
// atomic because recording threads read it in the concurrency test.
int64_t FakeNow() { return fake_now.load(); }

class ProfilerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Forked children share the fixture's folder, so the parent can read what they wrote.
    GTEST_FLAG_SET(death_test_style, "fast");
    base_testing::InstallAndroidLogCapture();
  }
  void SetUp() override {
    // The restart comes first, so that anything logged while closing a leftover output is cleared
    // with the rest.
    Restart();
    base_testing::TakeAndroidLog();
  }

  // Closes the output and starts the profiler again at the clock's base time.
  static void Restart() {
    // The time is set before the reset because the restarted timer takes its start from the clock.
    // With that start, At(1000) gives 5'001'000'000 ns, which is stamped as an end_time of 1000.
    fake_now = 5'000'000'000;
    Profiler::ResetForTesting(&FakeNow);
  }
  // Closes the output while the test's folder still exists, since dir_ is destroyed after
  // TearDown, and puts the profiler back on its real clock.
  void TearDown() override { Profiler::ResetForTesting(); }

  // Moves the clock to `us` microseconds after the profiler started.
  static void At(int64_t us) { fake_now = 5'000'000'000 + us * 1000; }

  TempDir dir_;
};

TEST_F(ProfilerTest, NothingIsRecordedWhileNoOutputIsOpen) {
  EXPECT_FALSE(Profiler::IsEnabled());
  Profiler::RecordTask(TessarelTimeslice::IPU_TASK, 1, "", "", false);
  Profiler::RecordDeviceBufferEvent(TessarelTimeslice::BUFFER_ION, 1, 1, "", "", false);
  Profiler::RecordPerformanceMonitors(proto::PerformanceMonitorConfigs());

  const std::string path = dir_.Path("profile");
  ASSERT_TRUE(Profiler::SetOutputFile(path));
  EXPECT_TRUE(Profiler::IsEnabled());
  Profiler::ResetForTesting(&FakeNow);
  // Nothing was recorded after the open, so an empty file shows that the three earlier records
  // were dropped rather than held for the first output.
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(Profiler::GetLogInfo(), "");
}

// Each record kind, byte for byte: fields in number order, strings present even when empty,
// end_time stamped from the profiler's clock.
TEST_F(ProfilerTest, RecordBytes) {
  // The record step is a plain function pointer, so the lambdas in the table cannot capture
  // anything; each builds its own input.
  struct Case {
    const char* name;
    int64_t at_us;
    void (*record)();
    const char* hex;
  };
  const Case cases[] = {
      {"task", 1000,
       [] { Profiler::RecordTask(TessarelTimeslice::IPU_TASK, 250, "", "", false); },
       "14 10 e8 07 18 fa 01 22 00 28 00 ba af c9 eb 04 04 08 04 1a 00"},
      {"buffer release", 2000,
       [] {
         Profiler::RecordDeviceBufferEvent(TessarelTimeslice::BUFFER_ION, 4096, -8192, "ion", "d",
                                           true);
       },
       "25 10 d0 0f 22 01 64 28 01 ba af c9 eb 04 17 08 06 12 0e 08 80 20"
       " 10 80 c0 ff ff ff ff ff ff ff 01 1a 03 69 6f 6e"},
      {"performance monitors", 3000,
       [] {
         // This message dies when the lambda returns, before the file is closed. That works
         // because the append has already serialised it into the stream's buffer.
         proto::PerformanceMonitorConfigs configs;
         auto* config = configs.add_performance_monitor_config();
         config->set_block(proto::PERFORMANCE_MONITOR_STP);
         config->set_label("x");
         Profiler::RecordPerformanceMonitors(configs);
       },
       "14 10 b8 17 ba af c9 eb 04 0b 08 0a 22 07 0a 05 08 04 52 01 78"},
      {"type the schema does not list", 0,
       [] { Profiler::RecordTask(50, 0, "g", "", false); },
       "13 10 00 18 00 22 00 28 00 ba af c9 eb 04 05 08 32 1a 01 67"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the clock back as well, so it must come before At(); otherwise the case's time would be
    // overwritten.
    Restart();
    const std::string path = dir_.Path(c.name);
    ASSERT_TRUE(Profiler::SetOutputFile(path));
    At(c.at_us);
    c.record();
    // Closing pushes the buffered record to the file; read any earlier, the file would still be
    // empty.
    Profiler::ResetForTesting(&FakeNow);
    EXPECT_EQ(ToHex(ReadFile(path)), c.hex);
  }
}

TEST_F(ProfilerTest, FileReadsBackRecordByRecord) {
  const std::string path = dir_.Path("profile");
  ASSERT_TRUE(Profiler::SetOutputFile(path));
  At(10);
  Profiler::RecordTask(TessarelTimeslice::CONFIG_TASK, 0, "IPU initialization", "ctx", false);
  At(20);
  Profiler::RecordDeviceBufferEvent(TessarelTimeslice::BUFFER_MALLOC, 300, 300, "malloc", "", false);
  At(35);
  // A release in the same form as the allocation above: size_bytes is 0 here and the change is
  // negative, so the two differences add up to 0.
  Profiler::RecordDeviceBufferEvent(TessarelTimeslice::BUFFER_MALLOC, 0, -300, "malloc", "", false);
  At(1'000'000);
  Profiler::RecordTask(TessarelTimeslice::ULX_BUFFER_COPY_HOST_TO_DEVICE, 77, "copy", "", true);
  Profiler::ResetForTesting(&FakeNow);

  const std::vector<ProfilerTimeslice> records = ReadRecords(path);
  ASSERT_EQ(records.size(), 4u);
  const std::vector<int64_t> end_times = {10, 20, 35, 1'000'000};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].end_time(), end_times[i]) << i;
    EXPECT_TRUE(records[i].HasExtension(TessarelTimeslice::tessarel)) << i;
  }

  const TessarelTimeslice& init = records[0].GetExtension(TessarelTimeslice::tessarel);
  EXPECT_EQ(init.type(), TessarelTimeslice::CONFIG_TASK);
  EXPECT_EQ(init.log_info(), "IPU initialization");
  EXPECT_EQ(records[0].description(), "ctx");
  // Presence matters, not just the value: a task that took 0 microseconds still carries the field,
  // while the buffer events below leave it unset.
  EXPECT_TRUE(records[0].has_elapsed_time());
  EXPECT_EQ(records[0].elapsed_time(), 0);
  EXPECT_FALSE(init.has_device_buffer());

  const TessarelTimeslice& alloc = records[1].GetExtension(TessarelTimeslice::tessarel);
  const TessarelTimeslice& release = records[2].GetExtension(TessarelTimeslice::tessarel);
  EXPECT_FALSE(records[1].has_elapsed_time());
  EXPECT_EQ(alloc.type(), TessarelTimeslice::BUFFER_MALLOC);
  EXPECT_EQ(alloc.device_buffer().size_bytes(), 300u);
  EXPECT_EQ(alloc.device_buffer().difference(), 300);
  EXPECT_EQ(release.device_buffer().size_bytes(), 0u);
  EXPECT_EQ(release.device_buffer().difference(), -300);
  EXPECT_EQ(release.log_info(), "malloc");

  const TessarelTimeslice& copy = records[3].GetExtension(TessarelTimeslice::tessarel);
  // The record was made under the name ULX_BUFFER_COPY_HOST_TO_DEVICE, so this also requires both
  // names to stand for the same value.
  EXPECT_EQ(copy.type(), TessarelTimeslice::ULXB_H2D);
  EXPECT_EQ(records[3].elapsed_time(), 77);
  EXPECT_TRUE(records[3].skip_parsing());
}

TEST_F(ProfilerTest, SamePathKeepsTheFileAndItsRecords) {
  const std::string path = dir_.Path("profile");
  ASSERT_TRUE(Profiler::SetOutputFile(path));
  Profiler::RecordTask(TessarelTimeslice::IPU_TASK, 1, "first", "", false);
  // The slot returns early for the path it has open. Opening the file again would truncate it, and
  // the record count below would fall short of 2.
  ASSERT_TRUE(Profiler::SetOutputFile(path));
  Profiler::RecordTask(TessarelTimeslice::IPU_TASK, 2, "second", "", false);
  Profiler::ResetForTesting(&FakeNow);

  const std::vector<ProfilerTimeslice> records = ReadRecords(path);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].elapsed_time(), 1);
  EXPECT_EQ(records[1].elapsed_time(), 2);
}

TEST_F(ProfilerTest, SwitchingFilesCompletesTheFirst) {
  const std::string first = dir_.Path("first");
  const std::string second = dir_.Path("second");
  ASSERT_TRUE(Profiler::SetOutputFile(first));
  Profiler::RecordTask(TessarelTimeslice::IPU_TASK, 1, "", "", false);
  Profiler::RecordTask(TessarelTimeslice::IPU_TASK, 2, "", "", false);
  // The switch destroys the previous output before it returns, and that writes its buffer, so no
  // reset is needed before reading the first file.
  ASSERT_TRUE(Profiler::SetOutputFile(second));
  // The first file is complete as soon as the switch returns.
  std::vector<ProfilerTimeslice> records = ReadRecords(first);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].elapsed_time(), 2);

  Profiler::RecordTask(TessarelTimeslice::IPU_TASK, 3, "", "", false);
  Profiler::ResetForTesting(&FakeNow);
  // Still two: the third record went to the second file, and closing the profiler did not touch
  // the first again.
  EXPECT_EQ(ReadRecords(first).size(), 2u);
  records = ReadRecords(second);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].elapsed_time(), 3);
}

TEST_F(ProfilerTest, OpeningAnExistingFileTruncatesIt) {
  const std::string path = dir_.Path("profile");
  // The stream is a temporary, so the old content is written and the file closed by the end of
  // this statement, before the profiler opens it. Without truncation, most of the 4096 bytes would
  // remain behind the short record.
  std::ofstream(path) << std::string(4096, 'x');
  ASSERT_TRUE(Profiler::SetOutputFile(path));
  At(1000);
  Profiler::RecordTask(TessarelTimeslice::IPU_TASK, 250, "", "", false);
  Profiler::ResetForTesting(&FakeNow);
  EXPECT_EQ(ToHex(ReadFile(path)), "14 10 e8 07 18 fa 01 22 00 28 00 ba af c9 eb 04 04 08 04 1a 00");
}

TEST_F(ProfilerTest, UnopenablePathKeepsTheCurrentOutput) {
  const std::string missing = dir_.Path("no-such-folder/profile");
  EXPECT_FALSE(Profiler::SetOutputFile(missing));
  EXPECT_FALSE(Profiler::IsEnabled());
  EXPECT_FALSE(Profiler::SetOutputFile(""));

  const std::string path = dir_.Path("profile");
  ASSERT_TRUE(Profiler::SetOutputFile(path));
  Profiler::RecordTask(TessarelTimeslice::IPU_TASK, 1, "", "", false);
  // The slot replaces its path and output only after a successful open, so this failure leaves
  // both as they were.
  EXPECT_FALSE(Profiler::SetOutputFile(missing));
  EXPECT_TRUE(Profiler::IsEnabled());
  Profiler::RecordTask(TessarelTimeslice::IPU_TASK, 2, "", "", false);
  // Tried again, and refused again.
  EXPECT_FALSE(Profiler::SetOutputFile(missing));
  Profiler::RecordTask(TessarelTimeslice::IPU_TASK, 3, "", "", false);
  // The stored path is still the open one.
  ASSERT_TRUE(Profiler::SetOutputFile(path));
  Profiler::ResetForTesting(&FakeNow);
  // Records 1, 2 and 3 are all present, so neither a refused path nor the repeated call for the
  // open one lost or truncated anything.
  EXPECT_EQ(ReadRecords(path).size(), 3u);
  EXPECT_TRUE(base_testing::TakeAndroidLog().empty());  // the caller reports, not the profiler
}

TEST_F(ProfilerTest, PerformanceMonitorsAreLentNotTaken) {
  proto::PerformanceMonitorConfigs configs;
  auto* config = configs.add_performance_monitor_config();
  config->set_mode(proto::PERFORMANCE_MONITOR_INCREMENT);  // no block: incomplete
  config->add_value()->set_count(12345);
  // The partial form is needed because the message lacks a required field, which the checking form
  // would object to.
  const std::string before = configs.SerializePartialAsString();

  const std::string path = dir_.Path("profile");
  ASSERT_TRUE(Profiler::SetOutputFile(path));
  Profiler::RecordPerformanceMonitors(configs);
  // A record after the incomplete one shows whether the length prefix still leads a reader to the
  // right place.
  Profiler::RecordTask(TessarelTimeslice::IPU_TASK, 9, "", "", false);
  Profiler::ResetForTesting(&FakeNow);
  // The record only borrowed the message. Had it not released the pointer before being destroyed,
  // it would have deleted this stack object.
  EXPECT_EQ(configs.SerializePartialAsString(), before);
  EXPECT_EQ(configs.performance_monitor_config(0).value(0).count(), 12345);

  // Written without a completeness check: a partial parse sees it, a checking parse refuses it.
  const std::string bytes = ReadFile(path);
  // Reads the first record by hand, length and then bytes, so that the same bytes can be parsed
  // twice. The coded stream is left at the length of the next record.
  google::protobuf::io::ArrayInputStream stream(bytes.data(), static_cast<int>(bytes.size()));
  google::protobuf::io::CodedInputStream coded(&stream);
  uint32_t size = 0;
  ASSERT_TRUE(coded.ReadVarint32(&size));
  std::string first;
  ASSERT_TRUE(coded.ReadString(&first, static_cast<int>(size)));
  ProfilerTimeslice partial;
  ASSERT_TRUE(partial.ParsePartialFromString(first));
  EXPECT_EQ(partial.GetExtension(TessarelTimeslice::tessarel).type(),
            TessarelTimeslice::PMON_CONFIGS);
  EXPECT_EQ(partial.GetExtension(TessarelTimeslice::tessarel)
                .performance_monitors()
                .SerializePartialAsString(),
            before);
  ProfilerTimeslice checked;
  // The missing field lies deep inside the extension, yet the check for required fields reaches it
  // and the parse fails.
  EXPECT_FALSE(checked.ParseFromString(first));
  // The next record follows intact.
  ProfilerTimeslice next;
  ASSERT_TRUE(google::protobuf::util::ParseDelimitedFromCodedStream(&next, &coded, nullptr));
  EXPECT_EQ(next.elapsed_time(), 9);
}

// Records from many threads while the output switches between two files (each switch truncates
// the file it opens): every record that reaches a file is whole, and each thread's records keep
// their order.
TEST_F(ProfilerTest, ConcurrentRecordsNeverInterleave) {
  const std::string first = dir_.Path("first");
  const std::string second = dir_.Path("second");
  ASSERT_TRUE(Profiler::SetOutputFile(first));
  constexpr int kThreads = 6;
  constexpr int kRecords = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // The letter names the thread and the length varies with it, from one 'a' for thread 0 to 36
      // 'f' for thread 5. Records of unequal size make a mixed-up write show as a broken length or
      // label.
      const std::string label(static_cast<size_t>(t) * 7 + 1, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) {
        // The index is stored twice, once negated, so the reader can check that both halves came
        // from the same call.
        Profiler::RecordDeviceBufferEvent(TessarelTimeslice::BUFFER_ION, i, -i, label, "", false);
      }
    });
  }
  // The output starts on `first` and i = 0 picks `second`, so each round really changes files. The
  // final round, i = 19, ends on `first`.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Profiler::SetOutputFile(i % 2 ? first : second));
  // The reset below requires that no record is in flight, so the threads must be finished first.
  for (std::thread& thread : threads) thread.join();
  Profiler::ResetForTesting(&FakeNow);

  // `second` holds the next-to-last period, `first` the last.
  std::vector<ProfilerTimeslice> records = ReadRecords(second);
  std::vector<ProfilerTimeslice> more = ReadRecords(first);
  // Appended in the order of the periods, so that a thread's sequence can be followed across the
  // two files.
  records.insert(records.end(), more.begin(), more.end());
  // Only an upper bound of 12000 holds, because each reopening truncates away the records of an
  // earlier period.
  ASSERT_LE(records.size(), static_cast<size_t>(kThreads * kRecords));
  std::vector<int> next(kThreads, 0);
  for (const ProfilerTimeslice& record : records) {
    const TessarelTimeslice& event = record.GetExtension(TessarelTimeslice::tessarel);
    const int t = event.log_info()[0] - 'a';
    // These two checks must stop the test on failure, since t indexes `next` below.
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(event.log_info(), std::string(static_cast<size_t>(t) * 7 + 1, 'a' + t));
    EXPECT_EQ(event.device_buffer().difference(),
              -static_cast<int64_t>(event.device_buffer().size_bytes()));
    // `next` holds the lowest index still acceptable for a thread. Gaps are allowed because of the
    // truncated periods: after 41 the bound is 42, so 57 passes, while a second 41 fails.
    EXPECT_GE(static_cast<int>(event.device_buffer().size_bytes()), next[t]);
    next[t] = static_cast<int>(event.device_buffer().size_bytes()) + 1;
  }
}

TEST_F(ProfilerTest, RecordsBufferedAtExitAreWritten) {
  const std::string path = dir_.Path("profile");
  // exit(0) runs the static destructors, and one of them closes the output; no explicit close is
  // made in the child. _exit(3) skips them and gives a status that fails the test if the open
  // failed. The fixture is not destroyed by exit, so the folder is left for the parent to read.
  EXPECT_EXIT(
      {
        Profiler::ResetForTesting(&FakeNow);
        if (!Profiler::SetOutputFile(path)) _exit(3);
        Profiler::RecordTask(TessarelTimeslice::IPU_TASK, 41, "", "", false);
        Profiler::RecordTask(TessarelTimeslice::IPU_TASK, 42, "", "", false);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::vector<ProfilerTimeslice> records = ReadRecords(path);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].elapsed_time(), 42);
}

TEST_F(ProfilerTest, RecordsBufferedAtAFatalCheckAreWritten) {
  const std::string path = dir_.Path("profile");
  // The context text is empty, so the check fails and its fatal message reaches the slot's log
  // listener, which flushes the buffer. The abort that follows runs no static destructors, so the
  // close at exit cannot do this work. The flush is not skipped, because the failing thread holds
  // none of the profile locks at that point.
  EXPECT_DEATH(
      {
        Profiler::ResetForTesting(&FakeNow);
        if (!Profiler::SetOutputFile(path)) _exit(3);
        Profiler::RecordTask(TessarelTimeslice::IPU_TASK, 41, "", "", false);
        Profiler::RecordTask(TessarelTimeslice::IPU_TASK, 42, "", "", false);
        CHECK(Profiler::GetLogInfo() == "x") << "ends the run";
      },
      "Check failed: Profiler::GetLogInfo\\(\\) == \"x\" ends the run");
  const std::vector<ProfilerTimeslice> records = ReadRecords(path);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].elapsed_time(), 41);
}

}  // namespace
