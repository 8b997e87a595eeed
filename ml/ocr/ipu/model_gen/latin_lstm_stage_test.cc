// The Latin recognizer's LSTM stage as the generator describes it (RecognizerLatinLstmStage): its
// four replicas' eight programs as one graph between the description's own buffers. Over the
// line's 28 steps the graph compiles within the device's DMA buffers and line-buffer pools; one
// step of it runs on the simulated IPU from four replica inputs laid out as stage 0 writes them,
// each replica's rows against the CPU network's summary of its own lines. Also the blobs and step
// counts the description refuses.
#include <cstdint>
#include <string>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/lstm_stage_test_support.h"
#include "ml/ocr/ipu/model_gen/lstm_stages.h"
#include "ml/ocr/ipu/model_gen/recognizer_model_dir.h"
#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"

namespace ocr_ipu_model_gen {
namespace {

class LatinLstmStageTest : public ocr_ipu_model_gen_testing::LstmStageTest {};

// A synthesised blob of the Latin network, given to `network`.
std::vector<uint8_t> LatinBlob(uint32_t seed, ocr::glyphon::KernletLatinLstmQuant* network) {
  return ocr_ipu_model_gen_testing::LstmBlob(seed, 6, network);
}

TEST_F(LatinLstmStageTest, TheLinesStepsCompileAsOneGraph) {
  SKIP_UNDER_ADDRESS_SANITIZER("compiling the eight programs of 28 steps takes too long there");
  SKIP_UNDER_THREAD_SANITIZER("compiling the eight programs of 28 steps takes too long there");
  ocr::glyphon::KernletLatinLstmQuant network;
  ExpectTheLinesStepsCompile(&network, RecognizerLatinLstmStage);
}

// Every replica reads its own lines (each replica input different) and writes its own output; the
// weights and the table are the four's.
TEST_F(LatinLstmStageTest, OneStepOfEachReplicaEqualsTheCpuSummaryOfItsLines) {
  SKIP_UNDER_ADDRESS_SANITIZER("the four replicas' Latin layers take minutes there");
  SKIP_UNDER_THREAD_SANITIZER("the four replicas' Latin layers take minutes there");
  ocr::glyphon::KernletLatinLstmQuant network;
  ExpectOneStepOfEachReplica(&network, RecognizerLatinLstmStage, 70);
}

TEST(LatinLstmStageCheckTest, RefusesBlobsAndStepsItCannotBuild) {
  ocr::glyphon::KernletLatinLstmQuant network;
  const std::vector<uint8_t> blob = LatinBlob(5, &network);
  ASSERT_FALSE(blob.empty());
  std::vector<uint8_t> short_blob(blob.begin(), blob.end() - 1);
  const struct {
    const std::vector<uint8_t>* blob;
    int steps;
    std::string error;
  } cases[] = {
      {&blob, kReplicaSteps, ""},
      {&blob, 1, ""},
      {&short_blob, 1, "the weights blob is refused by KernletLatinLstmQuant"},
      {&blob, 0, "the LSTM layers of KernletLatinLstmQuant cannot be built: 0 steps"},
      {&blob, kReplicaSteps + 1, "the LSTM layers of KernletLatinLstmQuant cannot be built: 29 steps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    RecognizerLstmStage lstm;
    lstm.pipeline = "kept";
    const std::string error = RecognizerLatinLstmStage(c.blob->data(), c.blob->size(), c.steps, &lstm);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(CheckRecognizerLstmStage(RecognizerScript::kLatin, lstm), "");
      EXPECT_EQ(lstm.replica_outputs, RecognizerReplicaOutputs(RecognizerScript::kLatin));
    } else {
      EXPECT_EQ(error.compare(0, c.error.size(), c.error), 0) << error;
      EXPECT_EQ(lstm.pipeline, "kept");
    }
  }
}

}  // namespace
}  // namespace ocr_ipu_model_gen
