// The detector's model directory written from a CPU detector blob: the configuration as the front end
// parses and converts it (what the IPU detector relies on), the weights as the front end loads them
// into the stage's buffers, the programs' declarations, a program of the pipeline compiled on its
// own, and the blobs that are refused.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/compiled_application.h"
#include "ipu/host_api/tester/frontend.h"
#include "ipu/host_api/tester/stage_test_util.h"
#include "ipu/simulator/utils/component_conversion.h"
#include "ml/ocr/ipu/model_gen/detector_model_dir.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

#include "platform/temp_folder.h"
namespace ocr_ipu_model_gen {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh folder under /tmp, removed with the object.
class TempFolder {
 public:
  TempFolder() {
    std::string folder_path = platform_testing::TempPath("detector-model-XXXXXX");
    char* folder = folder_path.data();
    path_ = mkdtemp(folder) != nullptr ? folder : "";
  }
  ~TempFolder() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
    return names;
  }

 private:
  std::string path_;
};

// The programs of a pipeline text by stage name, each from its "[name]" line to the next.
std::map<std::string, std::string> Programs(const std::string& text) {
  std::map<std::string, std::string> programs;
  size_t start = text.find('[');
  while (start != std::string::npos && start < text.size()) {
    const size_t end_name = text.find("]\n", start);
    if (end_name == std::string::npos) break;
    size_t next = text.find("\n[", end_name);
    const size_t end = next == std::string::npos ? text.size() : next + 1;
    programs[text.substr(start + 1, end_name - start - 1)] = text.substr(start, end - start);
    start = next == std::string::npos ? std::string::npos : next + 1;
  }
  return programs;
}

// The lines of `program` that start with `prefix`.
std::vector<std::string> LinesStartingWith(const std::string& program, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(program);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
  }
  return lines;
}

class DetectorModelDirTest : public frontend_testing::FrontendOnSimulatedIpu {
 protected:
  void SetUp() override {
    FrontendOnSimulatedIpu::SetUp();
    blob_ = kernlet_testing::MakeRandomBlobFor(DetectorNetworkName(), 1);
    ASSERT_EQ(DetectorLayersFromBlob(blob_.data(), blob_.size(), &layers_), "");
    ASSERT_EQ(WriteDetectorModel(blob_.data(), blob_.size(), folder_), "");
    config_ = Frontend::ParseFrontendConfig(folder_ + "/" + kDetectorConfigFile);
  }

  std::vector<uint8_t> blob_;
  std::vector<LayerConstants> layers_;
  std::unique_ptr<proto::FrontendConfig> config_;
};

// One test with one input set; the stage the front end builds from it has the images, the output
// and the late-bound parameter as the IPU detector checks them.
TEST_F(DetectorModelDirTest, TheStageHasTheGeometryTheDetectorChecks) {
  ASSERT_EQ(config_->test_size(), 1);
  const proto::TestConfig& test = config_->test(0);
  EXPECT_EQ(test.input_set_size(), 1);
  frontend_->set_input_base_paths({folder_});
  ASSERT_TRUE(frontend_->CreateExecutionStage(test));
  ExecutionStage& stage = frontend_->execution_stage();
  for (int k = 0; k < kDetectorGraphImages; ++k) {
    SCOPED_TRACE("image " + std::to_string(k));
    const ApiBuffer& image = stage.input_parameters.at("__INOUT" + std::to_string(k));
    const BufferDescription& semantic = image.semantic_desc_;
    EXPECT_EQ(semantic.bits_per_component_, 16);
    EXPECT_EQ((semantic.bits_per_component_ / 8) * semantic.width_ * semantic.height_ * semantic.planes_, 65536);
    EXPECT_NE(image.device_buffer_, nullptr);
  }
  ASSERT_EQ(stage.output_parameters.size(), 1u);
  EXPECT_EQ(stage.output_parameters.begin()->first, "__INOUT10");
  const BufferDescription& dma = stage.output_parameters.begin()->second.dma_desc_;
  EXPECT_EQ(dma.width_, 16);
  EXPECT_EQ(dma.height_, 128);
  EXPECT_EQ(dma.planes_ * dma.components_per_plane_, 7);
  EXPECT_EQ(dma.bits_per_component_, 8);
  EXPECT_EQ(dma.ComputeSize(), 14336);
  // The late-bound parameter is a preloaded host parameter with a value (set at every run).
  EXPECT_EQ(stage.input_parameters.at(kDetectorLateParameter).device_buffer_, nullptr);
  bool has_value = false;
  for (const proto::ImageData& data : test.input_set(0).input()) {
    if (data.name() == kDetectorLateParameter) has_value = data.value_size() == 1;
  }
  EXPECT_TRUE(has_value);
}

