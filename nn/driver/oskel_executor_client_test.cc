// The link client's power control against nn_managerd and the real netrund as child processes. The
// tables are filled the way the prepare, execute and destroy exchanges fill them; the power saver's
// pause is replaced, so its switches follow the wake-ups without real waiting.
#include "nn/driver/oskel_executor_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ipu/link/testing/log_recorder.h"
#include "platform/nn_manager/testing/manager_run.h"
#include "platform/oskelcomm/simulated_link.h"
#include "platform/properties/properties.h"

namespace android {
namespace nn {
namespace tessarel_driver {
namespace {

using nn_manager_testing::ProcessState;

class TestClient : public OskelExecutorClient {
 public:
  explicit TestClient(std::vector<std::chrono::milliseconds>* pauses)
      : OskelExecutorClient([pauses](std::chrono::milliseconds pause) { pauses->push_back(pause); }) {}

  int Start() {
    std::lock_guard<std::mutex> operation(mOperationLock);
    return startServerLocked();
  }
  // A process's first model, answered (no completion left) or still waiting for its answer.
  void AddModel(int64_t id, int32_t pid, std::function<void(const tessarel_nn::PrepareModelResponse&)> waiting) {
    std::lock_guard<std::mutex> operation(mOperationLock);
    std::lock_guard<std::mutex> state(mStateLock);
    mModels[id].completion = std::move(waiting);
    mProcessWakelockMap[pid].modelCount++;
    mProcessWakelockMap[pid].wakelockHeld = true;
  }
  // The model's destroy answered: its record and its process entry go, and the power saver looks again.
  void RemoveModel(int64_t id, int32_t pid) {
    std::lock_guard<std::mutex> operation(mOperationLock);
    std::lock_guard<std::mutex> state(mStateLock);
    mModels.erase(id);
    if (--mProcessWakelockMap[pid].modelCount == 0) mProcessWakelockMap.erase(pid);
    wakePowerSaverLocked();
  }
  void AddRequest(std::function<void(const tessarel_nn::RequestResponse&)> completion) {
    std::lock_guard<std::mutex> state(mStateLock);
    mRequests.push_back({std::move(completion), {}, true});
    mDestroyMap[7].pid = 1;
  }
  void Wake() {
    std::lock_guard<std::mutex> state(mStateLock);
    wakePowerSaverLocked();
  }
  void Error(int32_t error) { mManagerCallback->OnServiceError(error); }

  int32_t State() {
    std::lock_guard<std::mutex> state(mStateLock);
    return mPowerState;
  }
  bool Held(int32_t pid) {
    std::lock_guard<std::mutex> state(mStateLock);
    auto entry = mProcessWakelockMap.find(pid);
    return entry != mProcessWakelockMap.end() && entry->second.wakelockHeld;
  }
  bool TablesEmpty() {
    std::lock_guard<std::mutex> state(mStateLock);
    return mModels.empty() && mRequests.empty() && mDestroyMap.empty() && mProcessWakelockMap.empty();
  }
  bool Connected() { return mComm->IsConnected(); }
  // The end handler closes the link after it has cleared the tables: waits (up to 20 s) for that.
  bool WaitDisconnected() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Connected() && std::chrono::steady_clock::now() < deadline) usleep(1000);
    return !Connected();
  }
  // Waits (up to 20 s) until the power state is `state`.
  bool WaitState(int32_t state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (State() != state && std::chrono::steady_clock::now() < deadline) usleep(1000);
    return State() == state;
  }
};

class OskelExecutorClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(run_.Start(NN_MANAGERD_PATH));
    client_ = std::make_unique<TestClient>(&pauses_);
  }
  void TearDown() override {
    client_.reset();
    ASSERT_TRUE(run_.Stop());
  }
  pid_t Child() { return run_.Child(); }
  bool WaitChildState(bool stopped) {
    for (int i = 0; i < 20000; ++i) {
      if ((ProcessState(Child()) == 'T') == stopped) return true;
      usleep(1000);
    }
    return false;
  }

  nn_manager_testing::ManagerRun run_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::unique_ptr<TestClient> client_;
};

TEST_F(OskelExecutorClientTest, StandbyWhileAWakelockIsHeldSuspendOtherwiseAndStopWithoutModels) {
  oskel_testing::LogRecorder log;
  ASSERT_EQ(client_->Start(), 0);
  EXPECT_EQ(client_->State(), OskelExecutorClient::kRunning);
  EXPECT_TRUE(client_->Connected());
  ASSERT_GT(Child(), 0);
  EXPECT_EQ(client_->Start(), 0);  // already running: nothing to do

  // The process that prepared holds its wakelock: standby, the link closed, the server stopped.
  client_->AddModel(1, 100, nullptr);
  client_->Wake();
  ASSERT_TRUE(client_->WaitState(OskelExecutorClient::kStandby));
  EXPECT_FALSE(client_->Connected());
  EXPECT_TRUE(WaitChildState(true));
  EXPECT_FALSE(pauses_.empty());
  for (auto pause : pauses_) EXPECT_EQ(pause, std::chrono::milliseconds(10));

  // Released: from standby straight to suspend.
  EXPECT_EQ(client_->releaseWakelock(100), 0);
  ASSERT_TRUE(client_->WaitState(OskelExecutorClient::kSuspended));
  EXPECT_EQ(client_->releaseWakelock(100), 0);
  EXPECT_TRUE(log.Has(base_logging::WARNING, "Caller process already released the wakelock"));

  // Acquired: resumed on demand with the link open, then standby again once idle.
  EXPECT_EQ(client_->acquireWakelock(100), 0);
  EXPECT_TRUE(client_->Held(100));
  ASSERT_TRUE(client_->WaitState(OskelExecutorClient::kStandby));
  EXPECT_EQ(client_->acquireWakelock(100), 0);
  EXPECT_TRUE(log.Has(base_logging::WARNING, "Caller process already acquired the wakelock"));

  // The last model destroyed: the server is stopped; its end report (15) changes nothing.
  client_->RemoveModel(1, 100);
  ASSERT_TRUE(client_->WaitState(OskelExecutorClient::kOff));
  EXPECT_EQ(Child(), 0);
  EXPECT_FALSE(client_->Connected());
  for (const auto& line : log.Lines()) EXPECT_EQ(line.text.find("netrund terminated"), std::string::npos);

  // The next start brings up a fresh server.
  ASSERT_EQ(client_->Start(), 0);
  EXPECT_GT(Child(), 0);
  EXPECT_TRUE(client_->Connected());
}

