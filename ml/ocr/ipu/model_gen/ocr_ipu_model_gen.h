// Generator of the IPU detector's programs: writes the vISA text of a stage that computes one
// quantised layer of a kernlet network (a depthwise 3 x 3 or a 1 x 1 convolution with its offsets,
// bias, fixed-point rescaling and clamp) bit for bit as the CPU kernels do; and the stages of the
// quantised LSTM cell of the recognizers (its gate matrix product and its gate arithmetic).
//
// Tensors on the IPU: a layer's input and output are images of the network's grid (one pixel per
// grid cell) with one plane per channel and one 8-bit value per 16-bit component. The stage reads
// every plane of its input, adds the layer's bias and its taps in 32-bit arithmetic, rescales and
// clamps, and writes every plane of its output. Window taps outside the grid read the input's
// padding, which must equal the input zero point (so that they add nothing, as on the CPU).
//
// The rescaling is the CPU's RoundingDivideByPOT(SaturatingRoundingDoublingHighMul(acc, m), s)
// written with 32-bit operations only (the stencil processor has no 64-bit product): with the
// accumulator split into a signed high half ah and a signed low half al (acc = ah 2^16 + al, al in
// -2^15 .. 2^15 - 1) and the multiplier split the same way into mh and ml,
//   floor((acc m + 2^30) / 2^31) = 2 ah mh + (B >> 15) + ((ah ml + (B & 0x7fff) + ((al ml) >> 16)
//                                  + 2^14) >> 15),  B = al mh,
// which is the doubling high multiply for every accumulator the CPU kernels can form (the one
// saturating case, acc = m = -2^31, cannot occur: a CPU accumulator is above -2^31). Sums and
// products wrap modulo 2^32, which leaves the result exact because the result itself fits; every
// value that is shifted fits as it stands. The division by 2^s rounds halves away from zero:
//   (x >> s) - ((((2^s - 1) >> 1) - (x >> 31) - (x & (2^s - 1))) >> 31).
#ifndef ML_OCR_IPU_MODEL_GEN_OCR_IPU_MODEL_GEN_H_
#define ML_OCR_IPU_MODEL_GEN_OCR_IPU_MODEL_GEN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ml/quantized_ops/quantized_lstm.h"
#include "ocr/glyphon/segmentation/kernlet_layers.h"
#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"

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
  std::vector<int32_t> bias;    // output_depth values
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

// Pairs of a depthwise 3 x 3 layer and a 1 x 1 layer (a network's layers after its first ones) as
// one looping program over run-time layer descriptors: one depthwise body and one 1 x 1 body whose
// depths, lane-memory positions, weight planes and rescaling constants are values read from a
// weights buffer, so that the program's length does not grow with the number of layers or their
// depths. The program copies its input (the LoopedBuffers of its name, up to 128 channels) into a
// lane-local buffer (96 entries of two 8-bit channels; the program raises the compiler's
// local-buffer threshold to it), runs the pairs as one loop with the activations in that buffer
// (each depthwise layer in place, leaving out the taps outside the 16 x 16 grid by the position;
// each 1 x 1 layer into the other half), and copies the last layer's channels to the output.
// Depths: the first layer's up to 128, every later one up to 64, all multiples of 16 but the last
// layer's output.
//
// Two weights buffers of at most 64 planes each. The factors buffer holds 1 x 1 factor planes
// (as for LoopedPointwiseWeights, without the bias planes: one plane per group of 4 output
// channels for each 64 input channels), layer after layer while it has room. The layers buffer
// holds pair p's constants plane at plane p, then the depthwise layers' planes (as for
// LoopedDepthwiseWeights), then the factor planes of the 1 x 1 parts the factors buffer had no
// room for (a 1 x 1 layer of 128 inputs has its second 64 there). In a constants plane the bias of
// 1 x 1 channel 4 g + j has its low half at column 4 (g mod 4) + j of row 4 (g / 4), its high half
// in the row below; the constants of the 1 x 1 layer (block row 0) and of the depthwise layer
// (block row 1) are 32-bit values, constant k's low half at column k of row 4 r + 2, its high half
// in row 4 r + 3; row 10 holds the pair's descriptor (16-bit values: where its tensors lie in lane
// memory, its depths in planes, groups and rows, and its first weight planes).
std::string CheckDescribedLayers(const std::vector<LayerConstants>& layers);
int DescribedFactorPlanes(const std::vector<LayerConstants>& layers);
std::vector<uint16_t> DescribedFactorWeights(const std::vector<LayerConstants>& layers);
int DescribedLayerPlanes(const std::vector<LayerConstants>& layers);
std::vector<uint16_t> DescribedLayerWeights(const std::vector<LayerConstants>& layers);
// The layers must pass CheckDescribedLayers (a fatal check otherwise).
std::string DescribedLayers(const std::vector<LayerConstants>& layers, const std::string& stage_name,
                            const std::string& input, const std::string& factors, const std::string& layer_weights,
                            const std::string& output);

// The whole network (the two first layers as for LoopedFirstLayers, then pairs of a depthwise
// 3 x 3 and a 1 x 1 layer as for DescribedLayers) as one looping program from the image `image`
// (as for LoopedSpaceToDepthDepthwiseStage) to the last layer's channels in `output` (plane c for
// channel c): the first two layers write their channels straight into the lane buffer the later
// layers read. Its weights are four DRAM inputs (LoopedDetectorNetworkWeights, named `weights`
// with 0 .. 3 appended, at most 64 planes each): the first layers' weights and factors, then the
// later layers' factors and their layers buffer.
struct LoopedWeightsBuffer {
  std::string name;
  int planes = 0;
  std::vector<uint16_t> values;  // plane after plane, each `grids` grids tall (rows 16 g .. of grid g)
  // With more than 1, a DRAM input of planes / components planes of `components` components, which
  // the program reads as `planes` planes (plane components q + c: component c of plane q), its
  // values in the input's order (a position's components innermost).
  int components = 1;
  int grids = 1;
};
// Lane memory (128 entries a lane) holds the activations' 96 entries; of the other 32 the program
// hands 20 to the compiler's spills (it declares 52 of the 64 sheet entries as spill slots: the
// 64-entry sheet area overlaps the lane buffer by 32), leaving 12 for its loads. Groups of 8 keep
// the first layers' sums within those spill slots and compute the first layer half as often as
// groups of 4, in fewer instruction words.
constexpr int kNetworkGroup = 8;
constexpr int kNetworkSheetsAsSpill = 52;
struct LoopedNetworkOptions {
  // Sheet entries declared as spill slots.
  int sheets_as_spill = kNetworkSheetsAsSpill;
  // Channels of the second layer a pass of the first layers computes (4, 8 or 16).
  int group = kNetworkGroup;
  // Further header lines (".property ..." lines, each ending in a newline).
  std::string extra_properties;
  // The block of output rows the program writes, for one of several programs that write their
  // images' grids into one output one below the other: block k is rows 16 k .. 16 k + 15, which
  // the program declares ("__output_rows"). Its traversal runs over those rows, so it reads its
  // image (of one grid) and the weights (planes of one grid, shared by all the programs) 16 k grid
  // rows up, and its depthwise layers leave out the taps outside the block.
  int row_block = 0;
  // Whether the program declares its rows (every writer of such an output must; a program of one
  // grid into an output of its own need not).
  bool declares_rows = false;
  // Bits of the output's components (16 or 8).
  int output_bits = 16;
  // A late-bound parameter the program declares and reads (a 16-bit constant buffer of one entry),
  // so that every program of a graph has the symbol the executor sets: its value shifted right by
  // 15 (0 for every launch count up to 32767) is where the first loop starts, since a constant
  // buffer whose value nothing uses stops the compiler; empty: none.
  std::string late_parameter;
  // The lines of a line network's image (1 .. kLineGraphLines); its program for row_block k runs
  // over lines k, k + kLineGraphPrograms, .. below it.
  int image_lines = 1;
};
// The images of the detector's graph: one program each, one per stencil processor.
constexpr int kDetectorGraphImages = 8;
// Empty when LoopedDetectorNetwork can write `layers`; otherwise why not.
std::string CheckLoopedDetectorNetwork(const std::vector<LayerConstants>& layers, int group = kNetworkGroup);
std::vector<LoopedWeightsBuffer> LoopedDetectorNetworkWeights(const std::vector<LayerConstants>& layers,
                                                              const std::string& weights,
                                                              int group = kNetworkGroup);
