// Running jobs of compiled graphs on the simulated IPU (on a manual clock, so that time-outs do not
// sleep): the synchronous execution and the repeating use, their states, the outcomes of a wait
// under the device's fault injection, and the stripe hooks over a striped run.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/vlog_is_on.h"
#include "gtest/gtest.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/host_api/graph_compile_test_fixture.h"
#include "platform/ipu/ipu_driver_interface.h"
#include "platform/ipu/simulated_ipu.h"

namespace {

namespace ipu_driver = platform::ipu_driver;

using host_api_testing::Fatal;
using host_api_testing::IntOption;
using host_api_testing::Logged;
using host_api_testing::StripeRecordingDevice;
using post_processing_testing::BlurKernel;
using post_processing_testing::Kernel;

constexpr int64_t kSecond = 1000000000;

class JobExecutionTest : public host_api_testing::CompiledGraphTest {
 protected:
  void SetUp() override {
    CompiledGraphTest::SetUp();
    FLAGS_job_execute_loop_count = 1;
    FLAGS_force_device_configure = false;
    FLAGS_execute_first_stripe_only = false;
    UseDevice(std::make_unique<UlxDevice>());
  }
  void TearDown() override {
    FLAGS_job_execute_loop_count = 1;
    FLAGS_force_device_configure = false;
    FLAGS_execute_first_stripe_only = false;
    CompiledGraphTest::TearDown();
  }

  // Replaces the simulated IPU with one on a manual clock and acquires `device` on it (two STPs, two
  // LBPs, four DMA channels).
  void UseDevice(std::unique_ptr<UlxDevice> device) {
    device_.reset();
    platform::UnregisterDevice(kIpuPath);
    ipu_ = std::make_shared<platform::SimulatedIpu>(platform::IpuCapabilities(), clock_);
    platform::RegisterDevice(kIpuPath, ipu_);
    UlxDeviceDescription description = {};
    description.resource_description_mode = ULX_NUMBER_OF_RESOURCES_DESCRIPTION;
    description.resources.number = {2, 2, 4};
    description.io_resource_description_mode = ULX_NO_RESOURCES_DESCRIPTION;
    description.device_path = kIpuPath;
    ASSERT_EQ(device->Initialize(description, absl::Seconds(1)), ULX_SUCCESS);
    device_ = std::move(device);
  }

  // A job of the compiled graph with buffers for its input and output.
  UlxJob* FinalizedJob() {
    UlxJob* job = nullptr;
    EXPECT_EQ(UlxCreateJob(compiled_, &job), ULX_SUCCESS);
    jobs_.push_back(job);
    const UlxFinalizeBufferInfo infos[] = {Info(in_, Buffer(64 * 32 * 2)), Info(out_, Buffer(64 * 32 * 2))};
    EXPECT_EQ(UlxFinalizeBuffers(job, infos, 2), ULX_SUCCESS);
    return job;
  }
  void CompileOneStage() {
    MakeGraph(Kernel("inc", "__a", "__b"));
    ASSERT_EQ(Compile({IntOption(ULX_OPTION_USE_ASSEMBLER, 1)}), ULX_SUCCESS);
  }
  size_t Requests(unsigned long request) {
    size_t count = 0;
    for (const auto& r : ipu_->TakeRequests()) count += r.request == request ? 1 : 0;
    return count;
  }
  void ExpectIdle(UlxJob* job) {
    EXPECT_EQ(device_->configured_job(), nullptr);
    EXPECT_EQ(job->queue_state_, QueueState::NOT_LOADED);
    EXPECT_EQ(job->enqueued_jobs_count_, 0);
  }

  // A DRAM input of the hand-made graph (16 x 8) through DMA channel `channel_id` into line buffer
  // (0, 1); its channel.
  DmaChannelConfig AddInput(UlxNode* node, int32_t channel_id) {
    CompiledGraphTransferNode& transfer =
        AddTransfer(node, "in", ulx_hal::DMA_CHANNEL_TERMINAL_DRAM, ulx_hal::DMA_CHANNEL_TERMINAL_LBP, {channel_id});
    DmaChannelConfig& channel = transfer.dma_channels[0];
    SetChannelFlow(&channel);
    LinebufferConfig line_buffer;
    line_buffer.image_width = 16;
    line_buffer.image_height = 8;
    line_buffer.num_components = 1;
    line_buffer.num_consumers = 1;
    line_buffer.fb_rows = 8;
    JobTest::graph_->AddLinebufferConfig({0, 1}, line_buffer);
    return channel;
  }
  // Sheets, stripes and NoC values the simulated DMA engine accepts.
  static void SetChannelFlow(DmaChannelConfig* channel) {
    channel->sheet_size = {16, 4};
    channel->stripe_height = 4;
    channel->noc_outstanding = 1;
    channel->retry_interval = 1;
  }

