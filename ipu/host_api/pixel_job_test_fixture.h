// Test support of the tests that run jobs of pipelines compiled by the real compiler on the
// simulated IPU, its processors executing the compiled programs, and check their output pixels: a
// graph of one pipeline text between a DRAM input "__a" and a DRAM output "__b" of a given size,
// compiled through UlxCompileGraph, jobs over device buffers holding an input image, and the output
// buffer's pixels compared with the expected image.
#ifndef IPU_HOST_API_PIXEL_JOB_TEST_FIXTURE_H_
#define IPU_HOST_API_PIXEL_JOB_TEST_FIXTURE_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/assembler/assembler_test_util.h"
#include "ipu/compiler/assembler/bit_string.h"
#include "ipu/host_api/graph_compile_test_fixture.h"
#include "ipu/host_api/job_flags.h"
#include "ipu/host_api/pixel_test_util.h"
#include "platform/ipu/stencil_execution.h"

namespace host_api_testing {

// Makes word `word` of the compiled program of STP `stp_id` one the device's decoder refuses: its
// math code becomes 7, which exists from the third ISA version on (the device's is the second). The
// binary is replaced together with its instruction memory image, which a job uploads by DMA.
inline void CorruptProgramWord(UlxCompiledGraph* compiled, int32_t stp_id, int word) {
  auto found = compiled->program_binaries.find(stp_id);
  ASSERT_NE(found, compiled->program_binaries.end()) << "no program on stp " << stp_id;
  assembler::ProgramBinary binary = found->second;
  std::string bits = assembler::BytesToBitString(binary.bytes);
  const std::pair<int, int>& math = assembler_testing::WordFields().at("Vop0");
  ASSERT_LE(static_cast<size_t>((word + 1) * 128), bits.size());
  assembler::SetBits(assembler::EncodeValue(7, math.second), word * 128 + math.first, &bits);
  binary.bytes = assembler::BitStringToBytes(bits);
  compiled->program_binaries.erase(stp_id);
  compiled->ram_images.erase(stp_id);
  compiled->AddProgramBinary(stp_id, binary);
}

class PixelJobTest : public CompiledGraphTest {
 protected:
  void SetUp() override {
    CompiledGraphTest::SetUp();
    SetEmulated(true);
    InitializeDevice(2, 2, 4);
    ASSERT_TRUE(platform::EnableStencilExecution(*ipu_));
  }
  void TearDown() override {
    FLAGS_job_execute_loop_count = 1;
    FLAGS_execute_first_stripe_only = false;
    CompiledGraphTest::TearDown();
  }

  // Compiles `text` for a DRAM input "__a" and a DRAM output "__b" of `width` x `height` pixels
  // (with runtime striping into stripes `stripe_width` wide when that is not 0); with `outputs` 2, a
  // second DRAM output "__c" of the same size.
  void CompileSized(const std::string& text, int64_t width, int64_t height, int32_t stripe_width = 0,
                    int outputs = 1) {
    CompileBetween(text, width, height, width, height, stripe_width, outputs);
  }

  // CompileSized with an output of `out_width` x `out_height` pixels (a resampling pipeline), and an
  // input of `in_planes` planes (stored one after the other) when that is more than 1.
  void CompileBetween(const std::string& text, int64_t in_width, int64_t in_height, int64_t out_width,
                      int64_t out_height, int32_t stripe_width = 0, int outputs = 1, int64_t in_planes = 1) {
    ASSERT_EQ(TryCompileBetween(text, in_width, in_height, out_width, out_height, stripe_width, outputs, in_planes),
              ULX_SUCCESS);
  }

  // CompileBetween giving the compile's status (a graph that is not made fails the test).
  UlxError TryCompileBetween(const std::string& text, int64_t in_width, int64_t in_height, int64_t out_width,
                             int64_t out_height, int32_t stripe_width = 0, int outputs = 1, int64_t in_planes = 1) {
    DeleteJobs();
    if (compiled_ != nullptr) UlxDeleteCompiledGraph(compiled_);
    if (graph_ != nullptr) UlxDeleteGraph(graph_);
    compiled_ = nullptr;
    graph_ = nullptr;
    in_ = Node(ULX_TRANSFER_DRAM_INPUT, in_width, in_height);
    in_->padding_method_ = input_padding_.method;
    in_->padding_value_ = input_padding_.value;
    in_->padding_period_ = input_padding_.period;
    if (in_planes > 1) {
      in_->type_.shape.dimensions = 3;
      in_->type_.shape.dim[2] = UlxDimension{ULX_ACTUAL_SIZE, static_cast<uint64_t>(in_planes), 0};
    }
    out_ = Node(ULX_TRANSFER_DRAM_OUTPUT, out_width, out_height);
    out_pixels_ = out_width * out_height;
    out_->stripe_width_ = stripe_width;
    second_out_ = nullptr;
    if (outputs > 1) {
      second_out_ = Node(ULX_TRANSFER_DRAM_OUTPUT, out_width, out_height);
      second_out_->stripe_width_ = stripe_width;
    }
    UlxNode* nodes[] = {in_, out_, second_out_};
    const char* names[] = {"__a", "__b", "__c"};
    const UlxError made = UlxOskelCreateGraph("g", text.c_str(), nodes, names, outputs > 1 ? 3 : 2, &graph_);
    EXPECT_EQ(made, ULX_SUCCESS);
    if (made != ULX_SUCCESS) return made;
    std::vector<UlxCompileOption> options = {IntOption(ULX_OPTION_USE_ASSEMBLER, 1)};
    if (stripe_width > 0) options.push_back(IntOption(ULX_OPTION_RUNTIME_STRIPING, 1));
    return Compile(options);
  }

