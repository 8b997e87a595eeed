// The OEM engines that run the OCR operations on the coprocessor's CPU: the text detector (OEM
// model 10001) and the text-line recognizers and script detector (10000, 10002, 10003, 10004).
#ifndef ML_NETRUND_OCR_CPU_ENGINES_H_
#define ML_NETRUND_OCR_CPU_ENGINES_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "ml/netrund/oem_operation_engine.h"
#include "ml/ocr/cpu/ocr_operation_cpu.h"

namespace tessarel_nn {

class OcrDetectorCpuEngine : public OemOperationEngine {
 public:
  // The engine, or none when the CPU operation cannot be made.
  static std::unique_ptr<OcrDetectorCpuEngine> Create(const Operation& operation,
                                                      NnUlxBuffer* model_buffer);
  ~OcrDetectorCpuEngine() override;
  uint32_t GetOperandSize(int32_t operand_index) override;
  bool VerifyOperands(const std::vector<OperandRunTimeInfo>& info) override;
  int32_t Run(const std::vector<OperandRunTimeInfo>& info, OemContext* context) override;

 private:
  OcrDetectorCpuEngine(const Operation& operation, NnUlxBuffer* model_buffer);
  NnUlxBuffer* model_buffer_;
  std::unique_ptr<OcrOperationCpu> operation_cpu_;
};

class OcrRecognizerCpuEngine : public OemOperationEngine {
 public:
  static std::unique_ptr<OcrRecognizerCpuEngine> Create(
      const Operation& operation, OcrOperationCpu::OcrOperationType ocr_operation_type,
      NnUlxBuffer* conv_model_buffer, NnUlxBuffer* lstm_model_buffer);
  ~OcrRecognizerCpuEngine() override;
  uint32_t GetOperandSize(int32_t operand_index) override;
  bool VerifyOperands(const std::vector<OperandRunTimeInfo>& info) override;
  int32_t Run(const std::vector<OperandRunTimeInfo>& info, OemContext* context) override;

 private:
  OcrRecognizerCpuEngine(const Operation& operation, NnUlxBuffer* conv_model_buffer,
                         NnUlxBuffer* lstm_model_buffer);
  NnUlxBuffer* conv_model_buffer_;
  NnUlxBuffer* lstm_model_buffer_;
  std::unique_ptr<OcrOperationCpu> operation_cpu_;
};

// The recognizer type of a CPU recognizer OEM model (10000, 10002, 10003, 10004).
OcrOperationCpu::OcrOperationType CpuRecognizerType(int32_t oem_model);

}  // namespace tessarel_nn

#endif  // ML_NETRUND_OCR_CPU_ENGINES_H_