  std::shared_ptr<platform::ManualDeviceClock> clock_ = std::make_shared<platform::ManualDeviceClock>();
};

TEST_F(JobExecutionTest, ExecutionRunsTheJobAndReleasesTheDevice) {
  CompileOneStage();
  UlxJob* job = FinalizedJob();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ipu_->TakeRequests();
    EXPECT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
    ExpectIdle(job);
    EXPECT_GE(Requests(ipu_driver::kWaitInterrupts), 1u);
  }
  // A job that was loaded before is released by an execution too.
  ASSERT_EQ(UlxLoadDeviceConfig(job), ULX_SUCCESS);
  EXPECT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
  ExpectIdle(job);
  // The launch count repeats the execution.
  FLAGS_job_execute_loop_count = 3;
  ipu_->TakeRequests();
  EXPECT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
  EXPECT_GE(Requests(ipu_driver::kWaitInterrupts), 3u);
  ExpectIdle(job);
}

TEST_F(JobExecutionTest, ALoopCountOfZeroRunsNothing) {
  CompileOneStage();
  UlxJob* job = FinalizedJob();
  FLAGS_job_execute_loop_count = 0;
  ipu_->TakeRequests();
  EXPECT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
  EXPECT_EQ(UlxEnqueueJob(job), ULX_SUCCESS);
  EXPECT_EQ(UlxWaitForCompletion(job), ULX_SUCCESS);
  EXPECT_TRUE(ipu_->TakeRequests().empty());
  ExpectIdle(job);
}

TEST_F(JobExecutionTest, AJobWithoutBuffersFails) {
  CompileOneStage();
  UlxJob* job = nullptr;
  ASSERT_EQ(UlxCreateJob(compiled_, &job), ULX_SUCCESS);
  jobs_.push_back(job);
  EXPECT_EQ(UlxExecuteJob(job), ULX_FAILURE);
  EXPECT_EQ(job->enqueued_jobs_count_, 0);
}

TEST_F(JobExecutionTest, RepeatingUseCountsLaunchesAndStates) {
  CompileOneStage();
  UlxJob* job = FinalizedJob();
  ASSERT_EQ(UlxLoadDeviceConfig(job), ULX_SUCCESS);
  EXPECT_EQ(device_->configured_job(), job);
  EXPECT_EQ(job->queue_state_, QueueState::LOADED_ON_HW);
  // The DMA buffers are not attached by the load: the first enqueue attaches and starts.
  ASSERT_EQ(UlxEnqueueJob(job), ULX_SUCCESS);
  EXPECT_EQ(job->queue_state_, QueueState::ENQUEUED_ON_HW);
  // A second launch while the first runs only re-attaches the buffers and counts.
  ipu_->TakeRequests();
  ASSERT_EQ(UlxEnqueueJob(job), ULX_SUCCESS);
  EXPECT_EQ(job->enqueued_jobs_count_, 2);
  EXPECT_EQ(Requests(ipu_driver::kStartStp), 0u);
  EXPECT_EQ(UlxWaitForCompletion(job), ULX_SUCCESS);
  EXPECT_EQ(job->enqueued_jobs_count_, 1);
  EXPECT_EQ(job->queue_state_, QueueState::ENQUEUED_ON_HW);
  EXPECT_EQ(UlxWaitForCompletion(job), ULX_SUCCESS);
  EXPECT_EQ(job->enqueued_jobs_count_, 0);
  EXPECT_EQ(job->queue_state_, QueueState::LOADED_ON_HW);
  EXPECT_DEATH(UlxWaitForCompletion(job), Fatal("job_execution", "Check failed: enqueued_jobs_count_ > 0 "));
  EXPECT_EQ(UlxUnloadDeviceConfig(job), ULX_SUCCESS);
  ExpectIdle(job);
  // Enqueueing again after the unload configures everything again.
  ASSERT_EQ(UlxEnqueueJob(job), ULX_SUCCESS);
  EXPECT_EQ(UlxWaitForCompletion(job), ULX_SUCCESS);
  EXPECT_EQ(UlxUnloadDeviceConfig(job), ULX_SUCCESS);
}

