// The recognizers' LSTM on the IPU: a replica's step inputs from the line networks' output, the
// gate functions and gate arithmetic as stages, the gate product and fully-connected layers as
// looped 1 x 1 layers, both LSTM layers as one looping program over the steps, and a replica's
// logits layers and step summary as looping programs.
#ifndef ML_OCR_IPU_MODEL_GEN_LSTM_STAGES_H_
#define ML_OCR_IPU_MODEL_GEN_LSTM_STAGES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ml/ocr/ipu/model_gen/softmax_stages.h"
#include "ml/quantized_ops/quantized_lstm.h"
#include "ocr/glyphon/segmentation/kernlet_layers.h"
#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"

namespace ocr_ipu_model_gen {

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

// A fully-connected layer of an LSTM network (`fc`, its tensors read from the blob's `payload` at
// the layer's offsets) as a 1 x 1 layer for the looped generator (LoopedPointwiseStage): its input
// zero point, weights zero point, output zero point, multiplier and right shift, clamped to
// 0 .. 255. Its input depth is the layer's rounded up as LstmGateProductLayer rounds (the padding
// channels' weights at the zero point). The blob must have passed the network's own check.
LayerConstants LstmFullyConnectedLayer(const ocr::glyphon::KernletFullyConnectedLayer& fc, const uint8_t* payload);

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
// past the layer's hold the weights zero point. Only the halves up to the last channel whose weights differ from the
// zero point are there (ReplicaLogitsHalves: the others add nothing), so a layer of 96 inputs padded to 128 takes 3
// halves. The biases follow from ReplicaLogitsBiasPlane on: planes 2 p and 2 p + 1 their low and high halves at the
// classes' lanes. The tensor's DRAM inputs hold kReplicaLogitsBufferPlanes planes each, as planes of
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
                                 const std::string& output,
                                 const LoopedNetworkOptions& options = LoopedNetworkOptions());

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
std::string ReplicaLogitsRowsProgram(const LayerConstants& layer, const quantized_ops::SoftmaxParams& params, int steps,
                                     const std::string& stage_name, const std::string& input,
                                     const std::string& weights, const std::string& output,
                                     const LoopedNetworkOptions& options = LoopedNetworkOptions());
std::string ReplicaRowsOutputProgram(int steps, const std::string& stage_name, const std::string& input,
                                     const std::string& output,
                                     const LoopedNetworkOptions& options = LoopedNetworkOptions());

}  // namespace ocr_ipu_model_gen

#endif  // ML_OCR_IPU_MODEL_GEN_LSTM_STAGES_H_
