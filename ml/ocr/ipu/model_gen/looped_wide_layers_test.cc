// The detector's wide layers (128 and 256 channels) as looping programs whose weights come from
// buffers of the graph: tensors of more than 64 planes over several DRAM buffers, 128-channel
// activations in lane memory; compiled by the real compiler, run on the simulated IPU and compared
// value for value with the CPU kernels.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/host_api/compiled_graph.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ocr/glyphon/segmentation/kernlet_layers.h"

namespace ocr_ipu_model_gen {
namespace {

using ocr::glyphon::KernletLayer;
using ocr_ipu_model_gen_testing::InsideShare;
using ocr_ipu_model_gen_testing::RandomLayer;

constexpr KernletLayer::Kind kDw = KernletLayer::kDepthwise3x3;
constexpr KernletLayer::Kind k1x1 = KernletLayer::kConv1x1;

class LoopedWideLayersTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  void SetUp() override {
    LayerRunTest::SetUp();
    UseWholeDevice();
  }

  static std::vector<GraphInput> Join(std::vector<GraphInput> a, const std::vector<GraphInput>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // Runs `text` over the inputs into the output "__b" of `planes` planes (its LoopedBuffers) and
  // gives the output's planes one after the other; prints the program's size and run.
  std::vector<uint16_t> Run(const std::string& what, const std::string& text, const std::vector<GraphInput>& inputs,
                            int planes) {
    std::vector<GraphOutput> outputs;
    for (const std::string& buffer : LoopedBuffers("__b", planes)) {
      outputs.push_back({buffer, std::min(kLoopedBufferPlanes, planes - kLoopedBufferPlanes * static_cast<int>(outputs.size()))});
    }
    uint32_t words = 0;
    uint64_t steps = 0;
    const std::vector<std::vector<uint16_t>> out = RunMeasured(text, inputs, outputs, &words, &steps);
    std::vector<uint16_t> values;
    for (const std::vector<uint16_t>& part : out) values.insert(values.end(), part.begin(), part.end());
    printf("looped %s: %u instruction words, %llu steps\n", what.c_str(), words,
           static_cast<unsigned long long>(steps));
    return values;
  }
};

// 1 x 1 layers of 128 and 256 inputs, their input, weights and output over several DRAM buffers
// of at most 64 planes (256 -> 128: four inputs, three weights buffers, two outputs): every output
// value equals the CPU kernel's. Weights anywhere in 0..255 make sums far past 16 bits (the biases
// centred, so that the outputs are not all clamped).
TEST_F(LoopedWideLayersTest, WidePointwiseLayersEqualTheCpuKernel) {
  struct Case {
    int input_depth;
    int output_depth;
    int index;  // the detector layer whose quantisation constants are used
    int spread;
    uint32_t seed;
  };
  for (const Case& c : {Case{128, 64, 3, 30, 11}, Case{128, 64, 3, 0, 12}, Case{256, 128, 1, 30, 13},
                        Case{256, 7, 11, 12, 14}}) {
    const std::string what = "1 x 1 layer " + std::to_string(c.input_depth) + " -> " + std::to_string(c.output_depth);
    SCOPED_TRACE(what + ", seed " + std::to_string(c.seed));
    std::vector<LayerConstants> layers = {RandomLayer(k1x1, c.input_depth, c.output_depth, c.index, c.spread, c.seed)};
    std::vector<uint8_t> input;
    const std::vector<uint16_t> planes = RandomPlanes(c.input_depth, c.seed + 100, &input);
    const std::vector<uint8_t> expected = ocr_ipu_model_gen_testing::CentreBiases(&layers, input, kGrid, kGrid);
    const LayerConstants& layer = layers[0];
    ASSERT_EQ(CheckLoopedPointwise(layer), "");
    EXPECT_GT(InsideShare(expected), 0.1);
    const std::vector<uint16_t> out =
        Run(what, LoopedPointwiseStage(layer, "wide", "__a", "__w", "__b"),
            Join(Inputs("__a", c.input_depth, layer.input_zero_point, planes),
                 Inputs("__w", LoopedPointwiseWeightPlanes(layer), 0, LoopedPointwiseWeights(layer))),
            c.output_depth);
    EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, c.output_depth), c.output_depth), 0);
  }
}

