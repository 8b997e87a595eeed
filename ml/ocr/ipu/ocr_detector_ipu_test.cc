// The text detector on the simulated IPU with program execution, behind the real compiler, host API
// and hardware abstraction, with a model directory of the detector's geometry whose program shows
// for every image and cell where its pixels came from (ml/ocr/ipu/testing/detector_test_model.h):
// the expected output follows from the pixels the test wrote, image by image and cell by cell.
#include "ml/ocr/ipu/ocr_detector_ipu.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/host_api/memory_allocator.h"
#include "ipu/host_api/tester/api_executor_test_fixture.h"
#include "ml/ocr/ipu/testing/detector_test_model.h"
#include "ml/ocr/ipu/testing/operation_test_fixture.h"
#include "platform/ipu/ipu_driver_interface.h"

namespace {

using ::api_executor_testing::kLogVerbose1;
using ::api_executor_testing::kServerNode;
using ::host_api_testing::kLogError;
using ::host_api_testing::kLogInfo;
using ::host_api_testing::TakeLogLines;
using ocr_detector_testing::ExpectedDetectorTestResult;
using ocr_detector_testing::WriteDetectorTestModel;
using ocr_ipu_testing::kGuard;
using ocr_ipu_testing::kGuardBytes;
using ocr_ipu_testing::kInterruptWait;
using ocr_ipu_testing::kSetupDmaChannel;
using ocr_ipu_testing::kSetupLineBuffer;
using ::platform::ipu_driver::kStartStp;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int kImageBytes = tessarel_nn::kDetectorInputBytesPerImage;
constexpr int kResultBytes = tessarel_nn::kDetectorOutputBytesPerImage;

class OcrDetectorIpuTest : public ocr_ipu_testing::IpuOperationTest {
 protected:
  OcrDetectorIpuTest()
      : IpuOperationTest("OCR_DETECTOR_IPU_TEST_FOLDER", "ocr-detector-ipu-XXXXXX",
                         OcrDetectorIpu::kModelDirVariable) {}
  bool WriteModels(const std::string& model_dir) override { return WriteDetectorTestModel(model_dir); }

  // A batch of random images and an output buffer filled with the guard value (its results and the
  // guard bytes after them).
  static Batch MakeBatch(int batch_size, uint32_t seed) {
    return IpuOperationTest::MakeBatch(batch_size, kImageBytes, static_cast<size_t>(batch_size) * kResultBytes, seed);
  }

  // Every result of the batch as the program computes it with the late-bound value `late`, and
  // every guard byte untouched.
  static void ExpectResults(const Batch& batch, int late) {
    const std::vector<uint8_t> out = batch.output->Read();
    int wrong = 0;
    for (int n = 0; n < batch.size; ++n) {
      const std::vector<uint8_t> expected =
          ExpectedDetectorTestResult(&batch.items[static_cast<size_t>(n) * kImageBytes], n % 8, late);
      for (int i = 0; i < kResultBytes; ++i) {
        const uint8_t got = out[static_cast<size_t>(n) * kResultBytes + i];
        if (got != expected[i] && ++wrong <= 8) {
          ADD_FAILURE() << "image " << n << " byte " << i << " (cell " << i / 7 << ", channel " << i % 7
                        << "): " << int{got} << ", expected " << int{expected[i]};
        }
      }
    }
    EXPECT_EQ(wrong, 0) << "of " << batch.size * kResultBytes;
    for (int i = 0; i < kGuardBytes; ++i) {
      ASSERT_EQ(out[static_cast<size_t>(batch.size) * kResultBytes + i], kGuard) << "guard byte " << i;
    }
  }

