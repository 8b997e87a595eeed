/*
 * Tests the writer of numbered program dumps and the process-wide debug output switch. Each dumper
 * test gets its own temporary folder, a program named "k" and a fake clock whose static state is
 * reset before the test. The dumps are judged by the file names and contents left in the folder,
 * and the timing by recorded log lines. The clock's step is 0 unless a test sets it, so elapsed
 * times are controlled by the test and not by the machine.
 */
#include "ipu/compiler/translation/translator.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/vlog_is_on.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/link/testing/log_recorder.h"

namespace translation {
namespace {

// A clock that steps by a fixed number of microseconds and counts its readings.
struct FakeClock {
  // The state is static because the dumper receives a plain function, which cannot carry an
  // object. Tests therefore share it and depend on the reset in SetUp.
  static int64_t now;
  static int64_t step;
  static int reads;
  // Returns the time before the step, so the first reading after a reset is the start value
  // itself.
  static int64_t Read() {
    ++reads;
    const int64_t reading = now;
    now += step;
    return reading;
  }
  static void Reset(int64_t start, int64_t step_us) {
    now = start;
    step = step_us;
    reads = 0;
  }
};
int64_t FakeClock::now = 0;
int64_t FakeClock::step = 0;
int FakeClock::reads = 0;

class PhaseDumperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "phase_dumper_XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // buffer.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    folder_ = pattern;
    program_.set_name("k");
    FakeClock::Reset(1000000, 0);
  }
  void TearDown() override {
    for (const std::string& name : Files()) {
      const std::string path = folder_ + "/" + name;
      // unlink does not remove a folder, so a failed unlink is followed by rmdir. This clears the
      // folder that one test puts in the place of a dump file.
      if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    }
    rmdir(folder_.c_str());
  }

  std::set<std::string> Files() const {
    std::set<std::string> names;
    DIR* dir = opendir(folder_.c_str());
    // A folder that cannot be opened counts as empty.
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
    return names;
  }

  std::string Read(const std::string& name) const {
    std::ifstream file(folder_ + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  TranslatorOptions Options(const std::string& dump_path) const {
    TranslatorOptions options;
    options.dump_path_ = dump_path;
    return options;
  }

  std::string folder_;
  Program program_;
};

TEST_F(PhaseDumperTest, EmptyDumpFolderWritesNothingAndReadsNoClock) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // The test moves into its own folder so that a file written under a relative name would appear
  // in the listing below.
  ASSERT_EQ(chdir(folder_.c_str()), 0);
  PhaseDumper dumper(program_, Options(""), &FakeClock::Read);
  dumper.DumpPhase("initial");
  dumper.DumpPhase("final");
  // The working directory is restored before the remaining expectations and before the folder is
  // removed.
  EXPECT_EQ(chdir(cwd), 0);
  EXPECT_FALSE(dumper.enabled());
  EXPECT_EQ(dumper.phase_number(), 0);
  EXPECT_EQ(FakeClock::reads, 0);
  EXPECT_TRUE(Files().empty());
  struct stat info;
  // An empty folder name joined with a slash would put the dump in the root folder, so that place
  // is checked too.
  EXPECT_NE(stat("/k_0000_initial.tmp.visa", &info), 0);
}

TEST_F(PhaseDumperTest, NumbersDumpsInOneSequenceWithTheProgramTextForm) {
  program_.set_type(PROGRAM_VISA);
  PhaseDumper dumper(program_, Options(folder_), &FakeClock::Read);
  EXPECT_TRUE(dumper.enabled());
  std::set<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    const std::string phase = i == 10 ? "lower_dump" : "phase" + std::to_string(i);
    dumper.DumpPhase(phase);
    char number[16];
    // Numbers start at 0 and are padded to at least four digits, so the dump with i equal to 10 is
    // named with 0010.
    snprintf(number, sizeof(number), "%04d", i);
    expected.insert(std::string("k_") + number + "_" + phase + ".tmp.visa");
  }
  EXPECT_EQ(dumper.phase_number(), 12);
  EXPECT_EQ(Files(), expected);
  // The eleventh dump.
  EXPECT_EQ(Files().count("k_0010_lower_dump.tmp.visa"), 1u);
  const std::string text = Read("k_0010_lower_dump.tmp.visa");
  // The file must hold exactly the text that ToString gives with the same two arguments.
  EXPECT_EQ(text, program_.ToString(false, true));
  EXPECT_NE(text.find("k"), std::string::npos);
}

TEST_F(PhaseDumperTest, EachDumpShowsTheProgramAsItIsThen) {
  PhaseDumper dumper(program_, Options(folder_), &FakeClock::Read);
  dumper.DumpPhase("before");
  const std::string before = program_.ToString(false, true);
  program_.set_name("k");
  // Only the program type changes between the dumps, which is enough to make the two texts differ.
  program_.set_type(PROGRAM_PISA);
  dumper.DumpPhase("after");
  EXPECT_EQ(Read("k_0000_before.tmp.visa"), before);
  EXPECT_EQ(Read("k_0001_after.tmp.visa"), program_.ToString(false, true));
  EXPECT_NE(before, program_.ToString(false, true));
}

