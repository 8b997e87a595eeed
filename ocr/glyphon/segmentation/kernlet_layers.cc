/*
 * Runs any network described by a layer table. The input is first rearranged into the start of
 * scratch; then each layer reads one region and writes another, and the last one writes to the
 * caller's output. Region offsets are multiplied by the batch size, so one table serves every
 * batch. CheckPayload walks the same table to vet the biases that RunLayers will add.
 */
#include "ocr/glyphon/segmentation/kernlet_layers.h"

#include <cstring>

#include "ml/quantized_ops/quantized_conv.h"

namespace ocr {
namespace glyphon {

// With block 4 and grid width 6, pixel row 5, column 9 lies at input byte 129; it falls in cell
// (1, 2), channel 5, so it lands at (1 x 6 + 2) x 16 + 5 = 133. The buffers must not overlap.
void SpaceToDepth(const uint8_t* input, int block, int grid_width, int grid_height, int n,
                  uint8_t* out) {
  const int row_bytes = grid_width * block;
  const int item_bytes = row_bytes * grid_height * block;
  for (int b = 0; b < n; ++b) {
    const uint8_t* in_item = input + static_cast<size_t>(b) * item_bytes;
    uint8_t* out_item = out + static_cast<size_t>(b) * item_bytes;
    for (int y = 0; y < grid_height; ++y) {
      for (int x = 0; x < grid_width; ++x) {
        uint8_t* cell = out_item + (y * grid_width + x) * block * block;
        for (int dy = 0; dy < block; ++dy) {
          memcpy(cell + dy * block, in_item + (block * y + dy) * row_bytes + block * x, block);
        }
      }
    }
  }
}

bool KernletLayeredNetwork::CheckPayload(const uint8_t* payload) const {
  const KernletArchitecture& arch = architecture();
  for (int i = 0; i < arch.num_layers; ++i) {
    const KernletLayer& layer = arch.layers[i];
    const bool depthwise = layer.kind == KernletLayer::kDepthwise3x3;
    // The count passed after the depth is the number of products summed per output: 9 for a 3 x 3
    // depthwise filter, the input depth for a 1 x 1 filter.
    if (!BiasesInRange(payload + layer.bias_at, layer.output_depth, depthwise ? 9 : layer.input_depth, info(),
                       depthwise ? "depthwise" : "1 x 1", i)) {
      return false;
    }
  }
  return true;
}

void KernletLayeredNetwork::RunLayers(const uint8_t* payload, const uint8_t* input,
                                      uint8_t* output, uint8_t* scratch,
                                      gemmlowp::GemmContext* gemm_context, int n) const {
  const KernletArchitecture& arch = architecture();
  const KernletLayerQuantization* quant = quantization();
  // Fills scratch from its start, so the first layer's input region has to be 0.
  SpaceToDepth(input, arch.block, arch.grid_width, arch.grid_height, n, scratch);
  for (int i = 0; i < arch.num_layers; ++i) {
    const KernletLayer& layer = arch.layers[i];
    const uint8_t* in = scratch + static_cast<size_t>(layer.input_region) * n;
    uint8_t* out = layer.output_region == kToOutput
                       ? output
                       : scratch + static_cast<size_t>(layer.output_region) * n;
    const auto* bias = reinterpret_cast<const int32_t*>(payload + layer.bias_at);
    const uint8_t* weights = payload + layer.weights_at;
    quantized_ops::QuantizedConvParams params;
    // Later layers read what an earlier one wrote with output offset 0, so their input zero point
    // is 0.
    params.input_offset = i == 0 ? -arch.first_input_zero_point : 0;
    params.filter_offset = -quant[i].weights_zero_point;
    params.output_offset = 0;
    params.output_multiplier = quant[i].multiplier;
    params.output_shift = quant[i].shift;
    // With the zero point at 0, this lower clamp also cuts off negative results, as a ReLU does.
    params.output_activation_min = 0;
    params.output_activation_max = 255;
    const Dims<4> input_dims =
        quantized_ops::DenseDims(layer.input_depth, arch.grid_width, arch.grid_height, n);
    const Dims<4> output_dims =
        quantized_ops::DenseDims(layer.output_depth, arch.grid_width, arch.grid_height, n);
    if (layer.kind == KernletLayer::kDepthwise3x3) {
      // Stride 1 with one cell of padding keeps the grid size: 6 + 2 - 3 + 1 = 6.
      quantized_ops::DepthwiseConv(in, input_dims, weights,
                                   quantized_ops::DenseDims(layer.input_depth, 3, 3, 1), bias,
                                   /*stride=*/1, /*pad_width=*/1, /*pad_height=*/1, params, out,
                                   output_dims);
    } else {
      quantized_ops::Conv1x1(in, input_dims, weights,
                             quantized_ops::DenseDims(layer.input_depth, 1, 1, layer.output_depth),
                             bias, params, out, output_dims, gemm_context);
    }
  }
}

}  // namespace glyphon
}  // namespace ocr
