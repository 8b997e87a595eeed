// The sensor log capture: decoding of log buffers, the Android log and capture-file lines, the drop
// reports, the rotation of the capture files and the capture time limit. Files and properties live under
// a temporary root.
#include "sensors/kelm/kelm_logger.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"
#include "platform/properties/properties.h"
#include "sensors/kelm/kelm_settings.h"
#include "sensors/kelm/kelm_test_root.h"

namespace {

namespace fs = std::filesystem;
using base_testing::AndroidLogEntry;
using base_testing::TakeAndroidLog;
using namespace std::chrono_literals;

// Runs the log capture against real files and properties under one temporary root and compares
// both of its outputs, the Android log lines and the text of the capture file. Buffer encodes
// entries as the sensor processor sends them, Indication wraps the bytes in a decoded record, and
// the handler's results are read back with TakeAndroidLog and ReadText. The fixture starts each
// test with no capture files and the capture off. The logger's state is global to the process, so
// the capture flag, the settings and the last drop total outlive a test unless something resets
// them.
constexpr int kVerbose = 2, kDebug = 3, kInfo = 4, kWarn = 5, kError = 6;

// The path root is read once per process: one root for every test of this binary.
const std::string& Root() { return kelm_testing::TestRoot(); }

// The three paths repeat the logger's fixed names under the test root, so a changed name in the
// logger shows up as a missing file here.
std::string LogFolder() { return Root() + "/data/vendor/sensors/log"; }
std::string LogPath() { return LogFolder() + "/sensor_log.txt"; }
std::string LastLogPath() { return LogFolder() + "/sensor_lastlog.txt"; }

// Gives an empty string for a missing file as well as for an empty one, so a comparison with ""
// does not tell the two apart.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// One entry of a log buffer.
struct Entry {
  uint32_t time;
  uint8_t source;
  uint8_t level;
  std::string text;
  // When false, the text's last byte is also the entry's last. At the end of a buffer the handler
  // overwrites that byte with its terminator.
  bool terminated = true;
};

// Packs the entries back to back as the handler parses them: time in four bytes, source, level,
// text, terminator. An entry takes 6 bytes plus its text plus the terminator, so "whole" takes 12.
std::vector<uint8_t> Buffer(const std::vector<Entry>& entries) {
  std::vector<uint8_t> bytes;
  for (const Entry& e : entries) {
    // Lowest byte first: 10000 is 0x2710 and becomes 10 27 00 00.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(e.time >> (8 * i)));
    bytes.push_back(e.source);
    bytes.push_back(e.level);
    bytes.insert(bytes.end(), e.text.begin(), e.text.end());
    if (e.terminated) bytes.push_back(0);
  }
  return bytes;
}

// Wraps at most KELM_DEBUG_LOG_MAX_LEN_V01 bytes, since the copy does not check the size. Zeroing
// the record leaves both counter flags off, so no drop report appears unless a test sets them.
kelm_debug_log_ind_msg_v01 Indication(const std::vector<uint8_t>& bytes) {
  kelm_debug_log_ind_msg_v01 ind;
  std::memset(&ind, 0, sizeof(ind));
  ind.log_len = static_cast<uint32_t>(bytes.size());
  if (!bytes.empty()) std::memcpy(ind.log, bytes.data(), bytes.size());
  return ind;
}

class KelmLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Root();
    fs::create_directories(LogFolder());
    fs::create_directories(Root() + "/props");
    // Removed before SetCapture runs, because its kelm_logger_init would otherwise rotate an
    // earlier test's capture file into this test.
    fs::remove(LogPath());
    fs::remove(LastLogPath());
    base_testing::InstallAndroidLogCapture();
    SetCapture("0", "0");
  }
  // Restores the default length of a capture second, which one test shortens and which would
  // otherwise carry over into later tests.
  void TearDown() override { kelm::SetSettings(kelm::Settings()); }

  // Sets both properties (null: unset) and starts a run of the capture.
  void SetCapture(const char* on, const char* time) {
    for (const auto& [key, value] : {std::pair{"persist.vendor.debug.kelm.logger", on},
                                     std::pair{"persist.vendor.debug.kelm.logger.time", time}}) {
      if (value == nullptr) {
        // Deleting the property's file under the root is how a test makes it unset, so that
        // property_get falls back to the logger's default "0".
        fs::remove(Root() + "/props/" + key);
      } else {
        ASSERT_EQ(property_set(key, value), 0);
      }
    }
    // Init rereads the properties and also rotates the files, so a capture file written before
    // this call is no longer at LogPath afterwards.
    kelm_logger_init();
    // Discards the lines the rotation logged, so that a test sees only what its own calls log.
    TakeAndroidLog();
  }
};

