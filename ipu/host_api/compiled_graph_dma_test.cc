// DMA set-up of compiled graphs on the simulated IPU's DMA description: channels of DRAM and MIPI
// transfer nodes, retry intervals and NoC requests after MIPI inputs, MIPI segments, the stripe
// checks and the transfer-node overrides.
#include <memory>
#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "gtest/gtest.h"
#include "ipu/compiler/representation/ipu_components.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/hal/mipi_parameter_values_calculator.h"
#include "ipu/host_api/job_flags.h"
#include "ipu/host_api/job_test_fixture.h"

namespace {

using host_api_testing::Fatal;
using ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
using ulx_hal::DMA_CHANNEL_TERMINAL_INTERNAL;
using ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
using ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;

// A pipeline of DMA stages around one compute stage, mapped on a DMA node with the device's DMA
// description, two MIPI input interfaces and one MIPI output interface, and a compiled graph with
// one transfer node per DMA stage.
class DmaSetupTest : public host_api_testing::JobTest {
 protected:
  // The base set-up runs first because desc_ is then copied from device_. The compute stage is
  // made here, ahead of any Dma() call, since Dma() wires each buffer to compute_ and the tests
  // rely on its lower stage id.
  void SetUp() override {
    JobTest::SetUp();
    NewDmaGraph();
    desc_ = device_->ipu_desc().dma_desc;
    mipi_.num_mipi_input_interfaces = 2;
    // By the stream ids the tests expect, the third number is the interface's first stream id and
    // the fourth its first DMA channel: channel 5 on interface 0 gives stream 8 + (5 - 4) = 9. The
    // channel numbers must agree with mipi_dma_channels in MapStages().
    mipi_.input_interfaces = {{0, 4, 8, 4}, {1, 4, 12, 8}};
    mipi_.num_mipi_output_interfaces = 1;
    mipi_.output_interfaces = {{0, 2, 20, 12}};
    programs_.push_back(std::make_unique<Program>("compute"));
    programs_.back()->set_type(PROGRAM_VISA);
    compute_ = pipeline_.CreateComputeStage(programs_.back().get());
    // The flag is global to the process. The tests that compare with default_retry_interval need
    // it at 0, so a test that wants an override sets it in its own body, after this.
    FLAGS_dma_retry_interval_override = 0;
  }
  // The flag outlives the fixture, so it goes back to 0 here; otherwise the 7 set by RetryOverride
  // would stay for whatever runs next in the process.
  void TearDown() override {
    FLAGS_dma_retry_interval_override = 0;
    JobTest::TearDown();
  }

