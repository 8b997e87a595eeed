// Jobs of pipelines compiled by the real compiler through UlxCompileGraph, run on the simulated IPU
// with its processors executing the compiled programs (the device's default compile target, whose
// preset inserts the pointer updates that pace line buffers): every output pixel is compared with
// the same pipeline computed here.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <android/log.h>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "ipu/host_api/pixel_job_test_fixture.h"
#include "platform/ipu/ipu_driver_interface.h"

namespace {

namespace ipu_driver = platform::ipu_driver;

using host_api_testing::AddKernel;
using host_api_testing::BlurThenShiftAddPipeline;
using host_api_testing::Box;
using host_api_testing::Copy;
using host_api_testing::CopyKernel;
using host_api_testing::CorruptProgramWord;
using host_api_testing::DeviceOptionProperties;
using host_api_testing::Image;
using host_api_testing::Increment;
using host_api_testing::IntOption;
using host_api_testing::Map;
using host_api_testing::Pattern;
using host_api_testing::PointwiseKernel;
using host_api_testing::PointerUpdateOptions;
using host_api_testing::Scale;
using host_api_testing::ScaleKernel;
using host_api_testing::ShiftAdd;
using host_api_testing::StripeRecordingDevice;
using post_processing_testing::BlurKernel;
using post_processing_testing::GatherKernel;
using post_processing_testing::Kernel;

using JobPixelsTest = host_api_testing::PixelJobTest;

// One- and two-stage pipelines through UlxExecuteJob: each output pixel is the host's.
TEST_F(JobPixelsTest, ExecutedPipelinesComputeTheHostsPixels) {
  struct Case {
    const char* name;
    std::string text;
    std::function<Image(const Image&)> reference;
  };
  const Case cases[] = {
      {"copy", CopyKernel("copy", "__a", "__b"), [](const Image& in) { return Map(in, Copy); }},
      {"increment", Kernel("inc", "__a", "__b"), [](const Image& in) { return Map(in, Increment); }},
      {"scale", ScaleKernel("scale", "__a", "__b"), [](const Image& in) { return Map(in, Scale); }},
      {"box blur", BlurKernel("blur", "__a", "__b", 1), [](const Image& in) { return Map(in, Box); }},
      {"box blur then scale", BlurKernel("blur", "__a", "__t", 1) + ScaleKernel("scale", "__t", "__b"),
       [](const Image& in) { return Map(Map(in, Box), Scale); }},
      {"increment then scale", Kernel("inc", "__a", "__t") + ScaleKernel("scale", "__t", "__b"),
       [](const Image& in) { return Map(Map(in, Increment), Scale); }},
  };
  const Image input = Pattern(64, 32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompileSized(c.text, input.width, input.height);
    UlxJob* job = JobOver(input);
    ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
    ExpectPixels(c.reference(input), TakeOutput(input.width, input.height));
  }
}


// The same pixels through the repeating use (load, enqueue, wait, unload), over launches repeated by
// the loop count, and with the uploads by CSR instead of DMA: each launch runs a whole frame.
TEST_F(JobPixelsTest, EveryLaunchComputesTheFrame) {
  const Image input = Pattern(64, 32);
  const Image expected = Map(Map(input, Increment), Scale);
  for (bool csr : {false, true}) {
    SCOPED_TRACE(csr ? "upload by CSR" : "upload by DMA");
    if (csr) {
      setenv("TESSAREL_USE_CSR_FOR_UPLOAD", "1", 1);
      ResetUseDmaForUploadForTesting();
      // The first pass's job belongs to the device about to be replaced.
      for (UlxJob* done : jobs_) UlxDeleteJob(done);
      jobs_.clear();
      InitializeDevice(2, 2, 4);
    }
    CompileSized(Kernel("inc", "__a", "__t") + ScaleKernel("scale", "__t", "__b"), input.width, input.height);
    UlxJob* job = JobOver(input);
    ASSERT_EQ(UlxLoadDeviceConfig(job), ULX_SUCCESS);
    ExpectEveryLaunch(job, 2, expected);
    ASSERT_EQ(UlxUnloadDeviceConfig(job), ULX_SUCCESS);
    // Three launches of one execution: the last frame is the output.
    FLAGS_job_execute_loop_count = 3;
    ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
    FLAGS_job_execute_loop_count = 1;
    ExpectPixels(expected, TakeOutput(input.width, input.height));
    EXPECT_EQ(device_->configured_job(), nullptr);
  }
}

// Launches of a loaded blur-then-shift-add job over an image three sheets wide: the wait ends at
// the transfers' interrupts, when the blur's processor may still run its frame's last steps, and
// the next launch's transfers start before its processors are resumed, so that a processor seen
// stalled for rows may run on before its resume. Every launch starts and computes the frame.
TEST_F(JobPixelsTest, ProcessorsRunningOnAtALaunchStillComputeTheFrame) {
  const Image input = Pattern(192, 32);
  const Image expected = Map(Map(input, Box), ShiftAdd);
  CompileSized(BlurThenShiftAddPipeline("__a", "__t", "__b", DeviceOptionProperties(*device_, PointerUpdateOptions())),
               input.width, input.height);
  UlxJob* job = JobOver(input);
  ASSERT_EQ(UlxLoadDeviceConfig(job), ULX_SUCCESS);
  ExpectEveryLaunch(job, 4, expected);
  EXPECT_EQ(UlxUnloadDeviceConfig(job), ULX_SUCCESS);
}

// A job whose device stops answering ends with the wait's status, through UlxExecuteJob and through
// the repeating use: programs without pointer updates, whose paced line buffers never hand rows on,
// leave the processors waiting mid-frame until the job time-out or a cancel; completion interrupts
// held back past the time-out leave the transfers' interrupts still to come. The failed launch is
// stopped (no processor of it runs on, nothing of it reaches later waits); after the job's unload the
// same device runs the next job with the host's pixels, and a job whose programs are sound runs again
// with its own.
TEST_F(JobPixelsTest, AJobThatStopsAnsweringLeavesTheDeviceToTheNextJob) {
  constexpr int64_t kSecond = 1000000000;
  constexpr int64_t kWidth = 32, kHeight = 32;
  // Uploads by CSR, so that the DMA latency reaches the job's transfers only.
  setenv("TESSAREL_USE_CSR_FOR_UPLOAD", "1", 1);
  ResetUseDmaForUploadForTesting();
  // The time-outs are the device's own second, not an emulation's wait.
  SetEmulated(false);
  InitializeDevice(8, 9, 4);
  translation::TranslatorOptions no_updates = PointerUpdateOptions(true);
  no_updates.insert_pointer_updates_ = false;
  const auto compile = [&](const translation::TranslatorOptions& options) {
    CompileSized(BlurThenShiftAddPipeline("__a", "__t", "__b", DeviceOptionProperties(*device_, options)), kWidth,
                 kHeight);
  };
  const auto expected = [](const Image& in) { return Map(Map(in, Box), ShiftAdd); };
  struct Case {
    const char* name;
    bool stalls;  // compiled without pointer updates
    bool repeating;
    bool cancel;
    UlxError status;
  };
  const Case cases[] = {
      {"time-out mid-frame", true, false, false, ULX_TIMEOUT},
      {"cancel mid-frame", true, false, true, ULX_CANCELLED},
      {"cancel of an enqueued launch mid-frame", true, true, true, ULX_CANCELLED},
      {"time-out of late interrupts", false, false, false, ULX_TIMEOUT},
      {"cancel of an enqueued launch with late interrupts", false, true, true, ULX_CANCELLED},
  };
  int64_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    compile(c.stalls ? no_updates : PointerUpdateOptions(true));
    ASSERT_NE(compiled_, nullptr);
    const Image failed_input = Pattern(kWidth, kHeight, seed++);
    UlxJob* failed = JobOver(failed_input);
    const UlxDeviceBufferHandle failed_output = out_buffer_;
    if (!c.stalls) ipu_->SetDmaLatency(2 * kSecond);
    // A cancel cancels the waits in progress: for a repeating job it is due a fifth of a second after
    // the enqueue, so that a slow load (a loaded machine, a sanitizer) cannot make it fire before the
    // wait begins.
    const auto schedule_cancel = [&] {
      if (c.cancel) ipu_->ScheduleCancelWaits(ipu_->clock().NowNs() + kSecond / 5);
    };
    if (c.repeating) {
      ASSERT_EQ(UlxLoadDeviceConfig(failed), ULX_SUCCESS);
      ASSERT_EQ(UlxEnqueueJob(failed), ULX_SUCCESS);
      schedule_cancel();
      EXPECT_EQ(UlxWaitForCompletion(failed), c.status);
    } else {
      schedule_cancel();
      EXPECT_EQ(UlxExecuteJob(failed), c.status);
    }
    ipu_->SetDmaLatency(0);
    EXPECT_EQ(failed->enqueued_jobs_count_, 0);
    for (int32_t stp_id : failed->stp_ids()) {
      EXPECT_FALSE(ipu_->GetProcessorState(static_cast<uint32_t>(stp_id)).enabled) << "stp " << stp_id;
    }
    EXPECT_EQ(device_->configured_job(), failed);
    ASSERT_EQ(UlxUnloadDeviceConfig(failed), ULX_SUCCESS);
    EXPECT_EQ(device_->configured_job(), nullptr);

    if (!c.stalls) {
      // The failed job itself, on the device its launch was stopped on.
      out_buffer_ = failed_output;
      ASSERT_EQ(UlxExecuteJob(failed), ULX_SUCCESS);
      SCOPED_TRACE("the failed job again");
      ExpectPixels(expected(failed_input), TakeOutput(kWidth, kHeight));
    }
    compile(PointerUpdateOptions(true));
    const Image next_input = Pattern(kWidth, kHeight, seed++);
    UlxJob* next = JobOver(next_input);
    ASSERT_EQ(UlxExecuteJob(next), ULX_SUCCESS);
    SCOPED_TRACE("the next job");
    ExpectPixels(expected(next_input), TakeOutput(kWidth, kHeight));
    EXPECT_EQ(device_->configured_job(), nullptr);
  }
}

// The STP id of the compiled program of the stage named `stage`.
int32_t StpOfStage(const UlxCompiledGraph* compiled, const std::string& stage) {
  for (const auto& [stp_id, binary] : compiled->program_binaries) {
    if (binary.name.find(stage) != std::string::npos) return stp_id;
  }
  ADD_FAILURE() << "no program of stage " << stage;
  return 0;
}

