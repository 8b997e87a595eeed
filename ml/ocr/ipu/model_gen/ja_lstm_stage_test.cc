// The Japanese recognizer's LSTM stage as the generator describes it (RecognizerJaLstmStage): its
// two replicas' four programs (layers of 128 units, logits of 3667 classes) as one graph between
// the description's own buffers. Over the line's 28 steps the graph compiles within the device's
// DMA buffers; one step of it runs on the simulated IPU from two replica inputs laid out as stage
// 0 writes them, each replica's rows against the CPU network's summary of its own lines. Also the
// blobs the description refuses.
#include <cstdint>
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

class JaLstmStageTest : public ocr_ipu_model_gen_testing::LstmStageTest {};

// The 28 steps compile as one graph; then one step runs, every replica reading its own lines (each
// replica input different) and writing its own output, the weights and the table the two's.
TEST_F(JaLstmStageTest, TheLinesStepsCompileAndOneStepOfEachReplicaEqualsTheCpuSummaryOfItsLines) {
  SKIP_UNDER_ADDRESS_SANITIZER("the two replicas' Japanese layers and logits take minutes there");
  SKIP_UNDER_THREAD_SANITIZER("the two replicas' Japanese layers and logits take minutes there");
  ocr::glyphon::KernletJaLstm network;
  ExpectTheLinesStepsCompile(&network, RecognizerJaLstmStage);
  ExpectOneStepOfEachReplica(&network, RecognizerJaLstmStage, 90);
}

// The description takes a blob of the Japanese network only (a Latin blob is refused by it, the
// description left as it was), and gives the Japanese class's replica names.
TEST(JaLstmStageCheckTest, TakesTheJapaneseNetworksBlob) {
  ocr::glyphon::KernletJaLstm ja;
  ocr::glyphon::KernletLatinLstmQuant latin;
  RecognizerLstmStage lstm;
  ocr_ipu_model_gen_testing::ExpectTheStageTakesItsNetworksBlobOnly(&ja, &latin, RecognizerJaLstmStage,
                                                                    RecognizerScript::kJa, "KernletJaLstm", &lstm);
}

}  // namespace
}  // namespace ocr_ipu_model_gen
