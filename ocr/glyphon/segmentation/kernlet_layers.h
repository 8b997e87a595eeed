// The convolutional kernlet networks (line front ends and detectors): a space-to-depth
// rearrangement followed by a table of depthwise 3 x 3 and 1 x 1 convolution layers, all working on
// one grid of positions, each layer over the whole batch, in regions of the caller's scratch.
#ifndef OCR_GLYPHON_SEGMENTATION_KERNLET_LAYERS_H_
#define OCR_GLYPHON_SEGMENTATION_KERNLET_LAYERS_H_

#include <cstdint>

#include "ocr/glyphon/segmentation/kernlet_networks.h"

namespace ocr {
namespace glyphon {

// Where a layer's result goes when it is the network's output rather than a scratch region.
constexpr int kToOutput = -1;

struct KernletLayer {
  enum Kind { kDepthwise3x3, kConv1x1 };
  Kind kind;
  // Regions: bytes per batch item from the scratch start (region k holds n items at scratch + k x n).
  int input_region;
  int output_region;  // or kToOutput
  int input_depth;
  int output_depth;
  // Offsets from the payload start.
  int bias_at;
  int weights_at;
};

// Per-layer constants: the weights zero point and the output rescaling (multiplier, right shift).
struct KernletLayerQuantization {
  int32_t weights_zero_point;
  int32_t multiplier;
  int shift;
};

struct KernletArchitecture {
  int block;  // space-to-depth block edge (the grid is the input divided by it)
  int grid_width;
  int grid_height;
  int32_t first_input_zero_point;  // zero point the first layer reads its input with
  const KernletLayer* layers;
  int num_layers;
};

// Space-to-depth of n single-channel items of (grid_height x block) rows of (grid_width x block)
// bytes: input byte [b][block y + dy][block x + dx] goes to channel block dy + dx of grid cell
// (y, x), that is to out[b][y][x][block dy + dx]. Moves one block row at a time.
void SpaceToDepth(const uint8_t* input, int block, int grid_width, int grid_height, int n,
                  uint8_t* out);

// A network made of an architecture and one row of per-layer constants.
class KernletLayeredNetwork : public KernletNetworkBase {
 public:
  virtual const KernletArchitecture& architecture() const = 0;
  // One entry per layer of the architecture.
  virtual const KernletLayerQuantization* quantization() const = 0;

 protected:
  void RunLayers(const uint8_t* payload, const uint8_t* input, uint8_t* output, uint8_t* scratch,
                 gemmlowp::GemmContext* gemm_context, int batch_size) const override;
  bool CheckPayload(const uint8_t* payload) const override;
};

// Declares a layered network class: its answers come from its row of kKernletNetworks, its layers
// and constants from its own tables.
#define KERNLET_DECLARE_LAYERED_NETWORK(Name)                                \
  class Name : public KernletLayeredNetwork {                              \
   public:                                                                 \
    const KernletArchitecture& architecture() const override;              \
    const KernletLayerQuantization* quantization() const override;         \
                                                                           \
   protected:                                                              \
    const KernletNetworkInfo& info() const override;                       \
  }

}  // namespace glyphon
}  // namespace ocr

#endif  // OCR_GLYPHON_SEGMENTATION_KERNLET_LAYERS_H_
