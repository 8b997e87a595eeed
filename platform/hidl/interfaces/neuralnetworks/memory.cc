/*
 * Maps the memory behind an "ashmem" hidl_memory into this process and returns it as an IMemory
 * that owns the mapping, so a pointer from getPointer() is valid only while a reference to that
 * object is held.
 */
#include <android/hidl/memory/1.0/IMemory.h>

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <limits>

#include "platform/hidl/native_handle.h"

namespace android {
namespace hardware {
namespace {

class AshmemMapping : public hidl::memory::V1_0::IMemory {
 public:
  AshmemMapping(void* data, uint64_t size) : data_(data), size_(size) {}
  ~AshmemMapping() override { munmap(data_, static_cast<size_t>(size_)); }
  void update() override { std::atomic_thread_fence(std::memory_order_acquire); }
  void commit() override { std::atomic_thread_fence(std::memory_order_release); }
  void* getPointer() override { return data_; }
  uint64_t getSize() override { return size_; }

 private:
  void* data_;
  uint64_t size_;
};

}  // namespace

sp<hidl::memory::V1_0::IMemory> mapMemory(const hidl_memory& memory) {
  if (std::strcmp(memory.name().c_str(), "ashmem") != 0) return nullptr;
  const native_handle_t* handle = memory.handle();
  if (handle == nullptr || handle->numFds < 1 || handle->data[0] < 0) return nullptr;
  const uint64_t size = memory.size();
  // mmap rejects a zero length, and a size above size_t would be cut short by the casts.
  if (size == 0 || size > std::numeric_limits<size_t>::max()) return nullptr;
  // MAP_SHARED makes writes visible through other descriptors of the same memory; the mapping also
  // outlives the closing of this descriptor.
  void* data = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, handle->data[0], 0);
  if (data == MAP_FAILED) return nullptr;
  return new AshmemMapping(data, size);
}

}  // namespace hardware
}  // namespace android
