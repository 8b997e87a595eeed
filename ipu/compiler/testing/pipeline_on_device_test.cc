// A pipeline (input DMA, a 3x3 stencil, a pointwise stage, output DMA) compiled by the real
// compiler and assembler through UlxCompileGraph for the simulated IPU, run by UlxExecuteJob with
// real DMA in and out and the processors executing the compiled programs: its output image is, pixel
// for pixel, the functional model's run of the same compiled programs and the pixels the host works
// out for the pipeline. Faults of the device and of the programs are answered with an error, and the
// next job runs.
//
// The programs are compiled with traversal code and pointer updates (commits and consumes), and
// under the option presets 1 to 6 (loop pipelining, sheet reuse), each given to the compiler as the
// programs' option properties over the device's preset. Without pointer updates the paced line
// buffers never hand rows on, and the job ends at its time-out (tested below).
#include <errno.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/host_api/functional_model_test_util.h"
#include "ipu/host_api/job_test_fixture.h"
#include "ipu/host_api/pixel_job_test_fixture.h"
#include "platform/ipu/ipu_driver_interface.h"

namespace {

namespace ipu_driver = platform::ipu_driver;

using host_api_testing::Box;
using host_api_testing::Image;
using host_api_testing::Map;
using host_api_testing::Pattern;
using host_api_testing::PointerUpdateOptions;
using host_api_testing::PresetOptions;
using host_api_testing::ShiftAdd;

class PipelineOnDeviceTest : public host_api_testing::PixelJobTest {
 protected:
  // The whole device: the simple mapper places each stage's output in the pool of its processor.
  void SetUp() override {
    PixelJobTest::SetUp();
    InitializeDevice(8, 9, 4);
  }

  // The blur-and-shift pipeline from "__a" through "__t" to "__b" over a `width` x `height` image,
  // compiled with `options`.
  void CompileWith(const translation::TranslatorOptions& options, int64_t width, int64_t height) {
    CompileSized(host_api_testing::BlurThenShiftAddPipeline(
                     "__a", "__t", "__b", host_api_testing::DeviceOptionProperties(*device_, options)),
                 width, height);
  }

