// Graphs compiled side by side on host threads against the same graphs compiled one after the
// other: every saved byte the same, and each graph runs its jobs on the device it moved to.
#include "ipu/host_api/side_by_side_compile.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/host_api/pixel_job_test_fixture.h"
#include "ipu/host_api/precompiled_graph_saver.h"

namespace host_api_testing {
namespace {

using post_processing_testing::BlurKernel;
using post_processing_testing::Kernel;

// Every file under `dir` (its path below `dir`) with its bytes.
std::map<std::string, std::string> FilesUnder(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[std::filesystem::relative(entry.path(), dir).string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

class SideBySideCompileTest : public PixelJobTest {
 protected:
  void TearDown() override {
    DeleteJobs();
    for (UlxCompiledGraph* compiled : compiled_graphs_) UlxDeleteCompiledGraph(compiled);
    for (UlxGraph* graph : graphs_) UlxDeleteGraph(graph);
    PixelJobTest::TearDown();
  }

  // A graph of `text` between a DRAM input "__a" and a DRAM output "__b" of `image`'s size (the
  // test deletes it).
  UlxGraph* MakeGraph(const std::string& text, const Image& image) {
    UlxNode* nodes[] = {Node(ULX_TRANSFER_DRAM_INPUT, image.width, image.height),
                        Node(ULX_TRANSFER_DRAM_OUTPUT, image.width, image.height)};
    const char* names[] = {"__a", "__b"};
    UlxGraph* graph = nullptr;
    EXPECT_EQ(UlxOskelCreateGraph("g", text.c_str(), nodes, names, 2, &graph), ULX_SUCCESS);
    graphs_.push_back(graph);
    nodes_of_[graph] = {nodes[0], nodes[1]};
    return graph;
  }

  // The files UlxSaveCompiledGraph writes for `compiled`, saved under `name`. The saver lists the
  // transfer nodes in the order of their addresses: the graph file here has them in name order.
  std::map<std::string, std::string> Saved(const UlxCompiledGraph& compiled, const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "side_by_side" / name;
    std::filesystem::remove_all(dir);
    EXPECT_EQ(SaveCompiledGraph(dir.string(), "g.pcg", (dir / "binaries").string(), compiled), ULX_SUCCESS);
    std::map<std::string, std::string> files = FilesUnder(dir);
    precompiled_graph_proto::PrecompiledGraph graph;
    EXPECT_TRUE(graph.ParseFromString(files["g.pcg"]));
    auto* nodes = graph.mutable_transfer_nodes()->mutable_transfer_node();
    std::sort(nodes->begin(), nodes->end(),
              [](const precompiled_graph_proto::GraphTransferNode& a,
                 const precompiled_graph_proto::GraphTransferNode& b) { return a.parameter_name() < b.parameter_name(); });
    files["g.pcg"] = graph.SerializeAsString();
    return files;
  }

  std::vector<UlxGraph*> graphs_;
  std::map<UlxGraph*, std::vector<UlxNode*>> nodes_of_;  // input, output
  std::vector<UlxCompiledGraph*> compiled_graphs_;
};

// Three threads over six graphs (each pipeline twice, so that threads compile the same programs at
// once), one of them refused: each graph's status and saved files are those of its compile in turn,
// and each compiled graph computes its pipeline's pixels on the device the jobs run on.
TEST_F(SideBySideCompileTest, GraphsCompiledSideBySideEqualThoseCompiledInTurn) {
  struct Case {
    const char* name;
    std::string text;
    std::function<Image(const Image&)> reference;  // none for a graph that is refused
  };
  const Case cases[] = {
      {"copy", CopyKernel("copy", "__a", "__b"), [](const Image& in) { return Map(in, Copy); }},
      {"box blur then scale", BlurKernel("blur", "__a", "__t", 1) + ScaleKernel("scale", "__t", "__b"),
       [](const Image& in) { return Map(Map(in, Box), Scale); }},
      {"increment then scale", Kernel("inc", "__a", "__t") + ScaleKernel("scale", "__t", "__b"),
       [](const Image& in) { return Map(Map(in, Increment), Scale); }},
      {"output written by no program", Kernel("inc", "__a", "__t"), nullptr},
  };
  const Image input = Pattern(64, 32);
  const std::vector<UlxCompileOption> options = {IntOption(ULX_OPTION_USE_ASSEMBLER, 1)};
  std::vector<const Case*> order;
  std::vector<UlxGraph*> in_turn;
  std::vector<UlxGraph*> side_by_side;
  for (int copy = 0; copy < 2; ++copy) {
    for (const Case& c : cases) {
      if (copy == 1 && c.reference == nullptr) continue;
      order.push_back(&c);
      in_turn.push_back(MakeGraph(c.text, input));
      side_by_side.push_back(MakeGraph(c.text, input));
    }
  }
  std::vector<UlxCompiledGraph*> expected(in_turn.size(), nullptr);
  std::vector<UlxError> expected_statuses;
  UlxCompileGraphInfo info{device_.get(), nullptr, 0, options.data(), static_cast<int32_t>(options.size())};
  for (size_t i = 0; i < in_turn.size(); ++i) expected_statuses.push_back(UlxCompileGraph(in_turn[i], &info, &expected[i]));
  std::vector<UlxCompiledGraph*> got;
  SideBySideCompiler compiler(*ipu_, kIpuPath, 2, 2, 4, 3);
  const std::vector<UlxError> statuses = compiler.Compile(side_by_side, options, device_.get(), &got);
  for (UlxCompiledGraph* compiled : expected) {
    if (compiled != nullptr) compiled_graphs_.push_back(compiled);
  }
  for (UlxCompiledGraph* compiled : got) {
    if (compiled != nullptr) compiled_graphs_.push_back(compiled);
  }
  ASSERT_EQ(statuses.size(), order.size());
  ASSERT_EQ(got.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(std::string(order[i]->name) + ", graph " + std::to_string(i));
    EXPECT_EQ(statuses[i], expected_statuses[i]);
    if (order[i]->reference == nullptr) {
      EXPECT_EQ(statuses[i], ULX_INVALID_ARGUMENT);
      EXPECT_EQ(got[i], nullptr);
      continue;
    }
    ASSERT_EQ(statuses[i], ULX_SUCCESS);
    ASSERT_NE(got[i], nullptr);
    EXPECT_EQ(got[i]->device, device_.get());
    const std::map<std::string, std::string> saved = Saved(*got[i], "side_by_side_" + std::to_string(i));
    EXPECT_EQ(saved, Saved(*expected[i], "in_turn_" + std::to_string(i)));
    EXPECT_GT(saved.size(), 1u);  // the graph and at least one program binary
    out_pixels_ = input.width * input.height;
    UlxJob* job = JobOver(input, got[i], nodes_of_[side_by_side[i]][0], nodes_of_[side_by_side[i]][1]);
    ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
    ExpectPixels(order[i]->reference(input), TakeOutput(input.width, input.height));
  }
}

}  // namespace
}  // namespace host_api_testing
