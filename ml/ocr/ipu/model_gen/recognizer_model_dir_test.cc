// The recognizers' model directories written from a CPU front end blob and a stage 1 description
// (only its buffers and names): the configuration parsed back as the recognizer parses it, with the
// stages, names and sizes the recognizer computes from it; the buffers' files as the front end loads
// them; the recognizer classes' own names; and the blobs and descriptions that are refused.
#include "ml/ocr/ipu/model_gen/recognizer_model_dir.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/hal/buffer_description.h"
#include "ipu/host_api/tester/frontend.h"
#include "ipu/host_api/tester/stage_test_util.h"
#include "ipu/simulator/frontend/frontend_proto_conversion.h"
#include "ipu/simulator/utils/component_conversion.h"
#include "ml/ocr/ipu/model_gen/detector_model_dir.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ml/ocr/ipu/ocr_recognizer_ipu.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

#include "platform/temp_folder.h"
namespace ocr_ipu_model_gen {
namespace {

constexpr int kLines = 16;
constexpr int kLineBytes = 2688;
constexpr int kStepValueBytes = 2;

// A stage 1 of the script's names: a pipeline of declarations only, one preloaded input (16 x 32),
// one late table, a symbol and a compiler option.
RecognizerLstmStage DeclaredLstmStage(RecognizerScript script) {
  RecognizerLstmStage lstm;
  lstm.replica_inputs = RecognizerReplicaInputs(script);
  lstm.replica_outputs = RecognizerReplicaOutputs(script);
  const std::string range = " [0..4294967295][0..4294967295] -1 -1 16\n";
  std::string text = "[lstm0]\n!visa\n";
  int id = 0;
  for (const std::string& name : lstm.replica_inputs) {
    text += ".buffer " + name + " IN[" + std::to_string(id++) + "].b16 1/1:1/1 [0..0][0..0][0..15]" + range;
  }
  for (const std::string& name : lstm.replica_outputs) {
    text += ".buffer " + name + " OUT[" + std::to_string(id++) + "].b16 1/1:1/1 [0..0][0..0][0..0]" + range;
  }
  // Weights planes two grids tall, as the LSTM layers' weights are.
  LoopedWeightsBuffer tall{"__lstm_weights0", 3, {}, 1, 2};
  for (int i = 0; i < 16 * 16 * 3 * 2; ++i) tall.values.push_back(static_cast<uint16_t>(40503 * i + 7));
  const ModelBuffer weights = WeightsBuffer(tall, "");
  ModelBuffer table = RunDataBuffer("__exp_table", 64, 2, 1, 16);
  table.kind = ModelBuffer::kLateParameter;
  for (int i = 0; i < 128; ++i) table.values.push_back(static_cast<uint16_t>(65535 - 311 * i));
  lstm.inputs = {weights, table};
  for (const char* name : {"__lstm_weights0", "__exp_table", kDetectorLateParameter}) {
    text += ".buffer " + std::string(name) + " CONST[" + std::to_string(id++) + "].b16 1/1:1/1 [0..0][0..0][0..0]" +
            range;
  }
  lstm.pipeline = text + "terminate.b16;\n";
  lstm.symbols = {{"__lines_per_replica", 8, false}};
  lstm.options = {{"optimize_select_tree", "1"}};
  return lstm;
}

const proto::ImageParameter* Parameter(const google::protobuf::RepeatedPtrField<proto::ImageParameter>& parameters,
                                       const std::string& name) {
  for (const proto::ImageParameter& parameter : parameters) {
    if (parameter.name() == name) return &parameter;
  }
  return nullptr;
}

// The semantic description the executor's stage gets for the parameter.
BufferDescription Semantic(const proto::ImageParameter* parameter) {
  BufferDescription semantic;
  BufferDescription dma;
  int32_t stripe_height = -1;
  EXPECT_NE(parameter, nullptr);
  if (parameter != nullptr) ImageParameterToBufferDescriptions(parameter, &semantic, &dma, &stripe_height);
  return semantic;
}

std::set<std::string> ParameterNames(const google::protobuf::RepeatedPtrField<proto::ImageParameter>& parameters) {
  std::set<std::string> names;
  for (const proto::ImageParameter& parameter : parameters) names.insert(parameter.name());
  return names;
}

std::vector<std::string> Files(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

// The components of a stage buffer's image in ModelBuffer's order.
std::vector<uint16_t> Components(const BufferDescription& image) {
  std::vector<uint16_t> values;
  const BufferAccessor accessor(&image);
  for (int64_t k = 0; k < image.planes_ * image.components_per_plane_; ++k) {
    for (int64_t y = 0; y < image.height_; ++y) {
      for (int64_t x = 0; x < image.width_; ++x) values.push_back(static_cast<uint16_t>(accessor.Read(x, y, k)));
    }
  }
  return values;
}

template <typename Recognizer>
void ExpectTheClassReadsTheNames(RecognizerScript script, const std::string& folder) {
  EXPECT_EQ(Recognizer::ConfigFileName(), RecognizerConfigFile(script));
  Recognizer recognizer(folder + "/" + RecognizerConfigFile(script));
  EXPECT_EQ(recognizer.model_name(), std::string("OcrRecognizerIpu") + RecognizerLanguage(script));
  EXPECT_EQ(recognizer.LstmInputBufferNames(), RecognizerReplicaInputs(script));
  EXPECT_EQ(recognizer.LstmOutputBufferNames(), RecognizerReplicaOutputs(script));
  EXPECT_EQ(static_cast<size_t>(recognizer.NumLstmReplicas()), RecognizerReplicaInputs(script).size());
  ASSERT_NE(recognizer.GetFrontendConfig(), nullptr);
  EXPECT_EQ(recognizer.GetFrontendConfig()->test_size(), 2);
}

class RecognizerModelDirTest : public frontend_testing::FrontendOnSimulatedIpu {
 protected:
  // Writes the script's model from the synthesised blob of seed 1 and parses its configuration.
  void Write(RecognizerScript script) {
    blob_ = kernlet_testing::MakeRandomBlobFor(RecognizerFrontEndNetwork(script), 1);
    lstm_ = DeclaredLstmStage(script);
    ASSERT_EQ(CheckRecognizerLstmStage(script, lstm_), "");
    ASSERT_EQ(WriteRecognizerModel(script, blob_.data(), blob_.size(), lstm_, folder_), "");
    config_ = Frontend::ParseFrontendConfig(folder_ + "/" + RecognizerConfigFile(script));
  }

  std::vector<uint8_t> blob_;
  RecognizerLstmStage lstm_;
  std::unique_ptr<proto::FrontendConfig> config_;
};

// For each script: two stages, each with its pipeline file; stage 0's 16 lines of 2688 bytes back to
// back and its output of twice a replica input; the replicas' inputs and outputs of the class's
// names with the output geometry the recognizer copies from; the late-bound parameter in both
// stages; every input with its data; the same symbols and options in both.
TEST_F(RecognizerModelDirTest, TheStagesHaveTheNamesAndSizesTheRecognizerComputes) {
  for (const RecognizerScript script : kRecognizerScripts) {
    SCOPED_TRACE(RecognizerLanguage(script));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directory(folder_);
    Write(script);
    ASSERT_NE(config_, nullptr);
    ASSERT_EQ(config_->test_size(), 2);
    const proto::TestConfig& cnn = config_->test(kRecognizerCnnStage);
    const proto::TestConfig& lstm = config_->test(kRecognizerLstmStage);
    for (const int stage : {kRecognizerCnnStage, kRecognizerLstmStage}) {
      const proto::TestConfig& test = config_->test(stage);
      EXPECT_EQ(test.name(), RecognizerTestName(script, stage));
      EXPECT_TRUE(std::filesystem::exists(folder_ + "/" + test.pipeline().isa_filename()));
      // Every input has its data (once), and nothing else has.
      ASSERT_EQ(test.input_set_size(), 1);
      std::multiset<std::string> filled;
      for (const proto::ImageData& data : test.input_set(0).input()) {
        filled.insert(data.name());
        if (!data.filename().empty()) {
          EXPECT_TRUE(std::filesystem::exists(folder_ + "/" + data.filename()));
        }
        if (data.name() == kDetectorLateParameter) {
          ASSERT_EQ(data.value_size(), 1);
          EXPECT_EQ(data.value(0), 1);
        }
      }
      const std::set<std::string> declared = ParameterNames(test.pipeline().input_parameter());
      EXPECT_EQ(filled, std::multiset<std::string>(declared.begin(), declared.end()));
      const BufferDescription late = Semantic(Parameter(test.pipeline().input_parameter(), kDetectorLateParameter));
      EXPECT_EQ(late.width_ * late.height_ * late.planes_, 1);
      // The same symbols and options as the description's, in both stages.
      ASSERT_EQ(test.pipeline().symbol_size(), 1);
      EXPECT_EQ(test.pipeline().symbol(0).name(), "__lines_per_replica");
      EXPECT_EQ(test.pipeline().symbol(0).value(), 8);
      EXPECT_EQ(test.pipeline().symbol(0).type(), proto::Symbol::EARLY_BOUND);
      ASSERT_EQ(test.compiler_option_size(), 1);
      EXPECT_EQ(test.compiler_option(0).name(), "optimize_select_tree");
      EXPECT_EQ(test.compiler_option(0).value(), "1");
    }

    // Stage 0: kCnnInputBufferSizeBytes, the lines back to back (the recognizer reads complete sets
    // of lines in place), and S_cnn.
    const BufferDescription input = Semantic(Parameter(cnn.pipeline().input_parameter(), "__INOUT0"));
    EXPECT_EQ(input.layout_, BUFFER_LAYOUT_LINEAR);
    EXPECT_EQ(input.ComputeSize(), kLines * kLineBytes);
    for (int n = 0; n < kLines; ++n) {
      EXPECT_EQ(input.ComputeAddress(0, 0, n), n * kLineBytes);
      EXPECT_EQ(input.ComputeAddress(input.width_ - 1, input.height_ - 1, n) + 2, (n + 1) * kLineBytes);
    }
    EXPECT_EQ(ParameterNames(cnn.pipeline().output_parameter()), std::set<std::string>{"__INOUT10"});
    const int64_t s_cnn = Semantic(Parameter(cnn.pipeline().output_parameter(), "__INOUT10")).ComputeSize();
    EXPECT_EQ(s_cnn, 262144);

    // Stage 1: S_in of every replica input, S_cnn = 2 S_in, and S_out with the geometry the output's
    // copy checks.
    const std::vector<std::string> inputs = RecognizerReplicaInputs(script);
    for (const std::string& name : inputs) {
      SCOPED_TRACE(name);
      EXPECT_EQ(2 * Semantic(Parameter(lstm.pipeline().input_parameter(), name)).ComputeSize(), s_cnn);
    }
    const std::vector<std::string> outputs = RecognizerReplicaOutputs(script);
    EXPECT_EQ(ParameterNames(lstm.pipeline().output_parameter()), std::set<std::string>(outputs.begin(), outputs.end()));
    for (const std::string& name : outputs) {
      SCOPED_TRACE(name);
      const BufferDescription output = Semantic(Parameter(lstm.pipeline().output_parameter(), name));
      EXPECT_EQ(output.width_, 32);
      EXPECT_EQ(output.height_, 224);
      EXPECT_EQ(output.planes_, 1);
      EXPECT_EQ(output.bits_per_component_, 16);
      EXPECT_EQ(output.layout_, BUFFER_LAYOUT_LINEAR);
      EXPECT_EQ(output.encoding_, BUFFER_ENCODING_FLAT);
      EXPECT_EQ(output.row_stride_in_bytes_, 32 * kStepValueBytes);
      EXPECT_EQ(output.ComputeSize(), 14336);
    }

    // The script's class reads the names the configuration has.
    switch (script) {
      case RecognizerScript::kLatin:
        ExpectTheClassReadsTheNames<tessarel_nn::OcrRecognizerIpuLatin>(script, folder_);
        break;
      case RecognizerScript::kJa:
        ExpectTheClassReadsTheNames<tessarel_nn::OcrRecognizerIpuJa>(script, folder_);
        break;
      case RecognizerScript::kZh:
        ExpectTheClassReadsTheNames<tessarel_nn::OcrRecognizerIpuZh>(script, folder_);
        break;
    }
  }
}

// Each stage as the front end builds it from the configuration: the files load into their buffers
// exactly the values they were written from (stage 0's weights, stage 1's preloaded input and its
// late table), and the late table stays a host parameter that the job receives.
TEST_F(RecognizerModelDirTest, TheFrontEndLoadsEveryBuffersFileIntoItsStage) {
  Write(RecognizerScript::kLatin);
  std::vector<LayerConstants> layers;
  ASSERT_EQ(RecognizerFrontEndLayers(RecognizerScript::kLatin, blob_.data(), blob_.size(), &layers), "");
  std::vector<ModelBuffer> expected;
  for (const LoopedWeightsBuffer& buffer : RecognizerCnnWeights(layers)) expected.push_back(WeightsBuffer(buffer, ""));
  ASSERT_EQ(expected.size(), 3u);
  const std::vector<std::vector<ModelBuffer>> stages = {expected, lstm_.inputs};
  frontend_->set_input_base_paths({folder_});
  for (const int stage : {kRecognizerCnnStage, kRecognizerLstmStage}) {
    SCOPED_TRACE("stage " + std::to_string(stage));
    const proto::TestConfig& test = config_->test(stage);
    ASSERT_TRUE(frontend_->CreateExecutionStage(test));
    ExecutionStage& built = frontend_->execution_stage();
    for (const proto::ImageData& data : test.input_set(0).input()) ASSERT_TRUE(frontend_->LoadInputData(data, ""));
    for (const ModelBuffer& buffer : stages[stage]) {
      SCOPED_TRACE(buffer.name);
      ApiBuffer& api_buffer = built.input_parameters.at(buffer.name);
      EXPECT_EQ(api_buffer.device_buffer_ == nullptr, buffer.kind == ModelBuffer::kLateParameter);
      frontend_->LockBuffer(&api_buffer);
      EXPECT_EQ(Components(api_buffer.semantic_desc_), buffer.values);
      frontend_->UnlockBuffer(&api_buffer);
    }
    ReleaseStage();
    // The next stage is built in the same place: the late parameters' host memory goes first, as the
    // stage's destructor would give it back.
    for (auto& [name, api_buffer] : built.input_parameters) {
      if (api_buffer.device_buffer_ == nullptr && api_buffer.dma_desc_.memory_space_ == BUFFER_MEMORY_SPACE_HOST) {
        api_buffer.dma_desc_.FreeHostMemory();
      }
    }
    built.input_parameters.clear();
    built.output_parameters.clear();
  }
}

// Blobs the script's CPU front end refuses, and stage 1 descriptions the recognizer could not use,
// write nothing and say why.
TEST(RecognizerModelRefusalTest, RefusedBlobsAndDescriptionsWriteNothing) {
  const RecognizerScript latin = RecognizerScript::kLatin;
  const std::vector<uint8_t> good = kernlet_testing::MakeRandomBlobFor(RecognizerFrontEndNetwork(latin), 1);
  const RecognizerLstmStage stage = DeclaredLstmStage(latin);
  const std::function<void(RecognizerLstmStage*)> unchanged = [](RecognizerLstmStage*) {};
  const struct {
    const char* name;
    std::vector<uint8_t> blob;
    std::function<void(RecognizerLstmStage*)> change;
    const char* reason;
  } cases[] = {
      {"an empty blob", {}, unchanged, "refused by KernletLatinConvQuant"},
      {"a blob cut short", std::vector<uint8_t>(good.begin(), good.end() - 1), unchanged,
       "refused by KernletLatinConvQuant"},
      {"the detector's blob", kernlet_testing::MakeRandomBlobFor(DetectorNetworkName(), 1), unchanged,
       "refused by KernletLatinConvQuant"},
      {"another script's replica names", good,
       [](RecognizerLstmStage* s) { s->replica_inputs = RecognizerReplicaInputs(RecognizerScript::kJa); },
       "the replica inputs must be __INOUT0, __INOUT10, __INOUT20, __INOUT30 for Latin, not __INOUT0, __INOUT10"},
      {"replica outputs in another order", good,
       [](RecognizerLstmStage* s) { std::swap(s->replica_outputs[0], s->replica_outputs[1]); },
       "the replica outputs must be __INOUT16, __INOUT56, __INOUT36, __INOUT76 for Latin"},
      {"a pipeline without the late-bound parameter", good,
       [](RecognizerLstmStage* s) {
         s->pipeline.replace(s->pipeline.find(".buffer __brenmoor_preload_buffer0"), 8, ".bufferx");
       },
       "the LSTM stage's pipeline declares no buffer __brenmoor_preload_buffer0"},
      {"an input the pipeline does not declare", good, [](RecognizerLstmStage* s) { s->inputs[0].name = "__other"; },
       "the LSTM stage's pipeline declares no buffer __other"},
      {"an input without data", good,
       [](RecognizerLstmStage* s) {
         s->inputs[1].kind = ModelBuffer::kRunData;
       },
       "__exp_table: an input of the LSTM stage must be a preloaded input or a late table with its values"},
      {"an input named as a replica's", good, [](RecognizerLstmStage* s) { s->inputs[0].name = "__INOUT16"; },
       "__INOUT16: a second buffer of that name"},
      {"too few values", good, [](RecognizerLstmStage* s) { s->inputs[0].values.pop_back(); },
       "__lstm_weights0: 1535 values for 1536 components"},
      {"a value over 8 bits", good,
       [](RecognizerLstmStage* s) {
         s->inputs[1].bits = 8;
       },
       "__exp_table: the value 65535 does not fit 8 bits"},
      {"components in no whole planes", good, [](RecognizerLstmStage* s) { s->inputs[0].components_per_plane = 2; },
       "__lstm_weights0: 3 components are no whole number of planes of 2"},
      {"more DRAM buffers than a graph has", good,
       [](RecognizerLstmStage* s) {
         for (int i = 1; i < 9; ++i) {
           ModelBuffer more = s->inputs[0];
           more.name = "__lstm_weights" + std::to_string(i);
           s->inputs.push_back(more);
         }
       },
       "18 DRAM buffers in the LSTM stage, more than a graph's 16"},
      {"more programs than a graph has", good,
       [](RecognizerLstmStage* s) {
         const std::string program = s->pipeline;
         for (int i = 1; i < 9; ++i) s->pipeline += program;
       },
       "9 programs in the LSTM stage, more than a graph's 8"},
      {"a late symbol over 16 bits", good,
       [](RecognizerLstmStage* s) { s->symbols.push_back({"__late", 32768, true}); },
       "the late symbol __late of 32768 does not fit 16 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder_path = platform_testing::TempPath("recognizer-model-XXXXXX");
    char* folder = folder_path.data();
    ASSERT_NE(mkdtemp(folder), nullptr);
    RecognizerLstmStage lstm = stage;
    c.change(&lstm);
    const std::string error = WriteRecognizerModel(latin, c.blob.data(), c.blob.size(), lstm, folder);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_TRUE(Files(folder).empty());
    std::filesystem::remove_all(folder);
  }
  // A folder that cannot be written is reported.
  std::string folder_path = platform_testing::TempPath("recognizer-model-XXXXXX");
  char* folder = folder_path.data();
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/not_a_folder";
  std::ofstream(file) << "x";
  const std::string error = WriteRecognizerModel(latin, good.data(), good.size(), stage, file);
  EXPECT_EQ(error.find("cannot write " + file + "/"), 0u) << error;
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace ocr_ipu_model_gen