// A compiled program that faults on the device (its word does not decode: the processor stops with
// the message and raises its interrupt with an error) fails its job at once with ULX_FAILURE, under
// the device's job time-out of a second, which the transfers still to come would otherwise reach:
// through UlxExecuteJob, stripe by stripe with two launches per stripe, and through the repeating
// use with two enqueued launches, the second of which fails at once with the first. The failed
// launch is stopped; after the unload the same device runs the sound programs with the host's
// pixels, the same way.
TEST_F(JobPixelsTest, AProgramThatFaultsFailsItsJobAtOnce) {
  constexpr int64_t kWidth = 32, kHeight = 32;
  // The time-out is the device's second, not an emulation's wait.
  SetEmulated(false);
  InitializeDevice(2, 2, 4);
  const std::string pipeline = Kernel("inc", "__a", "__t") + ScaleKernel("scale", "__t", "__b");
  const auto expected = [](const Image& in) { return Map(Map(in, Increment), Scale); };
  enum Mode { kExecute, kStriped, kRepeating };
  struct Case {
    const char* name;
    const char* faulting_stage;
    Mode mode;
  };
  const Case cases[] = {
      {"first stage, executed", "inc", kExecute},
      {"last stage, executed", "scale", kExecute},
      {"first stage, two launches per stripe", "inc", kStriped},
      {"last stage, two enqueued launches", "scale", kRepeating},
      {"first stage, two enqueued launches", "inc", kRepeating},
  };
  int64_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t stripe_width = c.mode == kStriped ? 16 : 0;
    CompileSized(pipeline, kWidth, kHeight, stripe_width);
    ASSERT_NE(compiled_, nullptr);
    const int32_t faulting = StpOfStage(compiled_, c.faulting_stage);
    CorruptProgramWord(compiled_, faulting, 0);
    UlxJob* failed = JobOver(Pattern(kWidth, kHeight, seed++));
    base_testing::TakeAndroidLog();
    switch (c.mode) {
      case kExecute:
        EXPECT_EQ(UlxExecuteJob(failed), ULX_FAILURE);
        break;
      case kStriped:
        FLAGS_job_execute_loop_count = 2;
        EXPECT_EQ(UlxExecuteJob(failed), ULX_FAILURE);
        FLAGS_job_execute_loop_count = 1;
        break;
      case kRepeating:
        ASSERT_EQ(UlxLoadDeviceConfig(failed), ULX_SUCCESS);
        ASSERT_EQ(UlxEnqueueJob(failed), ULX_SUCCESS);
        ASSERT_EQ(UlxEnqueueJob(failed), ULX_SUCCESS);
        EXPECT_EQ(UlxWaitForCompletion(failed), ULX_FAILURE);
        EXPECT_EQ(UlxWaitForCompletion(failed), ULX_FAILURE);
        EXPECT_EQ(failed->enqueued_jobs_count_, 0);
        break;
    }
    EXPECT_TRUE(host_api_testing::Logged("STP " + std::to_string(faulting) + " stopped with a fault"));
    const platform::SimulatedIpu::ProcessorState state = ipu_->GetProcessorState(static_cast<uint32_t>(faulting));
    EXPECT_NE(state.fault.find("does not contain value 0x7"), std::string::npos) << state.fault;
    for (int32_t stp_id : failed->stp_ids()) {
      EXPECT_FALSE(ipu_->GetProcessorState(static_cast<uint32_t>(stp_id)).enabled) << "stp " << stp_id;
    }
    ASSERT_EQ(UlxUnloadDeviceConfig(failed), ULX_SUCCESS);
    EXPECT_EQ(failed->enqueued_jobs_count_, 0);
    EXPECT_EQ(device_->configured_job(), nullptr);

    CompileSized(pipeline, kWidth, kHeight, stripe_width);
    const Image next_input = Pattern(kWidth, kHeight, seed++);
    UlxJob* next = JobOver(next_input);
    if (c.mode == kRepeating) {
      ASSERT_EQ(UlxLoadDeviceConfig(next), ULX_SUCCESS);
      ASSERT_EQ(UlxEnqueueJob(next), ULX_SUCCESS);
      ASSERT_EQ(UlxWaitForCompletion(next), ULX_SUCCESS);
      ASSERT_EQ(UlxUnloadDeviceConfig(next), ULX_SUCCESS);
    } else {
      ASSERT_EQ(UlxExecuteJob(next), ULX_SUCCESS);
    }
    SCOPED_TRACE("the next job");
    ExpectPixels(expected(next_input), TakeOutput(kWidth, kHeight));
    EXPECT_EQ(device_->configured_job(), nullptr);
  }
}

// Buffers read by two stages: the input read by two kernels that write two outputs or whose
// outputs a third stage adds (the same rows, a 3x3 neighbourhood beside a pointwise read, images
// taller than the line buffers), and an intermediate buffer read by two kernels. Each reader
// frees its rows on its own; the first to end the frame waits for the other, so every launch of
// a repeated execution computes the frame.
TEST_F(JobPixelsTest, BuffersReadByTwoStagesGiveEachReaderTheHostsPixels) {
  InitializeDevice(4, 4, 8);
  const auto sum = [](const std::function<uint16_t(const Image&, int64_t, int64_t)>& first,
                      const std::function<uint16_t(const Image&, int64_t, int64_t)>& second) {
    return [=](const Image& in) {
      return Map(in, [&](const Image& image, int64_t x, int64_t y) {
        return static_cast<uint16_t>(first(image, x, y) + second(image, x, y));
      });
    };
  };
  struct Case {
    const char* name;
    std::string text;
    int64_t width;
    int64_t height;
    std::function<Image(const Image&)> b;
    std::function<Image(const Image&)> c;  // the second output's, when there is one
    int32_t stripe_width = 0;              // striped at run time when not 0
  };
  const Case cases[] = {
      {"increment and scale, two outputs", Kernel("inc", "__a", "__b") + ScaleKernel("scale", "__a", "__c"), 64, 32,
       [](const Image& in) { return Map(in, Increment); }, [](const Image& in) { return Map(in, Scale); }},
      {"box blur and scale, two outputs", BlurKernel("blur", "__a", "__b", 1) + ScaleKernel("scale", "__a", "__c"),
       64, 64, [](const Image& in) { return Map(in, Box); }, [](const Image& in) { return Map(in, Scale); }},
      {"increment and scale added",
       Kernel("inc", "__a", "__p") + ScaleKernel("scale", "__a", "__q") + AddKernel("add", "__p", "__q", "__b"), 64,
       32, sum(Increment, Scale), nullptr},
      {"increment and scale added, the adder reading sliding windows",
       Kernel("inc", "__a", "__p") + ScaleKernel("scale", "__a", "__q") + AddKernel("add", "__p", "__q", "__b"), 256,
       128, sum(Increment, Scale), nullptr},
      {"box blur and scale added",
       BlurKernel("blur", "__a", "__p", 1) + ScaleKernel("scale", "__a", "__q") + AddKernel("add", "__p", "__q", "__b"),
       64, 128, sum(Box, Scale), nullptr},
      {"an intermediate buffer read by two stages",
       Kernel("inc", "__a", "__t") + ScaleKernel("scale", "__t", "__b") + CopyKernel("copy", "__t", "__c"), 64, 64,
       [](const Image& in) { return Map(Map(in, Increment), Scale); },
       [](const Image& in) { return Map(in, Increment); }},
      {"box blur and scale added, striped",
       BlurKernel("blur", "__a", "__p", 1) + ScaleKernel("scale", "__a", "__q") + AddKernel("add", "__p", "__q", "__b"),
       96, 32, sum(Box, Scale), nullptr, 36},
      {"box blur and scale, two outputs, striped",
       BlurKernel("blur", "__a", "__b", 1) + ScaleKernel("scale", "__a", "__c"), 96, 32,
       [](const Image& in) { return Map(in, Box); }, [](const Image& in) { return Map(in, Scale); }, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image input = Pattern(c.width, c.height);
    CompileSized(c.text, input.width, input.height, c.stripe_width, c.c ? 2 : 1);
    EXPECT_EQ(compiled_->stripe_configurations.size(), c.stripe_width > 0 ? 3u : 0u);
    // The compile gives the shared buffer one line buffer with both readers as its consumers.
    bool shared = false;
    for (const auto& entry : compiled_->linebuffer_configs()) shared = shared || entry.second.num_consumers == 2;
    EXPECT_TRUE(shared);
    UlxJob* job = JobOver(input);
    // A striped run enqueues a stripe's launches back to back: their DMA set-ups queue behind the
    // first launch's transfers still moving.
    for (int loops : {1, 3, 4}) {
      SCOPED_TRACE(loops);
      FLAGS_job_execute_loop_count = loops;
      ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
      ExpectPixels(c.b(input), TakeOutput(input.width, input.height));
      if (c.c) ExpectPixels(c.c(input), TakeOutput(input.width, input.height, true));
    }
    FLAGS_job_execute_loop_count = 1;
  }
}

// Wide images (full-width line buffers 512 and 1024 pixels wide), taller ones whose DMA'd buffers
// the compiler maps as sliding windows of 16 rows (DMA moves blocks along the window's strips), a
// tall two-stage pipeline whose intermediate buffer is a sliding window of 16 rows by 32 columns
// (the window's writer and reader pace each other along the strips), and a blur over a tall image
// whose input buffer has both full-width rows (those the next strip reads again) and a sliding part.
TEST_F(JobPixelsTest, WideImagesAndSlidingWindows) {
  enum Pipeline { kCopy, kTwoStages, kBlur };
  enum Layout { kFullWidth, kSliding, kTwoParts };  // the most split line buffer of the compile
  struct Case {
    int64_t width;
    int64_t height;
    Pipeline pipeline;
    Layout layout;
  };
  const Case cases[] = {{512, 32, kCopy, kFullWidth},     {1024, 16, kCopy, kFullWidth},
                        {256, 32, kTwoStages, kFullWidth}, {256, 128, kCopy, kSliding},
                        {512, 64, kCopy, kSliding},        {64, 128, kTwoStages, kSliding},
                        {256, 128, kBlur, kTwoParts}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " pipeline " +
                 std::to_string(c.pipeline));
    const Image input = Pattern(c.width, c.height);
    const std::string text = c.pipeline == kCopy        ? CopyKernel("copy", "__a", "__b")
                             : c.pipeline == kTwoStages ? Kernel("inc", "__a", "__t") + ScaleKernel("scale", "__t", "__b")
                                                        : BlurKernel("blur", "__a", "__b", 1);
    CompileSized(text, input.width, input.height);
    Layout layout = kFullWidth;
    for (const auto& entry : compiled_->linebuffer_configs()) {
      const auto& config = entry.second;
      if (config.sb_enable) layout = std::max(layout, config.fb_rows > 0 ? kTwoParts : kSliding);
    }
    EXPECT_EQ(layout, c.layout);
    UlxJob* job = JobOver(input);
    ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
    const Image expected = c.pipeline == kCopy        ? Map(input, Copy)
                           : c.pipeline == kTwoStages ? Map(Map(input, Increment), Scale)
                                                      : Map(input, Box);
    ExpectPixels(expected, TakeOutput(input.width, input.height));
  }
}

