// Jobs of pipelines compiled by the real compiler through UlxCompileGraph, run on the simulated IPU
// with its processors executing the compiled programs (the device's default compile target, whose
// preset inserts the pointer updates that pace line buffers): every output pixel is compared with
// the same pipeline computed here.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/host_api/graph_compile_test_fixture.h"
#include "platform/ipu/stencil_execution.h"

namespace {

using host_api_testing::IntOption;
using post_processing_testing::BlurKernel;
using post_processing_testing::Kernel;

// An image of 16-bit pixels, row after row.
struct Image {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint16_t> pixels;
  // The pixel at (x, y); 0 outside the image (the constant padding of the graph's input).
  uint16_t At(int64_t x, int64_t y) const {
    return x < 0 || y < 0 || x >= width || y >= height ? 0 : pixels[y * width + x];
  }
};

Image Pattern(int64_t width, int64_t height) {
  Image image{width, height, std::vector<uint16_t>(width * height)};
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) image.pixels[y * width + x] = static_cast<uint16_t>((x * 7 + y * 13) % 251);
  }
  return image;
}

// `in` with `pixel` applied at every position.
Image Map(const Image& in, const std::function<uint16_t(const Image&, int64_t, int64_t)>& pixel) {
  Image out{in.width, in.height, std::vector<uint16_t>(in.pixels.size())};
  for (int64_t y = 0; y < in.height; ++y) {
    for (int64_t x = 0; x < in.width; ++x) out.pixels[y * in.width + x] = pixel(in, x, y);
  }
  return out;
}

uint16_t Copy(const Image& in, int64_t x, int64_t y) { return in.At(x, y); }
uint16_t Increment(const Image& in, int64_t x, int64_t y) { return static_cast<uint16_t>(in.At(x, y) + 1); }
uint16_t Scale(const Image& in, int64_t x, int64_t y) { return static_cast<uint16_t>(in.At(x, y) * 3); }
uint16_t Box(const Image& in, int64_t x, int64_t y) {
  int sum = 0;
  for (int64_t dy = -1; dy <= 1; ++dy) {
    for (int64_t dx = -1; dx <= 1; ++dx) sum += in.At(x + dx, y + dy);
  }
  return static_cast<uint16_t>(sum);
}

std::string CopyKernel(const std::string& name, const std::string& in, const std::string& out) {
  return "[" + name + "]\n!visa\n.buffer " + in +
         " IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n.buffer " + out +
         " OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
         "input.b16 t1 <- " + in + ", x, 1, 0, 1, y, 1, 0, 1, 0;\noutput.b16 " + out +
         ", x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\nterminate.b16;\n";
}

std::string ScaleKernel(const std::string& name, const std::string& in, const std::string& out) {
  return "[" + name + "]\n!visa\n.buffer " + in +
         " IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n.buffer " + out +
         " OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
         "input.b16 t1 <- " + in + ", x, 1, 0, 1, y, 1, 0, 1, 0;\nmul.b16 t2 <- t1, 3;\noutput.b16 " + out +
         ", x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;\nterminate.b16;\n";
}

class JobPixelsTest : public host_api_testing::CompiledGraphTest {
 protected:
  void SetUp() override {
    CompiledGraphTest::SetUp();
    ASSERT_TRUE(platform::EnableStencilExecution(*ipu_));
  }
  void TearDown() override {
    FLAGS_job_execute_loop_count = 1;
    CompiledGraphTest::TearDown();
  }

  // Compiles `text` for a DRAM input "__a" and a DRAM output "__b" of `width` x `height` pixels.
  void CompileSized(const std::string& text, int64_t width, int64_t height, int32_t stripe_width = 0) {
    if (compiled_ != nullptr) UlxDeleteCompiledGraph(compiled_);
    if (graph_ != nullptr) UlxDeleteGraph(graph_);
    compiled_ = nullptr;
    graph_ = nullptr;
    in_ = Node(ULX_TRANSFER_DRAM_INPUT, width, height);
    out_ = Node(ULX_TRANSFER_DRAM_OUTPUT, width, height);
    out_->stripe_width_ = stripe_width;
    UlxNode* nodes[] = {in_, out_};
    const char* names[] = {"__a", "__b"};
    ASSERT_EQ(UlxOskelCreateGraph("g", text.c_str(), nodes, names, 2, &graph_), ULX_SUCCESS);
    std::vector<UlxCompileOption> options = {IntOption(ULX_OPTION_USE_ASSEMBLER, 1)};
    if (stripe_width > 0) options.push_back(IntOption(ULX_OPTION_RUNTIME_STRIPING, 1));
    ASSERT_EQ(Compile(options), ULX_SUCCESS);
  }

  // A job of the compiled graph over a DRAM input holding `input` and a DRAM output.
  UlxJob* JobOver(const Image& input) {
    const uint64_t bytes = input.pixels.size() * 2;
    UlxJob* job = nullptr;
    EXPECT_EQ(UlxCreateJob(compiled_, &job), ULX_SUCCESS);
    jobs_.push_back(job);
    UlxDeviceBufferHandle in = Buffer(bytes);
    out_buffer_ = Buffer(bytes);
    void* address = nullptr;
    EXPECT_EQ(UlxLockDeviceBuffer(in, &address), ULX_SUCCESS);
    memcpy(address, input.pixels.data(), bytes);
    EXPECT_EQ(UlxUnlockDeviceBuffer(in), ULX_SUCCESS);
    const UlxFinalizeBufferInfo infos[] = {Info(in_, in), Info(out_, out_buffer_)};
    EXPECT_EQ(UlxFinalizeBuffers(job, infos, 2), ULX_SUCCESS);
    return job;
  }

  // The output buffer's pixels, then cleared for the next run.
  Image TakeOutput(int64_t width, int64_t height) {
    Image output{width, height, std::vector<uint16_t>(width * height)};
    void* address = nullptr;
    EXPECT_EQ(UlxLockDeviceBuffer(out_buffer_, &address), ULX_SUCCESS);
    memcpy(output.pixels.data(), address, output.pixels.size() * 2);
    memset(address, 0, output.pixels.size() * 2);
    EXPECT_EQ(UlxUnlockDeviceBuffer(out_buffer_), ULX_SUCCESS);
    return output;
  }

  static void ExpectPixels(const Image& expected, const Image& got) {
    int wrong = 0;
    for (int64_t y = 0; y < expected.height; ++y) {
      for (int64_t x = 0; x < expected.width; ++x) {
        if (got.At(x, y) != expected.At(x, y) && ++wrong <= 8) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << got.At(x, y) << ", expected " << expected.At(x, y);
        }
      }
    }
    EXPECT_EQ(wrong, 0) << "of " << expected.pixels.size() << " pixels";
  }

  UlxDeviceBufferHandle out_buffer_ = nullptr;
};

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

}  // namespace
