/*
 * Makes, hands out and tears down the allocators that device buffers come from.
 * UlxGetMemoryAllocator settles the type and runs Initialize, and CreateUnallocatedDeviceBuffer
 * later branches on that same type, so callers receive an allocator only once its resources are in
 * place. UlxDeleteMemoryAllocator runs Deinitialize before the delete, because the destructor does
 * not close the ION descriptor. UlxOskelGetMemoryAllocator keeps one default allocator in the
 * session and returns it on later calls.
 */
#include "ipu/host_api/memory_allocator.h"

#include <utility>

#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"
#include "base/logging.h"
#include "ipu/command/queue/command_queue.h"
#include "ipu/command/queue/oskel_buffer.h"
#include "ipu/hal/ion/ion.h"
#include "ipu/host_api/device_buffer_remote.h"
#include "ipu/host_api/session.h"

DEFINE_bool(ulx_force_malloc, false, "Force Ion allocations to be made from the malloc heap");

namespace {

class UlxOskelMemoryAllocator : public UlxMemoryAllocator {
 public:
  explicit UlxOskelMemoryAllocator(UlxMemoryAllocatorType type) : allocator_type_(type) {}
  ~UlxOskelMemoryAllocator() override = default;  // the factory takes its command queue with it

  int Deinitialize() override {
    if (ion_fd_ < 0) return 0;
    CHECK(ULX_MEMORY_ALLOCATOR_ION == allocator_type_);
    // On failure the descriptor is kept and UlxDeleteMemoryAllocator skips the delete, so the
    // allocator still exists and the call can be repeated.
    if (ion_close(ion_fd_) != 0) return 1;
    ion_fd_ = -1;
    return 0;
  }

  std::unique_ptr<ulx_internal::DeviceBuffer> CreateUnallocatedDeviceBuffer() override {
    if (allocator_type_ == ULX_MEMORY_ALLOCATOR_REMOTE) {
      return std::make_unique<ulx_internal::DeviceBufferRemote>(buffer_factory_, transfer_factory_);
    }
    if (allocator_type_ == ULX_MEMORY_ALLOCATOR_MALLOC) return std::make_unique<ulx_internal::DeviceBufferMalloc>();
    CHECK(ULX_MEMORY_ALLOCATOR_ION == allocator_type_);
    CHECK(ion_fd_ >= 0);
    return std::make_unique<ulx_internal::DeviceBufferIon>(ion_fd_);
  }

  int Initialize(int ion_fd) override {
    if (allocator_type_ == ULX_MEMORY_ALLOCATOR_ION) {
      // A descriptor passed in is adopted: Deinitialize closes it just like one opened here.
      ion_fd_ = ion_fd;
      if (ion_fd_ < 0) ion_fd_ = ion_open();
      if (ion_fd_ < 0) return 1;
    } else if (allocator_type_ == ULX_MEMORY_ALLOCATOR_REMOTE) {
      // Without an installed issuer there is no transport: a failure, not a broken invariant.
      UlxSession* session = UlxSession::Get();
      if (!session->has_issuer()) return 1;
      std::unique_ptr<ipu::CommandQueueInterface> queue = ipu::CreateCommandQueue(session->issuer());
      if (queue == nullptr) return 1;
      factory_owner_ = std::make_unique<ipu::OskelBufferFactory>(std::move(queue));
      // Both raw pointers view the one factory owned by factory_owner_, through its two
      // interfaces.
      buffer_factory_ = factory_owner_.get();
      transfer_factory_ = factory_owner_.get();
    }
    return 0;
  }

  UlxMemoryAllocatorType type() const override { return allocator_type_; }

 private:
  UlxMemoryAllocatorType allocator_type_;
  int32_t ion_fd_ = -1;
  ipu::BufferFactoryInterface* buffer_factory_ = nullptr;
  ipu::BufferTransferFactoryInterface* transfer_factory_ = nullptr;
  std::unique_ptr<ipu::OskelBufferFactory> factory_owner_;
};

ABSL_CONST_INIT absl::Mutex session_allocator_mutex(absl::kConstInit);

}  // namespace

UlxError UlxGetMemoryAllocator(UlxMemoryAllocatorType type, UlxMemoryAllocator** allocator) {
  if (type == ULX_MEMORY_ALLOCATOR_DEFAULT) type = ULX_MEMORY_ALLOCATOR_ION;
  // Applied before the range check, so the flag overrides even an unknown type.
  if (FLAGS_ulx_force_malloc) {
    VLOG(1) << "Memory allocator forced to malloc";
    type = ULX_MEMORY_ALLOCATOR_MALLOC;
  }
  VLOG(1) << "Memory Allocator type: " << type;
  if (type != ULX_MEMORY_ALLOCATOR_MALLOC && type != ULX_MEMORY_ALLOCATOR_ION && type != ULX_MEMORY_ALLOCATOR_REMOTE) {
    return ULX_INVALID_ARGUMENT;
  }
  auto made = std::make_unique<UlxOskelMemoryAllocator>(type);
  const int result = made->Initialize(-1);
  // The failed allocator is freed by its unique_ptr, and the caller's pointer stays untouched.
  if (result != 0) return static_cast<UlxError>(result);
  *allocator = made.release();
  return ULX_SUCCESS;
}

UlxError UlxDeleteMemoryAllocator(UlxMemoryAllocator* allocator) {
  const int result = allocator->Deinitialize();
  if (result != 0) return static_cast<UlxError>(result);
  delete allocator;
  return ULX_SUCCESS;
}

UlxMemoryAllocator* UlxOskelGetMemoryAllocator() {
  // Held from the test to the store, so two first callers cannot each make an allocator.
  absl::MutexLock lock(&session_allocator_mutex);
  UlxSession* session = UlxSession::Get();
  if (session->mem_allocator() == nullptr) {
    UlxMemoryAllocator* allocator = nullptr;
    if (UlxGetMemoryAllocator(ULX_MEMORY_ALLOCATOR_DEFAULT, &allocator) != ULX_SUCCESS) {
      LOG(ERROR) << "UlxOskelGetMemoryAllocator failed to create" << " memory allocator";
      return nullptr;
    }
    session->set_mem_allocator(allocator);
  }
  return session->mem_allocator();
}
