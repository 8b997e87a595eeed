/*
 * Swaps the makers of the engine table rows 2 and 10001 for ones that build a simple arithmetic
 * engine, and puts the saved makers back on request. Installing saves a row's maker before
 * overwriting it, and removal reads it from the same static store. The engine adds a constant to
 * its first input, and special first input bytes make it slow or make it fail, so a test can
 * predict results and provoke both cases.
 */
#include "ml/netrund/testing/test_engine.h"

#include <chrono>
#include <cstdint>
#include <thread>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "ml/netrund/oem_engine_table.h"

namespace tessarel_nn {
namespace testing {
namespace {

class TestEngine : public OemOperationEngine {
 public:
  TestEngine(const Operation& operation, std::vector<NnUlxBuffer*> model_buffers, bool needs_ipu)
      : OemOperationEngine(operation), model_buffers_(std::move(model_buffers)),
        needs_ipu_(needs_ipu) {}

  uint32_t GetOperandSize(int32_t) override { return 0; }

  // Run uses the indexes and buffers without checking them again, so it depends on this check. The
  // output has to hold as many bytes as the input has; its own dimensions are not consulted.
  bool VerifyOperands(const std::vector<OperandRunTimeInfo>& info) override {
    if (operation_.inputs_size() < 1 || operation_.outputs_size() < 1) return false;
    if (operation_.inputs(0) >= info.size() || operation_.outputs(0) >= info.size()) return false;
    const OperandRunTimeInfo& in = info[operation_.inputs(0)];
    const OperandRunTimeInfo& out = info[operation_.outputs(0)];
    return in.buffer != nullptr && out.buffer != nullptr &&
           Elements(in) + in.offset <= in.buffer->GetSizeBytes() &&
           Elements(in) + out.offset <= out.buffer->GetSizeBytes();
  }

  int32_t Run(const std::vector<OperandRunTimeInfo>& info, OemContext* context) override {
    if (needs_ipu_ && (context == nullptr || context->ipu_context == nullptr)) {
      return kOemOperationFailed;
    }
    const OperandRunTimeInfo& in = info[operation_.inputs(0)];
    const OperandRunTimeInfo& out = info[operation_.outputs(0)];
    // The addend is the first byte of the first model pool, or 1 without pools. Sums wrap at 256:
    // with k = 3 an input byte of 254 becomes 1.
    uint8_t k = 1;
    if (!model_buffers_.empty()) {
      auto* pool = static_cast<uint8_t*>(model_buffers_[0]->Lock());
      if (pool == nullptr) return kOemOperationFailed;
      k = pool[0];
      model_buffers_[0]->Unlock();
    }
    auto* in_bytes = static_cast<uint8_t*>(in.buffer->Lock());
    // An operation may work in place; a shared buffer is then locked once here and unlocked once
    // below.
    auto* out_bytes = in.buffer == out.buffer ? in_bytes : static_cast<uint8_t*>(out.buffer->Lock());
    if (in_bytes == nullptr || out_bytes == nullptr) return kOemOperationFailed;
    const uint64_t n = Elements(in);
    int32_t status = kOemSuccess;
    if (n > 0 && in_bytes[in.offset] == kSlowInputByte) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Failure leaves the output bytes as they were, but still passes through the unlocks below.
    if (n > 0 && in_bytes[in.offset] == kFailingInputByte) {
      status = kOemOperationFailed;
    } else {
      for (uint64_t i = 0; i < n; ++i) {
        out_bytes[out.offset + i] = static_cast<uint8_t>(in_bytes[in.offset + i] + k);
      }
    }
    in.buffer->Unlock();
    if (out.buffer != in.buffer) out.buffer->Unlock();
    return status;
  }

 private:
  static uint64_t Elements(const OperandRunTimeInfo& operand) {
    uint64_t n = 1;
    for (uint32_t d : operand.dimensions) n *= d;
    // Without dimensions the product would be 1; returning 0 makes Run process no bytes.
    return operand.dimensions.empty() ? 0 : n;
  }

  std::vector<NnUlxBuffer*> model_buffers_;
  bool needs_ipu_;
};

}  // namespace

// The makers the test engines replace, restored by RemoveTestEngines.
OemEngineMaker& SavedMaker(int32_t oem_model) {
  static OemEngineMaker saved[2];
  static bool taken[2] = {false, false};
  const int i = oem_model == 2 ? 0 : 1;
  // The first call for a model captures its maker and later calls return that copy, so installing
  // twice does not save a test maker over the real one. The model must have a row, as the lookup
  // result is dereferenced directly.
  if (!taken[i]) {
    saved[i] = FindOemEngineRow(oem_model)->make;
    taken[i] = true;
  }
  return saved[i];
}

void InstallTestEngines() {
  for (OemEngineRow& row : oem_engine_table_internal::MutableRows()) {
    if (row.oem_model != 2 && row.oem_model != 10001) continue;
    // Called for its side effect: the maker has to be captured before the assignment below
    // replaces it.
    SavedMaker(row.oem_model);
    const bool needs_ipu = row.kind == OemEngineRow::kIpu;
    row.make = [needs_ipu](const Operation& operation,
                           const std::vector<NnUlxBuffer*>& model_buffers) {
      return std::make_unique<TestEngine>(operation, model_buffers, needs_ipu);
    };
  }
}

void RemoveTestEngines() {
  for (OemEngineRow& row : oem_engine_table_internal::MutableRows()) {
    if (row.oem_model == 2 || row.oem_model == 10001) row.make = SavedMaker(row.oem_model);
  }
}

}  // namespace testing
}  // namespace tessarel_nn