// The layers must pass CheckLoopedDetectorNetwork (a fatal check otherwise).
std::string LoopedDetectorNetwork(const std::vector<LayerConstants>& layers, const std::string& stage_name,
                                  const std::string& image, const std::string& weights, const std::string& output,
                                  const LoopedNetworkOptions& options = LoopedNetworkOptions());

// The late-bound parameter of the detector's graph: the number of launches a loaded job sees.
constexpr char kDetectorLateParameter[] = "__brenmoor_preload_buffer0";
// The detector's graph over `images` images (at most kDetectorGraphImages): one stage a processor,
// stage k (named `stage_prefix` k) runs LoopedDetectorNetwork from the image `image_prefix` k into
// rows 16 k .. 16 k + 15 of `output` (8-bit components: 16 columns, 16 `images` rows, the last
// layer's channels as planes); the four weights buffers (LoopedDetectorNetworkWeights of `weights`)
// are read by every stage, and every stage declares kDetectorLateParameter.
std::string DetectorGraphPipeline(const std::vector<LayerConstants>& layers, const std::string& stage_prefix,
                                  const std::string& image_prefix, const std::string& weights,
                                  const std::string& output, int images = kDetectorGraphImages,
                                  int group = kNetworkGroup);

// A text line's network as one looping program (pairs of a depthwise 3 x 3 and a 1 x 1 layer, as
// for DescribedLayers, the first depthwise layer over the 16 channels of the line image's 4 x 4
// space-to-depth): the line's grid of kFoldedLineWidth x 2 kFoldedLineHalfRows cells does not fit
// a 16 x 16 sheet, so it is folded into one. Cell (x, y) lies at lane (x, y) for y below
// kFoldedLineHalfRows and at lane (x + kFoldedLineHalfColumn, y - kFoldedLineHalfRows) for the
// others (columns 6, 7, 14 and 15 and rows 14 and 15 hold no cell: their values are whatever the
// program leaves there). The depthwise layers take a half's first row's upper neighbours (and its
// last row's lower ones) from the other half, and leave out the taps outside the line.
//
// The image `image` holds options.image_lines lines' images as the recognizer copies them, one
// after the other (kFrontEndLineBytes each: 112 rows of 24 bytes), described as a plane a line
// (12 components of byte pairs, 16-bit, by 112 rows; the same bytes as the lines back to back).
// The program for options.row_block k runs over lines k, k + kLineGraphPrograms, .. of it, one
// pass of the whole network a line, and writes line k + kLineGraphPrograms n's sheet at rows
// 16 k .. 16 k + 15 of `output`, channel c in plane kLineOutputChannels n + c (in the folded
// layout; see LineNetworkGraphPipeline for the graph's output). Its weights are two or three DRAM
// inputs (LoopedLineNetworkWeights, at most 64 planes each): `weights`0, the 1 x 1 factors that fit
// it; `weights`1, those that do not (when there are such); `weights`2, the layers buffer of
// DescribedLayers.
constexpr int kFoldedLineBlock = 4;
constexpr int kFoldedLineWidth = 6;
constexpr int kFoldedLineHalfRows = 14;
constexpr int kFoldedLineHalfColumn = 8;
// The sheet entries a line network declares as spill slots (LoopedNetworkOptions::sheets_as_spill):
// it has no first layers' sums to spill, and its reads of the image take two groups of 8 sheets.
constexpr int kLineNetworkSheetsAsSpill = 32;
// Empty when LoopedLineNetwork can write `layers`; otherwise why not.
std::string CheckLoopedLineNetwork(const std::vector<LayerConstants>& layers);
std::vector<LoopedWeightsBuffer> LoopedLineNetworkWeights(const std::vector<LayerConstants>& layers,
                                                          const std::string& weights);
// The layers must pass CheckLoopedLineNetwork (a fatal check otherwise). The options as for
// LoopedDetectorNetwork (but `group`, which the program does not use).
std::string LoopedLineNetwork(const std::vector<LayerConstants>& layers, const std::string& stage_name,
                              const std::string& image, const std::string& weights, const std::string& output,
                              const LoopedNetworkOptions& options = LoopedNetworkOptions());

// The line networks' graph over `lines` lines (1 .. kLineGraphLines), one program a stencil
// processor: stage k (named `stage_prefix` k, k below min(lines, kLineGraphPrograms)) runs
// LoopedLineNetwork over lines k and k + kLineGraphPrograms of `image`; the weights buffers
// (LoopedLineNetworkWeights of `weights`) are read by every stage, and every stage declares
// kDetectorLateParameter.
//
// The output, 8-bit: 16 columns by 16 min(lines, kLineGraphPrograms) rows, LineOutputPlanes(lines)
// planes in the programs (component kLineOutputChannels h + c holds channel c of line
// kLineGraphPrograms h + j at rows 16 j .. 16 j + 15, line j's grid folded into its sheet as for
// LoopedLineNetwork). The graph's description of it groups kLineOutputComponents components to a
// plane: linear, planes of 16 x 128 pixels of 4 bytes, plane p holding components 4 p .. 4 p + 3,
// so that the 16 planes of lines 0 .. 7 come first and those of lines 8 .. 15 after them. For 16
// lines that is 262144 bytes, twice the 131072 of the description of 8 lines (16 x 128, 16 planes
// of 4 components, 8-bit): the recognizer's LSTM stage reads lines 8 c .. 8 c + 7 of its input at
// byte c x 131072, each line's 64 channels as components 0 .. 63 at its 16 rows.
constexpr int kLineGraphPrograms = kDetectorGraphImages;
constexpr int kLineGraphLines = 2 * kLineGraphPrograms;
constexpr int kLineOutputChannels = 64;
constexpr int kLineOutputComponents = 4;
// Planes a line network's program declares for its output in a graph of `lines` lines:
// kLineOutputChannels for each block of kLineGraphPrograms lines.
int LineOutputPlanes(int lines);
std::string LineNetworkGraphPipeline(const std::vector<LayerConstants>& layers, const std::string& stage_prefix,
                                     const std::string& image, const std::string& weights, const std::string& output,
                                     int lines = kLineGraphLines);

// One LSTM replica's input: the 8 lines of a block of the line networks' graph output (lines
// 8 c .. 8 c + 7 at byte c x its size), as the LSTM stage reads it: 16-bit, kReplicaInputWidth byte
// pairs by kReplicaInputHeight rows, kReplicaInputPlanes planes. Plane p, row 16 j + y', pairs
// 2 x' and 2 x' + 1 hold channels 4 p .. 4 p + 3 (low byte first) of line j at lane (x', y') of its
// folded sheet: the same 131072 bytes as the graph's 16 x 128 pixels of 4 components.
constexpr int kReplicaSheet = 16;  // a folded line's sheet: 16 x 16 lanes
constexpr int kReplicaInputWidth = 2 * kReplicaSheet;
constexpr int kReplicaInputHeight = kLineGraphPrograms * kReplicaSheet;
constexpr int kReplicaInputPlanes = kLineOutputChannels / kLineOutputComponents;
// The steps of a line: its grid's rows, one step a row, its feature vector the row's
// kFoldedLineWidth cells of kLineOutputChannels channels (cell x's channel c is element 64 x + c).
constexpr int kReplicaSteps = 2 * kFoldedLineHalfRows;
constexpr int kReplicaStepDepth = kFoldedLineWidth * kLineOutputChannels;
// The replica output: 32 values a row, one row a step and line (28 steps of 8 lines), 16-bit.
constexpr int kReplicaOutputWidth = 32;
constexpr int kReplicaOutputHeight = kReplicaSteps * kLineGraphPrograms;
// Planes of `steps` steps' feature columns in LstmLayersProgram's step-input layout.
int ReplicaStepInputPlanes(int steps);
// Empty when ReplicaStepInputStage can write steps first_step .. first_step + steps - 1 (within
// the line's kReplicaSteps, their planes within one DRAM output); otherwise why not.
std::string CheckReplicaStepInput(int first_step, int steps);
// The program named `stage_name` that reads the replica input `input` and writes steps
// first_step .. first_step + steps - 1 to `output` in LstmLayersProgram's step-input layout:
// step first_step + s's feature column (kReplicaStepDepth channels of each of the 8 lines) at
// planes s LstmLoopPlanes(kReplicaStepDepth) on, cell x's 64 channels in the x-th of them.
// Of the options: row_block, declares_rows and late_parameter. A fatal check when
// CheckReplicaStepInput refuses the steps.
std::string ReplicaStepInputStage(const std::string& stage_name, const std::string& input, const std::string& output,
                                  int first_step, int steps,
                                  const LoopedNetworkOptions& options = LoopedNetworkOptions());

