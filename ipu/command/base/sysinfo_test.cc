// Process services: path helpers, "/proc" paths, the per-task maps reader, the memory-map writer
// and the signal-feature tests.
#include "ipu/command/base/sysinfo.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/command/base/path.h"
#include "ipu/command/base/testing/log_lines.h"

#include "platform/temp_folder.h"
namespace {

// The expected values fix the joining rule: exactly one slash between two non-empty parts,
// whichever of them brings one, and no slash at all when a part is empty. So "a/" and "/b" give
// "a/b", while "" and "b" give "b" rather than "/b".
TEST(PathTest, JoinAndDirname) {
  struct JoinCase {
    const char* first;
    const char* second;
    const char* joined;
  };
  const JoinCase joins[] = {
      {"a", "b", "a/b"},   {"a/", "b", "a/b"}, {"a", "/b", "a/b"}, {"a/", "/b", "a/b"},
      {"", "b", "b"},      {"a", "", "a"},     {"", "", ""},       {"/", "x", "/x"},
  };
  for (const JoinCase& c : joins) EXPECT_EQ(JoinPath(c.first, c.second), c.joined);

  struct DirCase {
    const char* path;
    const char* dir;
  };
  // The directory is whatever stands before the last slash, taken as text. A file directly under
  // the root keeps "/", a bare name gives "", and a trailing slash counts as the last one, so
  // "a/b/" gives "a/b" and not "a".
  const DirCase dirs[] = {
      {"/vendor/bin/ipu_cmdrunner", "/vendor/bin"}, {"/ipu_cmdrunner", "/"},
      {"ipu_cmdrunner", ""},                         {"bin/x", "bin"},
      {"a/b/", "a/b"},
  };
  for (const DirCase& c : dirs) EXPECT_EQ(PathDirname(c.path), c.dir) << c.path;
}

// A fake "/proc" under a temporary folder, reached through the procfs prefix.
class ProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This style runs the test binary anew for each death check instead of continuing in a forked
    // copy, so the child goes through SetUp itself and works with its own pid and folder.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string pattern_path = platform_testing::TempPath("cmdrunner-proc-XXXXXX");
    char* pattern = pattern_path.data();
    // mkdtemp writes the chosen name over the X characters, so it needs the writable bytes of the
    // string; root_ then takes a copy.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    const std::string pid = std::to_string(getpid());
    // A reader made with tid 0 looks up the own pid in both places of the path, so the fake folder
    // must repeat it.
    maps_folder_ = root_ + "/proc/" + pid + "/task/" + pid;
    std::filesystem::create_directories(maps_folder_);
    saved_prefix_ = FLAGS_procfs_prefix;
    saved_full_map_ = FLAGS_full_memory_map;
  }
  void TearDown() override {
    FLAGS_procfs_prefix = saved_prefix_;
    FLAGS_full_memory_map = saved_full_map_;
    std::filesystem::remove_all(root_);
  }

  // Only this call turns the prefix to the fake tree; a test that skips it reads the real "/proc".
  // The temporary stream closes at the end of its statement, so the content is on disk before a
  // reader opens the file.
  void WriteMaps(const std::string& content) {
    std::ofstream(maps_folder_ + "/maps") << content;
    FLAGS_procfs_prefix = root_;
  }

  struct Mapping {
    uint64_t start, end, offset, dev;
    int64_t inode;
    std::string flags, filename;
  };
  // Runs the reader to its end. The flags and file name are copied into strings after each call,
  // because the next call may overwrite the buffer they point into.
  static std::vector<Mapping> ReadAll(ProcMapsReader* reader) {
    std::vector<Mapping> all;
    Mapping m;
    char* flags;
    char* filename;
    while (reader->Next(&m.start, &m.end, &flags, &m.offset, &m.inode, &filename, &m.dev)) {
      m.flags = flags;
      m.filename = filename;
      all.push_back(m);
    }
    return all;
  }

  // Has the shape of a LineWriter; `arg` must point to the std::string that gathers the output.
  static void AppendLine(const char* line, void* arg) { *static_cast<std::string*>(arg) += line; }

  std::string root_;
  std::string maps_folder_;
  std::string saved_prefix_;
  bool saved_full_map_ = false;
};

