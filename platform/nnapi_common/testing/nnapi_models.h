// Test support: building blocks of NNAPI models and pools.
#ifndef PLATFORM_NNAPI_COMMON_TESTING_NNAPI_MODELS_H_
#define PLATFORM_NNAPI_COMMON_TESTING_NNAPI_MODELS_H_

#include <android/hardware/neuralnetworks/1.0/types.h>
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

}  // namespace nnapi_testing

#endif  // PLATFORM_NNAPI_COMMON_TESTING_NNAPI_MODELS_H_