  // Runs a batch and checks the results, the context's return and the output buffers' release.
  static void RunAndCheck(OcrDetectorIpu* detector, int batch_size, int late, uint32_t seed) {
    SCOPED_TRACE("batch size " + std::to_string(batch_size));
    Batch batch = MakeBatch(batch_size, seed);
    std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(detector->Run(batch.input->handle, batch.output->handle, batch_size, &context), ULX_SUCCESS);
    EXPECT_NE(context, nullptr);
    EXPECT_EQ(detector->model_output_ipu_buffer(0), nullptr);
    EXPECT_EQ(detector->model_output_ipu_buffer(1), nullptr);
    ExpectResults(batch, late);
  }

};

// On the job queue (the link's server node exists): the late-bound value is the number of launches.
// The executor refuses a third launch in flight, so a batch of 13 launches shows that at most two
// are outstanding.
TEST_F(OcrDetectorIpuTest, RunsBatchesOnTheJobQueue) {
  std::unique_ptr<OcrDetectorIpu> detector = OcrDetectorIpu::Create();
  ASSERT_NE(detector, nullptr);
  ASSERT_TRUE(detector->asynchronous());
  uint32_t seed = 1;
  for (int batch_size : {1, 8, 9, 100, 21}) RunAndCheck(detector.get(), batch_size, (batch_size + 7) / 8, seed++);
}

// Launch r is enqueued before the wait for launch r - 1, whose results are converted while launch
// r runs; the last launch's after the repeating job is cleared. Each launch writes the other output
// buffer than the one before, at its own offset.
TEST_F(OcrDetectorIpuTest, LaunchesOverlapOnTheJobQueue) {
  std::unique_ptr<OcrDetectorIpu> detector = OcrDetectorIpu::Create();
  ASSERT_NE(detector, nullptr);
  Batch batch = MakeBatch(17, 5);
  // Where the finalize-buffer records point when a launch sets up its transfers: the output buffer
  // (0 or 1 of the alternating pair) and offset, and each input's offset in the caller's input.
  struct Records {
    int output_buffer;
    int64_t output_offset;
    std::vector<int64_t> input_offsets;
    bool operator==(const Records& o) const {
      return output_buffer == o.output_buffer && output_offset == o.output_offset && input_offsets == o.input_offsets;
    }
  };
  std::vector<Records> launches;
  observer_ = [&](unsigned long request, bool before) {
    if (!before || request != kSetupDmaChannel || !detector->jobs_created()) return;
    ApiExecutionStage& stage = detector->execution_stage_list().at(kDetectorCnnJobIndex);
    if (stage.finalize_buffer_info_by_name.empty()) return;
    const UlxBufferConfig& out = stage.finalize_buffer_info_by_name.at(kModelOutputBufferName)->buffer_config;
    Records records{out.buffer == detector->model_output_ipu_buffer(0)   ? 0
                    : out.buffer == detector->model_output_ipu_buffer(1) ? 1
                                                                         : -1,
                    out.offset, {}};
    for (const char* name : kModelInputBufferNames) {
      const UlxBufferConfig& in = stage.finalize_buffer_info_by_name.at(name)->buffer_config;
      records.input_offsets.push_back(in.buffer == batch.input->handle ? in.offset : -1);
    }
    if (launches.empty() || !(launches.back() == records)) launches.push_back(records);
  };
  std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
  base_logging::FLAGS_v = 1;
  base_testing::TakeAndroidLog();
  ASSERT_EQ(detector->Run(batch.input->handle, batch.output->handle, 17, &context), ULX_SUCCESS);
  observer_ = nullptr;
  // Loading the job sees every input at the start of the caller's input and the first output
  // buffer; then the buffers alternate, and the last launch (one image) re-points only input 0, so
  // the other processors recompute the images of the launch before.
  auto offsets = [](int launch, int images) {
    std::vector<int64_t> offsets;
    for (int k = 0; k < 8; ++k) offsets.push_back(int64_t{k < images ? launch : launch - 1} * 524288 + k * 65536);
    return offsets;
  };
  ASSERT_EQ(launches.size(), 4u);
  EXPECT_TRUE(launches[0] == (Records{0, 0, std::vector<int64_t>(8, 0)}));
  EXPECT_TRUE(launches[1] == (Records{0, 0, offsets(0, 8)}));
  EXPECT_TRUE(launches[2] == (Records{1, 14336, offsets(1, 8)}));
  EXPECT_TRUE(launches[3] == (Records{0, 28672, offsets(2, 1)}));
  std::vector<std::string> order;
  for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
    if (entry.priority != kLogVerbose1 || entry.text.find("CALLING ") == std::string::npos) continue;
    for (const char* call : {"UlxEnqueueJob", "UlxWaitForCompletion", "ClearRepeatingJob()", "ReformatOutput(run - 1",
                             "ReformatOutput(run_count - 1"}) {
      if (entry.text.find(std::string("CALLING ") + call) != std::string::npos) order.push_back(call);
    }
  }
  EXPECT_THAT(order, ElementsAre("UlxEnqueueJob", "UlxEnqueueJob", "UlxWaitForCompletion", "ReformatOutput(run - 1",
                                 "UlxEnqueueJob", "UlxWaitForCompletion", "ReformatOutput(run - 1",
                                 "UlxWaitForCompletion", "ClearRepeatingJob()", "ReformatOutput(run_count - 1"));
  ExpectResults(batch, 3);
}

