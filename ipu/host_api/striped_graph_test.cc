// Runtime striping: stripe regions from the outputs' stripe widths, the stripe configurations of a
// mapped two-stripe graph, patching a job for a stripe, the DMA channel operations of transfer
// nodes and the text forms.
#include "ipu/host_api/striped_graph.h"

#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/image_region_calculator.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/compiler/representation/pipeline_helpers.h"
#include "ipu/hal/symbol_names.h"
#include "ipu/host_api/dma_stage_utils.h"
#include "ipu/host_api/job_test_fixture.h"

namespace {

using host_api_testing::Fatal;
using post_processing_testing::DmaPipeline;
using post_processing_testing::Kernel;
using post_processing_testing::Text;

// Joins the stripe's output regions into one string, in the map's name order, so store___b comes
// before store___c. A stripe without output regions gives an empty string, which is how the
// unstriped and gather cases are recognised.
std::string Regions(const StripeInfo& info) {
  std::string text;
  for (const auto& [name, region] : info.output_regions) text += name + Text(region) + " ";
  return text;
}

// load __a -> f -> __b -> store and load __a -> g -> __c -> store, 100 x 16, shaped, with full-width
// line buffers of 16 rows.
struct TwoOutputs {
  // The order matters: the DMA stages must exist before Connect, and the shape is calculated on
  // the connected pipeline. Every DMA stage starts at the origin and covers 100 columns, so stripe
  // ends can be compared with column 99.
  TwoOutputs() : p(Kernel("f", "__a", "__b") + Kernel("g", "__a", "__c")) {
    p.AddDma("__a", true, 0, 0, 100, 16);
    p.AddDma("__b", false, 0, 0, 100, 16);
    p.AddDma("__c", false, 0, 0, 100, 16);
    p.Connect();
    mapping::CalculatePipelineShape(&p.pipeline(), options);
    for (PipelineBuffer* buffer : p.pipeline().buffers()) {
      buffer->preferred_mapping().mapping = LineBufferSize::FullWidth(16, 0);
    }
    // Taken before any striping, while every stage still has its full region. Build hands it on as
    // the reference shape, and BuildStripingInfo reshapes the pipeline, so collecting it later
    // would record a stripe instead.
    unstriped = mapping::CollectImageRegions(p.pipeline());
  }
  // Builds the stripes with the given widths for the two stores; the load always gets 0. Width 0
  // means that an output is not striped. No error string is passed, so inconsistent widths stop
  // the program, which the death test depends on. Each call leaves the pipeline shaped for the
  // last stripe.
  std::vector<StripeInfo> Build(int32_t width_b, int32_t width_c) {
    std::vector<mapping::DmaShape> shapes;
    shapes.emplace_back(*p.Operation("load___a"), 0);
    shapes.emplace_back(*p.Operation("store___b"), width_b);
    shapes.emplace_back(*p.Operation("store___c"), width_c);
    return BuildStripingInfo(&p.pipeline(), IpuDescription(), shapes, options, false, unstriped);
  }

