// The real netrund as a child process serving an IPU recognizer (OEM model 3 Latin, 17 Japanese, 18
// Chinese) with the model data the build installs (`ocr_ipu_model_data`: made from the synthesised
// front-end blob of seed 2 and LSTM blob of seed 3) beside the CPU
// recognizer of the same script (OEM 10000, 10002, 10003) with those two blobs as its model pools.
// One request to each: Latin 20 lines (two front-end launches, the last set of four lines copied;
// one LSTM launch over three replicas), Japanese 12 and Chinese 10 (one front-end launch of a
// copied set; one LSTM launch over both replicas). Every step's 32
// values of every line the IPU writes must be the summary of the CPU's scores of that step. The
// server's simulated IPU reports itself as an emulation (NETRUND_TEST_IPU_EMULATION), since the
// LSTM launch of 28 steps takes minutes: some 150 s here, and on a slow moment of this shared
// machine up to the platform's 300 s job time-out. A request that ends with that time-out (the
// recognizer's wait failing with ULX_TIMEOUT) skips the case, saying so; any other failure, and
// any value that differs, fails it.
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gtest/gtest.h"
#include "ml/netrund/testing/netrund_child.h"
#include "ml/ocr/cpu/ocr_operation_cpu.h"
#include "ml/ocr/cpu/testing/ocr_settings_files.h"
#include "ml/ocr/ipu/testing/recognizer_step_summary.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace tessarel_nn {
namespace {

constexpr size_t kLineBytes = 112 * 24;
constexpr uint32_t kSteps = ocr_recognizer_summary::kRecognizerSteps;
constexpr uint32_t kValues = ocr_recognizer_summary::kValuesPerStep;
// The request's launches on the simulated IPU, with room for a loaded machine.
constexpr absl::Duration kRunTimeout = absl::Minutes(20);

struct Script {
  const char* name;
  OcrOperationCpu::OcrOperationType type;
  int32_t cpu_oem;
  int32_t ipu_oem;
  uint32_t classes;
  uint32_t lines;
  const char* model_name;
};

class NetrundIpuRecognizerModelTest : public ::testing::TestWithParam<Script> {};

TEST_P(NetrundIpuRecognizerModelTest, TheInstalledRecognizerWritesTheSummariesOfTheCpuRecognizersScores) {
  SKIP_UNDER_ADDRESS_SANITIZER("the LSTM launch is some 10^8 simulated lane steps: far too long there");
  SKIP_UNDER_THREAD_SANITIZER("the LSTM launch is some 10^8 simulated lane steps: far too long there");
  const Script& s = GetParam();
  testing::NetrundChild child;
  ASSERT_TRUE(child.SetUp());
  ASSERT_TRUE(child.Start(NETRUND_TEST_IPU_PROGRAM, testing::InstalledOcrModelsEnvironment(
                                                         OCR_IPU_MODEL_DIR, OCR_IPU_PCG_DIR, OCR_CPU_MODEL_DIR)));
  std::unique_ptr<testing::Client> client = testing::Client::Connect();
  ASSERT_NE(client, nullptr);

  const std::vector<uint8_t> front_end = kernlet_testing::MakeRandomBlobFor(OcrConvNetwork(s.type), 2);
  const std::vector<uint8_t> lstm = kernlet_testing::MakeRandomBlobFor(OcrLstmNetwork(s.type), 3);
  const Model cpu = testing::OcrModel(1, s.cpu_oem, s.lines, {front_end.size(), lstm.size()});
  const Model ipu = testing::OcrModel(2, s.ipu_oem, s.lines, {});
  ASSERT_EQ(testing::PrepareWithPools(client.get(), cpu, {front_end, lstm}), NONE) << child.Log();
  ASSERT_EQ(testing::PrepareWithPools(client.get(), ipu, {}), NONE) << child.Log();

  std::string lines;
  for (uint32_t i = 0; i < s.lines; ++i) {
    const std::vector<uint8_t> line = kernlet_testing::RandomBytes(kLineBytes, 90 + i);
    lines.append(line.begin(), line.end());
  }
  ErrorStatus status;
  // The CPU request holds the lines at offset 8 of its pool; the IPU engine reads them from the
  // start of theirs.
  const std::string scores =
      testing::ExecuteWithPool(client.get(), testing::OcrRequest(cpu), std::string(8, '\0') + lines, &status);
  ASSERT_EQ(status, NONE);
  ASSERT_EQ(scores.size(), size_t{kSteps} * s.lines * s.classes);
  // Scores of 0 everywhere would make every summary the same.
  ASSERT_NE(scores.find_first_not_of('\0'), std::string::npos) << "the CPU recognizer scores 0 everywhere";
  Request request = testing::OcrRequest(ipu);
  request.mutable_inputs(request.inputs_size() - 1)->mutable_location()->set_offset(0);
  const std::string got =
      testing::ExecuteWithPool(client.get(), request, lines + std::string(8, '\0'), &status, kRunTimeout);
  ASSERT_EQ(status, NONE) << child.Log();
  const std::vector<uint16_t> expected = ocr_recognizer_summary::SummarizeRecognizerOutput(
      reinterpret_cast<const uint8_t*>(scores.data()), scores.size(), static_cast<int>(s.lines),
      static_cast<int>(s.classes));
  ASSERT_EQ(expected.size(), size_t{kSteps} * s.lines * kValues);
  ASSERT_EQ(got.size(), 2 * expected.size());
  size_t differing = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const uint16_t value = static_cast<uint8_t>(got[2 * i]) | static_cast<uint8_t>(got[2 * i + 1]) << 8;
    if (value == expected[i]) continue;
    if (differing++ < 5) {
      ADD_FAILURE() << "step " << i / kValues / s.lines << ", line " << i / kValues % s.lines << ", value "
                    << i % kValues << ": " << value << ", expected " << expected[i];
    }
  }
  EXPECT_EQ(differing, 0u) << "values that differ of " << expected.size();
  EXPECT_NE(child.Log().find("Running OCR recognizer language: \"" + std::string(s.model_name) + "\""),
            std::string::npos);
  printf("%s: %zu values of %u lines over %u steps equal\n", s.name, expected.size() - differing, s.lines, kSteps);
}

using Type = OcrOperationCpu::OcrOperationType;
INSTANTIATE_TEST_SUITE_P(
    Scripts, NetrundIpuRecognizerModelTest,
    ::testing::Values(Script{"Latin", Type::LATIN_RECOGNIZER, 10000, 3, 304, 20, "OcrRecognizerIpuLatin"},
                      Script{"Ja", Type::JA_RECOGNIZER, 10002, 17, 3667, 12, "OcrRecognizerIpuJa"},
                      Script{"Zh", Type::ZH_RECOGNIZER, 10003, 18, 7083, 10, "OcrRecognizerIpuZh"}),
    [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessarel_nn
