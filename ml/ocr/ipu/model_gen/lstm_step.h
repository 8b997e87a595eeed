// One step of an LSTM recognizer as graphs that run one after the other (lstm_step.cc), and the
// softmax and selection of a step's lines as graphs and programs (step_summary_program.cc).
#ifndef ML_OCR_IPU_MODEL_GEN_LSTM_STEP_H_
#define ML_OCR_IPU_MODEL_GEN_LSTM_STEP_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/softmax_stages.h"
#include "ml/quantized_ops/quantized_lstm.h"
#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"

namespace ocr_ipu_model_gen {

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

// Appends to `graph` (whose stages write the logits as above; their inputs and tables stay) the
// summary's stage ("summary" followed by `replica`: StepSummaryStage over the `steps` steps, or over
// one a sheet, reading ReplicaStepLogitBuffers of `replica`), its table of exponentials (once a
// graph: the replicas share it) and its output ("__sr" followed by `replica`): step s's rows at plane s of the tensor
// `step_rows` (steps planes of 16-bit components), or at sheet s of its one plane; either way 512 bytes a step, row 8 s
// + j of a replica's output of 32 x 224 (64 bytes a row) line j's 32 values. Empty when appended; otherwise why not
// (CheckStepSummary, no step, sheets other than 1 or the steps), and `graph` is left as it was.
std::string AppendStepSummary(const quantized_ops::SoftmaxParams& params, int classes, int lines, int steps,
                              const std::string& step_rows, LstmStepGraph* graph, const std::string& replica = "");

}  // namespace ocr_ipu_model_gen

#endif  // ML_OCR_IPU_MODEL_GEN_LSTM_STEP_H_