  // Tests may change this after construction and before Build: the constructor has then already
  // used the default options for the initial shape.
  translation::TranslatorOptions options;
  DmaPipeline p;
  mapping::PipelineShape unstriped;
};

// Compares the complete list of stripes for each pair of widths. Regions have inclusive bounds, so
// (0,31:0,15) is 32 columns by 16 rows.
TEST(StripingInfoTest, StripeRegionsFromStripeWidths) {
  struct Case {
    int32_t width_b, width_c;
    bool gather;
    // Expected Regions text per stripe, in stripe order; the vector's size is also the expected
    // stripe count. A single empty string stands for one stripe that names no output region.
    std::vector<std::string> stripes;
  } cases[] = {
      // 30 rounds up to 32; the last stripe is 4 wide, as wide as the alignment.
      {30, 30, false,
       {"store___b(0,31:0,15) store___c(0,31:0,15) ", "store___b(32,63:0,15) store___c(32,63:0,15) ",
        "store___b(64,95:0,15) store___c(64,95:0,15) ", "store___b(96,99:0,15) store___c(96,99:0,15) "}},
      // 40 aligns to 32: the 20-column last stripe is widened to the left by 12.
      {40, 40, false,
       {"store___b(0,39:0,15) store___c(0,39:0,15) ", "store___b(40,79:0,15) store___c(40,79:0,15) ",
        "store___b(68,99:0,15) store___c(68,99:0,15) "}},
      // 3 and 4 stripes: the first output gets its last four columns (96-99) as a fourth stripe,
      // which the widening to 32 columns then moves to 68-99 like the third.
      {40, 32, false,
       {"store___b(0,39:0,15) store___c(0,31:0,15) ", "store___b(40,79:0,15) store___c(32,63:0,15) ",
        "store___b(68,99:0,15) store___c(64,95:0,15) ", "store___b(68,99:0,15) store___c(96,99:0,15) "}},
      // One stripe over the whole width still names its region.
      {100, 128, false, {"store___b(0,99:0,15) store___c(0,99:0,15) "}},
      // DMA gather turns striping off.
      {32, 32, true, {""}},
      // No output striped.
      {0, 0, false, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width_b) + " " + std::to_string(c.width_c));
    // Each case needs its own pipeline, because Build leaves it shaped for the last stripe.
    TwoOutputs t;
    t.options.enable_dma_gather_ = c.gather;
    const std::vector<StripeInfo> stripes = t.Build(c.width_b, c.width_c);
    // An assertion rather than an expectation, because the loop below indexes c.stripes by the
    // number of stripes built and would read past its end if there were more.
    ASSERT_EQ(stripes.size(), c.stripes.size());
    for (size_t i = 0; i < stripes.size(); ++i) {
      EXPECT_EQ(stripes[i].stripe_id, static_cast<int32_t>(i));
      EXPECT_EQ(Regions(stripes[i]), c.stripes[i]);
    }
  }
}

// Follows a width of 64 over 100 columns: the stripes cover 0-63 and 64-99, the kernel's region
// follows the store's, and merging the two shapes gives back 0-99.
TEST(StripingInfoTest, EachStripeCarriesItsShapeAndTheMaximumCoversThemAll) {
  TwoOutputs t;
  DmaPipeline& p_ = t.p;
  const std::vector<StripeInfo> stripes = t.Build(64, 64);
  ASSERT_EQ(stripes.size(), 2u);
  const int32_t store = p_.Stage("store___b")->stage_id();
  const int32_t f = p_.Stage("f")->stage_id();
  EXPECT_EQ(stripes[0].pipeline_shape.stage_shape_map().at(store), base::ImageRegion(0, 63, 0, 15));
  // 36 columns are not below the alignment of 32: no widening.
  EXPECT_EQ(stripes[1].pipeline_shape.stage_shape_map().at(store), base::ImageRegion(64, 99, 0, 15));
  // The kernel's region starts at the same column as the store's second stripe, so the stripe
  // reaches back through the pipeline and is not confined to the output stage.
  EXPECT_EQ(stripes[1].pipeline_shape.stage_shape_map().at(f).left, 64);
  const mapping::PipelineShape max = ComputeMaxPipelineShape(stripes);
  EXPECT_EQ(max.stage_shape_map().at(store), base::ImageRegion(0, 99, 0, 15));
  EXPECT_EQ(max.stage_shape_map().at(f), base::ImageRegion(0, 99, 0, 15));
  // ApplyStripeRegions moves only the outputs named in the stripe.
  ApplyStripeRegions(stripes[0], &p_.pipeline());
  // Build left the pipeline shaped for the second stripe. Applying the first one moves the store
  // back to column 0 with 64 columns, as its region 0-63 is inclusive.
  EXPECT_EQ(p_.Operation("store___b")->origin_x, 0);
  EXPECT_EQ(p_.Operation("store___b")->buffer->width_, 64);
  // The load is not an output and so has no entry in output_regions; its buffer keeps all 100
  // columns.
  EXPECT_EQ(p_.Operation("load___a")->buffer->width_, 100);
}

// The two ways in which widths can disagree: stripe counts too far apart, and only some of the
// outputs striped.
TEST(StripingInfoTest, InconsistentStripeCountsStop) {
  // In this style the death test runs the test binary again for the child process instead of
  // continuing from a plain fork, which is more reliable when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TwoOutputs t;
  // 52 columns need two stripes for 100, while 28 need four. The range 2 to 4 has length 3 and
  // breaks the limit of 2; the 3 and 4 stripes of widths 40 and 32 have length 2 and pass. The
  // call runs in a child process, so t is unchanged for the next statement.
  EXPECT_DEATH(t.Build(52, 28), "Check failed: num_stripes_range.GetLength\\(\\) <= 2 Output nodes have different "
                               "number of stripes \\(differeice > 1\\)Use GLOG_v=2 for more information.");
  // A zero width beside a striped output is refused, whereas zero for both outputs simply means no
  // striping. The message names the output without a width.
  EXPECT_DEATH(t.Build(32, 0), "Check failed: dma_shape.stripe_width\\(\\) > 0 Not all DMA output nodes have user "
                             "specified stripe width: store___c");
}

