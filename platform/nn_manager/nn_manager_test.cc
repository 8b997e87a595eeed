// nn_managerd as a child process with the real netrund as its child on the simulated link, driven
// through the manager client library.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ml/netrund/testing/netrund_child.h"
#include "platform/hidl/testing/echo_service.h"
#include "platform/nn_manager/manager_client.h"
#include "platform/nn_manager/testing/manager_run.h"
#include "platform/oskelcomm/simulated_link.h"
#include "platform/properties/properties.h"

namespace {

using android::OskelManager::ManagerClient;

// Keeps the reports as short texts in arrival order, so a test can check their sequence as well as
// their content. The mutex is needed because a report can arrive while the test thread waits or
// counts.
class Reports : public android::OskelManager::ServiceStatusCallback {
 public:
  void OnServiceStart() override { Add("start"); }
  void OnServiceEnd(int32_t code) override { Add("end " + std::to_string(code)); }
  void OnServiceError(int32_t error) override { Add("error " + std::to_string(error)); }

  // Waits for the n-th report (1-based); its text, or "" after 20 s.
  std::string Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, so a report that came before the call is returned
    // at once, and later reports do not hide the n-th.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return reports_.size() >= n; });
    return reports_.size() >= n ? reports_[n - 1] : "";
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.size();
  }

 private:
  void Add(const std::string& report) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(report);
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
};

using nn_manager_testing::ProcessState;

class NnManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start has to come before Create: it points this process at the run's own folders, where the
    // client then looks for the service.
    ASSERT_TRUE(run_.Start(NN_MANAGERD_PATH));
    client_ = ManagerClient::Create();
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    // The client goes first because Stop expects that no manager client is left.
    client_.reset();
    ASSERT_TRUE(run_.Stop());
  }
  pid_t Child() { return run_.Child(); }

  nn_manager_testing::ManagerRun run_;
  std::unique_ptr<ManagerClient> client_;
};

TEST_F(NnManagerTest, StartsNetrundOnTheLinkSuspendsResumesAndStops) {
  Reports reports;
  ASSERT_EQ(client_->startService(2, &reports), 0);
  EXPECT_EQ(reports.Wait(1), "start");
  const pid_t child = Child();
  ASSERT_GT(child, 0);
  // The refused start must leave no trace in `reports`: the second entry is checked to be the end
  // of the first run.
  EXPECT_EQ(client_->startService(2, &reports), -16);  // already running
  {
    // The server serves link service 5.
    auto link = tessarel_nn::testing::Client::Connect();
    ASSERT_NE(link, nullptr);
  }
  for (auto low_power : {&ManagerClient::suspend, &ManagerClient::standby}) {
    ASSERT_EQ((client_.get()->*low_power)(2), 0);
    // The signal takes effect some time after the call returns, so the state is polled, 2000 times
    // with 1 ms between, about 2 s at least.
    for (int i = 0; i < 2000 && ProcessState(child) != 'T'; ++i) usleep(1000);
    EXPECT_EQ(ProcessState(child), 'T');
    ASSERT_EQ(client_->resume(2), 0);
    for (int i = 0; i < 2000 && ProcessState(child) == 'T'; ++i) usleep(1000);
    EXPECT_NE(ProcessState(child), 'T');
  }
  // A stop while suspended still ends the server, with SIGTERM's number.
  ASSERT_EQ(client_->suspend(2), 0);
  ASSERT_EQ(client_->stopService(2), 0);
  EXPECT_EQ(reports.Wait(2), "end 15");
  EXPECT_EQ(Child(), 0);
  // Nothing runs any more.
  EXPECT_EQ(client_->stopService(2), -19);
  EXPECT_EQ(client_->suspend(2), -19);
  EXPECT_EQ(client_->resume(2), -19);
  EXPECT_EQ(client_->startService(3, &reports), -22);
}

TEST_F(NnManagerTest, ReportsAServerThatDiesByItselfWithItsSignal) {
  Reports reports;
  ASSERT_EQ(client_->startService(2, &reports), 0);
  ASSERT_EQ(reports.Wait(1), "start");
  // The signal goes straight to the server, past the manager, so the reported 9 can only come from
  // how the process ended.
  ASSERT_EQ(kill(Child(), SIGKILL), 0);
  EXPECT_EQ(reports.Wait(2), "end 9");
  // It can be started again.
  Reports again;
  // A fresh collector makes the new run's start its first entry. The server is left running here,
  // and TearDown ends it.
  ASSERT_EQ(client_->startService(2, &again), 0);
  EXPECT_EQ(again.Wait(1), "start");
}

TEST_F(NnManagerTest, TestHooksRefuseOmitTheStartAndSetTheThermalLevel) {
  EXPECT_EQ(client_->getThermalCondition(), 0);
  ASSERT_EQ(property_set("vendor.nn_manager.thermal", "2"), 0);
  EXPECT_EQ(client_->getThermalCondition(), 2);

  Reports reports;
  ASSERT_EQ(property_set("vendor.nn_manager.refuse", "startService:-5"), 0);
  EXPECT_EQ(client_->startService(2, &reports), -5);
  EXPECT_EQ(Child(), 0);
  // This replaces the previous value of the hook, so startService works again and only resume is
  // refused.
  ASSERT_EQ(property_set("vendor.nn_manager.refuse", "resume:-7"), 0);
  ASSERT_EQ(property_set("vendor.nn_manager.start_report", "omit"), 0);
  ASSERT_EQ(client_->startService(2, &reports), 0);
  // Without a start report to wait for, the published process id shows that the server runs.
  ASSERT_GT(Child(), 0);
  EXPECT_EQ(client_->suspend(2), 0);
  // The refused resume leaves the server suspended, so the stop below also has to end a stopped
  // process.
  EXPECT_EQ(client_->resume(2), -7);
  ASSERT_EQ(property_set("vendor.nn_manager.refuse", ""), 0);
  ASSERT_EQ(client_->stopService(2), 0);
  EXPECT_EQ(reports.Wait(1), "end 15");  // the end came without a start report
  EXPECT_EQ(reports.Count(), 1u);
}

}  // namespace
