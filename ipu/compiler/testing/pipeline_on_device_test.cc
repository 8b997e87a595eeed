// A pipeline compiled by the compiler driver (input DMA, a 3x3 stencil, a pointwise stage, output
// DMA) for the simulated IPU's hardware configuration runs on the simulated IPU through the
// hardware abstraction, with real DMA in and out: its output image is, pixel for pixel, the
// functional model's run of the same compiled programs, and a few pixels are worked out by hand.
// Faults of the device and of the programs are answered with an error, and the next job runs.
//
// The programs are compiled with traversal code and pointer updates (commits and consumes), and
// under the option presets 1 to 6 (loop pipelining, sheet reuse). Without pointer updates the paced
// line buffers never hand rows on, and the run ends at its time-out (tested below).
#include <errno.h>

#include <map>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "ipu/compiler/assembler/assembler_test_util.h"
#include "ipu/compiler/assembler/bit_string.h"
#include "ipu/compiler/mapping/linebuffer_utils.h"
#include "ipu/compiler/testing/compiled_pipeline_runner.h"
#include "platform/ipu/simulated_ipu.h"
#include "platform/ipu/stencil_execution.h"

namespace compiler_testing {
namespace {

constexpr char kPath[] = "/dev/tessarel-pipeline-test";
constexpr int kHardwareId = 8;

int64_t InputPixel(int64_t x, int64_t y) { return (x * 7 + y * 13 + 300) & 0x3ff; }

// The blur-and-scale pipeline over a `width` x `height` image from `__a` to `__c`.
struct Compilation : PipelineCompilation {
  Compilation(const IpuDescription& description, const translation::TranslatorOptions& options, int64_t width,
              int64_t height)
      : PipelineCompilation(BoxSumKernel("blur", "__a", "__b") + ScaleKernel("scale", "__b", "__c"),
                            {{"__a", true, width, height}, {"__c", false, width, height}}, description, options) {
    EXPECT_TRUE(ok()) << error();
  }
};

Image InputImage(int64_t width, int64_t height, int64_t seed) {
  Image input;
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) input[{x, y}] = (InputPixel(x, y) + seed) & 0x3ff;
  }
  return input;
}

class PipelineOnDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(ipu_.Open(kPath, kHardwareId, std::make_shared<platform::ManualDeviceClock>(1000), &error)) << error;
    device_ = &ipu_.device();
    hal_ = ipu_.hal();
    transaction_register_base_ = ipu_.transaction_register_base();
  }

  const IpuDescription& description() const { return ipu_.description(); }

  // Runs the compilation on the device over `input`: the run's result, and the output image.
  int RunOnDevice(const Compilation& c, const Image& input, int64_t width, int64_t height, Image* output,
                  std::string* error, absl::Duration timeout = absl::Milliseconds(20)) {
    BufferDescription in(DmaBufferLayout::Create(width, height, 1, 16));
    BufferDescription out(DmaBufferLayout::Create(width, height, 1, 16));
    in.AllocateHostMemory();
    out.AllocateHostMemory();
    for (int64_t y = 0; y < height; ++y) {
      for (int64_t x = 0; x < width; ++x) {
        in.WriteComponent(x, y, 0, input.at({x, y}));
        out.WriteComponent(x, y, 0, 0xdead);
      }
    }
    CompiledPipelineRunner runner(hal_, &description());
    const int result = runner.Run(c.compiled(), {{"__a", in}, {"__c", out}}, timeout, error);
    for (int64_t y = 0; y < height; ++y) {
      for (int64_t x = 0; x < width; ++x) (*output)[{x, y}] = out.ReadComponent(x, y, 0);
    }
    in.FreeHostMemory();
    out.FreeHostMemory();
    return result;
  }

  // The device's and the functional model's outputs agree at every pixel, and with the pixels
  // worked out by hand away from the edges.
  void ExpectModelPixels(const Compilation& c, int64_t width, int64_t height, int64_t seed) {
    const Image input = InputImage(width, height, seed);
    Image got;
    std::string error;
    ASSERT_EQ(RunOnDevice(c, input, width, height, &got, &error), 0) << error;
    std::map<std::string, Image> model;
    ASSERT_TRUE(RunOnFunctionalModel(c.compiled(), description().isa_version, transaction_register_base_,
                                     platform::IpuMemoryLayout(), {{"__a", input}}, &model, &error))
        << error;
    const Image& expected = model.at("__c");
    int differing = 0;
    for (int64_t y = 0; y < height; ++y) {
      for (int64_t x = 0; x < width; ++x) {
        const auto e = expected.find({x, y});
        ASSERT_NE(e, expected.end()) << x << ", " << y;
        const int64_t pixel = got.at({x, y});
        if (pixel != e->second && ++differing <= 5) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << "): the model has " << e->second << ", the device " << pixel;
        }
      }
    }
    EXPECT_EQ(differing, 0);
    for (const auto& [x, y] : std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {5, 9}, {width - 2, height / 2},
                                                                      {width / 2, height - 2}}) {
      int64_t sum = 0;
      for (int64_t j = -1; j <= 1; ++j) {
        for (int64_t i = -1; i <= 1; ++i) sum += input.at({x + i, y + j});
      }
      EXPECT_EQ(got.at({x, y}), ((sum & 0xffff) >> 3) + 5) << x << ", " << y;
    }
  }

  SimulatedIpuWithHal ipu_;
  platform::SimulatedIpu* device_ = nullptr;
  HalInterface* hal_ = nullptr;
  int32_t transaction_register_base_ = 0;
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
    Compilation c(description(), PointerUpdateOptions(k.affinity_mapper), k.width, k.height);
    ASSERT_EQ(c.compiled().programs.size(), 2u);
    EXPECT_LT(ComputeLinebufferConfig(c.pipeline().FindBufferByName("__a"), 0).fb_rows, k.height);
    ExpectModelPixels(c, k.width, k.height, 0);
  }
}

