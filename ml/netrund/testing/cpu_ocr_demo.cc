// A scripted client of netrund's CPU OCR models: starts netrund on the simulated link, prepares the
// detector (OEM model 10001) and the Latin recognizer (10000) with synthesised weights, sends one
// request to each and prints the detector's grid and the recognizer's best class per step.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ml/netrund/testing/netrund_child.h"
#include "ml/ocr/cpu/ocr_operation_cpu.h"
#include "ml/ocr/cpu/testing/ocr_settings_files.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

using namespace tessarel_nn;  // NOLINT

// Exits with 2 for a wrong argument count, 1 as soon as a step fails and 0 at the end. The client
// is declared after the child, so on return it closes its end of the link before the child is
// killed and the link removed.
int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <netrund program> <model directory>\n", argv[0]);
    return 2;
  }
  testing::NetrundChild child;
  if (!child.SetUp() || !child.Start(argv[1], {{kOcrCpuModelDirVariable, argv[2]}})) return 1;
  std::unique_ptr<testing::Client> client = testing::Client::Connect();
  if (client == nullptr) return 1;

  // Detector: 2 images (a bright square on a dark page), output [2, 16, 16, 7].
  const std::vector<std::vector<uint8_t>> detector_weights = {
      kernlet_testing::MakeRandomBlobFor(kOcrDetectorNetwork, 1)};
  const Model detector =
      testing::OcrModel(1, 10001, 2, {detector_weights[0].size()});
  ErrorStatus status = testing::PrepareWithPools(client.get(), detector, detector_weights);
  printf("prepare detector (OEM 10001, %s): status %d\n", kOcrDetectorNetwork, status);
  if (status != NONE) return 1;
  // The first 8 bytes are the room OcrRequest leaves for the small inputs at offset 0; the two
  // images of 256 * 256 = 65536 bytes follow, 131080 bytes in all.
  std::string images(8 + 2 * 65536, '\x10');
  // Covers rows and columns 64 to 191 of image 0; image 1 stays uniformly at 0x10.
  for (int y = 64; y < 192; ++y) std::fill_n(&images[8 + y * 256 + 64], 128, '\xe0');
  std::string grid = testing::ExecuteWithPool(client.get(), testing::OcrRequest(detector), images,
                                              &status);
  printf("execute detector, batch 2: status %d, %zu bytes\n", status, grid.size());
  // One image gives 16 * 16 * 7 = 1792 bytes.
  if (status != NONE || grid.size() != 2 * 1792) return 1;
  printf("image 0, channel 0 of the 16 x 16 grid:\n");
  for (int y = 0; y < 16; ++y) {
    // The channels of a cell lie together, so channel 0 recurs every 7 bytes: row 1, column 2 is
    // byte 18 * 7 = 126. The cast keeps values above 127 from printing as negative numbers.
    for (int x = 0; x < 16; ++x) printf("%4u", static_cast<uint8_t>(grid[(y * 16 + x) * 7]));
    printf("\n");
  }

  // Latin recognizer: 3 lines, output [28, 3, 304].
  const std::vector<std::vector<uint8_t>> latin_weights = {
      kernlet_testing::MakeRandomBlobFor("KernletLatinConvQuant", 2),
      kernlet_testing::MakeRandomBlobFor("KernletLatinLstmQuant", 3)};
  const Model latin = testing::OcrModel(2, 10000, 3, {latin_weights[0].size(), latin_weights[1].size()});
  status = testing::PrepareWithPools(client.get(), latin, latin_weights);
  printf("prepare Latin recognizer (OEM 10000): status %d\n", status);
  if (status != NONE) return 1;
  // A line is 112 * 24 = 2688 bytes.
  const std::vector<uint8_t> lines = kernlet_testing::RandomBytes(3 * 2688, 4);
  const std::string scores = testing::ExecuteWithPool(
      client.get(), testing::OcrRequest(latin),
      std::string(8, '\0') + std::string(lines.begin(), lines.end()), &status);
  printf("execute Latin recognizer, batch 3: status %d, %zu bytes\n", status, scores.size());
  if (status != NONE || scores.size() != 28 * 3 * 304) return 1;
  for (int b = 0; b < 3; ++b) {
    printf("line %d, best class per step:", b);
    for (int t = 0; t < 28; ++t) {
      const uint8_t* row = reinterpret_cast<const uint8_t*>(scores.data()) + (t * 3 + b) * 304;
      // On a tie max_element returns the first maximum, so the lowest class is printed.
      printf(" %ld", std::max_element(row, row + 304) - row);
    }
    printf("\n");
  }
  return 0;
}