TEST_F(OskelExecutorClientTest, WakelockCallsWithoutAProcessOrWithAFailedResume) {
  oskel_testing::LogRecorder log;
  EXPECT_EQ(client_->acquireWakelock(5), -22);
  EXPECT_EQ(client_->releaseWakelock(5), -22);
  EXPECT_TRUE(log.Has(base_logging::ERROR, "Acquire the wakelock without an actual prepared OEM model?"));
  EXPECT_TRUE(log.Has(base_logging::ERROR, "Release the wakelock without an actual prepared OEM model?"));
  EXPECT_EQ(client_->State(), OskelExecutorClient::kOff);

  ASSERT_EQ(client_->Start(), 0);
  client_->AddModel(1, 100, nullptr);
  ASSERT_EQ(client_->releaseWakelock(100), 0);
  ASSERT_TRUE(client_->WaitState(OskelExecutorClient::kSuspended));
  // The manager refuses the resume: -19 to the caller, the wakelock not kept, still suspended.
  ASSERT_EQ(property_set("vendor.nn_manager.refuse", "resume:-7"), 0);
  EXPECT_EQ(client_->acquireWakelock(100), -19);
  EXPECT_TRUE(log.Has(base_logging::ERROR, "Could not resume tessarel hardware -7"));
  EXPECT_TRUE(log.Has(base_logging::ERROR, "Resume failed, error -19"));
  EXPECT_FALSE(client_->Held(100));
  EXPECT_EQ(client_->State(), OskelExecutorClient::kSuspended);
  ASSERT_EQ(property_set("vendor.nn_manager.refuse", ""), 0);
  EXPECT_EQ(client_->acquireWakelock(100), 0);
  EXPECT_TRUE(client_->Held(100));
}

TEST_F(OskelExecutorClientTest, AStartReportThatDoesNotComeStopsTheServerAgain) {
  oskel_testing::LogRecorder log;
  ASSERT_EQ(property_set("vendor.nn_manager.start_report", "omit"), 0);
  EXPECT_EQ(client_->Start(), -19);
  EXPECT_TRUE(log.Has(base_logging::ERROR, "Could not start netrund"));
  EXPECT_EQ(client_->State(), OskelExecutorClient::kOff);
  EXPECT_EQ(Child(), 0);
  EXPECT_FALSE(client_->Connected());
}

// Every end that the client did not ask for completes what waits with DEVICE_UNAVAILABLE and clears
// the tables; the next start works.
TEST_F(OskelExecutorClientTest, AnUnaskedEndCompletesEverythingWaitingAndClearsTheTables) {
  struct Case {
    const char* name;
    int signal;       // sent to netrund, or 0 for an error report of the manager
    std::string line;  // the ERROR line logged
  };
  const std::vector<Case> cases = {
      {"killed", SIGKILL, "netrund terminated with exit 9 possibly due to OOM!"},
      {"terminated by someone else", SIGTERM, "netrund terminated with exit 15"},
      {"manager error", 0, "netrund terminated with exit -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oskel_testing::LogRecorder log;
    ASSERT_EQ(client_->Start(), 0);
    std::vector<std::string> done;
    client_->AddModel(1, 100, nullptr);
    client_->AddModel(2, 100, [&done](const tessarel_nn::PrepareModelResponse& r) {
      done.push_back("prepare " + std::to_string(r.modelid()) + " " + std::to_string(r.error()));
    });
    client_->AddRequest([&done](const tessarel_nn::RequestResponse& r) {
      done.push_back("request " + std::to_string(r.error()));
    });
    if (c.signal != 0) {
      ASSERT_EQ(kill(Child(), c.signal), 0);
    } else {
      client_->Error(12);
      EXPECT_TRUE(log.Has(base_logging::ERROR, "oskel fatal error"));
    }
    ASSERT_TRUE(client_->WaitState(OskelExecutorClient::kOff));
    for (int i = 0; i < 20000 && !client_->TablesEmpty(); ++i) usleep(1000);
    EXPECT_TRUE(client_->TablesEmpty());
    EXPECT_EQ(done, (std::vector<std::string>{"request 1", "prepare 2 1"}));
    EXPECT_TRUE(log.Has(base_logging::ERROR, c.line));
    EXPECT_TRUE(client_->WaitDisconnected());
    if (c.signal == 0) {  // the manager still runs the server: end it before the next case
      kill(Child(), SIGKILL);
      for (int i = 0; i < 20000 && Child() != 0; ++i) usleep(1000);
    }
  }
}

}  // namespace
}  // namespace tessarel_driver
}  // namespace nn
}  // namespace android
