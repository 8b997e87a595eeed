// Pipeline compilation by the front end: compiler options inserted into the program text, the
// precompiled-graph paths of each flag combination, and a small pipeline compiled on a device of
// the simulated IPU through the real host API (and saved as a precompiled graph).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/host_api/compiled_graph.h"
#include "ipu/host_api/graph.h"
#include "ipu/host_api/job_flags.h"
#include "ipu/host_api/job_test_fixture.h"
#include "ipu/host_api/tester/api_frontend.h"
#include "ipu/host_api/tester/frontend.h"
#include "ipu/host_api/tester/path_helpers.h"
#include "ipu/host_api/tester/stage_test_util.h"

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
    char folder[] = "/tmp/pcg-paths-XXXXXX";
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
               Literally("Check failed: visa_file.good() Invalid visa file: \"/tmp/frontend-stage-") + ".*" +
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
               Literally("Check failed: FileExists(pcg_file) Error: pcg file to load: /tmp/frontend-stage-") +
                   ".*" + Literally("/copy.pcg does not exist"));
}

}  // namespace