TEST_F(JobExecutionTest, LoadingWhileAnotherJobIsConfiguredStops) {
  CompileOneStage();
  UlxJob* first = FinalizedJob();
  UlxJob* second = FinalizedJob();
  ASSERT_EQ(UlxLoadDeviceConfig(first), ULX_SUCCESS);
  EXPECT_DEATH(UlxLoadDeviceConfig(second), Fatal("job_execution", "Check failed: !device()->configured_job() "));
  // Enqueueing another job that needs configuration is refused while the first is configured.
  EXPECT_EQ(UlxEnqueueJob(second), ULX_FAILURE);
  EXPECT_TRUE(Logged("EnqueueJob: Failed to enqueue the job!"));
  EXPECT_EQ(UlxUnloadDeviceConfig(first), ULX_SUCCESS);
  EXPECT_EQ(UlxLoadDeviceConfig(second), ULX_SUCCESS);
  EXPECT_EQ(UlxUnloadDeviceConfig(second), ULX_SUCCESS);
}

TEST_F(JobExecutionTest, ForcedConfigurationUploadsTheProgramsAgain) {
  CompileOneStage();
  UlxJob* job = FinalizedJob();
  ASSERT_EQ(UlxLoadDeviceConfig(job), ULX_SUCCESS);
  // Programs and parameters are loaded after a reset of the processors.
  EXPECT_EQ(Requests(ipu_driver::kResetAllStps), 1u);
  // The configured job: only the DMA channels are set up again.
  ASSERT_EQ(UlxEnqueueJob(job), ULX_SUCCESS);
  ASSERT_EQ(UlxWaitForCompletion(job), ULX_SUCCESS);
  EXPECT_EQ(Requests(ipu_driver::kResetAllStps), 0u);
  FLAGS_force_device_configure = true;
  ASSERT_EQ(UlxEnqueueJob(job), ULX_SUCCESS);
  ASSERT_EQ(UlxWaitForCompletion(job), ULX_SUCCESS);
  EXPECT_EQ(Requests(ipu_driver::kResetAllStps), 1u);
  EXPECT_EQ(UlxUnloadDeviceConfig(job), ULX_SUCCESS);
}

// How a wait ends, by what the device does while the job runs.
TEST_F(JobExecutionTest, WaitOutcomes) {
  // Uploads by CSR, so that the DMA latency reaches the job's transfers only.
  setenv("TESSAREL_USE_CSR_FOR_UPLOAD", "1", 1);
  ResetUseDmaForUploadForTesting();
  UseDevice(std::make_unique<UlxDevice>());
  CompileOneStage();
  UlxJob* job = FinalizedJob();
  struct Case {
    const char* name;
    std::function<void()> inject;
    UlxError status;
    const char* log;
  };
  const Case cases[] = {
      {"completion", [] {}, ULX_SUCCESS, nullptr},
      {"time-out", [this] { ipu_->SetDmaLatency(2 * kSecond); }, ULX_TIMEOUT, "TIMEOUT waiting for interrupts"},
      {"cancel",
       [this] {
         ipu_->SetDmaLatency(2 * kSecond);
         ipu_->ScheduleCancelWaits(clock_->NowNs() + kSecond / 2);
       },
       ULX_CANCELLED, "CANCEL while waiting for interrupts"},
      {"failed wait", [this] { ipu_->FailNextRequests(ipu_driver::kWaitInterrupts, EIO); }, ULX_FAILURE, "ERROR -5"},
      {"unrecoverable", [this] { ipu_->FailNextRequests(ipu_driver::kWaitInterrupts, ENOTRECOVERABLE); }, ULX_FAILURE,
       "Fatal error while waiting for interrupts"},
  };
  base_logging::FLAGS_v = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ipu_->SetDmaLatency(0);
    c.inject();
    base_testing::TakeAndroidLog();
    EXPECT_EQ(UlxExecuteJob(job), c.status);
    if (c.log != nullptr) {
      EXPECT_TRUE(Logged(c.log));
    }
    // The launch is consumed whatever the outcome.
    EXPECT_EQ(job->enqueued_jobs_count_, 0);
    if (c.status != ULX_SUCCESS) {
      // A failed run leaves the job configured; an unload frees the device for the next run.
      EXPECT_EQ(device_->configured_job(), job);
      EXPECT_EQ(UlxUnloadDeviceConfig(job), ULX_SUCCESS);
    }
    ExpectIdle(job);
  }
  base_logging::FLAGS_v = 0;
  ipu_->SetDmaLatency(0);
  EXPECT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
}

