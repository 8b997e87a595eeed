// The watchdog: ids, deadline order, stopping, arming from several threads, and (as a death test against
// the kelm_debug_simd program) the forced crash and the end of the process.
#include "sensors/kelm/kelm_watchdog.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"
#include "platform/qmi/kelm_debug_sim/kelm_debug_sim_control.h"
#include "platform/qmi/qmi_transport.h"
#include "sensors/kelm/kelm.h"
#include "sensors/kelm/kelm_client.h"
#include "sensors/kelm/kelm_settings.h"

#include "platform/temp_folder.h"
namespace base_testing {
void PrintTo(const AndroidLogEntry& e, std::ostream* os) { *os << e.priority << " " << e.tag << " \"" << e.text << "\""; }
}  // namespace base_testing

namespace {

namespace fs = std::filesystem;
using base_testing::AndroidLogEntry;
using base_testing::TakeAndroidLog;
using namespace std::chrono_literals;

constexpr int kWarn = 5, kError = 6;

// A clock that moves only when the test says so. Waiting on it re-checks every millisecond of real time, so
// no advance is missed whatever the thread timing.
class ManualClock : public kelm::Clock {
 public:
  time_point Now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline) override {
    if (Now() < deadline) cv.wait_for(lock, 1ms);
  }
  void SleepFor(std::chrono::nanoseconds duration) override {
    std::lock_guard<std::mutex> lock(mutex_);
    slept_.push_back(duration);
  }
  void Advance(std::chrono::nanoseconds by) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += by;
  }
  std::vector<std::chrono::nanoseconds> slept() {
    std::lock_guard<std::mutex> lock(mutex_);
    return slept_;
  }

 private:
  std::mutex mutex_;
  time_point now_{std::chrono::hours(1)};
  std::vector<std::chrono::nanoseconds> slept_;
};

class KelmWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(platform::qmi::kRunDirVariable, "/nonexistent-kelm-watchdog-run-dir", 1);
    base_testing::InstallAndroidLogCapture();
    TakeAndroidLog();
    waiter_ = std::make_unique<kelm::WatchdogWaiter>(clock_, 5s, [this] { ++ended_; });
  }
  void TearDown() override { waiter_.reset(); }

  // Waits (bounded) until the watchdog ended the "process" `n` times.
  bool WaitForEnd(int n) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (ended_.load() < n) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Gives the waiter time to act on an advance it should ignore.
  void Settle() { std::this_thread::sleep_for(20ms); }

  static std::vector<AndroidLogEntry> FiredLines(const std::string& name, uint32_t reason) {
    char crash[64];
    snprintf(crash, sizeof(crash), "Forcing SLPI crash with reason code: 0x%x", reason);
    return {{kError, "KELM", "Watchdog timed out during " + name + "; forcing SLPI SSR"},
            {kError, "KELM", crash},
            {kWarn, "KELM", "Error sending force crash req: " + std::to_string(QMI_CLIENT_INVALID_ARG)},
            {kError, "KELM", "5 seconds until crash..."}};
  }

  ManualClock clock_;
  std::atomic<int> ended_{0};
  std::unique_ptr<kelm::WatchdogWaiter> waiter_;
};

TEST_F(KelmWatchdogTest, EarliestDeadlineFiresFirstWhateverTheOrderOfStarts) {
  for (const bool later_first : {true, false}) {
    SCOPED_TRACE(later_first ? "later started first" : "earlier started first");
    waiter_ = std::make_unique<kelm::WatchdogWaiter>(clock_, 5s, [this] { ++ended_; });
    ended_ = 0;
    if (later_first) {
      EXPECT_EQ(waiter_->Start("flush", 0x1234, 2000), 0u);
      EXPECT_EQ(waiter_->Start("batch", 0x99, 1000), 1u);
    } else {
      EXPECT_EQ(waiter_->Start("batch", 0x99, 1000), 0u);
      EXPECT_EQ(waiter_->Start("flush", 0x1234, 2000), 1u);
    }
    clock_.Advance(999ms);
    Settle();
    EXPECT_EQ(ended_.load(), 0);
    clock_.Advance(1ms);
    ASSERT_TRUE(WaitForEnd(1));
    EXPECT_EQ(TakeAndroidLog(), FiredLines("batch", 0x99));
    EXPECT_EQ(clock_.slept().back(), 5s);
    // Every entry was cleared: the later one never fires.
    clock_.Advance(10s);
    Settle();
    EXPECT_EQ(ended_.load(), 1);
    EXPECT_TRUE(TakeAndroidLog().empty());
  }
}

