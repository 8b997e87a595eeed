// The command processor's logging: line formats on standard error and in the Android log, severity
// clamping, the minimum level, the counters, re-entry from a sink, the fatal path, RAW lines and
// Abseil's internal messages.
#include "ipu/command/base/logging.h"

#include <cxxabi.h>
#include <errno.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/command/base/testing/log_lines.h"

namespace base_logging {
namespace {

using base_testing::AndroidLogEntry;
using cmdrunner_testing::LogLine;
using cmdrunner_testing::LogLinePattern;
using cmdrunner_testing::ParseLogLines;

// The minimum level is shared by the whole process, so it's reset both before and after a test.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    base_testing::InstallAndroidLogCapture();
    base_testing::TakeAndroidLog();
    SetMinLogLevel(0);
  }
  void TearDown() override { SetMinLogLevel(0); }
};

// What one logging statement wrote: its standard-error log lines and Android log entries.
struct Written {
  std::string stderr_text;
  std::vector<LogLine> lines;
  std::vector<AndroidLogEntry> android;
};

// Runs the statement with standard error redirected, then drains the Android log. The message must
// be finished inside the statement, since its text is written when the message object is
// destroyed.
template <typename F>
Written Capture(F statement) {
  ::testing::internal::CaptureStderr();
  statement();
  Written written;
  written.stderr_text = ::testing::internal::GetCapturedStderr();
  written.lines = ParseLogLines(written.stderr_text);
  written.android = base_testing::TakeAndroidLog();
  return written;
}

TEST_F(LoggingTest, LineFormatsBySeverity) {
  struct Case {
    int severity;       // as given at the site
    char letter;        // in the standard-error prefix
    int priority;       // of the Android entry
  };
  // Severity 7 lies above the known range and comes out as ERROR, not FATAL, so the process goes
  // on; -1 comes out as INFO.
  const Case cases[] = {
      {INFO, 'I', 4}, {WARNING, 'W', 5}, {ERROR, 'E', 6}, {7, 'E', 6}, {-1, 'I', 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.severity);
    int line = 0;
    time_t before = time(nullptr);
    Written w = Capture([&] {
      line = __LINE__ + 1;
      LogMessage("some/dir/logging_test.cc", line, c.severity).stream() << "value " << 42;
    });
    ASSERT_EQ(w.lines.size(), 1u) << w.stderr_text;
    const LogLine& l = w.lines[0];
    EXPECT_EQ(l.severity, c.letter);
    EXPECT_EQ(l.file, "logging_test.cc");
    EXPECT_EQ(l.line, line);
    EXPECT_EQ(l.text, "value 42");
    struct tm t;
    localtime_r(&before, &t);
    EXPECT_EQ(l.month, t.tm_mon + 1);
    EXPECT_EQ(l.day, t.tm_mday);
    EXPECT_EQ(l.thread_field.size(), 7u);
    EXPECT_EQ(std::stol(l.thread_field), syscall(SYS_gettid));
    ASSERT_EQ(w.android.size(), 1u);
    EXPECT_EQ(w.android[0], (AndroidLogEntry{c.priority, "native",
                                             "logging_test.cc:" + std::to_string(line) + " value 42\n"}));
  }
}

// VLOG tests its level before it writes, while a VerboseLogMessage built by hand skips that test.
// This is how levels 1 and 5 reach the log here, with priorities 3 and 2.
TEST_F(LoggingTest, VerboseMessagesFollowTheGlobalLevel) {
  Written on = Capture([] { VLOG(0) << "level zero"; });
  ASSERT_EQ(on.lines.size(), 1u);
  EXPECT_EQ(on.lines[0].severity, 'I');
  EXPECT_EQ(on.lines[0].text, "level zero");
  ASSERT_EQ(on.android.size(), 1u);
  EXPECT_EQ(on.android[0].priority, 4);

  Written off = Capture([] { VLOG(1) << "level one"; });
  EXPECT_EQ(off.stderr_text, "");
  EXPECT_TRUE(off.android.empty());

  // A verbose message that does get written is reported by its level.
  Written debug = Capture([] { VerboseLogMessage(__FILE__, __LINE__, 1).stream() << "debug"; });
  ASSERT_EQ(debug.android.size(), 1u);
  EXPECT_EQ(debug.android[0].priority, 3);
  Written verbose = Capture([] { VerboseLogMessage(__FILE__, __LINE__, 5).stream() << "v"; });
  ASSERT_EQ(verbose.android.size(), 1u);
  EXPECT_EQ(verbose.android[0].priority, 2);
}