// android lists the expected log lines in order, the same with the capture on or off. file is the
// whole capture file with the capture on; with it off the file must read as empty.
struct DecodeCase {
  const char* name;
  std::vector<uint8_t> buffer;
  std::vector<AndroidLogEntry> android;
  std::string file;
};

std::vector<DecodeCase> DecodeCases() {
  std::vector<DecodeCase> cases;
  // Levels 0 to 3 map to priority 6 - level, so level 0 is an error. The time splits into 1234567
  // / 1000 = 1234 and the remainder 567.
  cases.push_back({"time format and error level",
                   Buffer({{1234567, 0, 0, "hello world"}}),
                   {{kError, "KELM", "@ 1234.567: hello world"}},
                   "E KELM\t:@ 1234.567:hello world\n"});
  // Seconds are padded with spaces to three places and milliseconds with zeros, so 5 prints as "
  // 0.005".
  cases.push_back({"small time, warning",
                   Buffer({{5, 1, 1, "vsc"}}),
                   {{kWarn, "VSC", "@   0.005: vsc"}},
                   "W VSC\t:@   0.005:vsc\n"});
  cases.push_back({"largest time, info",
                   Buffer({{0xFFFFFFFFu, 2, 2, "chre"}}),
                   {{kInfo, "CHRE", "@ 4294967.295: chre"}},
                   "I CHRE\t:@ 4294967.295:chre\n"});
  // Sources above 3 share the tag "KELM?" and levels above 3 are verbose. The last entry shows
  // that an empty text still produces a line.
  cases.push_back({"every source and level beyond the range",
                   Buffer({{1000, 3, 3, "wcd"}, {2001, 7, 4, "seven"}, {30, 200, 9, "two hundred"}, {0, 4, 255, ""}}),
                   {{kDebug, "SLPI_WCD", "@   1.000: wcd"},
                    {kVerbose, "KELM?", "@   2.001: seven"},
                    {kVerbose, "KELM?", "@   0.030: two hundred"},
                    {kVerbose, "KELM?", "@   0.000: "}},
                   "D SLPI_WCD\t:@   1.000:wcd\nV KELM?\t:@   2.001:seven\n"
                   "V KELM?\t:@   0.030:two hundred\nV KELM?\t:@   0.000:\n"});
  cases.push_back({"last text without terminator loses its last character",
                   Buffer({{1, 0, 2, "first"}, {2, 0, 2, "abc", false}}),
                   {{kInfo, "KELM", "@   0.001: first"}, {kInfo, "KELM", "@   0.002: ab"}},
                   "I KELM\t:@   0.001:first\nI KELM\t:@   0.002:ab\n"});
  {
    // An entry cut inside its header is not read.
    std::vector<uint8_t> b = Buffer({{7, 1, 2, "whole"}});
    // The first entry takes 12 bytes and these six make 18. Another entry needs at least 7 bytes,
    // and 12 + 7 = 19 is past the end, so parsing stops.
    b.insert(b.end(), {1, 2, 3, 4, 1, 2});
    cases.push_back({"entry cut after its header", b, {{kInfo, "VSC", "@   0.007: whole"}}, "I VSC\t:@   0.007:whole\n"});
  }
  {
    // The smallest entry ends the buffer: a header and the last byte, which becomes the terminator.
    std::vector<uint8_t> b = Buffer({{9, 2, 3, "x"}});
    // The first entry takes 8 bytes and 8 + 7 = 15 is exactly the length, so this one is still
    // read. The 'y' is overwritten, which leaves an empty text.
    b.insert(b.end(), {0x10, 0x27, 0, 0, 2, 3, 'y'});
    cases.push_back({"smallest entry ending the buffer", b,
                     {{kDebug, "CHRE", "@   0.009: x"}, {kDebug, "CHRE", "@  10.000: "}},
                     "D CHRE\t:@   0.009:x\nD CHRE\t:@  10.000:\n"});
  }
  cases.push_back({"buffer shorter than an entry", {1, 2, 3, 4, 0, 0}, {}, ""});
  // Length 0 must return before the terminator is written, as there is no last byte to write it
  // to.
  cases.push_back({"empty buffer", {}, {}, ""});
  {
    // A text that fills the whole buffer up to its last byte: whole in the file, cut to liblog's
    // 1023 characters in the Android log.
    const std::string big(KELM_DEBUG_LOG_MAX_LEN_V01 - 6, 'z');
    // The 6-byte header and 4090 letters fill all 4096 bytes. The last letter gives way to the
    // terminator, which leaves 4089.
    const std::string expected = big.substr(0, big.size() - 1);
    cases.push_back({"text filling the whole buffer", Buffer({{42, 0, 1, big, false}}),
                     {{kWarn, "KELM", ("@   0.042: " + expected).substr(0, 1023)}}, "W KELM\t:@   0.042:" + expected + "\n"});
  }
  return cases;
}

