// nnapi_driverd end to end: nn_managerd (running the NN server with the test engines), nnapi_driverd
// and this test as the application, three processes over the HIDL transport and the simulated link.
#include <android/hardware/neuralnetworks/1.0/IDevice.h>
#include <android/hidl/memory/1.0/IMemory.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/hidl/testing/echo_service.h"
#include "platform/nn_manager/testing/manager_run.h"
#include "platform/nnapi_common/testing/nnapi_models.h"

namespace {

namespace V1_0 = ::android::hardware::neuralnetworks::V1_0;
using android::sp;
using android::hardware::hidl_memory;
using android::hardware::hidl_vec;
using android::hardware::Return;
using android::hardware::Void;

// Waits (up to 20 s) for one notification.
template <typename T>
class Notified {
 public:
  void Set(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = value;
    done_ = true;
    cv_.notify_all();
  }
  bool Wait(T* out) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return done_; })) return false;
    *out = value_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  T value_{};
};

struct PreparedCallback : V1_0::IPreparedModelCallback {
  Return<void> notify(V1_0::ErrorStatus status, const sp<V1_0::IPreparedModel>& model) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      prepared = model;
    }
    result.Set(status);
    return Void();
  }
  std::mutex mutex;
  sp<V1_0::IPreparedModel> prepared;
  Notified<V1_0::ErrorStatus> result;
};

struct ExecutionCallback : V1_0::IExecutionCallback {
  Return<void> notify(V1_0::ErrorStatus status) override {
    result.Set(status);
    return Void();
  }
  Notified<V1_0::ErrorStatus> result;
};

uint8_t* Map(const hidl_memory& pool, sp<android::hidl::memory::V1_0::IMemory>* keep) {
  *keep = android::hardware::mapMemory(pool);
  return *keep == nullptr ? nullptr : static_cast<uint8_t*>((*keep)->getPointer());
}

// The test OEM model with OEM number `oem` and its one model pool starting with `k`.
V1_0::Model ModelFor(int32_t oem, uint8_t k) {
  V1_0::Model model = nnapi_testing::OemModel();
  model.pools = std::vector<hidl_memory>{model.pools[0]};
  std::memcpy(&model.operandValues[8], &oem, 4);
  sp<android::hidl::memory::V1_0::IMemory> keep;
  uint8_t* pool = Map(model.pools[0], &keep);
  if (pool != nullptr) pool[0] = k;
  return model;
}

class NnapiDriverdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NN_MANAGERD_NETRUND", NETRUND_TEST_PROGRAM, 1);
    ASSERT_TRUE(run_.Start(NN_MANAGERD_PATH));
    android::hardware::ProcessState::self()->startThreadPool();
    driver_pid_ = hidl_testing::SpawnProgram({NNAPI_DRIVERD_PATH});
    device_ = V1_0::IDevice::getService("tessarel");
    ASSERT_NE(device_, nullptr);
    ASSERT_TRUE(device_->isRemote());
  }
  void TearDown() override {
    device_ = nullptr;
    if (driver_pid_ > 0) {
      kill(driver_pid_, SIGKILL);
      waitpid(driver_pid_, nullptr, 0);
    }
    ASSERT_TRUE(run_.Stop());
    unsetenv("NN_MANAGERD_NETRUND");
  }

  // Prepares `model`; the status the callback gave and the prepared model.
  V1_0::ErrorStatus Prepare(const V1_0::Model& model, sp<V1_0::IPreparedModel>* prepared) {
    sp<PreparedCallback> callback = new PreparedCallback;
    Return<V1_0::ErrorStatus> returned = device_->prepareModel(model, callback);
    EXPECT_TRUE(returned.isOk());
    V1_0::ErrorStatus status = V1_0::ErrorStatus::GENERAL_FAILURE;
    EXPECT_TRUE(callback->result.Wait(&status));
    std::lock_guard<std::mutex> lock(callback->mutex);
    *prepared = callback->prepared;
    return status;
  }

  nn_manager_testing::ManagerRun run_;
  pid_t driver_pid_ = 0;
  sp<V1_0::IDevice> device_;
};

