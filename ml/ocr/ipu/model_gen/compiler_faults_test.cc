// Stages that the detector's layers need from the compiler, compiled by UlxCompileGraph and run on
// the simulated IPU with its stencil processors executing the programs, every output value compared
// with the host's: comparisons written into data registers and read as predicates and as 0/1
// values, a depthwise layer over 64 planes in stages whose programs fit a processor, a depthwise stage
// that masks the taps outside the grid over two buffers, reads scaled into groups of 32 sheets,
// one lane of a vector the program computes broadcast to a scalar, loops whose carried values start
// and go on in two widths, shifts round a shift register's ring, and lookup tables the processor
// holds or cannot hold.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/host_api/pixel_job_test_fixture.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ocr/glyphon/segmentation/kernlet_rpn_detectors.h"

namespace ocr_ipu_model_gen {
namespace {

using host_api_testing::Image;
using host_api_testing::Map;
using host_api_testing::Pattern;
using host_api_testing::PointwiseKernel;
using ocr::glyphon::KernletLayer;
using ocr_ipu_model_gen_testing::CpuLayer;
using ocr_ipu_model_gen_testing::InsideShare;
using ocr_ipu_model_gen_testing::RandomLayer;

using CompilerFaultsTest = host_api_testing::PixelJobTest;

// A comparison may write a data register: read by a select it chooses, read as data it is 1 or 0.
// Each stage is run with its comparisons and predicate logic into predicate registers and into
// temporaries.
TEST_F(CompilerFaultsTest, ComparisonsIntoDataRegistersComputeTheHostsPixels) {
  struct Case {
    const char* name;
    std::string body;  // from t1, the input pixel, to t2; R0, R1, R2 are the comparisons' registers
    std::function<uint16_t(uint16_t, int64_t, int64_t)> pixel;
  };
  const Case cases[] = {
      {"select on x", "sle.b16.s R0 <- 1, x;\nsel.b16.s t2 <- R0, t1, 1000;\n",
       [](uint16_t v, int64_t x, int64_t) -> uint16_t { return 1 <= x ? v : 1000; }},
      {"select on both halves of a window",
       "sle.b16.s R0 <- 1, x;\nsle.b16.s R1 <- y, 14;\npand.b16 R2 <- R0, R1;\nsel.b16.s t2 <- R2, t1, 0;\n",
       [](uint16_t v, int64_t x, int64_t y) -> uint16_t { return 1 <= x && y <= 14 ? v : 0; }},
      {"the comparison added as a value", "slt.b16 R0 <- t1, 100;\nadd.b16 t2 <- t1, R0;\n",
       [](uint16_t v, int64_t, int64_t) -> uint16_t { return v + (v < 100 ? 1 : 0); }},
      {"read as predicate and value", "seq.b16 R0 <- x, 5;\nsel.b16 t2 <- R0, R0, t1;\n",
       [](uint16_t v, int64_t x, int64_t) -> uint16_t { return x == 5 ? 1 : v; }},
  };
  const Image input = Pattern(64, 32);
  for (const Case& c : cases) {
    for (const char* kind : {"p", "t"}) {
      SCOPED_TRACE(std::string(c.name) + ", into " + kind + " registers");
      std::string body = c.body;
      for (size_t at = body.find('R'); at != std::string::npos; at = body.find('R', at)) {
        body.replace(at, 2, kind + std::to_string(7 + body[at + 1] - '0'));
      }
      CompileSized(PointwiseKernel("k", "__a", "__b", body, "t2", ""), input.width, input.height);
      const Image expected =
          Map(input, [&](const Image& in, int64_t x, int64_t y) { return c.pixel(in.At(x, y), x, y); });
      ExpectPixels(expected, RunOnce(input));
    }
  }
}

class DepthwiseOnIpuTest : public ocr_ipu_model_gen_testing::LayerRunTest {};

// A depthwise 3 x 3 layer over 64 planes, one of the detector's, with its constants. As one stage
// its program (about 7300 words) is longer than a processor's instruction memory and than a branch
// reaches, and graph compilation refuses it (the compile tests show the refusal on a shorter
// program; this one takes most of a minute to translate). In four stages of 16 channels, each
// compiled and run on its own, every output value equals the CPU kernel's over the 64 channels.
TEST_F(DepthwiseOnIpuTest, SixtyFourPlanesEqualTheCpuKernelInStagesThatFit) {
  constexpr int kDepth = 64;
  constexpr int kPart = 16;
  constexpr int kLayer = 4;  // a depthwise 64 layer of the detector
  const ocr::glyphon::KernletLayer& table = ocr::glyphon::RpnDetectorMiniArchitecture().layers[kLayer];
  ASSERT_EQ(table.kind, KernletLayer::kDepthwise3x3);
  ASSERT_EQ(table.input_depth, kDepth);
  const LayerConstants layer = RandomLayer(KernletLayer::kDepthwise3x3, kDepth, kDepth, kLayer, 40, 64);
  // The input's bytes follow the layer's constants in the one random stream.
  std::mt19937 rng(64);
  rng.discard(layer.weights.size() + layer.bias.size());
  std::vector<uint8_t> input(kPositions * kDepth);  // channels innermost, as the CPU keeps them
  for (uint8_t& v : input) v = static_cast<uint8_t>(rng());
  const std::vector<uint8_t> expected = CpuLayer(layer, input, kGrid, kGrid);
  // Most results lie off the clamp limits, so the rescaling shows.
  EXPECT_GT(InsideShare(expected), 0.1);

  int wrong = 0;
  for (int first = 0; first < kDepth; first += kPart) {
    SCOPED_TRACE("channels from " + std::to_string(first));
    StageSpec part;
    part.name = "part";
    for (int c = 0; c < kDepth; ++c) part.inputs.push_back({"__a", c % kPart});
    part.out_first = first;
    part.out_count = kPart;
    part.output = "__b";
    std::vector<uint8_t> part_input;
    std::vector<uint8_t> part_expected;
    for (size_t p = 0; p < kPositions; ++p) {
      part_input.insert(part_input.end(), &input[p * kDepth + first], &input[p * kDepth + first + kPart]);
      part_expected.insert(part_expected.end(), &expected[p * kDepth + first], &expected[p * kDepth + first + kPart]);
    }
    const std::vector<GraphInput> inputs = {{"__a", kPart, layer.input_zero_point, Planes(part_input, kPart)}};
    const std::vector<GraphOutput> outputs = {{"__b", kPart}};
    ASSERT_EQ(CompileGraph(LayerStagePart(layer, part), inputs, outputs), ULX_SUCCESS);
    const std::vector<uint16_t> out = RunJob(inputs, outputs)[0];
    // Channel k of the part is channel first + k of the layer.
    const int part_wrong = Mismatches(part_expected, ChannelsInnermost(out, kPart), kPart);
    wrong += part_wrong < 0 ? static_cast<int>(part_expected.size()) : part_wrong;
  }
  EXPECT_EQ(wrong, 0) << "of " << expected.size();
}

// A depthwise stage that leaves out the taps outside the grid by their position (as a stage fed by
// another stage does), its channels' planes read from two buffers as the network's builder routes
// them (the first channels from one producer's planes, the rest from the next one's), against the
// CPU kernel. Twelve channels over 8 + 4 planes once stopped the scheduler on a dependence loop.
// With weights anywhere in 0..255 and the output written to a second buffer as well (as for a
// reader in the same graph), the sum of the last channel of the first buffer once went wrong: the
// spill clean-up dropped the order between a read of a register and its next write. Eleven
// channels over 8 + 3 planes were once refused for want of sheet slots with half of them free: a
// group of four sheets for a vldpm was placed over the slot a loop-carried sheet, live beside the
// group, must keep (and the deletion of that refused graph once read an operand the register
// allocator had released: a fused pair's member kept a retyped value's old operand).
TEST_F(DepthwiseOnIpuTest, MaskedStageOverTwoBuffersEqualsTheCpuKernel) {
  constexpr int kLayer = 2;  // a depthwise layer of the detector with input zero point 0
  struct Case {
    int depth;
    int split;   // channels 0 .. split - 1 in planes of "__a", the others in planes of "__c"
    int spread;  // of the weights around their zero point, 0: anywhere
    bool copy;   // the output also to "__e"
    uint32_t seed;
  };
  for (const Case& c : {Case{8, 4, 40, false, 82}, Case{12, 8, 40, false, 90}, Case{12, 4, 40, false, 86},
                        Case{11, 8, 0, false, 78}, Case{12, 8, 0, true, 78}}) {
    SCOPED_TRACE(std::to_string(c.depth) + " masked channels, " + std::to_string(c.split) +
                 " from the first buffer, weights spread " + std::to_string(c.spread) + (c.copy ? ", two outputs" : ""));
    const LayerConstants layer = RandomLayer(KernletLayer::kDepthwise3x3, c.depth, c.depth, kLayer, c.spread, c.seed);
    ASSERT_EQ(layer.input_zero_point, 0);
    std::vector<uint8_t> input;
    const std::vector<uint16_t> planes = RandomPlanes(c.depth, c.seed + 100, &input);
    const std::vector<uint8_t> expected = CpuLayer(layer, input, kGrid, kGrid);
    EXPECT_GT(InsideShare(expected), 0.1);
    StageSpec spec;
    spec.name = "masked";
    for (int k = 0; k < c.depth; ++k) spec.inputs.push_back({k < c.split ? "__a" : "__c", k < c.split ? k : k - c.split});
    spec.output = "__b";
    spec.grid_width = kGrid;
    spec.grid_height = kGrid;
    std::vector<GraphOutput> outputs = {{"__b", c.depth}};
    if (c.copy) {
      spec.copies.push_back({"__e", {}});
      for (int k = 0; k < c.depth; ++k) spec.copies.back().channels.push_back(k);
      outputs.push_back({"__e", c.depth});
    }
    // The paddings are not the zero point, so that a tap outside the grid that is not left out shows.
    const auto split_at = planes.begin() + c.split * kPositions;
    const std::vector<GraphInput> inputs = {{"__a", c.split, 77, std::vector<uint16_t>(planes.begin(), split_at)},
                                            {"__c", c.depth - c.split, 201, std::vector<uint16_t>(split_at, planes.end())}};
    ASSERT_EQ(CompileGraph(LayerStagePart(layer, spec), inputs, outputs), ULX_SUCCESS);
    for (const std::vector<uint16_t>& out : RunJob(inputs, outputs)) {
      EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, c.depth), c.depth), 0);
    }
  }
}