// The counters run for the whole process, so the test compares values from before and after
// instead of absolute ones.
TEST_F(LoggingTest, CountersAddMessagesAndStandardErrorBytes) {
  const LogCounts before = GetLogCounts(WARNING);
  Written w = Capture([] { LOG(WARNING) << "counted"; });
  const LogCounts after = GetLogCounts(WARNING);
  EXPECT_EQ(after.messages, before.messages + 1);
  // The Android capture echoes its entries to standard error too; only the log line counts.
  ASSERT_EQ(w.lines.size(), 1u);
  // The echoed Android entry holds no capital W, so the first one opens the log line. The 8 added
  // below is the length of "counted" and its newline.
  const size_t line_start = w.stderr_text.find("W");
  const size_t line_end = w.stderr_text.find("counted\n", line_start) + 8;
  EXPECT_EQ(after.stderr_bytes - before.stderr_bytes, static_cast<int64_t>(line_end - line_start));
}

TEST_F(LoggingTest, MessagesBelowTheMinimumLevelLeaveNoTrace) {
  // INFO and WARNING lie below ERROR and are dropped without being counted; ERROR itself passes,
  // since only lower severities are dropped.
  SetMinLogLevel(ERROR);
  const LogCounts info = GetLogCounts(INFO);
  const LogCounts warning = GetLogCounts(WARNING);
  Written w = Capture([] {
    LOG(INFO) << "dropped";
    LOG(WARNING) << "dropped too";
  });
  EXPECT_EQ(w.stderr_text, "");
  EXPECT_TRUE(w.android.empty());
  EXPECT_EQ(GetLogCounts(INFO).messages, info.messages);
  EXPECT_EQ(GetLogCounts(WARNING).messages, warning.messages);
  EXPECT_EQ(GetLogCounts(WARNING).stderr_bytes, warning.stderr_bytes);

  Written kept = Capture([] { LOG(ERROR) << "kept"; });
  ASSERT_EQ(kept.lines.size(), 1u);
  EXPECT_EQ(kept.lines[0].text, "kept");
}

// A sink that logs while it receives a message.
class LoggingSink : public LogListener {
 public:
  // The inner LOG runs while the outer message is still being delivered. Were it delivered to
  // sinks too, this method would call itself without end.
  void Deliver(const LogRecord& record) override {
    received.push_back(std::string(record.text));
    LOG(INFO) << "from the sink";
  }
  void WaitUntilDelivered() override {}
  std::vector<std::string> received;
};

TEST_F(LoggingTest, MessageFromInsideASinkIsWrittenBareAndNotSentAgain) {
  LoggingSink sink;
  AddLogListener(&sink);
  const LogCounts before = GetLogCounts(INFO);
  Written w = Capture([] { LOG(INFO) << "outer"; });
  // The sink lives on this stack and is registered by address, so it must be removed before the
  // test returns.
  RemoveLogListener(&sink);

  EXPECT_THAT(sink.received, ::testing::ElementsAre("outer"));
  ASSERT_EQ(w.lines.size(), 2u);
  EXPECT_EQ(w.lines[0].text, "outer");
  EXPECT_EQ(w.lines[1].text, "from the sink");
  EXPECT_THAT(w.stderr_text, ::testing::HasSubstr("\nfrom the sink\n"));
  EXPECT_EQ(GetLogCounts(INFO).messages, before.messages + 1);
}

TEST_F(LoggingTest, StreamFormsAndErrno) {
  // The message stream writes bool as a word and shows the number base, where a plain ostream
  // would give "1 ff".
  Written w = Capture([] { LOG(INFO) << true << " " << std::hex << 255; });
  ASSERT_EQ(w.lines.size(), 1u);
  EXPECT_EQ(w.lines[0].text, "true 0xff");

  errno = ENOENT;
  Written appended = Capture([] {
    LogMessage message(__FILE__, __LINE__, ERROR);
    errno = EIO;  // changed after construction: the saved value is reported and restored
    // Called before "open" is streamed, yet the error text ends the line: it is added when the
    // message is finished, not here.
    message.AppendErrno();
    message.stream() << "open";
  });
  ASSERT_EQ(appended.lines.size(), 1u);
  EXPECT_EQ(appended.lines[0].text, "open: No such file or directory [2]");
  EXPECT_EQ(errno, ENOENT);

  EXPECT_EQ(StrError(ENOENT), "No such file or directory");
  EXPECT_EQ(StrError(123456), "Unknown error 123456");
}

TEST_F(LoggingTest, RawLinesCarryTheDateAndTime) {
  int line = 0;
  time_t now = time(nullptr);
  ::testing::internal::CaptureStderr();
  // ABSL_RAW_LOG takes the line number from its own site, so it must stay directly below this
  // assignment.
  line = __LINE__ + 1;
  ABSL_RAW_LOG(WARNING, "raw %d", 5);
  const std::string output = ::testing::internal::GetCapturedStderr();
  struct tm t;
  localtime_r(&now, &t);
  char date[32];
  // On 5 March this gives "W0305 "; tm_mon counts from 0, hence the 1 added.
  snprintf(date, sizeof(date), "W%02d%02d ", t.tm_mon + 1, t.tm_mday);
  EXPECT_EQ(output.rfind(date, 0), 0u) << output;
  EXPECT_THAT(output, ::testing::EndsWith(" logging_test.cc:" + std::to_string(line) +
                                          "] RAW: raw 5\n"));
  EXPECT_THAT(output, ::testing::MatchesRegex(
                          "W[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} +[0-9]+ .*\n"));
}

