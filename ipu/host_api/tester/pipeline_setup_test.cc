// Pipeline compilation by the front end: compiler options inserted into the program text, the
// precompiled-graph paths of each flag combination, and a small pipeline compiled on a device of
// the simulated IPU through the real host API, saved as a precompiled graph and loaded back.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/host_api/compiled_graph.h"
#include "ipu/host_api/graph.h"
#include "ipu/host_api/job_flags.h"
#include "ipu/host_api/job.h"
#include "ipu/host_api/job_test_fixture.h"
#include "ipu/host_api/ulx_device_buffer.h"
#include "ipu/simulator/utils/component_conversion.h"
#include "ipu/host_api/tester/api_frontend.h"
#include "ipu/host_api/tester/frontend.h"
#include "ipu/host_api/tester/path_helpers.h"
#include "ipu/host_api/tester/stage_test_util.h"

#include "platform/temp_folder.h"
namespace {

using ::frontend_testing::FrontendOnSimulatedIpu;
using ::frontend_testing::Literally;
using ::frontend_testing::Parse;
using ::post_processing_testing::BlurKernel;
using ::post_processing_testing::Kernel;

TEST(AddCompilerOptionsTest, OptionsFollowEveryHeaderAfterTheStart) {
  const std::string x = ".property __translator_option_x=1\n";
  struct Row {
    std::string text;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"[prog]\n!visa\nA\n", "[prog]\n!visa\n" + x + "A\n"},
      {"[prog_a]\n!visa\nA\n[b]\n!visa\nB\n", "[prog_a]\n!visa\n" + x + "A\n[b]\n!visa\n" + x + "B\n"},
      // A header at offset 0 gets none, and so does one that begins before offset 6 (the search
      // starts there).
      {"!visa\nA\n", "!visa\nA\n"},
      {"!visa\nA\n[b]\n!visa\nB\n", "!visa\nA\n[b]\n!visa\n" + x + "B\n"},
      {"[a]\n!visa\nA\n", "[a]\n!visa\nA\n"},
      {"no program\n", "no program\n"},
  };
  Frontend frontend;
  const proto::TestConfig test =
      Parse<proto::TestConfig>("name: 't' pipeline {} compiler_option { name: 'x' value: '1' }");
  for (const Row& row : rows) {
    std::string text = row.text;
    frontend.AddCompilerOptions(test, &text);
    EXPECT_EQ(text, row.expected) << row.text;
  }
  // The front end's own options first (by name), then the test's in order; none: unchanged.
  (*frontend.mutable_translator_options())["zz"] = -2;
  (*frontend.mutable_translator_options())["aa"] = 30;
  std::string text = "[prog]\n!visa\nA\n";
  frontend.AddCompilerOptions(
      Parse<proto::TestConfig>("name: 't' pipeline {} compiler_option { name: 'y' value: 'v' }"
                               " compiler_option { name: 'b' value: '2' }"),
      &text);
  EXPECT_EQ(text,
            "[prog]\n!visa\n.property __translator_option_aa=30\n.property __translator_option_zz=-2\n"
            ".property __translator_option_y=v\n.property __translator_option_b=2\nA\n");
  Frontend plain;
  text = "[prog]\n!visa\nA\n";
  plain.AddCompilerOptions(Parse<proto::TestConfig>("name: 't' pipeline {}"), &text);
  EXPECT_EQ(text, "[prog]\n!visa\nA\n");
}

class PcgFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string folder_path = platform_testing::TempPath("pcg-paths-XXXXXX");
    char* folder = folder_path.data();
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
  }
  void TearDown() override {
    FLAGS_save_pcg = false;
    FLAGS_load_pcg = false;
    FLAGS_pcg_file_path = "";
    unlink((folder_ + "/out/t/t.pcg").c_str());
    rmdir((folder_ + "/out/t").c_str());
    rmdir((folder_ + "/out").c_str());
    rmdir(folder_.c_str());
  }
  std::string folder_;
};