// Striped compiles run stripe by stripe through UlxExecuteJob and give the unstriped compile's
// pixels, which are the host's: stripes of one width, and a narrow last stripe widened to the
// alignment so that it overlaps its neighbour (copy at 100 columns: 0-39, 40-79, 68-99; blur at 160:
// 0-47, 48-95, 96-143, 128-159; at 96: 0-35, 36-71, 64-95). A blur's stripes read columns of their
// neighbours, and every input DMA moves whole steps of its traversal, more columns than its line
// buffer holds. Taller images map their DMA'd buffers as sliding windows, which every stripe sets up
// anew while the last stripe's processors wait, idle, at the start of their next frame.
TEST_F(JobPixelsTest, StripedCompilesGiveTheUnstripedPixels) {
  struct Case {
    const char* name;
    std::string text;
    std::function<Image(const Image&)> reference;
    int64_t width;
    int32_t stripe_width;
    size_t stripes;
    int64_t height = 32;
  };
  const auto copy = [](const Image& in) { return Map(in, Copy); };
  const auto blur = [](const Image& in) { return Map(in, Box); };
  const Case cases[] = {
      {"copy", CopyKernel("copy", "__a", "__b"), copy, 64, 32, 2},
      {"box blur", BlurKernel("blur", "__a", "__b", 1), blur, 64, 32, 2},
      {"copy, narrow last stripe", CopyKernel("copy", "__a", "__b"), copy, 100, 40, 3},
      {"box blur, narrow last stripe", BlurKernel("blur", "__a", "__b", 1), blur, 160, 48, 4},
      {"box blur then scale", BlurKernel("blur", "__a", "__t", 1) + ScaleKernel("scale", "__t", "__b"),
       [](const Image& in) { return Map(Map(in, Box), Scale); }, 96, 36, 3},
      {"tall copy, sliding windows", CopyKernel("copy", "__a", "__b"), copy, 256, 128, 2, 128},
      {"tall copy, sliding windows of 64", CopyKernel("copy", "__a", "__b"), copy, 256, 64, 4, 128},
      {"tall copy, sliding windows of 96", CopyKernel("copy", "__a", "__b"), copy, 256, 96, 3, 128},
      {"tall box blur", BlurKernel("blur", "__a", "__b", 1), blur, 256, 128, 2, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image input = Pattern(c.width, c.height);
    CompileSized(c.text, input.width, input.height);
    ASSERT_TRUE(compiled_->stripe_configurations.empty());
    const Image unstriped = RunOnce(input);
    ExpectPixels(c.reference(input), unstriped);

    CompileSized(c.text, input.width, input.height, c.stripe_width);
    ASSERT_EQ(compiled_->stripe_configurations.size(), c.stripes);
    const Image striped = RunOnce(input);
    ExpectPixels(unstriped, striped);
  }
}

// The device's stripe hooks around each stripe of a real striped run, numbered from 0 with the last
// one marked; with `execute_first_stripe_only` the job runs the first stripe only, which writes its
// columns and no other.
TEST_F(JobPixelsTest, StripeHooksAndTheFirstStripeOnly) {
  auto device = std::make_unique<StripeRecordingDevice>();
  StripeRecordingDevice* recording = device.get();
  InitializeDevice(2, 2, 4, 0, 0, std::move(device));
  const Image input = Pattern(160, 32);
  CompileSized(BlurKernel("blur", "__a", "__b", 1), input.width, input.height, 48);
  const Image expected = Map(input, Box);
  ExpectPixels(expected, RunOnce(input));
  EXPECT_EQ(recording->calls, (std::vector<std::string>{"begin 0", "end 0", "begin 1", "end 1", "begin 2", "end 2",
                                                        "begin 3", "end 3 last"}));

  recording->calls.clear();
  FLAGS_execute_first_stripe_only = true;
  constexpr uint16_t kUntouched = 0xbeef;
  const Image first = RunOnce(input, kUntouched);
  EXPECT_EQ(recording->calls, (std::vector<std::string>{"begin 0", "end 0 last"}));
  int wrong = 0;
  for (int64_t y = 0; y < input.height; ++y) {
    for (int64_t x = 0; x < input.width; ++x) {
      const uint16_t want = x < 48 ? expected.At(x, y) : kUntouched;
      if (first.At(x, y) != want && ++wrong <= 8) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << first.At(x, y) << ", expected " << want;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Kernels that raise an interrupt at every sheet: an `interrupt` instruction of its own (message 7, a
// text) and a `dump` of the incremented sheet, which the compiler turns into one. The executing
// processor raises the interrupt with the message's number and waits at it; inside the wait the
// debug message is printed (a dump's values read from the stalled processor's registers, then its
// constant) and the processor resumed. It goes on to the next sheet's interrupt, and the job
// completes with the host's pixels.
TEST_F(JobPixelsTest, DebugInterruptsArePrintedInsideTheWaitAndTheProcessorGoesOn) {
  const Image input = Pattern(64, 32);
  const Image expected = Map(input, Increment);
  const StencilProcessorDescription& stp = device_->ipu_desc().stp_desc;
  const int64_t sheet_width = stp.GetSheetWidth(false);
  const int64_t sheet_height = stp.GetSheetHeight(false);
  // The sheet at (left, top) as a dump prints it: a line of its own, then each row's values.
  const auto sheet_values = [&](int64_t left, int64_t top) {
    std::string text = "\n";
    for (int64_t y = top; y < top + sheet_height; ++y) {
      for (int64_t x = left; x < left + sheet_width; ++x) {
        char value[8];
        snprintf(value, sizeof(value), "%04x", expected.At(x, y));
        text += std::string(x == left ? "" : " ") + value;
      }
      text += "\n";
    }
    return text;
  };
  struct Case {
    const char* name;
    const char* statement;  // after t2 = t1 + 1
    std::function<std::string(int64_t, int64_t)> message;
  };
  const Case cases[] = {
      {"interrupt", "interrupt.b16 <- spt, 7, \"16\", \"checkpoint\\n\";\n",
       [](int64_t, int64_t) { return std::string("checkpoint\n\n"); }},
      {"dump", "dump <- t2, 255;\n", [&](int64_t left, int64_t top) { return sheet_values(left, top) + "00ff\n\n"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kernel =
        PointwiseKernel("debug", "__a", "__b", "add.b16 t2 <- t1, 1;\n" + std::string(c.statement), "t2", "");
    CompileSized(kernel, input.width, input.height);
    UlxJob* job = JobOver(input);
    testing::internal::CaptureStdout();
    const UlxError status = UlxExecuteJob(job);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, ULX_SUCCESS);
    ExpectPixels(expected, TakeOutput(input.width, input.height));
    // One message per sheet, in the order the program walks the sheets (along the rows of sheets).
    std::string messages;
    for (int64_t top = 0; top < input.height; top += sheet_height) {
      for (int64_t left = 0; left < input.width; left += sheet_width) messages += c.message(left, top);
    }
    EXPECT_EQ(printed, messages);
  }
}

// A gathering kernel through UlxExecuteJob: the coordinate kernel runs on its processor and the
// coordinate DMA moves each sheet's column of x, y, z and 1 into the gather buffer that finalization
// allocated for the coordinate node. Sheets left of x = 128 read 100 pixels to their right, the
// others 100 to their left. (The simulated IPU moves the data side of the pair as a plain transfer
// of the whole image, not the blocks at these coordinates, so the output pixels are not compared.)
TEST_F(JobPixelsTest, GatheringJobWritesTheCoordinatesOfEverySheet) {
  const Image input = Pattern(256, 32);
  CompileSized(GatherKernel("g", "__a", "__b", ".property __translator_option_enable_dma_gather=1\n", 128, 100, -100),
               input.width, input.height);
  UlxJob* job = JobOver(input);
  ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
  ASSERT_EQ(job->gather_buffers().size(), 1u);
  ASSERT_EQ(compiled_->gather_nodes.size(), 1u);
  const UlxNode* coordinate_node = compiled_->gather_nodes.front().get();
  // One column per column of 16 x 16 sheets, four rows per row of sheets.
  constexpr int kColumns = 256 / 16;
  constexpr int kRows = 4 * (32 / 16);
  ASSERT_EQ(coordinate_node->type_.shape.dim[0].extent, static_cast<uint64_t>(kColumns));
  ASSERT_EQ(coordinate_node->type_.shape.dim[1].extent, static_cast<uint64_t>(kRows));
  void* address = nullptr;
  ASSERT_EQ(UlxLockDeviceBuffer(job->gather_buffers()[0], &address), ULX_SUCCESS);
  const int16_t* coordinates = static_cast<const int16_t*>(address);
  int wrong = 0;
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const int sheet_x = 16 * column;
      const int sheet_y = 16 * (row / 4);
      const int expected[] = {sheet_x + (sheet_x < 128 ? 100 : -100), sheet_y, 0, 1};
      const int16_t got = coordinates[row * kColumns + column];
      if (got != expected[row % 4] && ++wrong <= 8) {
        ADD_FAILURE() << "coordinate (" << column << ", " << row << "): " << got << ", expected " << expected[row % 4];
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(UlxUnlockDeviceBuffer(job->gather_buffers()[0]), ULX_SUCCESS);
}

// Reads of a buffer scaled by whole numbers (each output pixel gathers a block of input pixels, as
// a downsampling or space-to-depth read does): the sheet generator moves every phase of the block
// as a sheet of its own. Each output pixel is a weighted sum of the block's pixels and of the pixel
// left of the block (the previous block's last column, the padding at the image's edge).
TEST_F(JobPixelsTest, ScaledReadsGatherTheirBlocks) {
  struct Case {
    int sx, sy;
  };
  for (const Case& c : {Case{2, 1}, Case{2, 2}, Case{1, 2}}) {
    SCOPED_TRACE(std::to_string(c.sx) + " x " + std::to_string(c.sy));
    const int64_t out_width = 32, out_height = 16;
    const Image input = Pattern(out_width * c.sx, out_height * c.sy);
    std::vector<std::pair<int, int>> taps;
    for (int dy = 0; dy < c.sy; ++dy) {
      for (int dx = 0; dx < c.sx; ++dx) taps.emplace_back(dx, dy);
    }
    taps.emplace_back(-1, 0);
    const std::string range = "[0..4294967295][0..4294967295] -1 -1 16\n";
    std::string text = "[down]\n!visa\n.buffer __a IN[0].b16 " + std::to_string(c.sx) + "/1:" + std::to_string(c.sy) +
                       "/1 [-1.." + std::to_string(c.sx - 1) + "][0.." + std::to_string(c.sy - 1) + "][0..0]" + range +
                       ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..0]" + range + "mov.b16 t0 <- 0;\n";
    for (size_t k = 0; k < taps.size(); ++k) {
      const std::string read = "t" + std::to_string(100 + k), weighted = "t" + std::to_string(200 + k);
      text += "input.b16 " + read + " <- __a, x, " + std::to_string(c.sx) + ", " + std::to_string(taps[k].first) +
              ", 1, y, " + std::to_string(c.sy) + ", " + std::to_string(taps[k].second) + ", 1, 0;\n" + "mul.b16 " +
              weighted + " <- " + read + ", " + std::to_string(2 * k + 1) + ";\nadd.b16 t" + std::to_string(k + 1) +
              " <- t" + std::to_string(k) + ", " + weighted + ";\n";
    }
    text += "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t" + std::to_string(taps.size()) + ";\nterminate.b16;\n";
    CompileBetween(text, input.width, input.height, out_width, out_height);
    UlxJob* job = JobOver(input);
    ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
    Image expected{out_width, out_height, std::vector<uint16_t>(out_width * out_height)};
    for (int64_t y = 0; y < out_height; ++y) {
      for (int64_t x = 0; x < out_width; ++x) {
        uint16_t sum = 0;
        for (size_t k = 0; k < taps.size(); ++k) {
          sum = static_cast<uint16_t>(sum + (2 * k + 1) * input.At(c.sx * x + taps[k].first, c.sy * y + taps[k].second));
        }
        expected.pixels[y * out_width + x] = sum;
      }
    }
    ExpectPixels(expected, TakeOutput(out_width, out_height));
  }
}

// Reads of a buffer with divisors (each of its pixels stands for a block of dx x dy output pixels),
// read raw and expanded on the array: output pixel (x, y) is input pixel (x / dx, y / dy). A y
// divisor of 8 over one plane of 64 x 4 pixels and over eight planes summed with their weights, x
// divisors, both, and a y divisor above the array's height.
TEST_F(JobPixelsTest, ReadsWithDivisorsRepeatEachPixelOverItsBlock) {
  struct Case {
    int64_t dx, dy, planes, out_height;
  };
  const std::string range = "[0..4294967295][0..4294967295] -1 -1 16\n";
  constexpr int64_t kWidth = 64;
  for (const Case& c : {Case{1, 8, 1, 32}, Case{1, 8, 8, 32}, Case{2, 1, 1, 32}, Case{2, 2, 2, 32},
                        Case{1, 32, 1, 64}}) {
    SCOPED_TRACE(std::to_string(c.dx) + " x " + std::to_string(c.dy) + ", " + std::to_string(c.planes) + " planes");
    const int64_t in_width = kWidth / c.dx, in_height = c.out_height / c.dy;
    std::string text = "[up]\n!visa\n.buffer __a IN[0].b16 1/" + std::to_string(c.dx) + ":1/" + std::to_string(c.dy) +
                       " [0..0][0..0][0.." + std::to_string(c.planes - 1) + "]" + range +
                       ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..0]" + range + "mov.b16 t0 <- 0;\n";
    for (int64_t p = 0; p < c.planes; ++p) {
      const std::string read = "t" + std::to_string(100 + p), weighted = "t" + std::to_string(200 + p);
      text += "input.b16 " + read + " <- __a, x, 1, 0, " + std::to_string(c.dx) + ", y, 1, 0, " + std::to_string(c.dy) +
              ", " + std::to_string(p) + ";\nmul.b16 " + weighted + " <- " + read + ", " + std::to_string(2 * p + 1) +
              ";\nadd.b16 t" + std::to_string(p + 1) + " <- t" + std::to_string(p) + ", " + weighted + ";\n";
    }
    text += "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t" + std::to_string(c.planes) + ";\nterminate.b16;\n";
    // The planes one after the other, each unlike the others.
    const Image input = Pattern(in_width, in_height * c.planes);
    CompileBetween(text, in_width, in_height, kWidth, c.out_height, 0, 1, c.planes);
    UlxJob* job = JobOver(input);
    ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
    Image expected{kWidth, c.out_height, std::vector<uint16_t>(kWidth * c.out_height)};
    for (int64_t y = 0; y < c.out_height; ++y) {
      for (int64_t x = 0; x < kWidth; ++x) {
        uint16_t sum = 0;
        for (int64_t p = 0; p < c.planes; ++p) {
          sum = static_cast<uint16_t>(sum + (2 * p + 1) * input.At(x / c.dx, p * in_height + y / c.dy));
        }
        expected.pixels[y * kWidth + x] = sum;
      }
    }
    ExpectPixels(expected, TakeOutput(expected.width, expected.height));
  }
}

// Chains of pointwise stages feeding a 3x3 box sum over the 16 x 16 grid, of 2, 4 and 8 stages,
// compiled one after the other, two jobs of each run twice each, all on one device. The stages
// before the box sum run over its larger region, so each starts its next frame on rows of padding
// and waits there, mid-frame, for the next launch's input. Every execution's configuration waits
// for the processors to be idle: each wait must succeed (well within the device's deadline) and
// every run give the host's pixels (the chain adds 1 per stage, over the padding too).
TEST_F(JobPixelsTest, ChainsOfStagesRunAgainOnTheSameDevice) {
  InitializeDevice(8, 9, 16);
  ipu_->SetIdleWaitTimeout(int64_t{10} * 1000 * 1000 * 1000);
  ipu_->TakeRequests();
  const Image input = Pattern(16, 16);
  int idle_waits = 0;
  for (int stages : {2, 4, 8}) {
    SCOPED_TRACE(std::to_string(stages) + " stages");
    std::string text;
    std::string in = "__a";
    for (int s = 1; s < stages; ++s) {
      const std::string out = "__t" + std::to_string(s);
      text += Kernel("inc" + std::to_string(s), in, out);
      in = out;
    }
    text += BlurKernel("blur", in, "__b", 1);
    CompileSized(text, input.width, input.height);
    const int increments = stages - 1;
    const Image expected = Map(input, [&](const Image& image, int64_t x, int64_t y) {
      return static_cast<uint16_t>(Box(image, x, y) + 9 * increments);
    });
    for (int job_index = 0; job_index < 2; ++job_index) {
      UlxJob* job = JobOver(input);
      for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("job " + std::to_string(job_index) + " run " + std::to_string(run));
        ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
        ExpectPixels(expected, TakeOutput(input.width, input.height));
        for (const platform::SimulatedIpu::Request& request : ipu_->TakeRequests()) {
          if (request.request != ipu_driver::kWaitAllStpsIdle) continue;
          ++idle_waits;
          EXPECT_EQ(request.error, 0) << "the wait for idle processors failed";
        }
      }
    }
  }
  // An execution configures the device afresh: every run waited.
  EXPECT_EQ(idle_waits, 12);
}

// A read at one offset (dx, dy) of a buffer scaled by whole numbers sx x sy: output pixel (x, y) is
// input pixel (sx x + dx, sy y + dy), the input's padding value outside the image. The input's line
// buffer then holds the image from the first row (column) read on, from 4 on or 8 at offsets 4 to 7,
// while the input DMA moves whole steps of its traversal from row (column) 0. Offsets 0 to 3 and
// offsets above the image are the controls; the wide image's input line buffer is a sliding window.
// Reads wholly outside the image (below, above, left, right and diagonally) read padding only:
// the constant, or with a period the image repeated every period pixels. A read that overlaps the
// image with a period longer than the overlap reads image pixels beyond it. A tall image read past its
// top or bottom with a period longer than the rows its reads' windows need (16 x 128, period 32)
// (and 256 x 128 or 16 x 128 with period 100) reads the rows its line buffer keeps for the padding; a
// period longer than the image along an axis the reads stay within (16 columns, period 20) is no
// obstacle.
TEST_F(JobPixelsTest, ReadsAtOffsetsOfFourOrMoreComputeTheHostsPixels) {
  constexpr uint16_t kPadding = 1021;
  struct Case {
    int sx, sy, dx, dy;
    int64_t out_width = 16, out_height = 8;
    int period = 0;  // periodic padding with this period; 0: the constant kPadding
  };
  const Case cases[] = {{1, 1, 0, 4},           {1, 8, 0, 4},           {2, 8, 0, 7},           {8, 16, 0, 4},
                        {8, 16, 4, 7},          {1, 1, 4, 0},           {1, 1, 0, 6, 256, 128}, {1, 1, 5, 0, 256, 128},
                        {1, 1, 5, 6, 256, 128}, {1, 1, 0, 3},           {1, 8, 0, 3},           {1, 1, 0, -1},
                        {1, 1, 0, -5},          {1, 1, 0, 9},           {1, 1, 0, -9},          {1, 1, 0, 8},
                        {1, 1, 20, 9},          {1, 1, -20, -12},       {1, 1, 20, 0},          {1, 1, -20, 3},
                        {1, 1, 0, 130, 256, 128}, {1, 1, 3, -140, 256, 128},
                        {1, 1, 0, 9, 16, 8, 3},   {1, 1, 0, -9, 16, 8, 1},  {1, 1, 20, 9, 16, 8, 5},
                        {1, 1, -20, -12, 16, 8, 1}, {1, 1, 0, 130, 256, 128, 3}, {1, 1, 0, 9, 16, 8, 8},
                        {1, 1, 0, 5, 16, 8, 8},   {1, 1, 0, 6, 16, 8, 5},
                        {1, 1, 0, -5, 16, 8, 8},  {1, 1, 13, 0, 16, 8, 8},
                        {1, 1, 0, 6, 256, 128, 16}, {1, 1, 0, 6, 16, 128, 32}, {1, 1, 0, -6, 16, 128, 32},
                        {1, 1, 0, 5, 16, 32, 20}, {1, 1, 0, -6, 256, 128, 100}, {1, 1, 0, 6, 16, 128, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sx) + " x " + std::to_string(c.sy) + " at (" + std::to_string(c.dx) + ", " +
                 std::to_string(c.dy) + ") of " + std::to_string(c.out_width) + " x " + std::to_string(c.out_height));
    SCOPED_TRACE(c.period == 0 ? "constant padding" : "period " + std::to_string(c.period));
    input_padding_ = {c.period == 0 ? 1 : 3, kPadding, c.period};
    const int64_t out_width = c.out_width, out_height = c.out_height;
    const Image input = Pattern(out_width * c.sx, out_height * c.sy);
    const std::string range = "[0..4294967295][0..4294967295] -1 -1 16\n";
    const std::string sx = std::to_string(c.sx), sy = std::to_string(c.sy);
    const std::string dx = std::to_string(c.dx), dy = std::to_string(c.dy);
    const std::string text = "[down]\n!visa\n.buffer __a IN[0].b16 " + sx + "/1:" + sy + "/1 [" + dx + ".." + dx + "][" +
                             dy + ".." + dy + "][0..0]" + range +
                             ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..0]" + range + "input.b16 t0 <- __a, x, " +
                             sx + ", " + dx + ", 1, y, " + sy + ", " + dy + ", 1, 0;\n" +
                             "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t0;\nterminate.b16;\n";
    CompileBetween(text, input.width, input.height, out_width, out_height);
    bool sliding = false;
    for (const auto& entry : compiled_->linebuffer_configs()) sliding = sliding || entry.second.sb_enable;
    EXPECT_EQ(sliding, out_width > 16);
    UlxJob* job = JobOver(input);
    if (UlxExecuteJob(job) != ULX_SUCCESS) {
      ADD_FAILURE() << "the job failed";
      continue;
    }
    const Image expected = Map(Image{out_width, out_height, std::vector<uint16_t>(out_width * out_height)},
                               [&](const Image&, int64_t x, int64_t y) {
                                 int64_t in_x = c.sx * x + c.dx, in_y = c.sy * y + c.dy;
                                 const bool inside = in_x >= 0 && in_y >= 0 && in_x < input.width && in_y < input.height;
                                 if (inside) return input.At(in_x, in_y);
                                 if (c.period == 0) return kPadding;
                                 // Periodic: the pixel a whole number of periods away inside the image.
                                 while (in_x < 0) in_x += c.period;
                                 while (in_x >= input.width) in_x -= c.period;
                                 while (in_y < 0) in_y += c.period;
                                 while (in_y >= input.height) in_y -= c.period;
                                 return input.At(in_x, in_y);
                               });
    ExpectPixels(expected, TakeOutput(out_width, out_height));
  }
}

// Repeat-image padding on the device: the image repeated along each axis (c + extent before it,
// c - extent after it). The graph is compiled with periodic padding of the extent along the axes
// the read leaves the image on (the same positions, so the line buffer holds what is repeated),
// then the input's line buffer is given the repeat-image method, which the job sets up unchanged.
TEST_F(JobPixelsTest, RepeatImagePaddingReadsTheImageRepeated) {
  struct Case {
    int dx, dy;
    int64_t width, height;
    int period;  // the extent along the axes the read leaves the image on
  };
  const Case cases[] = {
      {0, 9, 16, 8, 8},   {0, -5, 16, 8, 8},   {0, 5, 16, 8, 8},   {0, -17, 16, 8, 8},
      {13, 0, 16, 16, 16}, {-20, 0, 16, 16, 16}, {20, 19, 16, 16, 16}, {-3, -20, 16, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("(" + std::to_string(c.dx) + ", " + std::to_string(c.dy) + ") of " + std::to_string(c.width) + " x " +
                 std::to_string(c.height));
    input_padding_ = {3, 0, c.period};
    const Image input = Pattern(c.width, c.height);
    const std::string range = "[0..4294967295][0..4294967295] -1 -1 16\n";
    const std::string dx = std::to_string(c.dx), dy = std::to_string(c.dy);
    const std::string text = "[repeat]\n!visa\n.buffer __a IN[0].b16 1/1:1/1 [" + dx + ".." + dx + "][" + dy + ".." + dy +
                             "][0..0]" + range + ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..0]" + range +
                             "input.b16 t0 <- __a, x, 1, " + dx + ", 1, y, 1, " + dy + ", 1, 0;\n" +
                             "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t0;\nterminate.b16;\n";
    CompileSized(text, c.width, c.height);
    int repeated = 0;
    const std::map<LinebufferIdentifier, LinebufferConfig> configs = compiled_->linebuffer_configs();
    for (const auto& [id, config] : configs) {
      if (config.padding.method != PADDING_PERIODIC) continue;
      LinebufferConfig repeat = config;
      repeat.padding.method = PADDING_REPEAT_IMAGE;
      repeat.padding.value_or_period = 0;
      compiled_->RemoveLinebufferConfig(id);
      compiled_->AddLinebufferConfig(id, repeat);
      ++repeated;
    }
    ASSERT_EQ(repeated, 1);
    UlxJob* job = JobOver(input);
    if (UlxExecuteJob(job) != ULX_SUCCESS) {
      ADD_FAILURE() << "the job failed";
      continue;
    }
    const Image expected = Map(Image{c.width, c.height, std::vector<uint16_t>(c.width * c.height)},
                               [&](const Image&, int64_t x, int64_t y) {
                                 const int64_t in_x = ((x + c.dx) % c.width + c.width) % c.width;
                                 const int64_t in_y = ((y + c.dy) % c.height + c.height) % c.height;
                                 return input.At(in_x, in_y);
                               });
    ExpectPixels(expected, TakeOutput(c.width, c.height));
  }
}

// Periodic padding the device cannot give is refused when the graph is compiled, with an ERROR line
// naming the buffer and the period. A read past the image along an axis on which the period is
// longer than the image would repeat positions outside it (the line names the positions read, in
// whole sheets, and the image's). A period of rows too long for the line-buffer pool to keep
// beside the windows' rows (256 x 1024, period 1000) leaves the graph without a mapping (the line
// names the rows the buffer would keep). (A period longer than the image along an axis the reads
// keep within it is no obstacle: the table above computes such a read.)
TEST_F(JobPixelsTest, PeriodicPaddingTheDeviceCannotGiveIsRefused) {
  struct Case {
    int dx, dy, period;
    int64_t width, height;
    UlxError status;
    std::vector<std::string> texts;  // in the refusal's ERROR line
  };
  const std::string head = "Ulx graph g cannot be mapped onto the device: ";
  const Case cases[] = {
      {0, 9, 16, 16, 8, ULX_INVALID_ARGUMENT,
       {head + "buffer __a is read at rows ",
        ", past its image's rows 0..7 (8 rows), with periodic padding of period 16, longer than the image: the rows "
        "it would repeat lie outside it"}},
      {0, -6, 9, 16, 8, ULX_INVALID_ARGUMENT,
       {head + "buffer __a is read at rows ",
        ", past its image's rows 0..7 (8 rows), with periodic padding of period 9, longer than the image: the rows it "
        "would repeat lie outside it"}},
      {20, 0, 17, 16, 8, ULX_INVALID_ARGUMENT,
       {head + "buffer __a is read at columns ",
        ", past its image's columns 0..15 (16 columns), with periodic padding of period 17, longer than the image: "
        "the columns it would repeat lie outside it"}},
      {0, 6, 1000, 256, 1024, ULX_RESOURCES_UNAVAILABLE,
       {head, "; buffer __a pads rows past its image periodically with period 1000 and keeps 1020 rows for it"}},
  };
  const std::string range = "[0..4294967295][0..4294967295] -1 -1 16\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texts.back());
    input_padding_ = {3, 0, c.period};
    const std::string dx = std::to_string(c.dx), dy = std::to_string(c.dy);
    const std::string text = "[down]\n!visa\n.buffer __a IN[0].b16 1/1:1/1 [" + dx + ".." + dx + "][" + dy + ".." + dy +
                             "][0..0]" + range + ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..0]" + range +
                             "input.b16 t0 <- __a, x, 1, " + dx + ", 1, y, 1, " + dy + ", 1, 0;\n" +
                             "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t0;\nterminate.b16;\n";
    base_testing::TakeAndroidLog();
    EXPECT_EQ(TryCompileBetween(text, c.width, c.height, c.width, c.height), c.status);
    int refusals = 0;
    for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
      bool all = entry.priority == ANDROID_LOG_ERROR;
      for (const std::string& part : c.texts) all = all && entry.text.find(part) != std::string::npos;
      if (all) ++refusals;
    }
    EXPECT_EQ(refusals, 1);
    EXPECT_EQ(compiled_, nullptr);
  }
}

}  // namespace

