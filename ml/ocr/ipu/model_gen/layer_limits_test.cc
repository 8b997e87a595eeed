// 1 x 1 layers as wide as the detector's (64 input planes read by one stage), compiled by the real
// compiler and run on the simulated IPU, every output value compared with the CPU kernel's; and the
// refusal of a stage that needs more sheet entries than a stencil processor has.
#include <cstdint>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"

namespace ocr_ipu_model_gen {
namespace {

using ocr::glyphon::KernletLayer;
using ocr_ipu_model_gen_testing::CpuLayer;
using ocr_ipu_model_gen_testing::InsideShare;
using ocr_ipu_model_gen_testing::RandomLayer;

class WideLayerOnIpuTest : public ocr_ipu_model_gen_testing::LayerRunTest {};

// The detector's last layer (64 -> 7) as one stage reading all 64 input planes, each read once per
// group of four output channels: every value equals the CPU kernel's. (Such a stage holds a sheet
// per plane from its first group to its last, right at the stencil processor's 64 sheet entries:
// with these weights the schedule leaves room; with others the compile is refused, as below.)
TEST_F(WideLayerOnIpuTest, SixtyFourInputPlanesInOneStageEqualTheCpuKernel) {
  for (const uint32_t seed : {41u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const LayerConstants layer = RandomLayer(KernletLayer::kConv1x1, 64, 7, 11, 12, seed);
    const std::vector<uint8_t> input = RandomInput(64, seed + 100);
    const std::vector<uint8_t> expected = CpuLayer(layer, input, kGrid, kGrid);
    EXPECT_GT(InsideShare(expected), 0.1);  // the rescaling shows
    EXPECT_EQ(Mismatches(expected, RunOnIpu(layer, input), 7), 0) << "of " << expected.size();
  }
}

// A 64 -> 64 layer in one stage keeps all 64 planes live through its sixteen groups while the
// stage's loop already loads the next iteration's first planes: more sheets than the stencil
// processor's 64 sheet entries. The compile is refused with the reason, and the device compiles and
// runs the next graph.
TEST_F(WideLayerOnIpuTest, AStageNeedingMoreSheetsThanTheProcessorHasIsRefused) {
  host_api_testing::TakeLogLines(host_api_testing::kLogError);
  EXPECT_EQ(CompileLayer(RandomLayer(KernletLayer::kConv1x1, 64, 64, 5, 12, 42)), ULX_RESOURCES_UNAVAILABLE);
  EXPECT_EQ(compiled_, nullptr);
  EXPECT_THAT(host_api_testing::TakeLogLines(host_api_testing::kLogError, "graph.cc"),
              testing::ElementsAre(testing::StartsWith(
                  "Ulx graph g cannot be compiled for the device: stage layer: program layer needs more Sheet slots "
                  "than the stencil processor has at ")));
  const LayerConstants layer = RandomLayer(KernletLayer::kConv1x1, 64, 7, 11, 12, 41);
  const std::vector<uint8_t> input = RandomInput(64, 141);
  EXPECT_EQ(RunOnIpu(layer, input), CpuLayer(layer, input, kGrid, kGrid));
}

}  // namespace
}  // namespace ocr_ipu_model_gen
