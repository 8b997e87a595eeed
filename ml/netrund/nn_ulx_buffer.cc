/*
 * Ties host-API device buffers to C++ object lifetimes: the factory obtains an allocator, Allocate
 * makes a handle from it, and the returned buffer object deletes that handle when destroyed.
 * Failed create, share, lock and unlock calls turn into null, -1 or false with an ERROR line
 * carrying the code, while a missing allocator gives a null factory and no line.
 */
#include "ml/netrund/nn_ulx_buffer.h"

#include "base/logging.h"
#include "ipu/host_api/memory_allocator.h"

namespace tessarel_nn {

NnUlxBufferImpl::~NnUlxBufferImpl() { UlxDeleteDeviceBuffer(handle_); }

int32_t NnUlxBufferImpl::GetIonFd() {
  int32_t fd = -1;
  const UlxError result = UlxShareDeviceBuffer(handle_, &fd);
  if (result != ULX_SUCCESS) {
    LOG(ERROR) << "Could not get ion fd, error " << result;
    return -1;
  }
  return fd;
}

void* NnUlxBufferImpl::Lock() {
  void* address = nullptr;
  const UlxError result = UlxLockDeviceBuffer(handle_, &address);
  if (result != ULX_SUCCESS) {
    LOG(ERROR) << "Could not lock buffer, error " << result;
    return nullptr;
  }
  return address;
}

bool NnUlxBufferImpl::Unlock() {
  const UlxError result = UlxUnlockDeviceBuffer(handle_);
  if (result != ULX_SUCCESS) {
    LOG(ERROR) << "Could not unlock buffer, error " << result;
    return false;
  }
  return true;
}

}  // namespace tessarel_nn

std::unique_ptr<NnUlxBufferFactory> NnUlxBufferFactory::Create() {
  std::unique_ptr<NnUlxBufferFactory> factory(new NnUlxBufferFactory());
  if (UlxGetMemoryAllocator(ULX_MEMORY_ALLOCATOR_DEFAULT, &factory->allocator_) != ULX_SUCCESS) {
    // The half-made factory is destroyed on this return, and a null allocator keeps its destructor
    // from deleting whatever the failed call stored.
    factory->allocator_ = nullptr;
    return nullptr;
  }
  return factory;
}

NnUlxBufferFactory::~NnUlxBufferFactory() {
  if (allocator_ != nullptr) UlxDeleteMemoryAllocator(allocator_);
}

std::unique_ptr<tessarel_nn::NnUlxBuffer> NnUlxBufferFactory::Allocate(uint64_t size_bytes) {
  UlxDeviceBufferHandle handle = nullptr;
  const UlxError result =
      UlxCreateDeviceBufferManaged(allocator_, size_bytes, kUlxDefaultDeviceBufferAlignment,
                                   kUlxDefaultDeviceBufferHeap, /*flags=*/0, &handle);
  if (result != ULX_SUCCESS) {
    // If the failed call still set a handle, no buffer object exists to own it, so it has to be
    // deleted here.
    if (handle != nullptr) UlxDeleteDeviceBuffer(handle);
    LOG(ERROR) << "Could not allocate buffer, error " << result;
    return nullptr;
  }
  // The handle now belongs to the buffer object.
  return std::make_unique<tessarel_nn::NnUlxBufferImpl>(handle, size_bytes);
}
