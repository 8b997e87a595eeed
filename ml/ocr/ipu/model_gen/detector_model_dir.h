// The IPU text detector's model directory, written from a weights blob of the CPU detector network.
#ifndef ML_OCR_IPU_MODEL_GEN_DETECTOR_MODEL_DIR_H_
#define ML_OCR_IPU_MODEL_GEN_DETECTOR_MODEL_DIR_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"

namespace ocr_ipu_model_gen {

// The detector's model directory, made from a weights blob of the CPU detector network
// (KernletRpnDetectorGraySpaceToDepthMiniQuantized): the front-end configuration
// kDetectorConfigFile, the pipeline it names (DetectorGraphPipeline: eight programs, program k from
// the image "__INOUT<k>" into rows 16 k .. 16 k + 15 of kNetworkOutputBuffer) and one ".tmp" file
// of 16-bit planes of the grid for each of the four weights buffers (LoopedDetectorNetworkWeights
// of kDetectorWeights). The configuration's one test has the eight images (128 x 256 components of
// 16 bits: byte pairs of a 256 x 256 grey image), kDetectorLateParameter (a preloaded 1 x 1
// input), the weights buffers (inputs whose data the executor loads from their files once, when
// it prepares the model) and the output (16 x 128, 7 components of 8 bits: image k's grid in rows
// 16 k .. 16 k + 15).
constexpr char kDetectorConfigFile[] = "rpn_detector_cnn_pisa_oskel.cfg";
constexpr char kDetectorPipelineFile[] = "rpn_detector_cnn_pisa_oskel.visa";
constexpr char kDetectorTestName[] = "rpn_detector_cnn";
constexpr char kDetectorWeights[] = "__detector_weights";
// The image inputs' prefix ("__INOUT0" .. "__INOUT7") and their geometry.
constexpr char kDetectorImagePrefix[] = "__INOUT";
constexpr int kDetectorImageWidth = 128;
constexpr int kDetectorImageHeight = 256;

// The file of weights buffer `index` (0 .. 3).
std::string DetectorWeightsFile(int index);

// The registered name of the CPU detector network the detector's programs compute (its blobs are
// the generator's input).
const char* DetectorNetworkName();

// The layers of the CPU detector network from its weights blob (`size` bytes at `blob`, from
// outside): empty when the CPU network takes the blob (its own checks, which log their reason)
// and the layers can be written as the detector's programs; otherwise why not, and `layers` is
// left empty.
std::string DetectorLayersFromBlob(const uint8_t* blob, size_t size, std::vector<LayerConstants>* layers);

// The configuration's text for the weights buffers `weights` (LoopedDetectorNetworkWeights of
// kDetectorWeights).
std::string DetectorModelConfig(const std::vector<LoopedWeightsBuffer>& weights);

// Writes the model directory of the blob into the existing folder `directory`: empty when written;
// otherwise why not (the blob refused, or a file that cannot be written).
std::string WriteDetectorModel(const uint8_t* blob, size_t size, const std::string& directory);

}  // namespace ocr_ipu_model_gen

#endif  // ML_OCR_IPU_MODEL_GEN_DETECTOR_MODEL_DIR_H_