  // A job of the compiled graph over the pattern of `seed` computes the functional model's pixels
  // and the host's.
  void ExpectModelPixels(int64_t width, int64_t height, int64_t seed) {
    ASSERT_NE(compiled_, nullptr);
    const Image input = Pattern(width, height, seed);
    UlxJob* job = JobOver(input);
    ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
    const Image got = TakeOutput(width, height);
    Image model;
    std::string error;
    ASSERT_TRUE(host_api_testing::RunCompiledGraphOnFunctionalModel(compiled_, "__a", input, "__b", &model, &error))
        << error;
    {
      SCOPED_TRACE("against the functional model");
      ExpectPixels(model, got);
    }
    SCOPED_TRACE("against the host");
    ExpectPixels(Map(Map(input, Box), ShiftAdd), got);
    EXPECT_EQ(device_->configured_job(), nullptr);
  }
};

// Images taller than the input's line buffer (its rows wrap, and DMA in waits for the stencil to
// free rows), with the affinity mapper's placement and the simple mapper's; the cases run one after
// the other on the same device.
TEST_F(PipelineOnDeviceTest, CompiledPipelineComputesTheFunctionalModelsPixels) {
  struct Case {
    const char* name;
    int64_t width, height;
    bool affinity_mapper;
  };
  for (const Case& k : std::vector<Case>{{"affinity mapper", 64, 48, true},
                                         {"simple mapper", 64, 48, false},
                                         {"one sheet wide", 16, 40, true},
                                         {"a part sheet wide and tall", 40, 36, true}}) {
    SCOPED_TRACE(k.name);
    CompileWith(PointerUpdateOptions(k.affinity_mapper), k.width, k.height);
    ASSERT_NE(compiled_, nullptr);
    ASSERT_EQ(compiled_->program_binaries.size(), 2u);
    EXPECT_LT(compiled_->GetLinebufferConfig(compiled_->GetLinebufferId("__a")).fb_rows, k.height);
    ExpectModelPixels(k.width, k.height, 0);
  }
}

// The same pipeline compiled under each option preset (loop pipelining preloads the next tile's
// sheets, sheet reuse carries partial sheets placed round the shift array's ring from tile to tile).
// The presets' input line buffer keeps reuse rows: the rows above a strip's closing consume that
// the next strip reads again, which the device keeps from DMA in until the next consume.
TEST_F(PipelineOnDeviceTest, PresetsComputeTheFunctionalModelsPixels) {
  for (int preset = 1; preset <= 6; ++preset) {
    SCOPED_TRACE("preset " + std::to_string(preset));
    CompileWith(PresetOptions(preset), 64, 48);
    ExpectModelPixels(64, 48, 0);
  }
}

// Two jobs of one compiled pipeline, one after the other: the second computes its own image.
TEST_F(PipelineOnDeviceTest, SecondJobComputesItsOwnImage) {
  CompileWith(PointerUpdateOptions(true), 32, 32);
  ExpectModelPixels(32, 32, 0);
  ExpectModelPixels(32, 32, 111);
}

// A word the decoder refuses stops its processor with the decoder's message and fails the job at
// once; a request the device fails and programs without pointer updates (whose paced line buffers
// never hand rows on, so the job times out) end the job with an error, not a hang. The failed launch is stopped; after the
// job's unload the next job on the same device computes its pixels.
TEST_F(PipelineOnDeviceTest, FaultsEndTheJobWithAnErrorAndTheNextJobRuns) {
  // One of the faults ends in the job's time-out: the device's own second, not an emulation's wait.
  SetEmulated(false);
  InitializeDevice(8, 9, 4);
  const int64_t width = 32, height = 32;
  translation::TranslatorOptions no_updates = PointerUpdateOptions(true);
  no_updates.insert_pointer_updates_ = false;
  int32_t corrupted_stp = -1;

  struct Case {
    const char* name;
    translation::TranslatorOptions options;
    std::function<void()> arm;
    UlxError status;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"corrupted word", PointerUpdateOptions(true),
       [&] {
         corrupted_stp = compiled_->program_binaries.begin()->first;
         host_api_testing::CorruptProgramWord(compiled_, corrupted_stp, 2);
       },
       ULX_FAILURE, "stp1: the instruction memory does not decode"},
      {"failed DMA start", PointerUpdateOptions(true), [this] { ipu_->FailNextRequests(ipu_driver::kDmaStart, EIO); },
       ULX_FAILURE, "start dma transfer failed, error = -5"},
      {"no pointer updates", no_updates, [] {}, ULX_TIMEOUT, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CompileWith(k.options, width, height);
    ASSERT_NE(compiled_, nullptr);
    base_testing::TakeAndroidLog();
    corrupted_stp = -1;
    k.arm();
    UlxJob* job = JobOver(Pattern(width, height));
    const UlxError status = UlxExecuteJob(job);
    EXPECT_EQ(status, k.status);
    if (!k.logged.empty()) {
      EXPECT_TRUE(host_api_testing::Logged(k.logged)) << k.logged;
    }
    if (corrupted_stp >= 0) {
      const std::string fault = ipu_->GetProcessorState(static_cast<uint32_t>(corrupted_stp)).fault;
      EXPECT_NE(fault.find("Map Math does not contain value 0x7"), std::string::npos) << fault;
    }
    // The failed launch was stopped: no processor of the job runs or waits mid-frame any more. The
    // job stays configured until it is unloaded; the next job runs on the same device.
    for (int32_t stp_id : job->stp_ids()) {
      SCOPED_TRACE("stp " + std::to_string(stp_id));
      EXPECT_FALSE(ipu_->GetProcessorState(static_cast<uint32_t>(stp_id)).enabled);
    }
    if (status != ULX_SUCCESS) {
      EXPECT_EQ(device_->configured_job(), job);
      EXPECT_EQ(UlxUnloadDeviceConfig(job), ULX_SUCCESS);
      EXPECT_EQ(device_->configured_job(), nullptr);
    }
    DeleteJob(job);
    CompileWith(PointerUpdateOptions(true), width, height);
    ExpectModelPixels(width, height, 7);
  }
  // Failed launches run again without an unload: the job configures the device afresh (its line
  // buffers' flow included) and computes its pixels.
  CompileWith(PointerUpdateOptions(true), width, height);
  const Image input = Pattern(width, height, 3);
  UlxJob* job = JobOver(input);
  ipu_->FailNextRequests(ipu_driver::kDmaStart, EIO);
  EXPECT_EQ(UlxExecuteJob(job), ULX_FAILURE);
  EXPECT_EQ(device_->configured_job(), job);
  ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
  ExpectPixels(Map(Map(input, Box), ShiftAdd), TakeOutput(width, height));
}

}  // namespace
