// The text-line recognizers' model directories (Latin, Japanese, Chinese), as the IPU recognizer
// (ml/ocr/ipu/ocr_recognizer_ipu.h) reads them: one front-end configuration of two stages, each a
// test entry with its pipeline file and the files of its buffers' data.
//
// Stage 0, the convolutional front end, is made here from the CPU front end's weights blob: one
// launch of kLineGraphLines lines, LineNetworkGraphPipeline over the "__INOUT0" image (the 16 lines
// of kFrontEndLineBytes back to back, declared as 16 planes of 12 byte pairs x 112 rows, 16-bit,
// linear: 43008 bytes) into "__INOUT10" (16 x 128 pixels, 8-bit, 128 components in planes of 4,
// linear: 262144 bytes, S_cnn; lines 8 c .. 8 c + 7 fill its bytes from c x 131072 on), the three
// weights buffers of LoopedLineNetworkWeights preloaded from their files, and the late-bound
// parameter kDetectorLateParameter.
//
// Stage 1, the LSTM replicas, is made by its own builder and handed over as a RecognizerLstmStage;
// the writer adds what the recognizer requires of it: each replica's input (8 lines of stage 0's
// output, declared as kReplicaInputPlanes planes of kReplicaInputWidth byte pairs x
// kReplicaInputHeight rows, 16-bit: 131072 bytes, S_in, so S_cnn = 2 S_in) and output
// (kReplicaOutputWidth x kReplicaOutputHeight, 16-bit, one plane, linear, flat: row stride 64 bytes,
// S_out = 14336 bytes; row 8 t + j holds the 32 values of step t of the replica's line j), and the
// late-bound parameter. Both stages get the description's symbols and compiler options, so that
// they have the same ones.
#ifndef ML_OCR_IPU_MODEL_GEN_RECOGNIZER_MODEL_DIR_H_
#define ML_OCR_IPU_MODEL_GEN_RECOGNIZER_MODEL_DIR_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/model_dir.h"
#include "ml/ocr/ipu/model_gen/network_pipelines.h"

