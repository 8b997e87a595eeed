// The detector's model directory: its configuration, its pipeline of eight whole-network programs
// and the files of the programs' weights buffers, made from a weights blob of the CPU detector.
#include "ml/ocr/ipu/model_gen/detector_model_dir.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/model_dir.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ml/ocr/ipu/ocr_detector_ipu.h"
#include "ocr/glyphon/segmentation/kernlet_model_interface.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"
#include "ocr/glyphon/segmentation/kernlet_rpn_detectors.h"

namespace ocr_ipu_model_gen {

namespace {

// The grid of the detector's tensors, and so of the weights buffers' planes.
constexpr int kGrid = 16;
// The output: the last layer's channels, 8 bits each, one grid of rows per image.
constexpr int kOutputChannels = 7;

// The names the detector relies on are the detector's own: its configuration file, its images (one
// a processor) and its output.
constexpr bool ImagesAreTheDetectors() {
  const std::string_view prefix = kDetectorImagePrefix;
  for (int k = 0; k < kDetectorGraphImages; ++k) {
    const std::string_view name = kModelInputBufferNames[k];
    if (name.size() != prefix.size() + 1 || name.substr(0, prefix.size()) != prefix ||
        name.back() != static_cast<char>('0' + k)) {
      return false;
    }
  }
  return true;
}
static_assert(std::string_view(kDetectorConfigFile) == OcrDetectorIpu::kConfigFileName);
static_assert(kDetectorGraphImages == tessarel_rpn_detector::kNumBatchesPerRun);
static_assert(ImagesAreTheDetectors());
static_assert(std::string_view(kNetworkOutputBuffer) == kModelOutputBufferName);

}  // namespace

std::string DetectorWeightsFile(int index) {
  CHECK(index >= 0 && index < 4) << index;
  return std::string(kDetectorTestName) + "_weights" + std::to_string(index) + ".tmp";
}

const char* DetectorNetworkName() {
  return ocr::glyphon::kKernletNetworks[ocr::glyphon::kKernletRpnDetectorGraySpaceToDepthMiniQuantized]
      .registered_name;
}

std::string DetectorLayersFromBlob(const uint8_t* blob, size_t size, std::vector<LayerConstants>* layers) {
  layers->clear();
  // The CPU network's own checks of a blob (header, signature, declared and actual size, biases).
  if (ocr::glyphon::CreateKernletModel(DetectorNetworkName(), blob, size) == nullptr) {
    return std::string("the weights blob is refused by the CPU detector ") + DetectorNetworkName() +
           " (the reason is logged above)";
  }
  ocr::glyphon::KernletRpnDetectorGraySpaceToDepthMiniQuantized network;
  std::vector<LayerConstants> read = NetworkFromPayload(ocr::glyphon::RpnDetectorMiniArchitecture(),
                                                        network.quantization(),
                                                        blob + ocr::glyphon::kWeightsHeaderBytes);
  const std::string error = CheckLoopedDetectorNetwork(read);
  if (!error.empty()) return "the detector's layers cannot be written as its programs: " + error;
  if (read.back().output_depth != kOutputChannels) {
    return "the detector's last layer gives " + std::to_string(read.back().output_depth) + " channels, not " +
           std::to_string(kOutputChannels);
  }
  *layers = std::move(read);
  return "";
}

namespace {

// The stage's inputs: the eight images, the late-bound parameter and the weights buffers.
std::vector<ModelBuffer> DetectorInputs(const std::vector<LoopedWeightsBuffer>& weights) {
  std::vector<ModelBuffer> inputs;
  for (int k = 0; k < kDetectorGraphImages; ++k) {
    inputs.push_back(
        RunDataBuffer(kDetectorImagePrefix + std::to_string(k), kDetectorImageWidth, kDetectorImageHeight, 1, 16));
  }
  inputs.push_back(LateValueParameter(kDetectorLateParameter, 1));
  for (size_t i = 0; i < weights.size(); ++i) {
    inputs.push_back(WeightsBuffer(weights[i], DetectorWeightsFile(static_cast<int>(i))));
  }
  return inputs;
}

}  // namespace

std::string DetectorModelConfig(const std::vector<LoopedWeightsBuffer>& weights) {
  const ModelBuffer output =
      RunDataBuffer(kNetworkOutputBuffer, kGrid, kGrid * kDetectorGraphImages, kOutputChannels, 8);
  return ModelTestText(kDetectorTestName, kDetectorPipelineFile, DetectorInputs(weights), {output});
}

std::string WriteDetectorModel(const uint8_t* blob, size_t size, const std::string& directory) {
  std::vector<LayerConstants> layers;
  const std::string error = DetectorLayersFromBlob(blob, size, &layers);
  if (!error.empty()) return error;
  const std::vector<LoopedWeightsBuffer> weights = LoopedDetectorNetworkWeights(layers, kDetectorWeights);
  const std::string pipeline =
      DetectorGraphPipeline(layers, "detector", kDetectorImagePrefix, kDetectorWeights, kNetworkOutputBuffer);
  const std::string folder = directory.empty() ? "." : directory;
  const std::string written = WriteBufferFiles(folder, DetectorInputs(weights));
  if (!written.empty()) return written;
  const std::string pipeline_path = folder + "/" + kDetectorPipelineFile;
  if (!WriteText(pipeline_path, pipeline)) return "cannot write " + pipeline_path;
  // The configuration last: a directory with one is whole.
  const std::string config_path = folder + "/" + kDetectorConfigFile;
  if (!WriteText(config_path, DetectorModelConfig(weights))) return "cannot write " + config_path;
  return "";
}

}  // namespace ocr_ipu_model_gen
