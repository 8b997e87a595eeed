// Layers written as one looping program whose weights come from a buffer of the graph, compiled by
// the real compiler and run on the simulated IPU, every output value compared with the CPU
// kernel's; and the construct they rest on, one lane of a buffer read at run time for all lanes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/host_api/compiled_graph.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"

namespace ocr_ipu_model_gen {
namespace {

using ocr::glyphon::KernletLayer;
using ocr_ipu_model_gen_testing::CpuLayer;
using ocr_ipu_model_gen_testing::InsideShare;
using ocr_ipu_model_gen_testing::RandomLayer;

class LoopedLayerTest : public ocr_ipu_model_gen_testing::LayerRunTest {};

// A loop over planes k of "__a" adds to each the value of one lane of plane 1 of "__w", the same
// for every lane (a broadcast of a read of "__w" into a scalar register: a 4 x 4 block read into
// scalar registers, preloaded before the loop when the loop moves along x a block at a time), and
// writes plane k of "__b".
TEST_F(LoopedLayerTest, OneLaneOfABufferReachesEveryLane) {
  constexpr int kPlanes = 16;
  const std::string head =
      "[lane]\n!visa\n"
      ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..15][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __w IN[1].b16 1/1:1/1 [0..0][0..0][0..1][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __b OUT[2].b16 1/1:1/1 [0..0][0..0][0..15][0..4294967295][0..4294967295] -1 -1 16\n"
      ".property __start_address_alignment_x = 16\n.property __start_address_alignment_y = 16\n"
      ".property __start_address_alignment_x_offset = 0\n.property __start_address_alignment_y_offset = 0\n";
  struct Case {
    const char* name;
    int step;                // of the loop over 0 .. 15
    const char* lane;        // the broadcast's x and y, st2 the plane
    int (*lane_x)(int k);
    int (*lane_y)(int k);
    const char* lane_code = "";  // what computes the lane
  };
  // h = k & 1: 8 h is a multiple of 8 written as one left shift of h by 3 or as a product of h by
  // 8 (which the peephole makes that shift); a block load needs a multiple of 4. A left shift
  // tells the multiple of its amount alone: 4 h shifted by 1, or times 2, is only known to be even.
  const char* const h = "and.b16 st6 <- st2, 1;\n";
  const std::string shifted = std::string(h) + "shl.b16 st8 <- st6, 3;\nadd.b16 st9 <- st8, 3;\n";
  const std::string multiplied = std::string(h) + "mul.b16 st8 <- st6, 8;\nadd.b16 st9 <- st8, 3;\n";
  // Row 4 ((k >> 1) & 3) + 1 as a product, column 8 h + 3.
  const std::string both = shifted + "shr.b16 st10 <- st2, 1;\nand.b16 st11 <- st10, 3;\n"
                                     "mul.b16 st13 <- st11, 4;\nadd.b16 st14 <- st13, 1;\n";
  const Case cases[] = {
      {"a constant lane", 4, "1, 2", [](int) { return 1; }, [](int) { return 2; }},
      {"a lane moving along x and y", 4, "st3, st2", [](int k) { return k + 1; }, [](int k) { return k; }},
      {"a lane moving along x, preloaded", 4, "st3, 2", [](int k) { return k + 1; }, [](int) { return 2; }},
      {"a lane moving two blocks a step, preloaded", 8, "st3, 5", [](int k) { return k + 1; }, [](int) { return 5; }},
      {"a lane at 8 h + 3 by a shift", 1, "st9, 2", [](int k) { return 8 * (k & 1) + 3; }, [](int) { return 2; },
       shifted.c_str()},
      {"a lane at 8 h + 3 by a product", 1, "st9, 2", [](int k) { return 8 * (k & 1) + 3; }, [](int) { return 2; },
       multiplied.c_str()},
      {"a lane row at 4 ((k >> 1) & 3) + 1", 1, "st9, st14", [](int k) { return 8 * (k & 1) + 3; },
       [](int k) { return 4 * ((k >> 1) & 3) + 1; }, both.c_str()},
  };
  std::vector<uint16_t> a(kPlanes * kPositions);
  std::vector<uint16_t> w(2 * kPositions);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint16_t>(i * 7 % 1000);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(3 * i + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bounds = std::to_string(kPlanes) + ", " + std::to_string(c.step);
    const std::string text = head + "mov.b16 st1 <- 0;\nloop.b16 handle1, st2, null, null <- null, st1, " + bounds +
                             ";\n"
                             "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, st2;\n"
                             "input.b16 t2 <- __w, x, 1, 0, 1, y, 1, 0, 1, 1;\n"
                             "add.b16 st3 <- st2, 1;\n" +
                             c.lane_code + "broadcast.b16.s st5 <- t2, " +
                             c.lane +
                             ", 16, 16;\n"
                             "add.b16 t3 <- t1, st5;\n"
                             "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, st2 <- t3;\n"
                             "endloop.b16 null, st4, null, null <- handle1, st2, " +
                             bounds + ";\nterminate.b16;\n";
    const std::vector<uint16_t> out = RunGraph(text, {{"__a", kPlanes, 0, a}, {"__w", 2, 0, w}}, kPlanes);
    ASSERT_EQ(out.size(), a.size());
    int wrong = 0;
    for (int k = 0; k < kPlanes; k += c.step) {
      const uint16_t added = w[kPositions + c.lane_y(k) * kGrid + c.lane_x(k)];
      for (size_t p = 0; p < kPositions; ++p) {
        const uint16_t expected = static_cast<uint16_t>(a[k * kPositions + p] + added);
        if (out[k * kPositions + p] != expected && ++wrong <= 4) {
          ADD_FAILURE() << "plane " << k << " position " << p << ": " << out[k * kPositions + p] << ", expected "
                        << expected;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// 1 x 1 layers as one looping program each, the weights and biases in a buffer of the graph:
// every output value equals the CPU kernel's. Weights anywhere in 0..255 make sums far past 16
// bits; the first layer's constants bring an input zero point; the detector's last layer (7
// outputs) ends in a group of 3.
TEST_F(LoopedLayerTest, PointwiseLayersEqualTheCpuKernel) {
  struct Case {
    int input_depth;
    int output_depth;
    int index;  // the detector layer whose quantisation constants are used
    int spread;
    uint32_t seed;
  };
  for (const Case& c : {Case{64, 64, 3, 0, 71}, Case{64, 64, 5, 30, 72}, Case{16, 8, 0, 40, 73},
                        Case{64, 7, 11, 12, 74}}) {
    SCOPED_TRACE(std::to_string(c.input_depth) + " -> " + std::to_string(c.output_depth) + ", seed " +
                 std::to_string(c.seed));
    const LayerConstants layer = RandomLayer(KernletLayer::kConv1x1, c.input_depth, c.output_depth, c.index, c.spread, c.seed);
    ASSERT_EQ(CheckLoopedPointwise(layer), "");
    std::vector<uint8_t> input;
    const std::vector<uint16_t> planes = RandomPlanes(c.input_depth, c.seed + 100, &input);
    const std::vector<uint8_t> expected = CpuLayer(layer, input, kGrid, kGrid);
    EXPECT_GT(InsideShare(expected), 0.1);
    const std::string text = LoopedPointwiseStage(layer, "looped", "__a", "__w", "__b");
    uint32_t words = 0;
    uint64_t steps = 0;
    const std::vector<uint16_t> out = RunMeasured(
        text,
        {{"__a", c.input_depth, layer.input_zero_point, planes},
         {"__w", LoopedPointwiseWeightPlanes(layer), 0, LoopedPointwiseWeights(layer)}},
        c.output_depth, &words, &steps);
    EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, c.output_depth), c.output_depth), 0);
    printf("looped 1 x 1 layer %d -> %d: %u instruction words, %llu steps\n", c.input_depth, c.output_depth, words,
           static_cast<unsigned long long>(steps));
  }
}

// Depthwise 3 x 3 layers as one looping program each: every output value equals the CPU
// kernel's, the taps outside the grid reading the input's padding (the input zero point).
TEST_F(LoopedLayerTest, DepthwiseLayersEqualTheCpuKernel) {
  struct Case {
    int depth;
    int index;
    int spread;
    uint32_t seed;
  };
  for (const Case& c : {Case{64, 4, 40, 81}, Case{16, 0, 0, 82}}) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + ", seed " + std::to_string(c.seed));
    const LayerConstants layer = RandomLayer(KernletLayer::kDepthwise3x3, c.depth, c.depth, c.index, c.spread, c.seed);
    ASSERT_EQ(CheckLoopedDepthwise(layer), "");
    std::vector<uint8_t> input;
    const std::vector<uint16_t> planes = RandomPlanes(c.depth, c.seed + 100, &input);
    const std::vector<uint8_t> expected = CpuLayer(layer, input, kGrid, kGrid);
    EXPECT_GT(InsideShare(expected), 0.1);
    const std::string text = LoopedDepthwiseStage(layer, "looped", "__a", "__w", "__b");
    uint32_t words = 0;
    uint64_t steps = 0;
    const std::vector<uint16_t> out = RunMeasured(
        text,
        {{"__a", c.depth, layer.input_zero_point, planes},
         {"__w", LoopedDepthwiseWeightPlanes(layer), 0, LoopedDepthwiseWeights(layer)}},
        c.depth, &words, &steps);
    EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, c.depth), c.depth), 0);
    printf("looped depthwise 3 x 3 layer of %d channels: %u instruction words, %llu steps\n", c.depth, words,
           static_cast<unsigned long long>(steps));
  }
}

