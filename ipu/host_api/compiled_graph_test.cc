/*
 * Fills compiled graphs and transfer nodes by hand and checks what the graph does with them, with
 * no device or DMA mapping involved. The fixture owns one graph and the nodes registered in it;
 * tests add line buffer names and configurations, then apply overrides, look nodes up or delete
 * the graph. Line buffer names lead to identifiers, and identifiers lead to configurations, in two
 * tables that are filled separately. Other tests cover the choice of outstanding requests by
 * terminal pair and the conversions to and from protocol buffers. Broken preconditions are fatal,
 * so death tests match the exact message.
 */
#include "ipu/host_api/compiled_graph.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace {

// Drops the first and last character of the exact pattern, its anchors, so that the log prefix can
// go in front: "^abc$" has 5 characters and substr(1, 3) leaves "abc". The source line is matched
// as any number, so moving code in compiled_graph.cc does not break the tests.
std::string Fatal(const std::string& text) {
  const std::string exact = base_testing::ExactRegex(text);
  return "native : compiled_graph\\.cc:[0-9]+ " + exact.substr(1, exact.size() - 2) + "\n";
}

using ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
using ulx_hal::DMA_CHANNEL_TERMINAL_INTERNAL;
using ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
using ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;
using ulx_hal::DMA_CHANNEL_TERMINAL_STP;

// A compiled graph over DRAM and MIPI transfer nodes (the nodes are the test's).
class CompiledGraphTest : public ::testing::Test {
 protected:
  CompiledGraphTest() : graph_(new UlxCompiledGraph("g")) {}
  // The graph goes first because its transfer_nodes table is keyed by the node pointers. A graph
  // still marked as preloaded is merely reset by this call, so a test that sets the mark must
  // clear it again.
  ~CompiledGraphTest() override {
    UlxDeleteCompiledGraph(graph_);
    for (UlxNode* node : nodes_) UlxDeleteNode(node);
  }
  // Creates a real node through the API and registers it in the graph under that pointer. The node
  // stays in nodes_ for deletion even if a test clears transfer_nodes.
  UlxNode* Node(int32_t mode, const std::string& parameter_name, const UlxTransferNodeOverrides& overrides) {
    UlxTransferNodeInfo info;
    // The defaults come first, as filling them in later would overwrite the fields set below.
    UlxDefaultCreateTransferNodeInfo(&info);
    info.transfer_mode = mode;
    info.type.shape.dimensions = 2;
    info.type.shape.dim[0] = UlxDimension{ULX_ACTUAL_SIZE, 32, 0};
    info.type.shape.dim[1] = UlxDimension{ULX_ACTUAL_SIZE, 8, 0};
    info.transfer_node_overrides = overrides;
    UlxNode* node = nullptr;
    EXPECT_EQ(UlxCreateTransferNode(&info, &node), ULX_SUCCESS);
    nodes_.push_back(node);
    CompiledGraphTransferNode& entry = graph_->transfer_nodes[node];
    entry.parameter_name = parameter_name;
    // The prefix is the same for inputs and outputs, and FindTransferNode() needs it: "b" is found
    // as "__ulx_internal_node_inb".
    entry.pipeline_node_name = "__ulx_internal_node_in" + parameter_name;
    entry.type = info.type;
    entry.transfer_node_overrides = overrides;
    return node;
  }
  // The width of 32 is a marker: TransferNodeOverrides reads it back to show that replacing the
  // consumer count leaves the rest of the configuration alone.
  LinebufferConfig Config(int32_t consumers) {
    LinebufferConfig config;
    config.num_consumers = consumers;
    config.image_width = 32;
    return config;
  }

  // Raw because it is created and deleted through the API; the destructor releases it.
  UlxCompiledGraph* graph_;
  std::vector<UlxNode*> nodes_;
};

