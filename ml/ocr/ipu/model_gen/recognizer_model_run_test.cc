// Stage 0 of a recognizer's model directory, written from a CPU front end blob, run from its
// configuration by the model executor on the simulated IPU: one launch of 16 different lines,
// its "__INOUT10" read through the layout the generator documents and compared byte for byte with
// the CPU front end's output of each line.
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gtest/gtest.h"
#include "ipu/host_api/tester/api_executor.h"
#include "ipu/host_api/tester/api_executor_test_fixture.h"
#include "ml/ocr/ipu/model_gen/front_end_test_support.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ml/ocr/ipu/model_gen/recognizer_model_dir.h"

#include "platform/temp_folder.h"
namespace ocr_ipu_model_gen_testing {
namespace {

using ocr_ipu_model_gen::kDetectorLateParameter;
using ocr_ipu_model_gen::kLineGraphLines;
using ocr_ipu_model_gen::kRecognizerCnnStage;
using ocr_ipu_model_gen::RecognizerConfigFile;
using ocr_ipu_model_gen::RecognizerLstmStage;
using ocr_ipu_model_gen::RecognizerScript;

// The model of a recognizer's configuration with its stage 0 alone (stage 1 is not compiled here).
class CnnStageModel : public ApiExecutor {
 public:
  CnnStageModel(const std::string& config_path, const std::string& folder) : ApiExecutor("RecognizerCnnStage") {
    config_ = ParseFrontendConfig(config_path);
    config_->mutable_test()->DeleteSubrange(1, config_->test_size() - 1);
    set_input_base_paths({folder});
  }
  UlxError PrepareModelBuffers(const proto::FrontendConfig&) override { return ULX_SUCCESS; }
  const proto::FrontendConfig* GetFrontendConfig() override { return config_.get(); }

 private:
  std::unique_ptr<proto::FrontendConfig> config_;
};

// A stage 1 of the names the writer requires, its pipeline only their declarations.
RecognizerLstmStage NamesOnlyLstmStage(RecognizerScript script) {
  RecognizerLstmStage lstm;
  lstm.replica_inputs = ocr_ipu_model_gen::RecognizerReplicaInputs(script);
  lstm.replica_outputs = ocr_ipu_model_gen::RecognizerReplicaOutputs(script);
  std::vector<std::string> names = lstm.replica_inputs;
  names.insert(names.end(), lstm.replica_outputs.begin(), lstm.replica_outputs.end());
  names.push_back(kDetectorLateParameter);
  for (const std::string& name : names) lstm.pipeline += ".buffer " + name + " IN[0].b16\n";
  return lstm;
}

class RecognizerModelRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ipu_ = api_executor_testing::StartExecutorDevice();
    ASSERT_NE(ipu_, nullptr);
    // The simulated IPU reports itself as an emulation, so that the host API waits for a launch as
    // long as it does on one: eight processors interpreting the front end take minutes.
    platform::IpuCapabilities capabilities = ipu_->capabilities();
    capabilities.on_qemu = true;
    ipu_->SetCapabilities(capabilities);
    platform::RegisterDevice("/dev/tessarel", ipu_);
    std::string folder_path = platform_testing::TempPath("recognizer-model-run-XXXXXX");
    char* folder = folder_path.data();
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    setenv("ML_IPU_PRECOMPILED_GRAPH_PATH", (folder_ + "/pcgs").c_str(), 1);
  }
  void TearDown() override {
    // Prepare raised this thread to real-time round robin: the thread goes back to normal.
    sched_param normal = {};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    unsetenv("ML_IPU_PRECOMPILED_GRAPH_PATH");
    platform::UnregisterDevice("/dev/tessarel");
    std::filesystem::remove_all(folder_);
  }

  std::shared_ptr<platform::SimulatedIpu> ipu_;
  std::string folder_;
};

// Every line differs from the others, so that a processor reading another's line or writing
// another's place in the output would show.
TEST_F(RecognizerModelRunTest, TheWrittenCnnStageEqualsTheCpuFrontEndLineByLine) {
  SKIP_UNDER_ADDRESS_SANITIZER("a launch of the whole front end over 16 lines takes too long there");
  SKIP_UNDER_THREAD_SANITIZER("a launch of the whole front end over 16 lines takes too long there");
  const RecognizerScript latin = RecognizerScript::kLatin;
  const std::vector<uint8_t> lines = DistinctLines(kLineGraphLines, 31, 5);
  std::vector<uint8_t> blob;
  ASSERT_EQ(CentredFrontEnd(kLatin, 29, lines, &blob).size(), 14u);
  const std::vector<uint8_t> expected = CpuFrontEnd(kLatin, blob, lines);
  ASSERT_EQ(expected.size(), kLineGraphLines * kOutputBytes);
  EXPECT_GT(InsideShare(expected), 0.3);
  ASSERT_EQ(ocr_ipu_model_gen::WriteRecognizerModel(latin, blob.data(), blob.size(), NamesOnlyLstmStage(latin),
                                                    folder_),
            "");

  CnnStageModel model(folder_ + "/" + RecognizerConfigFile(latin), folder_);
  ASSERT_EQ(model.Prepare(), ULX_SUCCESS);
  ASSERT_EQ(model.execution_stage_list().size(), 1u);
  std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
  ASSERT_NE(context, nullptr);
  model.SetResources(std::move(context));
  ASSERT_EQ(model.CreateJobs(), ULX_SUCCESS);
  ApiExecutionStage& stage = model.execution_stage_list().at(kRecognizerCnnStage);
  ApiBuffer& input = stage.input_parameters.at("__INOUT0");
  model.LockBuffer(&input);
  ASSERT_EQ(input.semantic_desc_.ComputeSize(), static_cast<int64_t>(lines.size()));
  std::memcpy(input.semantic_desc_.GetBaseAddressAsPointer(), lines.data(), lines.size());
  model.UnlockBuffer(&input);
  const int16_t launches = 1;
  ASSERT_EQ(model.SetLateParameter(kRecognizerCnnStage, kDetectorLateParameter, &launches), ULX_SUCCESS);
  ASSERT_EQ(model.FinalizeBuffers(), ULX_SUCCESS);
  ASSERT_EQ(model.RunJobSync(kRecognizerCnnStage), ULX_SUCCESS);
  ApiBuffer& output = stage.output_parameters.at("__INOUT10");
  model.LockBuffer(&output);
  const uint8_t* bytes = output.semantic_desc_.GetBaseAddressAsPointer();
  const std::vector<uint8_t> got(bytes, bytes + output.semantic_desc_.ComputeSize());
  model.UnlockBuffer(&output);
  ASSERT_EQ(model.DeleteJobs(), ULX_SUCCESS);
  EXPECT_NE(model.ReleaseResources(), nullptr);

  const std::vector<std::vector<uint8_t>> unfolded = UnfoldLineOutputs(got, kLineGraphLines, 64);
  for (int k = 0; k < kLineGraphLines; ++k) {
    SCOPED_TRACE("line " + std::to_string(k));
    const std::vector<uint8_t> line(expected.begin() + k * kOutputBytes, expected.begin() + (k + 1) * kOutputBytes);
    EXPECT_EQ(FrontEndOnIpuTest::Mismatches(line, unfolded[k], 64), 0);
  }
}

}  // namespace
}  // namespace ocr_ipu_model_gen_testing