// The 64-channel tail of a network (pairs of a depthwise layer and a 1 x 1 layer, depth -> depth,
// but the last one's, which may give fewer channels: the network's output) as the program of
// DescribedLayers, its input one buffer of the graph. The factors buffer keeps depth / 4 planes a
// pair (zeros for a last layer's missing channels); the layers buffer is as for DescribedLayers.
std::string CheckLoopedTail(const std::vector<LayerConstants>& layers);
int LoopedTailFactorPlanes(const std::vector<LayerConstants>& layers);
std::vector<uint16_t> LoopedTailFactorWeights(const std::vector<LayerConstants>& layers);
int LoopedTailLayerPlanes(const std::vector<LayerConstants>& layers);
std::vector<uint16_t> LoopedTailLayerWeights(const std::vector<LayerConstants>& layers);
// The layers must pass CheckLoopedTail (a fatal check otherwise).
std::string LoopedTail(const std::vector<LayerConstants>& layers, const std::string& stage_name,
                       const std::string& input, const std::string& factors, const std::string& layer_weights,
                       const std::string& output);

// What one stage of the compiler and the simulated IPU takes; the network's builder splits its
// layers and routes its tensors to stay within it.
struct StageLimits {
  // Channels of one depthwise stage, and of one that reads an internal buffer and so leaves out
  // the taps outside the grid by their position (a longer program: one stage's program must fit
  // the processor's instruction memory of 2048 words: 16 masked channels take 2176; 12 compile
  // and run exactly, reading two producers of a 1 x 1 layer split into groups of 8, and so does
  // the whole detector built with them; the default stays at 8, the network the default suite's
  // whole-detector run checks).
  int max_depthwise_channels = 16;
  // Open: 12 is bit-exact and gives fewer stages and graphs; the default stays 8.
  int max_masked_depthwise_channels = 8;
  // Planes one stage reads, the planes of the partial sums it continues included.
  int max_planes_read = 60;
  // Multiply-adds of one 1 x 1 stage: its output channels times its input channels.
  int max_multiply_adds = 512;
  // A buffer (internal or an input of the graph) is read by one stage only: a tensor that several
  // stages read is written once for each of them, with just the planes it reads. The network's
  // input image is not: every stage of a graph that reads it reads its one buffer.
  bool one_reader_per_buffer = true;
  // Compute stages of one graph (one per stencil processor), and its buffers in DRAM (inputs and
  // outputs, each served by a DMA channel). A network with more stages runs as several graphs one
  // after the other, the buffers between them in DRAM.
  int max_stages_per_graph = 8;
  int max_dram_buffers_per_graph = 16;
};

// The network's output buffer.
constexpr char kNetworkOutputBuffer[] = "__INOUT10";

// The network's input: the grey image as it reaches the graph (see NetworkPipeline), the first of
// the detector's image inputs. The first layer reads its space-to-depth straight from it.
constexpr char kNetworkInputBuffer[] = "__INOUT0";

// A buffer in DRAM (planes of the grid with `bits` per component, unless `width` and `height` say
// otherwise). A graph's input is a view of a tensor in DRAM: planes first_plane .. first_plane +
// planes - 1 of `source` (a tensor an earlier graph wrote), read with `padding` outside the grid;
// each view is read by one stage, so a tensor several stages of one graph read is given to it once
// per reader. The network's input, kNetworkInputBuffer, is the exception: the image, one plane of
// width x height components read whole by every first-layer stage of the graph. A graph's output
// is a whole tensor (`source` its own name, first_plane 0).
struct DramBuffer {
  std::string name;
  std::string source;
  int first_plane = 0;
  int planes = 0;
  int bits = 16;
  int32_t padding = 0;
  // Components per row and rows; 0: the grid's.
  int width = 0;
  int height = 0;
};

// One graph of the network: its stages' vISA text, the DRAM buffers it reads and writes.
struct NetworkGraph {
  std::string text;
  int stages = 0;
  std::vector<DramBuffer> inputs;
  std::vector<DramBuffer> outputs;
};

// The pipeline of a whole network: its stages, each after those it reads, cut into graphs that run
// one after the other, the tensors between graphs in DRAM.
struct NetworkPipeline {
  std::string error;  // empty when built; otherwise why not, and nothing else is set
  std::vector<NetworkGraph> graphs;
  // The first layer's input, kNetworkInputBuffer: the grey image of input_block x grid width by
  // input_block x grid height bytes whose input_block x input_block space-to-depth (channel
  // input_block dy + dx) the first layer takes, as byte pairs in 16-bit components: `input_width`
  // components per row (component i of a row is byte 2 i | byte 2 i + 1 << 8) by `input_height`
  // rows, one plane, padded with `input_padding` (the first layer's input zero point in both
  // bytes).
  std::string input;
  int input_block = 0;
  int input_width = 0;
  int input_height = 0;
  int32_t input_padding = 0;
  // The last layer's channels, plane c for channel c, `output_bits` per component.
  std::string output;
  int output_planes = 0;
  int output_bits = 16;
  // The graphs' buffers of the output, their planes one after the other the last layer's
  // channels: `output` itself when one stage computes the last layer; otherwise one buffer for
  // each group of its channels (`output` with "_" and the part's number appended).
  std::vector<DramBuffer> output_parts;
  // The grid, and the rows of one item of it (0: one item).
  int grid_width = 0;
  int grid_height = 0;
  int item_height = 0;
  int stages = 0;
  int internal_buffers = 0;  // line buffers between stages of one graph
};

// The layers of a layered network read from a blob's payload (see LayerFromPayload).
std::vector<LayerConstants> NetworkFromPayload(const ocr::glyphon::KernletArchitecture& architecture,
                                               const ocr::glyphon::KernletLayerQuantization* quantization,
                                               const uint8_t* payload);

// The pipeline computing `layers` one after the other on a grid of `grid_width` x `grid_height`
// positions (each layer's input depth that of the layer before's output), from the image whose
// space-to-depth is the first layer's input (its depth the square of an even block), to
// kNetworkOutputBuffer with components of
// `output_bits` (16 or 8). Layers wider than one stage are split: a depthwise layer by channels, a
// 1 x 1 layer by output channels into groups, each group a chain of parts over the input channels
// handing its sums on; the last layer's channels stay in one group so that one stage writes the
// output when one stage can compute them (see output_parts). With `item_height` (a divisor of
// grid_height) the grid is items of that many rows one below the other, each of them an input item
// of the network: their images lie one below the other in the input, and no window reaches from
// one item into the next.
NetworkPipeline BuildNetworkPipeline(const std::vector<LayerConstants>& layers, int grid_width, int grid_height,
                                     const StageLimits& limits = StageLimits(), int output_bits = 16,
                                     int item_height = 0);

// The convolutional line front ends of the text-line recognizers (KernletLatinConvQuant,
// KernletJaConv, KernletZhConv: one architecture, their own constants) over kFrontEndLines lines
// at once. The input, kNetworkInputBuffer, holds the lines' images back to back as the recognizer
// copies them (kFrontEndLineBytes each: 112 rows of 24 bytes, the rows along the text line): read
// as byte pairs in 16-bit components, 12 components a row, the lines' rows one after the other
// (1792 rows for 16 lines). Grid cell (x, 28 l + y) is position (y, x) of line l, and no window
// reaches from one line into the next. The output is the 64 channels as planes of 8-bit values,
// each plane the lines' 6 x 28 grids one below the other (6 x 448 values for 16 lines, row after
// row): value (x, 28 l + y) of plane c is byte 384 y + 64 x + c of line l's CPU output. The last
// layer is wider than one stage, so its channel groups are written by stages of their own into
// the output's parts ("__INOUT10_0", "__INOUT10_1", ..., NetworkPipeline's output_parts, their
// planes the channels in order). The layers' stages run as the pipeline's graphs one after the
// other, the tensors between graphs in DRAM.
constexpr int kFrontEndLines = 16;
constexpr int kFrontEndLineBytes = 2688;
// Empty when the layers (read from a front end's blob by NetworkFromPayload) are the front end's
// and can be built; otherwise why not.
std::string CheckFrontEnd(const std::vector<LayerConstants>& layers);
NetworkPipeline FrontEndPipeline(const std::vector<LayerConstants>& layers, int lines = kFrontEndLines,
                                 const StageLimits& limits = StageLimits());
// The layers of the front end registered as `network` ("KernletLatinConvQuant", ...) from its
// weights blob (`size` bytes at `blob`, from outside): empty when the CPU network takes the blob
// (its own checks, which log their reason) and CheckFrontEnd accepts them; otherwise why not, and
// `layers` is left empty.
std::string FrontEndLayersFromBlob(const std::string& network, const uint8_t* blob, size_t size,
                                   std::vector<LayerConstants>* layers);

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