// A MIPI input interrupt with the overflow error gives the overflow status. (On the simulated device
// the MIPI interrupt ends the wait at once, so a wait cannot both be cancelled and see the overflow.)
TEST_F(JobExecutionTest, MipiInputOverflow) {
  struct Case {
    int32_t error;
    bool cancel;
    UlxError status;
  };
  // A cancel after the overflow interrupt: the overflow ended the wait first.
  for (const Case& c : {Case{0, false, ULX_SUCCESS}, Case{-5, false, ULX_MIPI_INPUT_OVERFLOW},
                        Case{-5, true, ULX_MIPI_INPUT_OVERFLOW}}) {
    SCOPED_TRACE(c.error);
    SCOPED_TRACE(c.cancel);
    // A device of its own each: the simulated stream stays enabled after its one frame.
    InitializeDevice(2, 2, 4, 1, 0);
    const SimpleIpuResourceAllocator& resources = *device_->resource_allocator();
    const int32_t channel_id = resources.mipi_input_dma_channel_ids()[0];
    const int32_t stream_id = resources.mipi_input_stream_ids()[0];
    JobTest::NewGraph("mipi");
    UlxNode* mipi_in = Node(ULX_TRANSFER_MIPI_INPUT);
    mipi_in->mipi_virtual_channel_id_ = 2;
    mipi_in->mipi_data_type_ = 0x2b;
    CompiledGraphTransferNode& transfer = AddTransfer(mipi_in, "mipi_in", ulx_hal::DMA_CHANNEL_TERMINAL_MIPI,
                                                      ulx_hal::DMA_CHANNEL_TERMINAL_LBP, {channel_id}, stream_id);
    SetChannelFlow(&transfer.dma_channels[0]);
    transfer.mipi_stream.stripe_height = 8;
    transfer.mipi_stream.processor_data_type = 0x2a;
    // A DRAM input beside it, whose transfer the cancelled case holds back past the overflow.
    UlxNode* in = Node(ULX_TRANSFER_DRAM_INPUT);
    AddInput(in, 1);
    UlxJob* job = CreateJob();
    const UlxFinalizeBufferInfo infos[] = {{mipi_in, {ULX_MIPI_BUFFER, nullptr, 0, {0, 0, 0, 0}}},
                                           Info(in, Buffer(16 * 8 * 2))};
    ASSERT_EQ(UlxFinalizeBuffers(job, infos, 2), ULX_SUCCESS);
    ASSERT_TRUE(job->has_mipi_input());
    const int32_t interrupt_id = device_->ipu_desc().interrupt_desc.GetMipiInputInterruptId(stream_id);

    base_testing::TakeAndroidLog();
    ipu_->ScheduleInterrupt(clock_->NowNs() + kSecond / 4, interrupt_id, c.error);
    if (c.cancel) {
      ipu_->SetDmaLatency(2 * kSecond);
      ipu_->ScheduleCancelWaits(clock_->NowNs() + kSecond / 2);
    }
    EXPECT_EQ(UlxExecuteJob(job), c.status);
    EXPECT_EQ(Logged("Mipi Input Stream Overflow; interrupt id: " + std::to_string(interrupt_id)), c.error == -5);
    if (c.status != ULX_SUCCESS) {
      // The failed launch was stopped: its stream no longer feeds the line buffer.
      EXPECT_FALSE(ipu_->GetMipiStreamState(false, static_cast<uint32_t>(stream_id)).enabled);
      EXPECT_EQ(UlxUnloadDeviceConfig(job), ULX_SUCCESS);
    }
    ExpectIdle(job);
    DeleteJob(job);
  }
}

