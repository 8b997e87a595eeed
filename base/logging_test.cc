/*
 * Checks logging from the statement to its outputs: standard error, the Android log,
 * caller-supplied destinations and registered listeners. A test typically lets a message object
 * end, because that is when its text is written, then drains the captured entries with
 * TakeAndroidLog and compares whole lines. The capture is shared by the process, so it is
 * installed once for the fixture's suite and emptied before each of its tests. Statements that
 * abort run in a forked child, where the parent can see just the signal and standard error; their
 * expected text therefore includes the capture's echo of the Android entries.
 */
#include "base/logging.h"

#include <errno.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base_logging {
namespace {

using base_testing::AndroidLogEntry;
using base_testing::ExactRegex;
using base_testing::TakeAndroidLog;
using ::testing::HasSubstr;

class LoggingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Forked children run the statement without re-running the static initialisers, whose
    // start-up lines would otherwise precede the exact output under test.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Installed before any child is forked, so the children inherit the capture and echo their
    // Android entries to standard error.
    base_testing::InstallAndroidLogCapture();
  }
  // Drops entries left over from an earlier test, such as messages that are written when the
  // locals of a test body are destroyed.
  void SetUp() override { TakeAndroidLog(); }
};

// One row: the severity given to the constructor, the verbosity set afterwards, and the Android
// priority expected (2 verbose, 3 debug, 4 info, 5 warning, 6 error).
struct PriorityCase {
  int severity;
  int verbosity;  // -1: not verbose
  int priority;
};

TEST_F(LoggingTest, SeveritiesAndVerbositiesMapToAndroidPriorities) {
  const PriorityCase cases[] = {
      {INFO, -1, 4},   {WARNING, -1, 5}, {ERROR, -1, 6}, {7, -1, 6},  // above FATAL: ERROR
      {-2, -1, 4},                                                   // negative: INFO
      {INFO, 0, 4},    {INFO, 1, 3},     {INFO, 2, 2},   {INFO, 5, 2},
      {INFO, -4, 4},  // SetVerbosity(-4) records 0
  };
  for (const PriorityCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "severity " << c.severity << " verbosity " << c.verbosity);
    ::testing::internal::CaptureStderr();
    {
      // The inner block ends the message, and so writes it, before the captured output is read.
      LogMessage message("host_sw/api/device.cc", 42, c.severity);
      if (c.verbosity != -1) message.SetVerbosity(c.verbosity);
      message.stream() << "hello " << 7;
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The directory part of the path is dropped, and the logger adds the newline itself.
    const std::string line = "device.cc:42 hello 7\n";
    // The text appears twice: first as the capture's echo of the Android entry, then as the
    // logger's own line. For WARNING this is "[android 5 native] device.cc:42 hello 7", then
    // "native : device.cc:42 hello 7".
    EXPECT_EQ(err, "[android " + std::to_string(c.priority) + " native] " + line + "native : " + line);
    // Taking the entries also empties the capture, so the next row again expects exactly one.
    EXPECT_EQ(TakeAndroidLog(), (std::vector<AndroidLogEntry>{{c.priority, "native", line}}));
  }
}

// Reads the record while the message is still being built. Severity 11 is already stored as ERROR
// at that point, and verbosity stays -1 until SetVerbosity is called.
TEST_F(LoggingTest, RecordCarriesNormalisedSeverityBaseNameAndVerbosity) {
  LogMessage message("a/b/c.cc", 9, 11);
  message.SetVerbosity(3);
  EXPECT_EQ(message.record().severity, ERROR);
  EXPECT_STREQ(message.record().base_name, "c.cc");
  EXPECT_STREQ(message.record().full_path, "a/b/c.cc");
  EXPECT_EQ(message.record().verbosity, 3);
  LogMessage plain("noslash.cc", 1, INFO);
  EXPECT_STREQ(plain.record().base_name, "noslash.cc");
  EXPECT_EQ(plain.record().verbosity, -1);
}

TEST_F(LoggingTest, SeverityNames) {
  EXPECT_STREQ(LogSeverityName(INFO), "INFO");
  EXPECT_STREQ(LogSeverityName(WARNING), "WARNING");
  EXPECT_STREQ(LogSeverityName(ERROR), "ERROR");
  EXPECT_STREQ(LogSeverityName(FATAL), "FATAL");
  // Names are looked up without the normalising that LogMessage does: a number outside the four
  // severities gives "UNKNOWN", not the nearest usable severity.
  EXPECT_STREQ(LogSeverityName(4), "UNKNOWN");
  EXPECT_STREQ(LogSeverityName(-1), "UNKNOWN");
}

