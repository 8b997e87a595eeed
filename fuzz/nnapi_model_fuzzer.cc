// An application's NNAPI model and request, built from the bytes: what validateModel and
// validateRequest accept must convert to the NN server messages without fault. Layout: a count byte
// for operands (at most 8), then per operand 15 bytes (type, lifetime, rank (at most 4) and four
// dimensions as bytes, then pool index, offset and length as 16-bit values, padding); a count byte for
// operations (at most 2), each an operation-type byte (0 = OEM) and input and output counts with that
// many operand bytes; input and output index lists (count byte, bytes); pool sizes (count byte, 16-bit
// sizes); then a request: argument lists for inputs and outputs (count byte, per argument no-value,
// pool, offset, length, rank and dimension bytes), pool sizes; the rest is operandValues.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ml/netrund/proto/types.pb.h"
#include "nn/driver/tessarel_util.h"
#include "platform/nnapi_common/nnapi_common.h"
#include "platform/nnapi_common/testing/nnapi_models.h"

namespace {

namespace V1_0 = ::android::hardware::neuralnetworks::V1_0;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Word() {
    const uint16_t low = Byte();
    return static_cast<uint16_t>(low | (Byte() << 8));
  }
  std::vector<uint8_t> Rest() { return std::vector<uint8_t>(data_ + (at_ < size_ ? at_ : size_), data_ + size_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

std::vector<uint32_t> Indexes(Reader& in, size_t most) {
  std::vector<uint32_t> list(in.Byte() % (most + 1));
  for (uint32_t& index : list) index = in.Byte() % 10;
  return list;
}

std::vector<::android::hardware::hidl_memory> Pools(Reader& in) {
  std::vector<::android::hardware::hidl_memory> pools(in.Byte() % 3);
  for (auto& pool : pools) pool = nnapi_testing::AshmemMemory(in.Word() % 4096 + 1);
  return pools;
}

std::vector<V1_0::RequestArgument> Arguments(Reader& in) {
  std::vector<V1_0::RequestArgument> arguments(in.Byte() % 3);
  for (auto& argument : arguments) {
    argument.hasNoValue = in.Byte() & 1;
    argument.location.poolIndex = in.Byte();
    argument.location.offset = in.Word();
    argument.location.length = in.Word();
    std::vector<uint32_t> dims(in.Byte() % 5);
    for (uint32_t& d : dims) d = in.Byte();
    argument.dimensions = dims;
  }
  return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int32_t kTypes[] = {0, 1, 2, 3, 4, 5, 10000, 10001, 6};
  Reader in(data, size);
  V1_0::Model model;
  std::vector<V1_0::Operand> operands(in.Byte() % 9);
  for (auto& operand : operands) {
    const auto type = static_cast<V1_0::OperandType>(kTypes[in.Byte() % 9]);
    const auto lifetime = static_cast<V1_0::OperandLifeTime>(in.Byte() % 7);
    std::vector<uint32_t> dims(in.Byte() % 5);
    for (int i = 0; i < 4; ++i) {
      const uint8_t d = in.Byte();
      if (static_cast<size_t>(i) < dims.size()) dims[i] = d;
    }
    V1_0::DataLocation location;
    location.poolIndex = in.Word();
    location.offset = in.Word();
    location.length = in.Word();
    operand = nnapi_testing::MakeOperand(type, dims, lifetime, location);
    in.Word();
  }
  model.operands = operands;
  std::vector<V1_0::Operation> operations(in.Byte() % 3);
  for (auto& operation : operations) {
    const uint8_t type = in.Byte();
    std::vector<uint32_t> inputs = Indexes(in, 4);
    operation = nnapi_testing::OemOperation(inputs, Indexes(in, 2));
    if (type != 0) operation.type = static_cast<V1_0::OperationType>(type % 30);
  }
  model.operations = operations;
  model.inputIndexes = Indexes(in, 3);
  model.outputIndexes = Indexes(in, 3);
  model.pools = Pools(in);
  V1_0::Request request;
  request.inputs = Arguments(in);
  request.outputs = Arguments(in);
  request.pools = Pools(in);
  model.operandValues = in.Rest();

  for (const auto& operation : operations) (void)tessarel_util::getOemModel(model, operation);
  if (!::android::nn::validateModel(model)) return 0;
  tessarel_nn::Model converted;
  tessarel_util::convertHidlModel(model, 1, &converted);
  if (!::android::nn::validateRequest(request, model)) return 0;
  tessarel_nn::Request converted_request;
  tessarel_util::convertHidlRequest(request, 1, &converted_request);
  return 0;
}