// The recognizers' softmax on the IPU. A recognizer's LSTM stage writes per line and step the 32
// values that ml/ocr/ipu/testing/recognizer_step_summary.h defines: the 16 classes with the highest
// uint8 softmax scores, highest first and the lower class index first among equal scores, as
// (class index, score) pairs in values 2 i and 2 i + 1 (kNoClass and 0 for ranks past a step's
// classes). The stages below compute the scores of a step's lines. A class's score depends only on its difference d = row maximum - logit (0 .. 255) and on the row's
// sum of exponentials (the sum of quantized_ops::SoftmaxTables's accum_raw over the row's
// differences, cut at 2^31 - 1), so the scores of a line are a table of 256 entries.
//
// SoftmaxScoreStage computes that table for each line of a step from its sum, bit for bit as
// quantized_ops::Softmax does: on the 16 x 16 grid, lane (x, y) computes the score of the
// difference 16 y + x. The normalisation of the sum (count of leading zeros, the reciprocal by
// three Newton-Raphson steps) runs in every lane alike; every doubling high multiply takes the
// 32-bit form of the header's formula with both factors split at run time, the saturating shifts
// are clamps, and the final rounding divide by 2^(23 + bits over unit) (up to 2^34) is a shift by
// 22 followed by a rounding shift by 1 + bits over unit, which gives the same result.
constexpr int kSoftmaxLines = 8;
// The tables buffer's values: four planes of the 16 x 16 grid, the low and the high 16 bits of
// exp_raw[16 y + x] at (x, y) in planes 0 and 1, those of accum_raw[16 y + x] in planes 2 and 3.
constexpr int kSoftmaxTablePlanes = 4;
std::vector<uint16_t> SoftmaxTablePlanes(const quantized_ops::SoftmaxParams& params);
// The stage named `stage_name` reading `sums` (planes 2 j and 2 j + 1: the low and high 16 bits of
// line j's sum, the same at every position) and `tables` (SoftmaxTablePlanes), writing plane j of
// `output` (16-bit components: line j's score of difference 16 y + x at (x, y)) for the lines
// 0 .. lines - 1 (1 .. kSoftmaxLines). A sum must lie in 2^19 .. 2^31 - 1, as every row's does (its
// maximum alone adds 2^19).
std::string SoftmaxScoreStage(const std::string& stage_name, const std::string& sums, const std::string& tables,
                              const std::string& output, int lines);

// The logits of the lines on the grid: class c of a line at plane c / 256 of the line's
// SoftmaxLogitPlanes planes, position (c mod 16, c mod 256 / 16), 0 past the last class. Line j's
// planes are planes (j mod L) P .. (j mod L) P + P - 1 of buffer j / L of SoftmaxLogitBuffers,
// with P its planes and L = SoftmaxLinesPerLogitBuffer lines a buffer (as many as 64 planes hold,
// at most kSoftmaxLines): `name` when one buffer holds the lines, else `name`0, `name`1, ..
int SoftmaxLogitPlanes(int classes);
int SoftmaxLinesPerLogitBuffer(int classes);
// With `per_buffer` other than 0, the buffers of `per_buffer` lines each in place of L.
std::vector<std::string> SoftmaxLogitBuffers(const std::string& name, int classes, int lines, int per_buffer = 0);
// The stage named `stage_name` computing each line's sum of exponentials (as SoftmaxScoreStage
// reads them, into `sums`) from the logits of `lines` lines (1 .. kSoftmaxLines) of `classes`
// classes (1 .. 8191) in the buffers of `logits` and from `tables`: the row maximum by a maximum
// over the planes and across the lanes (lane shifts), then lane d counts the classes of difference
// d (each class's logit read for all lanes), and the counts times accum_raw, summed across the
// lanes in unsigned 32 bits (at most 8191 classes of at most 2^19 each stay below 2^32), are cut
// at 2^31 - 1. One loop over the lines of each logits buffer.
std::string SoftmaxSumStage(const std::string& stage_name, const std::string& logits, int classes, int lines,
                            const std::string& tables, const std::string& sums);

// Each class's own score, written where SoftmaxLogitBuffers puts the logits: the score of class c
// is the score table's entry of its difference d = row maximum - logit, computed in the class's
// own lane from exp_raw[d] and from the line's sum as SoftmaxScoreStage computes it. The lane
// looks exp_raw[d] up (`lut`, in every lane its own entry) in a table of the program: a LUT
// buffer, kept in the processor's vector memory, not a DRAM buffer; the job receives its values
// (SoftmaxExpTable) as a late parameter of the buffer's name.
//
// The table holds the differences whose exponential can give a score above 0: the score rounds
// (scale x exp_raw / 2^31) / 2^(23 + bits over unit), the scale at most 2^31 - 1, so an exp_raw
// below 2^22 scores 0 for every sum. Those are the first SoftmaxExpTableDifferences(params)
// differences (62 for the Latin and Japanese constants, 67 for the Chinese ones: exp_raw falls
// with the difference); entries 2 d and 2 d + 1 hold the low and the high 16 bits of exp_raw[d],
// and a last pair of 0 stands for every difference past them.
constexpr int32_t kSoftmaxLeastScoringExp = 1 << 22;
// The most differences ClassScoresStage's table may hold (its entries take vector memory:
// 2 (differences + 1) / 8 of a lane's 128 entries).
constexpr int kSoftmaxMaxTableDifferences = 127;
int SoftmaxExpTableDifferences(const quantized_ops::SoftmaxParams& params);
std::vector<uint16_t> SoftmaxExpTable(const quantized_ops::SoftmaxParams& params);
// The differences whose accum_raw is above 0 (136 for the Latin constants, 148 for the Chinese
// ones), and the table of the first `differences` exponentials (0 .. 256) laid out as
// SoftmaxExpTable's.
int SoftmaxSumTableDifferences(const quantized_ops::SoftmaxParams& params);
std::vector<uint16_t> SoftmaxExpTable(const quantized_ops::SoftmaxParams& params, int differences);
// The stage named `stage_name` reading the logits of `lines` lines (1 .. kSoftmaxLines) of
// `classes` classes (1 .. 8191) in the buffers of `logits`, their sums in `sums` (as
// SoftmaxScoreStage reads them) and the table `exp_table` of `differences` differences
// (SoftmaxExpTableDifferences, at most kSoftmaxMaxTableDifferences), writing the scores into the
// buffers of SoftmaxLogitBuffers of `scores` (16-bit components; at the positions past the last
// class the score of a logit of 0). One loop over the lines of each logits buffer: the row
// maximum, the line's scale, then a loop over its planes.
std::string ClassScoresStage(const std::string& stage_name, const std::string& logits, int classes, int lines,
                             const std::string& sums, const std::string& exp_table, int differences,
                             const std::string& scores);

// The lines' logits from a step's logits tensor (kLstmStepLogits: logit c of the sequence at a cell
// in plane c at that cell), line j the sequence at cell (j mod 16, j / 16). LineLogitsStage reads
// block b of the classes, 256 b .. 256 b + 255 (fewer in the last block), from
// LineLogitsInputs(classes, b) buffers `logits`0, `logits`1, .. of 64 planes each (the last the
// rest: classes 256 b + 64 i + t at plane t of buffer i), and writes line j's block to plane j of
// `output` where SoftmaxLogitBuffers puts it within a line (class 256 b + k at position (k mod 16,
// k / 16), 0 past the last class), for the lines 0 .. lines - 1 (1 .. kSoftmaxLines). One loop over
// each input buffer's planes carrying the lines' blocks; each plane's logit of a line read from the
// line's cell for all lanes and kept at the class's lane.
int LineLogitsInputs(int classes, int block);
std::string LineLogitsStage(const std::string& stage_name, const std::string& logits, int classes, int block,
                            int lines, const std::string& output);

