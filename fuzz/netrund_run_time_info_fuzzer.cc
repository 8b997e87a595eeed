// netrund's reading of a client's Model and Request: both bodies decoded from the input (a 2-byte
// little-endian length, the Model, then the Request), the model pools and request pools allocated
// as declared (small ones only), and the run-time information laid out. Whatever it accepts must
// lie inside its pools and operand values; and the OCR engines' operand checks over that
// information: whatever they accept must be read and written inside its pools.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/android_log_sink.h"
#include "ml/netrund/ocr_utils.h"
#include "ml/netrund/oem_executor.h"
#include "ml/ocr/cpu/ocr_operation_cpu.h"
#include "platform/ion/simulated_ion.h"

namespace {

constexpr uint64_t kMaxPoolBytes = 4096;
constexpr int kMaxPools = 8;

template <typename Sizes>
bool SmallPools(const Sizes& sizes) {
  if (sizes.size() > kMaxPools) return false;
  for (uint64_t size : sizes) {
    if (size == 0 || size > kMaxPoolBytes) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::DropAndroidLog();
  platform::InstallSimulatedIonIfAbsent();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t model_size = data[0] | (static_cast<size_t>(data[1]) << 8);
  if (model_size > size - 2) return 0;
  auto model = std::make_unique<tessarel_nn::Model>();
  tessarel_nn::Request request;
  if (!model->ParseFromArray(data + 2, static_cast<int>(model_size)) ||
      !request.ParseFromArray(data + 2 + model_size, static_cast<int>(size - 2 - model_size))) {
    return 0;
  }
  if (!SmallPools(model->poolsizes()) || !SmallPools(request.poolsizes())) return 0;
  const std::string operand_values = model->operandvalues();
  OemExecutor executor(std::move(model));
  if (executor.buffer_factory() == nullptr) return 0;
  for (int i = 0; i < executor.model().poolsizes_size(); ++i) {
    if (executor.GetModelBuffer(i) == nullptr) abort();
  }
  std::vector<std::unique_ptr<tessarel_nn::NnUlxBuffer>> owned;
  std::vector<tessarel_nn::NnUlxBuffer*> buffers;
  for (uint64_t pool_size : request.poolsizes()) {
    owned.push_back(executor.buffer_factory()->Allocate(pool_size));
    if (owned.back() == nullptr) abort();
    buffers.push_back(owned.back().get());
  }
  std::vector<OperandRunTimeInfo> info;
  if (!executor.InitializeRunTimeInfo(request, buffers, &info)) return 0;
  const auto* values = reinterpret_cast<const uint8_t*>(executor.model().operandvalues().data());
  for (const OperandRunTimeInfo& entry : info) {
    if (entry.buffer != nullptr && entry.offset > entry.buffer->GetSizeBytes()) abort();
    if (entry.vaddr != nullptr) {
      const auto* at = static_cast<const uint8_t*>(entry.vaddr);
      if (at < values || at + entry.length > values + operand_values.size()) abort();
    }
  }
  // The operand checks of the engine family the operation names.
  if (executor.model().operations_size() != 1) return 0;
  const tessarel_nn::Operation& operation = executor.model().operations(0);
  const int32_t oem = operation.oemmodel();
  int role = -1;
  uint32_t max_batch = 0;
  if (oem == 10001 || oem == 2) {
    if (!tessarel_nn::VerifyDetectorOperands(operation, info)) return 0;
    role = 1;
    max_batch = tessarel_nn::kMaxDetectorBatch;
  } else if (oem == 10000 || oem == 10002 || oem == 10003 || oem == 10004 || oem == 3 ||
             oem == 17 || oem == 18 || oem == 6) {
    const bool cpu = oem >= 10000 || oem == 6;
    if (!(cpu ? tessarel_nn::VerifyRecognizerOperands(operation, info)
              : tessarel_nn::VerifyIPURecognizerOperands(operation, info))) {
      return 0;
    }
    role = 2;
    max_batch = tessarel_nn::kMaxRecognizerBatch;
  } else {
    return 0;
  }
  const OperandRunTimeInfo& in = info[operation.inputs(role)];
  if (!tessarel_nn::VerifyOperandPools(operation, info, role, in.dimensions[0], max_batch)) return 0;
  const OperandRunTimeInfo& out = info[operation.outputs(0)];
  for (const OperandRunTimeInfo* entry : {&in, &out}) {
    uint64_t bytes = 1;
    for (uint32_t d : entry->dimensions) bytes *= d;  // the shapes are fixed and the batch small
    if (entry->buffer == nullptr || entry->offset + bytes > entry->buffer->GetSizeBytes()) abort();
  }
  return 0;
}