// Checks that region and direction come from the DMA stage while the stripe width comes from the
// transfer node entry, and that the two are joined by the pipeline name.
TEST(BuildDmaShapesTest, OneShapePerTransferNodeFromItsStage) {
  DmaPipeline p(Kernel("f", "__a", "__b"));
  p.AddDma("__a", true, 8, 4, 64, 16);
  p.AddDma("__b", false, 0, 0, 64, 16);
  // The nodes serve only as map keys here; everything the shapes need is in the entries and the
  // pipeline.
  UlxNode in, out;
  std::map<UlxNode*, TransferNodeEntry> nodes;
  nodes[&in] = TransferNodeEntry{"load___a", "a", {}, 0};
  nodes[&out] = TransferNodeEntry{"store___b", "b", {}, 24};
  const std::vector<mapping::DmaShape> shapes = BuildDmaShapes(&p.pipeline(), nodes);
  ASSERT_EQ(shapes.size(), 2u);
  // The map is ordered by node address, so which shape comes first depends on where the two local
  // nodes lie. Comparing the addresses picks the right one in either order.
  const mapping::DmaShape& in_shape = shapes[&in < &out ? 0 : 1];
  const mapping::DmaShape& out_shape = shapes[&in < &out ? 1 : 0];
  EXPECT_TRUE(in_shape.is_input());
  // Origin (8, 4) and size 64 x 16 give inclusive bounds: 8 + 64 - 1 = 71 and 4 + 16 - 1 = 19.
  EXPECT_EQ(in_shape.image_region(), base::ImageRegion(8, 71, 4, 19));
  EXPECT_EQ(in_shape.stripe_width(), 0);
  EXPECT_FALSE(out_shape.is_input());
  EXPECT_EQ(out_shape.stripe_width(), 24);
  // An entry whose name matches no DMA stage stops the program instead of being skipped.
  nodes[&out].pipeline_node_name = "nowhere";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(BuildDmaShapes(&p.pipeline(), nodes), "Unreachable code No DMA stage with name: nowhere");
}