// The weights files load into their buffers exactly the values the programs are written for.
TEST_F(DetectorModelDirTest, TheFrontEndLoadsTheWeightsFilesIntoTheirBuffers) {
  frontend_->set_input_base_paths({folder_});
  const proto::TestConfig& test = config_->test(0);
  ASSERT_TRUE(frontend_->CreateExecutionStage(test));
  ExecutionStage& stage = frontend_->execution_stage();
  for (const proto::ImageData& data : test.input_set(0).input()) {
    ASSERT_TRUE(frontend_->LoadInputData(data, ""));
  }
  const std::vector<LoopedWeightsBuffer> weights = LoopedDetectorNetworkWeights(layers_, kDetectorWeights);
  ASSERT_EQ(weights.size(), 4u);
  for (const LoopedWeightsBuffer& buffer : weights) {
    SCOPED_TRACE(buffer.name);
    ApiBuffer& api_buffer = stage.input_parameters.at(buffer.name);
    ASSERT_NE(api_buffer.device_buffer_, nullptr);
    frontend_->LockBuffer(&api_buffer);
    const BufferDescription& image = api_buffer.semantic_desc_;
    EXPECT_EQ(image.planes_, buffer.planes);
    std::vector<uint16_t> values;
    const BufferAccessor accessor(&image);
    for (int64_t p = 0; p < image.planes_; ++p) {
      for (int64_t y = 0; y < image.height_; ++y) {
        for (int64_t x = 0; x < image.width_; ++x) values.push_back(static_cast<uint16_t>(accessor.Read(x, y, p)));
      }
    }
    frontend_->UnlockBuffer(&api_buffer);
    // (A weights file that did not load would read zeros.)
    EXPECT_EQ(values, buffer.values);
  }
}

// Eight programs, one per image: each reads its own image and the same weights buffers, writes its
// own rows of the one output, and declares and reads the late-bound parameter; their properties
// but the rows are the same.
TEST_F(DetectorModelDirTest, EveryProgramDeclaresTheSameSymbolsAndOptions) {
  const std::string text = ReadFile(folder_ + "/" + kDetectorPipelineFile);
  ASSERT_EQ(text, DetectorGraphPipeline(layers_, "detector", "__INOUT", kDetectorWeights, "__INOUT10"));
  const std::map<std::string, std::string> programs = Programs(text);
  ASSERT_EQ(programs.size(), static_cast<size_t>(kDetectorGraphImages));
  std::vector<std::string> first_properties;
  for (int k = 0; k < kDetectorGraphImages; ++k) {
    SCOPED_TRACE("program " + std::to_string(k));
    const std::string& program = programs.at("detector" + std::to_string(k));
    std::set<std::string> names;
    for (const std::string& line : LinesStartingWith(program, ".buffer ")) {
      names.insert(line.substr(8, line.find(' ', 8) - 8));
    }
    std::set<std::string> expected = {"__INOUT" + std::to_string(k), "__INOUT10", kDetectorLateParameter};
    for (int w = 0; w < 4; ++w) expected.insert(kDetectorWeights + std::to_string(w));
    EXPECT_EQ(names, expected);
    EXPECT_EQ(LinesStartingWith(program, std::string("ldc.b16 st1 <- ") + kDetectorLateParameter + ", 0;").size(), 1u);
    std::vector<std::string> properties;
    for (const std::string& line : LinesStartingWith(program, ".property ")) {
      if (line.find("__output_rows") == std::string::npos) {
        properties.push_back(line);
      } else {
        EXPECT_EQ(line, ".property __output_rows = \"__INOUT10:" + std::to_string(16 * k) + ":" +
                            std::to_string(16 * k + 15) + "\"");
      }
    }
    if (k == 0) first_properties = properties;
    EXPECT_FALSE(properties.empty());
    EXPECT_EQ(properties, first_properties);
  }
}