// Layers one after the other in one program, the activations between them in lane-local buffers:
// the last layer's output equals the CPU kernels' in a row. Depthwise layers read from the graph's
// buffer (its padding outside the grid) or from lane memory (shifts, the taps outside the grid
// left out by the position). The biases are centred so that each layer's output is mid-range
// (random ones drown the later layers in the clamp limits).
TEST_F(LoopedLayerTest, LayerChainsKeepTheirActivationsInLaneMemory) {
  constexpr KernletLayer::Kind kDw = KernletLayer::kDepthwise3x3;
  constexpr KernletLayer::Kind k1x1 = KernletLayer::kConv1x1;
  struct Case {
    const char* name;
    std::vector<ChainLayer> layers;
    uint32_t seed;
  };
  const Case cases[] = {
      {"two 1 x 1 of 64", {{k1x1, 64, 64, 3}, {k1x1, 64, 64, 5}}, 91},
      {"both lane buffers of 64 channels", {{kDw, 64, 64, 2}, {k1x1, 64, 64, 3}, {kDw, 64, 64, 4}}, 96},
      {"1 x 1 narrowing, both buffers", {{k1x1, 64, 32, 3}, {k1x1, 32, 16, 5}, {k1x1, 16, 8, 7}}, 92},
      {"depthwise, then 1 x 1 from lane memory", {{kDw, 64, 64, 4}, {k1x1, 64, 64, 5}}, 93},
      {"1 x 1, then depthwise from lane memory", {{k1x1, 64, 64, 3}, {kDw, 64, 64, 4}}, 94},
      {"depthwise and 1 x 1 taking turns", {{kDw, 32, 32, 2}, {k1x1, 32, 32, 3}, {kDw, 32, 32, 4}, {k1x1, 32, 8, 5}}, 95},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RandomChain chain = MakeRandomChain(c.layers, c.seed);
    const std::vector<LayerConstants>& layers = chain.layers;
    ASSERT_EQ(CheckLoopedChain(layers), "");
    const int in_depth = layers.front().input_depth;
    const int out_depth = layers.back().output_depth;
    const std::vector<uint16_t>& planes = chain.planes;
    const std::vector<uint8_t>& expected = chain.expected;
    EXPECT_GT(InsideShare(expected), 0.1);
    uint32_t words = 0;
    uint64_t steps = 0;
    const std::vector<uint16_t> out = RunMeasured(
        LoopedChain(layers, "chain", "__a", "__w", "__b"),
        {{"__a", in_depth, 0, planes}, {"__w", LoopedChainWeightPlanes(layers), 0, LoopedChainWeights(layers)}},
        out_depth, &words, &steps);
    EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, out_depth), out_depth), 0);
    printf("looped chain, %s: %u instruction words, %llu steps\n", c.name, words,
           static_cast<unsigned long long>(steps));
  }
}

