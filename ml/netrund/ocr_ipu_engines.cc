#include "ml/netrund/ocr_ipu_engines.h"

#include <stdlib.h>

#include <string>
#include <utility>

#include "base/logging.h"
#include "ipu/host_api/tester/path_helpers.h"
#include "ml/netrund/ocr_utils.h"
#include "ml/ocr/ipu/ocr_detector_ipu.h"
#include "ml/ocr/ipu/ocr_ipu_buffers.h"
#include "ml/ocr/ipu/ocr_recognizer_ipu.h"

namespace tessarel_nn {

namespace {

// What one IPU operation reads per item from its input and writes per item to its output, and the
// line it logs when it fails.
struct IpuRunShape {
  int input_role;
  uint32_t max_batch;
  const char* failure;
};

constexpr IpuRunShape kDetectorRun = {
    1, static_cast<uint32_t>(kOcrDetectorMaxBatch),
    "Some part of OcrDetectorIpu failed. Check Error Logs for more information"};
// The recognizers' largest operands hold 1000 lines.
constexpr IpuRunShape kRecognizerRun = {
    2, kRecognizerMaxInputBytes / (kLineHeight * kLineWidth),
    "Some part of OcrRecognizerIpu failed. Check Error Logs for more information"};

// Runs `operation_ipu` on the image input and output 0 of the request, in place in the pools'
// device buffers, on the IPU context the server lends.
int32_t RunOnIpu(const Operation& operation, const std::vector<OperandRunTimeInfo>& info,
                 const IpuRunShape& shape, OcrOperationIpu* operation_ipu, OemContext* context) {
  const OperandRunTimeInfo& in = info[operation.inputs(shape.input_role)];
  const OperandRunTimeInfo& out = info[operation.outputs(0)];
  // The operations read and write their buffers from the first byte.
  if (in.offset != 0) {
    LOG(ERROR) << "in.offset == 0";
    return kOemOperandsRefused;
  }
  if (out.offset != 0) {
    LOG(ERROR) << "out.offset == 0";
    return kOemOperandsRefused;
  }
  const uint32_t batch = in.dimensions[0];
  // The shape checks know nothing of the pools: the batch's bytes must lie inside them before the
  // device moves any.
  if (!VerifyOperandPools(operation, info, shape.input_role, batch, shape.max_batch)) {
    return kOemOperandsRefused;
  }
  // The server acquires the device before it runs a request; without one there is nothing to lend.
  if (context == nullptr || context->ipu_context == nullptr) {
    LOG(ERROR) << "No IPU context to run on";
    LOG(ERROR) << shape.failure;
    return kOemOperationFailed;
  }
  const UlxDeviceBufferHandle input = in.buffer->GetDeviceBuffer();
  const UlxError status = operation_ipu->Run(input, out.buffer->GetDeviceBuffer(),
                                             static_cast<int>(batch), &context->ipu_context);
  if (status != ULX_SUCCESS) {
    LOG(ERROR) << shape.failure;
    return kOemOperationFailed;
  }
  CHECK(context->ipu_context != nullptr);
  return kOemSuccess;
}

// The operations stop the process on a configuration file they cannot read, as installed data
// must be readable; a model directory without the file leaves the engine unmade instead, so that
// the prepare is refused and the server runs on. An unset directory is the operations' to report.
bool ConfigurationFileInstalled(const char* model_dir_variable, const std::string& file_name) {
  const char* model_dir = getenv(model_dir_variable);
  if (model_dir == nullptr) return true;
  const std::string path = JoinPath(model_dir, file_name);
  if (FileExists(path)) return true;
  LOG(ERROR) << "Missing configuration file " << path;
  return false;
}

template <typename T>
std::unique_ptr<OcrOperationIpu> CreateRecognizer() {
  if (!ConfigurationFileInstalled(OcrRecognizerIpu::kModelDirVariable, T::ConfigFileName())) return nullptr;
  return OcrRecognizerIpu::Create<T>();
}

}  // namespace

OcrDetectorIpuEngine::OcrDetectorIpuEngine(const Operation& operation,
                                           std::unique_ptr<OcrOperationIpu> detector)
    : OemOperationEngine(operation), detector_(std::move(detector)) {}

std::unique_ptr<OcrDetectorIpuEngine> OcrDetectorIpuEngine::Create(const Operation& operation) {
  if (!ConfigurationFileInstalled(OcrDetectorIpu::kModelDirVariable, OcrDetectorIpu::kConfigFileName)) return nullptr;
  std::unique_ptr<OcrOperationIpu> detector = OcrDetectorIpu::Create();
  if (detector == nullptr) return nullptr;
  return std::unique_ptr<OcrDetectorIpuEngine>(
      new OcrDetectorIpuEngine(operation, std::move(detector)));
}

OcrDetectorIpuEngine::~OcrDetectorIpuEngine() { detector_.reset(); }

uint32_t OcrDetectorIpuEngine::GetOperandSize(int32_t operand_index) {
  CHECK(VerifyDetectorOemModel(operation_));
  return LargestOperandSize(operation_, operand_index, kDetectorMaxInputBytes,
                            kDetectorMaxOutputBytes);
}

bool OcrDetectorIpuEngine::VerifyOperands(const std::vector<OperandRunTimeInfo>& info) {
  return VerifyDetectorOperands(operation_, info);
}

int32_t OcrDetectorIpuEngine::Run(const std::vector<OperandRunTimeInfo>& info,
                                  OemContext* context) {
  return RunOnIpu(operation_, info, kDetectorRun, detector_.get(), context);
}

OcrRecognizerIpuEngine::OcrRecognizerIpuEngine(const Operation& operation,
                                               std::unique_ptr<OcrOperationIpu> recognizer)
    : OemOperationEngine(operation), recognizer_(std::move(recognizer)) {
  CHECK(recognizer_ != nullptr);
}

OcrRecognizerIpuEngine::~OcrRecognizerIpuEngine() { recognizer_.reset(); }

uint32_t OcrRecognizerIpuEngine::GetOperandSize(int32_t operand_index) {
  return LargestOperandSize(operation_, operand_index, kRecognizerMaxInputBytes,
                            kRecognizerMaxOutputBytes);
}

bool OcrRecognizerIpuEngine::VerifyOperands(const std::vector<OperandRunTimeInfo>& info) {
  return VerifyIPURecognizerOperands(operation_, info);
}

int32_t OcrRecognizerIpuEngine::Run(const std::vector<OperandRunTimeInfo>& info,
                                    OemContext* context) {
  return RunOnIpu(operation_, info, kRecognizerRun, recognizer_.get(), context);
}

std::unique_ptr<OcrRecognizerIpuLatinEngine> OcrRecognizerIpuLatinEngine::Create(
    const Operation& operation) {
  std::unique_ptr<OcrOperationIpu> recognizer = CreateRecognizer<OcrRecognizerIpuLatin>();
  if (recognizer == nullptr) return nullptr;
  return std::unique_ptr<OcrRecognizerIpuLatinEngine>(
      new OcrRecognizerIpuLatinEngine(operation, std::move(recognizer)));
}

std::unique_ptr<OcrRecognizerIpuJaEngine> OcrRecognizerIpuJaEngine::Create(
    const Operation& operation) {
  std::unique_ptr<OcrOperationIpu> recognizer = CreateRecognizer<OcrRecognizerIpuJa>();
  if (recognizer == nullptr) return nullptr;
  return std::unique_ptr<OcrRecognizerIpuJaEngine>(
      new OcrRecognizerIpuJaEngine(operation, std::move(recognizer)));
}

std::unique_ptr<OcrRecognizerIpuZhEngine> OcrRecognizerIpuZhEngine::Create(
    const Operation& operation) {
  std::unique_ptr<OcrOperationIpu> recognizer = CreateRecognizer<OcrRecognizerIpuZh>();
  if (recognizer == nullptr) return nullptr;
  return std::unique_ptr<OcrRecognizerIpuZhEngine>(
      new OcrRecognizerIpuZhEngine(operation, std::move(recognizer)));
}

}  // namespace tessarel_nn