TEST_F(LoggingTest, AbseilInternalMessagesKeepTheirFileAndLine) {
  Written w = Capture([] {
    absl::raw_logging_internal::internal_log_function(absl::LogSeverity::kWarning,
                                                      "absl/some/internal.cc", 77, "inner note");
  });
  ASSERT_EQ(w.lines.size(), 1u);
  EXPECT_EQ(w.lines[0].severity, 'W');
  EXPECT_EQ(w.lines[0].file, "internal.cc");
  EXPECT_EQ(w.lines[0].line, 77);
  EXPECT_EQ(w.lines[0].text, "inner note");
  ASSERT_EQ(w.android.size(), 1u);
  EXPECT_EQ(w.android[0].text, "internal.cc:77 inner note\n");
}

// Holds in this process because the FATAL messages of these tests are raised inside EXPECT_DEATH,
// which runs them in a child process.
TEST_F(LoggingTest, ProcessExitingFlagIsUnsetUntilAFatalMessage) {
  EXPECT_FALSE(IsProcessExiting());
  EXPECT_STREQ(FirstFatalMessage(), "");
}

TEST_F(LoggingTest, FatalMessageWritesTheLineTheStackAndAborts) {
  // The pattern fixes the order: both Android entries, the standard-error line, then the stack
  // header and its first frame. The (.|\n)* parts let other output stand between.
  EXPECT_DEATH(
      {
        base_testing::InstallAndroidLogCapture();
        LOG(FATAL) << "boom";
      },
      "\\[android 7 native\\] logging_test\\.cc:[0-9]+ boom\n(.|\n)*"
      "\\[android 7 native\\] terminating\\.\n(.|\n)*" +
          LogLinePattern('F', "logging_test.cc", "boom") +
          "\\*\\*\\* Check failure stack trace: \\*\\*\\*\n    @ ");
}

TEST_F(LoggingTest, CheckFormsBuildTheirTexts) {
  EXPECT_DEATH(CHECK(1 + 1 == 3) << "arithmetic",
               LogLinePattern('F', "logging_test.cc", "Check failed: 1 + 1 == 3 arithmetic"));
  const int two = 2;
  // CHECK_EQ adds the values to the source text: "two" stays a name in the first part and shows as
  // 2 in the brackets.
  EXPECT_DEATH(CHECK_EQ(1, two) << "extra",
               LogLinePattern('F', "logging_test.cc", "Check failed: 1 == two (1 vs. 2) extra"));
  const char* nothing = nullptr;
  EXPECT_DEATH(CHECK_NOTNULL(nothing),
               LogLinePattern('F', "logging_test.cc", "Check failed: 'nothing' Must be non-null"));
  // A message built as FATAL at any site aborts after it is written.
  EXPECT_DEATH(LogMessage(__FILE__, __LINE__, FATAL).stream() << "direct",
               LogLinePattern('F', "logging_test.cc", "direct"));
}

// Writes the first-fatal buffer between markers when a FATAL message reaches the sinks.
class FirstFatalProbe : public LogListener {
 public:
  // Runs after the text is stored but before the abort. The death test matches the child's
  // standard error, so the buffer is printed there.
  void Deliver(const LogRecord& record) override {
    if (record.severity != FATAL) return;
    const std::string text = std::string("<<") + FirstFatalMessage() + ">>\n";
    DebugWriteToStderr(text.c_str(), nullptr);
  }
  void WaitUntilDelivered() override {}
};

// Of 600 characters, 510 remain, and the newline follows the cut text too. Each statement runs in
// a child of its own, so the second one has its own first text and isn't shadowed by the long one.
TEST_F(LoggingTest, FirstFatalTextIsKeptUpTo510Characters) {
  EXPECT_DEATH(
      {
        static FirstFatalProbe probe;
        AddLogListener(&probe);
        LOG(FATAL) << std::string(600, 'x');
      },
      "<<x{510}\n>>\n");
  EXPECT_DEATH(
      {
        static FirstFatalProbe probe;
        AddLogListener(&probe);
        LOG(FATAL) << "short";
      },
      "<<short\n>>\n");
}

// The runtime's entry for a call of a pure virtual function is this library's handler.
TEST_F(LoggingTest, PureVirtualCallIsReported) {
  // A pure virtual function's table slot points to this entry, so calling it by name runs the
  // handler without needing a half-constructed object.
  EXPECT_DEATH(abi::__cxa_pure_virtual(), "RAW: Pure virtual function called!");
}

}  // namespace
}  // namespace base_logging