TEST_F(LoggingTest, StatementFormsWriteSourceBaseNameLineAndText) {
  std::vector<std::string> lines;
  {
    // Must stay directly above the LOG statement, because __LINE__ + 1 stands for the next source
    // line. Even a comment between the two breaks the expected text.
    const int line = __LINE__ + 1;
    LOG(WARNING) << "hex " << std::hex << 255 << " oct " << std::oct << 8;
    // The statement sets just the number base; the "0x" and the leading "0" come from the
    // message's stream, which shows the base by default.
    lines.push_back("logging_test.cc:" + std::to_string(line) + " hex 0xff oct 010\n");
  }
  {
    const int line = __LINE__ + 1;
    VLOG(0) << "verbose zero";
    lines.push_back("logging_test.cc:" + std::to_string(line) + " verbose zero\n");
  }
  VLOG(1) << "not written: verbose level 1 is off by default";
  const auto entries = TakeAndroidLog();
  // ASSERT rather than EXPECT, since indexing the entries below needs both of them to exist.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (AndroidLogEntry{5, "native", lines[0]}));
  EXPECT_EQ(entries[1], (AndroidLogEntry{4, "native", lines[1]}));
}

TEST_F(LoggingTest, ErrnoIsPreservedAndCanBeAppended) {
  errno = ENOENT;
  LOG(INFO) << "plain";
  EXPECT_EQ(errno, ENOENT);
  {
    // The constructor saves errno, here still ENOENT, and the end of the block puts it back over
    // the EINVAL set in between.
    LogMessage message("x.cc", 5, ERROR);
    errno = EINVAL;  // a call inside the statement changes errno; the saved one is reported
    // Called before "open" is streamed, yet the description ends up after it: the call marks the
    // message, and the error text is added when the message is finished.
    message.AppendErrno();
    message.stream() << "open";
  }
  EXPECT_EQ(errno, ENOENT);
  const auto entries = TakeAndroidLog();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].text, "x.cc:5 open: No such file or directory [2]\n");
}

TEST_F(LoggingTest, DestinationsCaptureTheText) {
  // With a vector as destination the bare text, without prefix or newline, goes to the list in
  // place of both outputs.
  std::vector<std::string> list;
  ::testing::internal::CaptureStderr();
  { LogMessage(__FILE__, __LINE__, ERROR, &list).stream() << "to the list"; }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(TakeAndroidLog().empty());
  EXPECT_EQ(list, std::vector<std::string>{"to the list"});

  // With a string as destination the text is copied there and the message is still logged as
  // usual.
  std::string copy;
  { LogMessage("y.cc", 3, INFO, &copy).stream() << "copied"; }
  EXPECT_EQ(copy, "copied");
  EXPECT_EQ(TakeAndroidLog(), (std::vector<AndroidLogEntry>{{4, "native", "y.cc:3 copied\n"}}));
}