// Pins the exact text of each form, including separators and line breaks, so a change in any
// printed field or its order shows up here.
TEST(StripingTextTest, TextForms) {
  LinebufferAddress address;
  address.pool_id = 1;
  address.lb_id = 3;
  address.ptr_id = 2;
  DmaChannelConfig channel;
  channel.channel_id = 5;
  channel.linebuffer_address = address;
  channel.linebuffer_offset = {4, 8};
  channel.image_offset = {28, -8};
  channel.image_region = base::ImageRegion(32, 63, 0, 15);
  channel.component_range = base::Range(0, 2);
  channel.sheet_size = {16, 4};
  channel.stripe_height = 16;
  channel.noc_outstanding = 8;
  channel.retry_interval = 3;
  channel.gather_mode = true;
  LinebufferAddress sliced = address;
  // A nonzero slice width adds two parts to the address text: [1:3:2] becomes [1:3:2:2:6], with
  // the width before the lowest bit.
  sliced.slice_id_width = 2;
  sliced.slice_id_lsb = 6;
  PaddingParameter padding;
  padding.method = PADDING_MIRROR_INTERIOR;
  padding.value_or_period = 2;
  padding.padding_region = base::ImageRegion(0, 99, -2, 49);
  LinebufferConfig lb;
  lb.image_width = 64;
  lb.image_height = 16;
  lb.num_components = 1;
  lb.image_offset = {4, 8, 0};
  lb.num_consumers = 2;
  lb.fb_rows = 8;
  lb.num_reuse_rows = 1;
  lb.sb_enable = true;
  lb.enable_chaining = true;
  lb.addr_mode = LinebufferAddrMode::kPhysical;
  StripeConfiguration config;
  config.stripe_id = 1;
  // Left at its defaults: the expected text gets this part from the same operator, so that case
  // checks only the lines around it. The line buffer's own format is checked through lb.
  config.linebuffer_configs[{1, 3}] = LinebufferConfig();
  config.dma_channel_configurations[5] = channel;
  config.stp_symbol_values[2]["__f.range.0.0"] = 32;
  // The pipeline shape stays empty, so its text is just the heading, followed by the closing
  // bracket on the next line.
  StripeInfo info;
  info.stripe_id = 3;
  info.output_regions["out"] = base::ImageRegion(0, 31, 0, 15);

  const struct {
    std::string text, expected;
  } cases[] = {
      {Text(channel),
       "channel_id 5,lb_addr [1:3:2],lb_off 4:8,im_off 28:-8,im_reg (32,63:0,15),comp (0:2),sheet 16:4,height 16,"
       "noc_out 8,retry 3,gather_mode 1"},
      {Text(address), "[1:3:2]"},
      {Text(sliced), "[1:3:2:2:6]"},
      {Text(padding), "mirror_interior(2) padding_region (0,99:-2,49)"},
      {Text(lb),
       " w: 64 h: 16 z: 1 offset: 4:8:0 consumers: 2 fb_rows: 8 reuse_rows: 1 fb_base: 0 sb_enable: 1 sb_rows: 0"
       " sb_cols: 0 fb_offset: 0 sb_base: 0 padding: no_pad(0) padding_region (0,-1:0,-1) chained: 1 mode: physical"},
      {Text(config), "stripe_config[1\n  lbp 1,lb 3: " + Text(LinebufferConfig()) + "\n  channel 5: " + Text(channel) +
                         "\n  stp id: 2\n    name: __f.range.0.0, value: 32\n]"},
      {Text(info), "stripe_info[3\n  output name: out, region (0,31:0,15)\n  PipelineShape: \n]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// The DMA channel operations of transfer nodes.
TEST(TransferNodeChannelTest, DirectionGatherLimitAndLookup) {
  // Covers how a transfer node's terminals decide which add function accepts a channel, how gather
  // mode relaxes that, and how channels are looked up by address.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DmaChannelConfig a, b;
  a.channel_id = 3;
  a.linebuffer_address.lb_id = 2;
  b.channel_id = 4;
  b.linebuffer_address.lb_id = 2;
  // Both channels use line buffer 2 and differ only in the slice width, so the lookups below
  // succeed only if the whole address is compared and not just the line buffer's id.
  b.linebuffer_address.slice_id_width = 1;

  CompiledGraphTransferNode output;  // LBP -> DRAM
  output.AddDmaChannel(a);
  output.AddDmaChannel(b);
  EXPECT_EQ(output.FindDmaChannelId(a.linebuffer_address), 3);
  EXPECT_EQ(output.FindDmaChannelId(b.linebuffer_address), 4);
  LinebufferAddress other = b.linebuffer_address;
  // Changing the lowest slice bit alone is enough to find no channel, and a failed lookup stops
  // the program.
  other.slice_id_lsb = 1;
  EXPECT_DEATH(output.FindDmaChannelId(other), "Unreachable code Cannot find DMA channel for lb address: \\[0:2:0:1:1\\]");
  EXPECT_DEATH(output.AddInputDmaChannel(a), "Check failed: DMA_DIRECTION_TO_IPU == direction\\(\\) ");

  CompiledGraphTransferNode input;
  // The terminals must be set before a channel is added, since the direction checked by the add
  // functions follows from them. DRAM to LBP makes this an input node.
  input.source_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
  input.destination_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
  input.AddInputDmaChannel(a);
  EXPECT_DEATH(input.AddDmaChannel(a), "Check failed: DMA_DIRECTION_FROM_IPU == direction\\(\\) ");
  // Outside gather mode an input node refuses AddDmaChannel, as the line above shows; with gather
  // on it takes the second channel this way.
  input.gather_mode = true;
  input.AddDmaChannel(b);
  EXPECT_EQ(input.dma_channels.size(), 2u);
  // With two channels held, a third is refused through either add function. Both attempts run in
  // child processes, so the node still has two when the second one starts.
  EXPECT_DEATH(input.AddDmaChannel(b), "Check failed: dma_channels.size\\(\\) <= 2 ");
  EXPECT_DEATH(input.AddInputDmaChannel(b), "Check failed: dma_channels.size\\(\\) <= 2 ");
}

// A 64-column graph load __a -> f -> __b -> store, store striped at 32 columns, mapped by hand: f
// on STP 1, __a and __b on line buffers 0 and 2 of pool 1, channels 0 (load) and 1 (store). The
// application holds f's region symbols in one int16 blob on STP 1.
class StripeConfigurationTest : public host_api_testing::JobTest {
 protected:
  // Builds by hand what compilation would produce, in the order the header gives: DMA shapes,
  // stripes, the maximum shape, and only then the mapping. BuildStripeConfigurations is left to
  // each test.
  void SetUp() override {
    JobTest::SetUp();
    NewDmaGraph();
    p_ = std::make_unique<DmaPipeline>(Kernel("f", "__a", "__b"));
    p_->AddDma("__a", true, 0, 0, 64, 16);
    p_->AddDma("__b", false, 0, 0, 64, 16);
    p_->Connect();
    Pipeline& pipeline = p_->pipeline();
    translation::TranslatorOptions options;
    mapping::CalculatePipelineShape(&pipeline, options);
    for (PipelineBuffer* buffer : pipeline.buffers()) {
      buffer->preferred_mapping().mapping = LineBufferSize::FullWidth(16, 0);
      buffer->set_component_range(base::Range(0, 0));
    }
    const mapping::PipelineShape unstriped = mapping::CollectImageRegions(pipeline);
    UlxNode* in = Node(ULX_TRANSFER_DRAM_INPUT, 64, 16);
    UlxNode* out = Node(ULX_TRANSFER_DRAM_OUTPUT, 64, 16);
    std::map<UlxNode*, TransferNodeEntry> entries;
    entries[in] = TransferNodeEntry{"load___a", "a", in->type_, 0};
    entries[out] = TransferNodeEntry{"store___b", "b", out->type_, 32};
    stripes_ = BuildStripingInfo(&pipeline, device_->ipu_desc(), BuildDmaShapes(&pipeline, entries), options, false,
                                 unstriped);
    // BuildStripingInfo left the pipeline at the second stripe. The merged shape, columns 0-63
    // here, must be applied before mapping so that the graph is laid out for every stripe.
    ComputeMaxPipelineShape(stripes_).ApplyToPipeline(&pipeline, true);

    PipelineBuffer* a = pipeline.FindBufferByName("__a");
    PipelineBuffer* b = pipeline.FindBufferByName("__b");
    mapping::PipelineMapping& mapping = graph_->mapping_info_.pipeline_mapping;
    // STP ids start at 1; a compute stage mapped below that stops BuildStripeConfigurations.
    mapping.AddComputeStageMapping(p_->Stage("f")->stage_id(), 1);
    mapping.AddDmaStageMapping(p_->Stage("load___a")->stage_id(), {0});
    mapping.AddDmaStageMapping(p_->Stage("store___b")->stage_id(), {1});
    mapping.AddBufferMapping(a->buffer_id(), 0, 1, 0, 0, 0, 1 << 20);
    // Base 4096 differs from the base 0 of __a, so the test can tell that a stripe's configuration
    // takes its base address from this mapping.
    mapping.AddBufferMapping(b->buffer_id(), 0, 1, 2, 4096, 0, 1 << 20);
    // The graph only points at the pipeline that p_ owns, so p_ must stay alive while
    // configurations are built from the graph.
    graph_->mapping_info_.pipeline = &pipeline;
    AddChannel(in, "load___a", a, 0, 0, true);
    AddChannel(out, "store___b", b, 1, 2, false);
    // Both line buffers must already be known to the graph: PatchJobForStripe replaces the
    // configurations a job has and stops on one that the job lacks. Default contents are enough,
    // since patching overwrites them.
    graph_->AddLinebufferConfig({1, 0}, LinebufferConfig());
    graph_->AddLinebufferConfig({1, 2}, LinebufferConfig());

    symbols_ = mapping::ComputeStageRegionSymbols(p_->Stage("f"), false);
    // One int16 entry per region symbol. The first symbol creates the blob and takes index 0; the
    // loop below places the others at 1 and up in map order, so each symbol has its own entry.
    blob_ = AddBlob(symbols_.begin()->first, common::software::DATA_TYPE_INT16,
                    {static_cast<int32_t>(symbols_.size())}, common::hardware::STP_SCALAR_DATA_MEMORY);
    int32_t index = 1;
    for (auto it = std::next(symbols_.begin()); it != symbols_.end(); ++it) blob_->AddParameter(it->first, index++);
  }

  // Adds a transfer node entry with one channel that covers the full 64 columns, the state before
  // any stripe is patched in.
  void AddChannel(UlxNode* node, const std::string& name, PipelineBuffer* buffer, int32_t channel_id, int32_t lb,
                  bool input) {
    CompiledGraphTransferNode& entry = graph_->transfer_nodes[node];
    entry.pipeline_node_name = name;
    entry.parameter_name = name;
    entry.type = node->type_;
    DmaChannelConfig channel;
    channel.channel_id = channel_id;
    channel.linebuffer_address = BufferLinebufferAddress(buffer);
    // The pool and line buffer ids are overwritten to agree with the buffer mapping made by hand
    // in SetUp; the rest of the address stays as derived from the buffer.
    channel.linebuffer_address.pool_id = 1;
    channel.linebuffer_address.lb_id = lb;
    channel.image_region = base::ImageRegion(0, 63, 0, 15);
    // A recognisable value outside the stripe fields: it must survive patching, while the stripe
    // configuration itself carries 0.
    channel.retry_interval = 9;
    if (input) {
      entry.source_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
      entry.destination_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
      entry.AddInputDmaChannel(channel);
    } else {
      // No terminals are set here because a new transfer node already runs from LBP to DRAM, the
      // direction AddDmaChannel requires.
      entry.AddDmaChannel(channel);
    }
  }

  // Reads a symbol's current value from the blob's host memory. The parameter location is used as
  // an index in int16 units, not as a byte offset.
  int16_t BlobEntry(const std::string& symbol) {
    return reinterpret_cast<const int16_t*>(blob_->host_address())[blob_->GetParameterLocation(symbol)];
  }

  std::unique_ptr<DmaPipeline> p_;
  std::vector<StripeInfo> stripes_;
  mapping::SymbolValues symbols_;
  mapping::DataBlob* blob_ = nullptr;
};

// Checks both stripes of a 64-column output: 32 * stripe gives the first column, so the regions
// are 0-31 and 32-63.
TEST_F(StripeConfigurationTest, ConfigurationsPerStripe) {
  ASSERT_EQ(stripes_.size(), 2u);
  BuildStripeConfigurations(stripes_, graph_.get());
  ASSERT_EQ(graph_->stripe_configurations.size(), 2u);
  for (int stripe = 0; stripe < 2; ++stripe) {
    SCOPED_TRACE(stripe);
    const StripeConfiguration& config = graph_->stripe_configurations[stripe];
    EXPECT_EQ(config.stripe_id, stripe);
    // The store's channel moves the stripe's columns; the load's its input region.
    ASSERT_EQ(config.dma_channel_configurations.count(1), 1u);
    const DmaChannelConfig& store = config.dma_channel_configurations.at(1);
    EXPECT_EQ(store.image_region, base::ImageRegion(32 * stripe, 32 * stripe + 31, 0, 15));
    EXPECT_EQ(store.image_offset, std::make_pair(32 * stripe, 0));
    EXPECT_EQ(store.linebuffer_address.lb_id, 2);
    // The built configuration leaves this at 0 although the graph's channel has 9, so patching
    // must copy the stripe fields one by one and not the whole channel.
    EXPECT_EQ(store.retry_interval, 0);
    EXPECT_EQ(config.dma_channel_configurations.count(0), 1u);
    // Both line buffers, the output's at its mapped base and as wide as the stripe.
    ASSERT_EQ(config.linebuffer_configs.size(), 2u);
    EXPECT_EQ(config.linebuffer_configs.at({1, 2}).fb_base_addr, 4096);
    EXPECT_EQ(config.linebuffer_configs.at({1, 2}).image_width, 32);
    // STP 1's symbols: the first stripe all of them, the second the x symbols only, with f's region.
    ASSERT_EQ(config.stp_symbol_values.count(1), 1u);
    const std::map<std::string, int64_t>& values = config.stp_symbol_values.at(1);
    const mapping::PipelineShape& shape = stripes_[stripe].pipeline_shape;
    const base::ImageRegion f = shape.stage_shape_map().at(p_->Stage("f")->stage_id());
    EXPECT_EQ(values.at(MakeRangeSymbolName("f", 0, 0)), f.left);
    // The first index of the symbol selects start or end and the last selects x or y. The end is
    // exclusive, hence one more than the inclusive right column.
    EXPECT_EQ(values.at(MakeRangeSymbolName("f", 1, 0)), f.right + 1);
    // Both stripes cover the same rows, so only the first carries y symbols. Patching the second
    // leaves the y values that are already in the blob.
    EXPECT_EQ(values.count(MakeRangeSymbolName("f", 0, 1)), stripe == 0 ? 1u : 0u);
    // Each symbol value has a matching blob patch, so no symbol is computed without being written.
    EXPECT_EQ(config.stp_blob_patches.at(1).size(), values.size());
  }
  // A second build replaces the first.
  BuildStripeConfigurations(stripes_, graph_.get());
  EXPECT_EQ(graph_->stripe_configurations.size(), 2u);
}

// Patches the second stripe and then the first, to show that values are replaced outright and that
// stripes can be applied to the same job in turn.
TEST_F(StripeConfigurationTest, PatchingAJobReplacesTheStripeFields) {
  BuildStripeConfigurations(stripes_, graph_.get());
  UlxJob* job = CreateJob();
  // Set as if the job had already been uploaded, so the checks below prove that patching clears
  // both flags and forces the next upload.
  job->parameters_transferred = true;
  job->linebuffers_configured = true;
  PatchJobForStripe(graph_->stripe_configurations[1], job);
  EXPECT_FALSE(job->parameters_transferred);
  EXPECT_FALSE(job->linebuffers_configured);
  EXPECT_EQ(job->linebuffer_configs().at({1, 2}).image_width, 32);
  const DmaChannelConfig& patched = graph_->stripe_configurations[1].dma_channel_configurations.at(1);
  for (const auto& [node, payload] : job->payloads()) {
    for (const DmaChannelConfig& channel : payload.dma.dma_channels) {
      // Only the store's channel is compared; the load's channel 0 has its own region.
      if (channel.channel_id != 1) continue;
      EXPECT_EQ(channel.image_region, base::ImageRegion(32, 63, 0, 15));
      EXPECT_EQ(channel.image_offset, patched.image_offset);
      EXPECT_EQ(channel.sheet_size, patched.sheet_size);
      EXPECT_EQ(channel.retry_interval, 9);  // not a stripe field
    }
  }
  EXPECT_EQ(BlobEntry(MakeRangeSymbolName("f", 0, 0)), 32);
  // Going back to the first stripe brings the start column from 32 to 0, so the blob takes
  // absolute values and not offsets added to the previous stripe's.
  PatchJobForStripe(graph_->stripe_configurations[0], job);
  EXPECT_EQ(BlobEntry(MakeRangeSymbolName("f", 0, 0)), 0);
}

// Each case alters a copy of the second stripe's configuration, so the graph's own stays intact
// and can be copied again for the next case.
TEST_F(StripeConfigurationTest, PatchingStopsOnAMissingLineBufferAndOnValuesBeyond16Bits) {
  BuildStripeConfigurations(stripes_, graph_.get());
  UlxJob* job = CreateJob();
  StripeConfiguration config = graph_->stripe_configurations[1];
  // SetUp gave the graph only line buffers 0 and 2 of pool 1, so the job has no entry for 6 and
  // patching must stop rather than add one.
  config.linebuffer_configs[{1, 6}] = LinebufferConfig();
  EXPECT_DEATH(PatchJobForStripe(config, job),
               Fatal("striped_graph", "Check failed: job->linebuffer_configs().count(lb_id) > 0 "));
  config = graph_->stripe_configurations[1];
  StripeConfiguration::BlobPatch& patch = config.stp_blob_patches.at(1).front();
  // One above the largest int16 value, 32767. Stored unchecked in the 16-bit entry it would turn
  // into a negative column.
  patch.value = 32768;
  EXPECT_DEATH(PatchJobForStripe(config, job), "Region symbol " + patch.symbol + " of STP 1 has value 32768, which "
                                               "does not fit 16 bits");
  // The lowest int16 value is still accepted and reads back unchanged, which fixes the lower bound
  // of the range check as inclusive.
  patch.value = -32768;
  PatchJobForStripe(config, job);
  EXPECT_EQ(BlobEntry(patch.symbol), -32768);
}

}  // namespace