TEST_F(PcgFlagsTest, PathsOfEachFlagCombination) {
  Frontend frontend;
  frontend.set_output_base_path(folder_ + "/out");
  frontend.set_input_base_paths({folder_ + "/in", folder_ + "/other"});
  struct Row {
    bool save, load;
    std::string pcg_file_path;
    std::string folder, file;
  };
  const std::string out = folder_ + "/out/t";
  const std::vector<Row> rows = {
      {false, false, "", "", ""},
      {false, false, "x/g.pcg", "", ""},
      {true, false, "", out, "t.pcg"},
      {true, true, "", out, "t.pcg"},
      {true, false, "x/g.pcg", "x", "g.pcg"},
      {false, true, "g.pcg", ".", "g.pcg"},
      {false, true, "/g.pcg", ".", "g.pcg"},
      // Only loading a graph that is not under the output folder: the first input base path.
      {false, true, "", folder_ + "/in", "t.pcg"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.save) + std::to_string(row.load) + " " + row.pcg_file_path);
    FLAGS_save_pcg = row.save;
    FLAGS_load_pcg = row.load;
    FLAGS_pcg_file_path = row.pcg_file_path;
    std::string folder = "stale", file = "stale";
    frontend.GetPcgPaths("t", &folder, &file);
    EXPECT_EQ(folder, row.folder);
    EXPECT_EQ(file, row.file);
  }
  // The graph is there: the output folder stays.
  mkdir((folder_ + "/out").c_str(), 0755);
  mkdir(out.c_str(), 0755);
  std::ofstream(out + "/t.pcg") << "x";
  FLAGS_save_pcg = false;
  FLAGS_load_pcg = true;
  FLAGS_pcg_file_path = "";
  std::string folder, file;
  frontend.GetPcgPaths("t", &folder, &file);
  EXPECT_EQ(folder, out);
}

// A test of one DRAM input "__a" and one DRAM output "__b" of 64 x 32 uint16 pixels whose ISA file
// the test writes into its folder.
class SetupPipelineTest : public FrontendOnSimulatedIpu {
 protected:
  void SetUp() override {
    FrontendOnSimulatedIpu::SetUp();
    frontend_->set_input_base_paths({folder_});
    frontend_->set_output_base_path(folder_ + "/out");
    FLAGS_dump_path.clear();
  }
  void TearDown() override {
    FLAGS_save_pcg = false;
    FLAGS_load_pcg = false;
    FLAGS_pcg_file_path = "";
    FrontendOnSimulatedIpu::TearDown();
  }
  void WriteIsa(const std::string& text) { std::ofstream(folder_ + "/p.visa") << text; }
  static proto::TestConfig Test(const std::string& extra = "") {
    return Parse<proto::TestConfig>(
        "name: 'copy' pipeline { isa_filename: 'p.visa'"
        " input_parameter { name: '__a' width: 64 height: 32 }"
        " output_parameter { name: '__b' width: 64 height: 32 } " +
        extra + " }");
  }
};

TEST_F(SetupPipelineTest, CompilesTheIsaFileOfTheTest) {
  WriteIsa(BlurKernel("blur", "__a", "__t", 1) + Kernel("inc", "__t", "__b"));
  ASSERT_TRUE(frontend_->SetupPipeline(Test()));
  ASSERT_NE(frontend_->graph(), nullptr);
  const UlxCompiledGraph* compiled = frontend_->execution_stage().compiled_graph;
  ASSERT_NE(compiled, nullptr);
  EXPECT_EQ(frontend_->compiled_graph(), compiled);
  const ExecutionStage& stage = frontend_->execution_stage();
  ASSERT_EQ(compiled->transfer_nodes.size(), 2u);
  EXPECT_EQ(compiled->transfer_nodes.count(stage.input_parameters.at("__a").node_), 1u);
  EXPECT_EQ(compiled->transfer_nodes.count(stage.output_parameters.at("__b").node_), 1u);
  EXPECT_EQ(compiled->program_binaries.size(), 2u);
  EXPECT_TRUE(host_api_testing::Logged("Loading ISA file p.visa\n"));
}