// Values before anything is compiled or configured: -1 stands for a size not yet set, and the
// shape comparisons are unknown.
TEST_F(CompiledGraphTest, CreationValues) {
  EXPECT_EQ(graph_->name, "g");
  EXPECT_FALSE(graph_->is_preloaded);
  EXPECT_EQ(graph_->pcg_extent_comparison, ULX_PCG_UNKNOWN_DIMENSIONS);
  EXPECT_EQ(graph_->pcg_min_comparison, ULX_PCG_UNKNOWN_DIMENSIONS);
  EXPECT_EQ(graph_->device, nullptr);
  EXPECT_EQ(graph_->dma_transfer_region_width_words, -1);
  EXPECT_EQ(graph_->dma_transfer_sheet_height_rows, -1);
  EXPECT_EQ(graph_->dma_transfer_region_height_rows, -1);
  // A fresh transfer node already reads as a transfer from line buffer to DRAM, so its terminals
  // alone do not tell whether it was configured; the node id of -1 and the invalid stream id do
  // show the initial state.
  const CompiledGraphTransferNode node;
  EXPECT_EQ(node.dma_node_id, -1);
  EXPECT_EQ(node.source_terminal, DMA_CHANNEL_TERMINAL_LBP);
  EXPECT_EQ(node.destination_terminal, DMA_CHANNEL_TERMINAL_DRAM);
  EXPECT_EQ(node.mipi_stream.stream_id, MipiStreamInfo::INVALID_STREAM_ID);
  EXPECT_EQ(node.mipi_stream.segment_start, -1);
  EXPECT_EQ(node.mipi_stream.segments_per_row, -1);
}

// The external terminal is the DRAM or MIPI end: the source of a transfer to the IPU, the
// destination of one from it. The rows with the internal terminal are the two halves of a direct
// MIPI to DRAM transfer, and each half keeps its own direction.
TEST_F(CompiledGraphTest, DirectionAndExternalTerminal) {
  struct Row {
    int32_t source, destination, direction, external;
  };
  const Row rows[] = {
      {DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, CompiledGraphTransferNode::DMA_DIRECTION_TO_IPU,
       DMA_CHANNEL_TERMINAL_DRAM},
      {DMA_CHANNEL_TERMINAL_MIPI, DMA_CHANNEL_TERMINAL_INTERNAL, CompiledGraphTransferNode::DMA_DIRECTION_TO_IPU,
       DMA_CHANNEL_TERMINAL_MIPI},
      {DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_MIPI, CompiledGraphTransferNode::DMA_DIRECTION_FROM_IPU,
       DMA_CHANNEL_TERMINAL_MIPI},
      {DMA_CHANNEL_TERMINAL_INTERNAL, DMA_CHANNEL_TERMINAL_DRAM, CompiledGraphTransferNode::DMA_DIRECTION_FROM_IPU,
       DMA_CHANNEL_TERMINAL_DRAM},
  };
  for (const Row& row : rows) {
    CompiledGraphTransferNode node;
    node.source_terminal = row.source;
    node.destination_terminal = row.destination;
    EXPECT_EQ(node.direction(), row.direction) << row.source;
    EXPECT_EQ(node.external_terminal(), row.external) << row.source;
  }
}

TEST(DmaNocOutstandingTest, ByTerminalsAndMipiInputs) {
  DmaDescription dma;
  // 16, 3 and the fixed 1 all differ, so each expected value points to a single rule.
  dma.max_noc_outstanding = 16;
  dma.mipi_input_noc_outstanding = 3;
  struct Row {
    int32_t source, destination;
    bool has_mipi_input;
    int32_t expected;
  };
  // A line buffer source gets the maximum of 16, and a MIPI source gets 3 with or without the MIPI
  // input flag. DRAM to line buffer is the pair that depends on the flag: 16 without a MIPI input,
  // 1 with one.
  const Row rows[] = {
      {DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_DRAM, true, 16},
      {DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_MIPI, false, 16},
      {DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, false, 16},
      {DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, true, 1},
      {DMA_CHANNEL_TERMINAL_MIPI, DMA_CHANNEL_TERMINAL_LBP, false, 3},
      {DMA_CHANNEL_TERMINAL_MIPI, DMA_CHANNEL_TERMINAL_INTERNAL, true, 3},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(GetDmaNocOutstanding(dma, row.source, row.destination, row.has_mipi_input), row.expected)
        << row.source << " " << row.destination << " " << row.has_mipi_input;
  }
}

