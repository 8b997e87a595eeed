/*
 * Ties each OEM model number to a function that builds its engine. The makers adapt the Create
 * calls of the engine classes to one signature, so the executor can call any row that has a maker
 * in the same way, with the operation and a list of raw buffer pointers. A lookup walks one shared
 * vector and hands back a pointer into it. The row's kind and buffer count tell the caller what to
 * check before it calls the maker.
 */
#include "ml/netrund/oem_engine_table.h"

#include "ml/netrund/ocr_cpu_engines.h"
#include "ml/netrund/ocr_ipu_engines.h"

namespace tessarel_nn {
namespace {

// The executor has checked the model-buffer count against the row.
std::unique_ptr<OemOperationEngine> MakeDetectorCpuEngine(
    const Operation& operation, const std::vector<NnUlxBuffer*>& model_buffers) {
  return OcrDetectorCpuEngine::Create(operation, model_buffers[0]);
}

// The IPU engines take no model buffers: their operations come from the model directory.
std::unique_ptr<OemOperationEngine> MakeDetectorIpuEngine(const Operation& operation,
                                                          const std::vector<NnUlxBuffer*>&) {
  return OcrDetectorIpuEngine::Create(operation);
}

std::unique_ptr<OemOperationEngine> MakeRecognizerIpuLatinEngine(const Operation& operation,
                                                                 const std::vector<NnUlxBuffer*>&) {
  return OcrRecognizerIpuLatinEngine::Create(operation);
}

std::unique_ptr<OemOperationEngine> MakeRecognizerIpuJaEngine(const Operation& operation,
                                                              const std::vector<NnUlxBuffer*>&) {
  return OcrRecognizerIpuJaEngine::Create(operation);
}

std::unique_ptr<OemOperationEngine> MakeRecognizerIpuZhEngine(const Operation& operation,
                                                              const std::vector<NnUlxBuffer*>&) {
  return OcrRecognizerIpuZhEngine::Create(operation);
}

std::unique_ptr<OemOperationEngine> MakeRecognizerCpuEngine(
    const Operation& operation, const std::vector<NnUlxBuffer*>& model_buffers) {
  // One engine class serves four rows, 10000 and 10002 to 10004; the type worked out from the
  // model number tells them apart. Both buffers are read by position, so the row must require
  // exactly 2.
  return OcrRecognizerCpuEngine::Create(operation, CpuRecognizerType(operation.oemmodel()),
                                        model_buffers[0], model_buffers[1]);
}

}  // namespace

namespace oem_engine_table_internal {

std::vector<OemEngineRow>& MutableRows() {
  // Built on the first call and never deleted, so rows stay usable while other statics are
  // destroyed at exit. Callers can change the vector; adding or removing rows can invalidate
  // pointers that FindOemEngineRow gave out.
  static auto* rows = new std::vector<OemEngineRow>{
      {2, OemEngineRow::kIpu, "tessarel_nn::OcrDetectorIpuEngine", -1, MakeDetectorIpuEngine},
      {3, OemEngineRow::kIpu, "tessarel_nn::OcrRecognizerIpuLatinEngine", -1,
       MakeRecognizerIpuLatinEngine},
      {17, OemEngineRow::kIpu, "tessarel_nn::OcrRecognizerIpuJaEngine", -1,
       MakeRecognizerIpuJaEngine},
      {18, OemEngineRow::kIpu, "tessarel_nn::OcrRecognizerIpuZhEngine", -1,
       MakeRecognizerIpuZhEngine},
      {4, OemEngineRow::kRefusedZhScript, nullptr, -1, nullptr},
      {5, OemEngineRow::kRefusedZhScript, nullptr, -1, nullptr},
      {6, OemEngineRow::kRefusedZhScript, nullptr, -1, nullptr},
      // LATIN_RECOGNIZER: model buffers 0 (convolutional network) and 1 (LSTM network).
      {10000, OemEngineRow::kCpu, "tessarel_nn::OcrRecognizerCpuEngine", 2,
       MakeRecognizerCpuEngine},
      {10001, OemEngineRow::kCpu, "tessarel_nn::OcrDetectorCpuEngine", 1,
       MakeDetectorCpuEngine},
      // JA_RECOGNIZER, ZH_RECOGNIZER, SCRIPT_DETECTOR.
      {10002, OemEngineRow::kCpu, "tessarel_nn::OcrRecognizerCpuEngine", 2,
       MakeRecognizerCpuEngine},
      {10003, OemEngineRow::kCpu, "tessarel_nn::OcrRecognizerCpuEngine", 2,
       MakeRecognizerCpuEngine},
      {10004, OemEngineRow::kCpu, "tessarel_nn::OcrRecognizerCpuEngine", 2,
       MakeRecognizerCpuEngine},
  };
  return *rows;
}

}  // namespace oem_engine_table_internal

const OemEngineRow* FindOemEngineRow(int32_t oem_model) {
  for (const OemEngineRow& row : oem_engine_table_internal::MutableRows()) {
    // The first match wins, so a second row with the same number would never be reached. The
    // address is that of the stored row, not of a copy.
    if (row.oem_model == oem_model) return &row;
  }
  return nullptr;
}

}  // namespace tessarel_nn