TEST_F(PhaseDumperTest, FolderEndingInSlashAndNumbersBeyondFourDigits) {
  PhaseDumper dumper(program_, Options(folder_ + "/"), &FakeClock::Read);
  // 10001 dumps take the numbers 0 to 10000, so the last one is the first with five digits.
  for (int i = 0; i < 10001; ++i) dumper.DumpPhase("p");
  EXPECT_EQ(dumper.phase_number(), 10001);
  EXPECT_EQ(Files().count("k_0000_p.tmp.visa"), 1u);
  EXPECT_EQ(Files().count("k_9999_p.tmp.visa"), 1u);
  EXPECT_EQ(Files().count("k_10000_p.tmp.visa"), 1u);
}

TEST_F(PhaseDumperTest, SlashInTheProgramNameStaysInTheFolder) {
  program_.set_name("../escape/k");
  PhaseDumper dumper(program_, Options(folder_), &FakeClock::Read);
  dumper.DumpPhase("init");
  // Each slash of the program name becomes an underscore while the dots stay, so "../escape/k"
  // gives one file name inside the folder.
  EXPECT_EQ(Files(), std::set<std::string>{".._escape_k_0000_init.tmp.visa"});
}

TEST_F(PhaseDumperTest, UnwritableFilesAreSkippedSilentlyAndNumberingGoesOn) {
  // A folder sits where the first file would go; the second file is writable.
  ASSERT_EQ(mkdir((folder_ + "/k_0000_blocked.tmp.visa").c_str(), 0755), 0);
  oskel_testing::LogRecorder log;
  PhaseDumper dumper(program_, Options(folder_), &FakeClock::Read);
  dumper.DumpPhase("blocked");
  dumper.DumpPhase("open");
  EXPECT_EQ(dumper.phase_number(), 2);
  EXPECT_EQ(Files(), (std::set<std::string>{"k_0000_blocked.tmp.visa", "k_0001_open.tmp.visa"}));

  PhaseDumper missing(program_, Options(folder_ + "/no/such/folder"), &FakeClock::Read);
  // With a folder that does not exist no dump can be written, yet both calls are counted.
  missing.DumpPhase("a");
  missing.DumpPhase("b");
  EXPECT_EQ(missing.phase_number(), 2);
  // Lines of lower severity are allowed; only an ERROR line fails.
  for (const auto& line : log.Lines()) EXPECT_NE(line.severity, base_logging::ERROR) << line.text;
}

TEST_F(PhaseDumperTest, TimingLineAtVerboseLevelOneOnly) {
  // Readings: 1000000 at construction; each dump reads twice (elapsed, then the new start).
  FakeClock::Reset(1000000, 1500);
  base_logging::SetVerboseModuleLevel("translator", 0);
  {
    oskel_testing::LogRecorder log;
    PhaseDumper dumper(program_, Options(folder_), &FakeClock::Read);
    // At level 0 the dump must not log, whatever the clock says.
    dumper.DumpPhase("quiet");
    EXPECT_TRUE(log.Lines().empty());
  }
  base_logging::SetVerboseModuleLevel("translator", 1);
  FakeClock::Reset(1000000, 1500);
  oskel_testing::LogRecorder log;
  PhaseDumper dumper(program_, Options(folder_), &FakeClock::Read);
  // The elapsed 1500 microseconds are printed as whole milliseconds, cut to 1. The second reading
  // of this dump, 1003000, is the start for the next one.
  dumper.DumpPhase("first");   // 1001500 - 1000000
  dumper.DumpPhase("second");  // 1004500 - 1003000
  FakeClock::now += 997000;
  dumper.DumpPhase("third");   // 2004500 - 1006000 = 998500
  // The level is global to the process, so it goes back to 0 before the expectations.
  base_logging::SetVerboseModuleLevel("translator", 0);
  std::vector<std::string> texts;
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.verbosity, 1);
    texts.push_back(line.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"1 first", "1 second", "998 third"}));
}

TEST(DebugOutputTest, OffAtStartOfAProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: the child runs this test from the start of the program.
  EXPECT_EXIT(exit(IsDebugOutputOn() ? 1 : 0), ::testing::ExitedWithCode(0), "");
}

TEST(DebugOutputTest, KeepsItsValueAcrossDumpers) {
  Program program;
  TranslatorOptions options;
  options.dump_path_ = "";
  // Creating, using and destroying a dumper with an empty dump folder must leave the switch as it
  // was, first on and later off.
  SetDebugOutput(true);
  { PhaseDumper first(program, options); first.DumpPhase("a"); }
  EXPECT_TRUE(IsDebugOutputOn());
  PhaseDumper second(program, options);
  EXPECT_TRUE(IsDebugOutputOn());
  SetDebugOutput(false);
  { PhaseDumper third(program, options); third.DumpPhase("b"); }
  EXPECT_FALSE(IsDebugOutputOn());
}

}  // namespace
}  // namespace translation
