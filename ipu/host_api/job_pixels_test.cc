// Jobs of pipelines compiled by the real compiler through UlxCompileGraph, run on the simulated IPU
// with its processors executing the compiled programs (the device's default compile target, whose
// preset inserts the pointer updates that pace line buffers): every output pixel is compared with
// the same pipeline computed here.
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/host_api/pixel_job_test_fixture.h"

namespace {

using host_api_testing::Box;
using host_api_testing::Copy;
using host_api_testing::CopyKernel;
using host_api_testing::Image;
using host_api_testing::Increment;
using host_api_testing::Map;
using host_api_testing::Pattern;
using host_api_testing::Scale;
using host_api_testing::ScaleKernel;
using post_processing_testing::BlurKernel;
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
    for (int launch = 0; launch < 2; ++launch) {
      SCOPED_TRACE(launch);
      ASSERT_EQ(UlxEnqueueJob(job), ULX_SUCCESS);
      ASSERT_EQ(UlxWaitForCompletion(job), ULX_SUCCESS);
      ExpectPixels(expected, TakeOutput(input.width, input.height));
    }
    ASSERT_EQ(UlxUnloadDeviceConfig(job), ULX_SUCCESS);
    // Three launches of one execution: the last frame is the output.
    FLAGS_job_execute_loop_count = 3;
    ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
    FLAGS_job_execute_loop_count = 1;
    ExpectPixels(expected, TakeOutput(input.width, input.height));
    EXPECT_EQ(device_->configured_job(), nullptr);
  }
}

// Wide images (full-width line buffers 512 and 1024 pixels wide), taller ones whose DMA'd buffers
// the compiler maps as sliding windows of 16 rows (DMA moves blocks along the window's strips), and
// a tall two-stage pipeline whose intermediate buffer is a sliding window of 16 rows by 32 columns
// (the window's writer and reader pace each other along the strips).
TEST_F(JobPixelsTest, WideImagesAndSlidingWindows) {
  struct Case {
    int64_t width;
    int64_t height;
    bool two_stages;
    bool sliding;
  };
  const Case cases[] = {{512, 32, false, false}, {1024, 16, false, false}, {256, 32, true, false},
                        {256, 128, false, true},  {512, 64, false, true},   {64, 128, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const Image input = Pattern(c.width, c.height);
    CompileSized(c.two_stages ? Kernel("inc", "__a", "__t") + ScaleKernel("scale", "__t", "__b")
                              : CopyKernel("copy", "__a", "__b"),
                 input.width, input.height);
    bool sliding = false;
    for (const auto& entry : compiled_->linebuffer_configs()) sliding = sliding || entry.second.sb_enable;
    EXPECT_EQ(sliding, c.sliding);
    UlxJob* job = JobOver(input);
    ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
    ExpectPixels(c.two_stages ? Map(Map(input, Increment), Scale) : Map(input, Copy),
                 TakeOutput(input.width, input.height));
  }
}

}  // namespace
