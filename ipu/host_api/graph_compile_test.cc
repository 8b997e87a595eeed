// Graph compilation on the real compiler for a device on the simulated IPU: small DRAM-in,
// DRAM-out pipelines in the compiler's text form, the options and their refusals, the dump
// directory, the fake assembler and runtime striping.
#include <stdlib.h>

#include <dirent.h>
#include <ftw.h>
#include <stdio.h>

#include <fstream>
#include <map>
#include <regex>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <android/log.h>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/sheet_generator_registers.h"
#include "ipu/compiler/translation/coordinate_kernel_generation.h"
#include "ipu/host_api/fake_assembler.h"
#include "ipu/host_api/graph.h"
#include "ipu/host_api/graph_compile_test_fixture.h"
#include "ipu/host_api/striped_graph.h"

#include "platform/temp_folder.h"
DECLARE_string(dump_path);

namespace {

using host_api_testing::IntOption;
using post_processing_testing::BlurKernel;
using post_processing_testing::Kernel;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

UlxCompileOption StringOption(int32_t name, const char* value) {
  UlxCompileOption option{};
  option.name = name;
  option.type = ULX_OPTION_VALUE_TYPE_POINTER;
  option.value.pointer_value = value;
  return option;
}

// A device whose compile target the test chooses.
class TargetDevice : public UlxDevice {
 public:
  void set_target(int32_t target) { compiler_config_.second = target; }
};

class CompileTest : public host_api_testing::CompiledGraphTest {
 protected:
  // Replaces the device with one of the same resources whose compile target is `target`.
  void UseTargetDevice(int32_t target);
};

TEST_F(CompileTest, TwoStagePipelineWithTheRealAssembler) {
  MakeGraph(BlurKernel("blur", "__a", "__t", 1) + Kernel("inc", "__t", "__b"));
  ASSERT_EQ(Compile({IntOption(ULX_OPTION_USE_ASSEMBLER, 1)}), ULX_SUCCESS);
  ASSERT_NE(compiled_, nullptr);
  EXPECT_EQ(compiled_->name, "g");
  EXPECT_EQ(compiled_->device, device_.get());
  // Transfer nodes with their DMA channels: DRAM to line buffers and back.
  ASSERT_EQ(compiled_->transfer_nodes.size(), 2u);
  const CompiledGraphTransferNode& in = compiled_->transfer_nodes.at(in_);
  const CompiledGraphTransferNode& out = compiled_->transfer_nodes.at(out_);
  EXPECT_EQ(in.source_terminal, ulx_hal::DMA_CHANNEL_TERMINAL_DRAM);
  EXPECT_EQ(in.destination_terminal, ulx_hal::DMA_CHANNEL_TERMINAL_LBP);
  EXPECT_EQ(out.source_terminal, ulx_hal::DMA_CHANNEL_TERMINAL_LBP);
  EXPECT_EQ(out.destination_terminal, ulx_hal::DMA_CHANNEL_TERMINAL_DRAM);
  ASSERT_EQ(in.dma_channels.size(), 1u);
  ASSERT_EQ(out.dma_channels.size(), 1u);
  EXPECT_NE(in.dma_channels[0].channel_id, out.dma_channels[0].channel_id);
  // Line buffers of the input, the intermediate and the output, named by their buffers.
  for (const char* name : {"__a", "__t", "__b"}) EXPECT_TRUE(compiled_->HasLinebufferIdByName(name)) << name;
  // One machine-code binary per STP: 16 bytes per VLIW word, loaded into an instruction image.
  ASSERT_EQ(compiled_->program_binaries.size(), 2u);
  for (const auto& [stp_id, binary] : compiled_->program_binaries) {
    EXPECT_GE(stp_id, 1);
    EXPECT_FALSE(binary.bytes.empty());
    EXPECT_EQ(binary.bytes.size() % 16, 0u);
    EXPECT_NE(std::string(binary.bytes.begin(), binary.bytes.begin() + 2), "//");
    EXPECT_EQ(compiled_->ram_images.count(stp_id), 1u);
  }
  EXPECT_NE(compiled_->application, nullptr);
  EXPECT_EQ(compiled_->pipeline(), graph_->pipeline());
  EXPECT_TRUE(compiled_->stripe_configurations.empty());
  // The target is left without mappings.
  for (const mapping::ComputeNode* node : device_->ipu_target()->compute_nodes()) {
    EXPECT_TRUE(node->mapped_stages().empty());
  }
}

void CompileTest::UseTargetDevice(int32_t target) {
  auto device = std::make_unique<TargetDevice>();
  UlxDeviceDescription description = {};
  description.resource_description_mode = ULX_NUMBER_OF_RESOURCES_DESCRIPTION;
  description.resources.number = {2, 2, 4};
  description.device_path = kIpuPath;
  device_.reset();
  ASSERT_EQ(device->Initialize(description, absl::Seconds(1)), ULX_SUCCESS);
  device->set_target(target);
  device_ = std::move(device);
}

TEST_F(CompileTest, TargetsChooseTheAssembler) {
  struct Case {
    int32_t target;
    std::vector<UlxCompileOption> options;
    bool fake;
  } cases[] = {
      {proto::CompilerConfig::API_DEFAULT, {}, true},
      {proto::CompilerConfig::API_DEFAULT, {IntOption(ULX_OPTION_USE_ASSEMBLER, 1)}, false},
      {proto::CompilerConfig::OSKEL, {}, false},
      {proto::CompilerConfig::OSKEL, {IntOption(ULX_OPTION_USE_ASSEMBLER, 0)}, true},
      {proto::CompilerConfig::TARVOS, {}, false},
      {proto::CompilerConfig::BELLCOURT, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    UseTargetDevice(c.target);
    if (graph_ != nullptr) UlxDeleteGraph(graph_);
    UlxDeleteCompiledGraph(compiled_);
    compiled_ = nullptr;
    MakeGraph(Kernel("inc", "__a", "__b"));
    ASSERT_EQ(Compile(c.options), ULX_SUCCESS);
    ASSERT_EQ(compiled_->program_binaries.size(), 1u);
    const std::vector<uint8_t>& bytes = compiled_->program_binaries.begin()->second.bytes;
    EXPECT_EQ(bytes.size() % 16, 0u);
    const std::string head(bytes.begin(), bytes.begin() + 19);
    EXPECT_EQ(head == "//<FakeBinaryPisa>\n", c.fake) << head;
  }
}

TEST_F(CompileTest, TargetsThatCannotBeCompiledForStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int32_t target : {proto::CompilerConfig::RELEASE, proto::CompilerConfig::HYBRID}) {
    UseTargetDevice(target);
    if (graph_ != nullptr) UlxDeleteGraph(graph_);
    MakeGraph(Kernel("inc", "__a", "__b"));
    EXPECT_DEATH(Compile({}), "Unreachable code");
  }
}

TEST(FakeAssemblerTest, TheProgramTextPaddedToWholeWords) {
  Program program("k");
  program.set_type(PROGRAM_VISA);
  assembler::FakeAssembler fake;
  fake.SetOptions(assembler::AssemblerOptions());
  fake.Initialize();
  const assembler::ProgramBinary binary = fake.Assemble(&program);
  EXPECT_EQ(binary.name, "k");
  std::string expected = "//<FakeBinaryPisa>\n" + program.ToString();
  while (expected.size() % 16 != 0) expected += '\n';
  EXPECT_EQ(std::string(binary.bytes.begin(), binary.bytes.end()), expected);
}

TEST_F(CompileTest, RefusalsLeaveNoCompiledGraphAndTheDeviceReusable) {
  MakeGraph(Kernel("inc", "__a", "__b"));
  const int16_t value = 5;
  UlxParameterSetting shaped{nullptr, "k", {}, &value};
  shaped.type.element_type = ULX_INT16;
  shaped.type.shape.dimensions = 1;
  UlxParameterSetting floating{nullptr, "k", {}, &value};
  floating.type.element_type = ULX_FLOAT16;
  const struct {
    std::vector<UlxCompileOption> options;
    std::vector<UlxParameterSetting> settings;
  } cases[] = {
      {{IntOption(ULX_OPTION_RESERVED_4, 0)}, {}},
      {{IntOption(9, 0)}, {}},
      {{IntOption(7, 0)}, {}},
      {{}, {shaped}},
      {{}, {floating}},
  };
  // Translator options of a client's program that the compiler's passes would stop on.
  for (const char* property : {"estimated_ipc=0", "hide_memory_latency=9", "memory_slot_config=1"}) {
    SCOPED_TRACE(property);
    UlxGraph* bad = nullptr;
    UlxNode* nodes[] = {in_, out_};
    const char* names[] = {"__a", "__b"};
    const std::string text = Kernel("inc", "__a", "__b", std::string(".property __translator_option_") + property + "\n");
    ASSERT_EQ(UlxOskelCreateGraph("bad", text.c_str(), nodes, names, 2, &bad), ULX_SUCCESS);
    UlxCompileGraphInfo info{device_.get(), nullptr, 0, nullptr, 0};
    UlxCompiledGraph* none = nullptr;
    EXPECT_EQ(UlxCompileGraph(bad, &info, &none), ULX_INVALID_ARGUMENT);
    EXPECT_EQ(none, nullptr);
    UlxDeleteGraph(bad);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(Compile(c.options, c.settings), ULX_INVALID_ARGUMENT);
    EXPECT_EQ(compiled_, nullptr);
  }
  // A node beyond the DMA limits: one plane more than the device moves.
  UlxNode* big = Node(ULX_TRANSFER_DRAM_INPUT, 16, 8);
  big->type_.shape.dimensions = 3;
  big->type_.shape.dim[2] =
      UlxDimension{ULX_ACTUAL_SIZE, static_cast<uint64_t>(device_->ipu_desc().dma_desc.max_planes) + 1, 0};
  UlxGraph* big_graph = nullptr;
  UlxNode* nodes[] = {big};
  const char* names[] = {"__a"};
  ASSERT_EQ(UlxOskelCreateGraph("big", Kernel("inc", "__a", "__b").c_str(), nodes, names, 1, &big_graph), ULX_SUCCESS);
  UlxCompileGraphInfo info{device_.get(), nullptr, 0, nullptr, 0};
  UlxCompiledGraph* big_compiled = nullptr;
  EXPECT_EQ(UlxCompileGraph(big_graph, &info, &big_compiled), ULX_NOT_SUPPORTED);
  EXPECT_EQ(big_compiled, nullptr);
  UlxDeleteGraph(big_graph);
  // Option 5 is accepted; a compile-time parameter lands in the programs and the external symbols.
  UlxParameterSetting setting{nullptr, "gain", {}, &value};
  setting.type.element_type = ULX_INT16;
  ASSERT_EQ(Compile({IntOption(ULX_OPTION_RESERVED_5, 1)}, {setting}), ULX_SUCCESS);
  EXPECT_EQ(compiled_->external_symbols.at("gain"), 5);
  EXPECT_TRUE(graph_->pipeline()->compute_stages().front()->program()->HasSymbol("gain"));
}

TEST_F(CompileTest, FatalOptions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MakeGraph(Kernel("inc", "__a", "__b"));
  EXPECT_DEATH(Compile({IntOption(ULX_OPTION_DUMP_PATH, 1)}),
               "Check failed: option_value.type == ULX_OPTION_VALUE_TYPE_POINTER");
  EXPECT_DEATH(Compile({StringOption(ULX_OPTION_RUNTIME_STRIPING, "1")}),
               "Check failed: option_value.type == ULX_OPTION_VALUE_TYPE_INT64");
  EXPECT_DEATH(Compile({IntOption(ULX_OPTION_COMPILE_TO_PISA, 0)}),
               "Check failed: false vISA simulation is not compatible with driver HAL.");
  EXPECT_DEATH(UlxCompileGraph(graph_, nullptr, &compiled_), "Check failed: info != nullptr ");
  UlxCompileGraphInfo no_device{nullptr, nullptr, 0, nullptr, 0};
  EXPECT_DEATH(UlxCompileGraph(graph_, &no_device, &compiled_), "Check failed: device != nullptr ");
  EXPECT_DEATH(Compile({StringOption(ULX_OPTION_DUMP_PATH, "/dev/null/dumps")}),
               "Check failed: MakeDirectories\\(translator_dump_path\\) Cannot create dump directory: "
               "/dev/null/dumps/g -- ");
  UlxCompileGraphInfo negative{device_.get(), nullptr, 0, nullptr, -1};
  EXPECT_DEATH(UlxCompileGraph(graph_, &negative, &compiled_), "Check failed: info->num_options >= 0 ");
}

TEST_F(CompileTest, StripedOutputNeedsRuntimeStriping) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MakeGraph(Kernel("inc", "__a", "__b"), 32);
  EXPECT_DEATH(Compile({}), "Check failed: !graph->HasStripedTransferNode\\(\\) ");
}