namespace ocr_ipu_model_gen {

enum class RecognizerScript { kLatin, kJa, kZh };
constexpr RecognizerScript kRecognizerScripts[] = {RecognizerScript::kLatin, RecognizerScript::kJa,
                                                   RecognizerScript::kZh};

// The recognizer's stages.
constexpr int kRecognizerCnnStage = 0;
constexpr int kRecognizerLstmStage = 1;

// Stage 0's weights buffers: this name followed by 0, 1, 2.
constexpr char kRecognizerCnnWeights[] = "__weights";

// The language of the script's recognizer class ("Latin", "Ja", "Zh"), the registered name of the
// CPU front end whose blobs stage 0 is made from, and the configuration file the class reads.
const char* RecognizerLanguage(RecognizerScript script);
const char* RecognizerFrontEndNetwork(RecognizerScript script);
std::string RecognizerConfigFile(RecognizerScript script);
// A stage's test name ("text_recognizer_latin_cnn", "..._lstm") and pipeline file (the test name
// followed by "_pisa_oskel.visa").
std::string RecognizerTestName(RecognizerScript script, int stage);
std::string RecognizerPipelineFile(RecognizerScript script, int stage);
// The file of a stage's buffer with data: the stage's test name, "_", the buffer's name without its
// leading underscores, ".tmp".
std::string RecognizerBufferFile(RecognizerScript script, int stage, const std::string& buffer);
// The replicas' input and output buffers of stage 1, entry r for replica r, as the script's
// recognizer class names them.
std::vector<std::string> RecognizerReplicaInputs(RecognizerScript script);
std::vector<std::string> RecognizerReplicaOutputs(RecognizerScript script);

// What the LSTM stage's builder hands over for stage 1.
struct RecognizerLstmStage {
  // The stage's pipeline: the replicas' programs. It must declare (".buffer <name> ...") every
  // replica input and output, kDetectorLateParameter and every buffer of `inputs`.
  std::string pipeline;
  // RecognizerReplicaInputs and RecognizerReplicaOutputs of the script, in their order.
  std::vector<std::string> replica_inputs;
  std::vector<std::string> replica_outputs;
  // The stage's other inputs with their data: kPreloaded DRAM inputs (the layers' weights) and
  // kLateParameter tables (buffers of the programs that the job receives as late parameters, such
  // as the step summary's table of exponentials). Their `file` is left empty: the writer names
  // them (RecognizerBufferFile).
  std::vector<ModelBuffer> inputs;
  // Symbols and compiler options; the writer gives both stages these.
  std::vector<ModelSymbol> symbols;
  std::vector<ModelOption> options;
};

// Stage 1 of the Latin recognizer from a blob of its CPU LSTM network (kRecognizerLatinLstmNetwork,
// `size` bytes at `blob`, from outside) over `steps` steps (kReplicaSteps for the model, fewer for
// tests): replica r is LstmLayersFromReplica from its replica input into a line buffer of the
// graph (kRecognizerLstmActivations followed by r), then ReplicaLogitsProgram from that buffer into
// its replica output. The eight programs read the same preloaded inputs (the layers' weights and
// biases, LstmLoopWeights of kRecognizerLstmWeights; the logits' weights, ReplicaLogitsWeights of
// kRecognizerLogitsWeights) and the one table of exponentials (kStepSummaryExpTable, a late
// table), and all declare the late-bound parameter. Empty when made into `lstm`; otherwise why not
// (the blob refused by the CPU network, layers or a logits layer the programs do not take, more
// DRAM buffers than a graph has), and `lstm` is left as it was.
constexpr char kRecognizerLatinLstmNetwork[] = "KernletLatinLstmQuant";
constexpr char kRecognizerLstmActivations[] = "__act";
constexpr char kRecognizerLstmWeights[] = "__lstm_w";
constexpr char kRecognizerLogitsWeights[] = "__logits_w";
std::string RecognizerLatinLstmStage(const uint8_t* blob, size_t size, int steps, RecognizerLstmStage* lstm);
// Stage 1 of the Japanese recognizer the same way from a blob of kRecognizerJaLstmNetwork: its two
// replicas (layers of 128 units, 3667 classes), the same names of the shared inputs.
constexpr char kRecognizerJaLstmNetwork[] = "KernletJaLstm";
std::string RecognizerJaLstmStage(const uint8_t* blob, size_t size, int steps, RecognizerLstmStage* lstm);
// Stage 1 of the Chinese recognizer from a blob of kRecognizerZhLstmNetwork: its two replicas
// (layers of 128 units, a bottleneck of 64 outputs, logits of 7083 classes) of four programs each,
// all 8 processors: the layers, then ReplicaBottleneckProgram from the layers' line buffer into
// one of its own (kRecognizerBottleneckOutputs followed by r), ReplicaLogitsRowsProgram from that
// into the steps' rows (kRecognizerStepRows followed by r), and ReplicaRowsOutputProgram from
// those into the replica output; the bottleneck's weights the preloaded input
// kRecognizerBottleneckWeights.
constexpr char kRecognizerZhLstmNetwork[] = "KernletZhLstm";
constexpr char kRecognizerBottleneckOutputs[] = "__narrow";
constexpr char kRecognizerStepRows[] = "__rows";
constexpr char kRecognizerBottleneckWeights[] = "__bottleneck_w";
std::string RecognizerZhLstmStage(const uint8_t* blob, size_t size, int steps, RecognizerLstmStage* lstm);

// Empty when `lstm` can be written as the script's stage 1: the replicas' names are the class's;
// the pipeline declares the buffers; the inputs are preloaded inputs or late tables that
// CheckModelBuffer accepts, their names distinct and none a replica's or the late-bound
// parameter's; the DRAM buffers (replica inputs and outputs, the late-bound parameter, preloaded
// inputs) at most StageLimits::max_dram_buffers_per_graph; at most max_stages_per_graph programs;
// late symbols within 16 bits. Otherwise why not.
std::string CheckRecognizerLstmStage(RecognizerScript script, const RecognizerLstmStage& lstm);

// Stage 0's layers from the script's CPU front end blob (`size` bytes at `blob`, from outside):
// empty when the CPU network takes the blob (its own checks, which log their reason) and its
// layers can be written as the line networks' graph; otherwise why not, and `layers` is left empty.
std::string RecognizerFrontEndLayers(RecognizerScript script, const uint8_t* blob, size_t size,
                                     std::vector<LayerConstants>* layers);

// Stage 0's pipeline and weights for the layers (which RecognizerFrontEndLayers gave).
std::string RecognizerCnnPipeline(const std::vector<LayerConstants>& layers);
std::vector<LoopedWeightsBuffer> RecognizerCnnWeights(const std::vector<LayerConstants>& layers);

// The configuration's text: stage 0 with the weights buffers `weights` (RecognizerCnnWeights), then
// stage 1 from `lstm` (which CheckRecognizerLstmStage accepts).
std::string RecognizerModelConfig(RecognizerScript script, const std::vector<LoopedWeightsBuffer>& weights,
                                  const RecognizerLstmStage& lstm);

// Writes the script's model directory into the existing folder `directory` from the CPU front end's
// blob and stage 1's description: the two pipelines, the buffers' files and the configuration
// (last). Empty when written; otherwise why not (the blob or the description refused, before
// anything is written, or a file that cannot be written).
std::string WriteRecognizerModel(RecognizerScript script, const uint8_t* blob, size_t size,
                                 const RecognizerLstmStage& lstm, const std::string& directory);

}  // namespace ocr_ipu_model_gen

#endif  // ML_OCR_IPU_MODEL_GEN_RECOGNIZER_MODEL_DIR_H_