TEST_F(ProcTest, FormatProcPath) {
  char buf[64];
  FormatProcPath("/proc/%d/task/%d/maps", 0, buf, sizeof(buf));
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(std::string(buf), "/proc/" + pid + "/task/" + pid + "/maps");
  FormatProcPath("/proc/%d/stat%d", 42, buf, sizeof(buf));
  EXPECT_STREQ(buf, "/proc/42/stat42");

  FLAGS_procfs_prefix = "/fake";
  FormatProcPath("/proc/%d/x%d", 7, buf, sizeof(buf));
  EXPECT_STREQ(buf, "/fake/proc/7/x7");
  FormatProcPath("/sys/%d/%d", 7, buf, sizeof(buf));  // not under /proc: no prefix
  EXPECT_STREQ(buf, "/sys/7/7");

  // Twelve bytes would hold "/proc/7/x7" (10 characters and the terminator), but the prefix still
  // set to "/fake" makes it 15 characters. The failure therefore shows that the prefix counts
  // towards the size.
  char small[12];
  EXPECT_DEATH(FormatProcPath("/proc/%d/x%d", 7, small, sizeof(small)),
               cmdrunner_testing::LogLinePattern(
                   'F', "sysinfo.cc",
                   "Check failed: snprintf(buf, buf_size, (FLAGS_procfs_prefix + "
                   "spec).c_str(), pid, pid) < buf_size "));
  // Without a prefix the function takes its other formatting branch, which has its own check and
  // so its own message. The path here is 29 characters long.
  FLAGS_procfs_prefix = "";
  EXPECT_DEATH(FormatProcPath("/proc/%d/task/%d/maps", 123456, small, sizeof(small)),
               cmdrunner_testing::LogLinePattern(
                   'F', "sysinfo.cc", "Check failed: snprintf(buf, buf_size, spec, pid, pid) < buf_size "));
}

TEST_F(ProcTest, MapsReaderParsesLinesAndCombinesDevices) {
  WriteMaps(
      "00400000-0040b000 r-xp 00000000 08:02 173521      /usr/bin/daemon\n"
      "7f00-8f00 rw-p 00001000 103:1ff 0 \n"
      "not a maps line\n"
      "1000-2000 ---p 0 1234:56 99 with blanks in path\n"
      "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]");
  ProcMapsReader reader;
  ASSERT_TRUE(reader.IsOpen());
  const std::vector<Mapping> all = ReadAll(&reader);
  // Five lines went in; the unparsable one is dropped without ending the iteration, so the two
  // lines after it are still returned.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].start, 0x400000u);
  EXPECT_EQ(all[0].end, 0x40b000u);
  EXPECT_EQ(all[0].flags, "r-xp");
  EXPECT_EQ(all[0].offset, 0u);
  EXPECT_EQ(all[0].inode, 173521);
  EXPECT_EQ(all[0].filename, "/usr/bin/daemon");
  // Small numbers use the plain layout: minor in bits 0 to 7 and major from bit 8, so 08:02
  // becomes 0x802.
  EXPECT_EQ(all[0].dev, (0x02u) | (0x08u << 8));
  EXPECT_EQ(all[1].offset, 0x1000u);
  EXPECT_EQ(all[1].filename, "");
  // A minor above 0xff is split: of 0x1ff the low byte stays at the bottom and the remaining 0x1
  // moves to bit 20, above the 12 major bits. The whole value is 0x1103ff.
  EXPECT_EQ(all[1].dev, 0xffu | (0x103u << 8) | (0x1ull << 20));
  EXPECT_EQ(all[2].filename, "with blanks in path");
  // A major above 0xfff is split too: of 0x1234 the low 12 bits, 0x234, start at bit 8 and the
  // upper 0x1 goes to bit 44. The 1ull is needed because that shift does not fit 32 bits.
  EXPECT_EQ(all[2].dev, 0x56u | (0x234ull << 8) | (0x1ull << 44));
  EXPECT_EQ(all[3].start, 0xffffffffff600000u);
  EXPECT_EQ(all[3].filename, "[vsyscall]");  // the last line had no newline
}