// The dump directory: the flag, then option 0, then a non-empty HL_IPU_DUMP_PATH; the graph's name
// joined to it. With a directory the compiler's dumps and the test configuration are written there.
TEST_F(CompileTest, DumpPathPrecedenceAndTheDumps) {
  std::string pattern_path = platform_testing::TempPath("graph_compile_dumps_XXXXXX");
  char* pattern = pattern_path.data();
  const std::string root = mkdtemp(pattern);
  const std::string flag = root + "/flag", option = root + "/option", env = root + "/env";
  const std::string absolute = root + "/graph_compile_absolute_name";
  const struct {
    std::string flag;
    const char* option;
    const char* env;
    const char* graph_name;
    std::string expected;
  } cases[] = {
      {flag, nullptr, nullptr, "g1", flag + "/g1"},
      {flag, option.c_str(), nullptr, "g2", option + "/g2"},
      {flag, option.c_str(), "", "g3", option + "/g3"},
      {flag, option.c_str(), env.c_str(), "g4", env + "/g4"},
      {"", nullptr, env.c_str(), absolute.c_str(), absolute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    if (graph_ != nullptr) UlxDeleteGraph(graph_);
    UlxDeleteCompiledGraph(compiled_);
    compiled_ = nullptr;
    MakeGraph(Kernel("inc", "__a", "__b"), 0, c.graph_name);
    graph_->pipeline()->set_name("dumped");
    FLAGS_dump_path = c.flag;
    if (c.env != nullptr) {
      setenv("HL_IPU_DUMP_PATH", c.env, 1);
    } else {
      unsetenv("HL_IPU_DUMP_PATH");
    }
    std::vector<UlxCompileOption> options;
    if (c.option != nullptr) options.push_back(StringOption(ULX_OPTION_DUMP_PATH, c.option));
    ASSERT_EQ(Compile(options), ULX_SUCCESS);
    EXPECT_EQ(compiled_->mapping_info_.translator_options.dump_path_, c.expected);
    for (const char* file : {"dumped.init.visa", "dumped.final.pisa", "dumped.lowered.pisa", "dumped.dot",
                             "dumped.cfg"}) {
      EXPECT_TRUE(FileExists(c.expected + "/" + file)) << file;
    }
    EXPECT_NE(ReadFile(c.expected + "/dumped.cfg").find("    isa_filename: \"./dumped.init.visa\"\n"),
              std::string::npos);
  }
  // Without any dump path nothing is written.
  unsetenv("HL_IPU_DUMP_PATH");
  FLAGS_dump_path.clear();
  UlxDeleteGraph(graph_);
  UlxDeleteCompiledGraph(compiled_);
  compiled_ = nullptr;
  MakeGraph(Kernel("inc", "__a", "__b"), 0, "quiet");
  ASSERT_EQ(Compile({}), ULX_SUCCESS);
  EXPECT_EQ(compiled_->mapping_info_.translator_options.dump_path_, "");
  EXPECT_FALSE(FileExists("quiet"));
}

// Runtime striping: the graph is compiled for its widest stripe, one configuration per stripe with
// the stripe's DMA channel regions and line buffers; a job patched for the second stripe moves its
// output channel there.
TEST_F(CompileTest, RuntimeStripingBuildsStripeConfigurations) {
  MakeGraph(BlurKernel("blur", "__a", "__t", 1) + Kernel("inc", "__t", "__b"), 32);
  ASSERT_EQ(Compile({IntOption(ULX_OPTION_RUNTIME_STRIPING, 1), IntOption(ULX_OPTION_USE_ASSEMBLER, 1)}),
            ULX_SUCCESS);
  EXPECT_TRUE(compiled_->mapping_info_.translator_options.use_late_bound_pipeline_symbols_);
  // The late-bound region symbols live in each kernel's parameter blob, with host memory.
  ASSERT_NE(compiled_->application, nullptr);
  int parameter_blobs = 0;
  for (const mapping::CompiledMemoryBlob* blob : compiled_->application->blobs()) {
    if (!blob->IsDataBlob()) continue;
    EXPECT_NE(blob->host_address(), nullptr) << blob->name();
    EXPECT_GT(blob->host_size_in_bytes(), 0) << blob->name();
    if (blob->name().find(".ipu_params") != std::string::npos) ++parameter_blobs;
  }
  EXPECT_EQ(parameter_blobs, 2);
  ASSERT_EQ(compiled_->stripe_configurations.size(), 2u);
  const CompiledGraphTransferNode& out = compiled_->transfer_nodes.at(out_);
  ASSERT_EQ(out.dma_channels.size(), 1u);
  const int32_t out_channel = out.dma_channels[0].channel_id;
  for (int stripe = 0; stripe < 2; ++stripe) {
    SCOPED_TRACE(stripe);
    const StripeConfiguration& config = compiled_->stripe_configurations[stripe];
    EXPECT_EQ(config.stripe_id, stripe);
    ASSERT_EQ(config.dma_channel_configurations.count(out_channel), 1u);
    const base::ImageRegion& region = config.dma_channel_configurations.at(out_channel).image_region;
    EXPECT_EQ(region.left, 32 * stripe);
    EXPECT_EQ(region.right, 32 * stripe + 31);
    EXPECT_EQ(config.linebuffer_configs.size(), compiled_->linebuffer_configs().size());
    // Both kernels' STPs get their x symbols patched in every stripe.
    EXPECT_EQ(config.stp_blob_patches.size(), 2u);
  }
  UlxJob* job = nullptr;
  ASSERT_EQ(UlxCreateJob(compiled_, &job), ULX_SUCCESS);
  PatchJobForStripe(compiled_->stripe_configurations[1], job);
  for (const auto& [node, payload] : job->payloads()) {
    if (node != out_) continue;
    EXPECT_EQ(payload.dma.dma_channels[0].image_region.left, 32);
  }
  PatchJobForStripe(compiled_->stripe_configurations[0], job);
  EXPECT_EQ(UlxDeleteJob(job), ULX_SUCCESS);
}

// A kernel's dump becomes an `interrupt` of the compiled program: its interrupt information keeps
// the number, the value width as code and the argument texts.
TEST_F(CompileTest, InterruptInformationFromDumps) {
  const std::string kernel =
      "[dumper]\n!visa\n.buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 0;\nadd.b16 t2 <- t1, 1;\ndump <- t2, 255;\n"
      "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;\nterminate.b16;\n";
  MakeGraph(kernel);
  ASSERT_EQ(Compile({IntOption(ULX_OPTION_USE_ASSEMBLER, 1)}), ULX_SUCCESS);
  ASSERT_EQ(compiled_->interrupt_infos.size(), 1u);
  const std::map<int32_t, UlxCompiledGraph::InterruptInfo>& infos = compiled_->interrupt_infos.begin()->second;
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos.begin()->first, 1);
  const UlxCompiledGraph::InterruptInfo& info = infos.begin()->second;
  EXPECT_EQ(info.code, 16);
  ASSERT_EQ(info.arguments.size(), 2u);
  EXPECT_EQ(info.arguments[1], "\"00ff\\n\\n\"");
}

