// The text-line recognizers' convolutional front end over a batch of lines: the network pipeline of
// its layers on a grid of the lines' grids one below the other.
#include "ml/ocr/ipu/model_gen/front_end_pipeline.h"

#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ocr/glyphon/segmentation/kernlet_conv_front_ends.h"
#include "ocr/glyphon/segmentation/kernlet_model_interface.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"

namespace ocr_ipu_model_gen {

using ocr::glyphon::KernletArchitecture;

// The count is compared first because the loop indexes `layers` by the architecture's table, so a
// shorter vector would be read past its end.
std::string CheckFrontEnd(const std::vector<LayerConstants>& layers) {
  const KernletArchitecture& arch = ocr::glyphon::LineFrontEndArchitecture();
  if (static_cast<int>(layers.size()) != arch.num_layers) {
    return std::to_string(layers.size()) + " layers, the front end has " + std::to_string(arch.num_layers);
  }
  for (int i = 0; i < arch.num_layers; ++i) {
    const LayerConstants& layer = layers[i];
    const ocr::glyphon::KernletLayer& table = arch.layers[i];
    // Only kind and depths are compared with the table. Messages count from 1: with the entries at
    // indices 2 and 3 swapped, the loop stops at i = 2 and reports "layer 3".
    if (layer.kind != table.kind || layer.input_depth != table.input_depth ||
        layer.output_depth != table.output_depth) {
      return "layer " + std::to_string(i + 1) + " is not the front end's";
    }
    const std::string error = CheckLayer(layer);
    if (!error.empty()) return "layer " + std::to_string(i + 1) + ": " + error;
  }
  return "";
}

NetworkPipeline FrontEndPipeline(const std::vector<LayerConstants>& layers, int lines, const StageLimits& limits) {
  // A line count below 1 ends the process, while unsuitable layers come back as text in `error`,
  // which callers must test before using the pipeline.
  CHECK_GE(lines, 1);
  NetworkPipeline pipeline;
  pipeline.error = CheckFrontEnd(layers);
  if (!pipeline.error.empty()) return pipeline;
  const KernletArchitecture& arch = ocr::glyphon::LineFrontEndArchitecture();
  // The full height stacks the lines and the last argument is one line's height, where windows
  // must stop: 2 lines of 28 rows give 56, with a border at row 28.
  return BuildNetworkPipeline(layers, arch.grid_width, arch.grid_height * lines, limits, 8, arch.grid_height);
}

std::string FrontEndLayersFromBlob(const std::string& network, const uint8_t* blob, size_t size,
                                   std::vector<LayerConstants>* layers) {
  layers->clear();
  // The CPU network's own checks of a blob (header, signature, declared and actual size).
  const std::unique_ptr<ocr::glyphon::KernletModelInterface> model =
      ocr::glyphon::CreateKernletModel(network, blob, size);
  if (model == nullptr) return "the weights blob is refused by " + network + " (the reason is logged above)";
  const auto* layered = dynamic_cast<const ocr::glyphon::KernletLayeredNetwork*>(model.get());
  // Architectures are compared by address, so an equal table held in another object is refused
  // too.
  if (layered == nullptr || &layered->architecture() != &ocr::glyphon::LineFrontEndArchitecture()) {
    return network + " is not a line front end";
  }
  // No size is passed here, so this read relies on `CreateKernletModel` having accepted `size`
  // above. The quantization comes from the network class, not from the blob.
  std::vector<LayerConstants> read = NetworkFromPayload(layered->architecture(), layered->quantization(),
                                                        blob + ocr::glyphon::kWeightsHeaderBytes);
  const std::string error = CheckFrontEnd(read);
  if (!error.empty()) return "the layers of " + network + " cannot be built: " + error;
  *layers = std::move(read);
  return "";
}

}  // namespace ocr_ipu_model_gen