// The declaration by which a stage writes only `first`..`last` of `buffer`'s rows.
std::string OutputRows(const std::string& buffer, int first, int last) {
  return ".property __output_rows = \"" + buffer + ":" + std::to_string(first) + ":" + std::to_string(last) + "\"\n";
}

// Stages that declare the rows they write of one output each write just those rows, through their
// own line buffer and DMA channel; rows no stage declares keep what the output buffer held. Writers
// whose rows overlap, or whose traversal covers more than their rows, are refused.
TEST_F(JobPixelsTest, StagesWriteTheirDeclaredRowsOfOneOutput) {
  InitializeDevice(4, 4, 8);
  struct Part {
    int first, last;  // rows
    std::function<uint16_t(const Image&, int64_t, int64_t)> pixel;
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<Part> parts;
  };
  const Case cases[] = {
      {"halves",
       Kernel("top", "__a", "__b", OutputRows("__b", 0, 15)) +
           ScaleKernel("bottom", "__a", "__b", OutputRows("__b", 16, 31)),
       {{0, 15, Increment}, {16, 31, Scale}}},
      {"the lower half first, the upper half blurred",
       ScaleKernel("bottom", "__a", "__b", OutputRows("__b", 16, 31)) +
           BlurKernel("top", "__a", "__b", 1, OutputRows("__b", 0, 15)),
       {{16, 31, Scale}, {0, 15, Box}}},
      {"rows between and below the writers left alone",
       Kernel("first", "__a", "__b", OutputRows("__b", 0, 15)) +
           CopyKernel("second", "__a", "__b", OutputRows("__b", 32, 47)),
       {{0, 15, Increment}, {32, 47, Copy}}},
      {"blocks of two steps",
       Kernel("top", "__a", "__b", OutputRows("__b", 0, 31)) +
           ScaleKernel("bottom", "__a", "__b", OutputRows("__b", 32, 63)),
       {{0, 31, Increment}, {32, 63, Scale}}},
  };
  const Image input = Pattern(64, 64);
  constexpr uint16_t kFill = 0xbeef;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompileSized(c.text, input.width, input.height);
    // The writers' rows leave on one channel, one set-up each from the top down, and the line
    // buffer of each writer after the first holds its whole block (a writer waiting for the channel
    // to reach its rows does not stall).
    std::set<int32_t> channels;
    size_t setups = 0;
    for (const auto& entry : compiled_->transfer_nodes) {
      if (entry.second.direction() != CompiledGraphTransferNode::DMA_DIRECTION_FROM_IPU) continue;
      for (const DmaChannelConfig& channel : entry.second.dma_channels) {
        channels.insert(channel.channel_id);
        if (setups++ == 0) continue;
        EXPECT_GT(channel.image_region.top, entry.second.dma_channels[setups - 2].image_region.bottom);
        const auto config = compiled_->linebuffer_configs().find(
            LinebufferIdentifier{channel.linebuffer_address.pool_id, channel.linebuffer_address.lb_id});
        ASSERT_NE(config, compiled_->linebuffer_configs().end());
        EXPECT_GE(config->second.fb_rows, channel.image_region.bottom - channel.image_region.top + 1)
            << channel.image_region;
      }
    }
    EXPECT_EQ(channels.size(), 1u);
    EXPECT_EQ(setups, c.parts.size());
    Image expected{input.width, input.height, std::vector<uint16_t>(input.pixels.size(), kFill)};
    for (const Part& part : c.parts) {
      for (int64_t y = part.first; y <= part.last; ++y) {
        for (int64_t x = 0; x < input.width; ++x) expected.pixels[y * input.width + x] = part.pixel(input, x, y);
      }
    }
    ExpectPixels(expected, RunOnce(input, kFill));
  }

  // Refused: overlapping rows, and writers whose traversal would write rows their channel does not
  // move (rows that are not whole 16-row steps of it; a window reaching above rows below the first).
  struct Refusal {
    std::string text;
    const char* error;
  };
  const std::string top = Kernel("top", "__a", "__b", OutputRows("__b", 0, 15));
  const Refusal refusals[] = {
      {top + ScaleKernel("bottom", "__a", "__b", OutputRows("__b", 12, 31)),
       "Ulx graph g: programs top and bottom write overlapping rows of __b: 0..15 and 12..31"},
      {top + ScaleKernel("bottom", "__a", "__b", OutputRows("__b", 20, 31)),
       "Ulx graph g cannot be mapped onto the device: stage bottom writes rows 20..31 of __b but runs over "
       "(0,63:16,31) in steps of 16 rows: a stage writing its own rows of an output must run over just those "
       "rows, in whole steps (the last rows of the transfer excepted), and only the first rows' writer may read a "
       "window reaching above them"},
      {Kernel("top", "__a", "__b", OutputRows("__b", 0, 3)) +
           ScaleKernel("bottom", "__a", "__b", OutputRows("__b", 16, 31)),
       "Ulx graph g cannot be mapped onto the device: stage top writes rows 0..3 of __b but runs over (0,63:0,3) in "
       "steps of 16 rows"},
      {top + BlurKernel("bottom", "__a", "__b", 1, OutputRows("__b", 16, 31)),
       "Ulx graph g cannot be mapped onto the device: stage bottom writes rows 16..31 of __b but runs over "
       "(0,63:12,31) in steps of 16 rows"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.error);
    DeleteJobs();
    if (compiled_ != nullptr) UlxDeleteCompiledGraph(compiled_);
    compiled_ = nullptr;
    UlxDeleteGraph(graph_);
    graph_ = nullptr;
    MakeGraph(r.text);
    base_testing::TakeAndroidLog();
    EXPECT_EQ(Compile({IntOption(ULX_OPTION_USE_ASSEMBLER, 1)}), ULX_INVALID_ARGUMENT);
    EXPECT_TRUE(host_api_testing::Logged(r.error));
    EXPECT_EQ(compiled_, nullptr);
  }
}