// Without the link's server node (a fresh process: the node is looked at once per process) every
// launch runs inside its launch call, and the late-bound value is 1.
TEST_F(OcrDetectorIpuTest, RunsBatchesInTheLaunchCallWithoutTheServerNode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::UnregisterDevice(kServerNode);
        std::unique_ptr<OcrDetectorIpu> detector = OcrDetectorIpu::Create();
        ASSERT_NE(detector, nullptr);
        ASSERT_FALSE(detector->asynchronous());
        base_logging::FLAGS_v = 1;
        uint32_t seed = 11;
        for (int batch_size : {1, 8, 9, 100, 21}) RunAndCheck(detector.get(), batch_size, 1, seed++);
        const std::vector<std::string> lines = TakeLogLines(kLogVerbose1);
        const bool single_frame = std::find(lines.begin(), lines.end(),
                                            std::string("CALLING ") +
                                                OcrDetectorStepText(OcrDetectorStep::kSetLateParameterSingleFrame)) !=
                                  lines.end();
        // A failed launch is given back here too, and the next run is whole.
        Batch batch = MakeBatch(9, 30);
        std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
        faults_->FailNth(kStartStp, 1, EIO);
        const bool failed = detector->Run(batch.input->handle, batch.output->handle, 9, &context) != ULX_SUCCESS &&
                            context != nullptr && detector->model_output_ipu_buffer(0) == nullptr;
        context.reset();
        RunAndCheck(detector.get(), 9, 1, 31);
        _exit(::testing::Test::HasFailure() || !single_frame || !failed ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A batch size outside 1 .. 100 comes from a client: refused with an error before anything is
// taken; the context stays with the caller and the detector runs on.
TEST_F(OcrDetectorIpuTest, RefusesBatchSizesOutsideTheRange) {
  std::unique_ptr<OcrDetectorIpu> detector = OcrDetectorIpu::Create();
  ASSERT_NE(detector, nullptr);
  Batch batch = MakeBatch(8, 7);
  for (int batch_size : {0, 101, -1}) {
    SCOPED_TRACE(batch_size);
    std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
    IpuContext* const lent = context.get();
    TakeLogLines(kLogError);
    EXPECT_NE(detector->Run(batch.input->handle, batch.output->handle, batch_size, &context), ULX_SUCCESS);
    EXPECT_EQ(context.get(), lent);
    EXPECT_EQ(detector->model_output_ipu_buffer(0), nullptr);
    EXPECT_EQ(detector->device(), nullptr);
    EXPECT_THAT(TakeLogLines(kLogError),
                ElementsAre("OcrDetectorIpu::Run: batch_size " + std::to_string(batch_size) + " outside 1 .. 100"));
    EXPECT_EQ(batch.output->Read(), std::vector<uint8_t>(batch.output->size, kGuard));
  }
  RunAndCheck(detector.get(), 8, 1, 8);
}

TEST_F(OcrDetectorIpuTest, CreateNeedsTheModelDirectoryAndItsGraphs) {
  // Prepared: the graph compiled, saved and preloaded, the timer logged.
  {
    std::unique_ptr<OcrDetectorIpu> detector = OcrDetectorIpu::Create();
    ASSERT_NE(detector, nullptr);
    EXPECT_TRUE(detector->IsPrepared());
    EXPECT_THAT(TakeLogLines(kLogInfo), Contains(HasSubstr("OcrDetectorIpu::Create: ")));
  }
  unsetenv(OcrDetectorIpu::kModelDirVariable);
  TakeLogLines(kLogError);
  EXPECT_EQ(OcrDetectorIpu::Create(), nullptr);
  EXPECT_THAT(TakeLogLines(kLogError), ElementsAre("OCR_OPERATION_IPU_MODEL_DIR not defined"));
  setenv(OcrDetectorIpu::kModelDirVariable, model_dir_.c_str(), 1);

  // From the saved graphs only: refused when another user may write them, failed when they are gone.
  base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, true);
  ASSERT_EQ(chmod(pcg_base_.c_str(), 0777), 0);
  EXPECT_EQ(OcrDetectorIpu::Create(), nullptr);
  std::vector<std::string> errors = TakeLogLines(kLogError);
  EXPECT_THAT(errors, Contains(HasSubstr("Refusing precompiled graphs at ")));
  EXPECT_THAT(errors, Contains("Failed to prepare OcrDetectorIpu."));
  ASSERT_EQ(chmod(pcg_base_.c_str(), 0755), 0);
  ASSERT_NE(OcrDetectorIpu::Create(), nullptr);
  const std::string remove = "rm -rf '" + pcg_base_ + "'";
  ASSERT_EQ(system(remove.c_str()), 0);
  TakeLogLines(kLogError);
  EXPECT_EQ(OcrDetectorIpu::Create(), nullptr);
  EXPECT_THAT(TakeLogLines(kLogError), Contains("Failed to prepare OcrDetectorIpu."));
}

// A step of `Run` that fails on the device logs its text and returns its status, after giving back
// what the run had taken: the next run is whole and the detector's destruction holds.
TEST_F(OcrDetectorIpuTest, FailedStepsGiveEverythingBack) {
  struct Case {
    const char* name;
    unsigned long request;  // the device request that fails
    int nth;                // which of those from the start of the run (batch of 17: three launches)
    OcrDetectorStep step;
    int enqueued;           // launches enqueued before the failure
  };
  const Case cases[] = {
      {"loading the repeating job", kSetupLineBuffer, 1, OcrDetectorStep::kSetRepeatingJob, 0},
      {"enqueueing the first launch", kStartStp, 1, OcrDetectorStep::kRunRepeatingJobAsync, 0},
      // (A launch makes 24 DMA set-ups: the eight images, the eight stages' rows of the output and
      // the late-bound value for each of the eight processors.)
      {"enqueueing the second launch, the first in flight", kSetupDmaChannel, 25,
       OcrDetectorStep::kRunRepeatingJobAsync, 1},
      {"waiting for the first launch, the second in flight", kInterruptWait, 2, OcrDetectorStep::kWaitRepeatingJob,
       2},
      {"waiting for the last launch", kInterruptWait, 4, OcrDetectorStep::kWaitRepeatingJob, 3},
  };
  {
    std::unique_ptr<OcrDetectorIpu> detector = OcrDetectorIpu::Create();
    ASSERT_NE(detector, nullptr);
    uint32_t seed = 40;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Batch batch = MakeBatch(17, seed++);
      std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
      ASSERT_NE(context, nullptr);
      faults_->FailNth(c.request, c.nth, EIO);
      base_logging::FLAGS_v = 1;
      base_testing::TakeAndroidLog();
      const UlxError status = detector->Run(batch.input->handle, batch.output->handle, 17, &context);
      base_logging::FLAGS_v = 0;
      faults_->FailNth(0, 0, 0);
      EXPECT_NE(status, ULX_SUCCESS);
      int enqueued = 0;
      bool step_failed = false;
      for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
        enqueued += entry.text.find("COMPLETED UlxEnqueueJob") != std::string::npos;
        step_failed = step_failed || (entry.priority == kLogError &&
                                      entry.text.find(std::string("FAILED: ") + OcrDetectorStepText(c.step) +
                                                      "with error code: " + std::to_string(status)) !=
                                          std::string::npos);
      }
      EXPECT_TRUE(step_failed);
      EXPECT_EQ(enqueued, c.enqueued);
      EXPECT_NE(context, nullptr);
      EXPECT_EQ(detector->device(), nullptr);
      EXPECT_FALSE(detector->jobs_created());
      EXPECT_FALSE(detector->repeating_job_state().set);
      EXPECT_EQ(detector->model_output_ipu_buffer(0), nullptr);
      EXPECT_EQ(detector->model_output_ipu_buffer(1), nullptr);
      context.reset();
      RunAndCheck(detector.get(), 17, 3, seed++);
    }
  }
}