// A lane-local buffer larger than the lane memory takes (above the local-buffer threshold) that
// no buffer of the pipeline holds: the compile is refused with the reason (it stopped the process
// at a missing pipeline buffer), and the device compiles and runs the next graph.
TEST_F(LoopedLayerTest, ALocalBufferTooLargeForLaneMemoryIsRefused) {
  const std::string text =
      "[big]\n!visa\n"
      ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
      "mov.b16 st1 <- 0;\nloop.b16 handle1, st2, null, null <- null, st1, 80, 1;\n"
      "store.b16 __big, st2 <- t1;\n"
      "endloop.b16 null, st3, null, null <- handle1, st2, 80, 1;\n"
      "load.b16 t2 <- __big, 79;\n"
      "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;\nterminate.b16;\n";
  host_api_testing::TakeLogLines(host_api_testing::kLogError);
  EXPECT_NE(CompileGraph(text, {{"__a", 1, 0, {}}}, {{"__b", 1}}), ULX_SUCCESS);
  EXPECT_EQ(compiled_, nullptr);
  EXPECT_THAT(host_api_testing::TakeLogLines(host_api_testing::kLogError, "graph.cc"),
              testing::ElementsAre(testing::HasSubstr(
                  "the local buffer __big of program big needs 80 entries, more than local_buffer_threshold (64) "
                  "lets lane memory hold, and has no line buffer")));
  const LayerConstants layer = RandomLayer(KernletLayer::kConv1x1, 16, 8, 3, 0, 5);
  std::vector<uint8_t> input;
  const std::vector<uint16_t> planes = RandomPlanes(16, 105, &input);
  const std::vector<uint16_t> out = RunGraph(
      LoopedPointwiseStage(layer, "looped", "__a", "__w", "__b"),
      {{"__a", 16, 0, planes}, {"__w", LoopedPointwiseWeightPlanes(layer), 0, LoopedPointwiseWeights(layer)}}, 8);
  EXPECT_EQ(Mismatches(CpuLayer(layer, input, kGrid, kGrid), ChannelsInnermost(out, 8), 8), 0);
}