// Printable characters are shown in quotes and others as "char value N". Character 200 must print
// as 200 whether or not char is signed, and a null pointer prints as the word nullptr.
TEST_F(LoggingTest, CheckOpValuesPrint) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The failure texts are built for a process that is about to end; here they are freed.
  auto text = [](std::string* built) { return *std::unique_ptr<std::string>(built); };
  int value = 5;
  const Case cases[] = {
      {text(BuildCheckOpText(3, 4, "x == y")), "x == y (3 vs. 4)"},
      {text(BuildCheckOpText('A', static_cast<char>(10), "a == b")), "a == b ('A' vs. char value 10)"},
      {text(BuildCheckOpText(static_cast<char>(200), static_cast<unsigned char>(' '), "c != d")),
       "c != d (char value 200 vs. ' ')"},
      {text(BuildCheckOpText(&value, nullptr, "p == nullptr")),
       "p == nullptr (" + (std::ostringstream() << &value).str() + " vs. nullptr)"},
      {text(BuildCheckOpText(2.5, -1L, "d < l")), "d < l (2.5 vs. -1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
  // The expected pointer text is built at run time by the same kind of stream, so this separately
  // pins its hexadecimal form. The index must follow the pointer row if the table is reordered.
  EXPECT_THAT(cases[3].text, HasSubstr("(0x"));
}

TEST_F(LoggingTest, PassingChecksWriteNothingAndEvaluateOperandsOnce) {
  int calls = 0;
  // Returns 1 to 7 over the seven checks below, whose bounds depend on that order: CHECK_LE sees 5
  // and CHECK_GE sees 7, their equal cases. An operand evaluated twice would shift the later
  // values and the final count.
  auto next = [&calls] { return ++calls; };
  CHECK(next() == 1);
  CHECK_EQ(next(), 2);
  CHECK_NE(next(), 0);
  CHECK_LT(next(), 5);
  CHECK_LE(next(), 5);
  CHECK_GT(next(), 5);
  CHECK_GE(next(), 7);
  int x = 1;
  EXPECT_EQ(CHECK_NOTNULL(&x), &x);
  EXPECT_EQ(calls, 7);
  EXPECT_TRUE(TakeAndroidLog().empty());
}

// The full standard-error output of a dying statement: the Android entries as the capture echoes
// them, the standard-error line, then the Android "terminating." entry.
std::string FatalOutput(const std::string& line) {
  // The argument must end with its newline. It occurs twice, whereas "terminating." goes to the
  // Android log alone and has no "native : " counterpart.
  return "[android 7 native] " + line + "native : " + line + "[android 7 native] terminating.\n";
}

TEST_F(LoggingTest, FatalMessagesAbortAfterBothOutputs) {
  const int line = __LINE__ + 1;
  EXPECT_EXIT(LOG(FATAL) << "the end", ::testing::KilledBySignal(SIGABRT),
              ExactRegex(FatalOutput("logging_test.cc:" + std::to_string(line) + " the end\n")));
  // The child aborts at the closing brace, where m is destroyed, so the text streamed before it is
  // part of the output.
  EXPECT_EXIT({ LogMessage m("z.cc", 8, FATAL); m.stream() << "plain fatal"; },
              ::testing::KilledBySignal(SIGABRT), ExactRegex(FatalOutput("z.cc:8 plain fatal\n")));
}

// A destination list silences a fatal message completely, including the "terminating." entry, but
// does not stop the abort.
TEST_F(LoggingTest, FatalToADestinationListStillAborts) {
  std::vector<std::string> list;
  EXPECT_EXIT({ LogMessage m("z.cc", 8, FATAL, &list); m.stream() << "quiet"; },
              ::testing::KilledBySignal(SIGABRT), "^$");
}

TEST_F(LoggingTest, FailedChecksWriteTheirExactText) {
  int x = 3, y = 4;
  const char* null_pointer = nullptr;
  const std::string file = "logging_test.cc:";
  // Reassigned directly above each dying statement below; keep every such pair adjacent.
  int line = __LINE__ + 1;
  EXPECT_EXIT(CHECK(x == y) << "more", ::testing::KilledBySignal(SIGABRT),
              ExactRegex(FatalOutput(file + std::to_string(line) + " Check failed: x == y more\n")));
  line = __LINE__ + 1;
  EXPECT_EXIT(CHECK_EQ(x, y) << "why", ::testing::KilledBySignal(SIGABRT),
              ExactRegex(FatalOutput(file + std::to_string(line) +
                                     " Check failed: x == y (3 vs. 4) why\n")));
  // With nothing streamed after the check, the blank that separates the values from the caller's
  // text remains before the newline.
  line = __LINE__ + 1;
  EXPECT_EXIT(CHECK_GT(x, y), ::testing::KilledBySignal(SIGABRT),
              ExactRegex(FatalOutput(file + std::to_string(line) + " Check failed: x > y (3 vs. 4) \n")));
  line = __LINE__ + 1;
  EXPECT_EXIT(CHECK_NOTNULL(null_pointer), ::testing::KilledBySignal(SIGABRT),
              ExactRegex(FatalOutput(file + std::to_string(line) +
                                     " Check failed: 'null_pointer' Must be non-null\n")));
  // The two null checks differ in wording, "non-null" and "non NULL", and both quote the argument
  // as written in the source.
  line = __LINE__ + 1;
  EXPECT_EXIT(CHECK_NOTNULL_NONNULL(null_pointer), ::testing::KilledBySignal(SIGABRT),
              ExactRegex(FatalOutput(file + std::to_string(line) +
                                     " Check failed: 'null_pointer' Must be non NULL\n")));
}

// Gives all threads one shared LOG_FIRST_N statement and thus one shared count. The allowance is
// used up after three calls, so a second test needs its own function.
void LogFirstThreeTimes() { LOG_FIRST_N(INFO, 3) << "first"; }

TEST_F(LoggingTest, LogFirstNLetsExactlyNThroughAcrossThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) LogFirstThreeTimes();
    });
  }
  // Joining first ensures that all 1600 calls have finished before the entries are counted.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(TakeAndroidLog().size(), 3u);

  std::atomic<int> counter{0};
  EXPECT_TRUE(LogFirstN(&counter, 2));
  EXPECT_TRUE(LogFirstN(&counter, 2));
  EXPECT_FALSE(LogFirstN(&counter, 2));
  // The refused third call leaves the counter at the limit. A counter that kept rising could wrap
  // round and let messages through again.
  EXPECT_EQ(counter.load(), 2);
}

