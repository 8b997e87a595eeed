// Conversion between the NNAPI 1.0 model and request and the NN server protocol's messages, NNAPI
// memory pools made ready for DMA over the link, and the server's statuses mapped back to NNAPI.
#ifndef NN_DRIVER_TESSAREL_UTIL_H_
#define NN_DRIVER_TESSAREL_UTIL_H_

#include <android/hardware/neuralnetworks/1.0/types.h>
#include <android/hidl/memory/1.0/IMemory.h>

#include <cstdint>
#include <memory>

#include "ipu/link/comm.h"
#include "ml/netrund/proto/types.pb.h"

namespace tessarel_util {

namespace V1_0 = ::android::hardware::neuralnetworks::V1_0;

// One pool made ready for DMA. The buffer goes before the mapping it may point into.
struct HardwareBufferPool {
  HardwareBufferPool() = default;
  HardwareBufferPool(HardwareBufferPool&&) = default;
  HardwareBufferPool& operator=(HardwareBufferPool&& other) noexcept {
    buffer.reset();
    buffer = std::move(other.buffer);
    memory = std::move(other.memory);
    return *this;
  }
  ~HardwareBufferPool() { buffer.reset(); }

  std::unique_ptr<oskel::HardwareBuffer> buffer;
  // Keeps an "ashmem" mapping alive as long as the buffer; empty for "mmap_fd" pools.
  ::android::sp<::android::hidl::memory::V1_0::IMemory> memory;
};

// The OEM model number: the INT32 value that an OEM operation's first input holds in operandValues;
// -1 for any other operation, no inputs, a first input of another type or a value outside
// operandValues.
int32_t getOemModel(const V1_0::Model& model, const V1_0::Operation& operation);

// The model as the server takes it (the OEM model number out of each operation's inputs, lifetimes
// one up); the model has passed validation. A type or lifetime outside NNAPI 1.0 stops the process.
void convertHidlModel(const V1_0::Model& model, int64_t model_id, tessarel_nn::Model* out);
// The request as the server takes it, with the sorted distinct pools of its inputs and outputs.
void convertHidlRequest(const V1_0::Request& request, int64_t model_id, tessarel_nn::Request* out);

// Makes `memory` ("ashmem" or "mmap_fd") a link buffer; false after an ERROR log (tag
// "TESSAREL_NN_CONVERSION"), leaving no descriptor or mapping behind.
bool convertPoolToHardwareBuffer(const ::android::hardware::hidl_memory& memory, HardwareBufferPool* pool);

// 0 to 4 unchanged, anything else GENERAL_FAILURE.
V1_0::ErrorStatus convertProtoError(int32_t status);

}  // namespace tessarel_util

#endif  // NN_DRIVER_TESSAREL_UTIL_H_