TEST_F(KelmWatchdogTest, StoppedEntryNeverFiresAndUnknownIdsChangeNothing) {
  const uint32_t op = waiter_->Start("operation", 0x1234, 1000);
  clock_.Advance(500ms);
  waiter_->Stop(op);
  clock_.Advance(1s);
  Settle();
  EXPECT_EQ(ended_.load(), 0);

  const uint32_t armed = waiter_->Start("armed", 7, 100);
  EXPECT_EQ(armed, op + 1);  // ids run on whether or not earlier entries are armed
  waiter_->Stop(op);         // already stopped
  waiter_->Stop(12345);      // never handed out
  clock_.Advance(100ms);
  ASSERT_TRUE(WaitForEnd(1));
  EXPECT_EQ(TakeAndroidLog(), FiredLines("armed", 7));
}

TEST_F(KelmWatchdogTest, EqualDeadlinesAreAllArmedAndNamesAreCopied) {
  char name[16];
  std::strcpy(name, "first");
  const uint32_t first = waiter_->Start(name, 1, 300);
  std::strcpy(name, "second");
  waiter_->Start(name, 2, 300);  // the clock did not move: the very same deadline
  std::strcpy(name, "scribbled");
  waiter_->Stop(first);
  clock_.Advance(300ms);
  ASSERT_TRUE(WaitForEnd(1));
  EXPECT_EQ(TakeAndroidLog(), FiredLines("second", 2));
}

TEST_F(KelmWatchdogTest, EntriesArmedFromSeveralThreadsGetDistinctIds) {
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::vector<uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(waiter_->Start("op", static_cast<uint32_t>(t), 1000 + i));
      for (uint32_t id : ids[t]) waiter_->Stop(id);
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.rbegin(), static_cast<uint32_t>(kThreads * kEach - 1));
  clock_.Advance(1h);
  Settle();
  EXPECT_EQ(ended_.load(), 0);
}

TEST(KelmProcessWatchdogTest, IdsOfTheProcessWatchdogRunInSequence) {
  static ManualClock* clock = new ManualClock();  // outlives the process watchdog
  kelm::Settings settings;
  settings.clock = clock;
  kelm::SetSettings(settings);
  const uint32_t a = kelm_debug_wdog_start("a", 1, 100);
  const uint32_t b = kelm_debug_wdog_start("b", 1, 100);
  kelm_debug_wdog_stop(a);
  const uint32_t c = kelm_debug_wdog_start("c", 1, 100);
  kelm_debug_wdog_stop(b);
  kelm_debug_wdog_stop(c);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(c, 2u);
}

// The deadline passes for real: the crash request reaches the service program, then the process aborts.
TEST(KelmProcessWatchdogDeathTest, PassedDeadlineForcesTheCrashAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's child runs this body again: only the parent starts the service program, and the child
  // finds it through the run directory the parent put in the environment.
  const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
  pid_t daemon = -1;
  std::string run_dir;
  if (!child) {
    std::string dir_path = platform_testing::TempPath("kelm-wdog-qmi-XXXXXX");
    char* dir = dir_path.data();
    ASSERT_NE(mkdtemp(dir), nullptr);
    run_dir = dir;
    daemon = platform::qmi::SpawnKelmDebugSimd(KELM_DEBUG_SIMD_PATH, run_dir);
    ASSERT_GE(daemon, 0);
    setenv(platform::qmi::kRunDirVariable, run_dir.c_str(), 1);
    ASSERT_EQ(platform::qmi::KelmDebugSimCommand(run_dir, "clients"), "ok 0");
  }

  EXPECT_DEATH(
      {
        base_testing::InstallAndroidLogCapture();
        kelm::Settings settings;
        settings.crash_delay = 10ms;
        kelm::SetSettings(settings);
        if (!kelm_init_with_timeout(5000)) _exit(1);
        kelm_debug_wdog_start("flush", 0x1234, 20);
        for (;;) std::this_thread::sleep_for(1s);
      },
      "Watchdog timed out during flush; forcing SLPI SSR(.|\n)*"
      "Forcing SLPI crash with reason code: 0x1234(.|\n)*"
      "5 seconds until crash\\.\\.\\.");
  EXPECT_EQ(platform::qmi::KelmDebugSimCommand(run_dir, "requests"), "ok 3 2:10010000 4:01010000 6:10040034120000");
  kill(daemon, SIGKILL);
  waitpid(daemon, nullptr, 0);
  fs::remove_all(run_dir);
}

}  // namespace
