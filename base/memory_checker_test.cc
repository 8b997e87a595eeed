#include "base/memory_checker.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/file_helpers.h"
#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/device_files.h"
#include "platform/path_root.h"

#include "platform/temp_folder.h"
namespace base_testing {
void PrintTo(const AndroidLogEntry& entry, std::ostream* os) {
  *os << "{" << entry.priority << ", " << entry.tag << ", \"" << entry.text << "\"}";
}
}  // namespace base_testing

namespace {

using base_testing::AndroidLogEntry;
using base_testing::TakeAndroidLog;
using ::testing::Contains;
using ::testing::ElementsAre;

// The path root is read once per process, so this binary points it at its own folder before any
// test runs (death-test children inherit the folder through the environment).
class PathRootEnvironment : public ::testing::Environment {
 public:
  static std::string& Root() {
    static std::string root;
    return root;
  }
  void SetUp() override {
    const char* inherited = getenv(platform::kPathRootVariable);
    if (inherited != nullptr && *inherited != '\0') {
      Root() = inherited;
    } else {
      std::string pattern_path = platform_testing::TempPath("memory_checker_test.XXXXXX");
      char* pattern = pattern_path.data();
      ASSERT_NE(mkdtemp(pattern), nullptr);
      Root() = pattern;
      owner_ = true;
      setenv(platform::kPathRootVariable, pattern, 1);
    }
    ASSERT_EQ(platform::PathRoot(), Root());
  }
  void TearDown() override {
    if (owner_) {
      const std::string command = "rm -rf '" + Root() + "'";
      EXPECT_EQ(system(command.c_str()), 0);
    }
  }

 private:
  bool owner_ = false;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PathRootEnvironment);

const std::string kHeader = "       heap_name:    size_in_bytes :  handle refcount :       buffer";

class MemoryCheckerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    base_testing::InstallAndroidLogCapture();
  }
  void SetUp() override {
    const std::string command = "rm -rf '" + Root() + "'/*";
    ASSERT_EQ(system(command.c_str()), 0);
    ASSERT_TRUE(CreateDirectoryRecursive(Root() + "/proc/self"));
    ASSERT_TRUE(CreateDirectoryRecursive(Root() + "/d/ion/clients"));
    SetResidentPages(25);
    TakeAndroidLog();
  }

  static const std::string& Root() { return PathRootEnvironment::Root(); }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream out(Root() + path);
    out << text;
    ASSERT_TRUE(out.good()) << path;
  }
  static void SetResidentPages(int pages) {
    Write("/proc/self/statm", "1000 " + std::to_string(pages) + " 300 10 0 400 0\n");
  }
  static std::string Pid() { return std::to_string(getpid()); }
  static std::string Client(std::vector<std::string> lines) {
    std::string text = kHeader + "\n";
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }
};

TEST_F(MemoryCheckerTest, SystemMemoryIsResidentPagesTimesPageSize) {
  EXPECT_EQ(GetSystemMemoryUsage(), 25 * 4096);
  Write("/proc/self/statm", "garbage");
  EXPECT_EQ(GetSystemMemoryUsage(), 0);
  EXPECT_TRUE(TakeAndroidLog().empty());

  ASSERT_EQ(unlink((Root() + "/proc/self/statm").c_str()), 0);
  EXPECT_EQ(GetSystemMemoryUsage(), 0);
  EXPECT_THAT(TakeAndroidLog(),
              ElementsAre(AndroidLogEntry{6, "native",
                                          "memory_checker.cc:23 Could not get sys memory usage\n"}));
}

TEST_F(MemoryCheckerTest, IonMemoryAddsUpThisProcessClients) {
  const std::string pid = Pid();
  Write("/d/ion/clients/" + pid + "-1",
        Client({"          system:             1000 :      1        1 : ffffffc0123",
                "         carveout:               20 :      2        1 : ffffffc0456"}));
  Write("/d/ion/clients/" + pid + "-22", Client({"          system:               a0 : 3 1 : x"}));
  Write("/d/ion/clients/" + pid + "-3", Client({}));  // no buffers: nothing logged
  // Files of other processes, or not named pid-number, are not read (their header would be wrong).
  for (const std::string& name : {pid + "0-1", "1" + pid + "-1", pid + "-", pid + "-1a", pid,
                                  pid + "_1", "x" + pid + "-1"}) {
    Write("/d/ion/clients/" + name, "not a client file\n");
  }
  EXPECT_EQ(GetIonMemoryUsage(), 0x1000 + 0x20 + 0xa0);

  std::vector<AndroidLogEntry> log = TakeAndroidLog();
  auto line = [](int number, const std::string& text) {
    return AndroidLogEntry{5, "native",
                           "memory_checker.cc:" + std::to_string(number) + " ION memory usage: '" +
                               text + "'\n"};
  };
  // Directory order is the file system's: each file's lines come together, header first.
  const std::vector<AndroidLogEntry> file1 = {
      line(91, kHeader), line(94, "          system:             1000 :      1        1 : ffffffc0123"),
      line(94, "         carveout:               20 :      2        1 : ffffffc0456")};
  const std::vector<AndroidLogEntry> file22 = {
      line(91, kHeader), line(94, "          system:               a0 : 3 1 : x")};
  ASSERT_EQ(log.size(), 5u);
  if (log[1] == file1[1]) {
    EXPECT_EQ(std::vector<AndroidLogEntry>(log.begin(), log.begin() + 3), file1);
    EXPECT_EQ(std::vector<AndroidLogEntry>(log.begin() + 3, log.end()), file22);
  } else {
    EXPECT_EQ(std::vector<AndroidLogEntry>(log.begin(), log.begin() + 2), file22);
    EXPECT_EQ(std::vector<AndroidLogEntry>(log.begin() + 2, log.end()), file1);
  }
}

