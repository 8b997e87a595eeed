// Writes the IPU text detector's model directory (its front-end configuration, the pipeline of its
// eight programs and the files of their weights) from a weights blob of the CPU detector network,
// or the Latin, the Japanese or the Chinese recognizer's (its front end's stage and its LSTM stage
// of four or two replicas) from the CPU recognizer's two blobs: each a blob file, or the blob the tests and
// the demo synthesise from a seed.
//
//   make_ocr_ipu_model --blob=<weights file> <output folder>
//   make_ocr_ipu_model --seed=<n> <output folder>
//   make_ocr_ipu_model --recognizer=(latin | ja | zh) (--front_end_blob=<file> | --front_end_seed=<n>)
//                      (--lstm_blob=<file> | --lstm_seed=<n>) <output folder>
//
// The folder is made when it does not exist. Exit status: 0 when written, 1 when a blob is
// refused or a file cannot be read or written, 2 for a usage error.
#include <stdio.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "base/commandlineflags.h"
#include "ml/ocr/ipu/model_gen/detector_model_dir.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/lstm_stages.h"
#include "ml/ocr/ipu/model_gen/recognizer_model_dir.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

DEFINE_string(blob, "", "weights blob of the CPU detector network to make the model from");
DEFINE_int64(seed, -1, "seed of the synthesised detector blob to make the model from (0 .. 4294967295)");
DEFINE_string(recognizer, "", "the recognizer to make the model of (latin, ja, zh) in place of the detector");
DEFINE_string(front_end_blob, "", "weights blob of the recognizer's CPU front end");
DEFINE_int64(front_end_seed, -1, "seed of the synthesised blob of the recognizer's CPU front end");
DEFINE_string(lstm_blob, "", "weights blob of the recognizer's CPU LSTM network");
DEFINE_int64(lstm_seed, -1, "seed of the synthesised blob of the recognizer's CPU LSTM network");

namespace {

constexpr char kUsage[] =
    "usage: make_ocr_ipu_model --blob=<weights file> <output folder>\n"
    "       make_ocr_ipu_model --seed=<n> <output folder>\n"
    "       make_ocr_ipu_model --recognizer=(latin | ja | zh) (--front_end_blob=<file> | --front_end_seed=<n>)\n"
    "                          (--lstm_blob=<file> | --lstm_seed=<n>) <output folder>\n";

int Usage(const char* problem) {
  fprintf(stderr, "make_ocr_ipu_model: %s\n%s", problem, kUsage);
  return 2;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

// A blob from its file or its seed (exactly one of the two flags given): true when read, else false
// with the usage error's (2) or the file error's (1) status in `status`, its message printed.
struct BlobSource {
  const char* file_flag;
  const char* seed_flag;
  const std::string& file;
  int64_t seed;
  const char* network;
};
bool ReadBlob(const BlobSource& source, std::vector<uint8_t>* blob, std::string* name, int* status) {
  const bool from_file = !source.file.empty();
  const bool from_seed = source.seed != -1;
  if (from_file == from_seed) {
    *status = Usage((std::string("give either ") + source.file_flag + " or " + source.seed_flag).c_str());
    return false;
  }
  if (from_seed && (source.seed < 0 || source.seed > int64_t{UINT32_MAX})) {
    *status = Usage((std::string(source.seed_flag) + " must be in 0 .. 4294967295").c_str());
    return false;
  }
  if (from_file) {
    if (!ReadFile(source.file, blob)) {
      fprintf(stderr, "make_ocr_ipu_model: cannot read %s\n", source.file.c_str());
      *status = 1;
      return false;
    }
    *name = source.file;
    return true;
  }
  *blob = kernlet_testing::MakeRandomBlobFor(source.network, static_cast<uint32_t>(source.seed));
  *name = "the synthesised blob of seed " + std::to_string(source.seed);
  return true;
}

bool MakeFolder(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder)) {
    fprintf(stderr, "make_ocr_ipu_model: cannot make the folder %s\n", folder.c_str());
    return false;
  }
  return true;
}

// The recognizers the tool makes: the flag's value, the script, its CPU LSTM network and the
// builder of its LSTM stage.
struct Recognizer {
  const char* flag;
  ocr_ipu_model_gen::RecognizerScript script;
  const char* lstm_network;
  std::string (*lstm_stage)(const uint8_t* blob, size_t size, int steps, ocr_ipu_model_gen::RecognizerLstmStage* lstm);
};
const Recognizer kRecognizers[] = {
    {"latin", ocr_ipu_model_gen::RecognizerScript::kLatin, ocr_ipu_model_gen::kRecognizerLatinLstmNetwork,
     ocr_ipu_model_gen::RecognizerLatinLstmStage},
    {"ja", ocr_ipu_model_gen::RecognizerScript::kJa, ocr_ipu_model_gen::kRecognizerJaLstmNetwork,
     ocr_ipu_model_gen::RecognizerJaLstmStage},
    {"zh", ocr_ipu_model_gen::RecognizerScript::kZh, ocr_ipu_model_gen::kRecognizerZhLstmNetwork,
     ocr_ipu_model_gen::RecognizerZhLstmStage},
};