// What the detector relies on in the installed configuration stops the process with its text.
TEST_F(OcrDetectorIpuTest, ConfigurationInvariantsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string first_input = "input_parameter { name: \"__INOUT0\" width: 128 height: 256 }";
  struct Case {
    const char* name;
    std::string replacement;  // of the first input's parameter
    const char* death;
  };
  const Case cases[] = {
      {"8-bit input components", "input_parameter { name: \"__INOUT0\" width: 256 height: 256 bits_per_component: 8 }",
       "Check failed: ipu_input_layout.bits_per_component_ == 8 \\* dma_bytes_per_component "},
      {"a smaller input image", "input_parameter { name: \"__INOUT0\" width: 128 height: 128 }",
       "Check failed: \\(ipu_input_layout.bits_per_component_ / 8\\) \\* ipu_input_layout.width_ \\* "
       "ipu_input_layout.height_ \\* ipu_input_layout.planes_ == tessarel_rpn_detector::kInputImageWidth \\* "
       "tessarel_rpn_detector::kInputImageHeight "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = ocr_detector_testing::DetectorTestConfig();
    config.replace(config.find(first_input), first_input.size(), c.replacement);
    std::ofstream(model_dir_ + "/" + OcrDetectorIpu::kConfigFileName) << config;
    EXPECT_DEATH(
        {
          std::unique_ptr<OcrDetectorIpu> detector = OcrDetectorIpu::Create();
          if (detector == nullptr) _exit(3);
          Batch batch = MakeBatch(1, 1);
          std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
          detector->Run(batch.input->handle, batch.output->handle, 1, &context);
        },
        c.death);
  }
}

// The step texts and timers are the detector's log vocabulary: each text once, in its table.
TEST(OcrDetectorIpuTextsTest, StepTextsAndTimers) {
  EXPECT_STREQ(OcrDetectorStepText(OcrDetectorStep::kSetLateParameterRunCount),
               "SetLateParameter( kDetectorCnnJobIndex, \"__brenmoor_preload_buffer0\", &run_count)");
  EXPECT_STREQ(OcrDetectorStepText(OcrDetectorStep::kCreateOutputBuffer1),
               "UlxCreateDeviceBufferManaged( allocator_handle_, output_buffer_size_bytes, "
               "kUlxDefaultDeviceBufferAlignment, kUlxDefaultDeviceBufferHeap, kBufferAllocationFlags, "
               "&model_output_ipu_buffers_[1])");
  EXPECT_STREQ(OcrDetectorTimerOf(OcrDetectorTimer::kSingleLaunch).name,
               "OcrDetectorIpu::ApiExecutor::Run single launch");
  EXPECT_EQ(OcrDetectorTimerOf(OcrDetectorTimer::kDeleteJobs).threshold_seconds, 0.001);
}

}  // namespace