// Pairs outside the supported ones stop the program instead of falling back to some count. The
// messages print the terminals as numbers, so these texts also fix the values 0 for LBP, 1 for STP
// and 2 for DRAM.
TEST(DmaNocOutstandingDeathTest, OtherTerminalPairs) {
  const DmaDescription dma;
  EXPECT_DEATH(GetDmaNocOutstanding(dma, DMA_CHANNEL_TERMINAL_STP, DMA_CHANNEL_TERMINAL_LBP, false),
               Fatal("Unimplemented code Invalid/unimplemented src/dest values; src = 1 dest = 0"));
  EXPECT_DEATH(GetDmaNocOutstanding(dma, DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_DRAM, false),
               Fatal("Unimplemented code Invalid/unimplemented src/dest values; src = 2 dest = 2"));
}

TEST_F(CompiledGraphTest, LinebufferTables) {
  // Added in reverse order, so that finding {0, 5} at the front proves the sorting: pool 0 comes
  // before pool 1 although line buffer 5 is greater than 2.
  graph_->AddLinebufferConfig({1, 2}, Config(3));
  graph_->AddLinebufferConfig({0, 5}, Config(1));
  EXPECT_EQ(graph_->linebuffer_configs().begin()->first, (LinebufferIdentifier{0, 5}));  // pool first
  EXPECT_EQ(graph_->GetLinebufferConfig({1, 2}).num_consumers, 3);
  graph_->AddLinebufferName("a", 1, 2);
  // A repeated name is ignored without an error, unlike a repeated configuration, which is fatal.
  graph_->AddLinebufferName("a", 0, 5);  // the first line buffer stays
  EXPECT_TRUE(graph_->HasLinebufferIdByName("a"));
  EXPECT_FALSE(graph_->HasLinebufferIdByName("b"));
  EXPECT_EQ(graph_->GetLinebufferId("a"), (LinebufferIdentifier{1, 2}));
  graph_->RemoveLinebufferConfig({7, 7});  // absent: nothing
  graph_->RemoveLinebufferConfig({1, 2});
  // Two were added and one removed, so {0, 5} remains; the removal of the absent {7, 7} changed
  // nothing.
  EXPECT_EQ(graph_->linebuffer_configs().size(), 1u);
}

// Death tests run first, before other tests start threads.
using CompiledGraphDeathTest = CompiledGraphTest;

// Names and configurations are independent tables: "a" leads to {1, 2}, yet asking for the
// configuration of {1, 2} is fatal because none was added.
TEST_F(CompiledGraphDeathTest, LinebufferTableRefusals) {
  graph_->AddLinebufferConfig({0, 5}, Config(1));
  graph_->AddLinebufferName("a", 1, 2);
  EXPECT_DEATH(graph_->AddLinebufferConfig({0, 5}, Config(1)),
               Fatal("Check failed: linebuffer_configs_.count(lb_id) == 0 Multiple configurations being inserted for "
                     "the same LinebufferIdentifier."));
  EXPECT_DEATH(graph_->GetLinebufferConfig({1, 2}),
               Fatal("Check failed: linebuffer_configs_.count(lb_id) != 0 Attempting to access a Linebuffer "
                     "Configuration that does not exist."));
  EXPECT_DEATH(graph_->GetLinebufferId("b"),
               Fatal("Check failed: HasLinebufferIdByName(lb_name) Attempting to get a nonexistent LinebufferId."));
}