// A lane-buffer entry base read at run time (0 or 32, one value for all lanes in "__d") and bounded
// by the scalar `min` or by a mask: entries 0 to 95 are written at constant entries (entry e holds
// plane e mod 8 of "__a" plus e), and the 8 entries from base + 56 on are read back through the
// base into the planes of "__b". A base that does not reach entries 32 and up reads the other
// half's values.
TEST_F(LoopedLayerTest, EntryBasesBoundedByMinReachTheirEntries) {
  constexpr int kPlanes = 8;
  struct Case {
    const char* name;
    const char* base;  // computes st3 from st1
  };
  const Case cases[] = {
      {"masked", "and.b16 st3 <- st1, 32;\n"},
      {"min of the value", "min.b16 st3 <- st1, 32;\n"},
      {"min of its low 7 bits", "and.b16 st2 <- st1, 127;\nmin.b16 st3 <- st2, 32;\n"},
      {"signed min of its low 7 bits", "and.b16 st2 <- st1, 127;\nmin.b16.s st3 <- st2, 32;\n"},
      {"max of its low 7 bits and min",
       "and.b16 st2 <- st1, 127;\nmax.b16.s st12 <- st2, 0;\nmin.b16 st3 <- st12, 32;\n"},
  };
  std::vector<uint16_t> a(kPlanes * kPositions);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint16_t>(i * 7 % 1000 + 1);
  for (const Case& c : cases) {
    for (const uint16_t d : {0, 32}) {
      SCOPED_TRACE(std::string(c.name) + ", base " + std::to_string(d));
      const std::string text =
          std::string("[entries]\n!visa\n.property __translator_option_local_buffer_threshold=96\n"
                      ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..7][0..4294967295][0..4294967295] -1 -1 16\n"
                      ".buffer __d IN[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
                      ".buffer __b OUT[2].b16 1/1:1/1 [0..0][0..0][0..7][0..4294967295][0..4294967295] -1 -1 16\n"
                      ".property __start_address_alignment_x = 16\n.property __start_address_alignment_y = 16\n"
                      ".property __start_address_alignment_x_offset = 0\n"
                      ".property __start_address_alignment_y_offset = 0\n"
                      "mov.b16 st4 <- 0;\nloop.b16 handle1, st5, null, null <- null, st4, 96, 1;\n"
                      "and.b16 st6 <- st5, 7;\n"
                      "input.b16 t2 <- __a, x, 1, 0, 1, y, 1, 0, 1, st6;\n"
                      "add.b16 t4 <- t2, st5;\n"
                      "store.b16 __l, st5 <- t4;\n"
                      "endloop.b16 null, st7, null, null <- handle1, st5, 96, 1;\n"
                      "input.b16 t1 <- __d, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
                      "broadcast.b16.s st1 <- t1, 0, 0, 16, 16;\n") +
          c.base +
          "mov.b16 st8 <- 0;\nloop.b16 handle2, st9, null, null <- null, st8, 8, 1;\n"
          "add.b16 st13 <- st3, st9;\n"
          "add.b16 st10 <- st13, 56;\n"
          "load.b16 t3 <- __l, st10;\n"
          "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, st9 <- t3;\n"
          "endloop.b16 null, st11, null, null <- handle2, st9, 8, 1;\n"
          "terminate.b16;\n";
      const std::vector<uint16_t> out =
          RunGraph(text, {{"__a", kPlanes, 0, a}, {"__d", 1, 0, std::vector<uint16_t>(kPositions, d)}}, kPlanes);
      ASSERT_EQ(out.size(), a.size());
      int wrong = 0;
      for (size_t i = 0; i < a.size(); ++i) {
        const uint16_t expected = static_cast<uint16_t>(a[i] + d + 56 + i / kPositions);
        if (out[i] != expected && ++wrong <= 4) {
          ADD_FAILURE() << "value " << i << ": " << out[i] << ", expected " << expected;
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }
}

// A plane of "__a" chosen at run time by a value of "__d": used as it is, its bounds are those of
// any 16-bit value, which the plane's clamp on the scalar lane cannot hold: the compile is refused
// with the reason (it stopped the assembler); bounded by a mask within the buffer's planes, the
// plane the value names is read.
TEST_F(LoopedLayerTest, APlaneChosenAtRunTimeIsBoundedOrRefused) {
  constexpr int kPlanes = 8;
  std::vector<uint16_t> a(kPlanes * kPositions);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint16_t>(i * 3 + 1);
  auto text = [](const std::string& plane_code, const char* kind) {
    return std::string("[plane]\n!visa\n"
                       ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..7][0..4294967295][0..4294967295] -1 -1 16\n"
                       ".buffer __d IN[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
                       ".buffer __b OUT[2].b16 1/1:1/1 [0..0][0..0][0..7][0..4294967295][0..4294967295] -1 -1 16\n"
                       ".property __start_address_alignment_x = 16\n.property __start_address_alignment_y = 16\n"
                       ".property __start_address_alignment_x_offset = 0\n"
                       ".property __start_address_alignment_y_offset = 0\n"
                       "input.b16 t1 <- __d, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
                       "broadcast.b16") +
           kind + " st1 <- t1, 0, 0, 16, 16;\n" + plane_code +
           "input.b16 t2 <- __a, x, 1, 0, 1, y, 1, 0, 1, st2;\n"
           "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;\n"
           "terminate.b16;\n";
  };
  const std::vector<uint16_t> d(kPositions, 5);
  for (const char* kind : {".s", ""}) {
    SCOPED_TRACE(std::string("broadcast") + kind);
    host_api_testing::TakeLogLines(host_api_testing::kLogError);
    EXPECT_EQ(CompileGraph(text("mov.b16 st2 <- st1;\n", kind), {{"__a", kPlanes, 0, {}}, {"__d", 1, 0, {}}},
                           {{"__b", kPlanes}}),
              ULX_RESOURCES_UNAVAILABLE);
    EXPECT_EQ(compiled_, nullptr);
    EXPECT_THAT(host_api_testing::TakeLogLines(host_api_testing::kLogError, "graph.cc"),
                testing::ElementsAre(testing::AllOf(
                    testing::HasSubstr("program plane reads buffer __a at a plane chosen at run time that may be any "
                                       "of planes "),
                    testing::HasSubstr("the program must bound the plane within the buffer's planes"))));
    const std::vector<uint16_t> out =
        RunGraph(text("and.b16 st2 <- st1, 7;\n", kind), {{"__a", kPlanes, 0, a}, {"__d", 1, 0, d}}, kPlanes);
    ASSERT_EQ(out.size(), a.size());
    for (size_t p = 0; p < kPositions; ++p) ASSERT_EQ(out[p], a[5 * kPositions + p]) << p;
  }
}

// What the looped form refuses, with the reason.
TEST(LoopedLayerCheckTest, LayersOutsideTheLoopedFormAreRefused) {
  LayerConstants layer = RandomLayer(KernletLayer::kConv1x1, 64, 64, 3, 0, 1);
  EXPECT_EQ(CheckLoopedPointwise(layer), "");
  struct Case {
    KernletLayer::Kind kind;
    int input_depth;
    int output_depth;
    const char* error;
  };
  EXPECT_EQ(CheckLoopedPointwise(RandomLayer(KernletLayer::kConv1x1, 192, 64, 3, 0, 2)), "");
  for (const Case& c : {Case{KernletLayer::kConv1x1, 160, 64, "input depth 160: 16, 32, 48, 64 or a multiple of 64 expected"},
                        Case{KernletLayer::kConv1x1, 24, 64, "input depth 24: 16, 32, 48, 64 or a multiple of 64 expected"},
                        Case{KernletLayer::kDepthwise3x3, 16, 16, "a 1 x 1 layer expected"}}) {
    const LayerConstants refused = RandomLayer(c.kind, c.input_depth, c.output_depth, 3, 0, 2);
    EXPECT_EQ(CheckLoopedPointwise(refused), c.error);
  }
  EXPECT_EQ(CheckLoopedDepthwise(RandomLayer(KernletLayer::kDepthwise3x3, 64, 64, 4, 0, 3)), "");
  EXPECT_EQ(CheckLoopedDepthwise(RandomLayer(KernletLayer::kDepthwise3x3, 24, 24, 4, 0, 3)),
            "depth 24 is not a multiple of 16");
  EXPECT_EQ(CheckLoopedDepthwise(layer), "a depthwise 3 x 3 layer expected");
  LayerConstants next = RandomLayer(KernletLayer::kConv1x1, 32, 16, 5, 0, 4);
  EXPECT_EQ(CheckLoopedChain({layer, next}), "layer 2: input depth 32, the layer before gives 64");
  next = RandomLayer(KernletLayer::kConv1x1, 64, 16, 5, 0, 4);
  next.input_zero_point = 3;
  EXPECT_EQ(CheckLoopedChain({layer, next}),
            "layer 2: input zero point differs from the output zero point of the layer before");
  EXPECT_EQ(CheckLoopedChain({}), "no layers");
  const LayerConstants wide = RandomLayer(KernletLayer::kDepthwise3x3, 256, 256, 4, 0, 6);
  EXPECT_EQ(CheckLoopedChain({wide}), "");
  EXPECT_EQ(CheckLoopedChain({wide, RandomLayer(KernletLayer::kDepthwise3x3, 256, 256, 4, 0, 7)}),
            "layer 1: output depth 256 does not fit a lane buffer (at most 128 channels)");
}

}  // namespace
}  // namespace ocr_ipu_model_gen
