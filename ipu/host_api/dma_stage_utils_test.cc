#include "ipu/host_api/dma_stage_utils.h"

#include <memory>
#include <string>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace {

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
    std::pair<int32_t, int32_t> linebuffer{9, 9}, image{9, 9};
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
  const Row rows[] = {{0, PADDING_CONSTANT, 0}, {1, PADDING_CONSTANT, 7}, {2, PADDING_PERIODIC, 1},
                      {3, PADDING_PERIODIC, 5}};
  for (const Row& row : rows) {
    UlxNode node;
    node.kind_ = UlxNode::kInternal;
    node.type_.shape.dimensions = 2;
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
  EXPECT_DEATH(GetNodePaddingParameter(node),
               Fatal("dma_stage_utils", "Check failed: UlxNode::kTransferRead == node.transfer_type() "));
  node.transfer_type_ = UlxNode::kTransferRead;
  node.padding_method_ = 4;
  EXPECT_DEATH(GetNodePaddingParameter(node), Fatal("dma_stage_utils", "Unreachable code "));
}

TEST(StripSplitSuffixTest, OnlyTheTwoSuffixes) {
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
  map[{0, 4}].num_consumers = 20;
  map[{0, 4}].image_width = 64;
  map[{0, 2}].num_consumers = 8;
  map[{1, 0}].num_consumers = 30;
  ChainOversizedLinebuffers(lbp, &map);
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
  const Row rows[] = {
      {5, false, false, "Check failed: lb_id % 2 == 0 "},
      {8, false, false, "Check failed: chained_lb_id < lbp_desc.max_num_line_buffers "},
      {2, true, false, "Check failed: !config.enable_chaining "},
      {2, false, true, "Check failed: linebuffer_config_map->count(pair.first) == 0 "},
  };
  for (const Row& row : rows) {
    LinebufferConfigMap map;
    map[{0, row.lb_id}].num_consumers = 9;
    map[{0, row.lb_id}].enable_chaining = row.chained;
    if (row.neighbour_taken) map[{0, row.lb_id + 1}].num_consumers = 1;
    EXPECT_DEATH(ChainOversizedLinebuffers(lbp, &map), Fatal("dma_stage_utils", row.text)) << row.lb_id;
  }
}

}  // namespace
