// Test support of the tests that run jobs of pipelines compiled by the real compiler on the
// simulated IPU with its processors executing the compiled programs: images of 16-bit pixels with
// their host-computed references, small kernels, and a fixture that compiles a graph between a DRAM
// input "__a" and a DRAM output "__b", runs jobs over an image and compares every output pixel.
#ifndef IPU_HOST_API_PIXEL_JOB_TEST_FIXTURE_H_
#define IPU_HOST_API_PIXEL_JOB_TEST_FIXTURE_H_

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/host_api/graph_compile_test_fixture.h"
#include "platform/ipu/stencil_execution.h"

namespace host_api_testing {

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

inline Image Pattern(int64_t width, int64_t height) {
  Image image{width, height, std::vector<uint16_t>(width * height)};
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) image.pixels[y * width + x] = static_cast<uint16_t>((x * 7 + y * 13) % 251);
  }
  return image;
}

// `in` with `pixel` applied at every position.
inline Image Map(const Image& in, const std::function<uint16_t(const Image&, int64_t, int64_t)>& pixel) {
  Image out{in.width, in.height, std::vector<uint16_t>(in.pixels.size())};
  for (int64_t y = 0; y < in.height; ++y) {
    for (int64_t x = 0; x < in.width; ++x) out.pixels[y * in.width + x] = pixel(in, x, y);
  }
  return out;
}

inline uint16_t Copy(const Image& in, int64_t x, int64_t y) { return in.At(x, y); }
inline uint16_t Increment(const Image& in, int64_t x, int64_t y) { return static_cast<uint16_t>(in.At(x, y) + 1); }
inline uint16_t Scale(const Image& in, int64_t x, int64_t y) { return static_cast<uint16_t>(in.At(x, y) * 3); }
// The 3 x 3 sum around a pixel.
inline uint16_t Box(const Image& in, int64_t x, int64_t y) {
  int sum = 0;
  for (int64_t dy = -1; dy <= 1; ++dy) {
    for (int64_t dx = -1; dx <= 1; ++dx) sum += in.At(x + dx, y + dy);
  }
  return static_cast<uint16_t>(sum);
}

inline std::string CopyKernel(const std::string& name, const std::string& in, const std::string& out) {
  return "[" + name + "]\n!visa\n.buffer " + in +
         " IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n.buffer " + out +
         " OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
         "input.b16 t1 <- " + in + ", x, 1, 0, 1, y, 1, 0, 1, 0;\noutput.b16 " + out +
         ", x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\nterminate.b16;\n";
}

inline std::string ScaleKernel(const std::string& name, const std::string& in, const std::string& out) {
  return "[" + name + "]\n!visa\n.buffer " + in +
         " IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n.buffer " + out +
         " OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
         "input.b16 t1 <- " + in + ", x, 1, 0, 1, y, 1, 0, 1, 0;\nmul.b16 t2 <- t1, 3;\noutput.b16 " + out +
         ", x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;\nterminate.b16;\n";
}

class PixelJobTest : public CompiledGraphTest {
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

  // A job of `graph` (the compiled graph when null) over a DRAM input `in` holding `input` and a
  // DRAM output `out` (the compiled graph's nodes when null) of the same size.
  UlxJob* JobOver(const Image& input, UlxCompiledGraph* graph = nullptr, UlxNode* in = nullptr,
                  UlxNode* out = nullptr) {
    const uint64_t bytes = input.pixels.size() * 2;
    UlxJob* job = nullptr;
    EXPECT_EQ(UlxCreateJob(graph != nullptr ? graph : compiled_, &job), ULX_SUCCESS);
    jobs_.push_back(job);
    UlxDeviceBufferHandle in_buffer = Buffer(bytes);
    out_buffer_ = Buffer(bytes);
    void* address = nullptr;
    EXPECT_EQ(UlxLockDeviceBuffer(in_buffer, &address), ULX_SUCCESS);
    memcpy(address, input.pixels.data(), bytes);
    EXPECT_EQ(UlxUnlockDeviceBuffer(in_buffer), ULX_SUCCESS);
    const UlxFinalizeBufferInfo infos[] = {Info(in != nullptr ? in : in_, in_buffer),
                                           Info(out != nullptr ? out : out_, out_buffer_)};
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

}  // namespace host_api_testing

#endif  // IPU_HOST_API_PIXEL_JOB_TEST_FIXTURE_H_