// The selection of the 16 ranked classes of a step. A class's key, score x 8192 + 8191 - class, orders
// the classes by score and then the lower index first, and every key of a step differs; a key of 0
// stands for no class. `scores` holds the lines' scores where SoftmaxLogitBuffers puts the logits
// (class c of a line at plane c / 256, position (c mod 16, c mod 256 / 16), whatever past the last
// class).
//
// TopClassesStage writes two stages. The first, `stage_name`_rounds, takes 16 rounds per line,
// round i the largest key below that of round i - 1 (over the line's planes, then across the lanes
// by lane shifts), and writes rank i of line j to plane 16 (j mod 4) + i of rank buffer j / 4
// (TopClassesRankBuffers): its class and score at their positions in the output, 0 elsewhere. The
// second, `stage_name`, adds the rank planes into one plane of 16-bit components of the 16 x 16
// grid, `output`: value v of line j at (v mod 16, 2 j + v / 16). Its 512 bytes are the 8 rows of
// 32 values (64 bytes a row) of one step in a replica's LSTM output, row j line j's 32 values;
// rows of lines past `lines` hold 0.
constexpr int kTopClasses = 16;
constexpr int kTopClassesLinesPerRankBuffer = 4;
std::vector<std::string> TopClassesRankBuffers(const std::string& stage_name, int lines);
std::string TopClassesStage(const std::string& stage_name, const std::string& scores, int classes, int lines,
                            const std::string& output);

// A step's whole softmax and selection in one stage, one program: from the logits of `lines` lines
// (1 .. kSoftmaxLines) of `classes` classes (1 .. 8190) in the buffers of `logits`
// (SoftmaxLogitBuffers, 0 past the last class) and the table `exp_table` of the first `differences`
// exponentials (a LUT buffer laid out as SoftmaxExpTable's, every difference whose accum_raw is above
// 0: SoftmaxSumTableDifferences), plane 0 of `output` as TopClassesStage writes it: the step's 8
// rows of the replica output. One loop over the lines, a line's buffer chosen at run time (the
// buffers that do not hold it read and counted 0): its row maximum; its sum, each class's accum_raw
// from its own exponential rounded by 2^12 (each logit read in its own lane only: no lane
// broadcasts); each class's score as ClassScoresStage computes it, kept in lane memory
// (kStepSummaryScores, entry p for the line's plane p); and the 16 rounds of TopClassesStage over
// those scores, each adding its two values to the output plane that the loops carry. With `steps`
// steps the program loops over them: step s's lines are lines s lines .. s lines + lines - 1 of the
// buffers of `logits` (SoftmaxLogitBuffers of steps x lines lines), its rows plane s of `output`.
constexpr char kStepSummaryScores[] = "__line_scores";
// Where the program gathers a line's logits first when they are spread over several buffers (entry
// p for the line's plane p), so that its loops read each logit once a loop, from lane memory.
constexpr char kStepSummaryLine[] = "__line_logits";
// With `lines_per_buffer` other than 0, the buffers of `logits` hold that many lines each
// (SoftmaxLogitBuffers of `per_buffer`). When the lines are in several buffers, a line's planes are
// first gathered into lane memory (kStepSummaryLine).
std::string StepSummaryStage(const std::string& stage_name, const std::string& logits, int classes, int lines,
                             const std::string& exp_table, int differences, const std::string& output, int steps = 1,
                             int lines_per_buffer = 0);

// The rescaling exactly as the stage computes it, in the stage's 32-bit operations (the host's
// model of the emitted sequence, kept beside it so the two change together).
int32_t StagedRescale(int32_t acc, int32_t multiplier, int shift, int left_shift = 0);

// The gate arithmetic of the quantised LSTM cell (quantized_ops::LstmCell<4>) as stages: from a
// unit's four int16 gate inputs (3 integer bits: input gate, input modulation, forget gate, output
// gate) and its previous int16 state (4 integer bits), the new state and the new activation's byte,
// bit for bit as the CPU kernel's reference form (gemmlowp's int16 fixed-point logistic and tanh,
// the saturating state update, the activation's rounding). The stencil processor has no table of
// 65536 entries in reach, so the functions are computed: every step of gemmlowp's int16 forms in
// 16-bit operations (sums wrapping as theirs do), each doubling high multiply a 16 x 16 -> 32
// product, nudged and shifted.
enum class GateFunction { kLogistic, kTanh };

// A stage computing `function` of plane 0 of `input` (int16 values of the grid, 3 integer bits)
// into plane 0 of `output` (int16, 0 integer bits).
std::string GateFunctionStage(GateFunction function, const std::string& stage_name, const std::string& input,
                              const std::string& output);

// A stage of the gate arithmetic of `units` units (4 `units` at most 64: the gates in one buffer):
// `gates` holds the gate inputs, plane g units + u for gate block g of unit u (the CPU's order of
// the gate buffer, and the output of LoopedPointwiseStage of LstmGateProductLayer with
// LstmStageGateUnits); `prev_state` the states, plane u; it writes the new states to planes u of
// `state_out` (16-bit) and the new activations' bytes to planes u of `activ_out` (components of
// `activ_bits`, 8 or 16). The stage loops over the units, one an iteration (a unit's body is some
// 600 instruction words), its planes chosen at run time; its traversal starts on whole sheets,
// as a looped stage's does.
std::string LstmGateStage(int units, const std::string& stage_name, const std::string& gates,
                          const std::string& prev_state, const std::string& state_out, const std::string& activ_out,
                          int activ_bits = 16);

// The gate matrix product of an LSTM layer as a 1 x 1 layer for the looped generator
// (LoopedPointwiseStage): from the concatenation of the step input (`input_depth` channels) and the
// previous activation (`units`), both read with zero point 128, to the gate units `gate_units` (of
// the 4 `units`; output channel k is gate unit gate_units[k]), with the cell's weights ([gate
// unit][concatenated input]) and int32 biases, rescaled by the accumulator multiplier and
// 2^exponent and saturated to int16: the CPU cell's gate buffer. Its input depth is the
// concatenation's rounded up to what the looped generator takes (a multiple of 16 up to 64, of 64
// above), the padding channels' weights at the zero point.
LayerConstants LstmGateProductLayer(const uint8_t* weights, const int32_t* bias, int input_depth, int units,
                                    const quantized_ops::LstmCellParams& quantization,
                                    const std::vector<int>& gate_units);
// The gate units of units first_unit .. first_unit + count - 1 in the order LstmGateStage reads
// them: gate block g of unit first_unit + u at g count + u.
std::vector<int> LstmStageGateUnits(int units, int first_unit, int count);

// The host's model of the stages' sequence (kept beside it so the two change together).
int16_t StagedLogistic(int16_t x);
int16_t StagedTanh(int16_t x);
// The function LstmLayersProgram computes for two gates at once (the modulation's tanh in the
// lines' lanes, the output gate's logistic beside them): one sequence whose constants are chosen
// per value, `tanh` saying which.
int16_t StagedTanhOrLogistic(int16_t x, bool tanh);
struct StagedCellOutput {
  int16_t state;
  uint8_t activation;
};
StagedCellOutput StagedGateArithmetic(int16_t input_gate, int16_t modulation, int16_t forget_gate,
                                      int16_t output_gate, int16_t prev_state);

// A fully-connected layer of an LSTM network (`fc`, its tensors read from the blob's `payload` at
// the layer's offsets) as a 1 x 1 layer for the looped generator (LoopedPointwiseStage): its input
// zero point, weights zero point, output zero point, multiplier and right shift, clamped to
// 0 .. 255. Its input depth is the layer's rounded up as LstmGateProductLayer rounds (the padding
// channels' weights at the zero point). The blob must have passed the network's own check.
LayerConstants LstmFullyConnectedLayer(const ocr::glyphon::KernletFullyConnectedLayer& fc, const uint8_t* payload);

// One whole step of an LSTM recognizer (its two LSTM layers, then its chain of fully-connected
// layers up to the logits; no softmax) as graphs that run one after the other, every sequence a cell
// of the grid. The step reads and writes named tensors of 16-bit planes of the grid (plane u for
// unit u, or channel c): kLstmStepInput (the feature column's bytes), and per layer L (1, 2) the
// previous activation (bytes, zero point 128) and state (int16 patterns); it writes the new
// activations and states, the bytes of every fully-connected layer before the last
// (LstmStepFullyConnected) and kLstmStepLogits (the last layer's bytes). A caller chains steps by
// handing each step's new activations and states to the next as its previous ones; a first step
// takes activations of 128 and states of 0.
//
// Each LSTM layer is a graph for every 16 units: the gate product of their four gates
// (LstmGateProductLayer into a buffer between the stages) and their gate arithmetic
// (LstmGateStage); layer 2's graphs read layer 1's new activation. The fully-connected layers follow
// in their order (their graphs come after the LSTM layers' 2 units / kLstmStepGraphUnits), each as a
// looped stage for every 64 of its output channels, as many stages a graph as the graph's DRAM
// buffers allow; a graph holds stages of one layer only. The stages and buffers of a graph are
// named by their place in it, so that the full graphs of a layer have one text and one set of
// buffer names (they differ in their weights, buffers of the graph, alone).
constexpr char kLstmStepInput[] = "input";
constexpr char kLstmStepLogits[] = "logits";
// The names of layer L's (1 or 2) tensors of the step.
std::string LstmStepActivation(int layer);
std::string LstmStepState(int layer);
std::string LstmStepNewActivation(int layer);
std::string LstmStepNewState(int layer);
// The output of fully-connected layer `layer` (1 .. the network's layers - 1; the last one writes
// kLstmStepLogits).
std::string LstmStepFullyConnected(int layer);