// The same pipeline compiled under each option preset (loop pipelining preloads the next tile's
// sheets, sheet reuse carries partial sheets placed round the shift array's ring from tile to tile).
// The presets' input line buffer keeps reuse rows: the rows above a strip's closing consume that
// the next strip reads again, which the device keeps from DMA in until the next consume.
TEST_F(PipelineOnDeviceTest, PresetsComputeTheFunctionalModelsPixels) {
  for (int preset = 1; preset <= 6; ++preset) {
    SCOPED_TRACE("preset " + std::to_string(preset));
    Compilation c(description(), PresetOptions(preset), 64, 48);
    ASSERT_TRUE(c.ok());
    ExpectModelPixels(c, 64, 48, 0);
  }
}

// Two jobs of one compiled pipeline, one after the other: the second computes its own image.
TEST_F(PipelineOnDeviceTest, SecondJobComputesItsOwnImage) {
  Compilation c(description(), PointerUpdateOptions(true), 32, 32);
  ExpectModelPixels(c, 32, 32, 0);
  ExpectModelPixels(c, 32, 32, 111);
}

// A word the decoder refuses stops its processor with the decoder's message and the run reports
// it; a request the device fails and programs without pointer updates (whose paced line buffers
// never hand rows on) end the run with an error, not a hang. Each time the device stays up and the
// next job computes its pixels.
TEST_F(PipelineOnDeviceTest, FaultsEndTheRunWithAnErrorAndTheNextJobRuns) {
  const int64_t width = 32, height = 32;
  Compilation good(description(), PointerUpdateOptions(true), width, height);
  const Image input = InputImage(width, height, 0);

  Compilation corrupted(description(), PointerUpdateOptions(true), width, height);
  const int32_t stp = corrupted.compiled().programs.begin()->first;
  std::vector<uint8_t>& bytes = corrupted.compiled().programs.begin()->second.bytes;
  std::string bits = assembler::BytesToBitString(bytes);
  const std::pair<int, int>& math = assembler_testing::WordFields().at("Vop0");
  // Math code 7 exists from the third ISA version on; the device's is the second.
  assembler::SetBits(assembler::EncodeValue(7, math.second), 2 * 128 + math.first, &bits);
  bytes = assembler::BitStringToBytes(bits);

  translation::TranslatorOptions no_updates = PointerUpdateOptions(true);
  no_updates.insert_pointer_updates_ = false;
  Compilation unpaced(description(), no_updates, width, height);

  struct Case {
    const char* name;
    const Compilation* compilation;
    std::function<void()> arm;
    absl::Duration timeout;
    int result;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"corrupted word", &corrupted, [] {}, absl::Milliseconds(20), -EFAULT, "stopped"},
      {"failed DMA start", &good, [this] { device_->FailNextRequests(0x40047004, EIO); }, absl::Milliseconds(20), -EIO,
       "DMA start failed"},
      {"no pointer updates", &unpaced, [] {}, absl::Milliseconds(1), -ETIMEDOUT, "did not finish in time"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.arm();
    Image got;
    std::string error;
    EXPECT_EQ(RunOnDevice(*k.compilation, input, width, height, &got, &error, k.timeout), k.result) << error;
    EXPECT_NE(error.find(k.message), std::string::npos) << error;
    if (k.compilation == &corrupted) {
      EXPECT_NE(device_->GetProcessorState(static_cast<uint32_t>(stp)).fault.find("Map Math does not contain value 0x7"),
                std::string::npos)
          << device_->GetProcessorState(static_cast<uint32_t>(stp)).fault;
    }
    ExpectModelPixels(good, width, height, 7);
  }
}

}  // namespace
}  // namespace compiler_testing
