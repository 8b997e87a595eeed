/*
 * Runs the DMA stage helpers over small tables whose rows give inputs and the exact expected
 * result, and runs refusals as death tests that match the log line built by Fatal. PipelineFixture
 * owns the programs and operations that stages point to. DmaGeometryTest adds a DMA stage with
 * hand-placed buffers, and NodePaddingPipelineTest adds a graph with nodes. Several stages often
 * share one pipeline, so operations_.back() and buffers_ must be used right after the call that
 * filled them.
 */
#include "ipu/host_api/dma_stage_utils.h"

#include <memory>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/host_api/graph.h"

namespace {

// Builds the pattern for a fatal log line. The first and last characters of ExactRegex's result
// are cut off so the text can sit behind the prefix, and the line number is left open so that
// edits to the source file do not break the tests.
std::string Fatal(const std::string& file, const std::string& text) {
  const std::string exact = base_testing::ExactRegex(text);
  return "native : " + file + "\\.cc:[0-9]+ " + exact.substr(1, exact.size() - 2) + "\n";
}

TEST(DmaStripeHeightTest, GatherThenExplicitThenStride) {
  struct Row {
    bool gather;
    int32_t sheet_height;
    int32_t explicit_height;
    int32_t stride;
    int32_t expected;
  };
  // Each row takes away the source that won before it: the first has all three heights, the second
  // has no gather mode, the third has no explicit height either.
  const Row rows[] = {
      {true, 8, 2, 4, 8},    // gather wins over the explicit height
      {false, 8, 2, 4, 2},   // explicit height
      {false, 8, 0, 16, 16}, // the y stride
  };
  for (const Row& row : rows) {
    Pipeline pipeline;
    DmaOperation operation;
    operation.output_name = "b";
    operation.gather_mode = row.gather;
    operation.gather_channel_info.block_height = row.sheet_height;
    operation.dma_stripe_height = row.explicit_height;
    operation.transfer_region.width = 64;
    // The stage's y stride is expected to come from the transfer region's height, so the last row
    // wants its 16 back.
    operation.transfer_region.height = row.stride;
    EXPECT_EQ(GetDmaStripeHeight(pipeline.CreateDmaStage(&operation)), row.expected);
  }
}

TEST(SplitDmaChannelOriginTest, MinimumsMoveToTheLinebufferOffset) {
  struct Row {
    uint32_t dimensions;
    int64_t min_x, min_y;
    std::pair<int32_t, int32_t> linebuffer, image;
  };
  // The minimums are set even where `dimensions` is too small to count them, which shows that the
  // count decides. With one dimension, x moves from 4 to 7 and y stays 8; a third dimension
  // changes nothing.
  const Row rows[] = {
      {0, -3, -2, {0, 0}, {4, 8}},
      {1, -3, -2, {-3, 0}, {7, 8}},
      {2, -3, -2, {-3, -2}, {7, 10}},
      {3, 5, 1, {5, 1}, {-1, 7}},
  };
  for (const Row& row : rows) {
    UlxShape shape{};
    shape.dimensions = row.dimensions;
    shape.dim[0].min = row.min_x;
    shape.dim[1].min = row.min_y;
    // Starts at 9, a value no row expects, so an output left unwritten would show.
    std::pair<int32_t, int32_t> linebuffer{9, 9}, image{9, 9};
    // The arguments are left, right, top, bottom, so the origin being split is (4, 8).
    SplitDmaChannelOrigin(base::ImageRegion(4, 20, 8, 30), shape, &linebuffer, &image);
    EXPECT_EQ(linebuffer, row.linebuffer) << row.dimensions;
    EXPECT_EQ(image, row.image) << row.dimensions;
  }
}

TEST(NodePaddingTest, MethodsAndRegion) {
  struct Row {
    int32_t method;
    PaddingMode mode;
    int32_t value_or_period;
  };
  // The node carries value 7 and period 5 in each row, so the results 0 and 1 prove that methods 0
  // and 2 ignore them.
  const Row rows[] = {{0, PADDING_CONSTANT, 0}, {1, PADDING_CONSTANT, 7}, {2, PADDING_PERIODIC, 1},
                      {3, PADDING_PERIODIC, 5}};
  for (const Row& row : rows) {
    UlxNode node;
    node.kind_ = UlxNode::kInternal;
    node.type_.shape.dimensions = 2;
    // Extent 10 from -2 ends at 7, and extent 4 from 3 ends at 6. One extent is a maximum and the
    // other an actual size; both become edges the same way.
    node.type_.shape.dim[0] = UlxDimension{ULX_MAX_SIZE, 10, -2};
    node.type_.shape.dim[1] = UlxDimension{ULX_ACTUAL_SIZE, 4, 3};
    node.padding_method_ = row.method;
    node.padding_value_ = 7;
    node.padding_period_ = 5;
    const PaddingParameter padding = GetNodePaddingParameter(node);
    EXPECT_EQ(padding.method, row.mode) << row.method;
    EXPECT_EQ(padding.value_or_period, row.value_or_period) << row.method;
    EXPECT_EQ(padding.padding_region.left, -2);
    EXPECT_EQ(padding.padding_region.right, 7);
    EXPECT_EQ(padding.padding_region.top, 3);
    EXPECT_EQ(padding.padding_region.bottom, 6);
  }
}

TEST(NodePaddingDeathTest, RefusedNodes) {
  UlxNode node;
  node.kind_ = UlxNode::kTransferDram;
  node.transfer_type_ = UlxNode::kTransferWrite;
  // The direction is tested before the padding method, so this stops whatever method the node
  // holds.
  EXPECT_DEATH(GetNodePaddingParameter(node),
               Fatal("dma_stage_utils", "Check failed: UlxNode::kTransferRead == node.transfer_type() "));
  // Turned into a read so that the first check passes and the unknown method 4 reaches the switch.
  node.transfer_type_ = UlxNode::kTransferRead;
  node.padding_method_ = 4;
  EXPECT_DEATH(GetNodePaddingParameter(node), Fatal("dma_stage_utils", "Unreachable code "));
}

TEST(StripSplitSuffixTest, OnlyTheTwoSuffixes) {
  // Covers near misses as well as matches: a longer ending stays, a bare suffix leaves an empty
  // name, and of two suffixes just the last one goes.
  const std::pair<const char*, const char*> rows[] = {
      {"a.splitted_one", "a"},           {"a.splitted_two", "a"},          {"a.splitted_three", "a.splitted_three"},
      {"a", "a"},                        {".splitted_one", ""},            {"a.splitted_one.splitted_two", "a.splitted_one"},
      {"a.splitted_onex", "a.splitted_onex"},
  };
  for (const auto& row : rows) EXPECT_EQ(StripSplitSuffix(row.first), row.second) << row.first;
}

TEST(ChainOversizedLinebuffersTest, ExcessGoesToTheOddNeighbour) {
  LbpDescription lbp;
  lbp.max_num_line_buffers = 8;
  lbp.max_num_line_buffer_consumers = 8;
  LinebufferConfigMap map;
  // 20 consumers at a limit of 8 split into 8 and 12. The image width is there to show that the
  // partner is a copy and not a fresh configuration.
  map[{0, 4}].num_consumers = 20;
  map[{0, 4}].image_width = 64;
  // Exactly at the limit, so it must stay single and unchained.
  map[{0, 2}].num_consumers = 8;
  map[{1, 0}].num_consumers = 30;
  ChainOversizedLinebuffers(lbp, &map);
  // Three entries plus one partner for each of the two oversized ones. The size is asserted first
  // because operator[] below would create a missing entry instead of failing.
  ASSERT_EQ(map.size(), 5u);
  EXPECT_EQ(map[std::make_pair(0, 4)].num_consumers, 8);
  EXPECT_TRUE(map[std::make_pair(0, 4)].enable_chaining);
  EXPECT_EQ(map[std::make_pair(0, 5)].num_consumers, 12);
  EXPECT_EQ(map[std::make_pair(0, 5)].image_width, 64);
  EXPECT_TRUE(map[std::make_pair(0, 5)].enable_chaining);
  EXPECT_EQ(map[std::make_pair(0, 2)].num_consumers, 8);
  EXPECT_FALSE(map[std::make_pair(0, 2)].enable_chaining);
  // Split once only: the chained half keeps more than the limit.
  EXPECT_EQ(map[std::make_pair(1, 1)].num_consumers, 22);
}

TEST(ChainOversizedLinebuffersDeathTest, Refusals) {
  LbpDescription lbp;
  lbp.max_num_line_buffers = 8;
  lbp.max_num_line_buffer_consumers = 8;
  struct Row {
    int32_t lb_id;
    bool chained;
    bool neighbour_taken;
    const char* text;
  };
  // Each row breaks one rule and keeps those checked before it. Id 8, for instance, is even, but
  // its partner 9 lies past the 8 line buffers.
  const Row rows[] = {
      {5, false, false, "Check failed: lb_id % 2 == 0 "},
      {8, false, false, "Check failed: chained_lb_id < lbp_desc.max_num_line_buffers "},
      {2, true, false, "Check failed: !config.enable_chaining "},
      {2, false, true, "Check failed: linebuffer_config_map->count(pair.first) == 0 "},
  };
  for (const Row& row : rows) {
    LinebufferConfigMap map;
    // Nine is the smallest count above the limit of 8, so the entry is picked up for chaining.
    map[{0, row.lb_id}].num_consumers = 9;
    map[{0, row.lb_id}].enable_chaining = row.chained;
    // One consumer keeps the neighbour itself under the limit; otherwise its odd id would trip the
    // even check before the insertion is reached.
    if (row.neighbour_taken) map[{0, row.lb_id + 1}].num_consumers = 1;
    EXPECT_DEATH(ChainOversizedLinebuffers(lbp, &map), Fatal("dma_stage_utils", row.text)) << row.lb_id;
  }
}

// Owns the programs and DMA operations a test's pipeline points to.
class PipelineFixture : public ::testing::Test {
 protected:
  // The program is held through a unique_ptr, so the raw pointer given to the pipeline stays good
  // when the vector grows.
  PipelineStage* AddProgram(const std::string& name) {
    programs_.push_back(std::make_unique<Program>(name));
    programs_.back()->set_type(PROGRAM_VISA);
    return pipeline_.CreateComputeStage(programs_.back().get());
  }
  DmaOperation* MakeDma(const std::string& name, const std::string& input_name, const std::string& output_name) {
    operations_.push_back(CreateDmaOperation(name));
    operations_.back()->input_name = input_name;
    operations_.back()->output_name = output_name;
    return operations_.back().get();
  }
  // An input DMA writing `buffer` or an output DMA reading it.
  PipelineStage* AddDma(const std::string& name, const std::string& buffer, bool is_input) {
    // The direction shows in which name is filled: an input DMA has an output buffer and no input,
    // an output DMA the reverse.
    return pipeline_.CreateDmaStage(MakeDma(name, is_input ? "" : buffer, is_input ? buffer : ""));
  }