// The head of a stage over 4 planes of "__a" into "__b", t1 its plane 0.
std::string FourPlanesHead(const char* name) {
  return std::string("[") + name +
         "]\n!visa\n"
         ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..3][0..4294967295][0..4294967295] -1 -1 16\n"
         ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
         ".property __start_address_alignment_x = 16\n.property __start_address_alignment_y = 16\n"
         ".property __start_address_alignment_x_offset = 0\n.property __start_address_alignment_y_offset = 0\n"
         "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 0;\n";
}

// A loop over planes 1 .. 3 carrying t10 from t9, a `start_width` move of t1, to t6: `step` makes
// the next value t7 from t10 and the plane's value t4.
std::string OverPlanes(const char* start_width, const std::string& step) {
  return std::string("mov.") + start_width +
         ".s t9 <- t1;\nmov.b16 st1 <- 1;\n"
         "loop.b16 handle1, st2, null, null, t10 <- null, st1, 4, 1, t9;\n"
         "input.b16 t4 <- __a, x, 1, 0, 1, y, 1, 0, 1, st2;\n" +
         step + "endloop.b16 null, st3, null, null, t6 <- handle1, st2, 4, 1, t7;\n";
}

// Stages over the 4 planes of "__a" into one plane of "__b", every output value compared with the
// host's.
class FourPlanesStageTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  static constexpr int kPlanes = 4;
  using Planes = std::vector<std::vector<int64_t>>;  // plane k's value at position p: [k][p]

  FourPlanesStageTest() : values_(kPlanes * kPositions), planes_(kPlanes, std::vector<int64_t>(kPositions)) {
    for (size_t i = 0; i < values_.size(); ++i) {
      values_[i] = static_cast<uint16_t>((i * 7919 + 13) % 1000);
      planes_[i / kPositions][i % kPositions] = values_[i];
    }
  }

  // Runs the stage `name` of `body`, from t1 to its output t3, and compares the value at each
  // position p with pixel(p).
  void ExpectStage(const char* name, const std::string& body, const std::function<uint16_t(size_t p)>& pixel) {
    const std::vector<uint16_t> out =
        RunGraph(FourPlanesHead(name) + body + "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t3;\nterminate.b16;\n",
                 {{"__a", kPlanes, 0, values_}}, 1);
    ASSERT_EQ(out.size(), kPositions);
    int wrong = 0;
    for (size_t p = 0; p < kPositions; ++p) {
      const uint16_t expected = pixel(p);
      if (out[p] != expected && ++wrong <= 4) {
        ADD_FAILURE() << "position " << p << ": " << out[p] << ", expected " << expected;
      }
    }
    EXPECT_EQ(wrong, 0);
  }

  std::vector<uint16_t> values_;
  Planes planes_;
};