// 128-channel activations between layers in one lane buffer (64 entries of two 8-bit channels),
// or in two DRAM buffers of 64 planes: the last layer's output equals the CPU kernels' in a row. The biases are centred so that each
// layer's output is mid-range.
TEST_F(LoopedWideLayersTest, WideLayersInARowEqualTheCpuKernels) {
  struct Case {
    const char* name;
    std::vector<ChainLayer> layers;
    uint32_t seed;
  };
  const Case cases[] = {
      {"depthwise 128 between two pairs of DRAM buffers", {{kDw, 128, 128, 2}}, 20},
      {"depthwise 128, 1 x 1 128 -> 64", {{kDw, 128, 128, 2}, {k1x1, 128, 64, 3}}, 21},
      {"1 x 1 64 -> 128, 1 x 1 128 -> 64", {{k1x1, 64, 128, 1}, {k1x1, 128, 64, 3}}, 22},
      {"1 x 1 256 -> 128, depthwise 128, 1 x 1 128 -> 64", {{k1x1, 256, 128, 1}, {kDw, 128, 128, 2}, {k1x1, 128, 64, 3}}, 23},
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
    const std::vector<uint16_t> out =
        Run(std::string("chain, ") + c.name, LoopedChain(layers, "chain", "__a", "__w", "__b"),
            Join(Inputs("__a", in_depth, 0, planes),
                 Inputs("__w", LoopedChainWeightPlanes(layers), 0, LoopedChainWeights(layers))),
            out_depth);
    EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, out_depth), out_depth), 0);
  }
}

// The image's 16 x 16 space-to-depth read by a loop over the rows dy of the block (a read at a
// run-time y offset, scaled 8 x 16), the 8 components of a row (16 channels, two bytes each) at
// constant x offsets: all 256 channels, four output buffers of 64 planes (one loop over 4 rows for
// each), equal the CPU's space-to-depth. The reads of one row at neighbouring x offsets once took
// one another's values shifted by whole lanes (block x + 1 for offset 1).
TEST_F(LoopedWideLayersTest, ImageChannelsReadAtARunTimeRowEqualTheCpuSpaceToDepth) {
  constexpr int kBlock = 16;
  constexpr int kComponents = 128;  // per image row: 256 bytes in byte pairs
  constexpr int kRows = 256;
  constexpr int kChannels = kBlock * kBlock;
  std::vector<uint16_t> image(static_cast<size_t>(kComponents) * kRows);
  std::mt19937 rng(31);
  for (uint16_t& v : image) v = static_cast<uint16_t>(rng());
  std::string text =
      "[s2d]\n!visa\n.buffer __a IN[0].b16 8/1:16/1 [0..7][0..15][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
  for (int k = 0; k < 4; ++k) {
    text += ".buffer __b" + std::to_string(k) + " OUT[" + std::to_string(k + 1) +
            "].b16 1/1:1/1 [0..0][0..0][0..63][0..4294967295][0..4294967295] -1 -1 16\n";
  }
  int t = 1;
  int st = 1;
  for (int k = 0; k < 4; ++k) {
    const std::string start = "st" + std::to_string(st++);
    const std::string counter = "st" + std::to_string(st++);
    const std::string handle = "handle" + std::to_string(k + 1);
    const std::string dy = "st" + std::to_string(st++);
    const std::string first = "st" + std::to_string(st++);
    text += "mov.b16 " + start + " <- 0;\nloop.b16 " + handle + ", " + counter + ", null, null <- null, " + start +
            ", 4, 1;\nadd.b16 " + dy + " <- " + counter + ", " + std::to_string(4 * k) + ";\nshl.b16 " + first +
            " <- " + counter + ", 4;\n";
    for (int c = 0; c < kBlock / 2; ++c) {
      const std::string component = "t" + std::to_string(t++);
      text += "input.b16 " + component + " <- __a, x, 8, " + std::to_string(c) + ", 1, y, 16, " + dy + ", 1, 0;\n";
      for (int byte = 0; byte < 2; ++byte) {
        const std::string value = "t" + std::to_string(t++);
        const std::string plane = "st" + std::to_string(st++);
        text += (byte == 0 ? "and.b16 " + value + " <- " + component + ", 255;\n"
                           : "shr.b16 " + value + " <- " + component + ", 8;\n");
        text += "add.b16 " + plane + " <- " + first + ", " + std::to_string(2 * c + byte) + ";\n";
        text += "output.b16 __b" + std::to_string(k) + ", x, 1, 0, 1, y, 1, 0, 1, " + plane + " <- " + value + ";\n";
      }
    }
    text += "endloop.b16 null, st" + std::to_string(st++) + ", null, null <- " + handle + ", " + counter + ", 4, 1;\n";
  }
  text += "terminate.b16;\n";
  std::vector<uint8_t> bytes(static_cast<size_t>(kRows) * kRows);
  for (size_t i = 0; i < image.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(image[i] & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>(image[i] >> 8);
  }
  std::vector<uint8_t> expected(kPositions * kChannels);
  ocr::glyphon::SpaceToDepth(bytes.data(), kBlock, kGrid, kGrid, 1, expected.data());
  const std::vector<uint16_t> out =
      Run("space-to-depth at a run-time row", text, {{"__a", 1, 0, image, kComponents, kRows}}, kChannels);
  EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, kChannels), kChannels), 0);
}

