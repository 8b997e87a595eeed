// Whole networks on the IPU: pairs of layers as one looping program over run-time layer
// descriptors, the detector's and the text lines' networks as one program a stencil processor and
// their graphs, and the pipeline of a network's layers split into stages and cut into graphs that
// run one after the other.
#ifndef ML_OCR_IPU_MODEL_GEN_NETWORK_PIPELINES_H_
#define ML_OCR_IPU_MODEL_GEN_NETWORK_PIPELINES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ocr/glyphon/segmentation/kernlet_layers.h"

namespace ocr_ipu_model_gen {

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
                                                              const std::string& weights, int group = kNetworkGroup);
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

}  // namespace ocr_ipu_model_gen

#endif  // ML_OCR_IPU_MODEL_GEN_NETWORK_PIPELINES_H_