// One stage per stencil processor: stage i reads its own input (16 x 16) and two inputs all stages
// share, and writes their sum, plus 100 i, to rows 16 i .. 16 i + 15 of the one output (16 x 128),
// over jobs run again and launches enqueued back to back. The eight writers' rows leave on one DMA
// channel, a set-up per writer in row order, so the graph takes 8 + 2 + 1 of the device's 16
// channels (a channel per writer would take 18).
TEST_F(JobPixelsTest, EightStagesWriteTheirImagesIntoTheRowsOfOneOutput) {
  InitializeDevice(8, 8, 16);
  constexpr int kImages = 8, kSide = 16, kShared = 2;
  const std::string range = " 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
  std::string text;
  std::vector<UlxNode*> nodes;
  std::vector<std::string> names;
  for (int i = 0; i < kImages; ++i) {
    const std::string in = "__in" + std::to_string(i), dy = std::to_string(-kSide * i);
    text += "[stage" + std::to_string(i) + "]\n!visa\n" + OutputRows("__out", kSide * i, kSide * i + kSide - 1) +
            ".buffer " + in + " IN[0].b16 1/1:1/1 [0..0][" + dy + ".." + dy +
            "][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
    for (int j = 0; j < kShared; ++j) {
      text += ".buffer __shared" + std::to_string(j) + " IN[" + std::to_string(2 + j) + "].b16 1/1:1/1 [0..0][" + dy +
              ".." + dy + "][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
    }
    text += ".buffer __out OUT[1].b16" + range + "input.b16 t1 <- " + in + ", x, 1, 0, 1, y, 1, " + dy + ", 1, 0;\n" +
            "input.b16 t2 <- __shared0, x, 1, 0, 1, y, 1, " + dy + ", 1, 0;\n" +
            "input.b16 t3 <- __shared1, x, 1, 0, 1, y, 1, " + dy + ", 1, 0;\n" +
            "add.b16 t4 <- t1, t2;\nadd.b16 t5 <- t4, t3;\nadd.b16 t6 <- t5, " + std::to_string(100 * i) +
            ";\noutput.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t6;\nterminate.b16;\n";
    nodes.push_back(Node(ULX_TRANSFER_DRAM_INPUT, kSide, kSide));
    names.push_back(in);
  }
  for (int j = 0; j < kShared; ++j) {
    nodes.push_back(Node(ULX_TRANSFER_DRAM_INPUT, kSide, kSide));
    names.push_back("__shared" + std::to_string(j));
  }
  nodes.push_back(Node(ULX_TRANSFER_DRAM_OUTPUT, kSide, kSide * kImages));
  names.push_back("__out");
  std::vector<const char*> name_pointers;
  for (const std::string& name : names) name_pointers.push_back(name.c_str());
  ASSERT_EQ(UlxOskelCreateGraph("rows", text.c_str(), nodes.data(), name_pointers.data(),
                                static_cast<int32_t>(nodes.size()), &graph_),
            ULX_SUCCESS);
  ASSERT_EQ(Compile({IntOption(ULX_OPTION_USE_ASSEMBLER, 1)}), ULX_SUCCESS);
  // Each stage has a processor of its own.
  std::set<int32_t> processors;
  for (const auto& entry : compiled_->program_binaries) processors.insert(entry.first);
  EXPECT_EQ(processors.size(), static_cast<size_t>(kImages));
  // The output's set-ups: one per writer, all on one channel, from the top rows down.
  ASSERT_EQ(compiled_->transfer_nodes.count(nodes.back()), 1u);
  const CompiledGraphTransferNode& out_node = compiled_->transfer_nodes.at(nodes.back());
  ASSERT_EQ(out_node.dma_channels.size(), static_cast<size_t>(kImages));
  std::set<int32_t> channels;
  for (size_t i = 0; i < out_node.dma_channels.size(); ++i) {
    const DmaChannelConfig& channel = out_node.dma_channels[i];
    channels.insert(channel.channel_id);
    EXPECT_EQ(channel.image_region, base::ImageRegion(0, kSide - 1, kSide * static_cast<int64_t>(i),
                                                      kSide * static_cast<int64_t>(i) + kSide - 1))
        << i;
    // Each writer's line buffer holds its whole block, so no writer waits for the channel to reach it.
    const auto config = compiled_->linebuffer_configs().find(
        LinebufferIdentifier{channel.linebuffer_address.pool_id, channel.linebuffer_address.lb_id});
    ASSERT_NE(config, compiled_->linebuffer_configs().end()) << i;
    EXPECT_GE(config->second.fb_rows, kSide) << i;
  }
  EXPECT_EQ(channels.size(), 1u);

  UlxJob* job = nullptr;
  ASSERT_EQ(UlxCreateJob(compiled_, &job), ULX_SUCCESS);
  jobs_.push_back(job);
  std::vector<Image> images;
  std::vector<UlxFinalizeBufferInfo> infos;
  for (int i = 0; i < kImages + kShared; ++i) {
    images.push_back(Pattern(kSide, kSide, i));
    UlxDeviceBufferHandle buffer = Buffer(kSide * kSide * 2);
    void* address = nullptr;
    ASSERT_EQ(UlxLockDeviceBuffer(buffer, &address), ULX_SUCCESS);
    memcpy(address, images.back().pixels.data(), kSide * kSide * 2);
    ASSERT_EQ(UlxUnlockDeviceBuffer(buffer), ULX_SUCCESS);
    infos.push_back(Info(nodes[i], buffer));
  }
  out_buffer_ = Buffer(kSide * kSide * kImages * 2);
  infos.push_back(Info(nodes.back(), out_buffer_));
  ASSERT_EQ(UlxFinalizeBuffers(job, infos.data(), static_cast<int32_t>(infos.size())), ULX_SUCCESS);
  Image expected{kSide, kSide * kImages, std::vector<uint16_t>(kSide * kSide * kImages)};
  for (int i = 0; i < kImages; ++i) {
    for (int64_t y = 0; y < kSide; ++y) {
      for (int64_t x = 0; x < kSide; ++x) {
        expected.pixels[(kSide * i + y) * kSide + x] = static_cast<uint16_t>(
            images[i].At(x, y) + images[kImages].At(x, y) + images[kImages + 1].At(x, y) + 100 * i);
      }
    }
  }
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
    ExpectPixels(expected, TakeOutput(kSide, kSide * kImages));
  }
  // Two launches in flight (the second's set-ups queue on the channel behind the first's), each
  // wait ending with its own launch, then a job run again on the device they leave.
  ASSERT_EQ(UlxLoadDeviceConfig(job), ULX_SUCCESS);
  ASSERT_EQ(UlxEnqueueJob(job), ULX_SUCCESS);
  ASSERT_EQ(UlxEnqueueJob(job), ULX_SUCCESS);
  ASSERT_EQ(UlxWaitForCompletion(job), ULX_SUCCESS);
  ASSERT_EQ(UlxWaitForCompletion(job), ULX_SUCCESS);
  ExpectPixels(expected, TakeOutput(kSide, kSide * kImages));
  ASSERT_EQ(UlxUnloadDeviceConfig(job), ULX_SUCCESS);
  ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
  ExpectPixels(expected, TakeOutput(kSide, kSide * kImages));
}