TEST_F(CompiledGraphTest, TransferNodeOverrides) {
  // In these lists a first value of 1 makes the graph drop the line buffer's configuration. A
  // third value of 1 makes the fourth the new consumer count, and with 0 there the -1 is ignored.
  Node(ULX_TRANSFER_DRAM_INPUT, "skipped", {1, 0, 0, -1});
  Node(ULX_TRANSFER_DRAM_OUTPUT, "counted", {0, 0, 1, 5});
  Node(ULX_TRANSFER_DRAM_INPUT, "plain", {0, 0, 0, -1});
  graph_->AddLinebufferName("skipped", 0, 0);
  graph_->AddLinebufferName("counted", 0, 2);
  graph_->AddLinebufferName("plain", 0, 4);
  // Every configuration starts with 2 consumers, so the 5 and the untouched 2 below can be told
  // apart.
  for (int32_t lb : {0, 2, 4}) graph_->AddLinebufferConfig({0, lb}, Config(2));
  graph_->ApplyTransferNodeOverrides();
  // The configuration is gone altogether, not set to zero consumers.
  EXPECT_EQ(graph_->linebuffer_configs().count({0, 0}), 0u);
  EXPECT_EQ(graph_->GetLinebufferConfig({0, 2}).num_consumers, 5);
  EXPECT_EQ(graph_->GetLinebufferConfig({0, 2}).image_width, 32);
  EXPECT_EQ(graph_->GetLinebufferConfig({0, 4}).num_consumers, 2);
}

// Both kinds of override need a line buffer to act on. These nodes are registered without
// AddLinebufferName(), so the lookup by parameter name fails before any configuration is touched.
TEST_F(CompiledGraphDeathTest, OverrideOfANodeWithoutLinebufferStops) {
  const char* text =
      "Check failed: HasLinebufferIdByName(tni_graph->parameter_name) Attempted to override linebuffer "
      "configurations for a TransferNode that did not have a corresponding Linebuffer (such as a MIPI related "
      "TransferNode).";
  Node(ULX_TRANSFER_MIPI_INPUT, "mipi", {1, 0, 0, -1});
  EXPECT_DEATH(graph_->ApplyTransferNodeOverrides(), Fatal(text));
  // The first node would still trigger the same message, so it is taken out to let the second one
  // prove the consumer count case.
  graph_->transfer_nodes.clear();
  Node(ULX_TRANSFER_MIPI_INPUT, "mipi2", {0, 0, 1, 3});
  EXPECT_DEATH(graph_->ApplyTransferNodeOverrides(), Fatal(text));
}

TEST_F(CompiledGraphTest, FindMipiAndText) {
  UlxNode* a = Node(ULX_TRANSFER_DRAM_INPUT, "a", {0, 0, 0, -1});
  UlxNode* b = Node(ULX_TRANSFER_DRAM_OUTPUT, "b", {0, 0, 0, -1});
  EXPECT_EQ(graph_->FindTransferNode("__ulx_internal_node_inb"), &graph_->transfer_nodes.at(b));
  // The lookup goes by the pipeline node name; the parameter name "b" alone finds nothing.
  EXPECT_EQ(graph_->FindTransferNode("b"), nullptr);
  EXPECT_FALSE(graph_->HasMipiTransfers());
  // The terminals decide the answer, not the transfer mode: both nodes were created with DRAM
  // modes. A MIPI end counts as the destination of one node or the source of another.
  graph_->transfer_nodes.at(b).destination_terminal = DMA_CHANNEL_TERMINAL_MIPI;
  EXPECT_TRUE(graph_->HasMipiTransfers());
  // Put back to DRAM so that the next check rests on node "a" alone.
  graph_->transfer_nodes.at(b).destination_terminal = DMA_CHANNEL_TERMINAL_DRAM;
  graph_->transfer_nodes.at(a).source_terminal = DMA_CHANNEL_TERMINAL_MIPI;
  EXPECT_TRUE(graph_->HasMipiTransfers());

  std::string expected;
  // The expected text follows the table's own order, because the keys are pointers and creation
  // order need not be kept.
  for (const auto& entry : graph_->transfer_nodes) {
    std::ostringstream type;
    type << entry.second.type;
    expected += "  Node: " + entry.second.parameter_name + "(" + entry.second.pipeline_node_name + ") " + type.str() + "\n";
  }
  EXPECT_EQ(graph_->TransferNodesToString(), expected);
  // The text above is built from the entries themselves, so one line is also checked against a
  // literal.
  EXPECT_NE(expected.find("  Node: a(__ulx_internal_node_ina) "), std::string::npos);
}