// The recognizer's directory from its two blobs.
int WriteRecognizer(const Recognizer& recognizer, const std::string& folder) {
  const ocr_ipu_model_gen::RecognizerScript script = recognizer.script;
  std::vector<uint8_t> front_end;
  std::vector<uint8_t> lstm;
  std::string front_end_name;
  std::string lstm_name;
  int status = 0;
  if (!ReadBlob({"--front_end_blob", "--front_end_seed", FLAGS_front_end_blob, FLAGS_front_end_seed,
                 ocr_ipu_model_gen::RecognizerFrontEndNetwork(script)},
                &front_end, &front_end_name, &status) ||
      !ReadBlob({"--lstm_blob", "--lstm_seed", FLAGS_lstm_blob, FLAGS_lstm_seed, recognizer.lstm_network}, &lstm,
                &lstm_name, &status)) {
    return status;
  }
  ocr_ipu_model_gen::RecognizerLstmStage stage;
  const std::string refusal =
      recognizer.lstm_stage(lstm.data(), lstm.size(), ocr_ipu_model_gen::kReplicaSteps, &stage);
  if (!refusal.empty()) {
    fprintf(stderr, "make_ocr_ipu_model: %s: %s\n", lstm_name.c_str(), refusal.c_str());
    return 1;
  }
  // The front end's blob is checked before anything is written.
  std::vector<ocr_ipu_model_gen::LayerConstants> layers;
  const std::string front_refusal = ocr_ipu_model_gen::RecognizerFrontEndLayers(
      script, front_end.data(), front_end.size(), &layers);
  if (!front_refusal.empty()) {
    fprintf(stderr, "make_ocr_ipu_model: %s: %s\n", front_end_name.c_str(), front_refusal.c_str());
    return 1;
  }
  if (!MakeFolder(folder)) return 1;
  const std::string error =
      ocr_ipu_model_gen::WriteRecognizerModel(script, front_end.data(), front_end.size(), stage, folder);
  if (!error.empty()) {
    fprintf(stderr, "make_ocr_ipu_model: %s\n", error.c_str());
    return 1;
  }
  printf("Wrote the %s recognizer's model directory %s from %s and %s\n", ocr_ipu_model_gen::RecognizerLanguage(script),
         folder.c_str(), front_end_name.c_str(), lstm_name.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int first = base_flags::ParseFlags(&argc, &argv, true);
  if (argc - first != 1) return Usage("one output folder expected");
  const std::string folder = argv[first];
  if (folder.empty()) return Usage("the output folder is empty");
  const bool recognizer_flags = !FLAGS_front_end_blob.empty() || FLAGS_front_end_seed != -1 ||
                                !FLAGS_lstm_blob.empty() || FLAGS_lstm_seed != -1;
  if (!FLAGS_recognizer.empty()) {
    const Recognizer* recognizer = nullptr;
    for (const Recognizer& entry : kRecognizers) {
      if (FLAGS_recognizer == entry.flag) recognizer = &entry;
    }
    if (recognizer == nullptr) return Usage("--recognizer must be latin, ja or zh");
    if (!FLAGS_blob.empty() || FLAGS_seed != -1) return Usage("--blob and --seed are the detector's");
    return WriteRecognizer(*recognizer, folder);
  }
  if (recognizer_flags) return Usage("the front end's and the LSTM's blobs are a recognizer's: give --recognizer");

  std::vector<uint8_t> blob;
  std::string source;
  int status = 0;
  if (!ReadBlob({"--blob", "--seed", FLAGS_blob, FLAGS_seed, ocr_ipu_model_gen::DetectorNetworkName()}, &blob,
                &source, &status)) {
    return status;
  }
  if (!MakeFolder(folder)) return 1;
  const std::string refusal = ocr_ipu_model_gen::WriteDetectorModel(blob.data(), blob.size(), folder);
  if (!refusal.empty()) {
    fprintf(stderr, "make_ocr_ipu_model: %s: %s\n", source.c_str(), refusal.c_str());
    return 1;
  }
  printf("Wrote the detector's model directory %s from %s\n", folder.c_str(), source.c_str());
  return 0;
}