// More kernels than processors: the compile is refused with the STP error, and the same device
// compiles a graph that fits right after.
TEST_F(CompileTest, AGraphBeyondTheProcessorsIsRefusedAndTheDeviceStaysUsable) {
  const std::string three = BlurKernel("blur", "__a", "__t", 1) + Kernel("inc", "__t", "__u") + Kernel("inc2", "__u", "__b");
  MakeGraph(three);
  base_testing::TakeAndroidLog();
  EXPECT_EQ(Compile({}), ULX_RESOURCES_UNAVAILABLE);
  EXPECT_EQ(compiled_, nullptr);
  EXPECT_TRUE(host_api_testing::Logged("Ulx graph g cannot be mapped onto the device: Check failed: MapStages() "));
  UlxDeleteGraph(graph_);
  // The same on the runtime-striping path.
  MakeGraph(three, 32);
  EXPECT_EQ(Compile({IntOption(ULX_OPTION_RUNTIME_STRIPING, 1)}), ULX_RESOURCES_UNAVAILABLE);
  EXPECT_EQ(compiled_, nullptr);
  UlxDeleteGraph(graph_);
  MakeGraph(Kernel("inc", "__a", "__b"));
  ASSERT_EQ(Compile({}), ULX_SUCCESS);
  EXPECT_EQ(compiled_->program_binaries.size(), 1u);
}

// The ERROR lines logged since the last take, one a line.
std::string TakeErrorLines() {
  std::string errors;
  for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
    if (entry.priority == ANDROID_LOG_ERROR) errors += entry.text + "\n";
  }
  return errors;
}

// A kernel whose program is longer than a processor's instruction memory: the compile is refused
// with a status and an ERROR line before the program is assembled (its branch targets would not
// fit the words), and the same device compiles a graph that fits right after.
TEST_F(CompileTest, AProgramBeyondTheInstructionMemoryIsRefused) {
  const int64_t entries = device_->ipu_desc().stp_desc.instruction_memory_entries_;
  ASSERT_GT(entries, 0);
  // A chain of dependent pairs of steps that nothing folds, each pair a word at least (a pair may
  // be fused).
  std::string body;
  int64_t last = 2;
  for (int64_t i = 0; i < entries + 64; ++i, last += 2) {
    const std::string a = "t" + std::to_string(last);
    const std::string b = "t" + std::to_string(last + 1);
    body += "add.b16 " + b + " <- " + a + ", t1;\nshr.b16 t" + std::to_string(last + 2) + " <- " + b + ", 1;\n";
  }
  const std::string text =
      "[long]\n!visa\n"
      ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 0;\nmov.b16 t2 <- t1;\n" +
      body + "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t" + std::to_string(last) + ";\nterminate.b16;\n";
  MakeGraph(text);
  base_testing::TakeAndroidLog();
  EXPECT_EQ(Compile({IntOption(ULX_OPTION_USE_ASSEMBLER, 1)}), ULX_RESOURCES_UNAVAILABLE);
  EXPECT_EQ(compiled_, nullptr);
  const std::string errors = TakeErrorLines();
  EXPECT_NE(errors.find("Ulx graph g cannot be mapped onto the device: the program of stage long has "),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find(" instruction words; the instruction memory holds " + std::to_string(entries) +
                        " and a branch reaches 4096"),
            std::string::npos)
      << errors;
  for (const mapping::ComputeNode* node : device_->ipu_target()->compute_nodes()) {
    EXPECT_TRUE(node->mapped_stages().empty());
  }
  UlxDeleteGraph(graph_);
  MakeGraph(Kernel("inc", "__a", "__b"));
  ASSERT_EQ(Compile({IntOption(ULX_OPTION_USE_ASSEMBLER, 1)}), ULX_SUCCESS);
  EXPECT_EQ(compiled_->program_binaries.size(), 1u);
}

// A kernel that declares a code overlay: the assembler would keep only the code before it, so the
// compile is refused with a status and an ERROR line naming the program, and the same device
// compiles the kernel without the overlay right after.
TEST_F(CompileTest, AProgramWithCodeOverlaysIsRefused) {
  const std::string kernel = Kernel("inc", "__a", "__b");
  const size_t body = kernel.find("input.b16");
  ASSERT_NE(body, std::string::npos);
  std::string text = kernel;
  text.insert(text.find('\n', body) + 1, ".positional_directive __start_code_overlay=64\n");
  MakeGraph(text);
  base_testing::TakeAndroidLog();
  EXPECT_EQ(Compile({IntOption(ULX_OPTION_USE_ASSEMBLER, 1)}), ULX_INVALID_ARGUMENT);
  EXPECT_EQ(compiled_, nullptr);
  const std::string errors = TakeErrorLines();
  EXPECT_NE(errors.find("Ulx graph g cannot be mapped onto the device: the program inc declares 1 code overlays, "
                        "which are not loaded: it would run truncated"),
            std::string::npos)
      << errors;
  UlxDeleteGraph(graph_);
  MakeGraph(kernel);
  ASSERT_EQ(Compile({IntOption(ULX_OPTION_USE_ASSEMBLER, 1)}), ULX_SUCCESS);
  EXPECT_EQ(compiled_->program_binaries.size(), 1u);
}