TEST_F(KelmLoggerTest, LogBuffersReachTheAndroidLogAndTheCaptureFileOnlyWhenOn) {
  for (const bool capture : {true, false}) {
    for (const DecodeCase& c : DecodeCases()) {
      SCOPED_TRACE(std::string(c.name) + (capture ? " (capture on)" : " (capture off)"));
      fs::remove(LogPath());
      SetCapture(capture ? "1" : "0", "0");
      kelm_debug_log_ind_msg_v01 ind = Indication(c.buffer);
      kelm_logger_handle_log_ind(&ind);
      EXPECT_EQ(TakeAndroidLog(), c.android);
      EXPECT_EQ(ReadText(LogPath()), capture ? c.file : "");
      // The handler terminates the log buffer in place but must leave the record's length as it
      // was.
      EXPECT_EQ(ind.log_len, c.buffer.size());
    }
  }
}

TEST_F(KelmLoggerTest, LengthBeyondTheBufferIsRefused) {
  SetCapture("1", "0");
  kelm_debug_log_ind_msg_v01 ind = Indication(Buffer({{1, 0, 0, "never"}}));
  // One more than the buffer holds, the smallest length that must be refused.
  ind.log_len = KELM_DEBUG_LOG_MAX_LEN_V01 + 1;
  ind.total_dropped_valid = 1;  // the drop counter is the byte right after the buffer
  ind.total_dropped = 0xAAAAAAAA;
  kelm_logger_handle_log_ind(&ind);
  EXPECT_EQ(TakeAndroidLog(),
            (std::vector<AndroidLogEntry>{{kError, "KELM", "Log indication length 4097 exceeds the log buffer; dropped"}}));
  // A terminator written at log[4096] would land on this flag and clear it, so the 1 shows that
  // nothing was written past the buffer.
  EXPECT_EQ(ind.total_dropped_valid, 1);
  EXPECT_EQ(ind.total_dropped, 0xAAAAAAAAu);
  EXPECT_EQ(ReadText(LogPath()), "");
}

