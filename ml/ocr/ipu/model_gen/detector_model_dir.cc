// The detector's model directory: its configuration, its pipeline of eight whole-network programs
// and the files of the programs' weights buffers, made from a weights blob of the CPU detector.
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"
#include "ipu/hal/buffer_description.h"
#include "ipu/simulator/utils/image_file.h"
#include "ml/ocr/ipu/model_gen/ocr_ipu_model_gen.h"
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

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Writes `text` to `path`; false when the file cannot be written whole.
bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  return static_cast<bool>(file);
}

// Writes one weights buffer as a ".tmp" image of its planes (16 x 16, unsigned 16-bit).
bool WriteWeights(const std::string& path, const LoopedWeightsBuffer& buffer) {
  BufferDescription image(DmaBufferLayout::Create(kGrid, kGrid, buffer.planes, 16));
  image.numeric_type_ = BUFFER_NUMERIC_TYPE_UINT;
  image.memory_space_ = BUFFER_MEMORY_SPACE_NONE;
  image.AllocateHostMemory();
  size_t next = 0;
  for (int p = 0; p < buffer.planes; ++p) {
    for (int y = 0; y < kGrid; ++y) {
      for (int x = 0; x < kGrid; ++x) {
        const uint16_t value = buffer.values[next++];
        std::memcpy(image.GetComponentAddress(x, y, p), &value, sizeof(value));
      }
    }
  }
  const bool written = SaveTmpImage(path, image);
  image.FreeHostMemory();
  return written;
}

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

std::string DetectorModelConfig(const std::vector<LoopedWeightsBuffer>& weights) {
  std::string parameters;
  std::string inputs;
  for (int k = 0; k < kDetectorGraphImages; ++k) {
    const std::string name = Quoted(kDetectorImagePrefix + std::to_string(k));
    // Each run points these at its own images; the data loaded here is dropped when the model is
    // prepared.
    parameters += "    input_parameter { name: " + name + " width: " + std::to_string(kDetectorImageWidth) +
                  " height: " + std::to_string(kDetectorImageHeight) + " bits_per_component: 16 }\n";
    inputs += "    input { name: " + name + " pattern: Zero }\n";
  }
  parameters += "    input_parameter { name: " + Quoted(kDetectorLateParameter) + " width: 1 height: 1 }\n";
  inputs += "    input { name: " + Quoted(kDetectorLateParameter) + " value: 1 }\n";
  for (size_t i = 0; i < weights.size(); ++i) {
    const std::string name = Quoted(weights[i].name);
    parameters += "    input_parameter { name: " + name + " width: " + std::to_string(kGrid) + " height: " + std::to_string(kGrid) +
                  " components: " + std::to_string(weights[i].planes) +
                  " bits_per_component: 16 numeric_type: Unsigned preload: false }\n";
    inputs += "    input { name: " + name + " filename: " + Quoted(DetectorWeightsFile(static_cast<int>(i))) + " }\n";
  }
  parameters += "    output_parameter { name: " + Quoted(kNetworkOutputBuffer) + " width: " + std::to_string(kGrid) +
                " height: " + std::to_string(kGrid * kDetectorGraphImages) + " components: " + std::to_string(kOutputChannels) +
                " bits_per_component: 8 }\n";
  return "test {\n  name: " + Quoted(kDetectorTestName) + "\n  pipeline {\n    isa_filename: " +
         Quoted(kDetectorPipelineFile) + "\n" + parameters + "  }\n  input_set {\n" + inputs + "  }\n}\n";
}

std::string WriteDetectorModel(const uint8_t* blob, size_t size, const std::string& directory) {
  std::vector<LayerConstants> layers;
  const std::string error = DetectorLayersFromBlob(blob, size, &layers);
  if (!error.empty()) return error;
  const std::vector<LoopedWeightsBuffer> weights = LoopedDetectorNetworkWeights(layers, kDetectorWeights);
  const std::string pipeline =
      DetectorGraphPipeline(layers, "detector", kDetectorImagePrefix, kDetectorWeights, kNetworkOutputBuffer);
  const std::string folder = directory.empty() ? "." : directory;
  for (size_t i = 0; i < weights.size(); ++i) {
    const std::string path = folder + "/" + DetectorWeightsFile(static_cast<int>(i));
    if (!WriteWeights(path, weights[i])) return "cannot write " + path;
  }
  const std::string pipeline_path = folder + "/" + kDetectorPipelineFile;
  if (!WriteText(pipeline_path, pipeline)) return "cannot write " + pipeline_path;
  // The configuration last: a directory with one is whole.
  const std::string config_path = folder + "/" + kDetectorConfigFile;
  if (!WriteText(config_path, DetectorModelConfig(weights))) return "cannot write " + config_path;
  return "";
}

}  // namespace ocr_ipu_model_gen