// The simple mapper puts a kernel's output in the pool beside its processor: on a device acquired
// with two processors and two pools (stp1, stp2, lbp0, lbp1) the second kernel's pool is missing.
// The compile is refused with the mapper's check, the target left unmapped, and the same device
// compiles a graph that fits with the simple mapper, and the two kernels with the affinity mapper.
TEST_F(CompileTest, TheSimpleMapperRefusesAWriterWhosePoolTheDeviceLacks) {
  const mapping::IpuTarget* target = device_->ipu_target();
  ASSERT_EQ(target->compute_nodes().size(), 2u);
  ASSERT_EQ(target->GetStorageNode(2), nullptr);
  const std::string simple = ".property __translator_option_use_affinity_mapper=0\n";
  MakeGraph(Kernel("k1", "__a", "__t", simple) + Kernel("k2", "__t", "__b", simple));
  base_testing::TakeAndroidLog();
  EXPECT_EQ(Compile({}), ULX_RESOURCES_UNAVAILABLE);
  EXPECT_EQ(compiled_, nullptr);
  EXPECT_TRUE(host_api_testing::Logged(
      "Ulx graph g cannot be mapped onto the device: Check failed: storage_node != nullptr compute_storage_node is "
      "NULL for stp2"));
  for (const mapping::StorageNode* node : target->storage_nodes()) {
    EXPECT_TRUE(node->mapped_slices().empty());
    EXPECT_TRUE(node->allocation_map().empty());
  }
  for (const mapping::ComputeNode* node : target->compute_nodes()) EXPECT_TRUE(node->mapped_stages().empty());
  EXPECT_TRUE(target->dma_nodes().front()->mapped_stages().empty());
  UlxDeleteGraph(graph_);
  MakeGraph(Kernel("inc", "__a", "__b", simple));
  ASSERT_EQ(Compile({}), ULX_SUCCESS);
  EXPECT_EQ(compiled_->program_binaries.count(1), 1u);
  UlxDeleteCompiledGraph(compiled_);
  compiled_ = nullptr;
  UlxDeleteGraph(graph_);
  MakeGraph(Kernel("k1", "__a", "__t") + Kernel("k2", "__t", "__b"));
  ASSERT_EQ(Compile({}), ULX_SUCCESS);
  EXPECT_EQ(compiled_->program_binaries.size(), 2u);
}

