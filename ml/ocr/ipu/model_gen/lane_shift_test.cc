// Constant lane shifts of every distance across the 16 x 16 sheet, compiled by the real compiler and
// run on the simulated IPU: each lane whose source lane lies in the sheet reads that lane's value,
// whichever way and however far the distance goes.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"

namespace ocr_ipu_model_gen {
namespace {

class LaneShiftTest : public ocr_ipu_model_gen_testing::LayerRunTest {};

// The sheets come round after the array and a halo of 4 lanes on each axis: a shift register, whose
// halo the neighbour reads go round, is shifted past half that ring the shorter way round (13 lanes
// on are 7 back), which is the same lane of the ring; a halo-free register is shifted its own way.
TEST_F(LaneShiftTest, EveryDistanceReadsTheLaneThatFarOnAlongBothAxes) {
  constexpr int kRing = kGrid + 4;
  // The distances -15 .. 15 but 0, output plane k for distance k - 15 (k < 15) or k - 14.
  std::vector<int> distances;
  for (int d = -(kGrid - 1); d < kGrid; ++d) {
    if (d != 0) distances.push_back(d);
  }
  const int planes = static_cast<int>(distances.size());
  std::mt19937 rng(7);
  std::vector<uint16_t> in(kPositions);
  for (uint16_t& v : in) v = static_cast<uint16_t>(rng() % 1000);
  for (const bool halo : {false, true}) {
    const std::string source = halo ? "s2" : "t2";
    for (int axis = 0; axis < 2; ++axis) {
      SCOPED_TRACE(source + (axis == 0 ? " along x" : " along y"));
      // The value shifted is computed (not the loaded sheet), so no shift is folded into the load.
      std::string text =
          "[shifts]\n!visa\n"
          ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
          ".buffer __b OUT[1].b16 1/1:1/1 [0..0][0..0][0.." +
          std::to_string(planes - 1) +
          "][0..4294967295][0..4294967295] -1 -1 16\n"
          "input.b16 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 0;\nadd.b16 " + source + " <- t1, 1;\n";
      for (int k = 0; k < planes; ++k) {
        const std::string d = std::to_string(distances[k]);
        const std::string r = "t" + std::to_string(100 + k);
        text += "shift.b16 " + r + " <- " + source + ", " + (axis == 0 ? d + ", 0" : "0, " + d) + ";\n";
        text += "output.b16 __b, x, 1, 0, 1, y, 1, 0, 1, " + std::to_string(k) + " <- " + r + ";\n";
      }
      text += "terminate;\n";
      const std::vector<uint16_t> out = RunStage(text, 1, 0, in, planes);
      ASSERT_EQ(out.size(), kPositions * planes);
      for (int k = 0; k < planes; ++k) {
        const int d = halo && distances[k] > kRing / 2 ? distances[k] - kRing : distances[k];
        int wrong = 0;
        int checked = 0;
        for (int y = 0; y < kGrid; ++y) {
          for (int x = 0; x < kGrid; ++x) {
            const int sx = axis == 0 ? x + d : x;
            const int sy = axis == 0 ? y : y + d;
            if (sx < 0 || sx >= kGrid || sy < 0 || sy >= kGrid) continue;
            ++checked;
            wrong += out[k * kPositions + y * kGrid + x] != static_cast<uint16_t>(in[sy * kGrid + sx] + 1);
          }
        }
        EXPECT_EQ(wrong, 0) << "distance " << distances[k] << ": of " << checked << " lanes";
      }
    }
  }
}

}  // namespace
}  // namespace ocr_ipu_model_gen