// Two jobs of different row writers compiled and run one after the other on one device: the
// second job's line-buffer set-up must not let the first job's writer of rows 16..31, waiting for
// its next frame, read its next frame from the new set-up (padding) into the second job's output
// before the processors are reset.
TEST_F(JobPixelsTest, AWriterOfLaterRowsReadsItsInputInTheNextJobToo) {
  InitializeDevice(4, 4, 8);
  const Image input = Pattern(64, 64);
  const std::string texts[] = {Kernel("top", "__a", "__b", OutputRows("__b", 0, 15)) +
                                   ScaleKernel("bottom", "__a", "__b", OutputRows("__b", 16, 31)),
                               Kernel("first", "__a", "__b", OutputRows("__b", 0, 15)) +
                                   ScaleKernel("second", "__a", "__b", OutputRows("__b", 16, 31)) +
                                   CopyKernel("third", "__a", "__b", OutputRows("__b", 32, 63))};
  // Each after the other: the three-writer pipeline after the two-writer one and back.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const int i = run % 2;
    CompileSized(texts[i], input.width, input.height);
    Image expected{input.width, input.height, std::vector<uint16_t>(input.pixels.size(), 0)};
    for (int64_t y = 0; y < (i == 0 ? 32 : 64); ++y) {
      for (int64_t x = 0; x < input.width; ++x) {
        expected.pixels[y * input.width + x] = y < 16 ? Increment(input, x, y) : y < 32 ? Scale(input, x, y)
                                                                                        : Copy(input, x, y);
      }
    }
    ExpectPixels(expected, RunOnce(input));
  }
}