  // A DMA stage of a 16 x 8 image with stripe height `stripe`: an input writes a new buffer in
  // line buffer (1, lb) read by the compute stage, an output reads a buffer the compute stage
  // writes (and a second reader of lower id reads first). `mipi` >= 0 makes it a MIPI stage on that
  // interface; an input the compute stage does not read has no reader yet.
  PipelineStage* Dma(const std::string& name, bool is_input, int32_t lb, int32_t stripe = 8, int32_t mipi = -1,
                     bool read_by_compute = true) {
    // The "_dma" suffix ties three things together: the operation's name, the entry's
    // pipeline_node_name and the lookup in Transfer(). The stage gets a raw pointer to the
    // operation, which operations_ owns. Tests also index operations_ by the order of their Dma()
    // calls.
    operations_.push_back(CreateDmaOperation(name + "_dma"));
    DmaOperation* operation = operations_.back().get();
    operation->buffer = std::make_unique<BufferDescription>();
    operation->buffer->width_ = 16;
    operation->buffer->height_ = 8;
    operation->ipu_buffer = std::make_unique<BufferDescription>();
    operation->ipu_buffer->width_ = 16;
    operation->ipu_buffer->height_ = 8;
    operation->dma_stripe_height = stripe;
    PipelineStage* stage = pipeline_.CreateDmaStage(operation);
    // Region bounds are inclusive, in the order left, right, top, bottom: 0..15 by 0..7 is the 16
    // x 8 image.
    stage->set_image_region(base::ImageRegion(0, 15, 0, 7));
    // Interface 0 is a real interface, so -1 is what marks a DRAM stage.
    if (mipi >= 0) stage->SetMipi(1, mipi);
    PipelineBuffer* buffer = pipeline_.CreateBuffer(name, PipelineBuffer::INPUT_OUTPUT);
    buffer->set_image_region(base::ImageRegion(0, 15, 0, 7));
    buffer->set_component_range(base::Range(0, 0));
    // Pool 1 and `lb` are used again below for the graph's line buffer tables; the buffer mapping
    // and the tables must name the same line buffer.
    buffer->preferred_mapping().address.pool_id = 1;
    buffer->preferred_mapping().address.lb_id = lb;
    buffer->ResizeIpuNodes();
    buffer->MapToIpuNode(&storage_, 0);
    if (is_input) {
      buffer->AddWriter(stage);
      if (read_by_compute) buffer->AddReader(compute_);
    } else {
      buffer->AddWriter(compute_);
      // The compute stage both writes and reads an output's buffer. As it was created in SetUp(),
      // its id is below that of every DMA stage, which leaves the second read pointer to the DMA.
      buffer->AddReader(compute_);
      buffer->AddReader(stage);
    }
    // The node gets a DRAM mode even for a MIPI stage. The tests still expect MIPI terminals, so
    // those come from the mapped stage and not from the node's mode.
    UlxNode* node = Node(is_input ? ULX_TRANSFER_DRAM_INPUT : ULX_TRANSFER_DRAM_OUTPUT);
    CompiledGraphTransferNode& entry = graph_->transfer_nodes[node];
    entry.pipeline_node_name = name + "_dma";
    entry.parameter_name = name;
    entry.type = node->type_;
    graph_->AddLinebufferName(name, 1, lb);
    // A second configuration for the same line buffer is fatal, so every call on one graph needs
    // its own `lb`.
    graph_->AddLinebufferConfig({1, lb}, LinebufferConfig());
    // MapStages() maps in this order, and the channel ids the tests expect follow from it.
    stages_.push_back(stage);
    return stage;
  }
  // FindTransferNode() gives null for an unknown name and the result is dereferenced here, so the
  // name must be one whose entry is still in transfer_nodes.
  CompiledGraphTransferNode& Transfer(const std::string& name) { return *graph_->FindTransferNode(name + "_dma"); }

  // The DMA node with every stage made so far, channels allocated.
  mapping::DmaNode* MapStages() {
    // All stages are mapped before resources are allocated, so the allocation sees the whole set.
    // The returned node belongs to dma_node_, and the next call replaces it, which ends the
    // earlier pointer's life.
    mapping::DmaResources resources;
    resources.core_dma_channels = {0, 1, 2, 3};
    // Channels 4 and 5 serve MIPI input interface 0, channel 8 input interface 1 and channel 12
    // the output interface. DRAM stages draw on 0 to 3.
    resources.mipi_dma_channels = {4, 5, 8, 12};
    dma_node_ = std::make_unique<mapping::DmaNode>(0, desc_, mipi_, resources);
    for (PipelineStage* stage : stages_) dma_node_->MapStage(stage);
    dma_node_->AllocateStageResources();
    return dma_node_.get();
  }