// Deleting a preloaded graph succeeds but keeps the object: the node tables are emptied and the
// shape comparisons go back to unknown. The reads after the call are valid only because
// is_preloaded was set before it.
TEST_F(CompiledGraphTest, DeletingAPreloadedGraphResetsIt) {
  Node(ULX_TRANSFER_DRAM_INPUT, "a", {0, 0, 0, -1});
  // The null value gives the table an entry without a node that someone would have to delete.
  graph_->internal_nodes["t"] = nullptr;
  graph_->is_preloaded = true;
  graph_->pcg_extent_comparison = ULX_PCG_EQUAL_DIMENSIONS;
  graph_->pcg_min_comparison = ULX_PCG_UNEQUAL_DIMENSIONS;
  graph_->AddLinebufferConfig({0, 0}, Config(1));
  EXPECT_EQ(UlxDeleteCompiledGraph(graph_), ULX_SUCCESS);
  EXPECT_TRUE(graph_->transfer_nodes.empty());
  EXPECT_TRUE(graph_->internal_nodes.empty());
  EXPECT_EQ(graph_->pcg_extent_comparison, ULX_PCG_UNKNOWN_DIMENSIONS);
  EXPECT_EQ(graph_->pcg_min_comparison, ULX_PCG_UNKNOWN_DIMENSIONS);
  EXPECT_EQ(graph_->linebuffer_configs().size(), 1u);  // what was compiled stays
  graph_->is_preloaded = false;                         // the fixture deletes it
  EXPECT_EQ(UlxDeleteCompiledGraph(nullptr), ULX_SUCCESS);
}

TEST_F(CompiledGraphTest, MappingInfoAndOwnedMembers) {
  EXPECT_EQ(graph_->pipeline(), nullptr);
  EXPECT_EQ(graph_->execution_observer, nullptr);
  EXPECT_EQ(graph_->pipeline_ir, nullptr);
  // A local that is destroyed before the fixture deletes the graph. The graph keeps its address
  // without owning it, so deleting the graph must not touch the pipeline.
  Pipeline pipeline;
  mapping::PipelineMapping pipeline_mapping;
  // Maps stage 3 to STP 2, which GetStpId(3) returns below. Two different numbers show that stage
  // and processor are not swapped.
  pipeline_mapping.AddComputeStageMapping(3, 2);
  mapping::PipelineShape shape;
  shape.mutable_stage_shape_map()[3] = base::ImageRegion(0, 31, 0, 7);
  translation::TranslatorOptions options;
  options.dma_transfer_region_width_words_ = 48;
  graph_->SetMappingInfo(&pipeline, pipeline_mapping, shape, options);
  EXPECT_EQ(graph_->pipeline(), &pipeline);
  EXPECT_EQ(graph_->mapping_info_.pipeline_mapping.GetStpId(3), 2);
  EXPECT_EQ(graph_->mapping_info_.pipeline_shape.stage_shape_map().at(3), base::ImageRegion(0, 31, 0, 7));
  EXPECT_EQ(graph_->mapping_info_.translator_options.dma_transfer_region_width_words_, 48);
  // Owned members go with the graph (the leak check of the sanitizer build sees them).
  graph_->pipeline_ir = std::make_unique<pipeline_ir::PipelineIr>();
  graph_->application = std::make_unique<mapping::CompiledApplication>(0);
  graph_->interrupt_infos[1][5] = UlxCompiledGraph::InterruptInfo{32, {"\"x\\n\"", "sheet3"}};
  StripeConfiguration stripe;
  stripe.stripe_id = 1;
  stripe.dma_channel_configurations[2].channel_id = 2;
  graph_->stripe_configurations.push_back(stripe);
  graph_->operand_map[OperandRecord{"p", 1, "v1"}] = OperandRecord{"1", 1, "v1"};
}