TEST_F(ProcTest, MapsReaderRefillsAndSkipsOverlongLines) {
  std::string content;
  for (int i = 0; i < 300; ++i) {
    char line[128];
    snprintf(line, sizeof(line), "%x-%x r-xp 00000000 08:01 %d /lib/library-number-%d.so\n",
             i * 0x1000, (i + 1) * 0x1000, i, i);
    content += line;
    // This line alone is longer than the reader's 5120-byte buffer, so it can never be held whole.
    // It is otherwise well formed, and returning it or a piece of it would upset the count and the
    // inode sequence checked below.
    if (i == 150) content += "1-2 r-xp 0 08:01 1 /" + std::string(6000, 'p') + "\n";
  }
  // Guards the test itself: with less content the reader might not need several refills, and the
  // case would prove little.
  ASSERT_GT(content.size(), 3 * ProcMapsReader::kBufferSize);
  WriteMaps(content);
  // Declared before the reader so that it is destroyed after it, as a caller's buffer must outlive
  // the reader.
  char buffer[ProcMapsReader::kBufferSize];
  ProcMapsReader reader(0, buffer);
  const std::vector<Mapping> all = ReadAll(&reader);
  ASSERT_EQ(all.size(), 300u);
  // Inode and name both carry the line's index, so a line lost, doubled or cut at a refill shows
  // up at its position.
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(all[i].inode, i);
    EXPECT_EQ(all[i].filename, "/lib/library-number-" + std::to_string(i) + ".so");
  }
}

TEST_F(ProcTest, MissingMapsFileGivesNoLines) {
  FLAGS_procfs_prefix = root_ + "/nothing";
  ProcMapsReader reader;
  EXPECT_FALSE(reader.IsOpen());
  EXPECT_TRUE(ReadAll(&reader).empty());
}