class LaneBroadcastOnIpuTest : public FourPlanesStageTest {};

// One lane of a vector that the stage computes (not one it loads) broadcast to a scalar and used:
// the scalar unit reads no lane, so the compiler either computes the lane's value again on the
// scalar unit (from block loads of the buffer) or spreads the lane over the array for the vector
// instructions that read it. Once the program stopped the assembler ("Unknown register", a vector
// register in the scalar lane), a lane other than (0, 0) of a value only broadcast read lane
// (0, 0), and a vector read again after the broadcast of its lane (0, 0) read the broadcast's
// value (the allocated neighbour reads overwrote it). Every output value is compared with the
// host's, in 16 and in emulated 32 bits.
TEST_F(LaneBroadcastOnIpuTest, ALaneOfAComputedVectorReachesEveryLane) {
  // t6: the maximum (or with 32 bits the sum of 1000 times each value) over the planes at each position.
  const std::string max_over_planes = OverPlanes("b16", "max.b16.s t7 <- t10, t4;\n");
  const std::string sum_over_planes = OverPlanes("b32", "mul.b32.s t5 <- t4, 1000;\nadd.b32.s t7 <- t10, t5;\n");
  struct Case {
    const char* name;
    std::string body;  // from t1 (plane 0) to t3, the output
    // The output at position p from the planes' values at position q: plane k at a[k][q].
    std::function<uint16_t(const std::vector<std::vector<int64_t>>& a, size_t p, size_t lane)> pixel;
    size_t lane;  // the lane broadcast, 16 y + x
  };
  const auto max_at = [](const Planes& a, size_t q) {
    int64_t m = a[0][q];
    for (const std::vector<int64_t>& plane : a) m = std::max(m, plane[q]);
    return m;
  };
  const auto sum_at = [](const Planes& a, size_t q) {
    int64_t sum = a[0][q];
    for (size_t k = 1; k < a.size(); ++k) sum += 1000 * a[k][q];
    return sum;
  };
  const Case cases[] = {
      {"input plus a constant, read by vector code beside the vector",
       "add.b16 t2 <- t1, 5;\nbroadcast.b16.s st5 <- t2, 0, 0, 16, 16;\nadd.b16 t3 <- t2, st5;\n",
       [](const Planes& a, size_t p, size_t lane) { return static_cast<uint16_t>(a[0][p] + a[0][lane] + 10); }, 0},
      {"input plus a constant at lane (1, 2), read by scalar code",
       "add.b16 t2 <- t1, 5;\nbroadcast.b16.s st5 <- t2, 1, 2, 16, 16;\nshl.b16 st6 <- st5, 1;\n"
       "sub.b16 t3 <- t2, st6;\n",
       [](const Planes& a, size_t p, size_t lane) { return static_cast<uint16_t>(a[0][p] - 2 * a[0][lane] - 5); },
       2 * 16 + 1},
      {"a product only broadcast, at lane (7, 3)",
       "mul.b16 t2 <- t1, 3;\nbroadcast.b16.s st5 <- t2, 7, 3, 16, 16;\nadd.b16 t3 <- t1, st5;\n",
       [](const Planes& a, size_t p, size_t lane) { return static_cast<uint16_t>(a[0][p] + 3 * a[0][lane]); },
       3 * 16 + 7},
      {"the positions of lane (3, 2)",
       "broadcast.b16.s st5 <- x, 3, 2, 16, 16;\nbroadcast.b16.s st6 <- ly, 3, 2, 16, 16;\n"
       "mul.b16 st7 <- st6, 100;\nadd.b16 st8 <- st5, st7;\nadd.b16 t3 <- t1, st8;\n",
       [](const Planes& a, size_t p, size_t) { return static_cast<uint16_t>(a[0][p] + 203); }, 0},
      {"a maximum over planes at the last lane",
       max_over_planes + "broadcast.b16.s st5 <- t6, 15, 15, 16, 16;\nsub.b16 t3 <- t1, st5;\n",
       [max_at](const Planes& a, size_t p, size_t lane) { return static_cast<uint16_t>(a[0][p] - max_at(a, lane)); },
       255},
      {"a maximum over planes at lane (0, 0), read beside the maximum",
       max_over_planes + "broadcast.b16.s st5 <- t6, 0, 0, 16, 16;\nsub.b16 t3 <- t6, st5;\n",
       [max_at](const Planes& a, size_t p, size_t lane) {
         return static_cast<uint16_t>(max_at(a, p) - max_at(a, lane));
       },
       0},
      {"a maximum over planes at lane (1, 2), read in a later loop",
       max_over_planes +
           "broadcast.b16.s st5 <- t6, 1, 2, 16, 16;\nmov.b16 st11 <- 0;\n"
           "loop.b16 handle2, st12, null, null, t20 <- null, st11, 3, 1, t6;\nsub.b16 t21 <- t20, st5;\n"
           "endloop.b16 null, st13, null, null, t3 <- handle2, st12, 3, 1, t21;\n",
       [max_at](const Planes& a, size_t p, size_t lane) {
         return static_cast<uint16_t>(max_at(a, p) - 3 * max_at(a, lane));
       },
       2 * 16 + 1},
      {"a 32-bit product at lane (1, 2), read by scalar code",
       "mul.b32.s t2 <- t1, 1000;\nbroadcast.b32.s st5 <- t2, 1, 2, 16, 16;\nadd.b32.s st6 <- st5, 1;\n"
       "add.b32.s t6 <- t2, st6;\nshr.b32.s t3 <- t6, 4;\n",
       [](const Planes& a, size_t p, size_t lane) {
         return static_cast<uint16_t>((1000 * a[0][p] + 1000 * a[0][lane] + 1) >> 4);
       },
       2 * 16 + 1},
      {"a 32-bit sum over planes at lane (3, 0)",
       sum_over_planes + "broadcast.b32.s st5 <- t6, 3, 0, 16, 16;\nadd.b32.s t8 <- t6, st5;\nshr.b32.s t3 <- t8, 4;\n",
       [sum_at](const Planes& a, size_t p, size_t lane) {
         return static_cast<uint16_t>((sum_at(a, p) + sum_at(a, lane)) >> 4);
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectStage("lane", c.body, [&](size_t p) { return c.pixel(planes_, p, c.lane); });
  }
}


// Without start address alignment properties, a stage whose lanes the scalar unit reads is
// refused (it once stopped the compiler).
TEST_F(LaneBroadcastOnIpuTest, AStageWithoutAnAlignedStartIsRefused) {
  const std::string head = FourPlanesHead("lane");
  std::string unaligned;
  for (size_t at = 0, next = 0; at < head.size(); at = next) {
    next = head.find('\n', at) + 1;
    if (head.compare(at, 10, ".property ") != 0) unaligned += head.substr(at, next - at);
  }
  ASSERT_EQ(unaligned.find("alignment"), std::string::npos);
  EXPECT_EQ(CompileGraph(unaligned +
                             "add.b16 t2 <- t1, 5;\nbroadcast.b16.s st5 <- t2, 1, 2, 16, 16;\nadd.b16 t3 <- t2, st5;\n"
                             "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t3;\nterminate.b16;\n",
                         {{"__a", kPlanes, 0, {}}}, {{"__b", 1}}),
            ULX_RESOURCES_UNAVAILABLE);
  EXPECT_EQ(compiled_, nullptr);
}

class LoopWidthOnIpuTest : public FourPlanesStageTest {};

// A loop carries a value in one width whatever the widths of its start and next value: a 32-bit
// start whose next value a 16-bit instruction writes (which once stopped the compiler: the loop's
// start carried two halves, its end one value) is carried in 32 bits, the 16-bit value widened by
// its own signedness; a 16-bit start with a 32-bit next value is carried in 32 bits too.
TEST_F(LoopWidthOnIpuTest, StartsAndNextValuesOfTwoWidthsComputeTheHostsValues) {
  struct Case {
    const char* name;
    std::string body;  // to t3
    std::function<int64_t(const Planes& a, size_t p)> pixel;
  };
  const Case cases[] = {
      {"a 32-bit start, a signed 16-bit minimum, read in 32 bits",
       OverPlanes("b32", "sub.b16.s t5 <- t4, 500;\nmin.b16.s t7 <- t10, t5;\n") +
           "add.b32.s t8 <- t6, 100000;\nshr.b32.s t3 <- t8, 4;\n",
       [](const Planes& a, size_t p) {
         int64_t m = a[0][p];
         for (size_t k = 1; k < a.size(); ++k) m = std::min(m, a[k][p] - 500);
         return (m + 100000) >> 4;
       }},
      {"a 16-bit start, a 32-bit sum",
       OverPlanes("b16", "mul.b32.s t5 <- t4, 1000;\nadd.b32.s t7 <- t10, t5;\n") + "shr.b32.s t3 <- t6, 6;\n",
       [](const Planes& a, size_t p) {
         int64_t sum = a[0][p];
         for (size_t k = 1; k < a.size(); ++k) sum += 1000 * a[k][p];
         return sum >> 6;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectStage("width", c.body, [&](size_t p) { return static_cast<uint16_t>(c.pixel(planes_, p)); });
  }
}

class ScalarOperandsOnIpuTest : public FourPlanesStageTest {};

// Scalar operands: a bit pattern written as a negative immediate of an unsigned scalar instruction
// (which once stopped the assembler, "immediate -32 outside 16-bit range"), and a 16-bit scalar read
// by a 32-bit vector `sub` or `mul`. The scalar is a lane of the input, broadcast, so nothing folds
// it away.
TEST_F(ScalarOperandsOnIpuTest, ScalarOperandsComputeTheHostsValues) {
  constexpr size_t kLane = 2 * 16 + 1;
  const std::string lane = "broadcast.b16.s st5 <- t1, 1, 2, 16, 16;\n";
  struct Case {
    const char* name;
    std::string body;  // from t1 to t3, st5 the lane's value
    std::function<int64_t(int64_t v, int64_t s)> pixel;
  };
  const Case cases[] = {
      {"and with a negative pattern", lane + "and.b16 st6 <- st5, -32;\nadd.b16 t3 <- t1, st6;\n",
       [](int64_t v, int64_t s) { return v + (s & 0xFFE0); }},
      {"or with a negative pattern", lane + "or.b16 st6 <- st5, -1024;\nadd.b16 t3 <- t1, st6;\n",
       [](int64_t v, int64_t s) { return v + (s | 0xFC00); }},
      {"32-bit vector minus a 16-bit scalar",
       lane + "mul.b32.s t2 <- t1, 1000;\nsub.b32.s t6 <- t2, st5;\nshr.b32.s t3 <- t6, 4;\n",
       [](int64_t v, int64_t s) { return (1000 * v - s) >> 4; }},
      {"16-bit scalar minus a 32-bit vector",
       lane + "mul.b32.s t2 <- t1, 1000;\nsub.b32.s t6 <- st5, t2;\nshr.b32.s t3 <- t6, 4;\n",
       [](int64_t v, int64_t s) { return (s - 1000 * v) >> 4; }},
      {"32-bit vector times a 16-bit scalar",
       lane + "mul.b32.s t2 <- t1, 100;\nmul.b32.s t6 <- t2, st5;\nshr.b32.s t3 <- t6, 12;\n",
       [](int64_t v, int64_t s) { return (100 * v * s) >> 12; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectStage("scalars", c.body,
                [&](size_t p) { return static_cast<uint16_t>(c.pixel(planes_[0][p], planes_[0][kLane])); });
  }
}

// A load whose buffer a scalar select of two buffer names chooses at run time (by a lane of the
// input against a threshold) reads a buffer the stage's line buffers do not carry by that name:
// the graph is refused with the reason. It once stopped the compiler ("buffer_id->IsConstant()").
TEST_F(ScalarOperandsOnIpuTest, ALoadFromABufferChosenAtRunTimeIsRefused) {
  const std::string text =
      "[chosen]\n!visa\n"
      ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..3][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __c IN[1].b16 1/1:1/1 [0..0][0..0][0..3][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __b OUT[2].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".property __start_address_alignment_x = 16\n.property __start_address_alignment_y = 16\n"
      ".property __start_address_alignment_x_offset = 0\n.property __start_address_alignment_y_offset = 0\n"
      "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 0;\nbroadcast.b16.s st5 <- t1, 1, 2, 16, 16;\n"
      "slt.b16 sp1 <- st5, 500;\nsel.b16 st6 <- sp1, __a, __c;\n"
      "input.b16 t2 <- st6, x, 1, 0, 1, y, 1, 0, 1, 2;\nadd.b16 t3 <- t2, t1;\n"
      "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t3;\nterminate.b16;\n";
  EXPECT_EQ(CompileGraph(text, {{"__a", kPlanes, 0, values_}, {"__c", kPlanes, 0, values_}}, {{"__b", 1}}),
            ULX_RESOURCES_UNAVAILABLE);
  EXPECT_EQ(compiled_, nullptr);
}

using HaloShiftOnIpuTest = ocr_ipu_model_gen_testing::LayerRunTest;

// A shift register comes round after the array and its halo (20 lanes), so a shift of 11 to 15
// lanes goes the shorter way round: lane x reads ring lane (x + d) mod 20. Into a halo-free
// register, the lanes whose path crosses the halo on the way to a lane of the array (13 on: lanes
// 0 to 2, by -4 then -3) once lost their values: the value between the steps was halo-free.
TEST_F(HaloShiftOnIpuTest, ShiftsGoingRoundTheRingReachTheArraysFarLanes) {
  constexpr int kRing = kGrid + 4;
  std::mt19937 rng(11);
  std::vector<uint16_t> in(kPositions);
  for (uint16_t& v : in) v = static_cast<uint16_t>(rng() % 1000);
  const std::vector<int> distances = {11, 12, 13, 14, 15};
  const int planes = static_cast<int>(distances.size());
  for (int axis = 0; axis < 2; ++axis) {
    SCOPED_TRACE(axis == 0 ? "along x" : "along y");
    std::string text =
        "[shifts]\n!visa\n"
        ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
        ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0.." + std::to_string(planes - 1) +
        "][0..4294967295][0..4294967295] -1 -1 16\n"
        "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 0;\nadd.b16 s2 <- t1, 1;\n";
    for (int k = 0; k < planes; ++k) {
      const std::string d = std::to_string(distances[k]);
      const std::string r = "t" + std::to_string(100 + k);
      text += "shift.b16 " + r + " <- s2, " + (axis == 0 ? d + ", 0" : "0, " + d) + ";\n";
      text += "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, " + std::to_string(k) + " <- " + r + ";\n";
    }
    text += "terminate;\n";
    const std::vector<uint16_t> out = RunStage(text, 1, 0, in, planes);
    ASSERT_EQ(out.size(), kPositions * planes);
    for (int k = 0; k < planes; ++k) {
      int wrong = 0;
      int checked = 0;
      for (int y = 0; y < kGrid; ++y) {
        for (int x = 0; x < kGrid; ++x) {
          const int sx = axis == 0 ? (x + distances[k]) % kRing : x;
          const int sy = axis == 0 ? y : (y + distances[k]) % kRing;
          if (sx >= kGrid || sy >= kGrid) continue;  // a halo lane, which holds no value of the array
          ++checked;
          wrong += out[k * kPositions + y * kGrid + x] != static_cast<uint16_t>(in[sy * kGrid + sx] + 1);
        }
      }
      EXPECT_EQ(wrong, 0) << "distance " << distances[k] << ": of " << checked << " lanes";
    }
  }
}

// A shift register's ring of 20 lanes takes only constant distances: a distance known at run time
// (here a lane of the input) is refused; it once stopped the compiler.
TEST_F(HaloShiftOnIpuTest, ADistanceKnownAtRunTimeIsRefused) {
  const std::string text =
      "[ring]\n!visa\n"
      ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      ".property __start_address_alignment_x = 16\n.property __start_address_alignment_y = 16\n"
      ".property __start_address_alignment_x_offset = 0\n.property __start_address_alignment_y_offset = 0\n"
      "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 0;\nadd.b16 s2 <- t1, 1;\n"
      "broadcast.b16.s st5 <- t1, 0, 0, 16, 16;\nand.b16 st6 <- st5, 7;\nshift.b16 t3 <- s2, st6, 0;\n"
      "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t3;\nterminate;\n";
  EXPECT_EQ(CompileGraph(text, {{"__a", 1, 0, {}}}, {{"__b", 1}}), ULX_RESOURCES_UNAVAILABLE);
  EXPECT_EQ(compiled_, nullptr);
}

class LookupTableOnIpuTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  // A stage that looks each input value (taken modulo the table's length) up in the table "__t" of
  // `entries` 16-bit entries, by `body` from t1 to t3.
  static std::string LookupStage(int entries, const std::string& table_kind, const std::string& body) {
    return "[lookup]\n!visa\n"
           ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
           ".buffer __t " + table_kind + "[1].b16 1/1:1/1 [0..0][0..0][0.." + std::to_string(entries - 1) +
           "][0..4294967295][0..4294967295] -1 -1 16\n"
           ".buffer __b OUT[2].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
           ".property __start_address_alignment_x = 16\n.property __start_address_alignment_y = 16\n"
           ".property __start_address_alignment_x_offset = 0\n.property __start_address_alignment_y_offset = 0\n"
           "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 0;\n" + body +
           "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, 0 <- t3;\nterminate.b16;\n";
  }
};

// Tables of the program of the lengths the recognizers' stages use, looked up by every lane at an
// entry of its own: 126 entries in a stage of one input, one lookup and one output once stopped
// the compiler on its reservation of vector memory, as did 512.
TEST_F(LookupTableOnIpuTest, EveryLaneReadsItsOwnEntryOfATableOfTheProgram) {
  for (int entries : {16, 126, 512}) {
    SCOPED_TRACE(std::to_string(entries) + " entries");
    std::vector<uint16_t> table(entries);
    for (int e = 0; e < entries; ++e) table[e] = static_cast<uint16_t>(40000 - 77 * e);
    job_tables_.clear();
    job_tables_["__t"] = table;
    std::vector<uint16_t> values(kPositions);
    for (size_t p = 0; p < kPositions; ++p) values[p] = static_cast<uint16_t>((p * 37 + 5) % entries);
    const std::vector<uint16_t> out = RunStage(LookupStage(entries, "LUT", "lut.b16 t3 <- __t, t1;\n"), 1, 0, values, 1);
    ASSERT_EQ(out.size(), kPositions);
    int wrong = 0;
    for (size_t p = 0; p < kPositions; ++p) {
      if (out[p] != table[values[p]] && ++wrong <= 4) {
        ADD_FAILURE() << "position " << p << ": " << out[p] << ", expected " << table[values[p]];
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}


// A table that the graph gives as a DRAM input rather than as a parameter of the job reaches the
// program through a line buffer, never lane memory, where lookups read; a table of 2048 entries
// takes more lane memory than a processor has. Both graphs are refused (both once stopped the
// compiler).
TEST_F(LookupTableOnIpuTest, TablesTheProcessorCannotHoldAreRefused) {
  EXPECT_EQ(CompileGraph(LookupStage(2048, "LUT", "lut.b16 t3 <- __t, t1;\n"), {{"__a", 1, 0, {}}}, {{"__b", 1}}),
            ULX_RESOURCES_UNAVAILABLE);
  EXPECT_EQ(compiled_, nullptr);
  constexpr int kEntries = 16;
  std::vector<uint16_t> table(kEntries);
  for (int e = 0; e < kEntries; ++e) table[e] = static_cast<uint16_t>(3 * e + 1000);
  std::vector<uint16_t> values(kPositions);
  for (size_t p = 0; p < kPositions; ++p) values[p] = static_cast<uint16_t>((p * 37 + 5) % kEntries);
  const std::vector<GraphInput> inputs = {{"__a", 1, 0, values}, {"__t", 1, 0, table, kEntries, 1}};
  const UlxError status =
      CompileGraph(LookupStage(kEntries, "LUT", "lut.b16 t3 <- __t, t1;\n"), inputs, {{"__b", 1}});
  EXPECT_EQ(status, ULX_RESOURCES_UNAVAILABLE);
  EXPECT_EQ(compiled_, nullptr);
}

// A table that the program declares and no instruction reads gets no preload (it once stopped the
// compiler); the graph compiles and runs without it.
TEST_F(LookupTableOnIpuTest, ATableNoInstructionReadsIsLeftOut) {
  std::vector<uint16_t> values(kPositions);
  for (size_t p = 0; p < kPositions; ++p) values[p] = static_cast<uint16_t>(p * 3);
  std::vector<uint16_t> expected(kPositions);
  for (size_t p = 0; p < kPositions; ++p) expected[p] = static_cast<uint16_t>(p * 3 + 1);
  EXPECT_EQ(RunStage(LookupStage(16, "LUT", "add.b16 t3 <- t1, 1;\n"), 1, 0, values, 1), expected);
}

}  // namespace
}  // namespace ocr_ipu_model_gen