// Converts values to messages and back and expects equality. Negative, unset and out-of-range
// values are included because those are what a change to a field's type or default would alter
// first.
TEST(CompiledGraphConvertersTest, RoundTrips) {
  for (const std::pair<int32_t, int32_t>& pair : {std::make_pair(0, 0), std::make_pair(-5, 7)}) {
    EXPECT_EQ(ProtoToCoordinatePair(CoordinatePairToProto(pair)), pair);
  }
  // Four different edges, in the order left, right, top, bottom, so a swapped pair would show:
  // left is -3 and bottom is 9.
  const base::ImageRegion region(-3, 40, 2, 9);
  const precompiled_graph_proto::ImageRegion region_proto = ImageRegionToProto(region);
  EXPECT_EQ(region_proto.left(), -3);
  EXPECT_EQ(region_proto.bottom(), 9);
  EXPECT_EQ(ProtoToImageRegion(region_proto), region);

  // The address is converted in one direction only here, so the message is filled by hand, with
  // three different numbers to catch mixed-up fields.
  precompiled_graph_proto::LinebufferAddress address_proto;
  address_proto.set_pool_id(2);
  address_proto.set_lb_id(5);
  address_proto.set_ptr_id(3);
  LinebufferAddress address;
  ProtoToLinebufferAddress(address_proto, &address);
  EXPECT_EQ(address.pool_id, 2);
  EXPECT_EQ(address.lb_id, 5);
  EXPECT_EQ(address.ptr_id, 3);

  // Covers the padding methods 0 to 6 one by one, so a method missing from either conversion fails
  // here.
  for (int32_t method = 0; method <= 6; ++method) {
    PaddingParameter padding;
    padding.method = static_cast<PaddingMode>(method);
    padding.value_or_period = 4;
    padding.padding_region = region;
    const PaddingParameter back = ProtoToPaddingParameter(PaddingParameterToProto(padding));
    EXPECT_EQ(back.method, padding.method);
    EXPECT_EQ(back.value_or_period, 4);
    EXPECT_EQ(back.padding_region, region);
  }
  PaddingParameter odd;
  // 9 lies outside the methods tried above. The conversion leaves the field unset instead of
  // storing a number the schema does not know.
  odd.method = static_cast<PaddingMode>(9);
  EXPECT_FALSE(PaddingParameterToProto(odd).has_method());
  // An empty message: the schema's default method, an all-zero region.
  const PaddingParameter empty = ProtoToPaddingParameter(precompiled_graph_proto::PaddingParameter());
  EXPECT_EQ(empty.method, PADDING_CONSTANT);
  EXPECT_EQ(empty.padding_region, base::ImageRegion(0, 0, 0, 0));

  // One size of each kind, plus a default one that has no size at all; that last one must also
  // come back equal and leave the message's size group unset.
  for (const LineBufferSize& size : {LineBufferSize::FullWidth(8, 2), LineBufferSize::Sliding(4, 2, 16, 1, 3),
                                     LineBufferSize::Constant(64), LineBufferSize()}) {
    const precompiled_graph_proto::LineBufferSize proto = LineBufferSizeToProto(size);
    EXPECT_EQ(proto.type(), size.type);
    EXPECT_EQ(ProtoToLineBufferSize(proto), size) << size.type;
  }
  EXPECT_EQ(LineBufferSizeToProto(LineBufferSize()).size_case(), precompiled_graph_proto::LineBufferSize::SIZE_NOT_SET);
  // Only the column count is given. The absent fields must read back as -1, the mark for unset,
  // and not as 0, which could be taken for a real size.
  precompiled_graph_proto::LineBufferSize partial;
  partial.set_type(precompiled_graph_proto::LineBufferSize::TYPE_SLIDING);
  partial.mutable_sb_size()->set_sb_cols(16);
  const LineBufferSize read = ProtoToLineBufferSize(partial);
  EXPECT_EQ(read.sb_cols(), 16);
  EXPECT_EQ(read.fb_rows(), -1);
  EXPECT_EQ(read.reuse_rows(), -1);
}

// Region edges are wider than the message's 32-bit fields. 2^40 is 1099511627776, whose low 32
// bits are all zero, so a plain cut would turn the edge into 0 unnoticed; the conversion stops
// instead. The shift starts from an int64_t because shifting an int by 40 is undefined.
TEST(CompiledGraphConvertersDeathTest, RegionEdgeOutsideInt32) {
  EXPECT_DEATH(ImageRegionToProto(base::ImageRegion(0, int64_t{1} << 40, 0, 1)),
               "image region edge 1099511627776 does not fit 32 bits");
}

}  // namespace