TEST_F(KelmLoggerTest, DropReportsCarryRunningTotalsAndRates) {
  struct Counters {
    bool dropped_valid, messages_valid;
    uint32_t dropped, messages;
    const char* line;  // null: no report
  };
  // The rows build on each other through the logger's stored total, which must still be 0 at the
  // first row; the other tests leave it alone because none sets both flags. A row with only one
  // flag neither reports nor moves the total. It therefore stays at 15, and the later 3 gives 3 -
  // 15 = -12, which wraps to 4294967284. A message count of 0 gives rate 0 instead of a division
  // by zero.
  const Counters sequence[] = {
      {true, true, 0, 0, "0 messages dropped since last flush (0 total dropped, drop rate = 0.0000)"},
      {true, true, 10, 1000, "10 messages dropped since last flush (10 total dropped, drop rate = 0.0100)"},
      {true, true, 15, 2000, "5 messages dropped since last flush (15 total dropped, drop rate = 0.0075)"},
      {true, false, 90, 0, nullptr},
      {false, true, 90, 3000, nullptr},
      // The counter went back (the processor restarted): the difference wraps as the processor's counters do.
      {true, true, 3, 0, "4294967284 messages dropped since last flush (3 total dropped, drop rate = 0.0000)"},
      {true, true, 20, 100, "17 messages dropped since last flush (20 total dropped, drop rate = 0.2000)"},
  };
  for (const Counters& c : sequence) {
    kelm_debug_log_ind_msg_v01 ind = Indication({});
    ind.total_dropped_valid = c.dropped_valid;
    ind.total_dropped = c.dropped;
    ind.total_messages_valid = c.messages_valid;
    ind.total_messages = c.messages;
    kelm_logger_handle_log_ind(&ind);
    std::vector<AndroidLogEntry> expected;
    if (c.line != nullptr) expected.push_back({kDebug, "KELM", c.line});
    EXPECT_EQ(TakeAndroidLog(), expected) << c.dropped << "/" << c.messages;
  }
}

TEST_F(KelmLoggerTest, CaptureIsOnOnlyForTheValueOne) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"true", false}, {"01", false}, {"", false}, {nullptr, false}, {"0", false}};
  // The property is compared as text, so "01" does not count as 1 and "true" does not switch the
  // capture on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    fs::remove(LogPath());
    SetCapture(c.value, "0");
    EXPECT_EQ(kelm::LoggerCaptureEnabled(), c.on);
    kelm_logger_store_log(kInfo, "TAG", 1500, "stored");
    EXPECT_EQ(ReadText(LogPath()), c.on ? "I TAG\t:@   1.500:stored\n" : "");
  }
}

TEST_F(KelmLoggerTest, RotationKeepsExactlyOneEarlierRun) {
  for (const char* capture : {"1", "0"}) {
    SCOPED_TRACE(capture);
    WriteText(LastLogPath(), "two runs ago\n");
    WriteText(LogPath(), "last run\n");
    // Sets the property and calls init directly, since SetCapture would throw away the rotation's
    // log lines checked below. Both values are tried because the rotation does not depend on the
    // capture being on.
    ASSERT_EQ(property_set("persist.vendor.debug.kelm.logger", capture), 0);
    kelm_logger_init();
    EXPECT_EQ(TakeAndroidLog(), (std::vector<AndroidLogEntry>{{kDebug, "KELM", "remove log file: Success"},
                                                              {kDebug, "KELM", "rename log file: Success"}}));
    EXPECT_EQ(ReadText(LastLogPath()), "last run\n");
    EXPECT_FALSE(fs::exists(LogPath()));

    // A run that captured nothing leaves no earlier run behind it.
    kelm_logger_init();
    EXPECT_EQ(TakeAndroidLog(), (std::vector<AndroidLogEntry>{{kDebug, "KELM", "remove log file: Success"},
                                                              {kDebug, "KELM", "Couldn't stat log file: No such file or directory"}}));
    EXPECT_FALSE(fs::exists(LastLogPath()));
    kelm_logger_init();
    // Only the first line is checked: with no earlier run left, the rotation's first stat fails
    // and there is nothing to remove.
    EXPECT_EQ(TakeAndroidLog()[0], (AndroidLogEntry{kDebug, "KELM", "Couldn't stat lastlog file: No such file or directory"}));
  }
}