  // Declared first so that the pipeline, which points to them, goes first.
  std::vector<std::unique_ptr<Program>> programs_;
  std::vector<std::unique_ptr<DmaOperation>> operations_;
  Pipeline pipeline_;
};

// A DMA stage over `width` x `height` pixels from (origin_x, origin_y); an input stage writes
// `buffers`, an output stage reads them.
class DmaGeometryTest : public PipelineFixture {
 protected:
  PipelineStage* Dma(bool is_input, int32_t origin_x, int32_t origin_y, int64_t width, int64_t height,
                     const std::vector<base::ImageRegion>& buffer_regions) {
    // Both names stay empty because the buffers are tied to the stage by hand below, not looked up
    // by name.
    DmaOperation* operation = MakeDma("dma", "", "");
    operation->buffer = std::make_unique<BufferDescription>();
    operation->buffer->width_ = width;
    operation->buffer->height_ = height;
    operation->origin_x = origin_x;
    operation->origin_y = origin_y;
    // The stage region is not set here; a test that depends on it has to set it afterwards.
    PipelineStage* stage = pipeline_.CreateDmaStage(operation);
    for (size_t i = 0; i < buffer_regions.size(); ++i) {
      // Names restart at b0 on each call, so tests tell buffers apart by pointer.
      PipelineBuffer* buffer = pipeline_.CreateBuffer("b" + std::to_string(i), PipelineBuffer::INPUT_OUTPUT);
      buffer->set_image_region(buffer_regions[i]);
      if (is_input) {
        buffer->AddWriter(stage);
      } else {
        buffer->AddReader(stage);
      }
      // Buffers pile up over calls. A test that indexes from 0 after a second call must clear the
      // vector first.
      buffers_.push_back(buffer);
    }
    return stage;
  }
  std::vector<PipelineBuffer*> buffers_;
};

TEST_F(DmaGeometryTest, SheetDimensions) {
  struct Row {
    bool is_input;
    bool gather;
    int64_t output_width;
    std::pair<int32_t, int32_t> expected;
  };
  const Row rows[] = {
      {true, false, 6, {4, 8}},     // 6 rounded down to 4
      {true, false, 2, {4, 8}},     // never below 4
      {true, false, 40, {16, 8}},   // the default is the upper bound
      {true, true, 13, {12, 2}},    // gather sheet 32 x 2 shrunk to 12
      {false, true, 6, {32, 2}},    // output stages keep the gather sheet
      {false, false, 6, {16, 8}},   // and the default
  };
  for (const Row& row : rows) {
    // The columns start at 3, so a width wrongly taken from the right edge alone would differ:
    // output width 6 is 3..8.
    PipelineStage* stage = Dma(row.is_input, 0, 0, 64, 8, {base::ImageRegion(3, 3 + row.output_width - 1, 0, 7)});
    // The operation is changed after its stage exists, which works because the stage reads it
    // through a pointer.
    DmaOperation* operation = operations_.back().get();
    operation->gather_mode = row.gather;
    operation->gather_channel_info.block_width = 32;
    operation->gather_channel_info.block_height = 2;
    // Reset for each row so that no result carries over from the row before.
    std::pair<int32_t, int32_t> sheet{0, 0};
    GetDmaSheetDimensions(stage, 0, {16, 8}, &sheet);
    EXPECT_EQ(sheet, row.expected) << row.is_input << row.gather << row.output_width;
  }

  // A MIPI stage: the segment width of its IPU-side description by 4 rows, not the default.
  PipelineStage* mipi = Dma(false, 0, 0, 640, 8, {base::ImageRegion(0, 639, 0, 7)});
  DmaOperation* operation = operations_.back().get();
  operation->ipu_buffer = std::make_unique<BufferDescription>();
  operation->ipu_buffer->width_ = 640;
  operation->ipu_buffer->height_ = 8;
  mipi->SetMipi(1, 0);
  std::pair<int32_t, int32_t> sheet{0, 0};
  // The passed default of 16 x 8 differs from the expected sheet in both numbers, so using it by
  // mistake would be noticed.
  GetDmaSheetDimensions(mipi, 0, {16, 8}, &sheet);
  EXPECT_EQ(sheet, std::make_pair(256, 4));  // every output stream has 256-pixel segment rows
}

// Death tests run first, before other tests start threads.
using DmaGeometryDeathTest = DmaGeometryTest;

TEST_F(DmaGeometryDeathTest, SheetWithoutOutput) {
  PipelineStage* stage = Dma(true, 0, 0, 64, 8, {base::ImageRegion(0, 63, 0, 7)});
  // The null check comes first, so the stage's own data plays no part in this stop.
  EXPECT_DEATH(GetDmaSheetDimensions(stage, 0, {16, 8}, nullptr),
               Fatal("dma_stage_utils", "Check failed: sheet_dimensions != nullptr "));
}

TEST_F(DmaGeometryTest, ChannelRegions) {
  struct Row {
    bool is_input;
    int32_t origin_x, origin_y;
    int64_t width, height;
    base::ImageRegion buffer_region;
    base::ImageRegion stage_region;
    base::ImageRegion expected;
  };
  // Wide enough to contain each output transfer below, so the inclusion check passes and the rows
  // test edges alone.
  const base::ImageRegion big(-64, 200, -64, 200);
  // Regions list left, right, top, bottom. In the first row, x starts at 5 rounded down to 4 and
  // ends at 5 + 10 - 1 = 14, while y starts at 3 rounded to 0 and ends at 12. In the last row, the
  // stage's top 4 against the buffer's 2 moves the channel top by 2, and bottom stays 5.
  const Row rows[] = {
      // Output stage: left and top rounded down, right and bottom from the unrounded origin.
      {false, 5, 3, 10, 10, big, {4, 100, 0, 100}, {4, 14, 0, 12}},
      // The stage region starting past the bounding box moves the left edge only.
      {false, 5, 3, 10, 10, big, {6, 100, 0, 100}, {6, 14, 0, 12}},
      // Rounding towards minus infinity on negative origins.
      {false, -3, -1, 8, 4, big, {-4, 100, -4, 100}, {-4, 4, -4, 2}},
      {false, 4, 8, 8, 4, big, {4, 100, 8, 100}, {4, 11, 8, 11}},
      // Input stage: the buffer's width rounded up to 4 (0..9 -> 0..11), then cut to the transfer.
      {true, 0, 0, 16, 4, {0, 9, 0, 3}, {0, 9, 0, 3}, {0, 11, 0, 3}},
      {true, 0, 0, 10, 4, {0, 9, 0, 3}, {0, 9, 0, 3}, {0, 9, 0, 3}},
      // The box is the buffer region before widening: top moves by the stage's offset to it.
      {true, 0, 0, 16, 8, {0, 9, 2, 5}, {0, 9, 4, 9}, {0, 11, 4, 5}},
  };
  for (const Row& row : rows) {
    // Makes index 0 mean this row's buffer; stages of earlier rows stay in the pipeline but are
    // not looked at.
    buffers_.clear();
    PipelineStage* stage = Dma(row.is_input, row.origin_x, row.origin_y, row.width, row.height, {row.buffer_region});
    stage->set_image_region(row.stage_region);
    const std::map<PipelineBuffer*, base::ImageRegion> regions = GetDmaChannelRegions(stage);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions.at(buffers_[0]), row.expected) << row.is_input << " " << row.origin_x << " " << row.stage_region;
  }
}

