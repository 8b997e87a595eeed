/*
 * Exercises the reading and writing of the LPDDR set point against plain files in a temporary
 * folder that takes the place of the file system root. A global environment creates the folder and
 * exports its path before the first test, because the root is fixed from its first use on. The
 * fixture then removes the sys tree and drains the captured log, so a test starts with no
 * attribute and no old messages. Tests that need the attribute create its folder first, then
 * compare the file's text and the logged errors after a call.
 */
#include "ipu/hal/clock_control.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "platform/path_root.h"

#include "platform/temp_folder.h"
namespace {

using base_testing::AndroidLogEntry;
using base_testing::TakeAndroidLog;

// The path root is read once per process: this binary points it at its own folder before any
// test runs.
class PathRootEnvironment : public ::testing::Environment {
 public:
  // A function-local static exists from its first use, so there is no dependence on the order of
  // static initialization. It stays empty until SetUp fills it.
  static std::string& Root() {
    static std::string root;
    return root;
  }
  void SetUp() override {
    std::string pattern_path = platform_testing::TempPath("clock_control_test.XXXXXX");
    char* pattern = pattern_path.data();
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and `pattern`
    // names the new folder afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Root() = pattern;
    setenv(platform::kPathRootVariable, pattern, 1);
    // Fails if the root was read before the variable was set; the tests would then work outside
    // this folder.
    ASSERT_EQ(platform::PathRoot(), Root());
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + Root() + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
};

// The initializer registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so it must not be deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PathRootEnvironment);

class ClockControlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { base_testing::InstallAndroidLogCapture(); }
  void SetUp() override {
    const std::string command = "rm -rf '" + Root() + "/sys'";
    ASSERT_EQ(system(command.c_str()), 0);
    // Discards what an earlier test left in the capture, so that TakeErrors returns only this
    // test's messages.
    TakeAndroidLog();
  }
  static const std::string& Root() { return PathRootEnvironment::Root(); }
  static std::string Attribute() { return Root() + kLpddrFrequencyAttribute; }
  static void MakeDriverFolder() {
    const std::string command = "mkdir -p '" + Root() + "/sys/kernel/qrh_freq_cool'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  static void WriteAttribute(const std::string& text) {
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // text is complete before the next call reads it.
    std::ofstream(Attribute()) << text;
  }
  static std::string ReadAttribute() {
    std::ifstream in(Attribute());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The ERROR messages logged since the last call, without their "clock_control.cc:<line> " prefix.
  static std::vector<std::string> TakeErrors() {
    std::vector<std::string> errors;
    const std::regex prefix("^clock_control\\.cc:[0-9]+ ");
    for (const AndroidLogEntry& entry : TakeAndroidLog()) {
      // 6 is Android's ERROR priority; an entry of another level fails the test but is still
      // returned.
      EXPECT_EQ(entry.priority, 6) << entry.text;
      EXPECT_TRUE(std::regex_search(entry.text, prefix)) << entry.text;
      std::string text = std::regex_replace(entry.text, prefix, "");
      if (!text.empty() && text.back() == '\n') text.pop_back();
      errors.push_back(text);
    }
    return errors;
  }
};

TEST_F(ClockControlTest, ReadsTheSetPointWord) {
  MakeDriverFolder();
  struct Case {
    const char* text;
    LpddrFrequency expected;
  } const cases[] = {
      {"FSP0", LpddrFrequency::FSP0},     {"FSP1\n", LpddrFrequency::FSP1},
      {"FSP2\n", LpddrFrequency::FSP2},   {"FSP3", LpddrFrequency::FSP3},
      {"  FSP2  \n", LpddrFrequency::FSP2}, {"FSP1 FSP3", LpddrFrequency::FSP1},
      {"fsp2\n", LpddrFrequency::UNKNOWN}, {"FSP\n", LpddrFrequency::UNKNOWN},
      {"FSP20\n", LpddrFrequency::UNKNOWN}, {"FSP2x", LpddrFrequency::UNKNOWN},
      {"FSP4", LpddrFrequency::UNKNOWN},  {"2", LpddrFrequency::UNKNOWN},
      {"", LpddrFrequency::UNKNOWN},
  };
  for (const Case& c : cases) {
    // Extraction skips leading blanks and stops at the next one, so "FSP1 FSP3" gives FSP1, while
    // "FSP20" is compared as a whole word and matches nothing.
    WriteAttribute(c.text);
    EXPECT_EQ(GetLpddrFrequency(), c.expected) << "'" << c.text << "'";
  }
  EXPECT_TRUE(TakeErrors().empty());
}

TEST_F(ClockControlTest, WritesTheDecimalLevel) {
  MakeDriverFolder();
  // The old text is longer than the new one, which shows that opening truncates: without that, "1"
  // would leave "1SP3" behind.
  WriteAttribute("FSP3\n");
  EXPECT_TRUE(SetLpddrFrequency(LpddrFrequency::FSP1));
  EXPECT_EQ(ReadAttribute(), "1");
  EXPECT_TRUE(SetLpddrFrequency(LpddrFrequency::FSP2));
  EXPECT_EQ(ReadAttribute(), "2");
  // Values outside the set points are written unchanged.
  EXPECT_TRUE(SetLpddrFrequency(static_cast<LpddrFrequency>(17)));
  EXPECT_EQ(ReadAttribute(), "17");
  EXPECT_TRUE(SetLpddrFrequency(static_cast<LpddrFrequency>(-2)));
  EXPECT_EQ(ReadAttribute(), "-2");
  EXPECT_TRUE(TakeErrors().empty());
}

TEST_F(ClockControlTest, RefusesUnknown) {
  MakeDriverFolder();
  WriteAttribute("FSP3\n");
  EXPECT_FALSE(SetLpddrFrequency(LpddrFrequency::UNKNOWN));
  // The unchanged text proves that UNKNOWN is refused before the file is opened, since opening
  // alone would empty it.
  EXPECT_EQ(ReadAttribute(), "FSP3\n");
  EXPECT_EQ(TakeErrors(), std::vector<std::string>{"Cannot set LPDDR frequency to UNKNOWN"});
}

TEST_F(ClockControlTest, WithoutTheDriver) {
  // The driver folder is not created here. An output stream can create a missing file but not a
  // missing folder, so the write fails at the open.
  EXPECT_EQ(GetLpddrFrequency(), LpddrFrequency::UNKNOWN);
  for (LpddrFrequency level : {LpddrFrequency::FSP0, LpddrFrequency::FSP3}) {
    EXPECT_FALSE(SetLpddrFrequency(level));
    EXPECT_EQ(TakeErrors(), std::vector<std::string>{"Cannot open " + Attribute()});
  }
}

TEST_F(ClockControlTest, WriteErrorAtCloseIsReported) {
  // A device that takes the open but refuses the text when it is flushed.
  MakeDriverFolder();
  // A single digit stays in the stream's buffer until close, where /dev/full answers ENOSPC; that
  // errno supplies the message text expected below.
  ASSERT_EQ(symlink("/dev/full", Attribute().c_str()), 0);
  EXPECT_FALSE(SetLpddrFrequency(LpddrFrequency::FSP2));
  EXPECT_EQ(TakeErrors(),
            std::vector<std::string>{"Cannot write " + Attribute() + ": No space left on device"});
}

}  // namespace
