// The IPU OCR operations' test models together: a model directory with the detector's and the three
// recognizers' test models (detector_test_model.h, recognizer_test_model.h, with the replica buffer
// names of the installed graphs) and their precompiled graphs, compiled here as the operations
// compile them; and the outputs those models compute for a whole batch as a server answers it.
#ifndef ML_OCR_IPU_TESTING_IPU_TEST_MODELS_H_
#define ML_OCR_IPU_TESTING_IPU_TEST_MODELS_H_

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ipu/host_api/tester/link_server_node.h"
#include "ml/ocr/ipu/ocr_detector_ipu.h"
#include "ml/ocr/ipu/ocr_recognizer_ipu.h"
#include "ml/ocr/ipu/testing/detector_test_model.h"
#include "ml/ocr/ipu/testing/recognizer_test_model.h"
#include "platform/device_files.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/stencil_execution.h"

namespace ocr_ipu_testing {

using api_executor_testing::LinkServerNode;

// Writes the test models of OEM models 2, 3, 17 and 18 into `model_dir` (made here) and their
// precompiled graphs into `pcg_dir`, compiled on this process's simulated IPU (installed when
// absent). The process's environment and flags are left as they were, so child processes get the
// folders only where the caller says. False when a file cannot be written or a graph compiled.
inline bool MakeIpuTestModels(const std::string& model_dir, const std::string& pcg_dir) {
  if (mkdir(model_dir.c_str(), 0755) != 0 || !ocr_detector_testing::WriteDetectorTestModel(model_dir) ||
      !ocr_recognizer_testing::WriteRecognizerTestModels(model_dir)) {
    return false;
  }
  platform::InstallSimulatedIonIfAbsent();
  if (platform::InstallSimulatedIpuIfAbsent() == nullptr) return false;
  setenv("ML_IPU_PRECOMPILED_GRAPH_PATH", pcg_dir.c_str(), 1);
  setenv(OcrDetectorIpu::kModelDirVariable, model_dir.c_str(), 1);
  base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, false);
  const bool compiled = OcrDetectorIpu::Create() != nullptr &&
                        tessarel_nn::OcrRecognizerIpu::Create<tessarel_nn::OcrRecognizerIpuLatin>() != nullptr &&
                        tessarel_nn::OcrRecognizerIpu::Create<tessarel_nn::OcrRecognizerIpuJa>() != nullptr &&
                        tessarel_nn::OcrRecognizerIpu::Create<tessarel_nn::OcrRecognizerIpuZh>() != nullptr;
  base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, true);
  unsetenv("ML_IPU_PRECOMPILED_GRAPH_PATH");
  unsetenv(OcrDetectorIpu::kModelDirVariable);
  // Obtaining the device raised this thread's scheduling class.
  sched_param normal = {};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  return compiled;
}

// The detector test model's grids for the `batch` images at `images`, run on the job queue (its
// late-bound value is the number of launches of 8 images).
inline std::vector<uint8_t> ExpectedDetectorGrids(const uint8_t* images, uint32_t batch) {
  std::vector<uint8_t> grids;
  const int launches = static_cast<int>((batch + 7) / 8);
  for (uint32_t n = 0; n < batch; ++n) {
    const std::vector<uint8_t> grid = ocr_detector_testing::ExpectedDetectorTestResult(
        images + n * tessarel_nn::kDetectorInputBytesPerImage, static_cast<int>(n % 8), launches);
    grids.insert(grids.end(), grid.begin(), grid.end());
  }
  return grids;
}

// The recognizer test model's output for the `batch` lines at `lines` on the job queue of an engine
// whose LSTM launches take `lines_per_lstm_launch` lines (32 for Latin, 16 for Japanese and
// Chinese; the late-bound value of each job is its number of launches): step-major [28, batch, 32]
// 16-bit values, little-endian.
inline std::vector<uint8_t> ExpectedRecognizerSteps(const uint8_t* lines, uint32_t batch,
                                                    uint32_t lines_per_lstm_launch) {
  const int cnn_launches = static_cast<int>((batch + 15) / 16);
  const int lstm_launches = static_cast<int>((batch + lines_per_lstm_launch - 1) / lines_per_lstm_launch);
  std::vector<uint8_t> steps(size_t{28} * batch * 64);
  for (uint32_t t = 0; t < 28; ++t) {
    for (uint32_t n = 0; n < batch; ++n) {
      const uint8_t* line = lines + n * tessarel_nn::kRecognizerInputBytesPerLine;
      for (uint32_t c = 0; c < 32; ++c) {
        const uint16_t value = ocr_recognizer_testing::ExpectedRecognizerValue(
            line, static_cast<int>(t), static_cast<int>(c), cnn_launches, lstm_launches);
        const size_t at = 2 * ((t * batch + n) * 32 + c);
        steps[at] = static_cast<uint8_t>(value & 0xff);
        steps[at + 1] = static_cast<uint8_t>(value >> 8);
      }
    }
  }
  return steps;
}

}  // namespace ocr_ipu_testing

#endif  // ML_OCR_IPU_TESTING_IPU_TEST_MODELS_H_
