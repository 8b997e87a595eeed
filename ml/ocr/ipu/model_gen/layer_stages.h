// Generator of the IPU detector's layer stages: writes the vISA text of a stage that computes one
// quantised layer of a kernlet network (a depthwise 3 x 3 or a 1 x 1 convolution with its offsets,
// bias, fixed-point rescaling and clamp) bit for bit as the CPU kernels do, whole or in parts, and
// the same layers as looping programs whose weights are buffers of the graph.
//
// Tensors on the IPU: a layer's input and output are images of the network's grid (one pixel per
// grid cell) with one plane per channel and one 8-bit value per 16-bit component. The stage reads
// every plane of its input, adds the layer's bias and its taps in 32-bit arithmetic, rescales and
// clamps, and writes every plane of its output. Window taps outside the grid read the input's
// padding, which must equal the input zero point (so that they add nothing, as on the CPU).
//
// The rescaling is StagedRescale's (staged_arithmetic.h) sequence of 32-bit operations.
#ifndef ML_OCR_IPU_MODEL_GEN_LAYER_STAGES_H_
#define ML_OCR_IPU_MODEL_GEN_LAYER_STAGES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ocr/glyphon/segmentation/kernlet_layers.h"

namespace ocr_ipu_model_gen {

// Everything the stage of one layer is made from.
struct LayerConstants {
  ocr::glyphon::KernletLayer::Kind kind = ocr::glyphon::KernletLayer::kDepthwise3x3;
  int input_depth = 0;
  int output_depth = 0;
  int32_t input_zero_point = 0;
  int32_t weights_zero_point = 0;
  int32_t output_zero_point = 0;
  int32_t multiplier = 0;
  int shift = 0;  // right shift, 0 .. 31
  // Left shift, 0 .. 31 (with no right shift): the accumulator is multiplied by 2^left_shift,
  // saturating to 32 bits, before the fixed-point multiplication (gemmlowp's
  // OutputStageScaleInt32ByFixedPointAndExponent with a positive exponent).
  int left_shift = 0;
  // The clamp: within 0 .. 255 for byte outputs; a stage of 16-bit outputs also takes int16
  // ranges (-32768 .. 32767: the int16 saturation), its values written as their 16-bit patterns.
  int32_t output_min = 0;
  int32_t output_max = 255;
  std::vector<int32_t> bias;     // output_depth values
  std::vector<uint8_t> weights;  // depthwise: [ky][kx][channel]; 1 x 1: [output channel][input channel]
};

// Layer `index` of a layered network, its tensors read from the blob's `payload` at the offsets of
// the architecture's table (bias and weights copied). The blob must have passed the network's own
// check (CheckWeightsBlob), which makes the payload as long as the table needs.
LayerConstants LayerFromPayload(const ocr::glyphon::KernletArchitecture& architecture,
                                const ocr::glyphon::KernletLayerQuantization* quantization, int index,
                                const uint8_t* payload);

// Empty when the generator can write the layer; otherwise why not (depths, tensor sizes, zero
// points, shift or clamp range out of what the stage handles).
std::string CheckLayer(const LayerConstants& layer);

// The vISA text of a stage named `stage_name` computing `layer` from the buffer `input` (planes 0 ..
// input_depth - 1) into the buffer `output` (planes 0 .. output_depth - 1). The layer must pass
// CheckLayer (a fatal check otherwise: the layers come from this system's own blobs).
//
// A window tap outside the grid must add nothing. A buffer the graph receives from outside does
// that through its padding (the input zero point); a buffer written by an earlier stage holds that
// stage's values there (the compiler runs a producer over its consumer's whole window), so with
// `grid_width` and `grid_height` above 0 the stage leaves out, by the position, the taps outside a
// grid of that size.
std::string LayerStage(const LayerConstants& layer, const std::string& stage_name, const std::string& input,
                       const std::string& output, int grid_width = 0, int grid_height = 0);

// A plane of a buffer: with `block` 0, plane `plane` of a tensor on the grid (one value per cell).
// With `block` above 0 (even), `buffer` is a grey image of bytes as it reaches the graph, byte pairs
// in 16-bit components (block / 2 x grid width components by block x grid height rows, padded with
// a byte value in both bytes), and `plane` is channel block dy + dx of its block x block
// space-to-depth: byte dx mod 2 (the low byte first) of component (block / 2 x + dx / 2, block y +
// dy) for cell (x, y). The stage reads such a channel straight from the image.
struct PlaneRef {
  std::string buffer;
  int plane = 0;
  int block = 0;
};

// Further buffers a stage writes its rescaled output channels to: plane j of `buffer` gets output
// channel out_first + channels[j] (a tensor that several stages read is written once per reader).
struct OutputCopy {
  std::string buffer;
  std::vector<int> channels;
};

// One stage computing part of a layer, for layers too wide for one stage: a depthwise layer split
// by channels, a 1 x 1 layer by output channels and by input channels, its sum carried from part to
// part as 32-bit values in two 16-bit planes (low half, then high half).
struct StageSpec {
  std::string name;
  // Output channels out_first .. out_first + out_count - 1 (0: to the last).
  int out_first = 0;
  int out_count = 0;
  // 1 x 1 only: the input channels whose taps this part adds (0: to the last).
  int in_first = 0;
  int in_count = 0;
  // Where each input channel of the layer lives (one entry per input channel).
  std::vector<PlaneRef> inputs;
  // The sums of the parts before, planes 2 i and 2 i + 1 for output channel out_first + i; empty
  // for the first part, which starts from the bias.
  std::string partial_in;
  // Output channel out_first + i goes to plane i (rescaled), or with partial_out its sum to planes
  // 2 i and 2 i + 1.
  std::string output;
  bool partial_out = false;
  // Without partial_out: more buffers for the rescaled channels; `output` may then be empty.
  std::vector<OutputCopy> copies;
  // Bits per component of the rescaled output buffers, 16 or 8.
  int output_bits = 16;
  // As for LayerStage.
  int grid_width = 0;
  int grid_height = 0;
  // With a grid: the rows of one item of a grid of items one below the other (grid_height a
  // multiple of it), whose taps in a neighbouring item are left out as those outside the grid;
  // 0: the grid is one item.
  int item_height = 0;
  // A part whose weights are all at their zero point reads its input channels all the same (adding
  // them times 0), so that the stages writing them have a reader; without it, only a part that
  // continues no sums does (a stage needs an input).
  bool reads_unused_inputs = false;
};

// The vISA text of the stage `spec` describes (fatal checks for a spec that does not fit `layer`).
std::string LayerStagePart(const LayerConstants& layer, const StageSpec& spec);

// The DRAM buffers of a looped program's tensor of `planes` planes (its input, its weights, its
// output): one buffer `name` when they fit the 64 planes one buffer may have; otherwise `name`0,
// `name`1, .., plane p in buffer p / 64 at plane p mod 64 (64 planes each, the last the rest).
constexpr int kLoopedBufferPlanes = 64;
std::vector<std::string> LoopedBuffers(const std::string& name, int planes, int per_buffer = kLoopedBufferPlanes);

// A 1 x 1 layer as one program that loops over its channels, its weights and biases not in the
// program but read at run time from a buffer of the graph (LoopedPointwiseWeights), so that its
// length does not grow with the layer's size.
//
// The weights buffer holds planes of the grid, one 16-bit value per component. Output channels go
// in groups of 4 (the last one filled with zeros); the input channels in parts of 64 (one part for
// 64 or fewer; 128 and 256 take 2 and 4). Plane groups p + g holds the weight factors (weight -
// weights zero point, signed) of group g for input channels 64 p .. 64 p + 63: factor(4 g + j, i)
// at column i mod 16, row 4 (i mod 64 / 16) + j. Plane P groups + g (P the parts) holds the
// biases of group g: the low half of bias(4 g + j) at column j of row 0, the high half at column j
// of row 1. The program loops over the groups (a last one of fewer
// channels runs once after the loop), and within a group over the 4 x 4 blocks of its weights
// plane (each a block of 4 input channels by 4 output channels, read once into scalar registers
// and broadcast to all lanes); the input channel it reads and the output channel it writes are
// planes chosen at run time.

// Empty when LoopedPointwiseStage can write the layer; otherwise why not.
std::string CheckLoopedPointwise(const LayerConstants& layer);

// The planes of the layer's weights buffer, and their values (plane after plane, row after row).
int LoopedPointwiseWeightPlanes(const LayerConstants& layer);
std::vector<uint16_t> LoopedPointwiseWeights(const LayerConstants& layer);

// The vISA text of a stage named `stage_name` computing the 1 x 1 `layer` from the buffer `input`
// (planes 0 .. input_depth - 1) and the weights buffer `weights` into the buffer `output` (planes
// 0 .. output_depth - 1), each of them the LoopedBuffers of its name and planes. The layer must
// pass CheckLoopedPointwise (a fatal check otherwise).
std::string LoopedPointwiseStage(const LayerConstants& layer, const std::string& stage_name, const std::string& input,
                                 const std::string& weights, const std::string& output);

// A depthwise 3 x 3 layer as one looping program in the same way. Plane r of its weights buffer
// holds channels 16 r .. 16 r + 15: for channel c, column c mod 16 holds in row 3 ky + kx the
// weight factor of tap (kx, ky), in rows 9 and 10 the low and high halves of its bias. The program
// loops over the planes and, within a plane, over 4 channels at a time; the taps outside the grid
// read the input's padding, which must be the input zero point (an input of the graph).
std::string CheckLoopedDepthwise(const LayerConstants& layer);
int LoopedDepthwiseWeightPlanes(const LayerConstants& layer);
std::vector<uint16_t> LoopedDepthwiseWeights(const LayerConstants& layer);
std::string LoopedDepthwiseStage(const LayerConstants& layer, const std::string& stage_name, const std::string& input,
                                 const std::string& weights, const std::string& output);

// The depthwise 3 x 3 layer of 256 channels over the 16 x 16 space-to-depth of the grey image
// `image` (as PlaneRef's block 16 describes it: channel 16 dy + dx of cell (x, y) is byte dx mod 2
// of component (8 x + dx / 2, 16 y + dy)) as one looping program: a loop over the components of
// the block's rows dy from `first_row` on (`rows` of them, at most 4), one component (two
// channels) an iteration, read at run-time x and y offsets (one single-sample load); the
// neighbours come by shifts and the taps outside the grid are left out by the position. Channel
// 16 (first_row + r) + dx goes to plane 16 r + dx of `output`. The weights buffer holds
// LoopedDepthwiseWeights's values of row dy's channels 16 dy + 2 q + b (component q, byte b) in
// plane 2 dy + q / 4, column 4 (q mod 4) + b, so that each iteration's weights lie at a lane that
// is a multiple of 4 (LoopedSpaceToDepthWeights).
int LoopedSpaceToDepthWeightPlanes(const LayerConstants& layer);
std::vector<uint16_t> LoopedSpaceToDepthWeights(const LayerConstants& layer);
std::string LoopedSpaceToDepthDepthwiseStage(const LayerConstants& layer, const std::string& stage_name,
                                             const std::string& image, const std::string& weights,
                                             const std::string& output, int first_row, int rows);
// The whole layer in one program: the loop above once for each output buffer (LoopedBuffers of
// `output`, 64 planes each: a loop cannot choose its buffer at run time), channel c in plane c;
// the same weights.
std::string LoopedSpaceToDepthDepthwiseLayer(const LayerConstants& layer, const std::string& stage_name,
                                             const std::string& image, const std::string& weights,
                                             const std::string& output);

// The network's first two layers (the depthwise 3 x 3 layer of 256 channels over the image's
// 16 x 16 space-to-depth, then a 1 x 1 layer of 256 -> up to 128) as one looping program whose
// result stays in lane memory: the second layer's channels in the lane-local buffer
// kFirstLayersLaneBuffer, two 8-bit channels an entry (channel 2 e in the low byte of entry e), as
// LoopedChain keeps activations. The first layer's 256 channels do not fit lane memory beside it,
// so a loop over groups of `group` (4, 8 or 16) of the second layer's channels, their sums in
// registers, computes the first layer again for each group, 16 / group image components (two
// channels each) an iteration, and adds them into the group's sums at once.
//
// Two weights buffers. `weights` (LoopedFirstLayersWeights): the first layer's planes as
// LoopedSpaceToDepthWeights, then the second layer's biases: channel c = group g + j in block
// k = max(1, group / 8) g + j / 8 of the bias planes (plane k / 16; block k mod 16 at column
// 4 (k mod 4), row 4 (k / 4 mod 4)), the low half at column j mod 4 of the block's row
// 2 (j mod 8 / 4), the high half in the row below. `factors` (LoopedFirstLayersFactors): the second
// layer's raw weights; for group g and image component i (channels 2 i and 2 i + 1), with
// n = 16 / group components an iteration, block k = (128 / n) g + i / n (placed as above), at
// e = (i mod n) group + j: column e mod 4, row e / 4 of the block, weight(c, 2 i) in the low byte and
// weight(c, 2 i + 1) in the high byte. Both take the same `group` as the program.
constexpr int kFirstLayersGroup = 8;
constexpr char kFirstLayersLaneBuffer[] = "__act0";
// Empty when LoopedFirstLayers can write the two layers; otherwise why not.
std::string CheckLoopedFirstLayers(const LayerConstants& first, const LayerConstants& second,
                                   int group = kFirstLayersGroup);
int LoopedFirstLayersWeightPlanes(const LayerConstants& first, const LayerConstants& second,
                                  int group = kFirstLayersGroup);
std::vector<uint16_t> LoopedFirstLayersWeights(const LayerConstants& first, const LayerConstants& second,
                                               int group = kFirstLayersGroup);
int LoopedFirstLayersFactorPlanes(const LayerConstants& second);
std::vector<uint16_t> LoopedFirstLayersFactors(const LayerConstants& second, int group = kFirstLayersGroup);
// The program of the two layers from the image `image` (as for LoopedSpaceToDepthDepthwiseStage)
// and the buffers `weights` and `factors`; after the layers it copies the lane buffer's channels
// to `output` (LoopedBuffers of its name: 64 planes each, channel c in plane c). The layers must
// pass CheckLoopedFirstLayers (a fatal check otherwise).
std::string LoopedFirstLayers(const LayerConstants& first, const LayerConstants& second, const std::string& stage_name,
                              const std::string& image, const std::string& weights, const std::string& factors,
                              const std::string& output, int group = kFirstLayersGroup);

// Layers (1 x 1 and depthwise 3 x 3) one after the other in one looping program: the activations
// between them stay in lane-local buffers (two 8-bit channels an entry in every lane, two buffers
// taking turns, each at most 64 entries; a depthwise layer of more than 64 channels writes over
// its input), the weights buffer holds each layer's planes (as for its stage
// above) after those of the layers before. A depthwise layer reading lane memory takes its
// neighbours by shifts and leaves out the taps outside the 16 x 16 grid by the position. The
// program's input, weights and output are the LoopedBuffers of their names and planes.
std::string CheckLoopedChain(const std::vector<LayerConstants>& layers);
int LoopedChainWeightPlanes(const std::vector<LayerConstants>& layers);
std::vector<uint16_t> LoopedChainWeights(const std::vector<LayerConstants>& layers);
std::string LoopedChain(const std::vector<LayerConstants>& layers, const std::string& stage_name,
                        const std::string& input, const std::string& weights, const std::string& output);

}  // namespace ocr_ipu_model_gen

#endif  // ML_OCR_IPU_MODEL_GEN_LAYER_STAGES_H_