TEST_F(DmaGeometryTest, OutputChannelsSplitInBufferOrder) {
  const base::ImageRegion big(0, 100, 0, 100);
  PipelineStage* stage = Dma(false, 0, 0, 32, 4, {big, big});
  DmaOperation* operation = operations_.back().get();
  operation->split_width = 16;
  operation->split_boundary = 16;
  // Equal to the transfer, so the final shift is zero and the strips can be compared unchanged.
  stage->set_image_region(base::ImageRegion(0, 31, 0, 3));
  // The expected strips come from the same splitter the code calls, so this pins which buffer gets
  // which strip, not the splitting arithmetic.
  const std::vector<base::ImageRegion> strips =
      mapping::SplitImageRegionVertically(base::ImageRegion(0, 31, 0, 3), 2, 16, 16, true);
  ASSERT_EQ(strips.size(), 2u);
  // Were the strips equal, swapped buffers would go unnoticed.
  ASSERT_NE(strips[0], strips[1]);
  const std::map<PipelineBuffer*, base::ImageRegion> regions = GetDmaChannelRegions(stage);
  EXPECT_EQ(regions.at(buffers_[0]), strips[0]);
  EXPECT_EQ(regions.at(buffers_[1]), strips[1]);
}

// An output stage reading buffers of disjoint rows (writers of their own rows of one output, no
// split by columns): each channel moves its buffer's rows, the first rows' channel from where its
// writer starts; writers running over other rows are refused.
TEST_F(DmaGeometryDeathTest, OutputChannelsOfWritersOfTheirOwnRows) {
  // The common tail of the refusal text; each refused row adds the part that names its stage, rows
  // and region.
  const std::string rule =
      " rows: a stage writing its own rows of an output must run over just those rows, in whole steps (the last "
      "rows of the transfer excepted), and only the first rows' writer may read a window reaching above them";
  struct Row {
    const char* name;
    std::vector<base::ImageRegion> buffers;
    std::vector<base::ImageRegion> writers;  // the writers' stage regions
    std::vector<base::ImageRegion> expected;
    const char* refusal;  // RowWriterRefusal's text up to the rule
  };
  // The transfer covers rows 0..63 and writers step by 16. Buffer rows 48..67 are 20 rows, not
  // whole steps, but they reach the last row and so pass, with the channel cut at 63. Rows 0..7 do
  // not reach it and are refused. Gaps between writers and any buffer order are accepted.
  const Row rows[] = {
      {"two writers", {{0, 31, 0, 15}, {0, 31, 16, 31}}, {{0, 31, 0, 15}, {0, 31, 16, 31}},
       {{0, 31, 0, 15}, {0, 31, 16, 31}}, ""},
      {"in another order, rows between left", {{0, 31, 32, 47}, {0, 31, 0, 15}}, {{0, 31, 32, 47}, {0, 31, 0, 15}},
       {{0, 31, 32, 47}, {0, 31, 0, 15}}, ""},
      {"the first rows' writer starting early", {{0, 31, 0, 15}, {0, 31, 16, 31}}, {{0, 31, -4, 15}, {0, 31, 16, 31}},
       {{0, 31, -4, 15}, {0, 31, 16, 31}}, ""},
      {"a buffer reaching past the transfer", {{0, 31, 0, 15}, {0, 31, 48, 67}}, {{0, 31, 0, 15}, {0, 31, 48, 67}},
       {{0, 31, 0, 15}, {0, 31, 48, 63}}, ""},
      {"a later writer starting early", {{0, 31, 0, 15}, {0, 31, 16, 31}}, {{0, 31, 0, 15}, {0, 31, 12, 31}}, {},
       "stage w1 writes rows 16..31 of b1 but runs over (0,31:12,31) in steps of 16"},
      {"rows that are not whole steps", {{0, 31, 0, 7}, {0, 31, 16, 31}}, {{0, 31, 0, 7}, {0, 31, 16, 31}}, {},
       "stage w0 writes rows 0..7 of b0 but runs over (0,31:0,7) in steps of 16"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    buffers_.clear();
    PipelineStage* stage = Dma(false, 0, 0, 32, 64, row.buffers);
    for (size_t i = 0; i < row.buffers.size(); ++i) {
      PipelineStage* writer = AddProgram("w" + std::to_string(i));
      writer->program()->traversal_method().stride_x = 16;
      writer->program()->traversal_method().stride_y = 16;
      writer->set_image_region(row.writers[i]);
      // Gives the buffer the unique writer whose region and stride RowWriterRefusal reads, so it
      // has to happen before the calls below.
      buffers_[i]->AddWriter(writer);
    }
    EXPECT_TRUE(IsSplitByRows(stage));
    const std::string refusal = RowWriterRefusal(stage);
    // Refused rows are tried twice: once for the returned text, and once to see that
    // GetDmaChannelRegions stops with that same text.
    if (*row.refusal != '\0') {
      EXPECT_EQ(refusal, row.refusal + rule);
      EXPECT_DEATH(GetDmaChannelRegions(stage),
                   Fatal("dma_stage_utils", std::string("Check failed: refusal.empty() ") + row.refusal + rule));
      continue;
    }
    EXPECT_EQ(refusal, "");
    const std::map<PipelineBuffer*, base::ImageRegion> regions = GetDmaChannelRegions(stage);
    ASSERT_EQ(regions.size(), row.expected.size());
    for (size_t i = 0; i < row.expected.size(); ++i) EXPECT_EQ(regions.at(buffers_[i]), row.expected[i]) << i;
  }
  // Buffers whose rows overlap are no such split: they need a split by columns.
  buffers_.clear();
  // Rows 12..15 belong to both buffers here.
  EXPECT_FALSE(IsSplitByRows(Dma(false, 0, 0, 32, 64, {{0, 31, 0, 15}, {0, 31, 12, 31}})));
}

TEST_F(DmaGeometryDeathTest, ChannelRegionRefusals) {
  // Two inputs without a split width.
  PipelineStage* split = Dma(false, 0, 0, 32, 4, {base::ImageRegion(0, 99, 0, 99), base::ImageRegion(0, 99, 0, 99)});
  // Just the boundary is set, so the width check, which comes first, is the one to stop. The next
  // case swaps the two.
  operations_.back()->split_boundary = 16;
  EXPECT_DEATH(GetDmaChannelRegions(split), Fatal("dma_stage_utils", "Check failed: operation->split_width > 0 "));
  operations_.back()->split_width = 16;
  operations_.back()->split_boundary = 0;
  EXPECT_DEATH(GetDmaChannelRegions(split), Fatal("dma_stage_utils", "Check failed: operation->split_boundary > 0 "));
  // A buffer smaller than what its channel moves.
  PipelineStage* small = Dma(false, 0, 0, 32, 4, {base::ImageRegion(0, 15, 0, 3)});
  EXPECT_DEATH(GetDmaChannelRegions(small),
               Fatal("dma_stage_utils",
                     "Check failed: inputs[i]->image_region().DoesInclude(channel_region) Buffer region: (0,15:0,3), "
                     "channel region: (0,31:0,3)"));
  // An input buffer outside the transfer leaves an empty channel region.
  PipelineStage* outside = Dma(true, 0, 0, 16, 4, {base::ImageRegion(40, 47, 0, 3)});
  // Matches the buffer region, so the shift is zero and the invalid region can come only from
  // columns 40..47 missing the transfer's 0..15.
  outside->set_image_region(base::ImageRegion(40, 47, 0, 3));
  EXPECT_DEATH(GetDmaChannelRegions(outside), Fatal("dma_stage_utils", "Check failed: channel_region.IsValid() "));
}

// Padding of a pipeline's buffers from a graph's nodes.
class NodePaddingPipelineTest : public PipelineFixture {
 protected:
  // The graph gets an empty pipeline of its own; the padding goes to the fixture's pipeline_.
  NodePaddingPipelineTest() : graph_("g", std::make_unique<Pipeline>()) {}
  ~NodePaddingPipelineTest() override {
    // The created nodes are collected in nodes_ and freed here, so a test need not delete any
    // itself.
    for (UlxNode* node : nodes_) UlxDeleteNode(node);
  }
  UlxNode* Transfer(int32_t mode, int32_t padding_method, const std::string& parameter_name) {
    UlxTransferNodeInfo info;
    UlxDefaultCreateTransferNodeInfo(&info);
    info.transfer_mode = mode;
    info.type.shape.dimensions = 2;
    // Extent 32 from -2 ends at 29 and extent 8 from 1 ends at 8, the region the padding test
    // looks for.
    info.type.shape.dim[0] = UlxDimension{ULX_ACTUAL_SIZE, 32, -2};
    info.type.shape.dim[1] = UlxDimension{ULX_ACTUAL_SIZE, 8, 1};
    info.padding_method = padding_method;
    info.padding_value = 7;
    UlxNode* node = nullptr;
    // Registered under the parameter name because that is what the search compares with the
    // buffer's name.
    EXPECT_EQ(UlxCreateTransferNode(&info, &node), ULX_SUCCESS);
    nodes_.push_back(node);
    EXPECT_EQ(graph_.AddTransferNode(node, TransferNodePipelineName(*node, parameter_name), parameter_name),
              ULX_SUCCESS);
    return node;
  }
  void Internal(const std::string& name) {
    UlxInternalNodeInfo info{};
    info.shape.dimensions = 2;
    // Fills the whole array although two dimensions count; both of these cover 0..15.
    for (UlxDimension& dim : info.shape.dim) dim = UlxDimension{ULX_MAX_SIZE, 16, 0};
    info.padding_method = 3;
    info.padding_period = 4;
    UlxNode* node = nullptr;
    EXPECT_EQ(UlxCreateInternalNode(&info, &node), ULX_SUCCESS);
    nodes_.push_back(node);
    graph_.AddInternalNode(name, node);
  }
  PipelineBuffer* Written(const std::string& name, PipelineStage* writer, int32_t kind = PipelineBuffer::INPUT_OUTPUT) {
    PipelineBuffer* buffer = pipeline_.CreateBuffer(name, kind);
    buffer->AddWriter(writer);
    // Every buffer is set, also to no padding.
    PaddingParameter stale;
    // A mode no node here produces, so finding it afterwards would mean the buffer was skipped.
    stale.method = PADDING_MIRROR_IMAGE;
    buffer->SetPadding(stale);
    return buffer;
  }

  std::vector<UlxNode*> nodes_;
  UlxGraph graph_;
};

TEST_F(NodePaddingPipelineTest, BuffersTakeTheirNodesPadding) {
  // Its method 0 would give constant 0, so the 7 expected for the buffer shows that the read node
  // was used.
  Transfer(ULX_TRANSFER_DRAM_OUTPUT, 0, "img");  // a write node of the same name is not searched
  Transfer(ULX_TRANSFER_DRAM_INPUT, 1, "img");
  Internal("tmp");
  PipelineBuffer* img = Written("img", AddDma("load", "img", true));
  PipelineStage* kernel = AddProgram("k");
  struct Row {
    const char* name;
    int32_t kind;
    PaddingMode method;
    int32_t value_or_period;
  };
  // One node named "tmp" serves the plain name and both split names. The third suffix is unknown
  // and matches no node, and the LUT buffer gets nothing despite its matching name, because its
  // kind is left out.
  const Row rows[] = {
      {"tmp", PipelineBuffer::INPUT_OUTPUT, PADDING_PERIODIC, 4},
      {"tmp.splitted_one", PipelineBuffer::ACCUMULATOR, PADDING_PERIODIC, 4},
      {"tmp.splitted_two", PipelineBuffer::INPUT_OUTPUT, PADDING_PERIODIC, 4},
      {"tmp.splitted_three", PipelineBuffer::INPUT_OUTPUT, PADDING_NO_PAD, 0},
      {"tmp", PipelineBuffer::LUT, PADDING_NO_PAD, 0},
      {"other", PipelineBuffer::INPUT_OUTPUT, PADDING_NO_PAD, 0},
  };
  std::vector<PipelineBuffer*> buffers;
  // Kept by pointer since two of the rows create a buffer called "tmp".
  for (const Row& row : rows) buffers.push_back(Written(row.name, kernel, row.kind));
  std::string error;
  ASSERT_TRUE(ApplyNodePaddingToPipeline(graph_, &pipeline_, &error)) << error;

  EXPECT_EQ(img->padding().method, PADDING_CONSTANT);
  EXPECT_EQ(img->padding().value_or_period, 7);
  EXPECT_EQ(img->padding().padding_region, base::ImageRegion(-2, 29, 1, 8));
  for (size_t i = 0; i < buffers.size(); ++i) {
    EXPECT_EQ(buffers[i]->padding().method, rows[i].method) << rows[i].name << " " << rows[i].kind;
    EXPECT_EQ(buffers[i]->padding().value_or_period, rows[i].value_or_period) << rows[i].name;
    // Without a node the region must be the default one as well, not just the mode.
    const base::ImageRegion region =
        rows[i].method == PADDING_NO_PAD ? base::ImageRegion() : base::ImageRegion(0, 15, 0, 15);
    EXPECT_EQ(buffers[i]->padding().padding_region, region) << rows[i].name;
  }
}

TEST_F(NodePaddingPipelineTest, ProgramOverridesComeLast) {
  // Method 1 gives constant 7, clearly different from the periodic padding the override asks for.
  Transfer(ULX_TRANSFER_DRAM_INPUT, 1, "img");
  PipelineBuffer* img = Written("img", AddDma("load", "img", true));
  PipelineStage* kernel = AddProgram("k");
  img->AddReader(kernel);
  // The option pairs a name with a method. It says "im" while the buffer is "img", so the test
  // expects the name part to match without being the full buffer name.
  kernel->program()->properties().SetStringProperty(mapping::kEnforcePaddingMethodOption, {"im:repeat"});
  std::string error;
  ASSERT_TRUE(ApplyNodePaddingToPipeline(graph_, &pipeline_, &error)) << error;
  EXPECT_EQ(img->padding().method, PADDING_PERIODIC);
  EXPECT_EQ(img->padding().value_or_period, 1);

  // A value the programs give that does not read: false with the message; the nodes' padding stays.
  kernel->program()->properties().SetStringProperty(mapping::kEnforcePaddingMethodOption, {"im:wrap"});
  // The second run first resets the buffer to its node's constant padding and then fails on the
  // override, which is why the periodic result of the first run is gone.
  EXPECT_FALSE(ApplyNodePaddingToPipeline(graph_, &pipeline_, &error));
  // Position 0 means the message begins with this text; whatever follows is left open.
  EXPECT_EQ(error.find("Invalid padding method option: wrap"), 0u) << error;
  EXPECT_EQ(img->padding().method, PADDING_CONSTANT);
}

using NodePaddingPipelineDeathTest = NodePaddingPipelineTest;

TEST_F(NodePaddingPipelineDeathTest, DmaBufferWithoutReadNodeStops) {
  // The sole node named "img" is a write node, which the search passes over, so the buffer the DMA
  // loads has no padding source.
  Transfer(ULX_TRANSFER_DRAM_OUTPUT, 0, "img");
  Written("img", AddDma("load", "img", true));
  std::string error;
  EXPECT_DEATH(ApplyNodePaddingToPipeline(graph_, &pipeline_, &error),
               Fatal("dma_stage_utils", "Unreachable code Cannot find transfer node for buffer img"));
}

}  // namespace
