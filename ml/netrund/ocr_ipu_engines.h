// The OEM engines that run the OCR operations on the IPU: the text detector (OEM model 2) and the
// base of the text-line recognizers (OEM models 3, 17 and 18). They take no weights from the model
// pools: the IPU operations are prepared from their own model directory. Each run lends the
// operation the request pools' device buffers and the IPU context that the server holds.
#ifndef ML_NETRUND_OCR_IPU_ENGINES_H_
#define ML_NETRUND_OCR_IPU_ENGINES_H_

#include <cstdint>
#include <memory>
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
// over here.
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

}  // namespace tessarel_nn

#endif  // ML_NETRUND_OCR_IPU_ENGINES_H_
