// The real netrund as a child process serving the IPU Latin recognizer (OEM model 3) with the model
// data the build installs (`ocr_ipu_model_data`: made from the synthesised front-end blob of seed 2
// and LSTM blob of seed 3) beside the CPU Latin recognizer (OEM model 10000) with those two blobs as
// its model pools. One request of 20 lines to each (two front-end launches, the last set of four lines
// copied; one LSTM launch over three replicas): every step's 32 values of every line the IPU writes
// must be the summary of the CPU's scores of that step. The server's simulated IPU reports itself as
// an emulation (NETRUND_TEST_IPU_EMULATION), since the LSTM launch of 28 steps takes minutes.
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gtest/gtest.h"
#include "ml/netrund/testing/netrund_child.h"
#include "ml/ocr/ipu/testing/recognizer_step_summary.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace tessarel_nn {
namespace {

constexpr uint32_t kLines = 20;
constexpr size_t kLineBytes = 112 * 24;
constexpr uint32_t kClasses = 304;
constexpr uint32_t kSteps = ocr_recognizer_summary::kRecognizerSteps;
constexpr uint32_t kValues = ocr_recognizer_summary::kValuesPerStep;
// The request's launches on the simulated IPU, with room for a loaded machine.
constexpr absl::Duration kRunTimeout = absl::Minutes(20);

TEST(NetrundIpuRecognizerModelTest, TheInstalledLatinRecognizerWritesTheSummariesOfTheCpuRecognizersScores) {
  SKIP_UNDER_ADDRESS_SANITIZER("the LSTM launch is some 10^8 simulated lane steps: far too long there");
  SKIP_UNDER_THREAD_SANITIZER("the LSTM launch is some 10^8 simulated lane steps: far too long there");
  testing::NetrundChild child;
  ASSERT_TRUE(child.SetUp());
  ASSERT_TRUE(child.Start(NETRUND_TEST_IPU_PROGRAM, {{"NETRUND_TEST_IPU_EMULATION", "1"},
                                                     {"OCR_OPERATION_IPU_MODEL_DIR", OCR_IPU_MODEL_DIR},
                                                     {"ML_IPU_PRECOMPILED_GRAPH_PATH", OCR_IPU_PCG_DIR},
                                                     {"OCR_OPERATION_CPU_MODEL_DIR", OCR_CPU_MODEL_DIR}}));
  std::unique_ptr<testing::Client> client = testing::Client::Connect();
  ASSERT_NE(client, nullptr);

  const std::vector<uint8_t> front_end = kernlet_testing::MakeRandomBlobFor("KernletLatinConvQuant", 2);
  const std::vector<uint8_t> lstm = kernlet_testing::MakeRandomBlobFor("KernletLatinLstmQuant", 3);
  const Model cpu = testing::OcrModel(1, 10000, kLines, {front_end.size(), lstm.size()});
  const Model ipu = testing::OcrModel(2, 3, kLines, {});
  ASSERT_EQ(testing::PrepareWithPools(client.get(), cpu, {front_end, lstm}), NONE) << child.Log();
  ASSERT_EQ(testing::PrepareWithPools(client.get(), ipu, {}), NONE) << child.Log();

  std::string lines;
  for (uint32_t i = 0; i < kLines; ++i) {
    const std::vector<uint8_t> line = kernlet_testing::RandomBytes(kLineBytes, 90 + i);
    lines.append(line.begin(), line.end());
  }
  ErrorStatus status;
  // The CPU request holds the lines at offset 8 of its pool; the IPU engine reads them from the
  // start of theirs.
  const std::string scores =
      testing::ExecuteWithPool(client.get(), testing::OcrRequest(cpu), std::string(8, '\0') + lines, &status);
  ASSERT_EQ(status, NONE);
  ASSERT_EQ(scores.size(), size_t{kSteps} * kLines * kClasses);
  Request request = testing::OcrRequest(ipu);
  request.mutable_inputs(request.inputs_size() - 1)->mutable_location()->set_offset(0);
  const std::string got =
      testing::ExecuteWithPool(client.get(), request, lines + std::string(8, '\0'), &status, kRunTimeout);
  ASSERT_EQ(status, NONE) << child.Log();
  const std::vector<uint16_t> expected = ocr_recognizer_summary::SummarizeRecognizerOutput(
      reinterpret_cast<const uint8_t*>(scores.data()), scores.size(), kLines, kClasses);
  ASSERT_EQ(expected.size(), size_t{kSteps} * kLines * kValues);
  ASSERT_EQ(got.size(), 2 * expected.size());
  size_t differing = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const uint16_t value = static_cast<uint8_t>(got[2 * i]) | static_cast<uint8_t>(got[2 * i + 1]) << 8;
    if (value == expected[i]) continue;
    if (differing++ < 5) {
      ADD_FAILURE() << "step " << i / kValues / kLines << ", line " << i / kValues % kLines << ", value "
                    << i % kValues << ": " << value << ", expected " << expected[i];
    }
  }
  EXPECT_EQ(differing, 0u) << "values that differ of " << expected.size();
  EXPECT_NE(child.Log().find("Running OCR recognizer language: \"OcrRecognizerIpuLatin\""), std::string::npos);
  printf("%zu values of %u lines over %u steps equal\n", expected.size() - differing, kLines, kSteps);
}

}  // namespace
}  // namespace tessarel_nn
