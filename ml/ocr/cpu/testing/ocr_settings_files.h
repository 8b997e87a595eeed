// The settings files of the CPU OCR operations, written in code from the schema: which networks
// each operation instantiates. The build installs them into a model directory.
#ifndef ML_OCR_CPU_TESTING_OCR_SETTINGS_FILES_H_
#define ML_OCR_CPU_TESTING_OCR_SETTINGS_FILES_H_

#include <string>

#include "ml/ocr/cpu/ocr_operation_cpu.h"

namespace tessarel_nn {

// The detection network the detector's settings name; the IPU detector computes the same one.
inline constexpr char kOcrDetectorNetwork[] = "KernletRpnDetectorGraySpaceToDepthMiniQuantized";

// The convolutional and LSTM networks the settings of `type` (1 to 4) name.
const char* OcrConvNetwork(OcrOperationCpu::OcrOperationType type);
const char* OcrLstmNetwork(OcrOperationCpu::OcrOperationType type);

// The binary-encoded settings of `type`.
std::string OcrSettingsFileBytes(OcrOperationCpu::OcrOperationType type);

// Writes the five settings files into `dir`; false with a message on stderr when one fails.
bool WriteOcrSettingsFiles(const std::string& dir);

}  // namespace tessarel_nn

#endif  // ML_OCR_CPU_TESTING_OCR_SETTINGS_FILES_H_