// Graphs that the mappers cannot place on the device are refused with their status and an ERROR
// line naming the mapper's reason; the device's target is left unmapped, the graph can still be
// deleted, and the same device compiles a graph that fits right after.
TEST_F(CompileTest, GraphsTheMappersCannotPlaceAreRefused) {
  // A blur's input holds its rows in full width: at this width they pass a pool's memory.
  const int64_t pool_bytes = int64_t{device_->ipu_desc().lbp_desc.size_kbytes} * 1024;
  const int32_t width = static_cast<int32_t>(pool_bytes / 8);
  UlxNode* in = Node(ULX_TRANSFER_DRAM_INPUT, width, 32);
  UlxNode* out = Node(ULX_TRANSFER_DRAM_OUTPUT, width, 32);
  UlxNode* nodes[] = {in, out};
  const char* names[] = {"__a", "__b"};
  const std::string text = BlurKernel("blur", "__a", "__b", 1);
  ASSERT_EQ(UlxOskelCreateGraph("tall", text.c_str(), nodes, names, 2, &graph_), ULX_SUCCESS);
  base_testing::TakeAndroidLog();
  EXPECT_EQ(Compile({}), ULX_RESOURCES_UNAVAILABLE);
  EXPECT_EQ(compiled_, nullptr);
  const std::string errors = TakeErrorLines();
  EXPECT_NE(errors.find("Buffer not mapped: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("(__a): slice id 0 requires "), std::string::npos) << errors;
  EXPECT_NE(errors.find("Ulx graph tall cannot be mapped onto the device: Affinity mapper failed: couldn't find a "
                        "valid mapping. "),
            std::string::npos)
      << errors;
  for (const mapping::StorageNode* node : device_->ipu_target()->storage_nodes()) {
    EXPECT_TRUE(node->mapped_slices().empty());
  }
  for (const mapping::ComputeNode* node : device_->ipu_target()->compute_nodes()) {
    EXPECT_TRUE(node->mapped_stages().empty());
  }
  // A second compile of the transformed graph is refused, not attempted.
  EXPECT_EQ(Compile({}), ULX_INVALID_ARGUMENT);
  EXPECT_TRUE(host_api_testing::Logged("Ulx graph tall was compiled before"));
  UlxDeleteGraph(graph_);
  graph_ = nullptr;
  MakeGraph(Kernel("inc", "__a", "__b"));
  ASSERT_EQ(Compile({}), ULX_SUCCESS);
  EXPECT_EQ(compiled_->program_binaries.size(), 1u);
}

// The pipeline is compiled in place: a second compile of the same graph is refused before it
// touches anything, and the first compiled graph stays whole (a job is made from it).
TEST_F(CompileTest, ASecondCompileOfTheSameGraphIsRefused) {
  MakeGraph(Kernel("inc", "__a", "__b"));
  ASSERT_EQ(Compile({}), ULX_SUCCESS);
  UlxCompiledGraph* first = compiled_;
  compiled_ = nullptr;
  base_testing::TakeAndroidLog();
  EXPECT_EQ(Compile({}), ULX_INVALID_ARGUMENT);
  EXPECT_EQ(compiled_, nullptr);
  EXPECT_TRUE(host_api_testing::Logged("Ulx graph g was compiled before: its pipeline is transformed in place"));
  compiled_ = first;
  EXPECT_EQ(compiled_->program_binaries.size(), 1u);
  UlxJob* job = nullptr;
  ASSERT_EQ(UlxCreateJob(compiled_, &job), ULX_SUCCESS);
  EXPECT_EQ(UlxDeleteJob(job), ULX_SUCCESS);
}

// A pipeline mapped by hand: each kernel names its processor (none for a negative `stp`), each buffer
// its pool and line buffer.
std::string ManualKernel(const std::string& name, int stp, const std::string& in, int in_pool, int in_lb,
                         const std::string& out, int out_pool, int out_lb) {
  auto mapping = [](const std::string& buffer, int pool, int lb) {
    return ".buffer_mapping " + buffer + " [" + std::to_string(pool) + ":" + std::to_string(lb) +
           ":0] buffer_type: MAPPING_FULLWIDTH fb_rows: 16 reuse_rows: 0 base_address: -1\n";
  };
  const std::string stp_line = stp < 0 ? "" : ".property __mapped_stp_id=" + std::to_string(stp) + "\n";
  return Kernel(name, in, out, stp_line) + mapping(in, in_pool, in_lb) + mapping(out, out_pool, out_lb);
}

// The same refusal on the runtime-striping path, where the mapper places the widest stripe: a
// stripe as wide as the image is too wide for a pool.
TEST_F(CompileTest, AStripedGraphTheMapperCannotPlaceIsRefused) {
  const int64_t pool_bytes = int64_t{device_->ipu_desc().lbp_desc.size_kbytes} * 1024;
  const int32_t width = static_cast<int32_t>(pool_bytes / 8);
  UlxNode* in = Node(ULX_TRANSFER_DRAM_INPUT, width, 32);
  UlxNode* out = Node(ULX_TRANSFER_DRAM_OUTPUT, width, 32);
  out->stripe_width_ = width;
  UlxNode* nodes[] = {in, out};
  const char* names[] = {"__a", "__b"};
  const std::string text = BlurKernel("blur", "__a", "__b", 1);
  ASSERT_EQ(UlxOskelCreateGraph("wide", text.c_str(), nodes, names, 2, &graph_), ULX_SUCCESS);
  base_testing::TakeAndroidLog();
  EXPECT_EQ(Compile({IntOption(ULX_OPTION_RUNTIME_STRIPING, 1)}), ULX_RESOURCES_UNAVAILABLE);
  EXPECT_EQ(compiled_, nullptr);
  EXPECT_TRUE(host_api_testing::Logged(
      "Ulx graph wide cannot be mapped onto the device: Affinity mapper failed: couldn't find a valid mapping. "));
  for (const mapping::StorageNode* node : device_->ipu_target()->storage_nodes()) {
    EXPECT_TRUE(node->mapped_slices().empty());
  }
}

// The simple mapper and a mapping by hand place buffers without testing the pools' capacity: a pool
// they fill beyond its size is refused after the channels are allocated, with the validation's
// reason, and the device compiles the next graph.
TEST_F(CompileTest, PoolsFilledBeyondTheirSizeAreRefused) {
  const int64_t pool_bytes = int64_t{device_->ipu_desc().lbp_desc.size_kbytes} * 1024;
  // 16 rows of 2-byte pixels of this width fill a pool.
  const int32_t width = static_cast<int32_t>(pool_bytes / 32);
  const struct {
    const char* name;
    std::string text;
    int64_t allocated;
  } cases[] = {
      // The blur's input keeps 24 rows, in the pool next to the DMA that writes it.
      {"simple mapper", BlurKernel("blur", "__a", "__b", 1, ".property __translator_option_use_affinity_mapper=0\n"),
       int64_t{24} * width * 2},
      // Both buffers of 16 rows mapped by hand to pool 0, as two line buffers of it.
      {"by hand", ManualKernel("inc", 1, "__a", 0, 0, "__b", 0, 1) + ".property __translator_option_use_affinity_mapper=0\n",
       int64_t{2} * 16 * width * 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UlxNode* in = Node(ULX_TRANSFER_DRAM_INPUT, width, 32);
    UlxNode* out = Node(ULX_TRANSFER_DRAM_OUTPUT, width, 32);
    UlxNode* nodes[] = {in, out};
    const char* names[] = {"__a", "__b"};
    if (graph_ != nullptr) UlxDeleteGraph(graph_);
    ASSERT_EQ(UlxOskelCreateGraph("full", c.text.c_str(), nodes, names, 2, &graph_), ULX_SUCCESS);
    base_testing::TakeAndroidLog();
    EXPECT_EQ(Compile({}), ULX_RESOURCES_UNAVAILABLE);
    EXPECT_EQ(compiled_, nullptr);
    EXPECT_TRUE(host_api_testing::Logged(
        "Ulx graph full cannot be mapped onto the device: Allocated buffer size exceeds linebuffer pool size: "
        "allocated " + std::to_string(c.allocated) + ", LBP0 size " + std::to_string(pool_bytes)));
    for (const mapping::StorageNode* node : device_->ipu_target()->storage_nodes()) {
      EXPECT_TRUE(node->mapped_slices().empty());
    }
  }
  UlxDeleteGraph(graph_);
  graph_ = nullptr;
  MakeGraph(Kernel("inc", "__a", "__b"));
  EXPECT_EQ(Compile({}), ULX_SUCCESS);
}

// A line buffer's set-up gives its components a pixel one byte: an input of 64 planes of 4
// components (read as program planes 0 and 255) would arrive at the device as 0 components, so the
// compile refuses it with the reason (status 3) and leaves the target unmapped; 63 planes of 4
// compile.
TEST_F(CompileTest, ALineBufferOfMoreComponentsThanItsSetUpHoldsIsRefused) {
  const std::string range = "[0..4294967295][0..4294967295] -1 -1 16\n";
  for (uint64_t planes : {64u, 63u}) {
    SCOPED_TRACE(planes);
    const std::string last = std::to_string(4 * planes - 1);
    const std::string text = "[planes]\n!visa\n.buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0.." + last + "]" + range +
                             ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..0]" + range +
                             "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
                             "input.b16 t2 <- __a, x, 1, 0, 1, y, 1, 0, 1, " + last + ";\n"
                             "add.b16 t3 <- t1, t2;\noutput.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t3;\nterminate.b16;\n";
    UlxNode* in = Node(ULX_TRANSFER_DRAM_INPUT, 16, 4);
    in->type_.shape.dimensions = 4;
    in->type_.shape.dim[2] = UlxDimension{ULX_ACTUAL_SIZE, planes, 0};
    in->type_.shape.dim[3] = UlxDimension{ULX_ACTUAL_SIZE, 4, 0};
    UlxNode* nodes[] = {in, Node(ULX_TRANSFER_DRAM_OUTPUT, 16, 4)};
    const char* names[] = {"__a", "__b"};
    if (graph_ != nullptr) UlxDeleteGraph(graph_);
    ASSERT_EQ(UlxOskelCreateGraph("g", text.c_str(), nodes, names, 2, &graph_), ULX_SUCCESS);
    base_testing::TakeAndroidLog();
    if (planes == 64) {
      EXPECT_EQ(Compile({}), ULX_RESOURCES_UNAVAILABLE);
      EXPECT_EQ(compiled_, nullptr);
      EXPECT_TRUE(host_api_testing::Logged("Ulx graph g cannot be mapped onto the device: buffer __a slice 0 has 256 "
                                           "components a pixel; a line buffer holds at most 255"));
      for (const mapping::StorageNode* node : device_->ipu_target()->storage_nodes()) {
        EXPECT_TRUE(node->mapped_slices().empty());
      }
    } else {
      ASSERT_EQ(Compile({}), ULX_SUCCESS);
      bool found = false;
      for (const auto& [id, config] : compiled_->linebuffer_configs()) found |= config.num_components == 252;
      EXPECT_TRUE(found);
    }
  }
}

// A program writing 38 columns of its output at a time (at x and x + 37) has no region for an
// output node narrower than that: the compile refuses the graph with the reason (status 2), before
// the region calculation would stop on it, and leaves the target unmapped; 38 columns compile.
TEST_F(CompileTest, AnOutputNarrowerThanWhatAStageWritesAtATimeIsRefused) {
  const std::string range = "[0..4294967295][0..4294967295] -1 -1 16\n";
  const std::string text = "[wide]\n!visa\n.buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0]" + range +
                           ".buffer __b OUT[1].b16 1/1:1/1 [0..37][0..0][0..0]" + range +
                           "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
                           "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\n"
                           "output.b16 __b, x, 1, 37, 1, y, 1, 0, 1, 0 <- t1;\nterminate.b16;\n";
  for (uint64_t width : {16u, 37u, 38u}) {
    SCOPED_TRACE(width);
    UlxNode* nodes[] = {Node(ULX_TRANSFER_DRAM_INPUT, width, 4), Node(ULX_TRANSFER_DRAM_OUTPUT, width, 4)};
    const char* names[] = {"__a", "__b"};
    if (graph_ != nullptr) UlxDeleteGraph(graph_);
    ASSERT_EQ(UlxOskelCreateGraph("g", text.c_str(), nodes, names, 2, &graph_), ULX_SUCCESS);
    base_testing::TakeAndroidLog();
    if (width < 38) {
      EXPECT_EQ(Compile({}), ULX_INVALID_ARGUMENT);
      EXPECT_EQ(compiled_, nullptr);
      EXPECT_TRUE(host_api_testing::Logged("Ulx graph g cannot be mapped onto the device: buffer __b of region (0," +
                                           std::to_string(width - 1) +
                                           ":0,3) is smaller than what stage wide writes of it at a time"));
      for (const mapping::ComputeNode* node : device_->ipu_target()->compute_nodes()) {
        EXPECT_TRUE(node->mapped_stages().empty());
      }
    } else {
      EXPECT_EQ(Compile({}), ULX_SUCCESS);
      EXPECT_NE(compiled_, nullptr);
    }
  }
}

// A bad mapping by hand is refused with the manual mapper's reason: two kernels on one processor
// (status 2), a processor the device does not have (status 3), a mapping of some kernels only
// (status 2, before any pass runs), one line buffer of a pool named for two buffers (status 2), a
// pool the device does not have (status 3); the target is left unmapped, and a good mapping by hand of the
// same kernels compiles on the same device.
TEST_F(CompileTest, BadManualMappingsAreRefused) {
  const struct {
    int first_stp;
    int second_stp;
    int t_pool;  // The pool of __t.
    int out_lb;  // The line buffer of __b in pool 0, where __a has line buffer 0.
    UlxError status;
    const char* reason;
  } cases[] = {
      {1, 1, 1, 1, ULX_INVALID_ARGUMENT,
       "Check failed: mapped_nodes_.count(compute_node) == 0 Multiple kernels were mapped to the same stp."},
      {1, 5, 1, 1, ULX_RESOURCES_UNAVAILABLE,
       "Check failed: compute_node != nullptr An invalid stp id was given when manually mapping kernels."},
      {-1, 1, 1, 1, ULX_INVALID_ARGUMENT,
       "Check failed: properties->HasIntegerProperty(representation::kMappedStpId) == is_mapped || "
       "(properties->GetIntegerProperty(representation::kMappedStpId) == -1 && !is_mapped) mapping information "
       "should not be specified in affinity mapping.partial mapping is not yet supported"},
      {1, 2, 1, 0, ULX_INVALID_ARGUMENT,
       "Check failed: std::find(free_ids.begin(), free_ids.end(), lb_id) != free_ids.end() "},
      {1, 2, 5, 1, ULX_RESOURCES_UNAVAILABLE, "Buffer __t slice 0 has no line-buffer pool on this device"},
      {2, 1, 1, 1, ULX_SUCCESS, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("stps " + std::to_string(c.first_stp) + ", " + std::to_string(c.second_stp) + ", pool " +
                 std::to_string(c.t_pool) + ", lb " + std::to_string(c.out_lb));
    if (graph_ != nullptr) UlxDeleteGraph(graph_);
    MakeGraph(ManualKernel("k1", c.first_stp, "__a", 0, 0, "__t", c.t_pool, 0) +
              ManualKernel("k2", c.second_stp, "__t", c.t_pool, 0, "__b", 0, c.out_lb));
    base_testing::TakeAndroidLog();
    ASSERT_EQ(Compile({}), c.status);
    if (c.reason == nullptr) {
      ASSERT_NE(compiled_, nullptr);
      EXPECT_EQ(compiled_->program_binaries.size(), 2u);
      EXPECT_EQ(compiled_->program_binaries.count(c.first_stp), 1u);
      continue;
    }
    EXPECT_EQ(compiled_, nullptr);
    EXPECT_TRUE(host_api_testing::Logged(std::string("Ulx graph g cannot be mapped onto the device: ") + c.reason));
    for (const mapping::ComputeNode* node : device_->ipu_target()->compute_nodes()) {
      EXPECT_TRUE(node->mapped_stages().empty());
    }
    EXPECT_TRUE(device_->ipu_target()->dma_nodes().front()->mapped_stages().empty());
  }
}

// More transfers than the device's DMA channels serve: refused with the channel allocator's reason,
// the target left unmapped.
TEST_F(CompileTest, MoreTransfersThanDmaChannelsAreRefused) {
  InitializeDevice(2, 2, 2);
  UlxNode* in = Node(ULX_TRANSFER_DRAM_INPUT, 64, 32);
  UlxNode* copy = Node(ULX_TRANSFER_DRAM_OUTPUT, 64, 32);
  UlxNode* out = Node(ULX_TRANSFER_DRAM_OUTPUT, 64, 32);
  UlxNode* nodes[] = {in, copy, out};
  const char* names[] = {"__a", "__t", "__b"};
  const std::string text = Kernel("k1", "__a", "__t") + Kernel("k2", "__t", "__b");
  ASSERT_EQ(UlxOskelCreateGraph("three", text.c_str(), nodes, names, 3, &graph_), ULX_SUCCESS);
  base_testing::TakeAndroidLog();
  EXPECT_EQ(Compile({}), ULX_RESOURCES_UNAVAILABLE);
  EXPECT_EQ(compiled_, nullptr);
  EXPECT_TRUE(host_api_testing::Logged("Ulx graph three cannot be mapped onto the device: Check failed: "
                                       "channels_used == count DmaNode is out of allocated general channels."));
  const mapping::DmaNode* dma = device_->ipu_target()->dma_nodes().front();
  EXPECT_TRUE(dma->mapped_stages().empty());
  EXPECT_TRUE(dma->channel_id_map().empty());
}

// A line buffer read by more stages than one line buffer serves (9 > 8: eight kernels and the DMA
// that writes it back out) is chained in a real compile: the pool gives it an even line buffer and
// the odd one after it, each configured with its share of the readers.
TEST_F(CompileTest, ALineBufferWithMoreReadersThanOneServesIsChained) {
  // A device of the second wide-mesh generation, whose pools chain line buffers.
  ipu_->SetHardwareId(12);
  InitializeDevice(8, 9, 16);
  const mapping::IpuTarget* target = device_->ipu_target();
  ASSERT_EQ(target->compute_nodes().size(), 8u);
  const LbpDescription& lbp_desc = device_->ipu_desc().lbp_desc;
  ASSERT_TRUE(lbp_desc.DoesSupportLineBufferChaining());
  ASSERT_EQ(lbp_desc.max_num_line_buffer_consumers, 8);
  std::string text;
  std::vector<post_processing_testing::PlaneAccess> reads = {{"__a", 0}};
  for (int i = 1; i <= 7; ++i) {
    const std::string t = "__t" + std::to_string(i);
    text += Kernel("k" + std::to_string(i), "__a", t);
    reads.push_back({t, 0});
  }
  text += post_processing_testing::SumKernel("sum", reads, {{"__b", 0}});
  UlxNode* in = Node(ULX_TRANSFER_DRAM_INPUT, 64, 32);
  UlxNode* copy = Node(ULX_TRANSFER_DRAM_OUTPUT, 64, 32);
  UlxNode* out = Node(ULX_TRANSFER_DRAM_OUTPUT, 64, 32);
  UlxNode* nodes[] = {in, copy, out};
  const char* names[] = {"__a", "__a", "__b"};
  ASSERT_EQ(UlxOskelCreateGraph("wide", text.c_str(), nodes, names, 3, &graph_), ULX_SUCCESS);
  ASSERT_EQ(Compile({IntOption(ULX_OPTION_USE_ASSEMBLER, 1)}), ULX_SUCCESS);
  EXPECT_EQ(compiled_->program_binaries.size(), 8u);
  ASSERT_TRUE(compiled_->HasLinebufferIdByName("__a"));
  const LinebufferIdentifier id = compiled_->GetLinebufferId("__a");
  EXPECT_EQ(id.lb_id % 2, 0);
  const LinebufferConfig& first = compiled_->linebuffer_configs().at(id);
  const LinebufferConfig& chained = compiled_->linebuffer_configs().at({id.lbp_id, id.lb_id + 1});
  EXPECT_TRUE(first.enable_chaining);
  EXPECT_TRUE(chained.enable_chaining);
  EXPECT_EQ(first.num_consumers, 8);
  EXPECT_EQ(chained.num_consumers, 1);
  // Buffers of one reader stay single.
  const LinebufferIdentifier single = compiled_->GetLinebufferId("__t1");
  EXPECT_FALSE(compiled_->linebuffer_configs().at(single).enable_chaining);
  EXPECT_EQ(compiled_->linebuffer_configs().at(single).num_consumers, 1);

  // The same graph on a device whose pools do not chain: refused with the reader limit.
  UlxDeleteCompiledGraph(compiled_);
  compiled_ = nullptr;
  UlxDeleteGraph(graph_);
  graph_ = nullptr;
  ipu_->SetHardwareId(8);
  InitializeDevice(8, 9, 16);
  ASSERT_FALSE(device_->ipu_desc().lbp_desc.DoesSupportLineBufferChaining());
  ASSERT_EQ(UlxOskelCreateGraph("wide", text.c_str(), nodes, names, 3, &graph_), ULX_SUCCESS);
  base_testing::TakeAndroidLog();
  EXPECT_EQ(Compile({IntOption(ULX_OPTION_USE_ASSEMBLER, 1)}), ULX_RESOURCES_UNAVAILABLE);
  EXPECT_EQ(compiled_, nullptr);
  EXPECT_TRUE(host_api_testing::Logged("Ulx graph wide cannot be mapped onto the device: Buffer __a has 9 readers; a "
                                       "line buffer of this device serves at most 8"));
}

// A gathering output stage without a transfer node gets one, owned by the compiled graph, shaped
// from the operation's description; its entry carries the operation's names.
TEST_F(CompileTest, GatherStagesBecomeTransferNodes) {
  MakeGraph(Kernel("inc", "__a", "__b"));
  auto operation = CreateDmaOperation("gather_out");
  operation->output_name.clear();
  operation->input_name = "__b";
  operation->gather_mode = true;
  operation->gather_channel_info.present = true;
  operation->gather_channel_info.fifo_id = 3;
  operation->buffer = std::make_unique<BufferDescription>(DmaBufferLayout::Create(24, 6, 1, 16));
  graph_->pipeline()->CreateDmaStage(operation.get());
  UlxCompiledGraph owner("g");
  ImportGatherStagesFromPipeline(graph_, &owner);
  ASSERT_EQ(owner.gather_nodes.size(), 1u);
  UlxNode* gather = owner.gather_nodes.front().get();
  ASSERT_EQ(graph_->transfer_nodes().count(gather), 1u);
  const TransferNodeEntry& entry = graph_->transfer_nodes().at(gather);
  EXPECT_EQ(entry.pipeline_node_name, "gather_out");
  EXPECT_EQ(entry.parameter_name, "__b");
  EXPECT_TRUE(gather->gather_mode());
  EXPECT_EQ(gather->gather_channel_info_.fifo_id, 3);
  EXPECT_EQ(gather->transfer_type(), UlxNode::kTransferWrite);
  EXPECT_EQ(gather->type_.shape.dim[0].extent, 24u);
  EXPECT_EQ(gather->type_.shape.dim[1].extent, 6u);
  EXPECT_EQ(gather->type_.element_type, ULX_INT16);
  // The graph's own nodes keep their gather mode (their operations do not gather).
  EXPECT_FALSE(in_->gather_mode());
  // The graph's entry goes before the compiled graph frees the node.
  UlxDeleteGraph(graph_);
  graph_ = nullptr;
}

}  // namespace

namespace {

using post_processing_testing::GatherKernel;

// A gathering kernel compiled for the device: the coordinate kernel gets a processor of its own,
// its coordinates an output DMA whose transfer node the compiled graph owns, the input node
// becomes the data side of the gather, and the pair runs on an even and the following odd channel.
TEST_F(CompileTest, GatheringKernelCompilesWithItsGatherPair) {
  MakeGraph(GatherKernel("g", "__a", "__b", ".property __translator_option_enable_dma_gather=1\n"));
  const int32_t fifo = translation::NextCoordinateKernelId();
  ASSERT_EQ(Compile({IntOption(ULX_OPTION_USE_ASSEMBLER, 1)}), ULX_SUCCESS);

  // Both kernels are assembled, each on a processor of its own.
  const Pipeline* pipeline = graph_->pipeline();
  std::set<std::string> kernels;
  for (const PipelineStage* stage : pipeline->compute_stages()) kernels.insert(stage->name());
  EXPECT_EQ(kernels, (std::set<std::string>{"g", "g.coordinates"}));
  ASSERT_EQ(compiled_->program_binaries.size(), 2u);
  for (const auto& [stp_id, binary] : compiled_->program_binaries) {
    EXPECT_FALSE(binary.bytes.empty()) << stp_id;
    EXPECT_EQ(binary.bytes.size() % 16, 0u) << stp_id;
  }

  // The coordinate side: a node the compiled graph owns and the graph lists, in gather mode with
  // the extractor's record, shaped as the coordinate buffer (4 x 16 / 16 columns, 4 rows per row
  // of sheets of 32 / 16).
  ASSERT_EQ(compiled_->gather_nodes.size(), 1u);
  UlxNode* coordinates = compiled_->gather_nodes.front().get();
  const std::string coordinates_name = "__a.coordinates" + std::to_string(fifo);
  ASSERT_EQ(graph_->transfer_nodes().count(coordinates), 1u);
  EXPECT_EQ(graph_->transfer_nodes().at(coordinates).parameter_name, coordinates_name);
  EXPECT_TRUE(coordinates->gather_mode());
  EXPECT_EQ(coordinates->transfer_type(), UlxNode::kTransferWrite);
  EXPECT_EQ(coordinates->gather_channel_info_.type, GatherChannelInfo::kGatherCoordinate);
  EXPECT_EQ(coordinates->gather_channel_info_.fifo_id, fifo);
  EXPECT_EQ(coordinates->type_.shape.dim[0].extent, 4u);
  EXPECT_EQ(coordinates->type_.shape.dim[1].extent, 8u);
  EXPECT_EQ(coordinates->type_.shape.dim[2].extent, 1u);
  EXPECT_EQ(coordinates->gather_channel_info_.buffer_descriptions[0].width_, 4);
  EXPECT_EQ(coordinates->gather_channel_info_.buffer_descriptions[0].height_, 8);

  // The data side: the graph's input node takes gather mode and the data record of the same FIFO,
  // one sheet of 16 x 16 gathered pixels; its shape is the gathered buffer's.
  EXPECT_TRUE(in_->gather_mode());
  EXPECT_EQ(in_->gather_channel_info_.type, GatherChannelInfo::kGatherData);
  EXPECT_EQ(in_->gather_channel_info_.fifo_id, fifo);
  EXPECT_EQ(in_->gather_channel_info_.block_width, 16);
  EXPECT_EQ(in_->gather_channel_info_.block_height, 16);
  EXPECT_EQ(in_->type_.shape.dim[0].extent, 64u);
  EXPECT_EQ(in_->type_.shape.dim[1].extent, 32u);
  EXPECT_FALSE(out_->gather_mode());

  // The channels: coordinates from the line buffers to DRAM on an even channel, the gathered data
  // into the line buffers on the odd one after it, both in gather mode; the output elsewhere.
  ASSERT_EQ(compiled_->transfer_nodes.size(), 3u);
  const CompiledGraphTransferNode& coordinate_node = compiled_->transfer_nodes.at(coordinates);
  const CompiledGraphTransferNode& data_node = compiled_->transfer_nodes.at(in_);
  const CompiledGraphTransferNode& out_node = compiled_->transfer_nodes.at(out_);
  EXPECT_EQ(coordinate_node.pipeline_node_name, coordinates_name);
  EXPECT_EQ(coordinate_node.source_terminal, ulx_hal::DMA_CHANNEL_TERMINAL_LBP);
  EXPECT_EQ(coordinate_node.destination_terminal, ulx_hal::DMA_CHANNEL_TERMINAL_DRAM);
  EXPECT_EQ(data_node.source_terminal, ulx_hal::DMA_CHANNEL_TERMINAL_DRAM);
  EXPECT_EQ(data_node.destination_terminal, ulx_hal::DMA_CHANNEL_TERMINAL_LBP);
  ASSERT_EQ(coordinate_node.dma_channels.size(), 1u);
  ASSERT_EQ(data_node.dma_channels.size(), 1u);
  ASSERT_EQ(out_node.dma_channels.size(), 1u);
  const DmaChannelConfig& coordinate_channel = coordinate_node.dma_channels[0];
  const DmaChannelConfig& data_channel = data_node.dma_channels[0];
  EXPECT_EQ(coordinate_channel.channel_id % 2, 0);
  EXPECT_EQ(data_channel.channel_id, coordinate_channel.channel_id + 1);
  EXPECT_NE(out_node.dma_channels[0].channel_id, coordinate_channel.channel_id);
  EXPECT_NE(out_node.dma_channels[0].channel_id, data_channel.channel_id);
  EXPECT_TRUE(coordinate_channel.gather_mode);
  EXPECT_TRUE(data_channel.gather_mode);
  EXPECT_FALSE(out_node.dma_channels[0].gather_mode);
  EXPECT_EQ(coordinate_channel.image_region.right - coordinate_channel.image_region.left + 1, 4);
  EXPECT_EQ(coordinate_channel.image_region.bottom - coordinate_channel.image_region.top + 1, 8);
  EXPECT_EQ(data_channel.sheet_size.first, 16);
  EXPECT_EQ(data_channel.sheet_size.second, 16);
  // The coordinates and the gathered image have line buffers of their own.
  for (const std::string& name : {std::string("__a"), coordinates_name, std::string("__b")}) {
    EXPECT_TRUE(compiled_->HasLinebufferIdByName(name)) << name;
  }
  // The target is left without mappings; the compiled graph frees the coordinate node, so the
  // graph goes first.
  for (const mapping::ComputeNode* node : device_->ipu_target()->compute_nodes()) {
    EXPECT_TRUE(node->mapped_stages().empty());
  }
  UlxDeleteGraph(graph_);
  graph_ = nullptr;
}

// Gather turns runtime striping off: a striped output compiles as one stripe.
TEST_F(CompileTest, GatherCompilesAStripedGraphAsOneStripe) {
  MakeGraph(GatherKernel("g", "__a", "__b", ".property __translator_option_enable_dma_gather=1\n"), 32);
  ASSERT_EQ(Compile({IntOption(ULX_OPTION_RUNTIME_STRIPING, 1), IntOption(ULX_OPTION_USE_ASSEMBLER, 1)}),
            ULX_SUCCESS);
  ASSERT_EQ(compiled_->stripe_configurations.size(), 1u);
  const CompiledGraphTransferNode& out_node = compiled_->transfer_nodes.at(out_);
  ASSERT_EQ(out_node.dma_channels.size(), 1u);
  const base::ImageRegion& region = out_node.dma_channels[0].image_region;
  EXPECT_EQ(region.left, 0);
  EXPECT_EQ(region.right, 63);
  const int32_t out_channel = out_node.dma_channels[0].channel_id;
  ASSERT_EQ(compiled_->stripe_configurations[0].dma_channel_configurations.count(out_channel), 1u);
  EXPECT_EQ(compiled_->stripe_configurations[0].dma_channel_configurations.at(out_channel).image_region.right, 63);
  UlxDeleteGraph(graph_);
  graph_ = nullptr;
}

}  // namespace

namespace {

// The text of the phase `phase` that the translator dumped for program `program` into `folder`.
std::string PhaseDump(const std::string& folder, const std::string& program, const std::string& phase) {
  const std::string suffix = "_" + phase + ".tmp.visa";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return "";
  std::string text;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(program + "_", 0) == 0 && name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      text = ReadFile(folder + "/" + name);
    }
  }
  closedir(dir);
  return text;
}

// Removes the folder `path` with everything in it.
void RemoveFolder(const std::string& path) {
  nftw(path.c_str(), [](const char* file, const struct stat*, int, struct FTW*) { return remove(file); }, 16,
       FTW_DEPTH | FTW_PHYS);
}

// Eight planes of a buffer read with a y divisor of 8 (one row of the buffer stands for eight of
// the output), summed. The loads are pipelined (the first iteration's before the loop, the next
// one's inside it, the last fetch drained after it) and their stalls carry scheduling
// dependencies. Every load of the buffer is read raw over an eighth of the sheet's rows, each sheet
// is expanded by 8 in y once, and the sheet generator is asked for 16 x 2 pixels without upsampling.
TEST_F(CompileTest, PlaneReadsWithAYDivisorAreReadRawAndExpanded) {
  std::string text =
      "[up]\n!visa\n"
      ".buffer __a IN[0].b16 1/1:1/8 [0..0][0..0][0..7][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
  for (int p = 0; p < 8; ++p) {
    text += "input.b16 t" + std::to_string(10 + p) + " <- __a, x, 1, 0, 1, y, 1, 0, 8, " + std::to_string(p) + ";\n";
  }
  text += "add.b16 t2 <- t10, t11;\n";
  for (int p = 2; p < 8; ++p) {
    text += "add.b16 t" + std::to_string(p + 1) + " <- t" + std::to_string(p) + ", t" + std::to_string(10 + p) + ";\n";
  }
  text += "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t8;\nterminate.b16;\n";
  std::string folder_template_path = platform_testing::TempPath("upsampled_reads_XXXXXX");
  char* folder_template = folder_template_path.data();
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  const std::string root = folder_template;
  struct Cleanup {
    std::string path;
    ~Cleanup() { RemoveFolder(path); }
  } cleanup{root};
  MakeGraph(text);
  ASSERT_EQ(Compile({StringOption(ULX_OPTION_DUMP_PATH, root.c_str())}), ULX_SUCCESS);
  const std::string folder = root + "/g";

  const std::string emulated = PhaseDump(folder, "up", "emulate_upsample");
  ASSERT_FALSE(emulated.empty());
  const std::regex load("ldsheet\\.b16(\\.raw)? [^\n]*<- __a, [^\n]*");
  std::set<int> planes;
  for (std::sregex_iterator it(emulated.begin(), emulated.end(), load), end; it != end; ++it) {
    const std::string line = it->str();
    EXPECT_TRUE((*it)[1].matched) << line;
    EXPECT_NE(line.find("0, 0, 16, 2, 0, 0"), std::string::npos) << line;
    std::smatch plane;
    ASSERT_TRUE(std::regex_search(line, plane, std::regex("<- __a, [^,]+, [^,]+, (\\d+),"))) << line;
    planes.insert(std::stoi(plane[1].str()));
  }
  EXPECT_EQ(planes, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7})) << emulated;
  // One expansion by 8 in y for each plane's stall.
  const std::regex expand("expand\\.b16 \\w+ <- \\w+, 1, 8;");
  EXPECT_EQ(std::distance(std::sregex_iterator(emulated.begin(), emulated.end(), expand), std::sregex_iterator()), 8)
      << emulated;
  EXPECT_EQ(emulated.find("expand.b16", emulated.find("endloop")), std::string::npos) << emulated;

  // The reads' sheet-generator words: the constant words written to the transfer's registers
  // before each read that delivers a sheet.
  const std::string lowered = PhaseDump(folder, "up", "lower_sheet_accesses");
  ASSERT_FALSE(lowered.empty());
  std::map<std::string, std::string> words;
  int reads = 0;
  std::istringstream lines(lowered);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("mov\\.b16 (shg\\d+) <- ([^;]+);"))) {
      words[m[1].str()] = m[2].str();
      continue;
    }
    if (!std::regex_search(line, m, std::regex("startio\\.s\\.b16 interlock\\d+, sheet\\d+[^<]*<- ([^;]*)"))) continue;
    SCOPED_TRACE(line);
    ++reads;
    std::vector<std::string> registers;
    const std::string inputs = m[1].str();
    const std::regex shg("shg\\d+");
    for (std::sregex_iterator it(inputs.begin(), inputs.end(), shg), end; it != end; ++it) registers.push_back(it->str());
    SheetGeneratorRegisters transfer(device_->ipu_desc().stp_desc);
    ASSERT_EQ(static_cast<int32_t>(registers.size()), transfer.NumWords());
    for (int32_t w = 0; w < transfer.NumWords(); ++w) {
      const std::string value = words[registers[w]];
      if (!value.empty() && std::isdigit(static_cast<unsigned char>(value[0]))) {
        transfer.DecodeWord(w, static_cast<uint32_t>(std::stoul(value)));
      }
    }
    EXPECT_EQ(transfer.XSize(), 16);
    EXPECT_EQ(transfer.YSize(), 2);
    EXPECT_EQ(transfer.XUpsample(), 0);
    EXPECT_EQ(transfer.YUpsample(), 0);
  }
  EXPECT_GT(reads, 0) << lowered;
}

}  // namespace