// An STP interrupt that arrives while the job runs is handled inside the wait: its debug message is
// printed and the wait goes on to the job's completion. (The processor keeps a timed run here: its
// halt raises the interrupt, so there is no stalled processor to resume.)
TEST_F(JobExecutionTest, StpDebugInterruptsArePrintedInsideTheWait) {
  setenv("TESSAREL_USE_CSR_FOR_UPLOAD", "1", 1);
  ResetUseDmaForUploadForTesting();
  UseDevice(std::make_unique<UlxDevice>());
  CompileOneStage();
  UlxJob* job = FinalizedJob();
  ASSERT_EQ(job->stp_ids().size(), 1u);
  const int32_t stp = job->stp_ids()[0];
  // The processor's timed run ends at once: it halts and raises its interrupt with data word 0,
  // which stands for the program's message 0 here.
  compiled_->interrupt_infos[stp][0].arguments = {"\"checkpoint reached\\n\""};
  const int32_t interrupt_id = device_->ipu_desc().interrupt_desc.GetStpInterruptId(stp);
  ipu_->SetDmaLatency(kSecond / 2);
  base_logging::FLAGS_v = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
  const std::string printed = testing::internal::GetCapturedStdout();
  base_logging::FLAGS_v = 0;
  EXPECT_NE(printed.find("checkpoint reached\n"), std::string::npos) << printed;
  EXPECT_TRUE(Logged("Handling STP irq: stp_id=" + std::to_string(stp) + " irqid=" + std::to_string(interrupt_id)));
  ExpectIdle(job);
}

// A processor that stops with a fault raises its interrupt with an error: the wait fails at once,
// well inside the job time-out the transfers (held back past it) would reach, and the failed launch
// is stopped. Launches enqueued behind it are abandoned with it: their waits fail at once too, or
// the unload drops them. The job then runs again on the same device.
TEST_F(JobExecutionTest, AProcessorFaultEndsItsLaunchesAtOnce) {
  setenv("TESSAREL_USE_CSR_FOR_UPLOAD", "1", 1);
  ResetUseDmaForUploadForTesting();
  UseDevice(std::make_unique<UlxDevice>());
  CompileOneStage();
  UlxJob* job = FinalizedJob();
  ASSERT_EQ(job->stp_ids().size(), 1u);
  const int32_t stp = job->stp_ids()[0];
  const int32_t interrupt_id = device_->ipu_desc().interrupt_desc.GetStpInterruptId(stp);
  const std::string fault = "STP " + std::to_string(stp) + " stopped with a fault; interrupt id: " +
                            std::to_string(interrupt_id) + " error: " + std::to_string(EFAULT);
  const std::string abandoned = "was stopped with an earlier failed launch";
  struct Case {
    const char* name;
    bool repeating;
    int launches;
    int waits;  // of the launches; the unload drops the others
  };
  const Case cases[] = {
      {"execution", false, 1, 1},
      {"one enqueued launch", true, 1, 1},
      {"three enqueued launches", true, 3, 3},
      {"three enqueued launches, unloaded after the failed wait", true, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ipu_->SetDmaLatency(2 * kSecond);
    base_testing::TakeAndroidLog();
    const int64_t start = clock_->NowNs();
    ipu_->ScheduleInterrupt(start + kSecond / 4, interrupt_id, EFAULT);
    if (c.repeating) {
      ASSERT_EQ(UlxLoadDeviceConfig(job), ULX_SUCCESS);
      for (int i = 0; i < c.launches; ++i) ASSERT_EQ(UlxEnqueueJob(job), ULX_SUCCESS);
      for (int i = 0; i < c.waits; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(UlxWaitForCompletion(job), ULX_FAILURE);
        EXPECT_EQ(job->enqueued_jobs_count_, c.launches - i - 1);
      }
    } else {
      EXPECT_EQ(UlxExecuteJob(job), ULX_FAILURE);
    }
    // The device's clock: the fault ended the launch, neither the time-out nor a drain's wait did.
    EXPECT_LT(clock_->NowNs() - start, kSecond / 2);
    const std::vector<base_testing::AndroidLogEntry> log = base_testing::TakeAndroidLog();
    const auto logged = [&log](const std::string& text) {
      return std::any_of(log.begin(), log.end(), [&text](const base_testing::AndroidLogEntry& entry) {
        return entry.text.find(text) != std::string::npos;
      });
    };
    EXPECT_TRUE(logged(fault));
    EXPECT_EQ(logged(abandoned), c.waits > 1);
    EXPECT_FALSE(ipu_->GetProcessorState(static_cast<uint32_t>(stp)).enabled);
    EXPECT_EQ(device_->configured_job(), job);
    EXPECT_EQ(UlxUnloadDeviceConfig(job), ULX_SUCCESS);
    ExpectIdle(job);

    ipu_->SetDmaLatency(0);
    base_testing::TakeAndroidLog();
    EXPECT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
    EXPECT_FALSE(Logged("stopped with a fault"));
    ASSERT_EQ(UlxLoadDeviceConfig(job), ULX_SUCCESS);
    ASSERT_EQ(UlxEnqueueJob(job), ULX_SUCCESS);
    EXPECT_EQ(UlxWaitForCompletion(job), ULX_SUCCESS);
    EXPECT_EQ(UlxUnloadDeviceConfig(job), ULX_SUCCESS);
    ExpectIdle(job);
  }
}

// With a trace directory, each execution writes a rename file per STP with that STP's launch
// number; a file that cannot be written is logged and the job runs on.
TEST_F(JobExecutionTest, TraceFilesCountLaunches) {
  CompileOneStage();
  UlxJob* job = FinalizedJob();
  ASSERT_EQ(job->stp_programs_for_register_upload().size(), 1u);
  const auto& [stp, program] = *job->stp_programs_for_register_upload().begin();
  const std::string root = testing::TempDir() + "job_trace_" + std::to_string(getpid());
  const std::string dir = root + "/a/b";
  device_->set_trace_dir(dir);
  const auto file = [&, stp = stp](int32_t launch) {
    return dir + "/stp" + std::to_string(stp) + "_launch" + std::to_string(launch) + ".rename";
  };
  // The launch numbers are process-wide: find this STP's first one.
  ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
  int32_t first = 0;
  while (first < 1000 && !std::ifstream(file(first)).good()) ++first;
  ASSERT_LT(first, 1000);
  std::ifstream in(file(first));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "NAME " + program.name);
  ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
  EXPECT_TRUE(std::ifstream(file(first + 1)).good());
  // The next file's name is taken by a folder: it cannot be written.
  ASSERT_EQ(mkdir(file(first + 2).c_str(), 0755), 0);
  base_testing::TakeAndroidLog();
  EXPECT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
  EXPECT_TRUE(Logged("were not all written to " + dir));
  ExpectIdle(job);
  device_->set_trace_dir("");
  std::filesystem::remove_all(root);
}