// Planes first_plane .. first_plane + planes - 1 of the step's tensor `tensor`.
struct TensorPlanes {
  std::string tensor;
  int first_plane = 0;
  int planes = 0;
};
// A DRAM buffer of one graph of the step: `planes` 16-bit planes of the grid, read with `padding`
// outside the grid. An input is either constant (`values`: the layer's weights, plane after plane)
// or made of `parts` one after the other, its planes past them `padding` (padding channels, whose
// weights add nothing). An output's one part says where its planes go.
struct LstmStepBuffer {
  std::string name;
  int planes = 0;
  int32_t padding = 0;
  std::vector<TensorPlanes> parts;
  std::vector<uint16_t> values;
  // Of a constant input: as LoopedWeightsBuffer::components and ::grids (each plane that many
  // times the graph's height).
  int components = 1;
  int grids = 1;
};
// A table of a graph's programs (a LUT buffer, not in DRAM): its 16-bit values, which every job of
// the graph receives as a late parameter of the buffer's name.
struct LstmStepTable {
  std::string name;
  std::vector<uint16_t> values;
};
struct LstmStepGraph {
  std::string text;
  // The sheets of the graph's traversal, one below the other: every buffer of the graph is this
  // many grids tall (a tensor's plane `sheets` x 256 values, sheet after sheet).
  int sheets = 1;
  std::vector<LstmStepBuffer> inputs;
  std::vector<LstmStepBuffer> outputs;
  std::vector<LstmStepTable> tables;
};
// Units of one graph of an LSTM layer.
constexpr int kLstmStepGraphUnits = 16;

// The graphs of one step of the network of `architecture` with the weights of the blob's `payload`
// (which must have passed the network's own check): empty when made; otherwise why not (units not
// a multiple of kLstmStepGraphUnits, no fully-connected layer, or fully-connected layers that are
// not a chain from layer 2's new activation, such as two heads on it), and `graphs` is left empty.
std::string LstmStepGraphs(const ocr::glyphon::KernletLstmArchitecture& architecture, const uint8_t* payload,
                           std::vector<LstmStepGraph>* graphs);

// The softmax and the selection of one step's lines as graphs a step runs after its logits layer:
// from the step's tensor `logits` (as kLstmStepLogits: plane c for class c, line j the sequence at
// cell (j mod 16, j / 16)) to plane 0 of its tensor `step_rows`, TopClassesStage's plane of the
// step's rows of the replica output (64 bytes a line, lines past `lines` 0). First the lines'
// logits, LineLogitsStage for each block of 256 classes, as many stages a graph as its DRAM
// buffers allow, into the step's tensor kStepLineLogits (block b of line j at plane b lines + j);
// then StepSummaryProgram's graph. Empty when made; otherwise why not (CheckStepSummary), and
// `graphs` is left empty.
constexpr char kStepLineLogits[] = "line_logits";
constexpr char kStepSummaryExpTable[] = "__softmax_exp";
// Empty when a step's summary can be made; otherwise why not (lines outside 1 .. kSoftmaxLines,
// classes outside 1 .. 8190, or constants whose sum takes more than kStepSummaryMaxTableDifferences
// differences: the table of StepSummaryStage, a LUT of 2 entries a difference, is tried up to the
// Chinese constants' 148).
constexpr int kStepSummaryMaxTableDifferences = 160;
std::string CheckStepSummary(const quantized_ops::SoftmaxParams& params, int classes, int lines);
// The softmax and the selection of a step's lines as one graph of one stage (StepSummaryStage: one
// program a stencil processor) from the step's tensor `line_logits` (the lines' logits as
// kStepLineLogits holds them: plane b of line j, its classes 256 b .. 256 b + 255 across the lanes
// as SoftmaxLogitBuffers puts them, at plane b lines + j; 0 past the last class) to plane 0 of its
// tensor `step_rows`. A logits layer that computes a line's classes one a lane (the line's
// activation read for all lanes, each lane its class's weights) writes this layout. Its inputs are
// the lines' logits, its table of exponentials a table of the graph (LstmStepTable). Empty when
// made; otherwise why not (CheckStepSummary), and `graph` is left empty.
//
// With `steps` steps, one graph runs them all: step s's logits at plane s x planes x lines of
// `line_logits` on (planes = SoftmaxLogitPlanes), its rows at plane s of `step_rows`; refused when
// their logits buffers do not fit a graph's DMA buffers beside the output.
std::string StepSummaryProgram(const quantized_ops::SoftmaxParams& params, int classes, int lines,
                               const std::string& line_logits, const std::string& step_rows, LstmStepGraph* graph,
                               int steps = 1);
std::string StepSummaryGraphs(const quantized_ops::SoftmaxParams& params, int classes, int lines,
                              const std::string& logits, const std::string& step_rows,
                              std::vector<LstmStepGraph>* graphs);

// The summary of all the steps of a replica after the stage that computes their logits, in the
// same graph: the logits go from that stage to the summary's program through buffers of the graph
// (line buffers, not DRAM), so that the graph's DMA buffers do not bound the steps.
//
// The layout the logits stage writes: the buffers ReplicaStepLogitBuffers(classes, lines, steps),
// every step's lines one after the other, line j of step s the buffers' line n = s lines + j. Line
// n is in buffer n / L at planes (n mod L) P .. (n mod L) P + P - 1, with
// L = ReplicaLinesPerLogitBuffer(classes) (as many lines as 64 planes hold) and
// P = SoftmaxLogitPlanes(classes); the buffers are named ReplicaStepLogits(replica) followed by
// their number (that name alone when one buffer holds every line). Plane b of a line
// holds its classes 256 b .. 256 b + 255, class 256 b + 16 y + x at lane (x, y), 16-bit, 0 past
// the last class (the row maximum reads them). Latin (304 classes): 2 planes a line, 32 lines a
// buffer, so 28 steps of 8 lines take 7 buffers of 64 planes; Chinese (7083): 28 planes a line,
// 2 lines a buffer. A logits layer computing one class a lane writes each line's planes so.
//
// Or one step a sheet: with graph->sheets equal to `steps` (more than 1), the traversal runs over
// the steps one below the other, the logits stage writing step s's lines at sheet s of the buffers
// ReplicaStepLogitBuffers(classes, lines, 1) (laid out as above for one step), and the summary
// reading them step by step; the line buffers then hold one step, not the replica's 28. The
// traversal's row y is then 16 s + the lane's row: a program takes its lane's row as y mod 16.
//
// The replicas of a graph are told apart by a name of the caller's choice, `replica` (empty for a
// graph of one): it goes into the names of their logits buffers, of the summary's stage and of its
// output.
constexpr char kReplicaStepLogits[] = "__step_logits";
// kReplicaStepLogits, followed by `replica` and "_" when `replica` is not empty.
std::string ReplicaStepLogits(const std::string& replica);
int ReplicaLinesPerLogitBuffer(int classes);
std::vector<std::string> ReplicaStepLogitBuffers(int classes, int lines, int steps, const std::string& replica = "");

// Appends to `graph` (whose stages write the logits as above; their inputs and tables stay) the
// summary's stage ("summary" followed by `replica`: StepSummaryStage over the `steps` steps, or over
// one a sheet, reading ReplicaStepLogitBuffers of `replica`), its table of exponentials (once a
// graph: the replicas share it) and its output ("__sr" followed by `replica`): step s's rows at plane s of the tensor `step_rows` (steps planes of
// 16-bit components), or at sheet s of its one plane; either way 512 bytes a step, row 8 s + j of a
// replica's output of 32 x 224 (64 bytes a row) line j's 32 values. Empty when appended; otherwise
// why not (CheckStepSummary, no step, sheets other than 1 or the steps), and `graph` is left as it
// was.
std::string AppendStepSummary(const quantized_ops::SoftmaxParams& params, int classes, int lines, int steps,
                              const std::string& step_rows, LstmStepGraph* graph, const std::string& replica = "");