TEST_F(NnapiDriverdTest, AnApplicationPreparesAndExecutesThroughTheDriverProcess) {
  // The device's answers cross the process boundary.
  V1_0::Capabilities capabilities{};
  ASSERT_TRUE(device_->getCapabilities([&](V1_0::ErrorStatus, const V1_0::Capabilities& value) {
                       capabilities = value;
                     }).isOk());
  EXPECT_FLOAT_EQ(capabilities.float32Performance.execTime, 0.4f);
  EXPECT_EQ(static_cast<V1_0::DeviceStatus>(device_->getStatus()), V1_0::DeviceStatus::AVAILABLE);

  // A wakelock pseudo-model needs a real model of the process.
  sp<V1_0::IPreparedModel> acquire;
  ASSERT_EQ(Prepare(ModelFor(0, 0), &acquire), V1_0::ErrorStatus::NONE);
  ASSERT_NE(acquire, nullptr);
  V1_0::Request request;
  request.inputs = std::vector<V1_0::RequestArgument>{{false, {0, 0, 16}, {}}};
  request.outputs = std::vector<V1_0::RequestArgument>{{false, {1, 0, 16}, {16}}};
  request.pools = std::vector<hidl_memory>{nnapi_testing::AshmemMemory(16), nnapi_testing::AshmemMemory(16)};
  {
    sp<ExecutionCallback> executed = new ExecutionCallback;
    ASSERT_EQ(static_cast<V1_0::ErrorStatus>(acquire->execute(request, executed)), V1_0::ErrorStatus::NONE);
    V1_0::ErrorStatus status = V1_0::ErrorStatus::NONE;
    ASSERT_TRUE(executed->result.Wait(&status));
    EXPECT_EQ(status, V1_0::ErrorStatus::GENERAL_FAILURE);
  }

  // A real model: the driver starts the NN server through the manager and runs it there.
  sp<V1_0::IPreparedModel> model;
  ASSERT_EQ(Prepare(ModelFor(10001, 5), &model), V1_0::ErrorStatus::NONE);
  ASSERT_NE(model, nullptr);
  EXPECT_GT(run_.Child(), 0);
  sp<android::hidl::memory::V1_0::IMemory> in_keep, out_keep;
  uint8_t* in = Map(request.pools[0], &in_keep);
  uint8_t* out = Map(request.pools[1], &out_keep);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  for (int i = 0; i < 16; ++i) in[i] = static_cast<uint8_t>(10 * i);
  sp<ExecutionCallback> executed = new ExecutionCallback;
  ASSERT_EQ(static_cast<V1_0::ErrorStatus>(model->execute(request, executed)), V1_0::ErrorStatus::NONE);
  V1_0::ErrorStatus status = V1_0::ErrorStatus::GENERAL_FAILURE;
  ASSERT_TRUE(executed->result.Wait(&status));
  EXPECT_EQ(status, V1_0::ErrorStatus::NONE);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], static_cast<uint8_t>(10 * i + 5)) << i;

  // Releasing the last real model destroys it on the server, which then stops.
  const pid_t server = run_.Child();
  ASSERT_GT(server, 0);
  model = nullptr;
  acquire = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (run_.Child() != 0 && std::chrono::steady_clock::now() < deadline) usleep(1000);
  EXPECT_EQ(run_.Child(), 0);
}

TEST_F(NnapiDriverdTest, AServerKilledMidExecutionFailsItAndTheNextPrepareStartsAFreshOne) {
  sp<V1_0::IPreparedModel> model;
  ASSERT_EQ(Prepare(ModelFor(10001, 1), &model), V1_0::ErrorStatus::NONE);
  const pid_t first = run_.Child();
  ASSERT_GT(first, 0);
  V1_0::Request request;
  request.inputs = std::vector<V1_0::RequestArgument>{{false, {0, 0, 16}, {}}};
  request.outputs = std::vector<V1_0::RequestArgument>{{false, {1, 0, 16}, {16}}};
  request.pools = std::vector<hidl_memory>{nnapi_testing::AshmemMemory(16), nnapi_testing::AshmemMemory(16)};
  sp<android::hidl::memory::V1_0::IMemory> in_keep;
  uint8_t* in = Map(request.pools[0], &in_keep);
  ASSERT_NE(in, nullptr);
  in[0] = 0xDD;  // the test engine takes 300 ms over this input

  sp<ExecutionCallback> slow = new ExecutionCallback;
  ASSERT_EQ(static_cast<V1_0::ErrorStatus>(model->execute(request, slow)), V1_0::ErrorStatus::NONE);
  // The driver refuses a second execution while the first is in flight: the first has been sent.
  sp<ExecutionCallback> second = new ExecutionCallback;
  ASSERT_EQ(static_cast<V1_0::ErrorStatus>(model->execute(request, second)), V1_0::ErrorStatus::NONE);
  V1_0::ErrorStatus status = V1_0::ErrorStatus::NONE;
  ASSERT_TRUE(second->result.Wait(&status));
  ASSERT_EQ(status, V1_0::ErrorStatus::DEVICE_UNAVAILABLE);

  kill(first, SIGKILL);
  ASSERT_TRUE(slow->result.Wait(&status));
  EXPECT_EQ(status, V1_0::ErrorStatus::DEVICE_UNAVAILABLE);

  // The next prepare starts a new server, which serves.
  sp<V1_0::IPreparedModel> again;
  ASSERT_EQ(Prepare(ModelFor(10001, 2), &again), V1_0::ErrorStatus::NONE);
  const pid_t fresh = run_.Child();
  EXPECT_GT(fresh, 0);
  EXPECT_NE(fresh, first);
  in[0] = 7;
  sp<ExecutionCallback> executed = new ExecutionCallback;
  ASSERT_EQ(static_cast<V1_0::ErrorStatus>(again->execute(request, executed)), V1_0::ErrorStatus::NONE);
  ASSERT_TRUE(executed->result.Wait(&status));
  EXPECT_EQ(status, V1_0::ErrorStatus::NONE);
  sp<android::hidl::memory::V1_0::IMemory> out_keep;
  uint8_t* out = Map(request.pools[1], &out_keep);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out[0], 9);
}

}  // namespace