// A pointwise stage feeding a 3x3 box sum. From 32 rows on the compiler maps the intermediate
// buffer with full-width rows and a sliding part whose strips start 4 rows into the buffer: the
// writer runs over a larger region, its first sheet ending in the buffer's first rows, which are
// full-width rows only, and the reader's sheets (from the buffer's top) each reach into the sliding
// rows of the next strip. Smaller images keep full-width buffers. The stage adds 1 over the
// padding too, so each output pixel is the input's box sum plus 9.
TEST_F(JobPixelsTest, APointwiseStageFeedsABoxSumThroughAWindowWithFullWidthRows) {
  struct Case {
    int64_t width;
    int64_t height;
    bool sliding;  // the intermediate buffer has a sliding part
  };
  const Case cases[] = {{16, 16, false}, {64, 16, false}, {32, 32, true}, {64, 32, true}, {32, 128, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const Image input = Pattern(c.width, c.height);
    CompileSized(Kernel("inc", "__a", "__t") + BlurKernel("blur", "__t", "__b", 1), input.width, input.height);
    bool sliding = false;
    for (const auto& entry : compiled_->linebuffer_configs()) {
      const auto& config = entry.second;
      if (config.sb_enable) {
        sliding = true;
        EXPECT_GT(config.fb_rows, 0);
        EXPECT_GT(config.fb_offset + config.fb_rows, 0) << "the strips start inside the buffer";
      }
    }
    EXPECT_EQ(sliding, c.sliding);
    UlxJob* job = JobOver(input);
    ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
    const Image expected = Map(input, [](const Image& image, int64_t x, int64_t y) {
      return static_cast<uint16_t>(Box(image, x, y) + 9);
    });
    ExpectPixels(expected, TakeOutput(input.width, input.height));
  }
}

namespace {

// A kernel that declares the input `in` and never reads it, and writes `value` to every pixel of
// `out`.
std::string UnreadInputKernel(const std::string& name, const std::string& in, const std::string& out, int value) {
  return "[" + name + "]\n!visa\n.buffer " + in +
         " IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n.buffer " + out +
         " OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\noutput.b16 " + out +
         ", x, 1, 0, 1, y, 1, 0, 1, 0 <- " + std::to_string(value) + ";\nterminate.b16;\n";
}

}  // namespace

// A declared input that no instruction reads: the stage is not connected to it. When no stage reads
// the input it gets no transfer, and the job takes (and does not use) the client's buffer for it.
TEST_F(JobPixelsTest, AnInputThatIsDeclaredAndNeverReadIsLeftOut) {
  InitializeDevice(4, 4, 8);
  const Image input = Pattern(64, 32);
  const Image sevens = Map(input, [](const Image&, int64_t, int64_t) { return uint16_t{7}; });
  CompileSized(UnreadInputKernel("seven", "__a", "__b", 7), input.width, input.height);
  EXPECT_EQ(compiled_->transfer_nodes.count(in_), 0u);
  EXPECT_EQ(compiled_->unread_input_nodes.count(in_), 1u);
  UlxJob* job = JobOver(input);
  ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
  ExpectPixels(sevens, TakeOutput(input.width, input.height));

  // Read by one stage and declared only by the other: the transfer stays, for its reader.
  CompileSized(Kernel("inc", "__a", "__b") + UnreadInputKernel("seven", "__a", "__c", 7), input.width, input.height,
               0, 2);
  EXPECT_EQ(compiled_->transfer_nodes.count(in_), 1u);
  EXPECT_TRUE(compiled_->unread_input_nodes.empty());
  job = JobOver(input);
  ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
  ExpectPixels(Map(input, Increment), TakeOutput(input.width, input.height));
  ExpectPixels(sevens, TakeOutput(input.width, input.height, true));
}

namespace {

// A kernel that declares no input and writes `value` to every pixel of `out`.
std::string NoInputKernel(const std::string& name, const std::string& out, int value) {
  return "[" + name + "]\n!visa\n.buffer " + out +
         " OUT[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\noutput.b16 " + out +
         ", x, 1, 0, 1, y, 1, 0, 1, 0 <- " + std::to_string(value) + ";\nterminate.b16;\n";
}

}  // namespace

// Stages that read no input, declaring none (beside a stage that reads the graph's input, or alone
// with the graph's input left to no program) or only one they never read, give their pixels striped as they do whole. Such a stage's processor does
// not wait for input at the end of a stripe: it starts the next frame at once and waits, mid-write,
// for rows the finished stripe's transfer will never free; the next stripe's reset of the
// processors must leave nothing of that write behind for the program started afresh.
TEST_F(JobPixelsTest, StagesThatReadNoInputRunStriped) {
  // A job that hangs fails at the device's second, not at an emulation's wait.
  SetEmulated(false);
  InitializeDevice(4, 4, 8);
  const Image input = Pattern(64, 32);
  const Image sevens = Map(input, [](const Image&, int64_t, int64_t) { return uint16_t{7}; });
  const struct {
    const char* name;
    std::string text;
    int outputs;
    size_t input_transfers;
  } cases[] = {
      {"no input declared", Kernel("inc", "__a", "__b") + NoInputKernel("seven", "__c", 7), 2, 1},
      {"an input declared and never read", UnreadInputKernel("seven", "__a", "__b", 7), 1, 0},
      {"the graph's input named by no program", NoInputKernel("seven", "__b", 7), 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int32_t stripe_width : {0, 32}) {
      SCOPED_TRACE(stripe_width);
      CompileSized(c.text, input.width, input.height, stripe_width, c.outputs);
      ASSERT_EQ(compiled_->stripe_configurations.size(), stripe_width == 0 ? 0u : 2u);
      EXPECT_EQ(compiled_->transfer_nodes.count(in_), c.input_transfers);
      EXPECT_EQ(compiled_->unread_input_nodes.count(in_), 1 - c.input_transfers);
      UlxJob* job = JobOver(input);
      ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
      if (c.outputs == 1) {
        ExpectPixels(sevens, TakeOutput(input.width, input.height));
      } else {
        ExpectPixels(Map(input, Increment), TakeOutput(input.width, input.height));
        ExpectPixels(sevens, TakeOutput(input.width, input.height, true));
      }
    }
  }
}

// A graph output that no program writes is the client's error: the compile refuses the graph.
TEST_F(JobPixelsTest, AnOutputThatNoProgramWritesIsRefused) {
  InitializeDevice(4, 4, 8);
  UlxNode* in = Node(ULX_TRANSFER_DRAM_INPUT, 64, 32);
  UlxNode* out = Node(ULX_TRANSFER_DRAM_OUTPUT, 64, 32);
  UlxNode* unwritten = Node(ULX_TRANSFER_DRAM_OUTPUT, 64, 32);
  UlxNode* nodes[] = {in, out, unwritten};
  const char* names[] = {"__a", "__b", "__c"};
  const std::string text = Kernel("inc", "__a", "__b");
  ASSERT_EQ(UlxOskelCreateGraph("g", text.c_str(), nodes, names, 3, &graph_), ULX_SUCCESS);
  EXPECT_EQ(Compile({IntOption(ULX_OPTION_USE_ASSEMBLER, 1)}), ULX_INVALID_ARGUMENT);
  EXPECT_EQ(compiled_, nullptr);
}

// A graph without programs moves each input to the outputs of the same name. One whose transfers do
// not pair up is the client's error: the compile refuses it with its reason at ERROR, leaves the graph
// as it was, and the same process then compiles and runs graphs whose transfers pair up.
TEST_F(JobPixelsTest, AGraphWithoutProgramsPairsItsTransfersByNameOrIsRefused) {
  // A job that hangs fails at the device's second, not at an emulation's wait.
  SetEmulated(false);
  InitializeDevice(4, 4, 8);
  struct Transfer {
    int32_t mode;
    const char* name;
  };
  constexpr int32_t kIn = ULX_TRANSFER_DRAM_INPUT, kOut = ULX_TRANSFER_DRAM_OUTPUT;
  const struct {
    const char* name;
    std::vector<Transfer> transfers;
    std::string reason;
  } cases[] = {
      {"an input that no output names", {{kIn, "__a"}, {kOut, "__a"}, {kIn, "__b"}},
       "the input __b is read by no output of the same name (the graph has no programs)"},
      {"an output that no input names", {{kIn, "__a"}, {kOut, "__a"}, {kOut, "__c"}},
       "the output __c is written by no input of the same name (the graph has no programs)"},
      {"an input and an output named apart", {{kIn, "__a"}, {kOut, "__b"}},
       "the input __a is read by no output of the same name (the graph has no programs)"},
      {"a lone output", {{kOut, "__b"}},
       "the output __b is written by no input of the same name (the graph has no programs)"},
      {"no transfers at all", {}, "the graph has neither programs nor transfers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UlxNode*> nodes;
    std::vector<const char*> names;
    for (const Transfer& t : c.transfers) {
      nodes.push_back(Node(t.mode, 64, 32));
      names.push_back(t.name);
    }
    UlxGraph* graph = nullptr;
    ASSERT_EQ(UlxOskelCreateGraph("io", nullptr, nodes.data(), names.data(), static_cast<int32_t>(nodes.size()),
                                  &graph),
              ULX_SUCCESS);
    const size_t stages = graph->pipeline()->stages().size();
    base_testing::TakeAndroidLog();
    UlxCompileGraphInfo info{device_.get(), nullptr, 0, nullptr, 0};
    UlxCompiledGraph* compiled = nullptr;
    EXPECT_EQ(UlxCompileGraph(graph, &info, &compiled), ULX_INVALID_ARGUMENT);
    EXPECT_EQ(compiled, nullptr);
    const std::vector<std::string> errors = host_api_testing::TakeLogLines(host_api_testing::kLogError);
    EXPECT_EQ(errors, std::vector<std::string>{"Ulx graph io: " + c.reason});
    EXPECT_FALSE(graph->pipeline_transformed());
    EXPECT_EQ(graph->pipeline()->stages().size(), stages);
    EXPECT_EQ(graph->transfer_nodes().size(), c.transfers.size());
    UlxDeleteGraph(graph);
  }

  // Paired by name, two inputs reach their outputs through the line buffers alone: the input's
  // transfer feeds the output's through a line buffer shorter than the image, of full-width rows
  // (64 x 128) or a sliding window (512 x 64).
  const struct {
    int64_t width, height;
    bool sliding;
  } sizes[] = {{64, 128, false}, {512, 64, true}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    DeleteJobs();
    if (compiled_ != nullptr) UlxDeleteCompiledGraph(compiled_);
    compiled_ = nullptr;
    if (graph_ != nullptr) UlxDeleteGraph(graph_);
    graph_ = nullptr;
    UlxNode* in_a = Node(kIn, size.width, size.height);
    UlxNode* out_a = Node(kOut, size.width, size.height);
    UlxNode* in_b = Node(kIn, size.width, size.height);
    UlxNode* out_b = Node(kOut, size.width, size.height);
    UlxNode* nodes[] = {in_a, out_a, in_b, out_b};
    const char* names[] = {"__a", "__a", "__b", "__b"};
    ASSERT_EQ(UlxOskelCreateGraph("io", nullptr, nodes, names, 4, &graph_), ULX_SUCCESS);
    ASSERT_EQ(Compile({IntOption(ULX_OPTION_USE_ASSEMBLER, 1)}), ULX_SUCCESS);
    EXPECT_TRUE(compiled_->program_binaries.empty());
    ASSERT_EQ(compiled_->linebuffer_configs().size(), 2u);
    for (const auto& entry : compiled_->linebuffer_configs()) {
      EXPECT_LT(entry.second.fb_rows + entry.second.sb_rows, size.height);
      EXPECT_EQ(entry.second.sb_rows > 0, size.sliding);
    }
    const Image first = Pattern(size.width, size.height);
    const Image second = Map(first, Increment);
    UlxJob* job = nullptr;
    ASSERT_EQ(UlxCreateJob(compiled_, &job), ULX_SUCCESS);
    jobs_.push_back(job);
    const uint64_t bytes = first.pixels.size() * 2;
    std::vector<UlxDeviceBufferHandle> buffers;
    for (const Image* image : {&first, &second}) {
      UlxDeviceBufferHandle buffer = Buffer(bytes);
      void* address = nullptr;
      ASSERT_EQ(UlxLockDeviceBuffer(buffer, &address), ULX_SUCCESS);
      memcpy(address, image->pixels.data(), bytes);
      ASSERT_EQ(UlxUnlockDeviceBuffer(buffer), ULX_SUCCESS);
      buffers.push_back(buffer);
    }
    UlxDeviceBufferHandle out_a_buffer = Buffer(bytes);
    UlxDeviceBufferHandle out_b_buffer = Buffer(bytes);
    UlxFinalizeBufferInfo infos[] = {Info(in_a, buffers[0]), Info(out_a, out_a_buffer), Info(in_b, buffers[1]),
                                     Info(out_b, out_b_buffer)};
    ASSERT_EQ(UlxFinalizeBuffers(job, infos, 4), ULX_SUCCESS);
    // Twice: the flow through each line buffer starts afresh for the second launch.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
      for (const auto& [buffer, expected] :
           {std::make_pair(out_a_buffer, &first), std::make_pair(out_b_buffer, &second)}) {
        Image got{size.width, size.height, std::vector<uint16_t>(expected->pixels.size())};
        void* address = nullptr;
        ASSERT_EQ(UlxLockDeviceBuffer(buffer, &address), ULX_SUCCESS);
        memcpy(got.pixels.data(), address, bytes);
        memset(address, 0, bytes);
        ASSERT_EQ(UlxUnlockDeviceBuffer(buffer), ULX_SUCCESS);
        ExpectPixels(*expected, got);
      }
    }
  }
}

namespace {

using host_api_testing::Image;
using host_api_testing::Map;
using host_api_testing::Pattern;

// Counted loops whose four carried values rotate each iteration (the next values are the body's
// values 1, 2, 3 and 0, or a new value 0 made from 0 and 1 with a predicate computed before the
// loop): the predicate read from outside, imported by the loop, or imported by a loop start whose
// end leaves it out (a value the loop hands on unchanged). Then a pair's value from before the loop
// read again inside it (as another pair's next value, or by the body) and an unchanged pair's value
// taken as another pair's next value.
TEST_F(JobPixelsTest, LoopsWhoseCarriedValuesRotateComputeTheHostsPixels) {
  // Three trips, so that a value from before the loop at one pair has not yet reached every pair.
  constexpr int kTrips = 3;
  const std::string head =
      "[rot]\n!visa\n.buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
      "add.b16 t2 <- t1, 1;\nadd.b16 t3 <- t1, 2;\nadd.b16 t4 <- t1, 3;\n"
      "slt.b16.s p1 <- x, 8;\nmov.b16 st1 <- 0;\n";
  // The values after the loop, t20 .. t23, weighed 8, 4, 2, 1.
  const std::string tail =
      "shl.b16 t30 <- t20, 1;\nadd.b16 t31 <- t30, t21;\nshl.b16 t32 <- t31, 1;\nadd.b16 t33 <- t32, t22;\n"
      "shl.b16 t34 <- t33, 1;\nadd.b16 t35 <- t34, t23;\n"
      "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t35;\nterminate.b16;\n";
  const std::string bounds = std::to_string(kTrips) + ", 1";
  const std::string carried = "loop.b16 handle1, st2, null, null, t10, t11, t12, t13";
  const std::string starts = " <- null, st1, " + bounds + ", t1, t2, t3, t4";
  const std::string ends = "endloop.b16 null, st3, null, null, t20, t21, t22, t23";
  const std::string next = " <- handle1, st2, " + bounds;
  const std::string fresh = "add.b16 t15 <- t10, t14;\n";
  struct Case {
    const char* name;
    std::string loop;  // from the carried t1 .. t4 to the values after it
    // Each pair's next value: '1' .. '3' the body's value of that pair, '0' pair 0's, 'm' the made
    // value t15, 'n' pair 0's value plus t1, 'o' the value from before the loop that pair 0
    // imports (t1).
    const char* next;
  };
  const Case cases[] = {
      {"the predicate read from outside",
       carried + starts + ";\nsel.b16.s t14 <- p1, t11, 7;\n" + fresh + ends + next + ", t11, t12, t13, t15;\n",
       "123m"},
      {"the predicate imported",
       carried + ", p2" + starts + ", p1;\nsel.b16.s t14 <- p2, t11, 7;\n" + fresh + ends + ", p3" + next +
           ", t11, t12, t13, t15, p2;\n",
       "123m"},
      {"the predicate imported, the loop end without it",
       carried + ", p2" + starts + ", p1;\nsel.b16.s t14 <- p2, t11, 7;\n" + fresh + ends + next +
           ", t11, t12, t13, t15;\n",
       "123m"},
      {"the next values written by moves",
       carried + starts + ";\nsel.b16.s t14 <- p1, t11, 7;\n" + fresh +
           "mov.b16 t16 <- t11;\nmov.b16 t17 <- t12;\nmov.b16 t18 <- t13;\n" + ends + next +
           ", t16, t17, t18, t15;\n",
       "123m"},
      {"the values only rotating", carried + starts + ";\n" + ends + next + ", t11, t12, t13, t10;\n", "1230"},
      // The value before the loop that pair 0 imports is also pair 3's next value: each trip it is
      // the value from before the loop, not pair 0's inside value of that trip.
      {"the value pair 0 imports as pair 3's next value", carried + starts + ";\n" + ends + next + ", t11, t12, t13, t1;\n",
       "123o"},
      // Pair 3 hands its value on unchanged, and pair 2 takes it as its next value.
      {"an unchanged pair's value as another pair's next value",
       carried + starts + ";\n" + ends + next + ", t11, t12, t13, t13;\n", "1233"},
      {"the value pair 0 imports read in the body", carried + starts + ";\nadd.b16 t15 <- t10, t1;\n" + ends + next +
                                                         ", t11, t12, t13, t15;\n",
       "123n"},
      {"the value pair 0 imports as pair 2's next value, a made value at pair 3",
       carried + starts + ";\nsel.b16.s t14 <- p1, t11, 7;\n" + fresh + ends + next + ", t11, t12, t1, t15;\n",
       "12om"},
  };
  const Image input = Pattern(64, 32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(CompileSized(head + c.loop + tail, input.width, input.height));
    const Image expected = Map(input, [&](const Image& in, int64_t x, int64_t y) -> uint16_t {
      uint16_t a[4];
      for (int k = 0; k < 4; ++k) a[k] = static_cast<uint16_t>(in.At(x, y) + k);
      for (int trip = 0; trip < kTrips; ++trip) {
        const uint16_t made = static_cast<uint16_t>(a[0] + (x < 8 ? a[1] : 7));
        uint16_t next[4];
        for (int k = 0; k < 4; ++k) {
          const char from = c.next[k];
          next[k] = from == 'm'   ? made
                    : from == 'n' ? static_cast<uint16_t>(a[0] + in.At(x, y))
                    : from == 'o' ? in.At(x, y)
                                  : a[from - '0'];
        }
        std::copy(next, next + 4, a);
      }
      return static_cast<uint16_t>(((a[0] * 2 + a[1]) * 2 + a[2]) * 2 + a[3]);
    });
    ExpectPixels(expected, RunOnce(input));
  }
}

}  // namespace
