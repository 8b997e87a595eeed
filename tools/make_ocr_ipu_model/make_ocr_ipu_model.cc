// Writes the IPU text detector's model directory (its front-end configuration, the pipeline of its
// eight programs and the files of their weights) from a weights blob of the CPU detector network:
// a blob file, or the blob the tests and the demo synthesise from a seed.
//
//   make_ocr_ipu_model --blob=<weights file> <output folder>
//   make_ocr_ipu_model --seed=<n> <output folder>
//
// The folder is made when it does not exist. Exit status: 0 when written, 1 when the blob is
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
#include "ml/ocr/ipu/model_gen/ocr_ipu_model_gen.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

DEFINE_string(blob, "", "weights blob of the CPU detector network to make the model from");
DEFINE_int64(seed, -1, "seed of the synthesised detector blob to make the model from (0 .. 4294967295)");

namespace {

constexpr char kUsage[] =
    "usage: make_ocr_ipu_model --blob=<weights file> <output folder>\n"
    "       make_ocr_ipu_model --seed=<n> <output folder>\n";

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

}  // namespace

int main(int argc, char** argv) {
  const int first = base_flags::ParseFlags(&argc, &argv, true);
  if (argc - first != 1) return Usage("one output folder expected");
  const bool from_file = !FLAGS_blob.empty();
  const bool from_seed = FLAGS_seed != -1;
  if (from_file == from_seed) return Usage("give either --blob or --seed");
  if (from_seed && (FLAGS_seed < 0 || FLAGS_seed > int64_t{UINT32_MAX})) {
    return Usage("--seed must be in 0 .. 4294967295");
  }
  const std::string folder = argv[first];
  if (folder.empty()) return Usage("the output folder is empty");

  std::vector<uint8_t> blob;
  std::string source;
  if (from_file) {
    if (!ReadFile(FLAGS_blob, &blob)) {
      fprintf(stderr, "make_ocr_ipu_model: cannot read %s\n", FLAGS_blob.c_str());
      return 1;
    }
    source = FLAGS_blob;
  } else {
    blob = kernlet_testing::MakeRandomBlobFor(ocr_ipu_model_gen::DetectorNetworkName(),
                                              static_cast<uint32_t>(FLAGS_seed));
    source = "the synthesised blob of seed " + std::to_string(FLAGS_seed);
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder)) {
    fprintf(stderr, "make_ocr_ipu_model: cannot make the folder %s\n", folder.c_str());
    return 1;
  }
  const std::string refusal = ocr_ipu_model_gen::WriteDetectorModel(blob.data(), blob.size(), folder);
  if (!refusal.empty()) {
    fprintf(stderr, "make_ocr_ipu_model: %s: %s\n", source.c_str(), refusal.c_str());
    return 1;
  }
  printf("Wrote the detector's model directory %s from %s\n", folder.c_str(), source.c_str());
  return 0;
}
