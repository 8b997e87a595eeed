// The recognizers on the simulated IPU with a model directory the generator wrote from synthesised
// blobs (front end of seed 2, LSTM network of seed 3: the demo's for Latin), its LSTM stage over
// one step: the script's recognizer class made from the directory (its graphs compiled by
// `Create`) runs a batch, and step 0 of every line equals the summary of the CPU recognizer's
// output for the same lines and blobs. Latin, Japanese and Chinese (whose LSTM blob has its weights
// spread wider: with 7083 classes a blob near its zero points scores 0 everywhere).
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gtest/gtest.h"
#include "ml/ocr/cpu/ocr_operation_cpu.h"
#include "ml/ocr/cpu/testing/ocr_settings_files.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/recognizer_model_dir.h"
#include "ml/ocr/ipu/ocr_recognizer_ipu.h"
#include "ml/ocr/ipu/testing/operation_test_fixture.h"
#include "ml/ocr/ipu/testing/recognizer_step_summary.h"
#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace {

using ocr_ipu_model_gen::RecognizerScript;
using ocr_recognizer_summary::kRecognizerSteps;
using ocr_recognizer_summary::kValuesPerStep;
using tessarel_nn::OcrOperationCpu;
using tessarel_nn::OcrRecognizerIpu;
using tessarel_nn::OcrRecognizerIpuJa;
using tessarel_nn::OcrRecognizerIpuLatin;
using tessarel_nn::OcrRecognizerIpuZh;

constexpr int kLineBytes = tessarel_nn::kRecognizerInputBytesPerLine;

// A script's recognizer: its networks, its stage 1's builder and its class.
struct Script {
  const char* name;
  RecognizerScript script;
  OcrOperationCpu::OcrOperationType cpu_type;
  const char* front_end_network;
  const char* lstm_network;
  int classes;
  // The batch: Latin's 33 lines take three front-end launches (the last set of one line copied)
  // and two LSTM launches (the second of one line); Japanese's and Chinese's 16, one of each.
  int batch;
  std::string (*lstm_stage)(const uint8_t*, size_t, int, ocr_ipu_model_gen::RecognizerLstmStage*);
  std::unique_ptr<OcrRecognizerIpu> (*create)();
  // The LSTM network's blob (seed 3).
  std::vector<uint8_t> (*lstm_blob)();
};

std::vector<uint8_t> SeedThreeBlobOf(const char* network) { return kernlet_testing::MakeRandomBlobFor(network, 3); }

const Script kScripts[] = {
    {"Latin", RecognizerScript::kLatin, OcrOperationCpu::OcrOperationType::LATIN_RECOGNIZER, "KernletLatinConvQuant",
     ocr_ipu_model_gen::kRecognizerLatinLstmNetwork, 304, 33, ocr_ipu_model_gen::RecognizerLatinLstmStage,
     [] { return std::unique_ptr<OcrRecognizerIpu>(OcrRecognizerIpu::Create<OcrRecognizerIpuLatin>()); },
     [] { return SeedThreeBlobOf(ocr_ipu_model_gen::kRecognizerLatinLstmNetwork); }},
    {"Ja", RecognizerScript::kJa, OcrOperationCpu::OcrOperationType::JA_RECOGNIZER, "KernletJaConv",
     ocr_ipu_model_gen::kRecognizerJaLstmNetwork, 3667, 16, ocr_ipu_model_gen::RecognizerJaLstmStage,
     [] { return std::unique_ptr<OcrRecognizerIpu>(OcrRecognizerIpu::Create<OcrRecognizerIpuJa>()); },
     [] { return SeedThreeBlobOf(ocr_ipu_model_gen::kRecognizerJaLstmNetwork); }},
    {"Zh", RecognizerScript::kZh, OcrOperationCpu::OcrOperationType::ZH_RECOGNIZER, "KernletZhConv",
     ocr_ipu_model_gen::kRecognizerZhLstmNetwork, 7083, 16, ocr_ipu_model_gen::RecognizerZhLstmStage,
     [] { return std::unique_ptr<OcrRecognizerIpu>(OcrRecognizerIpu::Create<OcrRecognizerIpuZh>()); },
     [] {
       ocr::glyphon::KernletZhLstm network;
       return ocr_ipu_model_gen_testing::LstmBlob(3, 40, &network);
     }},
};

class RecognizerRunTest : public ocr_ipu_testing::IpuOperationTest, public ::testing::WithParamInterface<Script> {
 protected:
  RecognizerRunTest()
      : IpuOperationTest("RECOGNIZER_RUN_TEST_FOLDER", "recognizer-run-XXXXXX",
                         OcrRecognizerIpu::kModelDirVariable) {}

  std::vector<uint8_t> FrontEndBlob() const { return kernlet_testing::MakeRandomBlobFor(GetParam().front_end_network, 2); }
  std::vector<uint8_t> LstmBlob() const { return GetParam().lstm_blob(); }

  void SetUp() override {
    IpuOperationTest::SetUp();
    // The simulated IPU reports itself as an emulation, so that the host API waits for a launch as
    // long as it does on one: eight processors interpreting the front end take a minute.
    platform::IpuCapabilities capabilities = ipu_->capabilities();
    capabilities.on_qemu = true;
    ipu_->SetCapabilities(capabilities);
  }

