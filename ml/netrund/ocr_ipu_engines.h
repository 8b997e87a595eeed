// The OEM engines that run the OCR operations on the IPU: the text detector (OEM model 2) and the
// text-line recognizers (OEM models 3, 17 and 18: Latin, Japanese, Chinese) over their common
// base. They take no weights from the model pools: the IPU operations are prepared from their own
// model directory. Each run lends the operation the request pools' device buffers and the IPU
// context that the server holds.
#ifndef ML_NETRUND_OCR_IPU_ENGINES_H_
#define ML_NETRUND_OCR_IPU_ENGINES_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ml/netrund/oem_operation_engine.h"
#include "ml/ocr/ipu/ocr_operation_ipu.h"

namespace tessarel_nn {

class OcrDetectorIpuEngine : public OemOperationEngine {
 public:
  // The engine, or none when the detector cannot be created or prepared.
  static std::unique_ptr<OcrDetectorIpuEngine> Create(const Operation& operation);
  ~OcrDetectorIpuEngine() override;
  uint32_t GetOperandSize(int32_t operand_index) override;
  bool VerifyOperands(const std::vector<OperandRunTimeInfo>& info) override;
  int32_t Run(const std::vector<OperandRunTimeInfo>& info, OemContext* context) override;

 private:
  OcrDetectorIpuEngine(const Operation& operation, std::unique_ptr<OcrOperationIpu> detector);
  std::unique_ptr<OcrOperationIpu> detector_;
};

// The recognizers' common engine; each script's engine makes its own recognizer class and hands it
// over here. Every script writes the IPU's output [28, N, 64].
class OcrRecognizerIpuEngine : public OemOperationEngine {
 public:
  ~OcrRecognizerIpuEngine() override;
  uint32_t GetOperandSize(int32_t operand_index) override;
  bool VerifyOperands(const std::vector<OperandRunTimeInfo>& info) override;
  int32_t Run(const std::vector<OperandRunTimeInfo>& info, OemContext* context) override;

 protected:
  // `recognizer` must be a prepared recognizer.
  OcrRecognizerIpuEngine(const Operation& operation, std::unique_ptr<OcrOperationIpu> recognizer);

 private:
  std::unique_ptr<OcrOperationIpu> recognizer_;
};

// OEM model 3: the Latin recognizer.
class OcrRecognizerIpuLatinEngine : public OcrRecognizerIpuEngine {
 public:
  // The engine, or none when the recognizer cannot be created or prepared.
  static std::unique_ptr<OcrRecognizerIpuLatinEngine> Create(const Operation& operation);

 private:
  OcrRecognizerIpuLatinEngine(const Operation& operation, std::unique_ptr<OcrOperationIpu> recognizer)
      : OcrRecognizerIpuEngine(operation, std::move(recognizer)) {}
};

// OEM model 17: the Japanese recognizer.
class OcrRecognizerIpuJaEngine : public OcrRecognizerIpuEngine {
 public:
  static std::unique_ptr<OcrRecognizerIpuJaEngine> Create(const Operation& operation);

 private:
  OcrRecognizerIpuJaEngine(const Operation& operation, std::unique_ptr<OcrOperationIpu> recognizer)
      : OcrRecognizerIpuEngine(operation, std::move(recognizer)) {}
};

// OEM model 18: the Chinese recognizer.
class OcrRecognizerIpuZhEngine : public OcrRecognizerIpuEngine {
 public:
  static std::unique_ptr<OcrRecognizerIpuZhEngine> Create(const Operation& operation);

 private:
  OcrRecognizerIpuZhEngine(const Operation& operation, std::unique_ptr<OcrOperationIpu> recognizer)
      : OcrRecognizerIpuEngine(operation, std::move(recognizer)) {}
};

}  // namespace tessarel_nn

#endif  // ML_NETRUND_OCR_IPU_ENGINES_H_
