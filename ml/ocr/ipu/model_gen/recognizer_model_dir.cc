// The text-line recognizers' model directories: stage 0 from the CPU front end's blob, stage 1 from
// the LSTM stage's description, in one configuration that the IPU recognizer reads.
#include "ml/ocr/ipu/model_gen/recognizer_model_dir.h"

#include <cstdint>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"
#include "ml/ocr/ipu/model_gen/front_end_pipeline.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/lstm_stages.h"
#include "ml/ocr/ipu/model_gen/lstm_step.h"
#include "ml/ocr/ipu/model_gen/model_dir.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"
#include "ml/ocr/ipu/model_gen/softmax_stages.h"
#include "ml/ocr/ipu/ocr_ipu_buffers.h"
#include "ml/ocr/ipu/ocr_recognizer_ipu.h"
#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"
#include "ocr/glyphon/segmentation/kernlet_model_interface.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"

namespace ocr_ipu_model_gen {

namespace {

using tessarel_nn::OcrRecognizerIpu;

// The recognizer's stage 0 buffers and late-bound parameter are the graphs' own.
static_assert(std::string_view(OcrRecognizerIpu::kCnnInputBufferName) == kNetworkInputBuffer);
static_assert(std::string_view(OcrRecognizerIpu::kCnnOutputBufferName) == kNetworkOutputBuffer);
static_assert(std::string_view(OcrRecognizerIpu::kLateParameterName) == kDetectorLateParameter);
static_assert(OcrRecognizerIpu::kLinesPerCnnLaunch == kLineGraphLines);
// A launch of the front end takes 16 lines and a replica 8, so one launch's output feeds two
// replicas.
static_assert(OcrRecognizerIpu::kLinesPerLstmReplica == kLineGraphPrograms);
static_assert(tessarel_nn::kRecognizerInputBytesPerLine == kFrontEndLineBytes);

// The line image as stage 0 reads it: a plane a line of byte pairs, 16-bit.
constexpr int kLineImageWidth = 12;
constexpr int kLineImageRows = 112;
// 2 bytes x 12 pairs x 112 rows = 2688 bytes a line, and 16 such lines make the 43008 bytes of the
// launch's image. A change to the front end's line size stops the build here instead of giving a
// wrongly shaped input.
static_assert(2 * kLineImageWidth * kLineImageRows == kFrontEndLineBytes);
// The graph's output: 16 x 128 pixels of kLineOutputChannels components for each half of the lines.
constexpr int kCnnOutputWidth = kReplicaSheet;
constexpr int kCnnOutputHeight = kReplicaSheet * kLineGraphPrograms;

// What differs by script in names alone. Entry r of `replica_inputs` and entry r of
// `replica_outputs` belong to the same replica, so the two lists have equal length and their order
// matters: Latin's replica 1 reads "__INOUT10" and writes "__INOUT56", although "__INOUT36" is the
// lower number.
struct ScriptModel {
  RecognizerScript script;
  const char* language;
  const char* front_end;
  const char* test_prefix;
  std::vector<std::string> replica_inputs;
  std::vector<std::string> replica_outputs;
};

const ScriptModel& ModelOf(RecognizerScript script) {
  // Built at the first call and never freed, so the references and the `const char*` names handed
  // out from it stay valid for the life of the process.
  static const ScriptModel* const kModels = new ScriptModel[3]{
      {RecognizerScript::kLatin, "Latin", "KernletLatinConvQuant", "text_recognizer_latin",
       {"__INOUT0", "__INOUT10", "__INOUT20", "__INOUT30"},
       {"__INOUT16", "__INOUT56", "__INOUT36", "__INOUT76"}},
      {RecognizerScript::kJa, "Ja", "KernletJaConv", "text_recognizer_ja", {"__INOUT0", "__INOUT10"},
       {"__INOUT30", "__INOUT40"}},
      {RecognizerScript::kZh, "Zh", "KernletZhConv", "text_recognizer_zh", {"__INOUT0", "__INOUT10"},
       {"__INOUT30", "__INOUT40"}},
  };
  for (int i = 0; i < 3; ++i) {
    if (kModels[i].script == script) return kModels[i];
  }
  LOG(FATAL) << "no recognizer script " << static_cast<int>(script);
  // Not reached, since LOG(FATAL) ends the process; it only gives the function a value on this
  // path.
  return kModels[0];
}

// The launch count's parameter, set again at every run.
ModelBuffer LateParameter() { return LateValueParameter(kDetectorLateParameter, 1); }

// The names of the pipeline's ".buffer" declarations.
std::set<std::string> DeclaredBuffers(const std::string& pipeline) {
  std::set<std::string> names;
  std::istringstream in(pipeline);
  for (std::string line; std::getline(in, line);) {
    // Only a line with ".buffer " in its first column counts; an indented declaration is not seen.
    if (line.compare(0, 8, ".buffer ") != 0) continue;
    // The name runs from column 8 to the next space: in ".buffer __act0 ..." the space is at 14,
    // which gives 6 characters, "__act0". With no space after the name, the count stays larger
    // than the line and the rest of the line is taken.
    names.insert(line.substr(8, line.find(' ', 8) - 8));
  }
  return names;
}

std::string Names(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Both the configuration and the writing of the data files take stage 0's inputs from here, so a
// weights buffer has the same file name in each.
std::vector<ModelBuffer> CnnInputs(RecognizerScript script, const std::vector<LoopedWeightsBuffer>& weights) {
  std::vector<ModelBuffer> inputs = {
      RunDataBuffer(kNetworkInputBuffer, kLineImageWidth, kLineImageRows, kLineGraphLines, 16), LateParameter()};
  for (const LoopedWeightsBuffer& buffer : weights) {
    inputs.push_back(WeightsBuffer(buffer, RecognizerBufferFile(script, kRecognizerCnnStage, buffer.name)));
  }
  return inputs;
}

ModelBuffer CnnOutput() {
  // 16 x 128 pixels of 128 components are 262144 bytes. Each half of the lines fills 131072 of
  // them, exactly one replica's input, so the LSTM stage can read a half as it lies.
  return RunDataBuffer(kNetworkOutputBuffer, kCnnOutputWidth, kCnnOutputHeight, LineOutputPlanes(kLineGraphLines), 8,
                       kLineOutputComponents);
}

std::vector<ModelBuffer> LstmInputs(RecognizerScript script, const RecognizerLstmStage& lstm) {
  std::vector<ModelBuffer> inputs;
  for (const std::string& name : lstm.replica_inputs) {
    inputs.push_back(RunDataBuffer(name, kReplicaInputWidth, kReplicaInputHeight, kReplicaInputPlanes, 16));
  }
  // Added here and not by the stage's builder. CheckRecognizerLstmStage refuses a description that
  // brings an input of this name, which would otherwise be listed twice.
  inputs.push_back(LateParameter());
  // Taken by value because the description is const and leaves `file` empty; the name is set on
  // the copy alone.
  for (ModelBuffer input : lstm.inputs) {
    input.file = RecognizerBufferFile(script, kRecognizerLstmStage, input.name);
    inputs.push_back(input);
  }
  return inputs;
}

std::vector<ModelBuffer> LstmOutputs(const RecognizerLstmStage& lstm) {
  std::vector<ModelBuffer> outputs;
  for (const std::string& name : lstm.replica_outputs) {
    outputs.push_back(RunDataBuffer(name, kReplicaOutputWidth, kReplicaOutputHeight, 1, 16));
  }
  return outputs;
}

}  // namespace

const char* RecognizerLanguage(RecognizerScript script) { return ModelOf(script).language; }

const char* RecognizerFrontEndNetwork(RecognizerScript script) { return ModelOf(script).front_end; }

// The names come from the recognizer classes themselves, so the file written is the one the class
// opens. A new script needs a case here as well as an entry in ModelOf.
std::string RecognizerConfigFile(RecognizerScript script) {
  switch (script) {
    case RecognizerScript::kLatin:
      return tessarel_nn::OcrRecognizerIpuLatin::ConfigFileName();
    case RecognizerScript::kJa:
      return tessarel_nn::OcrRecognizerIpuJa::ConfigFileName();
    case RecognizerScript::kZh:
      return tessarel_nn::OcrRecognizerIpuZh::ConfigFileName();
  }
  LOG(FATAL) << "no recognizer script " << static_cast<int>(script);
  return "";
}

std::string RecognizerTestName(RecognizerScript script, int stage) {
  // The pipeline and buffer file names are built on this one, so a stage other than 0 or 1 stops
  // the process for them too.
  CHECK(stage == kRecognizerCnnStage || stage == kRecognizerLstmStage) << stage;
  return std::string(ModelOf(script).test_prefix) + (stage == kRecognizerCnnStage ? "_cnn" : "_lstm");
}

std::string RecognizerPipelineFile(RecognizerScript script, int stage) {
  return RecognizerTestName(script, stage) + "_pisa_oskel.visa";
}

std::string RecognizerBufferFile(RecognizerScript script, int stage, const std::string& buffer) {
  // Only the leading underscores go: the Latin stage 0 buffer "__weights0" gets
  // "text_recognizer_latin_cnn_weights0.tmp". A name of underscores alone leaves nothing between
  // the last "_" and ".tmp".
  const size_t start = buffer.find_first_not_of('_');
  return RecognizerTestName(script, stage) + "_" + (start == std::string::npos ? "" : buffer.substr(start)) + ".tmp";
}

std::vector<std::string> RecognizerReplicaInputs(RecognizerScript script) { return ModelOf(script).replica_inputs; }

std::vector<std::string> RecognizerReplicaOutputs(RecognizerScript script) {
  return ModelOf(script).replica_outputs;
}

namespace {

// The script's stage 1 from a blob of its CPU LSTM network `network`: a replica for each of the
// class's replica inputs, as RecognizerLatinLstmStage describes.
std::string ReplicasLstmStage(RecognizerScript script, const std::string& network, const uint8_t* blob, size_t size,
                              int steps, RecognizerLstmStage* lstm) {
  // The CPU network's own checks of a blob (header, signature, declared and actual size).
  const std::unique_ptr<ocr::glyphon::KernletModelInterface> model =
      ocr::glyphon::CreateKernletModel(network, blob, size);
  if (model == nullptr) return "the weights blob is refused by " + network + " (the reason is logged above)";
  // `cells` points into `model`, which therefore has to live as long as the architecture is in use
  // below.
  const auto* cells = dynamic_cast<const ocr::glyphon::KernletLstmNetwork*>(model.get());
  if (cells == nullptr) return network + " is not an LSTM network";
  const ocr::glyphon::KernletLstmArchitecture& arch = cells->architecture();
  // The layers' constants are read from behind the header. This must stay after the network has
  // accepted the blob, as the readers below get only a pointer and no size.
  const uint8_t* payload = blob + ocr::glyphon::kWeightsHeaderBytes;
  const LstmLoopLayer first = LstmLoopLayerFromPayload(arch, 0, payload);
  const LstmLoopLayer second = LstmLoopLayerFromPayload(arch, 1, payload);
  // The layers and the logits are both checked before any program text is made, so that a blob the
  // programs cannot take is answered with a reason.
  std::string error = CheckLstmLayersFromReplica(first, second, steps);
  if (!error.empty()) return "the LSTM layers of " + network + " cannot be built: " + error;
  std::vector<LayerConstants> logits;
  for (int i = 0; i < arch.num_fully_connected; ++i) {
    // Kept in network order: a single layer is the logits, and with two the first is the
    // bottleneck and the second the logits.
    logits.push_back(LstmFullyConnectedLayer(arch.fully_connected[i], payload));
  }
  error = CheckReplicaLogitsProgram(logits, arch.softmax, steps);
  if (!error.empty()) return "the logits of " + network + " cannot be built: " + error;

  RecognizerLstmStage made;
  made.replica_inputs = RecognizerReplicaInputs(script);
  made.replica_outputs = RecognizerReplicaOutputs(script);
  // The logits program declares its own spill slots; the layers' program leaves the same sheet
  // entries to the compiler, so that the two share the sheets' split.
  LoopedNetworkOptions layers_options;
  layers_options.late_parameter = kDetectorLateParameter;
  layers_options.sheets_as_spill = kReplicaLogitsSheetsAsSpill;
  LoopedNetworkOptions logits_options;
  logits_options.late_parameter = kDetectorLateParameter;
  // A bottleneck before the logits goes between them in a program of its own.
  const bool bottleneck = logits.size() == 2;
  // The number of replicas follows from the script's names. Latin's 4 replicas of 2 programs and
  // Chinese's 2 of 4 both come to 8 programs; Japanese's 2 of 2 come to 4. The suffix r keeps
  // program names and line buffers apart between replicas, while the weights' names carry no
  // suffix because all replicas read the same ones.
  for (size_t r = 0; r < made.replica_inputs.size(); ++r) {
    const std::string replica = std::to_string(r);
    const std::string activations = kRecognizerLstmActivations + replica;
    made.pipeline += LstmLayersFromReplica(first, second, steps, "lstm" + replica, made.replica_inputs[r],
                                           kRecognizerLstmWeights, activations, layers_options);
    if (!bottleneck) {
      // With one layer the logits program reads the LSTM layers' line buffer and writes the
      // replica's output itself.
      made.pipeline += ReplicaLogitsProgram(logits[0], arch.softmax, steps, "logits" + replica, activations,
                                            kRecognizerLogitsWeights, made.replica_outputs[r], logits_options);
      continue;
    }
    // With a bottleneck each program's output buffer is the next one's input: Chinese replica 1
    // goes from "__INOUT10" through "__act1", "__narrow1" and "__rows1" to "__INOUT40". A name
    // changed in one call has to change in its neighbour.
    const std::string narrowed = kRecognizerBottleneckOutputs + replica;
    const std::string rows = kRecognizerStepRows + replica;
    made.pipeline += ReplicaBottleneckProgram(logits[0], steps, "bottleneck" + replica, activations,
                                              kRecognizerBottleneckWeights, narrowed, layers_options);
    made.pipeline += ReplicaLogitsRowsProgram(logits[1], arch.softmax, steps, "logits" + replica, narrowed,
                                              kRecognizerLogitsWeights, rows, logits_options);
    made.pipeline += ReplicaRowsOutputProgram(steps, "rows" + replica, rows, made.replica_outputs[r], layers_options);
  }
  // Collected once, outside the replicas' loop: a second entry of the same name would be refused
  // by the check below, and each preloaded buffer counts against the graph's DRAM limit.
  std::vector<LoopedWeightsBuffer> weights = LstmLoopWeights(first, second, kRecognizerLstmWeights);
  if (bottleneck) {
    for (LoopedWeightsBuffer& buffer : ReplicaBottleneckWeights(logits[0], kRecognizerBottleneckWeights)) {
      weights.push_back(std::move(buffer));
    }
  }
  // `back()` is the logits layer in both cases, the only one or the one after the bottleneck.
  for (LoopedWeightsBuffer& buffer : ReplicaLogitsWeights(logits.back(), kRecognizerLogitsWeights)) {
    weights.push_back(std::move(buffer));
  }
  // The file name stays empty here; LstmInputs sets it from the script, the stage and the buffer's
  // name.
  for (const LoopedWeightsBuffer& buffer : weights) made.inputs.push_back(WeightsBuffer(buffer, ""));
  const std::vector<uint16_t> exponentials =
      SoftmaxExpTable(arch.softmax, SoftmaxSumTableDifferences(arch.softmax));
  // RunDataBuffer serves only for the shape, one row with an entry for each exponential. The kind
  // is then changed to a late parameter, which carries its values with it and does not count as a
  // DRAM buffer.
  ModelBuffer table = RunDataBuffer(kStepSummaryExpTable, static_cast<int>(exponentials.size()), 1, 1, 16);
  table.kind = ModelBuffer::kLateParameter;
  // The entries are full 16-bit unsigned numbers; read as signed, 40000 would become -25536.
  table.is_unsigned = true;
  table.values = exponentials;
  made.inputs.push_back(table);
  // A stage made here passes the same check as one handed to WriteRecognizerModel. `*lstm` is
  // assigned only after it, so every failure leaves the caller's description as it was.
  error = CheckRecognizerLstmStage(script, made);
  if (!error.empty()) return error;
  *lstm = std::move(made);
  return "";
}

}  // namespace

std::string RecognizerLatinLstmStage(const uint8_t* blob, size_t size, int steps, RecognizerLstmStage* lstm) {
  return ReplicasLstmStage(RecognizerScript::kLatin, kRecognizerLatinLstmNetwork, blob, size, steps, lstm);
}

std::string RecognizerJaLstmStage(const uint8_t* blob, size_t size, int steps, RecognizerLstmStage* lstm) {
  return ReplicasLstmStage(RecognizerScript::kJa, kRecognizerJaLstmNetwork, blob, size, steps, lstm);
}

std::string RecognizerZhLstmStage(const uint8_t* blob, size_t size, int steps, RecognizerLstmStage* lstm) {
  return ReplicasLstmStage(RecognizerScript::kZh, kRecognizerZhLstmNetwork, blob, size, steps, lstm);
}

std::string CheckRecognizerLstmStage(RecognizerScript script, const RecognizerLstmStage& lstm) {
  const ScriptModel& model = ModelOf(script);
  // Compared as ordered lists: the right names in another order are refused too, since a replica
  // is known by its position.
  if (lstm.replica_inputs != model.replica_inputs) {
    return std::string("the replica inputs must be ") + Names(model.replica_inputs) + " for " + model.language +
           ", not " + Names(lstm.replica_inputs);
  }
  if (lstm.replica_outputs != model.replica_outputs) {
    return std::string("the replica outputs must be ") + Names(model.replica_outputs) + " for " + model.language +
           ", not " + Names(lstm.replica_outputs);
  }
  // This set does two jobs. Seeded with the replicas' buffers and the late-bound parameter, it
  // refuses an input that repeats one of them; with the inputs added, it is the list of names the
  // pipeline must declare.
  std::set<std::string> names(lstm.replica_inputs.begin(), lstm.replica_inputs.end());
  names.insert(lstm.replica_outputs.begin(), lstm.replica_outputs.end());
  names.insert(kDetectorLateParameter);
  // The replicas' inputs and outputs and the late-bound parameter, then the preloaded inputs.
  int dram_buffers = static_cast<int>(lstm.replica_inputs.size() + lstm.replica_outputs.size()) + 1;
  for (const ModelBuffer& input : lstm.inputs) {
    // Run data is refused because the replicas' buffers, which the writer adds, are the stage's
    // only run data. A late parameter without values is refused because the launch count's
    // parameter is the only one set at run time.
    if (input.kind == ModelBuffer::kRunData || (input.kind == ModelBuffer::kLateParameter && input.values.empty())) {
      return input.name + ": an input of the LSTM stage must be a preloaded input or a late table with its values";
    }
    ModelBuffer named = input;
    // The check sees the buffer with the file name it will be written under, while the description
    // itself stays unchanged.
    named.file = RecognizerBufferFile(script, kRecognizerLstmStage, input.name);
    const std::string error = CheckModelBuffer(named);
    if (!error.empty()) return error;
    if (!names.insert(input.name).second) return input.name + ": a second buffer of that name";
    // Late tables pass through the same checks but take no place in the DRAM count.
    if (input.kind == ModelBuffer::kPreloaded) ++dram_buffers;
  }
  const int limit = StageLimits().max_dram_buffers_per_graph;
  if (dram_buffers > limit) {
    return std::to_string(dram_buffers) + " DRAM buffers in the LSTM stage, more than a graph's " +
           std::to_string(limit);
  }
  // A program a stencil processor: a program's text starts with its name and "!visa".
  int programs = 0;
  // Counts the line end that closes a program's name together with the "!visa" line after it.
  // Going on from `at + 1` misses none, as two matches cannot overlap.
  for (size_t at = lstm.pipeline.find("]\n!visa\n"); at != std::string::npos;
       at = lstm.pipeline.find("]\n!visa\n", at + 1)) {
    ++programs;
  }
  const int stages = StageLimits().max_stages_per_graph;
  if (programs > stages) {
    return std::to_string(programs) + " programs in the LSTM stage, more than a graph's " + std::to_string(stages);
  }
  // The test goes one way: the pipeline may declare more than these names, and does so for the
  // line buffers between its programs.
  const std::set<std::string> declared = DeclaredBuffers(lstm.pipeline);
  for (const std::string& name : names) {
    if (declared.count(name) == 0) return "the LSTM stage's pipeline declares no buffer " + name;
  }
  std::set<std::string> symbols;
  for (const ModelSymbol& symbol : lstm.symbols) {
    if (!symbols.insert(symbol.name).second) return "a second symbol " + symbol.name;
    // Only late symbols are held to the signed 16-bit range: 40000 is refused for a late symbol
    // and accepted for another.
    if (symbol.late && (symbol.value < -32768 || symbol.value > 32767)) {
      return "the late symbol " + symbol.name + " of " + std::to_string(symbol.value) + " does not fit 16 bits";
    }
  }
  return "";
}

std::string RecognizerFrontEndLayers(RecognizerScript script, const uint8_t* blob, size_t size,
                                     std::vector<LayerConstants>* layers) {
  std::vector<LayerConstants> read;
  const std::string error = FrontEndLayersFromBlob(RecognizerFrontEndNetwork(script), blob, size, &read);
  // Cleared before the first return, so a caller never keeps layers of an earlier blob after a
  // failure. The LSTM builders differ: they leave their output untouched.
  layers->clear();
  if (!error.empty()) return error;
  const std::string looped = CheckLoopedLineNetwork(read);
  if (!looped.empty()) return "the front end's layers cannot be written as one program a line: " + looped;
  *layers = std::move(read);
  return "";
}

std::string RecognizerCnnPipeline(const std::vector<LayerConstants>& layers) {
  return LineNetworkGraphPipeline(layers, "cnn", kNetworkInputBuffer, kRecognizerCnnWeights, kNetworkOutputBuffer,
                                  kLineGraphLines);
}

// The base name must be the one RecognizerCnnPipeline passes, because the configuration and the
// data files take the buffers' names from this list while the pipeline has its own text.
std::vector<LoopedWeightsBuffer> RecognizerCnnWeights(const std::vector<LayerConstants>& layers) {
  return LoopedLineNetworkWeights(layers, kRecognizerCnnWeights);
}

std::string RecognizerModelConfig(RecognizerScript script, const std::vector<LoopedWeightsBuffer>& weights,
                                  const RecognizerLstmStage& lstm) {
  // Stage 0 comes first in the text, as the stage numbers have it. Its symbols and options are the
  // LSTM description's, so a change to those changes both entries.
  return ModelTestText(RecognizerTestName(script, kRecognizerCnnStage),
                       RecognizerPipelineFile(script, kRecognizerCnnStage), CnnInputs(script, weights), {CnnOutput()},
                       lstm.symbols, lstm.options) +
         ModelTestText(RecognizerTestName(script, kRecognizerLstmStage),
                       RecognizerPipelineFile(script, kRecognizerLstmStage), LstmInputs(script, lstm),
                       LstmOutputs(lstm), lstm.symbols, lstm.options);
}

std::string WriteRecognizerModel(RecognizerScript script, const uint8_t* blob, size_t size,
                                 const RecognizerLstmStage& lstm, const std::string& directory) {
  std::vector<LayerConstants> layers;
  std::string error = RecognizerFrontEndLayers(script, blob, size, &layers);
  if (!error.empty()) return error;
  // Both refusals come before the first write, so a bad blob or description leaves the folder as
  // it was.
  error = CheckRecognizerLstmStage(script, lstm);
  if (!error.empty()) return "the LSTM stage is refused: " + error;
  const std::vector<LoopedWeightsBuffer> weights = RecognizerCnnWeights(layers);
  // Without this, an empty directory would make paths that start with "/", in the root of the file
  // system.
  const std::string folder = directory.empty() ? "." : directory;
  error = WriteBufferFiles(folder, CnnInputs(script, weights));
  // Tried only if stage 0's files were written, so the error returned is the first one.
  if (error.empty()) error = WriteBufferFiles(folder, LstmInputs(script, lstm));
  if (!error.empty()) return error;
  const struct {
    int stage;
    std::string text;
  } pipelines[] = {{kRecognizerCnnStage, RecognizerCnnPipeline(layers)}, {kRecognizerLstmStage, lstm.pipeline}};
  for (const auto& pipeline : pipelines) {
    const std::string path = folder + "/" + RecognizerPipelineFile(script, pipeline.stage);
    if (!WriteText(path, pipeline.text)) return "cannot write " + path;
  }
  // The configuration last: a directory with one is whole.
  const std::string config_path = folder + "/" + RecognizerConfigFile(script);
  if (!WriteText(config_path, RecognizerModelConfig(script, weights, lstm))) return "cannot write " + config_path;
  return "";
}

}  // namespace ocr_ipu_model_gen