// A stage standing in for the logits layer in front of AppendStepSummary: from 8 lines of logits
// in `source` (SoftmaxLogitBuffers of `source` for kSoftmaxLines lines, 0 past the last class) it
// writes `steps` steps' logits as the summary reads them into the buffers of `output`
// (ReplicaStepLogits of a replica: ReplicaStepLogitBuffers' layout under that name): class c of line n (step
// n / lines, line n mod lines) is StepLogit(logit c of source line n mod 8, n) for the classes, 0
// past them, so that every step's lines differ. Over a traversal of several sheets (one step a
// sheet, `steps` 1), each sheet from the source's rows at that sheet. A buffer's lines in a loop,
// the planes of a line in a loop in it.
std::string StepLogitsStage(const std::string& stage_name, const std::string& source, int classes, int lines,
                            int steps, const std::string& output);
// (logit x (2 n + 1) + 37 n) mod 256: a permutation of the bytes for each n.
uint8_t StepLogit(uint8_t source_logit, int line);

// The two LSTM layers of a recognizer over `steps` steps as one looping program for up to
// kLstmLoopLines lines (one replica of the recognizer's LSTM stage): per step layer 1 over the
// step's feature column and its previous activation, then layer 2 over layer 1's new activation
// and its own previous activation, bit for bit as quantized_ops::LstmCell<4>. The states and
// activations stay in lane memory from one step to the next (reset at the program's start:
// activations 128, states 0); the weights are DRAM inputs of the graph.
//
// Line j works in lane (j, 0). A tensor of the program (a feature column, an activation, a state)
// is kept in blocks of kLstmLoopUnits channels, block i of line j down column j: channel
// 16 i + r at lane (j, r). The gate arithmetic so runs for 16 units at once: each unit's four gate
// products are summed at row 0 (its weights read for all lanes), and gathered into four vectors of
// the block's 16 units, one row a unit, before the block's gate arithmetic. One body serves both
// layers (their constants chosen at run time), which takes layers whose accumulator exponents are
// the same.
//
// In DRAM (the step input and the output) a plane holds 64 channels of the 8 lines as bytes:
// channel 64 k + 16 (2 h + b) + r of line j is byte b (0: the low byte) of lane (j + 8 h, r) of
// plane k (LstmLoopPlanes). The step input holds step t's feature column at planes
// t LstmLoopPlanes(input depth) on (the steps one after the other); the output holds layer 2's new
// activation of step t at planes t LstmLoopPlanes(units of layer 2) on (one DRAM output). The
// output may as well be a buffer of the graph (a line buffer, not DRAM) that a later program of
// the same graph reads in that layout (as LstmLayersProgram reads its step input).
//
// The weights (LstmLoopWeights): one tensor of both layers' weights, layer 1's planes first, then
// their biases' planes. A layer's concatenation (the step input, then the previous
// activation) is taken in blocks of 16 channels, the step input's blocks rounded up to a whole
// plane of its DRAM layout (4 blocks) in layer 1. Units u and u + units / 2 share their planes,
// unit u's weights the low bytes and the other's the high bytes; the pair takes ceil(blocks / 4)
// planes, block i in plane i / 4, the weight of gate g (the row g units + u of the CPU's weights)
// and channel 16 i + c at lane (c, 4 (i mod 4) + g); bytes of padding channels hold the zero point.
// In the biases unit e of the two layers' units (layer 1's first) lies in their plane e / 16, in the
// 4 x 4 block (e mod 4, e / 4 mod 4): gate g's low half at column g of its row 0, its high half in
// row 1.
//
// A tensor of more than 64 planes (the weights, the step inputs of many steps) takes DRAM inputs
// of 64 planes each up to kLstmTensorGrids grids tall (LstmLoopBuffers): its grid g (planes
// 64 g .. 64 g + 63) lies at rows 16 (g / B) .. of buffer g mod B of the B buffers (B a power of
// two, 1 up to 512 planes), read at a row offset chosen at run time; of several buffers a plane is
// read from each and chosen by scalar selections, which the compiler merges into one load of a
// buffer chosen at run time (the Latin weights' and biases' 540 planes: two buffers of 5 grids). The
// block's gate arithmetic takes the logistics of the input and the forget gates as one, the forget
// gates in the columns right of the lines' (the program of the Latin layers fits the instruction
// memory so).
constexpr int kLstmLoopLines = 8;
constexpr int kLstmLoopUnits = 16;
struct LstmLoopLayer {
  int input_depth = 0;
  int units = 0;
  quantized_ops::LstmCellParams params;
  std::vector<uint8_t> weights;  // [4 units][input_depth + units], the CPU's matrix
  std::vector<int32_t> bias;     // 4 units
};
// Layer `index` (0 or 1) of an LSTM network from the blob's `payload` (which must have passed the
// network's own check).
LstmLoopLayer LstmLoopLayerFromPayload(const ocr::glyphon::KernletLstmArchitecture& architecture, int index,
                                       const uint8_t* payload);
// Planes of a tensor of `depth` channels in the DRAM layout.
int LstmLoopPlanes(int depth);
// The DRAM layout's planes of `lines` lines' tensors of `depth` bytes (`bytes`: line after line).
std::vector<uint16_t> LstmLoopPack(const uint8_t* bytes, int lines, int depth);
// Byte `channel` of line `line` of the tensor whose planes start at `planes`.
uint8_t LstmLoopByte(const uint16_t* planes, int line, int channel);
// Empty when LstmLayersProgram can write the two layers over `steps` steps; otherwise why not
// (units not a multiple of kLstmLoopUnits, layer 2's input not layer 1's activation, exponents that
// differ, an output of more than one DRAM output's planes, more DRAM buffers than a graph has with
// the output and the late-bound parameter, states and activations beyond lane memory).
std::string CheckLstmLayersProgram(const LstmLoopLayer& first, const LstmLoopLayer& second, int steps);
std::vector<LoopedWeightsBuffer> LstmLoopWeights(const LstmLoopLayer& first, const LstmLoopLayer& second,
                                                 const std::string& weights);
// The DRAM inputs of a tensor of the program of `planes` planes (`values`, plane after plane): one
// input `name` of those planes up to 64, else inputs of 64 planes and LoopedWeightsBuffer::grids
// grids as described above (`name` alone for one, `name` followed by 0, 1, .. for several), alike
// and padded with 0.
constexpr int kLstmTensorGrids = 8;
std::vector<LoopedWeightsBuffer> LstmLoopBuffers(const std::string& name, int planes,
                                                 const std::vector<uint16_t>& values);
// The program named `stage_name` from the step input `input` and the weights buffers of `weights`
// to `output` (LstmLoopPlanes(second.units) x steps planes). The layers must pass
// CheckLstmLayersProgram (a fatal check otherwise). Of the options: row_block, declares_rows,
// late_parameter and sheets_as_spill. The steps run on the traversal's first sheet (of its row
// block) only: in a graph whose traversal covers more sheets (a replica output's), the later
// sheets run no step and write nothing.
std::string LstmLayersProgram(const LstmLoopLayer& first, const LstmLoopLayer& second, int steps,
                              const std::string& stage_name, const std::string& input, const std::string& weights,
                              const std::string& output, const LoopedNetworkOptions& options = LoopedNetworkOptions());

// The same program reading its steps from a replica input (`replica_input`: the 8 lines of a block
// of the line networks' graph output as described above, kReplicaInput*, a DRAM input of the graph
// such as the recognizer's LSTM stage's "__INOUT0", "__INOUT10", ..) in place of a DRAM step
// input: at the start of step t it makes step t's feature column (the reads and the transposition
// of ReplicaStepInputStage) into lane-memory entries, one a cell of 64 channels, which the unit
// loop reads where the other form reads the step input's planes. Layer 1's input is the first
// first.input_depth channels (all kReplicaStepDepth for a recognizer; only the cells that hold
// them are made) of steps 0 .. steps - 1 of the line; the weights and the output are as above.
// Its DRAM buffers: the replica input, the weights', the output and the late-bound parameter (the
// Latin layers over all kReplicaSteps steps: 5). CheckLstmLayersFromReplica is
// CheckLstmLayersProgram for it (also refusing a deeper input and more steps than the line has).
// Of the options: row_block (the replica input read as a program of that row block reads it,
// ReplicaStepInputStage's), declares_rows, late_parameter and sheets_as_spill.
std::string CheckLstmLayersFromReplica(const LstmLoopLayer& first, const LstmLoopLayer& second, int steps);
std::string LstmLayersFromReplica(const LstmLoopLayer& first, const LstmLoopLayer& second, int steps,
                                  const std::string& stage_name, const std::string& replica_input,
                                  const std::string& weights, const std::string& output,
                                  const LoopedNetworkOptions& options = LoopedNetworkOptions());

