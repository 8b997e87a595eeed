// The LSTM stage's step inputs from the line networks' real output: the graph of one launch of 16
// lines (the Latin front end) on the simulated IPU, then each of its two replica inputs (lines
// 8 c .. 8 c + 7 at byte c x 131072 of "__INOUT10") read by ReplicaStepInputStage, every step's
// feature column compared with the CPU front end's output of those lines.
#include <cstdint>
#include <string>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/front_end_test_support.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/lstm_stages.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ml/ocr/ipu/model_gen/replica_input_test_support.h"

namespace ocr_ipu_model_gen_testing {
namespace {

using ocr_ipu_model_gen::kLineGraphLines;
using ocr_ipu_model_gen::kLineGraphPrograms;
using ocr_ipu_model_gen::kLineOutputComponents;
using ocr_ipu_model_gen::kLstmLoopLines;
using ocr_ipu_model_gen::kReplicaInputHeight;
using ocr_ipu_model_gen::kReplicaInputPlanes;
using ocr_ipu_model_gen::kReplicaInputWidth;
using ocr_ipu_model_gen::LineOutputPlanes;
using ocr_ipu_model_gen::LoopedWeightsBuffer;

class ReplicaInputNetworkTest : public ReplicaStepsTest<FrontEndOnIpuTest> {
 protected:
  void SetUp() override {
    ReplicaStepsTest<FrontEndOnIpuTest>::SetUp();
    UseWholeDevice();  // the image, three weights buffers and the output
  }
};

TEST_F(ReplicaInputNetworkTest, BothReplicasOfALaunchGiveTheCpuFrontEndsStepColumns) {
  SKIP_UNDER_ADDRESS_SANITIZER("the whole network's run takes too long there");
  SKIP_UNDER_THREAD_SANITIZER("the whole network's run takes too long there");
  const std::vector<uint8_t> lines = DistinctLines(kLineGraphLines, 60, 3);
  std::vector<uint8_t> blob;
  const std::vector<LayerConstants> layers = CentredFrontEnd(kLatin, 17, lines, &blob);
  const std::vector<uint8_t> expected = CpuFrontEnd(kLatin, blob, lines);
  ASSERT_EQ(expected.size(), kLineGraphLines * kOutputBytes);
  EXPECT_GT(InsideShare(expected), 0.3);

  std::vector<GraphInput> inputs = {
      {"__INOUT0", kLineGraphLines, 0, BytePairs(lines), kLineColumns / 2, kLineRows}};
  for (const LoopedWeightsBuffer& buffer : ocr_ipu_model_gen::LoopedLineNetworkWeights(layers, "__w")) {
    inputs.push_back({buffer.name, buffer.planes, 0, buffer.values});
  }
  const GraphOutput output{"__INOUT10", LineOutputPlanes(kLineGraphLines) / kLineOutputComponents, 8, kGrid,
                           kGrid * kLineGraphPrograms, kLineOutputComponents};
  const std::string text =
      ocr_ipu_model_gen::LineNetworkGraphPipeline(layers, "line", "__INOUT0", "__w", "__INOUT10", kLineGraphLines);
  const std::vector<uint16_t> values = RunGraph(text, inputs, {output})[0];
  const std::vector<uint8_t> bytes(values.begin(), values.end());
  const size_t replica_bytes = size_t{2} * kReplicaInputWidth * kReplicaInputHeight * kReplicaInputPlanes;
  ASSERT_EQ(bytes.size(), 2 * replica_bytes);

  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE("replica input " + std::to_string(c));
    const std::vector<uint8_t> replica(bytes.begin() + c * replica_bytes, bytes.begin() + (c + 1) * replica_bytes);
    EXPECT_EQ(StepMismatches(RunSteps(BytePairs(replica)), expected.data() + c * kLstmLoopLines * kOutputBytes), 0);
  }
  printf("compiled in %.1f s, ran in %.1f s\n", compile_seconds_, job_seconds_);
}

}  // namespace
}  // namespace ocr_ipu_model_gen_testing