TEST_F(ProcTest, MemoryMapShowsExecutableMappingsAndBuildFolders) {
  WriteMaps(
      "1000-2000 r-xp 00000000 08:01 1 /out/k8-opt/bin/a\n"
      "3000-4000 r-xp 00002000 08:01 1 /out/k8-opt/lib/b.so\n"
      "5000-6000 rw-p 00000000 08:01 1 /data/not-executable\n"
      "7000-8000 r-xp 00000000 00:00 0 \n"
      "9000-a000 r-xp 00000000 08:01 1 /out/x-dbg/c\n"
      "b000-c000 r-xp 00000000 08:01 1 /out/k8-opt/d\n"
      "d000-e000 r-xp 00000000 08:01 1 /system/lib/e.so\n");
  std::string text;
  WriteMemoryMap(AppendLine, &text);
  // The build folder is announced once, then cut from the paths with its slash, so
  // "/out/k8-opt/bin/a" becomes "$buildbin/a". Only a change of folder writes a new "build=" line,
  // which is why k8-opt appears again after x-dbg. A non-zero offset is added as "(@2000)", a path
  // outside a build folder stays whole, and the writable and the nameless mappings are left out.
  EXPECT_EQ(text,
            "--- Memory map: ---\n"
            "  build=/out/k8-opt/\n"
            "  00001000-00002000: $buildbin/a\n"
            "  00003000-00004000: $buildlib/b.so (@2000)\n"
            "  build=/out/x-dbg/\n"
            "  00009000-0000a000: $buildc\n"
            "  build=/out/k8-opt/\n"
            "  0000b000-0000c000: $buildd\n"
            "  0000d000-0000e000: /system/lib/e.so\n");

  FLAGS_full_memory_map = true;
  // AppendLine only adds, so the first map must be cleared away before the second is written.
  text.clear();
  WriteMemoryMap(AppendLine, &text);
  EXPECT_THAT(text, ::testing::HasSubstr("  00005000-00006000: /data/not-executable\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("  00007000-00008000: \n"));
}

// No fake maps are written here, so this reads the kernel's own file. The second check relies on
// the name of the test binary, whose executable mapping must be listed.
TEST_F(ProcTest, MemoryMapOfTheRunningProcess) {
  std::string text;
  WriteMemoryMap(AppendLine, &text);
  EXPECT_THAT(text, ::testing::StartsWith("--- Memory map: ---\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("cmdrunner_base_sysinfo_test"));
}

// Restores the settings and the handlers a case changes.
class SignalFeatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_features_ = FLAGS_signal_features;
    saved_master_ = FLAGS_signal_handling;
    saved_failure_ = FLAGS_failure_signal_handler;
    // Signal dispositions belong to the whole process, and an ignored signal stays ignored across
    // exec. Resetting them makes the answers depend on the settings alone, not on the parent
    // process or an earlier case.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGPWR, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
  }
  void TearDown() override {
    FLAGS_signal_features = saved_features_;
    FLAGS_signal_handling = saved_master_;
    FLAGS_failure_signal_handler = saved_failure_;
    signal(SIGPIPE, SIG_DFL);
    signal(SIGPWR, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
  }
  std::string saved_features_;
  bool saved_master_ = false;
  bool saved_failure_ = true;
};

// Does nothing, but counts as an installed handler, which the kernel reports differently from
// SIG_IGN; the cases need both kinds.
void IgnoreSignal(int) {}

TEST_F(SignalFeatureTest, FixedSettingsAllowOnlyHupAndPipe) {
  // The default feature list does name "stackdump", so this false comes from the master switch
  // alone.
  EXPECT_FALSE(SignalFeatureEnabled("stackdump", SIGPWR));
  EXPECT_FALSE(SignalFeatureEnabled("failure", SIGSEGV));
  EXPECT_TRUE(SignalFeatureEnabled("pipe", SIGPIPE));
  EXPECT_TRUE(SignalFeatureEnabled("hup", SIGHUP));
  signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(SignalFeatureEnabled("pipe", SIGPIPE));
  signal(SIGHUP, IgnoreSignal);
  EXPECT_FALSE(SignalFeatureEnabled("hup", SIGHUP));
  EXPECT_FALSE(FailureHandlingEnabled());
}

TEST_F(SignalFeatureTest, FeatureListWithTheMasterSwitchOn) {
  FLAGS_signal_handling = true;
  struct Case {
    const char* features;
    const char* name;
    int signal;
    bool enabled;
  };
  // A leading '-' turns an entry off, and a plain entry after it turns it on again. A signal
  // number works like a name: "30" enables any name asked with signal 30, and "-30" disables it
  // although "stackdump" is listed. "pipe" is on unless the list denies it, even with an empty
  // list.
  const Case cases[] = {
      {"failure,profiling,rtselectserver,stackdump", "stackdump", SIGPWR, true},
      {"failure,profiling,rtselectserver,-stackdump", "stackdump", SIGPWR, false},
      {"-stackdump,stackdump", "stackdump", SIGPWR, true},
      {"failure", "stackdump", SIGPWR, false},
      {"30", "anything", 30, true},
      {"stackdump,-30", "stackdump", 30, false},
      {"", "pipe", SIGPIPE, true},
      {"-pipe", "pipe", SIGPIPE, false},
  };
  for (const Case& c : cases) {
    FLAGS_signal_features = c.features;
    EXPECT_EQ(SignalFeatureEnabled(c.name, c.signal), c.enabled) << c.features << " " << c.name;
  }
  FLAGS_signal_features = "stackdump";
  // The list enables the feature, so only the installed handler can make the answer false.
  signal(SIGPWR, IgnoreSignal);
  EXPECT_FALSE(SignalFeatureEnabled("stackdump", SIGPWR));

  // The list holds just "stackdump" here: it has to be non-empty, but need not name "failure".
  EXPECT_TRUE(FailureHandlingEnabled());
  FLAGS_signal_features = "";
  EXPECT_FALSE(FailureHandlingEnabled());
}

// The master switch is still off in this case, so the answers show that IsFailureSignal depends
// only on the signal and the failure-signal switch.
TEST_F(SignalFeatureTest, FailureSignals) {
  for (int s : {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGTERM}) {
    EXPECT_TRUE(IsFailureSignal(s)) << s;
  }
  for (int s : {SIGINT, SIGPIPE, SIGPWR, SIGHUP, SIGUSR1}) EXPECT_FALSE(IsFailureSignal(s)) << s;
  FLAGS_failure_signal_handler = false;
  EXPECT_FALSE(IsFailureSignal(SIGSEGV));
}

}  // namespace
