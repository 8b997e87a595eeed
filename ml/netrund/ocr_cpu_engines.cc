/*
 * Runs text detection and text recognition on the CPU, straight on the memory of the pools. Create
 * locks the weights pools and builds a CPU operation on their bytes; those locks last as long as
 * the engine, whose destructor gives them back. Run locks the request's pools just for one call.
 * It indexes operands and adds offsets without checking them, so VerifyOperands has to accept the
 * request first.
 */
#include "ml/netrund/ocr_cpu_engines.h"

#include "base/logging.h"
#include "ml/netrund/ocr_utils.h"

namespace tessarel_nn {

namespace {

// The result is a view into the pool, not a copy, and the pool stays locked on return. The caller
// owes one Unlock, which the engine destructors make.
ModelData LockedData(NnUlxBuffer* buffer) {
  void* address = buffer->Lock();
  CHECK(address != nullptr);
  return {static_cast<const uint8_t*>(address), static_cast<size_t>(buffer->GetSizeBytes())};
}

// Runs the CPU operation on the image input (`input_role`) and output 0, in place in the pools.
int32_t RunInPlace(const Operation& operation, const std::vector<OperandRunTimeInfo>& info,
                   int input_role, OcrOperationCpu* operation_cpu, const char* failure) {
  const OperandRunTimeInfo& input = info[operation.inputs(input_role)];
  const OperandRunTimeInfo& output = info[operation.outputs(0)];
  // Both operands may lie in one pool; that buffer is then locked twice here and unlocked twice
  // below, so its locks have to nest.
  auto* input_buffer = static_cast<uint8_t*>(input.buffer->Lock());
  CHECK(input_buffer != nullptr);
  auto* output_buffer = static_cast<uint8_t*>(output.buffer->Lock());
  CHECK(output_buffer != nullptr);
  const int status = operation_cpu->Run(input.dimensions, input_buffer + input.offset,
                                        output.dimensions, output_buffer + output.offset);
  // Both pools are released before the status is looked at, so a failed run leaves no lock behind.
  input.buffer->Unlock();
  output.buffer->Unlock();
  if (status != 0) {
    LOG(ERROR) << failure << status;
    return kOemOperationFailed;
  }
  return kOemSuccess;
}

}  // namespace

// A model without a case of its own, 10000 among them, gets the Latin type. The caller must
// already know that the model is a recognizer, since 10001 would come out as Latin too.
OcrOperationCpu::OcrOperationType CpuRecognizerType(int32_t oem_model) {
  switch (oem_model) {
    case 10002:
      return OcrOperationCpu::OcrOperationType::JA_RECOGNIZER;
    case 10003:
      return OcrOperationCpu::OcrOperationType::ZH_RECOGNIZER;
    case 10004:
      return OcrOperationCpu::OcrOperationType::SCRIPT_DETECTOR;
    default:
      return OcrOperationCpu::OcrOperationType::LATIN_RECOGNIZER;
  }
}

OcrDetectorCpuEngine::OcrDetectorCpuEngine(const Operation& operation, NnUlxBuffer* model_buffer)
    : OemOperationEngine(operation), model_buffer_(model_buffer) {}

std::unique_ptr<OcrDetectorCpuEngine> OcrDetectorCpuEngine::Create(const Operation& operation,
                                                                   NnUlxBuffer* model_buffer) {
  CHECK(model_buffer != nullptr);
  // The engine exists before the pool is locked, so the null return below runs its destructor and
  // undoes the lock.
  std::unique_ptr<OcrDetectorCpuEngine> engine(new OcrDetectorCpuEngine(operation, model_buffer));
  const ModelData model_data = LockedData(model_buffer);
  engine->operation_cpu_ =
      OcrOperationCpu::Create(OcrOperationCpu::OcrOperationType::DETECTOR, {model_data});
  if (engine->operation_cpu_ == nullptr) return nullptr;
  return engine;
}

// Gives back the lock taken in Create. The engine does not own the buffer, which therefore has to
// outlive it.
OcrDetectorCpuEngine::~OcrDetectorCpuEngine() {
  model_buffer_->Unlock();
  operation_cpu_.reset();
}

uint32_t OcrDetectorCpuEngine::GetOperandSize(int32_t operand_index) {
  CHECK(VerifyDetectorOemModel(operation_));
  return LargestOperandSize(operation_, operand_index, kDetectorMaxInputBytes, kDetectorMaxOutputBytes);
}

bool OcrDetectorCpuEngine::VerifyOperands(const std::vector<OperandRunTimeInfo>& info) {
  // The order matters: the batch size is read from the image operand just after the first check
  // has accepted its index and rank. Short-circuiting keeps a bad index from reaching info.
  return VerifyDetectorOperands(operation_, info) &&
         VerifyOperandPools(operation_, info, 1, info[operation_.inputs(1)].dimensions[0],
                            kMaxDetectorBatch);
}

int32_t OcrDetectorCpuEngine::Run(const std::vector<OperandRunTimeInfo>& info, OemContext*) {
  // The image is input 1 of the operation, the same role that VerifyOperands checks.
  return RunInPlace(operation_, info, 1, operation_cpu_.get(), "OCR Detector CPU failed, error ");
}

OcrRecognizerCpuEngine::OcrRecognizerCpuEngine(const Operation& operation,
                                               NnUlxBuffer* conv_model_buffer,
                                               NnUlxBuffer* lstm_model_buffer)
    : OemOperationEngine(operation),
      conv_model_buffer_(conv_model_buffer),
      lstm_model_buffer_(lstm_model_buffer) {}

std::unique_ptr<OcrRecognizerCpuEngine> OcrRecognizerCpuEngine::Create(
    const Operation& operation, OcrOperationCpu::OcrOperationType ocr_operation_type,
    NnUlxBuffer* conv_model_buffer, NnUlxBuffer* lstm_model_buffer) {
  // The detector type is stopped here because it takes one weights blob, not two.
  CHECK(ocr_operation_type == OcrOperationCpu::OcrOperationType::LATIN_RECOGNIZER || ocr_operation_type == OcrOperationCpu::OcrOperationType::JA_RECOGNIZER || ocr_operation_type == OcrOperationCpu::OcrOperationType::ZH_RECOGNIZER || ocr_operation_type == OcrOperationCpu::OcrOperationType::SCRIPT_DETECTOR);  // NOLINT
  CHECK(conv_model_buffer != nullptr);
  CHECK(lstm_model_buffer != nullptr);
  std::unique_ptr<OcrRecognizerCpuEngine> engine(
      new OcrRecognizerCpuEngine(operation, conv_model_buffer, lstm_model_buffer));
  const ModelData conv_data = LockedData(conv_model_buffer);
  const ModelData lstm_data = LockedData(lstm_model_buffer);
  // The order of the blobs carries their meaning: convolutional weights first, LSTM weights
  // second. Swapped blobs make the creation fail.
  engine->operation_cpu_ = OcrOperationCpu::Create(ocr_operation_type, {conv_data, lstm_data});
  if (engine->operation_cpu_ == nullptr) return nullptr;
  return engine;
}

OcrRecognizerCpuEngine::~OcrRecognizerCpuEngine() {
  conv_model_buffer_->Unlock();
  lstm_model_buffer_->Unlock();
  operation_cpu_.reset();
}

uint32_t OcrRecognizerCpuEngine::GetOperandSize(int32_t operand_index) {
  return LargestOperandSize(operation_, operand_index, kRecognizerMaxInputBytes,
                     kRecognizerMaxOutputBytes);
}

bool OcrRecognizerCpuEngine::VerifyOperands(const std::vector<OperandRunTimeInfo>& info) {
  // As in the detector, the first check guards the reads in the second. The batch is dimension 0
  // of the input lines but dimension 1 of the scores: 2 lines are {2, 112, 24} in and {28, 2,
  // classes} out.
  return VerifyRecognizerOperands(operation_, info) &&
         VerifyOperandPools(operation_, info, 2, info[operation_.inputs(2)].dimensions[0],
                            kMaxRecognizerBatch);
}

int32_t OcrRecognizerCpuEngine::Run(const std::vector<OperandRunTimeInfo>& info, OemContext*) {
  return RunInPlace(operation_, info, 2, operation_cpu_.get(),
                    "OCR Recognizer CPU failed, error ");
}

}  // namespace tessarel_nn