TEST_F(MemoryCheckerTest, IonMemoryWithoutDebugFilesIsZero) {
  EXPECT_EQ(GetIonMemoryUsage(), 0);
  const std::string command = "rm -rf '" + Root() + "/d'";
  ASSERT_EQ(system(command.c_str()), 0);
  EXPECT_EQ(GetIonMemoryUsage(), 0);
  EXPECT_TRUE(TakeAndroidLog().empty());
}

TEST_F(MemoryCheckerTest, UnknownClientFormatGivesZeroAndIsReportedOnce) {
  Write("/d/ion/clients/" + Pid() + "-1", Client({"  system:  1000 : 1 1 : x"}));
  Write("/d/ion/clients/" + Pid() + "-2", "  heap:   size\n  system:  1000\n");
  EXPECT_EQ(GetIonMemoryUsage(), 0);
  std::vector<AndroidLogEntry> log = TakeAndroidLog();
  const AndroidLogEntry error{
      6, "native", "memory_checker.cc:82 ION memory client format unknown: '  heap:   size'\n"};
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), error);
  EXPECT_EQ(GetIonMemoryUsage(), 0);
  log = TakeAndroidLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), error), 0);
}

TEST_F(MemoryCheckerTest, SystemMemoryMayGrowByOnePage) {
  std::string client = "/d/ion/clients/" + Pid() + "-1";
  Write(client, Client({"  system:  100 : 1 1 : x"}));
  ScopedMemoryLeakChecker checker("scope");
  MemoryLeakReport report;

  SetResidentPages(26);  // 4096 bytes more: tolerated
  checker.CheckForLeaks(&report);
  EXPECT_EQ(report.system_memory_at_construction, 25 * 4096);
  EXPECT_EQ(report.ion_memory_at_construction, 0x100);
  EXPECT_EQ(report.system_memory_now, 26 * 4096);
  EXPECT_EQ(report.ion_memory_now, 0x100);
  TakeAndroidLog();  // the ION client lines

  SetResidentPages(27);  // 8192 bytes more
  checker.CheckForLeaks();
  EXPECT_THAT(TakeAndroidLog(),
              Contains(AndroidLogEntry{5, "native",
                                       "memory_checker.cc:127 ScopedMemoryLeakChecker: scope 8192 "
                                       "bytes sys memory potentially leaked, currently using "
                                       "110592 bytes\n"}));

  SetResidentPages(20);  // shrinking is never reported
  checker.CheckForLeaks(&report);
  EXPECT_EQ(report.system_memory_now, 20 * 4096);
  for (const AndroidLogEntry& entry : TakeAndroidLog()) {
    EXPECT_EQ(entry.text.find("ScopedMemoryLeakChecker"), std::string::npos) << entry.text;
  }
}

TEST_F(MemoryCheckerTest, AnyIonGrowthIsReported) {
  const std::string client = "/d/ion/clients/" + Pid() + "-1";
  Write(client, Client({"  system:  100 : 1 1 : x"}));
  {
    ScopedMemoryLeakChecker checker("ion scope");
    Write(client, Client({"  system:  100 : 1 1 : x", "  system:  1 : 1 1 : y"}));
    TakeAndroidLog();
  }  // the destructor checks
  std::vector<AndroidLogEntry> log = TakeAndroidLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), (AndroidLogEntry{5, "native",
                                         "memory_checker.cc:135 ScopedMemoryLeakChecker: ion scope "
                                         "1 bytes ion memory potentially leaked, currently using "
                                         "257 bytes\n"}));
  for (const AndroidLogEntry& entry : log) {
    EXPECT_EQ(entry.text.find("sys memory"), std::string::npos) << entry.text;
  }
}

// The link probe is answered once per process, so the coprocessor case runs in a child process that
// registers the link's server node first.
class LinkServerNode : public platform::SimulatedDevice {
 public:
  std::unique_ptr<platform::DeviceFile> Open(int) override { return nullptr; }
};

TEST_F(MemoryCheckerTest, OnTheCoprocessorIonMemoryIsTheCarveoutTotal) {
  ASSERT_TRUE(CreateDirectoryRecursive(Root() + "/sys/kernel/debug/ion/heaps"));
  Write("/d/ion/clients/" + Pid() + "-1", Client({"  system:  100 : 1 1 : x"}));
  EXPECT_EXIT(
      {
        platform::RegisterDevice("/dev/oskelcomm-server", std::make_shared<LinkServerNode>());
        bool ok = IsOskelCommServerPresent();
        const std::string heap = "/sys/kernel/debug/ion/heaps/carveout";
        Write(heap, "          client              pid             size\n"
                    "     total orphaned                0\n"
                    "          total           \n"
                    "          total          1048576\n"
                    "   deferred free                0\n");
        ok = ok && GetIonMemoryUsage() == 1048576;
        Write(heap, "          client              pid             size\n");
        ok = ok && GetIonMemoryUsage() == 0;
        ASSERT_EQ(unlink((Root() + heap).c_str()), 0);
        ok = ok && GetIonMemoryUsage() == 0;
        // Unregistering does not change the remembered answer.
        platform::UnregisterDevice("/dev/oskelcomm-server");
        ok = ok && IsOskelCommServerPresent();
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "native : memory_checker.cc:52 Could not get ion memory usage\n"
      ".*native : memory_checker.cc:52 Could not get ion memory usage\n");
  EXPECT_FALSE(IsOskelCommServerPresent());
}

}  // namespace
