#include "ml/netrund/oem_engine_table.h"

namespace tessarel_nn {
namespace oem_engine_table_internal {

std::vector<OemEngineRow>& MutableRows() {
  static auto* rows = new std::vector<OemEngineRow>{
      {2, OemEngineRow::kIpu, "tessarel_nn::OcrDetectorIpuEngine", -1, nullptr},
      {3, OemEngineRow::kIpu, "tessarel_nn::OcrRecognizerIpuLatinEngine", -1, nullptr},
      {17, OemEngineRow::kIpu, "tessarel_nn::OcrRecognizerIpuJaEngine", -1, nullptr},
      {18, OemEngineRow::kIpu, "tessarel_nn::OcrRecognizerIpuZhEngine", -1, nullptr},
      {4, OemEngineRow::kRefusedZhScript, nullptr, -1, nullptr},
      {5, OemEngineRow::kRefusedZhScript, nullptr, -1, nullptr},
      {6, OemEngineRow::kRefusedZhScript, nullptr, -1, nullptr},
      // LATIN_RECOGNIZER: model buffers 0 (convolutional network) and 1 (LSTM network).
      {10000, OemEngineRow::kCpu, "tessarel_nn::OcrRecognizerCpuEngine", 2, nullptr},
      {10001, OemEngineRow::kCpu, "tessarel_nn::OcrDetectorCpuEngine", 1, nullptr},
      // JA_RECOGNIZER, ZH_RECOGNIZER, SCRIPT_DETECTOR.
      {10002, OemEngineRow::kCpu, "tessarel_nn::OcrRecognizerCpuEngine", 2, nullptr},
      {10003, OemEngineRow::kCpu, "tessarel_nn::OcrRecognizerCpuEngine", 2, nullptr},
      {10004, OemEngineRow::kCpu, "tessarel_nn::OcrRecognizerCpuEngine", 2, nullptr},
  };
  return *rows;
}

}  // namespace oem_engine_table_internal

const OemEngineRow* FindOemEngineRow(int32_t oem_model) {
  for (const OemEngineRow& row : oem_engine_table_internal::MutableRows()) {
    if (row.oem_model == oem_model) return &row;
  }
  return nullptr;
}

}  // namespace tessarel_nn
