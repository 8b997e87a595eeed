/*
 * Checks how node descriptions become UlxNode objects, how nodes and a pipeline text become a
 * UlxGraph with its DMA stages, and how WriteCompileTestConfig turns a graph and a compiled
 * application into a configuration text. ImageInfo and InternalInfo supply valid descriptions,
 * which the tests alter before they create nodes from them. Refused input shows in two ways: a
 * call returns ULX_INVALID_ARGUMENT and gives no graph, or a fatal check ends the process, and
 * then a death test compares standard error with the pattern that Fatal builds. Nodes belong to
 * the test and not to the graph, so a graph is deleted first and its nodes afterwards.
 */
#include "ipu/host_api/graph.h"

#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "ipu/compiler/mapping/compiled_application.h"
#include "ipu/host_api/node.h"

#include "platform/temp_folder.h"
namespace {

// The standard-error line of a fatal message `text` logged in `file` (".cc" left out).
std::string Fatal(const std::string& file, const std::string& text) {
  // ExactRegex escapes the text for a whole-string match. Its first and last characters are cut
  // off below, because the text has to stand between the log prefix and the newline.
  const std::string exact = base_testing::ExactRegex(text);
  // The line number in the prefix is matched as any digits, so edits to the tested sources don't
  // break the death tests. The newline follows the text directly, so a blank at the end of an
  // expected text counts.
  return "native : " + file + "\\.cc:[0-9]+ " + exact.substr(1, exact.size() - 2) + "\n";
}

// A DRAM input of 32x8 uint16 pixels with the origin at (-1, 2).
UlxTransferNodeInfo ImageInfo(int32_t mode) {
  // The defaults come first because they fill the fields that are not set here. They give four
  // dimensions of extent 0, a shape that UlxCreateTransferNode refuses, so the two dimensions set
  // below are what makes the description valid.
  UlxTransferNodeInfo info;
  UlxDefaultCreateTransferNodeInfo(&info);
  info.transfer_mode = mode;
  info.type.shape.dimensions = 2;
  info.type.shape.dim[0] = UlxDimension{ULX_ACTUAL_SIZE, 32, -1};
  info.type.shape.dim[1] = UlxDimension{ULX_ACTUAL_SIZE, 8, 2};
  return info;
}

// Failure is recorded with EXPECT_EQ and not ASSERT_EQ, since a function that returns a value
// can't use the latter; the caller then gets the null pointer and the test goes on.
UlxNode* MakeNode(const UlxTransferNodeInfo& info) {
  UlxNode* node = nullptr;
  EXPECT_EQ(UlxCreateTransferNode(&info, &node), ULX_SUCCESS);
  return node;
}

// Fills every dimension and not just the first `dimensions`, so a test can ask for a count that is
// refused, such as 3, without leaving extents of zero. The padding values 3, 7 and 4 differ so
// that a mix-up of the three fields would show.
UlxInternalNodeInfo InternalInfo(uint32_t dimensions) {
  UlxInternalNodeInfo info{};
  info.shape.dimensions = dimensions;
  for (UlxDimension& dim : info.shape.dim) dim = UlxDimension{ULX_MAX_SIZE, 16, 0};
  info.padding_method = 3;
  info.padding_value = 7;
  info.padding_period = 4;
  return info;
}

TEST(NodeTest, DefaultDescription) {
  UlxTransferNodeInfo info;
  // The pattern makes a field that the call forgets to set visible; on zeroed memory the many
  // expected zeros would pass by chance.
  std::memset(&info, 0x5a, sizeof(info));
  ASSERT_EQ(UlxDefaultCreateTransferNodeInfo(&info), ULX_SUCCESS);
  EXPECT_EQ(info.transfer_mode, ULX_TRANSFER_DRAM_INPUT);
  EXPECT_EQ(info.type.shape.dimensions, 4u);
  for (const UlxDimension& dim : info.type.shape.dim) {
    EXPECT_EQ(dim.kind, ULX_ACTUAL_SIZE);
    EXPECT_EQ(dim.extent, 0u);
    EXPECT_EQ(dim.min, 0);
  }
  EXPECT_EQ(info.type.element_type, ULX_UINT16);
  EXPECT_EQ(info.storage_element_type, ULX_UINT16);
  EXPECT_EQ(info.layout, 0);
  EXPECT_EQ(info.conversion, ULX_CONVERT_NONE);
  EXPECT_EQ(info.padding_method + info.padding_value + info.padding_period, 0);
  EXPECT_EQ(info.mipi_link_id + info.mipi_virtual_channel_id + info.mipi_data_type, 0);
  EXPECT_EQ(info.stripe_width + info.dma_stripe_height, 0);
  EXPECT_EQ(info.transfer_node_overrides.skip_configure_linebuffer, 0);
  EXPECT_EQ(info.transfer_node_overrides.skip_configure_dma, 0);
  EXPECT_EQ(info.transfer_node_overrides.has_linebuffer_num_consumers, 0);
  // The count is -1 while has_linebuffer_num_consumers is 0, so the default can't be taken for a
  // real number of consumers.
  EXPECT_EQ(info.transfer_node_overrides.linebuffer_num_consumers, -1);
}

// The same full description goes through the four modes. The mode decides kind and transfer type,
// and the MIPI ids are kept for the two MIPI modes but come back as 0 for DRAM; the other fields
// checked don't depend on the mode.
TEST(NodeTest, TransferModesAndMipiIds) {
  struct Row {
    int32_t mode;
    int32_t kind;
    int32_t transfer_type;
    bool keeps_mipi;
  };
  const Row rows[] = {
      {ULX_TRANSFER_DRAM_INPUT, UlxNode::kTransferDram, UlxNode::kTransferRead, false},
      {ULX_TRANSFER_DRAM_OUTPUT, UlxNode::kTransferDram, UlxNode::kTransferWrite, false},
      {ULX_TRANSFER_MIPI_INPUT, UlxNode::kTransferMipi, UlxNode::kTransferRead, true},
      {ULX_TRANSFER_MIPI_OUTPUT, UlxNode::kTransferMipi, UlxNode::kTransferWrite, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    UlxTransferNodeInfo info = ImageInfo(row.mode);
    info.mipi_link_id = 2;
    info.mipi_virtual_channel_id = 3;
    info.mipi_data_type = 0x2b;
    // The storage type may be a 10-bit one although the element type stays ULX_UINT16;
    // RefusedDescriptions shows that ULX_UINT10 as the element type is fatal.
    info.storage_element_type = ULX_UINT10;
    info.layout = ULX_LAYOUT_RAW10;
    info.conversion = ULX_CONVERT_LOWBITS;
    info.padding_method = 3;
    info.padding_period = 5;
    info.stripe_width = 16;
    info.dma_stripe_height = 4;
    info.transfer_node_overrides = UlxTransferNodeOverrides{1, 0, 1, 2};
    UlxNode* node = MakeNode(info);
    EXPECT_EQ(node->kind(), row.kind);
    EXPECT_EQ(node->transfer_type(), row.transfer_type);
    EXPECT_TRUE(node->IsTransferNode());
    EXPECT_EQ(node->mipi_link_id_, row.keeps_mipi ? 2 : 0);
    EXPECT_EQ(node->mipi_virtual_channel_id_, row.keeps_mipi ? 3 : 0);
    EXPECT_EQ(node->mipi_data_type_, row.keeps_mipi ? 0x2b : 0);
    EXPECT_EQ(node->conversion(), ULX_CONVERT_LOWBITS);
    EXPECT_EQ(node->storage_element_type_, ULX_UINT10);
    EXPECT_EQ(node->layout_, ULX_LAYOUT_RAW10);
    EXPECT_EQ(node->padding_method_, 3);
    EXPECT_EQ(node->padding_period_, 5);
    EXPECT_EQ(node->stripe_width_, 16);
    EXPECT_EQ(node->dma_stripe_height_, 4);
    EXPECT_FALSE(node->gather_mode());
    EXPECT_FALSE(node->gather_channel_info_.present);
    // The last of the four override values is the consumer count, so 2 replaces the default of -1.
    EXPECT_EQ(node->transfer_node_overrides().linebuffer_num_consumers, 2);
    // A negative origin is legal and keeps its sign in the node.
    EXPECT_EQ(node->type_.shape.dim[0].min, -1);
    UlxDeleteNode(node);
  }
  // Deleting null succeeds, which lets cleanup code run without knowing whether a creation worked.
  EXPECT_EQ(UlxDeleteNode(nullptr), ULX_SUCCESS);
}

TEST(NodeTest, GatherTypes) {
  // These are the two gather types that are accepted; RefusedDescriptions tries 2, the next value.
  for (int32_t type : {0, 1}) {
    const UlxTransferNodeInfo info = ImageInfo(ULX_TRANSFER_DRAM_INPUT);
    // The sizes and the FIFO id are all different, so a swap of width, height or id between
    // description and node would fail a check below.
    const UlxGatherInfo gather{type, 8, 6, 3};
    UlxNode* node = nullptr;
    ASSERT_EQ(UlxCreateTransferNodeWithGatherInfo(&info, &gather, &node), ULX_SUCCESS);
    EXPECT_TRUE(node->gather_mode());
    EXPECT_EQ(node->gather_channel_info_.type, type);
    EXPECT_EQ(node->gather_channel_info_.block_width, 8);
    EXPECT_EQ(node->gather_channel_info_.block_height, 6);
    EXPECT_EQ(node->gather_channel_info_.fifo_id, 3);
    UlxDeleteNode(node);
  }
}

// An internal node takes just shape and padding from its description. Its element type and
// transfer type read as 0, and asking for the transfer type is allowed, unlike asking for the
// overrides, which RefusedDescriptions shows to be fatal.
TEST(NodeTest, InternalNodeShape) {
  const UlxInternalNodeInfo info = InternalInfo(2);
  UlxNode* node = nullptr;
  ASSERT_EQ(UlxCreateInternalNode(&info, &node), ULX_SUCCESS);
  EXPECT_EQ(node->kind(), UlxNode::kInternal);
  EXPECT_FALSE(node->IsTransferNode());
  EXPECT_EQ(node->type_.shape.dimensions, 2u);
  EXPECT_EQ(node->type_.shape.dim[1].extent, 16u);
  EXPECT_EQ(node->type_.element_type, 0);
  EXPECT_EQ(node->padding_method_, 3);
  EXPECT_EQ(node->padding_value_, 7);
  EXPECT_EQ(node->padding_period_, 4);
  EXPECT_EQ(node->transfer_type(), 0);
  UlxDeleteNode(node);
}

// A row starts from a valid DRAM input and spoils it, so the check that fires is the one for that
// change. The refused call runs in a child process, so `node` stays null in this process and there
// is nothing to delete after it.
TEST(NodeDeathTest, RefusedDescriptions) {
  struct Row {
    const char* what;
    void (*change)(UlxTransferNodeInfo*);
    const char* file;
    const char* text;
  };
  // The first row puts the whole default description back, and its zero extents are what is
  // refused. The other rows change one field: padding method 4, for example, lies just past method
  // 3, which TransferModesAndMipiIds uses with success.
  const Row rows[] = {
      {"default shape", [](UlxTransferNodeInfo* info) { UlxDefaultCreateTransferNodeInfo(info); }, "api_common",
       "Check failed: false extent=0"},
      {"mode 4", [](UlxTransferNodeInfo* info) { info->transfer_mode = 4; }, "node", "Check failed: false "},
      {"conversion 2", [](UlxTransferNodeInfo* info) { info->conversion = 2; }, "node", "Check failed: false "},
      {"padding 4", [](UlxTransferNodeInfo* info) { info->padding_method = 4; }, "node", "Check failed: false "},
      {"stripe -1", [](UlxTransferNodeInfo* info) { info->dma_stripe_height = -1; }, "node",
       "Check failed: info->dma_stripe_height >= 0 "},
      {"storage", [](UlxTransferNodeInfo* info) { info->layout = ULX_LAYOUT_UNSUPPORTED; }, "node",
       "Check failed: false "},
      {"kernel storage type", [](UlxTransferNodeInfo* info) { info->type.element_type = ULX_UINT10; }, "api_common",
       "Check failed: false "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    UlxTransferNodeInfo info = ImageInfo(ULX_TRANSFER_DRAM_INPUT);
    row.change(&info);
    UlxNode* node = nullptr;
    EXPECT_DEATH(UlxCreateTransferNode(&info, &node), Fatal(row.file, row.text));
  }
  EXPECT_DEATH(UlxDefaultCreateTransferNodeInfo(nullptr), Fatal("node", "Check failed: info != nullptr "));
  UlxNode* node = nullptr;
  EXPECT_DEATH(UlxCreateTransferNode(nullptr, &node), Fatal("node", "Check failed: info != nullptr "));

  const UlxTransferNodeInfo info = ImageInfo(ULX_TRANSFER_DRAM_INPUT);
  const UlxGatherInfo gather{2, 4, 4, 0};
  EXPECT_DEATH(UlxCreateTransferNodeWithGatherInfo(&info, &gather, &node),
               Fatal("node", "Check failed: false gather_info->type is not a valid enum!"));

  // Three dimensions are too many for an internal node, although a transfer node may have them, as
  // the read node of ConfigFixture does.
  const UlxInternalNodeInfo three = InternalInfo(3);
  EXPECT_DEATH(UlxCreateInternalNode(&three, &node), Fatal("api_common", "Check failed: false shape_to_check.dimensions=3"));
  UlxInternalNodeInfo padding = InternalInfo(2);
  padding.padding_method = 4;
  EXPECT_DEATH(UlxCreateInternalNode(&padding, &node), Fatal("node", "Check failed: false "));
  EXPECT_DEATH(UlxCreateInternalNode(nullptr, &node), Fatal("node", "Check failed: info != nullptr "));

  const UlxInternalNodeInfo internal_info = InternalInfo(2);
  // This node has to be created in the test process itself, because the call under test is a
  // method of an existing node.
  ASSERT_EQ(UlxCreateInternalNode(&internal_info, &node), ULX_SUCCESS);
  EXPECT_DEATH(node->transfer_node_overrides(),
               Fatal("node", "Check failed: kind_ != kInternal UlxNode::transfer_node_overrides() is invalid data "
                             "for InternalNodes"));
  UlxDeleteNode(node);
}

// A compute stage "blur" reading __in and the constants __k and writing __out.
constexpr char kBlur[] =
    "[blur]\n!visa\n"
    ".buffer __in IN[0].b16 1/1:1/1 [-1..1][-1..1][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __k CONST[2].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] 0 4 16\n"
    "mov t1 <- 1;\n";

// Owns the nodes that its tests create. They are deleted after the test body, and so after the
// graphs that the body deletes or holds as locals, which keeps a graph from holding pointers to
// deleted nodes.
class GraphTest : public ::testing::Test {
 protected:
  // The capture has to be in place before a test logs, since TakeLogLines reads from it.
  void SetUp() override { base_testing::InstallAndroidLogCapture(); }
  void TearDown() override {
    for (UlxNode* node : nodes_) UlxDeleteNode(node);
  }
  UlxNode* Node(const UlxTransferNodeInfo& info) {
    nodes_.push_back(MakeNode(info));
    return nodes_.back();
  }
  UlxNode* Internal() {
    const UlxInternalNodeInfo info = InternalInfo(2);
    UlxNode* node = nullptr;
    // The pointer is recorded even if this fails; TearDown can pass a null to UlxDeleteNode.
    EXPECT_EQ(UlxCreateInternalNode(&info, &node), ULX_SUCCESS);
    nodes_.push_back(node);
    return node;
  }
  std::vector<UlxNode*> nodes_;
};

// The counter moves on for a graph with a name of its own too. If the first graph is "graph7",
// "mine" uses up 8 and the third is "graph9". The start is read from the first name because
// earlier tests in the same process may have made graphs.
TEST_F(GraphTest, NamesFromTheCounter) {
  UlxGraph* first = nullptr;
  ASSERT_EQ(UlxOskelCreateGraphHack(nullptr, nullptr, nullptr, 0, &first), ULX_SUCCESS);
  EXPECT_EQ(host_api_testing::TakeLogLines(host_api_testing::kLogInfo, "graph.cc"),
            std::vector<std::string>{"UlxOskelCreateGraphHack is deprecated; use UlxOskelCreateGraph instead"});
  // This must hold before the number is read: std::stoi throws when the rest of the name doesn't
  // start with a number.
  ASSERT_EQ(first->name().compare(0, 5, "graph"), 0);
  const int number = std::stoi(first->name().substr(5));
  UlxGraph* named = nullptr;
  ASSERT_EQ(UlxOskelCreateGraph("mine", nullptr, nullptr, nullptr, 0, &named), ULX_SUCCESS);
  EXPECT_EQ(named->name(), "mine");
  UlxGraph* third = nullptr;
  ASSERT_EQ(UlxOskelCreateGraph(nullptr, nullptr, nullptr, nullptr, 0, &third), ULX_SUCCESS);
  EXPECT_EQ(third->name(), "graph" + std::to_string(number + 2));
  EXPECT_TRUE(third->pipeline()->stages().empty());
  for (UlxGraph* graph : {first, named, third}) EXPECT_EQ(UlxDeleteGraph(graph), ULX_SUCCESS);
  EXPECT_EQ(UlxDeleteGraph(nullptr), ULX_SUCCESS);
}

// The two transfer nodes differ in direction, storage type, striping, gathering and configuration,
// so a setting that reached the wrong stage would be noticed.
TEST_F(GraphTest, DmaStagesPerTransferNode) {
  UlxTransferNodeInfo in_info = ImageInfo(ULX_TRANSFER_DRAM_INPUT);
  in_info.storage_element_type = ULX_UINT8;
  in_info.dma_stripe_height = 4;
  in_info.transfer_node_overrides.skip_configure_dma = 1;
  UlxTransferNodeInfo out_info = ImageInfo(ULX_TRANSFER_MIPI_OUTPUT);
  out_info.storage_element_type = ULX_UINT10;
  out_info.layout = ULX_LAYOUT_RAW10;
  out_info.mipi_link_id = 1;
  out_info.stripe_width = 8;
  const UlxGatherInfo gather{1, 8, 2, 1};
  UlxNode* in = nullptr;
  // Node() has no gather parameter, so this node is created directly and then has to be added to
  // nodes_ by hand to be deleted.
  ASSERT_EQ(UlxCreateTransferNodeWithGatherInfo(&in_info, &gather, &in), ULX_SUCCESS);
  nodes_.push_back(in);
  UlxNode* out = Node(out_info);
  UlxNode* internal = Internal();
  UlxNode* replaced = Internal();
  // Two internal nodes share the name "__tmp". The later one in the array takes the place of the
  // earlier, so the graph ends up with one entry, which points to `internal`.
  UlxNode* nodes[] = {in, out, replaced, internal};
  const char* names[] = {"__in", "__out", "__tmp", "__tmp"};
  UlxGraph* graph = nullptr;
  ASSERT_EQ(UlxOskelCreateGraph("blur", kBlur, nodes, names, 4, &graph), ULX_SUCCESS);

  ASSERT_EQ(graph->internal_nodes().size(), 1u);
  EXPECT_EQ(graph->internal_nodes().at("__tmp"), internal);
  ASSERT_EQ(graph->transfer_nodes().size(), 2u);
  // Entries are found by node pointer. The stage name is a prefix for the direction followed
  // directly by the parameter name, so "__in" gives "__ulx_internal_node_in__in", while the
  // parameter name is kept unchanged beside it.
  const TransferNodeEntry& in_entry = graph->transfer_nodes().at(in);
  EXPECT_EQ(in_entry.pipeline_node_name, "__ulx_internal_node_in__in");
  EXPECT_EQ(in_entry.parameter_name, "__in");
  EXPECT_EQ(in_entry.stripe_width, 0);
  EXPECT_EQ(in_entry.type.shape.dim[0].extent, 32u);
  EXPECT_EQ(graph->transfer_nodes().at(out).pipeline_node_name, "__ulx_internal_node_out__out");
  // The output has stripe width 8 while the input has 0, so the graph counts as striped without
  // every node having a stripe width. NullTextHasOnlyTransferStages covers a graph without
  // striping.
  EXPECT_TRUE(graph->HasStripedTransferNode());

  // The compute stage, the two transfer stages in node order, then the preload of the constants.
  const std::vector<PipelineStage*>& stages = graph->pipeline()->stages();
  // The stages are indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(stages.size(), 4u);
  EXPECT_TRUE(stages[0]->IsComputeStage());
  // A read feeds the pipeline, so the parameter is the output of the operation and its input name
  // stays empty. The write stage below has it the other way round.
  const DmaOperation* read = stages[1]->dma_operation();
  EXPECT_EQ(read->name, "__ulx_internal_node_in__in");
  EXPECT_EQ(read->output_name, "__in");
  EXPECT_EQ(read->input_name, "");
  // `buffer` follows the element type that the kernel sees, 16 bits, and `ipu_buffer` follows the
  // storage type, here 8 bits. Both have the extents of the node's shape.
  EXPECT_EQ(read->buffer->width_, 32);
  EXPECT_EQ(read->buffer->height_, 8);
  EXPECT_EQ(read->buffer->bits_per_component_, 16);
  EXPECT_EQ(read->buffer->numeric_type_, BUFFER_NUMERIC_TYPE_UINT);
  EXPECT_EQ(read->ipu_buffer->bits_per_component_, 8);
  EXPECT_EQ(read->ipu_buffer->encoding_, BUFFER_ENCODING_FLAT);
  EXPECT_EQ(read->ipu_buffer->width_, 32);
  EXPECT_EQ(read->origin_x, -1);
  EXPECT_EQ(read->origin_y, 2);
  EXPECT_EQ(read->num_dimensions, 2);
  EXPECT_EQ(read->dma_stripe_height, 4);
  EXPECT_TRUE(read->skip_configure);
  EXPECT_TRUE(read->gather_mode);
  EXPECT_EQ(read->gather_channel_info.type, 1);
  EXPECT_EQ(read->gather_channel_info.block_width, 8);
  EXPECT_FALSE(stages[1]->IsMipiDmaStage());

  const DmaOperation* write = stages[2]->dma_operation();
  EXPECT_EQ(write->name, "__ulx_internal_node_out__out");
  EXPECT_EQ(write->input_name, "__out");
  EXPECT_EQ(write->output_name, "");
  EXPECT_EQ(write->ipu_buffer->bits_per_component_, 10);
  EXPECT_EQ(write->ipu_buffer->encoding_, BUFFER_ENCODING_RAW10);
  EXPECT_EQ(write->ipu_buffer->numeric_type_, BUFFER_NUMERIC_TYPE_UINT);
  // RAW10 packs four pixels into five bytes: 32 pixels need 40 bytes against 64 at 16 bits, before
  // any alignment of the rows.
  EXPECT_LT(write->ipu_buffer->row_stride_in_bytes_, write->buffer->row_stride_in_bytes_);
  EXPECT_FALSE(write->skip_configure);
  EXPECT_FALSE(write->gather_mode);
  EXPECT_TRUE(stages[2]->IsMipiDmaStage());
  // The interface index is the mipi_link_id of the node description.
  EXPECT_EQ(stages[2]->GetMipiInterfaceIndex(), 1);

  // No node was passed for "__k"; its stage comes from the CONST buffer in the text, and it has no
  // buffer yet at this point.
  EXPECT_EQ(stages[3]->dma_operation()->output_name, "__k");
  EXPECT_EQ(stages[3]->dma_operation()->buffer, nullptr);
  EXPECT_EQ(UlxDeleteGraph(graph), ULX_SUCCESS);
  // Nodes outlive the graph.
  EXPECT_EQ(in->kind(), UlxNode::kTransferDram);
}

// Without a text there are no compute stages and no constants to preload, so the transfer stages
// come first, in the order of the node array. Parameter names need no leading underscores.
TEST_F(GraphTest, NullTextHasOnlyTransferStages) {
  UlxNode* nodes[] = {Node(ImageInfo(ULX_TRANSFER_DRAM_INPUT)), Node(ImageInfo(ULX_TRANSFER_DRAM_OUTPUT))};
  const char* names[] = {"a", "b"};
  UlxGraph* graph = nullptr;
  ASSERT_EQ(UlxOskelCreateGraph("io", nullptr, nodes, names, 2, &graph), ULX_SUCCESS);
  const std::vector<PipelineStage*>& stages = graph->pipeline()->stages();
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0]->dma_operation()->name, "__ulx_internal_node_ina");
  EXPECT_EQ(stages[1]->dma_operation()->name, "__ulx_internal_node_outb");
  EXPECT_FALSE(graph->HasStripedTransferNode());
  UlxDeleteGraph(graph);
}

// The different names don't help: the graph keeps its transfer nodes by pointer, so one node can't
// stand for two parameters.
TEST_F(GraphTest, RefusedNodeArrays) {
  UlxNode* in = Node(ImageInfo(ULX_TRANSFER_DRAM_INPUT));
  UlxNode* twice[] = {in, in};
  const char* names[] = {"__in", "__in2"};
  UlxGraph* graph = nullptr;
  EXPECT_EQ(UlxOskelCreateGraph("twice", kBlur, twice, names, 2, &graph), ULX_INVALID_ARGUMENT);
  EXPECT_EQ(graph, nullptr);

  // Built without the API so that AddTransferNode can be given an internal node directly. The
  // refusal must leave both the node map and the pipeline as they were, with no half-added stage.
  UlxGraph direct("direct", std::make_unique<Pipeline>());
  EXPECT_EQ(direct.AddTransferNode(Internal(), "x", "x"), ULX_INVALID_ARGUMENT);
  EXPECT_TRUE(direct.transfer_nodes().empty());
  EXPECT_TRUE(direct.pipeline()->stages().empty());
}

TEST_F(GraphTest, UnreadableTextGivesNoGraph) {
  // Empties the captured error lines first, so that the count of one below covers just this call.
  host_api_testing::TakeLogLines(host_api_testing::kLogError);
  UlxGraph* graph = nullptr;
  EXPECT_EQ(UlxOskelCreateGraph("bad", "[k]\n!visa\nnot an instruction;\n", nullptr, nullptr, 0, &graph),
            ULX_INVALID_ARGUMENT);
  EXPECT_EQ(graph, nullptr);
  const std::vector<std::string> lines = host_api_testing::TakeLogLines(host_api_testing::kLogError, "graph.cc");
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests for a prefix. What follows is the parser's own message, which this
  // test leaves open apart from the closing quote.
  EXPECT_EQ(lines[0].rfind("UlxOskelCreateGraph: couldn't parse pipeline from string,error='Line ", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[0].back(), '\'');
}

TEST(GraphDeathTest, TransferShapeChecks) {
  // The node is filled in by hand because UlxCreateTransferNode would refuse some of these values
  // before CreateTransferDmaOperation saw them. Each step repairs the previous fault before it
  // adds the next, so the checks are reached one after another.
  UlxNode node;
  node.kind_ = UlxNode::kTransferDram;
  node.type_.element_type = ULX_UINT16;
  node.storage_element_type_ = ULX_UINT16;
  node.type_.shape.dimensions = 0;
  EXPECT_DEATH(CreateTransferDmaOperation(node, "n", "p"), Fatal("graph", "Check failed: dimensions > ULX_DIM_FIRST "));
  node.type_.shape.dimensions = 1;
  node.type_.shape.dim[0] = UlxDimension{ULX_MAX_SIZE, 4, 0};
  EXPECT_DEATH(CreateTransferDmaOperation(node, "n", "p"),
               Fatal("graph", "Check failed: ULX_ACTUAL_SIZE == shape.dim[i].kind "));
  // The origin is a 64-bit value in the node but has to fit 32 bits in the operation; 2 to the
  // power of 40 does not.
  node.type_.shape.dim[0] = UlxDimension{ULX_ACTUAL_SIZE, 4, int64_t{1} << 40};
  EXPECT_DEATH(CreateTransferDmaOperation(node, "n", "p"), "does not fit 32 bits");
  // The shape is valid from here on, which leaves the conversion as the sole reason to stop.
  node.type_.shape.dim[0].min = 0;
  node.conversion_ = 2;
  EXPECT_DEATH(CreateTransferDmaOperation(node, "n", "p"),
               Fatal("graph", "Check failed: transfer_node->conversion() == ULX_CONVERT_NONE || "
                              "transfer_node->conversion() == ULX_CONVERT_LOWBITS "));
}

namespace compile_test_config {

// A file that can't be opened gives an empty string, so a configuration that was never written
// fails the comparison in the test.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TempDir() {
  // mkdtemp replaces the six X in place, so it needs a writable buffer. The string owns that
  // buffer, and the result is copied into the returned string before it goes away.
  std::string pattern_path = platform_testing::TempPath("compile_test_config_XXXXXX");
  char* pattern = pattern_path.data();
  return mkdtemp(pattern);
}

// A read node of 64 x 48 x 3 int8 at (2, 5), a write node of 32 x 16 float16, two internal nodes,
// and an application with a 2-D uint16 blob, an ".ipu_params" blob and one without dimensions.
struct ConfigFixture {
  // The name is passed in because it decides both the file name and the names inside the
  // configuration; an empty one makes the writer use "pipeline".
  ConfigFixture(const std::string& pipeline_name) {
    auto pipeline = std::make_unique<Pipeline>();
    pipeline->set_name(pipeline_name);
    graph = std::make_unique<UlxGraph>("g", std::move(pipeline));
    UlxTransferNodeInfo in_info = ImageInfo(ULX_TRANSFER_DRAM_INPUT);
    in_info.type.shape.dimensions = 3;
    in_info.type.shape.dim[0] = UlxDimension{ULX_ACTUAL_SIZE, 64, 2};
    in_info.type.shape.dim[1] = UlxDimension{ULX_ACTUAL_SIZE, 48, 5};
    in_info.type.shape.dim[2] = UlxDimension{ULX_ACTUAL_SIZE, 3, 0};
    in_info.type.element_type = ULX_INT8;
    in_info.storage_element_type = ULX_INT8;
    UlxTransferNodeInfo out_info = ImageInfo(ULX_TRANSFER_DRAM_OUTPUT);
    // Half floats have no integer description in the configuration: TheConfigurationLineByLine
    // expects 0 bits and an empty numeric type for this node. Its extents and origin stay those of
    // ImageInfo, 32 x 8 at (-1, 2).
    out_info.type.element_type = ULX_FLOAT16;
    out_info.storage_element_type = ULX_FLOAT16;
    out_info.stripe_width = 16;
    in = MakeNode(in_info);
    out = MakeNode(out_info);
    EXPECT_EQ(graph->AddTransferNode(in, "__ulx_internal_node_inimg", "img"), ULX_SUCCESS);
    EXPECT_EQ(graph->AddTransferNode(out, "__ulx_internal_node_outres", "res"), ULX_SUCCESS);
    UlxInternalNodeInfo constant = InternalInfo(2);
    constant.padding_method = 1;
    constant.padding_value = 7;
    // Moves the padding region: with extent 16 and inclusive bounds, x runs from 4 to 4 + 16 - 1 =
    // 19.
    constant.shape.dim[0].min = 4;
    UlxInternalNodeInfo periodic = InternalInfo(2);
    periodic.padding_method = 2;
    EXPECT_EQ(UlxCreateInternalNode(&constant, &internal_a), ULX_SUCCESS);
    EXPECT_EQ(UlxCreateInternalNode(&periodic, &internal_b), ULX_SUCCESS);
    // Added in reverse order on purpose for the comparison: the configuration lists "tmp_a" before
    // "tmp_b", by name and not by order of addition.
    graph->AddInternalNode("tmp_b", internal_b);
    graph->AddInternalNode("tmp_a", internal_a);
    // This is the one blob that the configuration shows, as a preloaded input of 10 x 3 under its
    // first name, "lut.data". The two blobs after it are left out, one for its ".ipu_params" name
    // and the other for having no dimensions.
    auto* lut = new mapping::DataBlob("lut.data", "lut");
    lut->set_data_type(common::software::DATA_TYPE_UINT16);
    lut->SetDimensions(2);
    lut->SetExtent(0, 10);
    lut->SetExtent(1, 3);
    application.AddDataBlob(lut);
    auto* params = new mapping::DataBlob("k.ipu_params", "params");
    params->SetDimensions(1);
    params->SetExtent(0, 4);
    application.AddDataBlob(params);
    application.AddDataBlob(new mapping::DataBlob("scalar", "s"));
  }
  ~ConfigFixture() {
    // The graph has to go before the nodes it points to. Left to the member destructors, it would
    // be destroyed after this body, when the nodes are already deleted.
    graph.reset();
    for (UlxNode* node : {in, out, internal_a, internal_b}) UlxDeleteNode(node);
  }

  std::unique_ptr<UlxGraph> graph;
  UlxNode* in = nullptr;
  UlxNode* out = nullptr;
  UlxNode* internal_a = nullptr;
  UlxNode* internal_b = nullptr;
  mapping::CompiledApplication application{0};
};

TEST(CompileTestConfigTest, TheConfigurationLineByLine) {
  ConfigFixture f("blur");
  const std::string dir = TempDir();
  WriteCompileTestConfig(*f.graph, dir, f.application);
  // The third dimension becomes `components`; the write node has two dimensions and gets 1.
  const std::string in_block =
      "    input_parameter: {\n"
      "      name: \"img\"\n"
      "      width: 64\n"
      "      height: 48\n"
      "      origin_x: 2\n"
      "      origin_y: 5\n"
      "      components: 3\n"
      "      bits_per_component: 8\n"
      "      numeric_type: Integer\n"
      "      stripe_width: 0\n"
      "    }\n";
  const std::string out_block =
      "    output_parameter: {\n"
      "      name: \"res\"\n"
      "      width: 32\n"
      "      height: 8\n"
      "      origin_x: -1\n"
      "      origin_y: 2\n"
      "      components: 1\n"
      "      bits_per_component: 0\n"
      "      numeric_type: \n"
      "      stripe_width: 16\n"
      "    }\n";
  // Transfer nodes are listed by address, which depends on the allocator, so the order of the two
  // blocks is worked out from the pointers. The input sets name the read node and the blob, and
  // just the "original" set adds a golden file for the write node.
  const std::string expected =
      "test: {\n"
      "  name: \"blur\"\n"
      "  pipeline: {\n"
      "    isa_filename: \"./blur.init.visa\"\n" +
      (f.in < f.out ? in_block + out_block : out_block + in_block) +
      "    input_parameter: {\n"
      "      name:\"lut.data\"\n"
      "      width: 10\n"
      "      height: 3\n"
      "      bits_per_component: 16\n"
      "      numeric_type: Unsigned\n"
      "      preload: 1\n"
      "    }\n"
      "    image_border_padding_config: {\n"
      "      global_parameter: { method: PERIODIC value_or_period: 1 }\n"
      "      location: PAD_IN_INPUT_BUFFER_ONLY\n"
      "      buffer_parameters: {\n"
      "        buffer_name: \"tmp_a\"\n"
      "        method: CONSTANT\n"
      "        value_or_period: 7\n"
      "        padding_region: {\n"
      "          x_min: 4\n"
      "          y_min: 0\n"
      "          x_max: 19\n"
      "          y_max: 15\n"
      "        }\n"
      "      }\n"
      "      buffer_parameters: {\n"
      "        buffer_name: \"tmp_b\"\n"
      "        method: PERIODIC\n"
      "        value_or_period: 1\n"
      "        padding_region: {\n"
      "          x_min: 0\n"
      "          y_min: 0\n"
      "          x_max: 15\n"
      "          y_max: 15\n"
      "        }\n"
      "      }\n"
      "    }\n"
      "  }\n"
      "  input_set: {\n"
      "    name: \"test_pattern\"\n"
      "    input: {\n"
      "      name: \"img\"\n"
      "      pattern: ShadedCheckerboard\n"
      "    }\n"
      "    input: {\n"
      "      name:\"lut.data\"\n"
      "      pattern: Gradient\n"
      "    }\n"
      "  }\n"
      "  input_set: {\n"
      "    name: \"original\"\n"
      "    input: {\n"
      "      name: \"img\"\n"
      "      filename: \"./img.tmp\"\n"
      "    }\n"
      "    input: {\n"
      "      name:\"lut.data\"\n"
      "      filename: \"./lut.data.tmp\"\n"
      "    }\n"
      "    golden: {\n"
      "      name: \"res\"\n"
      "      filename: \"./res.tmp\"\n"
      "    }\n"
      "  }\n"
      "  compiler_option: { name: \"use_late_bound_pipeline_symbols\" value: \"1\" }\n"
      "}\n";
  EXPECT_EQ(ReadFile(dir + "/blur.cfg"), expected);
}

TEST(CompileTestConfigTest, UnnamedPipelineAndStops) {
  // In this style the child process starts the program again and runs this test from its
  // beginning, so it makes its own fixture and directory before it reaches the call that has to
  // die.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ConfigFixture f("");
  const std::string dir = TempDir();
  WriteCompileTestConfig(*f.graph, dir, f.application);
  // The fallback name is used for the file as well as for the test name and the ISA file name in
  // the text.
  const std::string text = ReadFile(dir + "/pipeline.cfg");
  const std::string head = "test: {\n  name: \"pipeline\"\n  pipeline: {\n    isa_filename: \"./pipeline.init.visa\"\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // The directory doesn't exist, so the stream can't open the file; the message carries the full
  // path that was tried.
  EXPECT_DEATH(WriteCompileTestConfig(*f.graph, "/nonexistent/absent", f.application),
               Fatal("graph", "Check failed: os.good() /nonexistent/absent/pipeline.cfg"));
  // Set on the node itself, since UlxCreateInternalNode refuses method 4. The graph holds a
  // pointer to the node, so the writer sees the change although the node was added earlier.
  f.internal_a->padding_method_ = 4;
  EXPECT_DEATH(WriteCompileTestConfig(*f.graph, dir, f.application), Fatal("graph", "Unreachable code"));
}

}  // namespace compile_test_config
}  // namespace
