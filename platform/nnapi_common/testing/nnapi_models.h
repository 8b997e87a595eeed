// Test support: building blocks of NNAPI models and pools.
#ifndef PLATFORM_NNAPI_COMMON_TESTING_NNAPI_MODELS_H_
#define PLATFORM_NNAPI_COMMON_TESTING_NNAPI_MODELS_H_

#include <android/hardware/neuralnetworks/1.0/types.h>
#include <android/hidl/memory/1.0/IMemory.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/hidl/native_handle.h"

namespace nnapi_testing {

namespace V1_0 = ::android::hardware::neuralnetworks::V1_0;

// An "ashmem" pool of `size` bytes over a memfd; the memory keeps its own duplicate. With `fd_out`,
// another duplicate for the caller (who closes it).
inline ::android::hardware::hidl_memory AshmemMemory(uint64_t size, int* fd_out = nullptr) {
  const int fd = memfd_create("pool", MFD_CLOEXEC);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return {};
  if (fd_out != nullptr) *fd_out = dup(fd);
  native_handle_t* handle = native_handle_create(1, 0);
  handle->data[0] = fd;
  ::android::hardware::hidl_memory memory("ashmem", handle, size);
  native_handle_close(handle);
  native_handle_delete(handle);
  return memory;
}

// An operand with one consumer, scale 0.5 and zero point 7.
inline V1_0::Operand MakeOperand(V1_0::OperandType type, std::vector<uint32_t> dims, V1_0::OperandLifeTime lifetime,
                                 V1_0::DataLocation location = {0, 0, 0}) {
  V1_0::Operand operand{};
  operand.type = type;
  operand.dimensions = dims;
  operand.numberOfConsumers = 1;
  operand.scale = 0.5f;
  operand.zeroPoint = 7;
  operand.lifetime = lifetime;
  operand.location = location;
  return operand;
}

inline V1_0::Operation OemOperation(std::vector<uint32_t> inputs, std::vector<uint32_t> outputs) {
  V1_0::Operation operation;
  operation.type = V1_0::OperationType::OEM_OPERATION;
  operation.inputs = inputs;
  operation.outputs = outputs;
  return operation;
}

// OEM operation: INT32 constant 3 at operandValues offset 8, a byte tensor input, a TENSOR_INT32
// constant in pool 0, an output.
inline V1_0::Model OemModel() {
  V1_0::Model model;
  model.operands = std::vector<V1_0::Operand>{
      MakeOperand(V1_0::OperandType::INT32, {}, V1_0::OperandLifeTime::CONSTANT_COPY, {0, 8, 4}),
      MakeOperand(V1_0::OperandType::TENSOR_OEM_BYTE, {16}, V1_0::OperandLifeTime::MODEL_INPUT),
      MakeOperand(V1_0::OperandType::TENSOR_INT32, {4}, V1_0::OperandLifeTime::CONSTANT_REFERENCE, {0, 16, 16}),
      MakeOperand(V1_0::OperandType::TENSOR_OEM_BYTE, {0}, V1_0::OperandLifeTime::MODEL_OUTPUT),
      MakeOperand(V1_0::OperandType::UINT32, {}, V1_0::OperandLifeTime::NO_VALUE)};
  model.operations = std::vector<V1_0::Operation>{OemOperation({0, 1, 2}, {3})};
  model.inputIndexes = std::vector<uint32_t>{1};
  model.outputIndexes = std::vector<uint32_t>{3};
  std::vector<uint8_t> values(12, 0xee);
  const int32_t three = 3;
  std::memcpy(values.data() + 8, &three, 4);
  model.operandValues = values;
  model.pools = std::vector<::android::hardware::hidl_memory>{AshmemMemory(64), AshmemMemory(128)};
  return model;
}

// The bytes of a tensor of `dims`.
inline uint32_t TensorBytes(const std::vector<uint32_t>& dims) {
  uint32_t n = 1;
  for (uint32_t d : dims) n *= d;
  return n;
}

// A model of one OEM operation as an application builds it: the OEM number as an INT32 constant,
// byte tensors of `shapes` (all but the last are the inputs, the last is the output) and `weights`
// as its pools (a pool that cannot be mapped here stays empty).
inline V1_0::Model OemByteModel(int32_t oem, const std::vector<std::vector<uint32_t>>& shapes,
                                const std::vector<std::vector<uint8_t>>& weights) {
  V1_0::Model model;
  std::vector<V1_0::Operand> operands = {
      MakeOperand(V1_0::OperandType::INT32, {}, V1_0::OperandLifeTime::CONSTANT_COPY, {0, 0, 4})};
  std::vector<uint32_t> inputs = {0}, input_indexes;
  for (size_t i = 0; i < shapes.size(); ++i) {
    const bool output = i + 1 == shapes.size();
    operands.push_back(MakeOperand(V1_0::OperandType::TENSOR_OEM_BYTE, shapes[i],
                                   output ? V1_0::OperandLifeTime::MODEL_OUTPUT : V1_0::OperandLifeTime::MODEL_INPUT));
    if (!output) {
      inputs.push_back(static_cast<uint32_t>(i + 1));
      input_indexes.push_back(static_cast<uint32_t>(i + 1));
    }
  }
  const uint32_t output_index = static_cast<uint32_t>(shapes.size());
  model.operands = operands;
  model.operations = std::vector<V1_0::Operation>{OemOperation(inputs, {output_index})};
  model.inputIndexes = input_indexes;
  model.outputIndexes = std::vector<uint32_t>{output_index};
  std::vector<uint8_t> values(4);
  std::memcpy(values.data(), &oem, 4);
  model.operandValues = values;
  std::vector<::android::hardware::hidl_memory> pools;
  for (const auto& w : weights) {
    pools.push_back(AshmemMemory(w.size()));
    ::android::sp<::android::hidl::memory::V1_0::IMemory> mapped = ::android::hardware::mapMemory(pools.back());
    // A pool that cannot be filled goes as an empty memory, which the device refuses.
    if (mapped == nullptr) {
      pools.back() = ::android::hardware::hidl_memory();
    } else {
      std::memcpy(mapped->getPointer(), w.data(), w.size());
    }
  }
  model.pools = pools;
  return model;
}

// A request for a model of OemByteModel: the small inputs at the start of pool 0, the last input
// (the data) at `data_offset` there, the output at the start of pool 1.
inline V1_0::Request OemByteRequest(const std::vector<std::vector<uint32_t>>& shapes, uint32_t data_offset) {
  V1_0::Request request;
  std::vector<V1_0::RequestArgument> args;
  for (size_t i = 0; i + 1 < shapes.size(); ++i) {
    const bool last = i + 2 == shapes.size();
    args.push_back({false, {0, last ? data_offset : 0u, TensorBytes(shapes[i])}, {}});
  }
  request.inputs = args;
  const uint32_t out_bytes = TensorBytes(shapes.back());
  request.outputs = std::vector<V1_0::RequestArgument>{{false, {1, 0, out_bytes}, {}}};
  request.pools = std::vector<::android::hardware::hidl_memory>{
      AshmemMemory(data_offset + TensorBytes(shapes[shapes.size() - 2])), AshmemMemory(out_bytes)};
  return request;
}

}  // namespace nnapi_testing

#endif  // PLATFORM_NNAPI_COMMON_TESTING_NNAPI_MODELS_H_