TEST_F(KelmLoggerTest, CaptureTimeEndsFileLinesButNotAndroidLines) {
  kelm::Settings settings;
  settings.capture_second = 10ms;  // the property's 3 "seconds" end after 30 ms
  // Must come before SetCapture, because the timer reads the length of a second at the moment it
  // is armed.
  kelm::SetSettings(settings);
  SetCapture("1", "3");
  EXPECT_TRUE(kelm::LoggerCaptureEnabled());
  kelm_logger_store_log(kInfo, "EARLY", 1, "before");
  // The timer switches the capture off on a thread of its own, so the test polls the flag and
  // gives up after ten seconds instead of relying on an exact delay.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (kelm::LoggerCaptureEnabled() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(kelm::LoggerCaptureEnabled());

  kelm_logger_store_log(kInfo, "LATE", 2, "after");
  kelm_logger_store_see_log(kInfo, "LATE", "after %d", 3);
  kelm_debug_log_ind_msg_v01 ind = Indication(Buffer({{4, 0, 2, "still logged"}}));
  kelm_logger_handle_log_ind(&ind);
  // The two store calls above leave no Android line even while the capture is on; only the
  // indication's entries go to both places.
  EXPECT_EQ(TakeAndroidLog(), (std::vector<AndroidLogEntry>{{kInfo, "KELM", "@   0.004: still logged"}}));
  EXPECT_EQ(ReadText(LogPath()), "I EARLY\t:@   0.001:before\n");

  // Without a time limit the capture stays on.
  SetCapture("1", "not a number");
  // The text converts to 0, which arms no timer. The wait is longer than the 30 ms that a limit of
  // 3 would take with these settings.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(kelm::LoggerCaptureEnabled());
}

TEST_F(KelmLoggerTest, FormattedLinesCarryTheMonotonicTimeAndAreCut) {
  SetCapture("1", "0");
  timespec before, after;
  // The two readings bracket both calls, so the printed stamp must lie between them.
  clock_gettime(CLOCK_MONOTONIC, &before);
  kelm_logger_store_see_log(kWarn, "SEE", "value %d of %s", 7, "nine");
  kelm_logger_store_see_log(kError, "SEE", "%s", std::string(3000, 'q').c_str());
  clock_gettime(CLOCK_MONOTONIC, &after);
  const std::string text = ReadText(LogPath());
  const size_t first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  const std::string first = text.substr(0, first_end);
  ASSERT_EQ(first.rfind("W SEE\t:@ ", 0), 0u) << first;
  unsigned sec = 0, ms = 0;
  char rest[64] = {};
  // Starts after the nine characters of "W SEE\t:@ ". %u skips the padding spaces before the
  // seconds, and the width 63 leaves room for the terminator in rest.
  ASSERT_EQ(sscanf(first.c_str() + 9, "%u.%u:%63[^\n]", &sec, &ms, rest), 3);
  EXPECT_EQ(std::string(rest), "value 7 of nine");
  const uint64_t stamp = sec * 1000ull + ms;
  // The logger keeps the time as 32-bit milliseconds, so the clock readings are cut to 32 bits
  // before comparing.
  EXPECT_GE(stamp, (before.tv_sec * 1000ull + before.tv_nsec / 1000000) & 0xFFFFFFFFull);
  EXPECT_LE(stamp, (after.tv_sec * 1000ull + after.tv_nsec / 1000000) & 0xFFFFFFFFull);
  const std::string second = text.substr(first_end + 1);
  // Searching from position 8 passes the colon after the tab and finds the one behind the time
  // stamp. The 3000 letters are cut to 1023 by the logger's 1024-byte buffer with its terminator.
  EXPECT_EQ(second.substr(second.find(':', 8) + 1), std::string(1023, 'q') + "\n");
}

TEST_F(KelmLoggerTest, UnopenableCaptureFileLosesTheLineOnly) {
  SetCapture("1", "0");
  // Opening the capture file does not create its folder, so the next write fails and returns
  // without a line.
  fs::remove_all(LogFolder());
  kelm_logger_write_file(kInfo, "GONE", 1, "lost");
  fs::create_directories(LogFolder());
  // The file is opened anew for each line, so writing resumes as soon as the folder is back,
  // without another init.
  kelm_logger_write_file(kInfo, "BACK", 2, "kept");
  EXPECT_EQ(ReadText(LogPath()), "I BACK\t:@   0.002:kept\n");
}

}  // namespace
