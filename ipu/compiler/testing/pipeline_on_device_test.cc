// A pipeline compiled by the compiler driver (input DMA, a 3x3 stencil, a pointwise stage, output
// DMA) for the simulated IPU's hardware configuration runs on the simulated IPU through the
// hardware abstraction, with real DMA in and out: its output image is, pixel for pixel, the
// functional model's run of the same compiled programs, and a few pixels are worked out by hand.
// Faults of the device and of the programs are answered with an error, and the next job runs.
//
// The programs are compiled with traversal code and pointer updates (commits and consumes) but
// without the presets' loop pipelining and sheet reuse: the stencil core stops on the sheet loads
// those place round the shift array's ring (docs/open-work.md). Without pointer updates the
// paced line buffers never hand rows on, and the run ends at its time-out (tested below).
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
#include "ipu/compiler/mapping/compiled_application_builder.h"
#include "ipu/compiler/mapping/ipu_components.h"
#include "ipu/compiler/mapping/linebuffer_utils.h"
#include "ipu/compiler/mapping/mapping_test_util.h"
#include "ipu/compiler/mapping/pipeline_helpers.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/compiler/testing/compiled_pipeline_runner.h"
#include "ipu/compiler/translation/driver_interface.h"
#include "ipu/hal/ipu_hardware_setup.h"
#include "ipu/hal/ipu_runtime_hwcfg.h"
#include "platform/device_files.h"
#include "platform/ipu/simulated_ipu.h"
#include "platform/ipu/stencil_execution.h"