  // A job of `graph` (the compiled graph when null) over a DRAM input `in` holding `input` and a
  // DRAM output `out` (the compiled graph's nodes when null) of the same size, or of the compiled
  // output's size when that is larger.
  UlxJob* JobOver(const Image& input, UlxCompiledGraph* graph = nullptr, UlxNode* in = nullptr,
                  UlxNode* out = nullptr) {
    const uint64_t in_bytes = input.pixels.size() * 2;
    const uint64_t bytes = std::max<uint64_t>(in_bytes, static_cast<uint64_t>(out_pixels_) * 2);
    UlxJob* job = nullptr;
    EXPECT_EQ(UlxCreateJob(graph != nullptr ? graph : compiled_, &job), ULX_SUCCESS);
    jobs_.push_back(job);
    UlxDeviceBufferHandle in_buffer = Buffer(in_bytes);
    out_buffer_ = Buffer(bytes);
    void* address = nullptr;
    EXPECT_EQ(UlxLockDeviceBuffer(in_buffer, &address), ULX_SUCCESS);
    memcpy(address, input.pixels.data(), in_bytes);
    EXPECT_EQ(UlxUnlockDeviceBuffer(in_buffer), ULX_SUCCESS);
    std::vector<UlxFinalizeBufferInfo> infos = {Info(in != nullptr ? in : in_, in_buffer),
                                                Info(out != nullptr ? out : out_, out_buffer_)};
    if (graph == nullptr && second_out_ != nullptr) {
      second_out_buffer_ = Buffer(bytes);
      infos.push_back(Info(second_out_, second_out_buffer_));
    }
    EXPECT_EQ(UlxFinalizeBuffers(job, infos.data(), static_cast<int32_t>(infos.size())), ULX_SUCCESS);
    return job;
  }

  // The output buffer's pixels (the second output's with `second`), then cleared for the next run.
  Image TakeOutput(int64_t width, int64_t height, bool second = false) {
    Image output{width, height, std::vector<uint16_t>(width * height)};
    UlxDeviceBufferHandle buffer = second ? second_out_buffer_ : out_buffer_;
    void* address = nullptr;
    EXPECT_EQ(UlxLockDeviceBuffer(buffer, &address), ULX_SUCCESS);
    memcpy(output.pixels.data(), address, output.pixels.size() * 2);
    memset(address, 0, output.pixels.size() * 2);
    EXPECT_EQ(UlxUnlockDeviceBuffer(buffer), ULX_SUCCESS);
    return output;
  }

  // One execution of a job of the compiled graph over `input`, into an output buffer filled with
  // `fill`: the output's pixels. The job is deleted afterwards.
  Image RunOnce(const Image& input, uint16_t fill = 0) {
    UlxJob* job = JobOver(input);
    void* address = nullptr;
    EXPECT_EQ(UlxLockDeviceBuffer(out_buffer_, &address), ULX_SUCCESS);
    std::fill_n(static_cast<uint16_t*>(address), input.pixels.size(), fill);
    EXPECT_EQ(UlxUnlockDeviceBuffer(out_buffer_), ULX_SUCCESS);
    EXPECT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
    Image output = TakeOutput(input.width, input.height);
    UlxDeleteJob(job);
    jobs_.pop_back();
    return output;
  }

  // `launches` launches of loaded `job` (enqueue, wait), each giving `expected`; the job stays loaded.
  void ExpectEveryLaunch(UlxJob* job, int launches, const Image& expected) {
    for (int launch = 0; launch < launches; ++launch) {
      SCOPED_TRACE(launch);
      ASSERT_EQ(UlxEnqueueJob(job), ULX_SUCCESS);
      ASSERT_EQ(UlxWaitForCompletion(job), ULX_SUCCESS);
      ExpectPixels(expected, TakeOutput(expected.width, expected.height));
    }
  }

  // Every pixel of `got` is `expected`'s; the first few that differ are reported.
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

  // How the DRAM input "__a" is padded: the node's padding method (0 zero, 1 the value, 2 periodic
  // with period 1, 3 periodic with the period), value and period.
  struct {
    int32_t method = 0, value = 0, period = 0;
  } input_padding_;
  int64_t out_pixels_ = 0;  // the compiled output's pixels
  UlxDeviceBufferHandle out_buffer_ = nullptr;
  UlxNode* second_out_ = nullptr;  // "__c" when compiled with two outputs
  UlxDeviceBufferHandle second_out_buffer_ = nullptr;
};

}  // namespace host_api_testing

#endif  // IPU_HOST_API_PIXEL_JOB_TEST_FIXTURE_H_
