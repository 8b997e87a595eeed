// Layers written as one looping program whose weights come from a buffer of the graph, compiled by
// the real compiler and run on the simulated IPU, every output value compared with the CPU
// kernel's.
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/ocr_ipu_model_gen.h"

namespace ocr_ipu_model_gen {
namespace {

using ocr::glyphon::KernletLayer;
using ocr_ipu_model_gen_testing::CpuLayer;
using ocr_ipu_model_gen_testing::InsideShare;
using ocr_ipu_model_gen_testing::RandomLayer;

class LoopedLayerTest : public ocr_ipu_model_gen_testing::LayerRunTest {};

TEST_F(LoopedLayerTest, PointwiseLayerEqualsTheCpuKernel) {
  const LayerConstants layer = RandomLayer(KernletLayer::kConv1x1, 64, 64, 3, 0, 71);
  std::vector<uint8_t> input;
  const std::vector<uint16_t> planes = RandomPlanes(64, 171, &input);
  const std::vector<uint8_t> expected = CpuLayer(layer, input, kGrid, kGrid);
  const std::string text = LoopedPointwiseStage(layer, "looped", "__a", "__w", "__b");
  std::cout << text;
  const std::vector<uint16_t> out =
      RunGraph(text, {{"__a", 64, 0, planes}, {"__w", LoopedPointwiseWeightPlanes(layer), 0, LoopedPointwiseWeights(layer)}},
               64);
  EXPECT_EQ(Mismatches(expected, ChannelsInnermost(out, 64), 64), 0);
  std::cout << "inside " << InsideShare(expected) << "\n";
}

TEST_F(LoopedLayerTest, DebugCopy) {
  // copy plane k of __a to plane k of __b in a loop
  std::string head = "[c]\n!visa\n.buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..7][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __w IN[1].b16 1/1:1/1 [0..0][0..0][0..1][0..4294967295][0..4294967295] -1 -1 16\n"
      ".buffer __b OUT[2].b16 1/1:1/1 [0..0][0..0][0..7][0..4294967295][0..4294967295] -1 -1 16\n"
      ".property __start_address_alignment_x = 16\n.property __start_address_alignment_y = 16\n"
      ".property __start_address_alignment_x_offset = 0\n.property __start_address_alignment_y_offset = 0\n";
  std::vector<uint16_t> a(8 * 256), wv(2 * 256);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint16_t>(i * 7 % 1000);
  for (size_t i = 0; i < wv.size(); ++i) wv[i] = static_cast<uint16_t>(i);
  const char* bodies[] = {
    // 0: copy in loop
    "mov.b16 st1 <- 0;\nloop.b16 handle1, st2, null, null <- null, st1, 8, 1;\n"
    "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, st2;\n"
    "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, st2 <- t1;\n"
    "endloop.b16 null, st3, null, null <- handle1, st2, 8, 1;\nterminate.b16;\n",
    // 1: broadcast of w plane 1 lane (k, 2) added to plane k
    "mov.b16 st1 <- 0;\nloop.b16 handle1, st2, null, null <- null, st1, 8, 1;\n"
    "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, st2;\n"
    "input.b16 t2 <- __w, x, 1, 0, 1, y, 1, 0, 1, 1;\n"
    "broadcast.b16.s st5 <- t2, st2, 2, 16, 16;\n"
    "add.b16 t3 <- t1, st5;\n"
    "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, st2 <- t3;\n"
    "endloop.b16 null, st3, null, null <- handle1, st2, 8, 1;\nterminate.b16;\n",
    // 2: broadcast with loop step 4 offsets
    "mov.b16 st1 <- 0;\nloop.b16 handle1, st2, null, null <- null, st1, 8, 4;\n"
    "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, st2;\n"
    "input.b16 t2 <- __w, x, 1, 0, 1, y, 1, 0, 1, 1;\n"
    "add.b16 st6 <- st2, 1;\n"
    "broadcast.b16.s st5 <- t2, st6, st2, 16, 16;\n"
    "add.b16 t3 <- t1, st5;\n"
    "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, st2 <- t3;\n"
    "endloop.b16 null, st3, null, null <- handle1, st2, 8, 4;\nterminate.b16;\n",
    // 3: constant offsets
    "mov.b16 st1 <- 0;\nloop.b16 handle1, st2, null, null <- null, st1, 8, 4;\n"
    "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, st2;\n"
    "input.b16 t2 <- __w, x, 1, 0, 1, y, 1, 0, 1, 1;\n"
    "broadcast.b16.s st5 <- t2, 1, 0, 16, 16;\n"
    "add.b16 t3 <- t1, st5;\n"
    "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, st2 <- t3;\n"
    "endloop.b16 null, st3, null, null <- handle1, st2, 8, 4;\nterminate.b16;\n",
  };
  for (int b : {0, 3, 2}) {
    SCOPED_TRACE(b);
    std::string h = head;
    if (b == 0) h.erase(h.find(".buffer __w"), h.find(".buffer __b") - h.find(".buffer __w"));
    const std::vector<uint16_t> out = b == 0 ? RunGraph(h + bodies[b], {{"__a", 8, 0, a}}, 8) : RunGraph(h + bodies[b], {{"__a", 8, 0, a}, {"__w", 2, 0, wv}}, 8);
    ASSERT_EQ(out.size(), a.size());
    int wrong = 0;
    for (int k = 0; k < 8; ++k) for (int p = 0; p < 256; ++p) {
      uint16_t e = a[k * 256 + p];
      if (b == 1) e += wv[256 + 2 * 16 + k];
      if (b == 2) { if (k % 4) continue; e += wv[256 + k * 16 + k + 1]; }
      if (b == 3) { if (k % 4) continue; e += wv[256 + 1]; }
      if (out[k * 256 + p] != e && ++wrong < 6) ADD_FAILURE() << k << " " << p << " " << out[k*256+p] << " exp " << e;
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace ocr_ipu_model_gen