// A buffer scaled 8 x 16 read in a loop at run-time x and y offsets, one read per iteration, each
// one sheet load of one sample per cell whose phase is computed at run time: plane i of the output
// is the image's pixel (8 x + ox(i), 16 y + oy(i)). All 128 phases of the cell (two loops of 64
// planes, one per output buffer), and offsets reaching the neighbouring cells on every side, whose
// pixels outside the image are the input's padding.
TEST_F(LoopedWideLayersTest, ScaledReadsAtRunTimePhasesAreTheImagesPixels) {
  constexpr int kScaleX = 8;
  constexpr int kScaleY = 16;
  constexpr int kWidth = kScaleX * kGrid;
  constexpr int kHeight = kScaleY * kGrid;
  constexpr int32_t kPadding = 0x5a5;
  struct Case {
    const char* name;
    int loops;      // of 64 iterations, loop k writing planes 64 k ..
    int x_factor;   // ox = x_factor (i & 7) + x_offset
    int x_offset;
    int y_factor;   // oy = y_factor (i >> 3) + y_offset + 8 k
    int y_offset;
  };
  const Case cases[] = {
      {"every phase of the cell", 2, 1, 0, 1, 0},
      {"the neighbouring cells", 1, 3, -8, 6, -16},
  };
  std::vector<uint16_t> image(static_cast<size_t>(kWidth) * kHeight);
  std::mt19937 rng(51);
  for (uint16_t& v : image) v = static_cast<uint16_t>(rng() & 0x7fff);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int planes = 64 * c.loops;
    const int x_lo = c.x_offset, x_hi = 7 * c.x_factor + c.x_offset;
    const int y_lo = c.y_offset, y_hi = 7 * c.y_factor + c.y_offset + 8 * (c.loops - 1);
    const auto n = [](int v) { return std::to_string(v); };
    const std::vector<std::string> outputs = LoopedBuffers("__b", planes);
    std::string text = "[phases]\n!visa\n.buffer __a IN[0].b16 8/1:16/1 [" + n(x_lo) + ".." + n(x_hi) + "][" + n(y_lo) + ".." +
           n(y_hi) + "][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
    for (size_t k = 0; k < outputs.size(); ++k) {
      text += ".buffer " + outputs[k] + " OUT[" + n(static_cast<int>(k) + 1) +
              "].b16 1/1:1/1 [0..0][0..0][0..63][0..4294967295][0..4294967295] -1 -1 16\n";
    }
    for (int k = 0; k < c.loops; ++k) {
      const auto st = [&](int i) { return "st" + n(10 * k + i); };
      text += "mov.b16 " + st(1) + " <- 0;\nloop.b16 handle" + n(k + 1) + ", " + st(2) + ", null, null <- null, " +
              st(1) + ", 64, 1;\n";
      text += "and.b16 " + st(3) + " <- " + st(2) + ", 7;\nmul.b16 " + st(4) + " <- " + st(3) + ", " + n(c.x_factor) +
              ";\nadd.b16.s " + st(5) + " <- " + st(4) + ", " + n(c.x_offset) + ";\n";
      text += "shr.b16 " + st(6) + " <- " + st(2) + ", 3;\nmul.b16 " + st(7) + " <- " + st(6) + ", " + n(c.y_factor) +
              ";\nadd.b16.s " + st(8) + " <- " + st(7) + ", " + n(c.y_offset + 8 * k) + ";\n";
      text += "input.b16 t" + n(k + 1) + " <- __a, x, 8, " + st(5) + ", 1, y, 16, " + st(8) + ", 1, 0;\n";
      text += "output.b16 " + outputs[k] + ", x, 1, 0, 1, y, 1, 0, 1, " + st(2) + " <- t" + n(k + 1) + ";\n";
      text += "endloop.b16 null, " + st(9) + ", null, null <- handle" + n(k + 1) + ", " + st(2) + ", 64, 1;\n";
    }
    text += "terminate.b16;\n";
    const std::vector<uint16_t> out =
        Run(std::string("scaled reads, ") + c.name, text, {{"__a", 1, kPadding, image, kWidth, kHeight}}, planes);
    ASSERT_EQ(out.size(), static_cast<size_t>(planes) * kPositions);
    int mismatches = 0;
    for (int p = 0; p < planes; ++p) {
      const int i = p % 64;
      const int ox = c.x_factor * (i & 7) + c.x_offset;
      const int oy = c.y_factor * (i >> 3) + c.y_offset + 8 * (p / 64);
      for (int y = 0; y < kGrid; ++y) {
        for (int x = 0; x < kGrid; ++x) {
          const int px = kScaleX * x + ox, py = kScaleY * y + oy;
          const bool inside = px >= 0 && py >= 0 && px < kWidth && py < kHeight;
          const uint16_t want = inside ? image[static_cast<size_t>(py) * kWidth + px] : kPadding;
          const uint16_t got = out[static_cast<size_t>(p) * kPositions + y * kGrid + x];
          if (got != want && ++mismatches <= 5) {
            ADD_FAILURE() << "plane " << p << " (" << ox << ", " << oy << ") at " << x << ", " << y << ": " << got
                          << ", want " << want;
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// A buffer scaled 8 x 16 of 4 planes read at a plane chosen at run time, one single-sample load a
// read: at constant offsets (5, 9) (plane i mod 4 into output plane i) and at run-time offsets
// (i mod 8, i / 8) (plane (i / 2) mod 4).
TEST_F(LoopedWideLayersTest, ScaledReadsAtARunTimePlaneAreTheImagesPixels) {
  constexpr int kWidth = 8 * kGrid;
  constexpr int kHeight = 16 * kGrid;
  constexpr int kPlanes = 4;
  std::vector<uint16_t> image(static_cast<size_t>(kPlanes) * kWidth * kHeight);
  std::mt19937 rng(52);
  for (uint16_t& v : image) v = static_cast<uint16_t>(rng() & 0x7fff);
  const std::string range = "[0..4294967295][0..4294967295] -1 -1 16\n";
  std::string text = "[planes]\n!visa\n.buffer __a IN[0].b16 8/1:16/1 [0..7][0..15][0..3]" + range +
                     ".buffer __b0 OUT[1].b16 1/1:1/1 [0..0][0..0][0..63]" + range +
                     ".buffer __b1 OUT[2].b16 1/1:1/1 [0..0][0..0][0..63]" + range;
  text +=
      "mov.b16 st1 <- 0;\nloop.b16 handle1, st2, null, null <- null, st1, 64, 1;\nand.b16 st3 <- st2, 3;\n"
      "input.b16 t1 <- __a, x, 8, 5, 1, y, 16, 9, 1, st3;\noutput.b16 __b0, x, 1, 0, 1, y, 1, 0, 1, st2 <- t1;\n"
      "endloop.b16 null, st9, null, null <- handle1, st2, 64, 1;\n";
  text +=
      "mov.b16 st11 <- 0;\nloop.b16 handle2, st12, null, null <- null, st11, 64, 1;\nand.b16 st13 <- st12, 7;\n"
      "shr.b16 st14 <- st12, 3;\nshr.b16 st15 <- st12, 1;\nand.b16 st16 <- st15, 3;\n"
      "input.b16 t2 <- __a, x, 8, st13, 1, y, 16, st14, 1, st16;\n"
      "output.b16 __b1, x, 1, 0, 1, y, 1, 0, 1, st12 <- t2;\n"
      "endloop.b16 null, st19, null, null <- handle2, st12, 64, 1;\nterminate.b16;\n";
  const std::vector<uint16_t> out = Run("scaled reads at a run-time plane", text,
                                        {{"__a", kPlanes, 0, image, kWidth, kHeight}}, 2 * kLoopedBufferPlanes);
  ASSERT_EQ(out.size(), static_cast<size_t>(2 * kLoopedBufferPlanes) * kPositions);
  int mismatches = 0;
  for (int p = 0; p < 2 * kLoopedBufferPlanes; ++p) {
    const int i = p % kLoopedBufferPlanes;
    const bool constant_offsets = p < kLoopedBufferPlanes;
    const int plane = constant_offsets ? i % 4 : i / 2 % 4;
    const int ox = constant_offsets ? 5 : i % 8;
    const int oy = constant_offsets ? 9 : i / 8;
    for (int y = 0; y < kGrid; ++y) {
      for (int x = 0; x < kGrid; ++x) {
        const uint16_t want =
            image[(static_cast<size_t>(plane) * kHeight + 16 * y + oy) * kWidth + 8 * x + ox];
        const uint16_t got = out[static_cast<size_t>(p) * kPositions + y * kGrid + x];
        if (got != want && ++mismatches <= 5) {
          ADD_FAILURE() << "plane " << p << " at " << x << ", " << y << ": " << got << ", want " << want;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Reads at run-time offsets that no block or sheet load serves: the graph is refused with the
// program and the buffer named (they stopped the process at a fatal check).
TEST_F(LoopedWideLayersTest, RunTimeReadsNoLoadServesAreRefused) {
  const std::string head = "[reads]\n!visa\n";
  const std::string loop = "mov.b16 st1 <- 0;\nloop.b16 handle1, st2, null, null <- null, st1, 16, 1;\n";
  const std::string tail =
      "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, st2 <- t2;\n"
      "endloop.b16 null, st9, null, null <- handle1, st2, 16, 1;\nterminate.b16;\n";
  const std::string aligned =
      ".property __start_address_alignment_x = 16\n.property __start_address_alignment_y = 16\n"
      ".property __start_address_alignment_x_offset = 0\n.property __start_address_alignment_y_offset = 0\n";
  const std::string out = ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..15][0..4294967295][0..4294967295] -1 -1 16\n";
  struct Case {
    const char* name;
    std::string text;
    GraphInput input;
    const char* reason;
  };
  const Case cases[] = {
      // x 0 .. 5 with y 0 .. 15 of a buffer scaled 6 x 16: too many pairs to enumerate, a sheet at a
      // run-time origin holds one sample per lane, and a sample chosen at run time is taken apart by
      // shifts and masks, which a scale of 6 does not allow.
      {"a buffer scaled by other than powers of two at run-time x and y offsets",
       head + ".buffer __a IN[0].b16 6/1:16/1 [0..5][0..15][0..0][0..4294967295][0..4294967295] -1 -1 16\n" + out +
           "mov.b16 st1 <- 0;\nloop.b16 handle1, st2, null, null <- null, st1, 16, 1;\nmin.b16 st3 <- st2, 5;\n"
           "input.b16 t1 <- __a, x, 6, st3, 1, y, 16, st2, 1, 0;\nadd.b16 t2 <- t1, 1;\n"
           "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, st2 <- t2;\n"
           "endloop.b16 null, st9, null, null <- handle1, st2, 16, 1;\nterminate.b16;\n",
       {"__a", 1, 0, {}, 6 * kGrid, 16 * kGrid},
       "program reads reads buffer __a scaled 6 x 16 at offsets chosen at run time (x 0 - 5, y 0 - 15"},
      // The lane 2 k of a loop stepping k by 1: a multiple of 2 only, and a block load's origin
      // must be a multiple of 4.
      {"a broadcast lane shifted left",
       head + ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..1][0..4294967295][0..4294967295] -1 -1 16\n" + out + aligned +
           loop +
           "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 1;\nshl.b16 st3 <- st2, 1;\n"
           "broadcast.b16.s st5 <- t1, st3, 2, 16, 16;\nadd.b16 t2 <- t1, st5;\n" + tail,
       {"__a", 2, 0, {}},
       "program reads broadcasts a value of buffer __a at a run-time x offset known only to be a multiple of 2: a "
       "block load needs a multiple of 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_api_testing::TakeLogLines(host_api_testing::kLogError);
    EXPECT_EQ(CompileGraph(c.text, {c.input}, {{"__b", 16}}), ULX_RESOURCES_UNAVAILABLE);
    EXPECT_EQ(compiled_, nullptr);
    EXPECT_THAT(host_api_testing::TakeLogLines(host_api_testing::kLogError, "graph.cc"),
                testing::ElementsAre(testing::HasSubstr(c.reason)));
  }
}

// The detector's first layer (depthwise 3 x 3 over the image's 256 space-to-depth channels) as
// looping programs over the rows of the block, 4 rows (64 channels) each, and as one program of
// the whole layer, read straight from the image: every output value equals the CPU kernel's over
// the CPU's space-to-depth.
TEST_F(LoopedWideLayersTest, FirstLayerFromTheImageEqualsTheCpuKernel) {
  constexpr int kBlock = 16;
  constexpr int kComponents = 128;
  constexpr int kRows = 256;
  constexpr int kChannels = kBlock * kBlock;
  std::vector<uint16_t> image(static_cast<size_t>(kComponents) * kRows);
  std::mt19937 rng(41);
  for (uint16_t& v : image) v = static_cast<uint16_t>(rng());
  std::vector<uint8_t> bytes(static_cast<size_t>(kRows) * kRows);
  for (size_t i = 0; i < image.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(image[i] & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>(image[i] >> 8);
  }
  std::vector<uint8_t> channels(kPositions * kChannels);
  ocr::glyphon::SpaceToDepth(bytes.data(), kBlock, kGrid, kGrid, 1, channels.data());
  std::vector<LayerConstants> layers = {RandomLayer(kDw, kChannels, kChannels, 0, 30, 42)};
  const std::vector<uint8_t> all = ocr_ipu_model_gen_testing::CentreBiases(&layers, channels, kGrid, kGrid);
  const LayerConstants& layer = layers[0];
  EXPECT_GT(InsideShare(all), 0.1);
  for (int first_row : {0, 4, 8, 12}) {
    SCOPED_TRACE("rows from " + std::to_string(first_row));
    constexpr int kRowsPerStage = 4;
    constexpr int kPlanes = kBlock * kRowsPerStage;
    std::vector<uint8_t> expected(kPositions * kPlanes);
    for (size_t p = 0; p < kPositions; ++p) {
      for (int k = 0; k < kPlanes; ++k) expected[p * kPlanes + k] = all[p * kChannels + kBlock * first_row + k];
    }
    const std::vector<uint16_t> out =
        Run("first layer, rows " + std::to_string(first_row) + " to " + std::to_string(first_row + kRowsPerStage - 1),
            LoopedSpaceToDepthDepthwiseStage(layer, "first", "__a", "__w", "__b", first_row, kRowsPerStage),
            {{"__a", 1, 0, image, kComponents, kRows},
             {"__w", LoopedSpaceToDepthWeightPlanes(layer), 0, LoopedSpaceToDepthWeights(layer)}},
            kPlanes);
    EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, kPlanes), kPlanes), 0);
  }
  // The whole layer in one program: one loop per output buffer of 64 planes.
  const std::vector<uint16_t> out =
      Run("first layer, one program", LoopedSpaceToDepthDepthwiseLayer(layer, "first", "__a", "__w", "__b"),
          {{"__a", 1, 0, image, kComponents, kRows},
           {"__w", LoopedSpaceToDepthWeightPlanes(layer), 0, LoopedSpaceToDepthWeights(layer)}},
          kChannels);
  EXPECT_EQ(Mismatches(all, ChannelsInnermost(out, kChannels), kChannels), 0);
}

}  // namespace
}  // namespace ocr_ipu_model_gen
