// The fixture of the IPU OCR operations' tests: the simulated IPU executing its programs behind a
// hooking node at "/dev/tessarel" with the device's own fault injection armed on request, a folder
// with the model directory (written by the test) and the precompiled graphs, and the environment
// that points the operations at both.
#ifndef ML_OCR_IPU_TESTING_OPERATION_TEST_FIXTURE_H_
#define ML_OCR_IPU_TESTING_OPERATION_TEST_FIXTURE_H_

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/host_api/tester/api_executor_test_fixture.h"
#include "ml/ocr/ipu/testing/detector_test_model.h"
#include "ml/ocr/ipu/testing/device_buffer.h"
#include "platform/device_files.h"
#include "platform/ipu/ipu_driver_interface.h"

#include "platform/temp_folder.h"
namespace ocr_ipu_testing {

// Requests of the device that the tests arm faults on or watch.
constexpr unsigned long kInterruptWait = platform::ipu_driver::kWaitInterrupts;
constexpr unsigned long kSetupLineBuffer = platform::ipu_driver::kSetupLineBufferOlder;
constexpr unsigned long kSetupDmaChannel = platform::ipu_driver::kDmaSetupOlder;
// Bytes after the caller's output that no run may touch, and their value.
constexpr int kGuardBytes = 4096;
constexpr uint8_t kGuard = 0xa5;

// Arms the device's own fault injection just before the n-th request of one number, so that a step
// in the middle of a run fails.
class FaultArming {
 public:
  explicit FaultArming(ocr_detector_testing::HookedIpu* node) : node_(node) {}
  void Observe(unsigned long request, bool before) {
    if (before && countdown_ > 0 && request == request_ && --countdown_ == 0) {
      node_->ipu().FailNextRequests(request, error_);
    }
  }
  // The `nth` request (from 1) of number `request` from now on fails with `error`.
  void FailNth(unsigned long request, int nth, int error) {
    request_ = request;
    countdown_ = nth;
    error_ = error;
  }

 private:
  ocr_detector_testing::HookedIpu* node_;
  unsigned long request_ = 0;
  int countdown_ = 0;
  int error_ = 0;
};

class IpuOperationTest : public ::testing::Test {
 protected:
  // `folder_template` is a mkdtemp pattern in the temporary folder (platform_testing::TempFolder()).
  // `folder_variable` carries the folder to a death test's child (a new run of the program, which
  // works in its parent's folder); `model_dir_variable` is the operations' model directory variable.
  IpuOperationTest(const char* folder_variable, const char* folder_template, const char* model_dir_variable)
      : folder_variable_(folder_variable), folder_template_(folder_template), model_dir_variable_(model_dir_variable) {}

  // Writes the model directory's files.
  virtual bool WriteModels(const std::string& model_dir) = 0;

  void SetUp() override {
    ipu_ = api_executor_testing::StartExecutorDevice();
    ASSERT_NE(ipu_, nullptr);
    node_ = std::make_shared<ocr_detector_testing::HookedIpu>(ipu_);
    faults_ = std::make_unique<FaultArming>(node_.get());
    node_->set_hook([this](unsigned long request, bool before) {
      faults_->Observe(request, before);
      if (observer_) observer_(request, before);
    });
    platform::RegisterDevice("/dev/tessarel", node_);
    if (const char* parent_folder = getenv(folder_variable_)) {
      folder_ = parent_folder;
    } else {
      std::string folder = platform_testing::TempPath(folder_template_);
      ASSERT_NE(mkdtemp(&folder[0]), nullptr);
      folder_ = folder;
      owns_folder_ = true;
      setenv(folder_variable_, folder_.c_str(), 1);
    }
    model_dir_ = folder_ + "/model";
    pcg_base_ = folder_ + "/pcgs";
    ASSERT_TRUE(mkdir(model_dir_.c_str(), 0755) == 0 || errno == EEXIST);
    ASSERT_TRUE(WriteModels(model_dir_));
    setenv("ML_IPU_PRECOMPILED_GRAPH_PATH", pcg_base_.c_str(), 1);
    setenv(model_dir_variable_, model_dir_.c_str(), 1);
    base_testing::TakeAndroidLog();
  }

  void TearDown() override {
    node_->set_hook(nullptr);
    sched_param normal = {};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, true);
    base_logging::FLAGS_v = 0;
    unsetenv("ML_IPU_PRECOMPILED_GRAPH_PATH");
    unsetenv(model_dir_variable_);
    platform::UnregisterDevice("/dev/tessarel");
    if (owns_folder_) {
      unsetenv(folder_variable_);
      const std::string remove = "rm -rf '" + folder_ + "'";
      EXPECT_EQ(system(remove.c_str()), 0);
    }
  }

  using Buffer = DeviceBuffer;
  static std::unique_ptr<Buffer> MakeBuffer(size_t size) { return MakeDeviceBuffer(size); }

  // `size` random items of `item_bytes` each in an input buffer, and an output buffer of
  // `output_bytes` followed by kGuardBytes, all of it filled with kGuard.
  struct Batch {
    int size;
    std::vector<uint8_t> items;
    std::unique_ptr<Buffer> input;
    std::unique_ptr<Buffer> output;
  };
  static Batch MakeBatch(int size, size_t item_bytes, size_t output_bytes, uint32_t seed) {
    Batch batch;
    batch.size = size;
    std::mt19937 rng(seed);
    batch.items.resize(static_cast<size_t>(size) * item_bytes);
    for (uint8_t& v : batch.items) v = static_cast<uint8_t>(rng());
    batch.input = MakeBuffer(batch.items.size());
    batch.input->Write(batch.items);
    batch.output = MakeBuffer(output_bytes + kGuardBytes);
    batch.output->Write(std::vector<uint8_t>(batch.output->size, kGuard));
    return batch;
  }

  std::shared_ptr<platform::SimulatedIpu> ipu_;
  std::shared_ptr<ocr_detector_testing::HookedIpu> node_;
  std::unique_ptr<FaultArming> faults_;
  // Sees every request the node passes, after the fault arming.
  ocr_detector_testing::HookedIpu::Hook observer_;
  std::string folder_;
  bool owns_folder_ = false;
  std::string model_dir_;
  std::string pcg_base_;

 private:
  const char* const folder_variable_;
  const char* const folder_template_;
  const char* const model_dir_variable_;
};

}  // namespace ocr_ipu_testing

#endif  // ML_OCR_IPU_TESTING_OPERATION_TEST_FIXTURE_H_