  // The script's directory with its LSTM stage over the first step, and the CPU operations' settings.
  bool WriteModels(const std::string& model_dir) override {
    const std::vector<uint8_t> front_end = FrontEndBlob();
    const std::vector<uint8_t> lstm = LstmBlob();
    ocr_ipu_model_gen::RecognizerLstmStage stage;
    const std::string refusal = GetParam().lstm_stage(lstm.data(), lstm.size(), 1, &stage);
    EXPECT_EQ(refusal, "");
    const std::string error = ocr_ipu_model_gen::WriteRecognizerModel(GetParam().script, front_end.data(),
                                                                      front_end.size(), stage, model_dir);
    EXPECT_EQ(error, "");
    cpu_dir_ = model_dir + "/cpu";
    return refusal.empty() && error.empty() && system(("mkdir -p '" + cpu_dir_ + "'").c_str()) == 0 &&
           tessarel_nn::WriteOcrSettingsFiles(cpu_dir_);
  }

  // The CPU recognizer's scores (28 x lines x classes, step-major) for `lines`, summarised per step.
  std::vector<uint16_t> CpuSummaries(const std::vector<uint8_t>& lines, int batch_size) {
    setenv(tessarel_nn::kOcrCpuModelDirVariable, cpu_dir_.c_str(), 1);
    const std::vector<uint8_t> front_end = FrontEndBlob();
    const std::vector<uint8_t> lstm = LstmBlob();
    const uint32_t classes = static_cast<uint32_t>(GetParam().classes);
    std::unique_ptr<OcrOperationCpu> cpu = OcrOperationCpu::Create(
        GetParam().cpu_type, {{front_end.data(), front_end.size()}, {lstm.data(), lstm.size()}});
    unsetenv(tessarel_nn::kOcrCpuModelDirVariable);
    EXPECT_NE(cpu, nullptr);
    if (cpu == nullptr) return {};
    std::vector<uint8_t> scores(static_cast<size_t>(kRecognizerSteps) * batch_size * classes);
    EXPECT_EQ(cpu->Run({static_cast<uint32_t>(batch_size), 112, 24}, lines.data(),
                       {static_cast<uint32_t>(kRecognizerSteps), static_cast<uint32_t>(batch_size), classes},
                       scores.data()),
              0);
    return ocr_recognizer_summary::SummarizeRecognizerOutput(scores.data(), scores.size(), batch_size,
                                                             static_cast<int>(classes));
  }

  std::string cpu_dir_;
};

// The script's batch: the front end's launches over complete sets read in place and the last one
// copied, the LSTM launches over the replicas (the LSTM graph's traversal over the replica outputs'
// 2 x 14 sheets, the steps run on the first; some 1 to 2 minutes for Latin, one for Japanese and
// Chinese in a plain build).
TEST_P(RecognizerRunTest, StepZeroOfEveryLineEqualsTheCpuRecognizersSummary) {
  SKIP_UNDER_ADDRESS_SANITIZER("a front end launch and the replicas' LSTM step take many minutes there");
  SKIP_UNDER_THREAD_SANITIZER("a front end launch and the replicas' LSTM step take many minutes there");
  const int lines = GetParam().batch;
  base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, false);
  std::unique_ptr<OcrRecognizerIpu> recognizer = GetParam().create();
  ASSERT_NE(recognizer, nullptr);
  Batch batch = MakeBatch(lines, kLineBytes, static_cast<size_t>(lines) * kRecognizerSteps * kValuesPerStep * 2, 61);
  std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(recognizer->Run(batch.input->handle, batch.output->handle, lines, &context), ULX_SUCCESS);
  EXPECT_NE(context, nullptr);

  const std::vector<uint16_t> expected = CpuSummaries(batch.items, lines);
  ASSERT_EQ(expected.size(), static_cast<size_t>(kRecognizerSteps) * lines * kValuesPerStep);
  // The lines' best scores at step 0 are not all 0: the summaries tell classes apart.
  int scored = 0;
  for (int n = 0; n < lines; ++n) scored += expected[static_cast<size_t>(n) * kValuesPerStep + 1] > 0;
  EXPECT_GT(scored, 0);
  const std::vector<uint8_t> out = batch.output->Read();
  for (int n = 0; n < lines; ++n) {
    std::vector<uint16_t> got(kValuesPerStep);
    for (int c = 0; c < kValuesPerStep; ++c) {
      const size_t at = static_cast<size_t>(n) * kValuesPerStep + c;  // step 0
      got[c] = static_cast<uint16_t>(out[2 * at] | out[2 * at + 1] << 8);
    }
    const std::vector<uint16_t> line(expected.begin() + n * kValuesPerStep, expected.begin() + (n + 1) * kValuesPerStep);
    EXPECT_EQ(got, line) << "line " << n;
  }
  // The model's later steps are not run: the replicas write them 0.
  size_t nonzero = 0;
  for (size_t at = static_cast<size_t>(lines) * kValuesPerStep; at < expected.size(); ++at) {
    nonzero += (out[2 * at] | out[2 * at + 1]) != 0;
  }
  EXPECT_EQ(nonzero, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scripts, RecognizerRunTest, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

}  // namespace