// A hand-made striped graph: one DRAM input into a line buffer, three stripes of different sheets
// (striped compiles of the real compiler run in the pixel tests).
TEST_F(JobExecutionTest, StripesRunInOrderBetweenTheDeviceHooks) {
  auto device = std::make_unique<StripeRecordingDevice>();
  StripeRecordingDevice* recording = device.get();
  UseDevice(std::move(device));
  JobTest::NewGraph("striped");
  UlxCompiledGraph* graph = JobTest::graph_.get();
  UlxNode* in = Node(ULX_TRANSFER_DRAM_INPUT);
  const DmaChannelConfig channel = AddInput(in, 1);
  const LinebufferConfig line_buffer = graph->linebuffer_configs().at({0, 1});
  for (int32_t stripe = 0; stripe < 3; ++stripe) {
    StripeConfiguration config;
    config.stripe_id = stripe;
    config.linebuffer_configs[{0, 1}] = line_buffer;
    DmaChannelConfig patch = channel;
    patch.sheet_size = {16, 4 >> stripe};
    config.dma_channel_configurations[1] = patch;
    graph->stripe_configurations.push_back(config);
  }
  UlxJob* job = CreateJob();
  const UlxFinalizeBufferInfo info = Info(in, Buffer(16 * 8 * 2));
  ASSERT_EQ(UlxFinalizeBuffers(job, &info, 1), ULX_SUCCESS);

  EXPECT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
  EXPECT_EQ(recording->calls,
            (std::vector<std::string>{"begin 0", "end 0", "begin 1", "end 1", "begin 2", "end 2 last"}));
  ExpectIdle(job);
  EXPECT_FALSE(job->vector_parameters_uploaded);
  // Each stripe was patched in before its launch: the job keeps the last stripe's channel.
  EXPECT_EQ(job->payloads().at(in).dma.dma_channels[0].sheet_size, (std::pair<int32_t, int32_t>(16, 1)));

  // Two launches per stripe with the loop count: each stripe waits for both.
  recording->calls.clear();
  FLAGS_job_execute_loop_count = 2;
  ipu_->TakeRequests();
  EXPECT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
  ExpectIdle(job);
  FLAGS_job_execute_loop_count = 1;

  recording->calls.clear();
  FLAGS_execute_first_stripe_only = true;
  EXPECT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
  EXPECT_TRUE(Logged("Executed first stripe only due to user specified option."));
  EXPECT_EQ(recording->calls, (std::vector<std::string>{"begin 0", "end 0 last"}));
  EXPECT_EQ(job->payloads().at(in).dma.dma_channels[0].sheet_size, (std::pair<int32_t, int32_t>(16, 4)));
  ExpectIdle(job);
}

}  // namespace
