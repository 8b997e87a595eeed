// The Chinese recognizer's LSTM stage as the generator describes it (RecognizerZhLstmStage): its
// two replicas' eight programs (layers of 128 units, the bottleneck of 64 outputs, logits of 7083
// classes and the steps' rows into the replica output, each handing its steps to the next through
// a buffer of the graph) as one graph between the description's own buffers. Over the line's 28
// steps the graph compiles within the device's 16 DMA buffers; one step of it runs on the
// simulated IPU from two replica inputs laid out as stage 0 writes them, each replica's rows
// against the CPU network's summary of its own lines. Also the blobs the description refuses.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/lstm_stage_test_support.h"
#include "ml/ocr/ipu/model_gen/recognizer_model_dir.h"
#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"

namespace ocr_ipu_model_gen {
namespace {

class ZhLstmStageTest : public ocr_ipu_model_gen_testing::LstmStageTest {};

// The 28 steps compile as one graph; then one step runs, every replica reading its own lines and
// writing its own output, the weights and the table the two's.
TEST_F(ZhLstmStageTest, TheLinesStepsCompileAndOneStepOfEachReplicaEqualsTheCpuSummaryOfItsLines) {
  SKIP_UNDER_ADDRESS_SANITIZER("the two replicas' Chinese programs take minutes there");
  SKIP_UNDER_THREAD_SANITIZER("the two replicas' Chinese programs take minutes there");
  ocr::glyphon::KernletZhLstm network;
  ExpectTheLinesStepsCompile(&network, RecognizerZhLstmStage);
  // Weights spread 40 around their zero points, so that the CPU's best scores are above 0 (with
  // 7083 classes nearly even logits score 0 everywhere, which no fault of the logits would change).
  int scored = 0;
  ExpectOneStepOfEachReplica(&network, RecognizerZhLstmStage, 70, 40, &scored);
  EXPECT_GT(scored, 8) << "lines whose best class scores above 0";
  std::printf("%d of 16 lines with a best score above 0\n", scored);
}

// The description takes a blob of the Chinese network only (a Japanese blob is refused by it, the
// description left as it was), gives the Chinese class's replica names and fills the graph's 16
// DMA buffers: 2 replica inputs, 2 outputs, the late-bound parameter, 2 of the layers' weights, 1
// of the bottleneck's, 8 of the logits'.
TEST(ZhLstmStageCheckTest, TakesTheChineseNetworksBlob) {
  ocr::glyphon::KernletZhLstm zh;
  ocr::glyphon::KernletJaLstm ja;
  RecognizerLstmStage lstm;
  ocr_ipu_model_gen_testing::ExpectTheStageTakesItsNetworksBlobOnly(&zh, &ja, RecognizerZhLstmStage,
                                                                    RecognizerScript::kZh, "KernletZhLstm", &lstm);
  int preloaded = 0;
  for (const ModelBuffer& input : lstm.inputs) preloaded += input.kind == ModelBuffer::kPreloaded ? 1 : 0;
  EXPECT_EQ(preloaded, 2 + 1 + 8);
}

}  // namespace
}  // namespace ocr_ipu_model_gen