// A kernel that stores each input pixel into a lane-local array at an index masked by `mask`
// (computed per lane from the pixel, or per sheet from the scalar x position) and loads it back.
std::string LocalBufferKernel(bool per_lane, int mask, const std::string& lines = "") {
  const std::string index = per_lane ? "t9" : "st9";
  return "[loc]\n!visa\n" + lines +
         ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
         ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
         "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 0;\n" +
         (per_lane ? "and.b16 t9 <- t1, " : "and.s.b16 st9 <- sx, ") + std::to_string(mask) + ";\nstore.b16 __buf, " +
         index + " <- t1;\nload.b16 t2 <- __buf, " + index + ";\noutput.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;\n"
         "terminate.b16;\n";
}

// A lane-local array fits lane memory up to local_buffer_threshold entries (by its index's bounds).
// A larger one would have to live in a line buffer, which only a buffer between stages has: the
// compile is refused with a status and an ERROR line naming the program and the buffer, and the
// device compiles the next graph.
TEST_F(CompileTest, ALocalBufferAboveTheThresholdIsRefused) {
  struct Case {
    bool per_lane;
    int mask;
    std::string lines;
    bool compiles;
  };
  const std::string lowered = ".property __translator_option_local_buffer_threshold=32\n";
  const Case cases[] = {
      {false, 63, "", true}, {true, 63, "", true}, {false, 127, "", false}, {true, 127, "", false},
      {false, 63, lowered, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.per_lane) + " " + std::to_string(c.mask) + " " + c.lines);
    if (compiled_ != nullptr) UlxDeleteCompiledGraph(compiled_);
    compiled_ = nullptr;
    if (graph_ != nullptr) UlxDeleteGraph(graph_);
    MakeGraph(LocalBufferKernel(c.per_lane, c.mask, c.lines));
    base_testing::TakeAndroidLog();
    if (c.compiles) {
      ASSERT_EQ(Compile({}), ULX_SUCCESS);
      EXPECT_EQ(compiled_->program_binaries.size(), 1u);
      continue;
    }
    EXPECT_EQ(Compile({}), ULX_RESOURCES_UNAVAILABLE);
    EXPECT_EQ(compiled_, nullptr);
    const std::string entries = std::to_string(c.mask + 1);
    const std::string threshold = c.lines.empty() ? "64" : "32";
    EXPECT_TRUE(host_api_testing::Logged("Ulx graph g cannot be compiled for the device: stage loc: the local buffer "
                                         "__buf of program loc needs " + entries +
                                         " entries, more than local_buffer_threshold (" + threshold +
                                         ") lets lane memory hold, and has no line buffer"));
    for (const mapping::ComputeNode* node : device_->ipu_target()->compute_nodes()) {
      EXPECT_TRUE(node->mapped_stages().empty());
    }
  }
  UlxDeleteGraph(graph_);
  MakeGraph(Kernel("inc", "__a", "__b"));
  ASSERT_EQ(Compile({}), ULX_SUCCESS);
}
