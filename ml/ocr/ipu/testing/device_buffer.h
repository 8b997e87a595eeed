// A device buffer of the default allocator for the IPU OCR operations' tests, freed with the object.
#ifndef ML_OCR_IPU_TESTING_DEVICE_BUFFER_H_
#define ML_OCR_IPU_TESTING_DEVICE_BUFFER_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/host_api/memory_allocator.h"
#include "ipu/host_api/ulx_api.h"

namespace ocr_ipu_testing {

// Owns an allocator and one buffer made from it, and moves bytes between host vectors and that
// buffer by locking it, copying and unlocking. MakeDeviceBuffer fills the fields and hands the
// object out in a unique_ptr; keep it there, since a copy would release the same handles twice.
struct DeviceBuffer {
  UlxMemoryAllocator* allocator = nullptr;
  UlxDeviceBufferHandle handle = nullptr;
  size_t size = 0;
  ~DeviceBuffer() {
    // The buffer goes before the allocator it was created from; the null checks cover an object
    // whose setup stopped halfway.
    if (handle != nullptr) UlxDeleteDeviceBuffer(handle);
    if (allocator != nullptr) UlxDeleteMemoryAllocator(allocator);
  }
  // `bytes` may be shorter than the buffer, leaving its tail as it was, but must not exceed
  // `size`.
  void Write(const std::vector<uint8_t>& bytes) {
    void* address = nullptr;
    ASSERT_EQ(UlxLockDeviceBuffer(handle, &address), ULX_SUCCESS);
    std::memcpy(address, bytes.data(), bytes.size());
    ASSERT_EQ(UlxUnlockDeviceBuffer(handle), ULX_SUCCESS);
  }
  std::vector<uint8_t> Read() const {
    void* address = nullptr;
    std::vector<uint8_t> bytes(size);
    EXPECT_EQ(UlxLockDeviceBuffer(handle, &address), ULX_SUCCESS);
    std::memcpy(bytes.data(), address, size);
    EXPECT_EQ(UlxUnlockDeviceBuffer(handle), ULX_SUCCESS);
    return bytes;
  }
};

// A buffer of `size` bytes, 64-byte aligned, from heap 0.
inline std::unique_ptr<DeviceBuffer> MakeDeviceBuffer(size_t size) {
  auto buffer = std::make_unique<DeviceBuffer>();
  buffer->size = size;
  EXPECT_EQ(UlxGetMemoryAllocator(ULX_MEMORY_ALLOCATOR_DEFAULT, &buffer->allocator), ULX_SUCCESS);
  EXPECT_EQ(UlxCreateDeviceBufferManaged(buffer->allocator, size, 64, 0, 0, &buffer->handle), ULX_SUCCESS);
  return buffer;
}

}  // namespace ocr_ipu_testing

#endif  // ML_OCR_IPU_TESTING_DEVICE_BUFFER_H_