// Blobs the CPU detector refuses, or that are not its network's, write nothing.
TEST(DetectorModelBlobTest, RefusedBlobsWriteNothing) {
  const std::vector<uint8_t> good = kernlet_testing::MakeRandomBlobFor(DetectorNetworkName(), 1);
  std::vector<uint8_t> wrong_size = good;
  const int32_t declared = 12;
  std::memcpy(wrong_size.data() + ocr::glyphon::kWeightsPayloadSizeOffset, &declared, sizeof(declared));
  std::vector<uint8_t> bias_too_large = good;
  const int32_t bias = INT32_MAX;
  std::memcpy(bias_too_large.data() + ocr::glyphon::kWeightsHeaderBytes +
                  ocr::glyphon::RpnDetectorMiniArchitecture().layers[2].bias_at,
              &bias, sizeof(bias));
  const struct {
    const char* name;
    std::vector<uint8_t> blob;
  } cases[] = {
      {"empty", {}},
      {"shorter than its header", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
      {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"wrong declared size", wrong_size},
      {"another network's", kernlet_testing::MakeRandomBlobFor("KernletRpnDetectorGraySpaceToDepthQuantized", 1)},
      {"a bias leaving no room for the sums", bias_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string error = WriteDetectorModel(c.blob.data(), c.blob.size(), folder.path());
    EXPECT_NE(error, "");
    EXPECT_TRUE(folder.Files().empty());
    std::vector<LayerConstants> layers = {LayerConstants()};
    EXPECT_EQ(DetectorLayersFromBlob(c.blob.data(), c.blob.size(), &layers), error);
    EXPECT_TRUE(layers.empty());
  }
}

// Blobs at the edges of what the CPU detector takes (every weight 0 or 255, every bias at the largest
// magnitude its checks allow, of either sign) are written whole.
TEST(DetectorModelBlobTest, BlobsAtTheLimitsOfTheCpuChecksAreWritten) {
  const ocr::glyphon::KernletArchitecture& arch = ocr::glyphon::RpnDetectorMiniArchitecture();
  for (const int sign : {1, -1}) {
    for (const uint8_t weight : {uint8_t{0}, uint8_t{255}}) {
      SCOPED_TRACE("bias sign " + std::to_string(sign) + ", weights " + std::to_string(weight));
      std::vector<uint8_t> blob = kernlet_testing::MakeRandomBlobFor(DetectorNetworkName(), 1);
      uint8_t* payload = blob.data() + ocr::glyphon::kWeightsHeaderBytes;
      for (int i = 0; i < arch.num_layers; ++i) {
        const ocr::glyphon::KernletLayer& layer = arch.layers[i];
        const bool depthwise = layer.kind == ocr::glyphon::KernletLayer::kDepthwise3x3;
        const int64_t terms = depthwise ? 9 : layer.input_depth;
        const int32_t bias = static_cast<int32_t>(sign * (int64_t{INT32_MAX} - terms * 255 * 255));
        for (int c = 0; c < layer.output_depth; ++c) std::memcpy(payload + layer.bias_at + 4 * c, &bias, 4);
        std::memset(payload + layer.weights_at, weight, depthwise ? 9 * layer.input_depth
                                                                  : layer.input_depth * layer.output_depth);
      }
      TempFolder folder;
      EXPECT_EQ(WriteDetectorModel(blob.data(), blob.size(), folder.path()), "");
      EXPECT_EQ(folder.Files().size(), 6u);
    }
  }
}

TEST(DetectorModelBlobTest, AFolderThatCannotBeWrittenIsReported) {
  const std::vector<uint8_t> good = kernlet_testing::MakeRandomBlobFor(DetectorNetworkName(), 1);
  TempFolder folder;
  const std::string file = folder.path() + "/not_a_folder";
  std::ofstream(file) << "x";
  const std::string error = WriteDetectorModel(good.data(), good.size(), file);
  EXPECT_NE(error.find("cannot write " + file + "/"), std::string::npos) << error;
}

// A program of the pipeline compiled on its own (the graph of eight needs more DMA channels than
// the device has): it fits the instruction memory, and the compiled graph keeps the late-bound
// parameter that the executor sets, although its value is not used.
class DetectorProgramTest : public ocr_ipu_model_gen_testing::LayerRunTest {};

TEST_F(DetectorProgramTest, AProgramCompilesAndKeepsTheLateBoundParameter) {
  UseWholeDevice();
  const std::vector<uint8_t> blob = kernlet_testing::MakeRandomBlobFor(DetectorNetworkName(), 1);
  std::vector<LayerConstants> layers;
  ASSERT_EQ(DetectorLayersFromBlob(blob.data(), blob.size(), &layers), "");
  const std::string text = Programs(DetectorGraphPipeline(layers, "detector", "__INOUT", kDetectorWeights,
                                                          "__INOUT10")).at("detector0");
  std::vector<GraphInput> inputs = {{"__INOUT0", 1, 0, {}, kDetectorImageWidth, kDetectorImageHeight}};
  for (const LoopedWeightsBuffer& buffer : LoopedDetectorNetworkWeights(layers, kDetectorWeights)) {
    inputs.push_back({buffer.name, buffer.planes, 0, {}});
  }
  ASSERT_EQ(CompileGraph(text, inputs, {{"__INOUT10", 7, 8}}), ULX_SUCCESS);
  ASSERT_NE(compiled_, nullptr);
  uint32_t words = 0;
  for (const auto& [stp, binary] : compiled_->program_binaries) {
    words = std::max(words, static_cast<uint32_t>(binary.bytes.size() / kInstructionEntryBytes));
  }
  EXPECT_GT(words, 0u);
  EXPECT_LE(words, 2048u);
  ASSERT_TRUE(compiled_->application != nullptr);
  EXPECT_FALSE(compiled_->application->GetBlobsWithParameter(kDetectorLateParameter).empty());
  EXPECT_TRUE(compiled_->application->GetBlobsWithParameter("__not_a_parameter").empty());
}

}  // namespace
}  // namespace ocr_ipu_model_gen