TEST_F(SetupPipelineTest, SavesThePrecompiledGraphUnderTheTestsFolder) {
  WriteIsa(Kernel("inc", "__a", "__b"));
  FLAGS_save_pcg = true;
  const std::string pcg_file = folder_ + "/out/copy/copy.pcg";
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(frontend_->SetupPipeline(Test()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Creating transfer node for __a\nSaving pcg file: " + pcg_file + "\n");
  EXPECT_TRUE(FileExists(pcg_file));
  // The program binary lies beside the file.
  int binaries = 0;
  const std::string list = "ls '" + folder_ + "/out/copy' | grep -c '\\.bpisa$' > '" + folder_ + "/count'";
  ASSERT_EQ(system(list.c_str()), 0);
  std::ifstream(folder_ + "/count") >> binaries;
  EXPECT_EQ(binaries, 1);

  // Again, into the same file: the warning.
  ReleaseStage();
  frontend_->DeleteGraph();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(frontend_->SetupPipeline(Test()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Creating transfer node for __a\nWarning: Existing pcg file: " + pcg_file + " will be overwritten\n");
  // The stage built again holds one set of options, pointing to its own output folder.
  UlxCompileGraphInfo cgi;
  frontend_->FillCompileGraphInfo(&cgi);
  ASSERT_EQ(cgi.num_options, 3);
  EXPECT_STREQ(cgi.options[0].value.pointer_value, (folder_ + "/out/copy").c_str());
}

TEST_F(SetupPipelineTest, RefusalsStop) {
  // The death tests run the fixture again, in another folder.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(frontend_->SetupPipeline(Test()),
               Literally("Check failed: visa_file.good() Invalid visa file: \"" + platform_testing::TempPath("frontend-stage-")) + ".*" +
                   Literally("/p.visa\"."));
  WriteIsa("[a]\n!visa\nnot a program\n");
  EXPECT_DEATH(frontend_->SetupPipeline(Test()), Literally("No graph was created from the visa file"));
  EXPECT_DEATH(frontend_->SetupPipeline(Parse<proto::TestConfig>("name: 'n' pipeline { io_only: true }")),
               Literally("Check failed: execution_stage().input_parameters.size() > 0 IO-only test must have at "
                         "least 1 input parameter; 0 specified."));
  EXPECT_DEATH(frontend_->SetupPipeline(Parse<proto::TestConfig>(
                   "name: 'n' pipeline { io_only: true input_parameter { name: 'a' width: 8 height: 8 } }")),
               Literally("Check failed: execution_stage().input_parameters.size() == "
                         "execution_stage().output_parameters.size() IO-Only  test must have equal number of "
                         "input and output parameters"));
  // Only loading: nothing is compiled and no ISA file is read (there is none); the graph must exist.
  FLAGS_load_pcg = true;
  EXPECT_DEATH(frontend_->SetupPipeline(Test()),
               Literally("Check failed: FileExists(pcg_file) Error: pcg file to load: " + platform_testing::TempPath("frontend-stage-")) +
                   ".*" + Literally("/copy.pcg does not exist"));
}

// FNV-1a of the bytes, as hexadecimal.
std::string Fingerprint(const uint8_t* bytes, size_t size) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  std::ostringstream out;
  out << std::hex << hash;
  return out.str();
}

// What a job of a compiled graph takes from it, by the stage's buffer names: each transfer node's
// pipeline node, terminals and DMA channels, the line-buffer configurations as the device gets
// them, the stripes, and the programs (the instruction memory images as the device buffers hold
// them, or the assembled bytes when the programs are uploaded through registers).
std::string Describe(const UlxCompiledGraph& graph, const ExecutionStage& stage) {
  std::ostringstream out;
  for (const auto* buffers : {&stage.input_parameters, &stage.output_parameters}) {
    for (const auto& [name, api_buffer] : *buffers) {
      const auto node = graph.transfer_nodes.find(api_buffer.node_);
      if (node == graph.transfer_nodes.end()) {
        out << name << ": no transfer node\n";
        continue;
      }
      const CompiledGraphTransferNode& t = node->second;
      out << name << ": " << t.pipeline_node_name << " " << t.parameter_name << " " << t.source_terminal << "->"
          << t.destination_terminal << " dma node " << t.dma_node_id << "\n";
      for (const DmaChannelConfig& c : t.dma_channels) {
        out << "  channel " << c.channel_id << " lb " << c.linebuffer_address.pool_id << "/"
            << c.linebuffer_address.lb_id << "/" << c.linebuffer_address.ptr_id << " region "
            << c.image_region.ToString() << " sheet " << c.sheet_size.first << "x" << c.sheet_size.second
            << " stripe " << c.stripe_height << " noc " << c.noc_outstanding << "\n";
      }
    }
  }
  for (const auto& [id, config] : graph.linebuffer_configs()) {
    out << "lb " << id.lbp_id << "/" << id.lb_id << " " << config.image_width << "x" << config.image_height << "x"
        << config.num_components << " offset " << config.image_offset.x << ":" << config.image_offset.y << ":"
        << config.image_offset.z << " consumers " << config.num_consumers << " fb " << config.fb_rows << "/"
        << config.num_reuse_rows << "@" << config.fb_base_addr << "+" << config.fb_offset << " sb "
        << config.sb_enable << " " << config.sb_rows << "x" << config.sb_cols << "@" << config.sb_base_addr
        << " padding " << config.padding.method << "(" << config.padding.value_or_period << ") chained "
        << config.enable_chaining << "\n";
  }
  for (const StripeConfiguration& stripe : graph.stripe_configurations) {
    out << "stripe " << stripe.stripe_id << " channels " << stripe.dma_channel_configurations.size() << "\n";
    for (const auto& [stp, symbols] : stripe.stp_symbol_values) {
      for (const auto& [symbol, value] : symbols) out << "  stp " << stp << " " << symbol << "=" << value << "\n";
    }
  }
  for (const auto& [stp, binary] : graph.ram_images.empty() ? graph.program_binaries
                                                             : std::map<int32_t, assembler::ProgramBinary>{}) {
    out << "binary " << stp << " " << binary.name << " " << binary.bytes.size() << " bytes "
        << Fingerprint(binary.bytes.data(), binary.bytes.size()) << "\n";
  }
  for (const auto& [stp, image] : graph.ram_images) {
    UlxDeviceBufferHandle buffer = image.buffer();
    void* address = nullptr;
    EXPECT_EQ(UlxLockDeviceBuffer(buffer, &address), ULX_SUCCESS);
    out << "image " << stp << " " << image.name() << " " << buffer->size_bytes() << " bytes "
        << Fingerprint(static_cast<const uint8_t*>(address), buffer->size_bytes()) << "\n";
    EXPECT_EQ(UlxUnlockDeviceBuffer(buffer), ULX_SUCCESS);
  }
  return out.str();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Saved by one setup and loaded by the next: the loaded graph, bound to the new stage's nodes, is
// the saved one in every part a job takes, and a job of it configures the device.
TEST_F(SetupPipelineTest, SavedGraphLoadsBackAsTheSameGraph) {
  WriteIsa(BlurKernel("blur", "__a", "__t", 1) + Kernel("inc", "__t", "__b"));
  FLAGS_save_pcg = true;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(frontend_->SetupPipeline(Test()));
  ::testing::internal::GetCapturedStdout();
  ASSERT_NE(frontend_->execution_stage().compiled_graph, nullptr);
  const std::string saved = Describe(*frontend_->execution_stage().compiled_graph, frontend_->execution_stage());
  ASSERT_THAT(saved, ::testing::HasSubstr("image 2 inc "));
  const std::string saved_name = frontend_->execution_stage().compiled_graph->name;
  ReleaseStage();
  frontend_->DeleteGraph();

  // Only loading: no ISA file is read (it is gone) and nothing is compiled.
  ASSERT_EQ(unlink((folder_ + "/p.visa").c_str()), 0);
  FLAGS_save_pcg = false;
  FLAGS_load_pcg = true;
  base_testing::TakeAndroidLog();
  const std::string pcg_file = folder_ + "/out/copy/copy.pcg";
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(frontend_->SetupPipeline(Test()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Creating transfer node for __a\nLoading precompiled graph configuration from file: " + pcg_file + "\n");
  EXPECT_EQ(frontend_->graph(), nullptr);
  std::string log;
  for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) log += entry.text + "\n";
  EXPECT_THAT(log, ::testing::HasSubstr("Load PCG succeeded! Elapsed time(us): "));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Loading ISA file")));
  UlxCompiledGraph* loaded = frontend_->execution_stage().compiled_graph;
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->name, saved_name);
  EXPECT_EQ(loaded->device, frontend_->device());
  EXPECT_EQ(loaded->pcg_extent_comparison, ULX_PCG_EQUAL_DIMENSIONS);
  EXPECT_EQ(Describe(*loaded, frontend_->execution_stage()), saved);

  // A job of it carries the stage's two transfer nodes.
  UlxJob* job = nullptr;
  ASSERT_EQ(UlxCreateJob(loaded, &job), ULX_SUCCESS);
  EXPECT_EQ(job->payloads().size(), 2u);
  EXPECT_EQ(job->payloads().count(frontend_->execution_stage().input_parameters.at("__a").node_), 1u);
  EXPECT_EQ(UlxDeleteJob(job), ULX_SUCCESS);
}

// With both flags the graph is compiled, saved, deleted and loaded back from the file just
// written: the stage ends with the loaded graph, equal to the one compiled.
TEST_F(SetupPipelineTest, BothFlagsCompileSaveAndLoadBack) {
  WriteIsa(Kernel("inc", "__a", "__b"));
  FLAGS_save_pcg = true;
  FLAGS_load_pcg = true;
  const std::string pcg_file = folder_ + "/out/copy/copy.pcg";
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(frontend_->SetupPipeline(Test()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Creating transfer node for __a\nSaving pcg file: " + pcg_file +
                "\nLoading precompiled graph configuration from file: " + pcg_file + "\n");
  std::string log;
  for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) log += entry.text + "\n";
  EXPECT_THAT(log, ::testing::HasSubstr("Loading ISA file p.visa\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("Load PCG succeeded! Elapsed time(us): "));
  ASSERT_NE(frontend_->graph(), nullptr);
  UlxCompiledGraph* loaded = frontend_->execution_stage().compiled_graph;
  ASSERT_NE(loaded, nullptr);
  const std::string described = Describe(*loaded, frontend_->execution_stage());

  // The same test compiled afresh (into another folder) gives the same graph.
  FLAGS_save_pcg = false;
  FLAGS_load_pcg = false;
  ReleaseStage();
  frontend_->DeleteGraph();
  ASSERT_TRUE(frontend_->SetupPipeline(Test()));
  ASSERT_NE(frontend_->execution_stage().compiled_graph, nullptr);
  EXPECT_EQ(Describe(*frontend_->execution_stage().compiled_graph, frontend_->execution_stage()), described);
}

// A precompiled graph file that the loader refuses (cut short, not a graph at all, the graph of
// another pipeline, or one whose program binary is gone) is answered by the loader with its
// failure, which the front end's check turns into the stop with the call's text.
TEST_F(SetupPipelineTest, RefusedPrecompiledGraphStopsWithTheLoadCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WriteIsa(Kernel("inc", "__a", "__b"));
  FLAGS_save_pcg = true;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(frontend_->SetupPipeline(Test()));
  ::testing::internal::GetCapturedStdout();
  ReleaseStage();
  frontend_->DeleteGraph();
  const std::string folder = folder_ + "/out/copy";
  const std::string pcg_file = folder + "/copy.pcg";
  const std::string bytes = ReadFile(pcg_file);
  ASSERT_GT(bytes.size(), 16u);

  // The graph of another pipeline: its nodes are named otherwise.
  WriteIsa(Kernel("inc", "__c", "__d"));
  FLAGS_pcg_file_path = folder_ + "/other/other.pcg";
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(frontend_->SetupPipeline(Parse<proto::TestConfig>(
      "name: 'other' pipeline { isa_filename: 'p.visa'"
      " input_parameter { name: '__c' width: 64 height: 32 }"
      " output_parameter { name: '__d' width: 64 height: 32 } }")));
  ::testing::internal::GetCapturedStdout();
  ReleaseStage();
  frontend_->DeleteGraph();
  const std::string foreign = ReadFile(folder_ + "/other/other.pcg");
  FLAGS_save_pcg = false;
  FLAGS_load_pcg = true;
  FLAGS_pcg_file_path = "";

  const std::string stop = Literally(
      "Check failed: ULX_SUCCESS == UlxLoadPrecompiledGraph( pcg_base_path.c_str(), pcg_file_name.c_str(), "
      "nullptr, nodes.data(), node_names.data(), nodes.size(), &cgi, &execution_stage().compiled_graph)");
  struct Row {
    const char* what;
    std::string content;
  };
  const std::vector<Row> rows = {
      {"cut short", bytes.substr(0, bytes.size() / 2)},
      {"not a graph", "precompiled graph? no.\n"},
      {"empty", ""},
      {"another pipeline's graph", foreign},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::ofstream(pcg_file, std::ios::binary | std::ios::trunc) << row.content;
    EXPECT_DEATH(frontend_->SetupPipeline(Test()),
                 Literally("Load PCG: could not find! Elapsed time(us): ") + "(.|\n)*" + stop);
  }
  // The file itself intact, its program binary gone.
  std::ofstream(pcg_file, std::ios::binary | std::ios::trunc) << bytes;
  const std::string remove = "rm -f '" + folder + "'/*.bpisa";
  ASSERT_EQ(system(remove.c_str()), 0);
  EXPECT_DEATH(frontend_->SetupPipeline(Test()), stop);
}

// An IO-only test has no program: each input's DMA writes the buffer that the output of the same
// name reads, so the graph compiles to the transfers alone, through one line buffer per pair.
TEST_F(SetupPipelineTest, IoOnlyTestCompilesToItsTransfers) {
  ASSERT_TRUE(frontend_->SetupPipeline(Parse<proto::TestConfig>(
      "name: 'io' pipeline { io_only: true"
      " input_parameter { name: 'x' width: 64 height: 32 }"
      " output_parameter { name: 'x' width: 64 height: 32 } }")));
  const UlxCompiledGraph* compiled = frontend_->execution_stage().compiled_graph;
  ASSERT_NE(compiled, nullptr);
  ASSERT_EQ(compiled->transfer_nodes.size(), 2u);
  EXPECT_TRUE(compiled->program_binaries.empty());
  EXPECT_EQ(compiled->linebuffer_configs().size(), 1u);
  const ExecutionStage& stage = frontend_->execution_stage();
  const CompiledGraphTransferNode& in = compiled->transfer_nodes.at(stage.input_parameters.at("x").node_);
  const CompiledGraphTransferNode& out = compiled->transfer_nodes.at(stage.output_parameters.at("x").node_);
  EXPECT_EQ(in.source_terminal, ulx_hal::DMA_CHANNEL_TERMINAL_DRAM);
  EXPECT_EQ(out.destination_terminal, ulx_hal::DMA_CHANNEL_TERMINAL_DRAM);
  ASSERT_EQ(in.dma_channels.size(), 1u);
  ASSERT_EQ(out.dma_channels.size(), 1u);
  EXPECT_EQ(in.dma_channels[0].linebuffer_address.pool_id, out.dma_channels[0].linebuffer_address.pool_id);
  EXPECT_EQ(in.dma_channels[0].linebuffer_address.lb_id, out.dma_channels[0].linebuffer_address.lb_id);
  EXPECT_NE(in.dma_channels[0].channel_id, out.dma_channels[0].channel_id);

  // Outputs named otherwise read no input's buffer: the host API refuses the graph with its reason,
  // and the front end stops on the refused call.
  ReleaseStage();
  frontend_->DeleteGraph();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(frontend_->SetupPipeline(Parse<proto::TestConfig>(
                   "name: 'io' pipeline { io_only: true"
                   " input_parameter { name: 'a' width: 64 height: 32 }"
                   " output_parameter { name: 'b' width: 64 height: 32 } }")),
               Literally("the input a is read by no output of the same name (the graph has no programs)") +
                   "(.|\n)*" +
                   Literally("Check failed: ULX_SUCCESS == UlxCompileGraph(graph_, &cgi, "
                             "&execution_stage().compiled_graph)"));
}

// 10- and 12-bit inputs (flat, and RAW10 packed) are staged: their transfer nodes hold the values
// as stored and hand them to the program as 16-bit elements; the pipeline compiles, a job of it
// takes the stage's buffers, and the input data reaches the device buffer in the stored format.
TEST_F(SetupPipelineTest, TenAndTwelveBitImagesAreStagedAndCompiled) {
  WriteIsa(Kernel("inc", "__a", "__b"));
  struct Row {
    const char* input;
    UlxNumericType storage;
    int32_t layout;
    uint64_t bytes;
  };
  const std::vector<Row> rows = {
      {"bits_per_component: 10", ULX_UINT10, ULX_LAYOUT_LINEAR_PLANAR, 64 * 32 * 10 / 8},
      {"bits_per_component: 12", ULX_UINT12, ULX_LAYOUT_LINEAR_PLANAR, 64 * 32 * 12 / 8},
      {"bits_per_component: 10 encoding: RAW10", ULX_UINT10, ULX_LAYOUT_RAW10, 64 * 32 * 10 / 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    const proto::TestConfig test = Parse<proto::TestConfig>(
        std::string("name: 'deep' pipeline { isa_filename: 'p.visa' input_parameter { name: '__a' width: 64 "
                    "height: 32 ") +
        row.input + " } output_parameter { name: '__b' width: 64 height: 32 } }");
    ASSERT_TRUE(frontend_->SetupPipeline(test));
    ExecutionStage& stage = frontend_->execution_stage();
    ASSERT_NE(stage.compiled_graph, nullptr);
    ApiBuffer& input = stage.input_parameters.at("__a");
    EXPECT_EQ(input.node_->storage_element_type_, row.storage);
    EXPECT_EQ(input.node_->type_.element_type, ULX_UINT16);
    EXPECT_EQ(input.node_->layout_, row.layout);
    EXPECT_EQ(input.dma_desc_.ComputeSize(), row.bytes);

    ASSERT_TRUE(frontend_->LoadInputData(Parse<proto::ImageData>("name: '__a' value: 1023 value: 5"), ""));
    frontend_->LockBuffer(&input);
    EXPECT_EQ(BufferAccessor(&input.semantic_desc_).Read(0, 0, 0), 1023u);
    EXPECT_EQ(BufferAccessor(&input.semantic_desc_).Read(1, 0, 0), 5u);
    frontend_->UnlockBuffer(&input);

    UlxJob* job = nullptr;
    ASSERT_EQ(UlxCreateJob(stage.compiled_graph, &job), ULX_SUCCESS);
    const ApiBuffer& output = stage.output_parameters.at("__b");
    const UlxFinalizeBufferInfo buffers[] = {
        {input.node_, {ULX_DEVICE_BUFFER, input.device_buffer_, 0, {0, 0, 0, 0}}},
        {output.node_, {ULX_DEVICE_BUFFER, output.device_buffer_, 0, {0, 0, 0, 0}}}};
    EXPECT_EQ(UlxFinalizeBuffers(job, buffers, 2), ULX_SUCCESS);
    EXPECT_EQ(UlxDeleteJob(job), ULX_SUCCESS);
    ReleaseStage();
    frontend_->DeleteGraph();
  }
}

}  // namespace