// A replica's fully-connected layer and step summary over `steps` steps as one looping program,
// after LstmLayersProgram: from layer 2's activation of every step (LstmLayersProgram's output
// layout, step t at planes t LstmLoopPlanes(layer.input_depth) on, kLstmLoopLines lines; a DRAM
// input or a buffer another stage of the graph writes) to the replica's output rows: `output` is
// the replica output itself, one plane of kReplicaOutputWidth x kReplicaOutputHeight (16-bit), row
// 8 s + j line j's values of step s (0 for the steps from `steps` on). The traversal runs over its
// 2 x 14 sheets: the program (like the layers' program before it) computes every step on the
// first sheet only, keeps the steps' rows in lane memory and writes each sheet from
// them. `layer` is the recognizer's logits layer
// (LstmFullyConnectedLayer), computed bit for bit as the CPU network's FullyConnected; the
// softmax and the selection of the 16 best classes are StepSummaryStage's, over the logits in
// lane memory, with its table of exponentials (the LUT kStepSummaryExpTable, a late parameter of
// the job: SoftmaxExpTable of SoftmaxSumTableDifferences differences).
//
// Each lane computes one class of a line: class c at plane c / 256, lane (c mod 16, c mod 256 /
// 16), as the summary holds a line. Four lines go through the layer together, a plane of classes
// at a time (their activations broadcast from the input's planes, each weights plane read once for
// the four), their logits kept in lane memory; then the summary of each of the four, its scores
// over its logits.
//
// The weights (ReplicaLogitsWeights): one tensor `weights` of ReplicaLogitsWeightPlanes(layer)
// planes (several DRAM inputs when more than kReplicaLogitsBufferPlanes, named `weights`0, ..,
// the last padded with 0). Half n = 2 k + h of the
// activations (plane k, lanes j + 8 h) holds channels 32 n + 16 b + r of line j as byte b of row
// r; weights plane (16 n + r) P + p (P = SoftmaxLogitPlanes(classes)) holds at the lane of class
// 256 p + l the weights of channels 32 n + r (low byte) and 32 n + 16 + r (high byte); classes
// past the layer's hold the weights zero point. Only the halves up to the last channel whose weights differ from the zero
// point are there (ReplicaLogitsHalves: the others add nothing), so a layer of 96 inputs padded
// to 128 takes 3 halves. The biases follow from ReplicaLogitsBiasPlane on: planes 2 p and 2 p + 1
// their low and high halves at the classes' lanes.
// The tensor's DRAM inputs hold kReplicaLogitsBufferPlanes planes each, as planes of
// kReplicaLogitsWeightsComponents components (LoopedWeightsBuffer::components).
constexpr int kReplicaLogitsWeightsComponents = 4;
constexpr int kReplicaLogitsBufferPlanes = 128;
int ReplicaLogitsHalves(const LayerConstants& layer);
int ReplicaLogitsBiasPlane(const LayerConstants& layer);
int ReplicaLogitsWeightPlanes(const LayerConstants& layer);
std::vector<LoopedWeightsBuffer> ReplicaLogitsWeights(const LayerConstants& layer, const std::string& weights);
// Empty when ReplicaLogitsProgram can write the chain of fully-connected `layers` (the network's,
// in their order) and the summary over `steps` steps; otherwise why not (the activations beyond a
// DRAM input, more DRAM buffers than a graph has for the activations, the layers' weights and
// biases, the output and the late-bound parameter; four lines' logits beyond
// kReplicaLogitsLaneBudget with the steps' rows; a chain of more than one layer; classes or softmax constants the
// summary refuses; constants the layer's arithmetic does not take).
std::string CheckReplicaLogitsProgram(const std::vector<LayerConstants>& layers,
                                      const quantized_ops::SoftmaxParams& params, int steps);
// The program named `stage_name` from the activations `input` and the buffers of
// ReplicaLogitsWeights(layer, weights) to `output`. The layer must pass CheckReplicaLogitsProgram
// (a fatal check otherwise). Of the options: late_parameter (the program declares its own spill
// slots: kReplicaLogitsSheetsAsSpill sheet entries, since its weights' reads take the others).
constexpr int kReplicaLogitsSheetsAsSpill = 16;
// The lines that go through the layer together, and the lane-memory entries a looping program's
// local buffers may take.
constexpr int kReplicaLogitsGroupLines = 4;
constexpr int kReplicaLogitsLaneEntries = 96;
// The entries that the four lines' logits and the steps' rows may take together: the rest of lane
// memory holds the program's spill slots (the Japanese logits unpacked, 4 x 15 entries, and 28
// steps' rows ran out of them). Where the four lines' logits and a line's kReplicaSteps rows would
// take more unpacked, each entry holds two lines' logits as bytes (ReplicaLogitsPacked: line i's
// plane p at entry (i mod 2) P + p, its byte i / 2; their scores later in the same bytes).
constexpr int kReplicaLogitsLaneBudget = 64;
bool ReplicaLogitsPacked(int classes);
// The entries of the four lines' logits (4 P, or 2 P packed).
int ReplicaLogitsGroupEntries(int classes);
std::string ReplicaLogitsProgram(const LayerConstants& layer, const quantized_ops::SoftmaxParams& params, int steps,
                                 const std::string& stage_name, const std::string& input, const std::string& weights,
                                 const std::string& output, const LoopedNetworkOptions& options = LoopedNetworkOptions());

// A chain of two fully-connected layers (a bottleneck, then the logits: the Chinese network's)
// takes three programs a replica after the layers' program, since the four lines' logits and every
// step's rows do not fit lane memory together; each runs its steps on the traversal's first sheet
// and hands them to the next through a buffer of the graph:
//
// ReplicaBottleneckProgram: the bottleneck over `steps` steps from layer 2's activation (the LSTM
// program's output layout, a DRAM input or the buffer that program writes) to `output`, step t's
// at most 64 outputs of the 8 lines at its plane t in LstmLoopPlanes' layout (the layout the
// logits read). Lane (x, y) computes outputs 32 (x / 8) + y (its low byte) and 32 (x / 8) + 16 + y
// (its high byte) of line x mod 8: the sums of four lines at a time (their activations' bytes
// broadcast from their columns), each lane then keeping its own line's. Bit for bit the CPU
// network's FullyConnected. Its weights (ReplicaBottleneckWeights): one DRAM input `weights` of
// ReplicaBottleneckWeightPlanes planes, given as planes of kReplicaLogitsWeightsComponents
// components: plane 8 (4 n + q) + 2 i + b holds channel 32 n + 16 b + 4 q + i of the lane's two
// outputs (low and high byte, as the output), outputs past the layer's the weights zero point; then
// the biases' 4 planes (the low output's low and high halves, the high output's).
//
// ReplicaLogitsRowsProgram: ReplicaLogitsProgram's logits and summary from the bottleneck's output,
// step s's rows (StepSummaryStage's plane of one step) to plane s of `output`, a buffer of the graph,
// in place of lane memory.
//
// ReplicaRowsOutputProgram: the rows of `steps` steps from that buffer (`input`) into lane memory,
// then the replica output's sheets from them, as ReplicaLogitsProgram writes them.
//
// CheckReplicaLogitsProgram takes such a chain (the bottleneck's constants as the logits', at most
// 64 outputs, the logits' input its output, at most kReplicaSteps steps) and checks the lane budget
// without the steps' rows; CheckReplicaBottleneckProgram checks the bottleneck alone.
int ReplicaBottleneckWeightPlanes(const LayerConstants& layer);
std::vector<LoopedWeightsBuffer> ReplicaBottleneckWeights(const LayerConstants& layer, const std::string& weights);
std::string CheckReplicaBottleneckProgram(const LayerConstants& layer, int steps);
std::string ReplicaBottleneckProgram(const LayerConstants& layer, int steps, const std::string& stage_name,
                                     const std::string& input, const std::string& weights, const std::string& output,
                                     const LoopedNetworkOptions& options = LoopedNetworkOptions());
std::string ReplicaLogitsRowsProgram(const LayerConstants& layer, const quantized_ops::SoftmaxParams& params,
                                     int steps, const std::string& stage_name, const std::string& input,
                                     const std::string& weights, const std::string& output,
                                     const LoopedNetworkOptions& options = LoopedNetworkOptions());
std::string ReplicaRowsOutputProgram(int steps, const std::string& stage_name, const std::string& input,
                                     const std::string& output,
                                     const LoopedNetworkOptions& options = LoopedNetworkOptions());

}  // namespace ocr_ipu_model_gen

#endif  // ML_OCR_IPU_MODEL_GEN_OCR_IPU_MODEL_GEN_H_