  DmaDescription desc_;
  MipiDescription mipi_;
  mapping::StorageNode storage_{1, LbpDescription()};
  // Members are destroyed in reverse order, so the programs and operations declared here outlive
  // the pipeline whose stages point to them, and dma_node_ goes before the stages it maps.
  std::vector<std::unique_ptr<Program>> programs_;
  std::vector<std::unique_ptr<DmaOperation>> operations_;
  Pipeline pipeline_;
  PipelineStage* compute_ = nullptr;
  // Stages still to be mapped, not owned. Clearing the vector leaves the stages in pipeline_ but
  // keeps them out of the next DMA node.
  std::vector<PipelineStage*> stages_;
  std::unique_ptr<mapping::DmaNode> dma_node_;
};

// Plain DRAM transfers with no MIPI stage in the pipeline: both directions get the maximum of
// outstanding requests and the default retry interval. The input is made first and takes channel
// 0, the output takes channel 1.
TEST_F(DmaSetupTest, DramChannels) {
  // If the two intervals were equal, the retry checks below could not tell which one was applied.
  ASSERT_NE(desc_.default_retry_interval, desc_.mipi_dma_retry_interval);
  Dma("in", true, 2);
  Dma("out", false, 3);
  graph_->ConfigureDmaTransfers(MapStages());

  const CompiledGraphTransferNode& in = Transfer("in");
  EXPECT_EQ(in.source_terminal, DMA_CHANNEL_TERMINAL_DRAM);
  EXPECT_EQ(in.destination_terminal, DMA_CHANNEL_TERMINAL_LBP);
  EXPECT_EQ(in.dma_node_id, 0);
  ASSERT_EQ(in.dma_channels.size(), 1u);
  const DmaChannelConfig& input = in.dma_channels[0];
  EXPECT_EQ(input.channel_id, 0);
  EXPECT_EQ(input.linebuffer_address.pool_id, 1);
  EXPECT_EQ(input.linebuffer_address.lb_id, 2);
  EXPECT_EQ(input.linebuffer_address.ptr_id, 0);
  EXPECT_EQ(input.image_region, base::ImageRegion(0, 15, 0, 7));
  EXPECT_EQ(input.component_range.first, 0);
  EXPECT_EQ(input.component_range.last, 0);
  // The sheet spans the image width of 16 and is 4 rows high, so the stripe of 8 rows holds two
  // sheets.
  EXPECT_EQ(input.sheet_size, std::make_pair(16, 4));
  EXPECT_EQ(input.stripe_height, 8);
  EXPECT_EQ(input.noc_outstanding, desc_.max_noc_outstanding);
  EXPECT_EQ(input.retry_interval, desc_.default_retry_interval);
  EXPECT_FALSE(input.gather_mode);

  const CompiledGraphTransferNode& out = Transfer("out");
  EXPECT_EQ(out.source_terminal, DMA_CHANNEL_TERMINAL_LBP);
  EXPECT_EQ(out.destination_terminal, DMA_CHANNEL_TERMINAL_DRAM);
  ASSERT_EQ(out.dma_channels.size(), 1u);
  EXPECT_EQ(out.dma_channels[0].channel_id, 1);
  EXPECT_EQ(out.dma_channels[0].linebuffer_address.lb_id, 3);
  // The compute stage reads the buffer first: the DMA takes the second read pointer.
  EXPECT_EQ(out.dma_channels[0].linebuffer_address.ptr_id, 1);
  EXPECT_EQ(out.dma_channels[0].noc_outstanding, desc_.max_noc_outstanding);
  EXPECT_EQ(out.dma_channels[0].retry_interval, desc_.default_retry_interval);
  EXPECT_EQ(out.mipi_stream.stream_id, MipiStreamInfo::INVALID_STREAM_ID);
}

TEST_F(DmaSetupTest, RetryOverride) {
  // Were the MIPI interval also 7, the last check would pass even if the override reached the MIPI
  // stage.
  ASSERT_NE(desc_.mipi_dma_retry_interval, 7);
  FLAGS_dma_retry_interval_override = 7;
  Dma("in", true, 2);
  Dma("out", false, 3);
  // An output is used on purpose of the rule under test: a MIPI input would bring in the separate
  // rule that gives a DRAM output the MIPI interval, as TransfersAfterMipiInput shows.
  Dma("mipi_out", false, 4, 8, 0);
  graph_->ConfigureDmaTransfers(MapStages());
  EXPECT_EQ(Transfer("in").dma_channels[0].retry_interval, 7);
  EXPECT_EQ(Transfer("out").dma_channels[0].retry_interval, 7);
  // A MIPI stage keeps the MIPI interval.
  EXPECT_EQ(Transfer("mipi_out").dma_channels[0].retry_interval, desc_.mipi_dma_retry_interval);
}

// MIPI inputs are created first so that the DRAM stages are configured after them. Two inputs
// share interface 0 and one uses interface 1, which shows that stream ids and segment numbers are
// counted per interface.
TEST_F(DmaSetupTest, TransfersAfterMipiInput) {
  // The DRAM input is expected to drop to one request; with a maximum of 1 that drop would not
  // show.
  ASSERT_GT(desc_.max_noc_outstanding, 1);
  Dma("mipi_a", true, 2, 8, 0);
  Dma("mipi_b", true, 3, 8, 0);
  Dma("mipi_c", true, 4, 8, 1);
  Dma("in", true, 5);
  Dma("out", false, 6);
  Dma("mipi_out", false, 7, 8, 0);
  graph_->ConfigureDmaTransfers(MapStages());

  const CompiledGraphTransferNode& a = Transfer("mipi_a");
  EXPECT_EQ(a.source_terminal, DMA_CHANNEL_TERMINAL_MIPI);
  ASSERT_EQ(a.dma_channels.size(), 1u);
  EXPECT_EQ(a.dma_channels[0].noc_outstanding, desc_.mipi_input_noc_outstanding);
  EXPECT_EQ(a.dma_channels[0].retry_interval, desc_.mipi_dma_retry_interval);
  // The DRAM input after the MIPI inputs: one outstanding request, the default interval.
  EXPECT_EQ(Transfer("in").dma_channels[0].noc_outstanding, 1);
  EXPECT_EQ(Transfer("in").dma_channels[0].retry_interval, desc_.default_retry_interval);
  // The DRAM output: the maximum, with the MIPI interval.
  EXPECT_EQ(Transfer("out").dma_channels[0].noc_outstanding, desc_.max_noc_outstanding);
  EXPECT_EQ(Transfer("out").dma_channels[0].retry_interval, desc_.mipi_dma_retry_interval);

  // Streams: the channel's place on its interface; segments follow each other per interface.
  const MipiParameterValuesCalculator input(*operations_[0]->ipu_buffer, 1);
  // The segment end is inclusive and, for a start of 0, is also the step to the next stream. If it
  // were 3, mipi_a would cover 0..3 and mipi_b 4..7, that is 3 + 1 to 2 * 3 + 1.
  const int32_t segments = input.GetSegmentEnd(true, 8, 0);
  ASSERT_GT(segments, 0);
  const CompiledGraphTransferNode& b = Transfer("mipi_b");
  const CompiledGraphTransferNode& c = Transfer("mipi_c");
  EXPECT_EQ(a.dma_channels[0].channel_id, 4);
  EXPECT_EQ(b.dma_channels[0].channel_id, 5);
  EXPECT_EQ(c.dma_channels[0].channel_id, 8);
  // Stream id is the interface's first stream plus the channel's offset: 8 + (4 - 4) = 8, then 8 +
  // (5 - 4) = 9, and 12 + (8 - 8) = 12 on interface 1.
  EXPECT_EQ(a.mipi_stream.stream_id, 8);
  EXPECT_EQ(b.mipi_stream.stream_id, 9);
  EXPECT_EQ(c.mipi_stream.stream_id, 12);
  EXPECT_EQ(a.mipi_stream.segment_start, 0);
  EXPECT_EQ(a.mipi_stream.segment_end, segments);
  EXPECT_EQ(b.mipi_stream.segment_start, segments + 1);
  EXPECT_EQ(b.mipi_stream.segment_end, 2 * segments + 1);
  EXPECT_EQ(c.mipi_stream.segment_start, 0);  // another interface
  EXPECT_EQ(a.mipi_stream.stripe_height, 8);
  EXPECT_EQ(a.mipi_stream.segment_words_per_row, input.GetSegmentWordsPerRow());
  EXPECT_EQ(a.mipi_stream.segments_per_row, input.GetSegmentsPerRow(true));
  EXPECT_EQ(a.mipi_stream.processor_data_type, input.processor_data_type());

  const CompiledGraphTransferNode& out = Transfer("mipi_out");
  // Index 5 is the sixth Dma() call, "mipi_out"; adding a call before it shifts the index.
  const MipiParameterValuesCalculator output(*operations_[5]->ipu_buffer, 0);
  EXPECT_EQ(out.destination_terminal, DMA_CHANNEL_TERMINAL_MIPI);
  EXPECT_EQ(out.dma_channels[0].channel_id, 12);
  EXPECT_EQ(out.mipi_stream.stream_id, 20);
  EXPECT_EQ(out.mipi_stream.image_width, output.image_width());
  EXPECT_EQ(out.mipi_stream.image_height, output.image_height());
  // For an output the start and the words per row stay at -1, while the segment end and the
  // segments per row are filled in.
  EXPECT_EQ(out.mipi_stream.segment_start, -1);
  EXPECT_EQ(out.mipi_stream.segment_words_per_row, -1);
  EXPECT_EQ(out.mipi_stream.segment_end, output.GetSegmentEnd(false, 8, 0));
  EXPECT_EQ(out.mipi_stream.segments_per_row, output.GetSegmentsPerRow(false));
  EXPECT_TRUE(graph_->HasMipiTransfers());
}

// The stage is still mapped, yet its transfer node ends up with no channel configuration. The
// consumer count has to be given along with the skip: a skipped output without one is fatal, as
// the last row of Refusals shows.
TEST_F(DmaSetupTest, SkippedOutputGetsNoChannel) {
  Dma("in", true, 2);
  Dma("out", false, 3);
  Transfer("out").transfer_node_overrides.skip_configure_dma = 1;
  Transfer("out").transfer_node_overrides.linebuffer_num_consumers = 2;
  graph_->ConfigureDmaTransfers(MapStages());
  EXPECT_EQ(Transfer("in").dma_channels.size(), 1u);
  EXPECT_TRUE(Transfer("out").dma_channels.empty());
}

TEST_F(DmaSetupTest, DirectToDram) {
  // A MIPI input combined with the DRAM output that reads its buffer.
  PipelineStage* input = Dma("mipi_in", true, 2, 8, 0, false);
  // Built by hand because Dma() would give the output a buffer and a line buffer of its own,
  // whereas here it reads the input's buffer.
  operations_.push_back(CreateDmaOperation("dram_out_dma"));
  PipelineStage* output = pipeline_.CreateDmaStage(operations_.back().get());
  input->output_buffers()[0]->AddReader(output);
  // The link is made in both directions, so either stage can reach its partner.
  input->AddCombinedStage(output);
  output->AddCombinedStage(input);
  UlxNode* node = Node(ULX_TRANSFER_DRAM_OUTPUT);
  graph_->transfer_nodes[node].pipeline_node_name = "dram_out_dma";
  graph_->transfer_nodes[node].parameter_name = "dram_out";
  graph_->transfer_nodes[node].type = node->type_;
  stages_.push_back(output);
  graph_->ConfigureDmaTransfers(MapStages());
  const CompiledGraphTransferNode& in = Transfer("mipi_in");
  const CompiledGraphTransferNode& out = Transfer("dram_out");
  EXPECT_EQ(in.source_terminal, DMA_CHANNEL_TERMINAL_MIPI);
  EXPECT_EQ(in.destination_terminal, DMA_CHANNEL_TERMINAL_INTERNAL);
  EXPECT_EQ(out.source_terminal, DMA_CHANNEL_TERMINAL_INTERNAL);
  EXPECT_EQ(out.destination_terminal, DMA_CHANNEL_TERMINAL_DRAM);
  EXPECT_TRUE(in.is_mipi_direct_to_dram_transfer);
  EXPECT_TRUE(out.is_mipi_direct_to_dram_transfer);
  ASSERT_EQ(in.dma_channels.size(), 1u);
  ASSERT_EQ(out.dma_channels.size(), 1u);
  const DmaChannelConfig& channel = in.dma_channels[0];
  // The two combined stages share one channel, taken from the MIPI input's interface; both
  // transfer nodes report it.
  EXPECT_EQ(channel.channel_id, 4);
  EXPECT_EQ(out.dma_channels[0].channel_id, 4);
  // No line buffer takes part in the transfer, so the address stays at -1 although the input's
  // buffer has a preferred mapping to line buffer (1, 2).
  EXPECT_EQ(channel.linebuffer_address.pool_id, -1);
  EXPECT_EQ(channel.linebuffer_address.lb_id, -1);
  // The stage asked for 8 rows and the image has 8, yet the stripe is 16, four sheets of 4 rows.
  // The segment end below is computed from this 16 as well.
  EXPECT_EQ(channel.stripe_height, 16);
  EXPECT_EQ(channel.sheet_size.second, 4);
  EXPECT_EQ(channel.image_region, base::ImageRegion(0, 15, 0, 7));
  EXPECT_EQ(channel.component_range.last, -1);
  EXPECT_EQ(channel.noc_outstanding, desc_.mipi_input_noc_outstanding);
  EXPECT_EQ(channel.retry_interval, desc_.mipi_dma_retry_interval);
  const MipiParameterValuesCalculator calculator(*operations_[0]->ipu_buffer, 2);
  EXPECT_EQ(in.mipi_stream.stripe_height, 16);
  EXPECT_EQ(in.mipi_stream.segment_start, 0);
  EXPECT_EQ(in.mipi_stream.segment_end, calculator.GetSegmentEnd(true, 16, 0));
  // The stream is described on the MIPI half alone; the DRAM half has none.
  EXPECT_EQ(out.mipi_stream.stream_id, MipiStreamInfo::INVALID_STREAM_ID);
}

using DmaSetupDeathTest = DmaSetupTest;

// Each row sets up one stage that must stop ConfigureDmaTransfers() with its own message.
// EXPECT_DEATH runs the call in a child process, so the graph here survives and is used again for
// the next row.
TEST_F(DmaSetupDeathTest, Refusals) {
  struct Row {
    const char* what;
    bool is_input;
    int32_t stripe;
    // Interface number, or -1 for a DRAM stage.
    int32_t mipi;
    bool skip;
    std::string text;
  };
  const Row rows[] = {
      {"stripe 6 on sheet 4", true, 6, -1, false,
       "Check failed: base::divide_no_rounding(stripe_height, sheet_dimensions.y) Stripe-height 6 is not a multiple "
       "of sheet-height 4"},
      {"MIPI input above the limit", true, desc_.max_mipi_input_stripe_height + 4, 0, false,
       "Check failed: stripe_height <= dma_desc.max_mipi_input_stripe_height For MIPI input transfers, stripe_height "
       "(usually specified by user option: dma_transfer_region_height_rows) must not be greater than " +
           std::to_string(desc_.max_mipi_input_stripe_height)},
      {"MIPI output above the limit", false, desc_.max_mipi_output_stripe_height + 4, 0, false,
       "Check failed: stripe_height <= dma_desc.max_mipi_output_stripe_height For MIPI output transfers, stripe_height "
       "(usually specified by user option: dma_transfer_region_height_rows) must not be greater than " +
           std::to_string(desc_.max_mipi_output_stripe_height)},
      {"skipped output without consumers", false, 8, -1, true,
       "Check failed: transfer_node->transfer_node_overrides.linebuffer_num_consumers > 0 Number of consumers needs "
       "to be specified if the DMA is not the final consumer of a buffer because the job does not know how many "
       "consumers of the buffer the next job will have."},
  };
  // The rows above a limit use the limit plus 4. With limits divisible by the sheet height of 4,
  // that sum is too, so the stripe passes the sheet check and reaches the limit check: a limit of
  // 64 would give 68, or 17 sheets.
  ASSERT_EQ(desc_.max_mipi_input_stripe_height % 4, 0);
  ASSERT_EQ(desc_.max_mipi_output_stripe_height % 4, 0);
  ASSERT_EQ(desc_.mipi_dma_sheet_height, 4);
  for (const Row& row : rows) {
    // Earlier stages and transfer nodes would fail again and hide this row's message. The line
    // buffer tables are not cleared, which is why the names and ids below have to differ from row
    // to row.
    stages_.clear();
    graph_->transfer_nodes.clear();
    // operations_ keeps growing, so its size serves as a counter: the first row makes "s0" in line
    // buffer 2, the fourth "s3" in line buffer 5.
    Dma(std::string("s") + std::to_string(operations_.size()), row.is_input, 2 + static_cast<int32_t>(operations_.size()),
        row.stripe, row.mipi);
    // After the clear above there is a single entry, so begin() is this row's node.
    if (row.skip) graph_->transfer_nodes.begin()->second.transfer_node_overrides.skip_configure_dma = 1;
    // Mapping happens outside EXPECT_DEATH, so a stop in the mapping cannot pass for the expected
    // one.
    mapping::DmaNode* node = MapStages();
    EXPECT_DEATH(graph_->ConfigureDmaTransfers(node), Fatal("compiled_graph", row.text)) << row.what;
  }
  // A DMA stage without its transfer node.
  stages_.clear();
  // Line buffer 30 lies clear of the ids 2 to 5 used by the rows.
  Dma("lost", true, 30);
  // Dma() adds the entry itself, so it has to be removed afterwards; the mapped stage then finds
  // no node under its name.
  graph_->transfer_nodes.clear();
  mapping::DmaNode* node = MapStages();
  EXPECT_DEATH(graph_->ConfigureDmaTransfers(node), Fatal("compiled_graph", "Check failed: transfer_node "));
}

}  // namespace