namespace compiler_testing {
namespace {

constexpr char kPath[] = "/dev/tessarel-pipeline-test";
constexpr int kHardwareId = 8;

// A 3x3 box sum of `in` into `out`.
std::string BoxKernel(const std::string& name, const std::string& in, const std::string& out) {
  std::string text = "[" + name + "]\n!visa\n";
  int temp = 1;
  std::string sum = "0";
  for (int y = -1; y <= 1; ++y) {
    for (int x = -1; x <= 1; ++x) {
      const std::string t = "t" + std::to_string(temp++), s = "t" + std::to_string(temp++);
      text += "input.b16 " + t + " <- " + in + ", x, 1, " + std::to_string(x) + ", 1, y, 1, " + std::to_string(y) +
              ", 1, 0;\nadd.b16 " + s + " <- " + sum + ", " + t + ";\n";
      sum = s;
    }
  }
  return text + "output.b16 " + out + ", x, 1, 0, 1, y, 1, 0, 1, 0 <- " + sum + ";\nterminate;\n";
}

// A pointwise stage: (in >> 3) + 5.
std::string ScaleKernel(const std::string& name, const std::string& in, const std::string& out) {
  return "[" + name + "]\n!visa\ninput.b16 t1 <- " + in + ", x, 1, 0, 1, y, 1, 0, 1, 0;\n" +
         "shr.b16 t2 <- t1, 3;\nadd.b16 t3 <- t2, 5;\noutput.b16 " + out +
         ", x, 1, 0, 1, y, 1, 0, 1, 0 <- t3;\nterminate;\n";
}

int64_t InputPixel(int64_t x, int64_t y) { return (x * 7 + y * 13 + 300) & 0x3ff; }

// The pipeline compiled for the device's description, mapped, finalised and assembled.
struct Compilation {
  Compilation(const IpuDescription& device_description, const translation::TranslatorOptions& given, int64_t width,
              int64_t height)
      : p(BoxKernel("blur", "__a", "__b") + ScaleKernel("scale", "__b", "__c")), description(device_description) {
    p.AddDma("__a", true, 0, 0, width, height);
    p.AddDma("__c", false, 0, 0, width, height);
    p.pipeline().set_name("blur_scale.graph");
    options = given;
    options.dump_path_.clear();
    target = mapping_testing::MakeTestIpuTarget(description);
    Pipeline* pipeline = &p.pipeline();
    translation::TranslatorOptions pipeline_options = options;
    translation::ParseTranslatorOptionProperties(pipeline, &pipeline_options);
    pipeline->ConnectStages();
    translation::InitializePipeline(pipeline, description, pipeline_options, true);
    translation::TransformPipeline(pipeline, description, pipeline_options);
    translation::TranslatePipeline(pipeline, description, options, true);
    translation::PostProcessPipeline(pipeline, description, target.get(), pipeline_options);
    mapping::SetMetaImageRegionSymbols(pipeline, true);
    for (PipelineStage* stage : pipeline->compute_stages()) translation::FinalizeProgram(stage->program());
    target->dma_nodes().front()->AllocateStageResources();
    application.reset(mapping::BuildCompiledApplication(pipeline, &description));
    compiled.pipeline = pipeline;
    compiled.target = target.get();
    compiled.application = application.get();
    compiled.programs = AssembleMappedPrograms(*target, description.isa_version);
    compiled.default_dma_sheet = {pipeline_options.dma_transfer_region_width_words_,
                                  pipeline_options.dma_transfer_sheet_height_rows_};
  }
  post_processing_testing::DmaPipeline p;
  IpuDescription description;
  translation::TranslatorOptions options;
  std::unique_ptr<mapping::IpuTarget> target;
  std::unique_ptr<mapping::CompiledApplication> application;
  CompiledPipeline compiled;
};

// Options that give the programs traversal code and pointer updates, over full-width line buffers
// (the simulated IPU does not lay out sliding buffers).
translation::TranslatorOptions PointerUpdateOptions(bool affinity_mapper) {
  translation::TranslatorOptions options;
  options.enable_sliding_buffer_ = false;
  options.generate_final_pisa_ = true;
  options.insert_traversal_code_ = true;
  options.insert_pointer_updates_ = true;
  options.use_affinity_mapper_ = affinity_mapper;
  return options;
}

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
    const hwcfg::HardwareConfig config = GetIpuRuntimeHwConfig(kHardwareId);
    platform::IpuCapabilities caps;
    caps.hardware_id = kHardwareId;
    caps.version_major = static_cast<uint32_t>(config.hardware_version_major);
    caps.num_stps = static_cast<uint32_t>(config.num_stencil_processors);
    caps.num_lbps = static_cast<uint32_t>(config.num_line_buffer_pools);
    caps.num_interrupts = static_cast<uint32_t>(config.interrupt_controller_config.num_interrupts);
    caps.num_dma_channels = static_cast<uint32_t>(config.dma_config.num_channels);
    device_ = std::make_shared<platform::SimulatedIpu>(caps, std::make_shared<platform::ManualDeviceClock>(1000));
    ASSERT_TRUE(platform::EnableStencilExecution(*device_));
    platform::RegisterDevice(kPath, device_);
    ASSERT_EQ(setup_.ConfigureHardware(kPath), 0);
    hal_ = setup_.CreateHal();
    ASSERT_NE(hal_, nullptr);
    ASSERT_EQ(hal_->Initialize(), 0);
    transaction_register_base_ = config.stencil_processor_config.sheet_generator_config.transaction_register_base;
  }
  void TearDown() override {
    hal_.reset();
    platform::UnregisterDevice(kPath);
  }

  const IpuDescription& description() const { return *setup_.GetIpuDescription(); }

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
    CompiledPipelineRunner runner(hal_.get(), &description());
    const int result = runner.Run(c.compiled, {{"__a", in}, {"__c", out}}, timeout, error);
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
    ASSERT_TRUE(RunOnFunctionalModel(c.compiled, description().isa_version, transaction_register_base_,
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

  IpuHardwareSetup setup_;
  std::shared_ptr<platform::SimulatedIpu> device_;
  std::unique_ptr<HalInterface> hal_;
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
    ASSERT_EQ(c.compiled.programs.size(), 2u);
    EXPECT_LT(ComputeLinebufferConfig(c.p.pipeline().FindBufferByName("__a"), 0).fb_rows, k.height);
    ExpectModelPixels(c, k.width, k.height, 0);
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
  const int32_t stp = corrupted.compiled.programs.begin()->first;
  std::vector<uint8_t>& bytes = corrupted.compiled.programs.begin()->second.bytes;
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