TEST_F(LoggingTest, StrErrorDescribesAndKeepsErrno) {
  // EAGAIN differs from both codes asked for, so a lookup that left its own code in errno would be
  // noticed.
  errno = EAGAIN;
  EXPECT_EQ(StrError(ENOENT), "No such file or directory");
  EXPECT_EQ(StrError(123456), "Unknown error 123456");
  EXPECT_EQ(errno, EAGAIN);
}

// Severities outside the range are normalised as in LogMessage: 7 becomes ERROR (priority 6) and
// -1 becomes INFO (priority 4).
TEST_F(LoggingTest, InternalMessagesAreOrdinaryLines) {
  LogInternalMessage(7, "third_party/x/y.cc", 3, "internal");
  LogInternalMessage(-1, "y.cc", 4, "low");
  EXPECT_EQ(TakeAndroidLog(), (std::vector<AndroidLogEntry>{{6, "native", "y.cc:3 internal\n"},
                                                            {4, "native", "y.cc:4 low\n"}}));
}

TEST(RawLogPrefixTest, FormatsTheRawPrefix) {
  char buffer[128];
  char* position = buffer;
  int size = sizeof(buffer);
  const struct timeval now = {1700000000, 500000};
  const std::string expected = "I0000 00:00:1700000000.500000    1234 file.cc:7] RAW: ";
  // The call returns the prefix length, moves the position forward by it and reduces the remaining
  // size by the same amount, so a following writer can continue in the buffer.
  EXPECT_EQ(FormatRawLogPrefix('I', now, 1234, "some\\dir/file.cc", 7, &position, &size),
            static_cast<int>(expected.size()));
  EXPECT_EQ(std::string(buffer, position), expected);
  EXPECT_EQ(size, static_cast<int>(sizeof(buffer) - expected.size()));

  // Too little room: the buffer position and size stay as they were.
  char small[16];
  // Sixteen bytes cannot hold the prefix: "W0000 00:00:1700000000" alone takes 22.
  position = small;
  size = sizeof(small);
  FormatRawLogPrefix('W', now, 1, "a.cc", 1, &position, &size);
  EXPECT_EQ(position, small);
  EXPECT_EQ(size, 16);
}

// Goes through Abseil's own macro to show that its raw messages use this prefix. Time, thread and
// source line vary, so just their shape is matched.
TEST(RawLogPrefixTest, AbseilRawMessagesCarryThePrefix) {
  ::testing::internal::CaptureStderr();
  ABSL_RAW_LOG(WARNING, "raw %d", 5);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::MatchesRegex("W0000 00:00:[0-9]+\\.[0-9]{6} +[0-9]+ logging_test\\.cc:[0-9]+\\] RAW: raw 5\n"));
}

// Copies out what it needs during delivery, so the test can compare it after removal. The vectors
// have no lock; log from one thread while it is registered.
class RecordingListener : public LogListener {
 public:
  void Deliver(const LogRecord& record) override {
    texts.emplace_back(record.text);
    severities.push_back(record.severity);
    // A sink that logs must not re-enter the sinks.
    LOG(INFO) << "from the sink";
  }
  void WaitUntilDelivered() override { ++waits; }
  std::vector<std::string> texts;
  std::vector<int> severities;
  int waits = 0;
};

TEST_F(LoggingTest, ListenersReceiveEveryLoggedMessageOnce) {
  RecordingListener listener;
  // The listener lives on the stack and must be removed before the test returns, so keep anything
  // that can return early, such as ASSERT, out of the stretch up to the removal.
  AddLogListener(&listener);
  LOG(ERROR) << "to the sinks";
  std::vector<std::string> list;
  { LogMessage("q.cc", 1, INFO, &list).stream() << "not logged"; }
  RemoveLogListener(&listener);
  LOG(INFO) << "after removal";
  EXPECT_EQ(listener.texts, std::vector<std::string>{"to the sinks"});
  EXPECT_EQ(listener.severities, std::vector<int>{ERROR});
  // Neither the sink's own line nor the message sent to the list causes another wait.
  EXPECT_EQ(listener.waits, 1);
  EXPECT_EQ(TakeAndroidLog().size(), 3u);  // the message, the sink's own line, the last one
}

}  // namespace
}  // namespace base_logging
