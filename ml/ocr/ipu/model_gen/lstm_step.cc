// One step of an LSTM recognizer as graphs: per LSTM layer a graph for every 16 units (the gate
// product of their gates, then their gate arithmetic), then its chain of fully-connected layers;
// and the graphs of a step's softmax and selection of its lines' 16 best classes.
#include "ml/ocr/ipu/model_gen/lstm_step.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/lstm_stages.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ml/ocr/ipu/model_gen/softmax_stages.h"

namespace ocr_ipu_model_gen {
namespace {

using ocr::glyphon::KernletFullyConnectedLayer;
using ocr::glyphon::KernletLstmLayer;

constexpr size_t kGridPlane = 16 * 16;

std::string Named(const char* what, int layer) { return what + std::to_string(layer); }

// The graph inputs (LoopedBuffers of `name`) of a tensor of `planes` planes made of `sources` one
// after the other, its planes past them `padding`.
std::vector<LstmStepBuffer> TensorInputs(const std::string& name, int planes, int32_t padding,
                                         const std::vector<TensorPlanes>& sources) {
  std::vector<LstmStepBuffer> buffers;
  int first = 0;
  for (const std::string& buffer : LoopedBuffers(name, planes)) {
    LstmStepBuffer in;
    in.name = buffer;
    in.planes = std::min(kLoopedBufferPlanes, planes - first);
    in.padding = padding;
    int at = 0;  // where the source starts in the tensor
    for (const TensorPlanes& source : sources) {
      const int begin = std::max(first, at);
      const int end = std::min(first + in.planes, at + source.planes);
      if (begin < end) in.parts.push_back({source.tensor, source.first_plane + begin - at, end - begin});
      at += source.planes;
    }
    buffers.push_back(in);
    first += in.planes;
  }
  return buffers;
}

// The outputs (LoopedBuffers of `name`) of `planes` planes going to planes first_plane .. of
// `tensor`.
std::vector<LstmStepBuffer> TensorOutputs(const std::string& name, int planes, const std::string& tensor,
                                          int first_plane) {
  return TensorInputs(name, planes, 0, {{tensor, first_plane, planes}});
}

// The weights buffers (LoopedBuffers of `name`) of a looped 1 x 1 layer.
std::vector<LstmStepBuffer> WeightInputs(const LayerConstants& layer, const std::string& name = "__w") {
  const int planes = LoopedPointwiseWeightPlanes(layer);
  const std::vector<uint16_t> values = LoopedPointwiseWeights(layer);
  std::vector<LstmStepBuffer> buffers = TensorInputs(name, planes, 0, {});
  size_t at = 0;
  for (LstmStepBuffer& buffer : buffers) {
    const size_t count = static_cast<size_t>(buffer.planes) * kGridPlane;
    buffer.values.assign(values.begin() + at, values.begin() + at + count);
    at += count;
  }
  return buffers;
}

void Append(std::vector<LstmStepBuffer>* to, const std::vector<LstmStepBuffer>& buffers) {
  to->insert(to->end(), buffers.begin(), buffers.end());
}

// A fully-connected layer (`layer`, from the `depth` planes of `input` into `output`) as graphs
// appended to `graphs`: a looped stage for every 64 output channels (a looped stage writing more
// output buffers outgrows the instruction memory), as many stages a graph as its DRAM buffers
// allow. Names are the stage's place in its graph, so that the full graphs of a layer are one text.
std::string AppendFullyConnectedGraphs(const LayerConstants& layer, const std::string& input, int depth,
                                       const std::string& output, std::vector<LstmStepGraph>* graphs) {
  const StageLimits limits;
  LstmStepGraph graph;
  int stages = 0;
  for (int first = 0; first < layer.output_depth; first += kLoopedBufferPlanes) {
    LayerConstants part = layer;
    part.output_depth = std::min(kLoopedBufferPlanes, layer.output_depth - first);
    part.bias.assign(layer.bias.begin() + first, layer.bias.begin() + first + part.output_depth);
    part.weights.assign(layer.weights.begin() + static_cast<size_t>(first) * layer.input_depth,
                        layer.weights.begin() + static_cast<size_t>(first + part.output_depth) * layer.input_depth);
    const std::string error = CheckLoopedPointwise(part);
    if (!error.empty()) return error;
    // The stage's buffers, named by its place `stage` in the graph.
    std::vector<LstmStepBuffer> inputs;
    std::vector<LstmStepBuffer> outputs;
    const auto name_buffers = [&](int stage) {
      const std::string k = std::to_string(stage);
      inputs = TensorInputs("__f" + k + "_", part.input_depth, layer.input_zero_point, {{input, 0, depth}});
      Append(&inputs, WeightInputs(part, "__w" + k + "_"));
      outputs = TensorOutputs("__l" + k + "_", part.output_depth, output, first);
    };
    name_buffers(stages);
    const size_t buffers = graph.inputs.size() + graph.outputs.size() + inputs.size() + outputs.size();
    if (stages > 0 && static_cast<int>(buffers) > limits.max_dram_buffers_per_graph) {
      graphs->push_back(graph);
      graph = LstmStepGraph();
      stages = 0;
      name_buffers(stages);
    }
    const std::string k = std::to_string(stages++);
    graph.text += LoopedPointwiseStage(part, "fc" + k, "__f" + k + "_", "__w" + k + "_", "__l" + k + "_");
    Append(&graph.inputs, inputs);
    Append(&graph.outputs, outputs);
  }
  graphs->push_back(graph);
  return "";
}

}  // namespace

std::string LstmStepActivation(int layer) { return Named("activation", layer); }
std::string LstmStepState(int layer) { return Named("state", layer); }
std::string LstmStepNewActivation(int layer) { return Named("new_activation", layer); }
std::string LstmStepNewState(int layer) { return Named("new_state", layer); }
std::string LstmStepFullyConnected(int layer) { return Named("fully_connected", layer); }

std::string LstmStepGraphs(const ocr::glyphon::KernletLstmArchitecture& architecture, const uint8_t* payload,
                           std::vector<LstmStepGraph>* graphs) {
  graphs->clear();
  const KernletLstmLayer& last = architecture.lstm[1];
  if (architecture.num_fully_connected < 1) return "a fully-connected layer expected";
  // The fully-connected layers form a chain from layer 2's new activation: each reads the whole
  // output of the one before.
  for (int i = 0; i < architecture.num_fully_connected; ++i) {
    const KernletFullyConnectedLayer& fc = architecture.fully_connected[i];
    const int region = i == 0 ? last.new_activ_region : architecture.fully_connected[i - 1].output_region;
    const int depth = i == 0 ? last.units : architecture.fully_connected[i - 1].output_depth;
    if (fc.input_region == region && fc.input_depth == depth) continue;
    if (i == 0) return "the fully-connected layer does not read the second layer's new activation";
    return "fully-connected layer " + std::to_string(i + 1) + " does not read the output of layer " +
           std::to_string(i);
  }
  std::vector<LstmStepGraph> made;
  for (int l = 0; l < 2; ++l) {
    const KernletLstmLayer& table = architecture.lstm[l];
    if (table.units % kLstmStepGraphUnits != 0) {
      return "layer " + std::to_string(l + 1) + ": " + std::to_string(table.units) + " units, a multiple of " +
             std::to_string(kLstmStepGraphUnits) + " expected";
    }
    quantized_ops::LstmCellParams params;
    params.weights_zero_point = table.weights_zero_point;
    params.accum_multiplier = table.accum_multiplier;
    params.accum_exponent = table.accum_exponent;
    std::vector<int32_t> bias(4 * table.units);
    memcpy(bias.data(), payload + table.bias_at, sizeof(int32_t) * bias.size());
    // The concatenation: the step input, then the previous activation.
    const std::vector<TensorPlanes> concat = {
        {l == 0 ? std::string(kLstmStepInput) : LstmStepNewActivation(1), 0, table.input_depth},
        {LstmStepActivation(l + 1), 0, table.units}};
    for (int first = 0; first < table.units; first += kLstmStepGraphUnits) {
      const LayerConstants product =
          LstmGateProductLayer(payload + table.weights_at, bias.data(), table.input_depth, table.units, params,
                               LstmStageGateUnits(table.units, first, kLstmStepGraphUnits));
      const std::string error = CheckLoopedPointwise(product);
      if (!error.empty()) return "layer " + std::to_string(l + 1) + ": " + error;
      LstmStepGraph graph;
      graph.text = LoopedPointwiseStage(product, "gates", "__c", "__w", "__g") +
                   LstmGateStage(kLstmStepGraphUnits, "cell", "__g", "__s", "__ns", "__na", 16);
      Append(&graph.inputs, TensorInputs("__c", product.input_depth, 128, concat));
      Append(&graph.inputs, WeightInputs(product));
      Append(&graph.inputs,
             TensorInputs("__s", kLstmStepGraphUnits, 0, {{LstmStepState(l + 1), first, kLstmStepGraphUnits}}));
      Append(&graph.outputs, TensorOutputs("__ns", kLstmStepGraphUnits, LstmStepNewState(l + 1), first));
      Append(&graph.outputs, TensorOutputs("__na", kLstmStepGraphUnits, LstmStepNewActivation(l + 1), first));
      made.push_back(graph);
    }
  }
  for (int i = 0; i < architecture.num_fully_connected; ++i) {
    const KernletFullyConnectedLayer& fc = architecture.fully_connected[i];
    const bool logits = i + 1 == architecture.num_fully_connected;
    const std::string error = AppendFullyConnectedGraphs(
        LstmFullyConnectedLayer(fc, payload), i == 0 ? LstmStepNewActivation(2) : LstmStepFullyConnected(i),
        fc.input_depth, logits ? std::string(kLstmStepLogits) : LstmStepFullyConnected(i + 1), &made);
    if (error.empty()) continue;
    return (logits ? std::string("the logits layer") : "fully-connected layer " + std::to_string(i + 1)) + ": " + error;
  }
  *graphs = made;
  return "";
}

std::string StepSummaryGraphs(const quantized_ops::SoftmaxParams& params, int classes, int lines,
                              const std::string& logits, const std::string& step_rows,
                              std::vector<LstmStepGraph>* graphs) {
  graphs->clear();
  const std::string error = CheckStepSummary(params, classes, lines);
  if (!error.empty()) return error;
  const int planes = SoftmaxLogitPlanes(classes);
  std::vector<LstmStepGraph> made;
  // The lines' logits, a stage for each block of 256 classes, named by its place in its graph (graphs
  // of whole blocks are one text: one compiled graph serves them).
  const StageLimits limits;
  LstmStepGraph gather;
  for (int block = 0; block < planes; ++block) {
    const int inputs = LineLogitsInputs(classes, block);
    if (!gather.text.empty() &&
        (static_cast<int>(gather.inputs.size() + gather.outputs.size()) + inputs + 1 > limits.max_dram_buffers_per_graph ||
         static_cast<int>(gather.outputs.size()) == limits.max_stages_per_graph)) {
      made.push_back(gather);
      gather = LstmStepGraph();
    }
    const std::string k = std::to_string(gather.outputs.size());
    for (int i = 0; i < inputs; ++i) {
      const int first = block * static_cast<int>(kGridPlane) + i * kLoopedBufferPlanes;
      const int count = std::min(kLoopedBufferPlanes, classes - first);
      gather.inputs.push_back({"__gl" + k + "_" + std::to_string(i), count, 0, {{logits, first, count}}, {}});
    }
    gather.outputs.push_back({"__go" + k, lines, 0, {{kStepLineLogits, block * lines, lines}}, {}});
    gather.text += LineLogitsStage("lines" + k, "__gl" + k + "_", classes, block, lines, "__go" + k);
  }
  made.push_back(gather);
  // The summary: one graph of one stage.
  LstmStepGraph summary;
  StepSummaryProgram(params, classes, lines, kStepLineLogits, step_rows, &summary);
  made.push_back(summary);
  *graphs = made;
  return "";
}

}  // namespace ocr_ipu_model_gen
