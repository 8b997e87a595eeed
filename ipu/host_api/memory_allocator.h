// Memory allocators: the handle type of UlxGetMemoryAllocator / UlxDeleteMemoryAllocator and the
// session's own allocator. An allocator decides which kind of memory backs the device buffers made
// through it: heap (type 1), ION (type 2; type 3, the default, is taken as 2) or buffers on the far
// side of the coprocessor link (type 4, once the session has a command issuer).
#ifndef IPU_HOST_API_MEMORY_ALLOCATOR_H_
#define IPU_HOST_API_MEMORY_ALLOCATOR_H_

#include <memory>

#include "base/commandlineflags.h"
#include "ipu/host_api/device_buffer.h"
#include "ipu/host_api/ulx_api.h"

DECLARE_bool(ulx_force_malloc);

constexpr UlxMemoryAllocatorType ULX_MEMORY_ALLOCATOR_MALLOC = 1;
constexpr UlxMemoryAllocatorType ULX_MEMORY_ALLOCATOR_ION = 2;
constexpr UlxMemoryAllocatorType ULX_MEMORY_ALLOCATOR_DEFAULT = 3;
constexpr UlxMemoryAllocatorType ULX_MEMORY_ALLOCATOR_REMOTE = 4;

class UlxMemoryAllocator {
 public:
  UlxMemoryAllocator() = default;
  UlxMemoryAllocator(const UlxMemoryAllocator&) = delete;
  UlxMemoryAllocator& operator=(const UlxMemoryAllocator&) = delete;
  virtual ~UlxMemoryAllocator() = default;
  // Gives back what Initialize acquired: 0 on success.
  virtual int Deinitialize() = 0;
  // A new buffer with no memory yet, or null.
  virtual std::unique_ptr<ulx_internal::DeviceBuffer> CreateUnallocatedDeviceBuffer() = 0;
  // Acquires what the allocator needs: 0 on success, 1 on failure.
  virtual int Initialize(int ion_fd) = 0;
  // The resolved type (1, 2 or 4).
  virtual UlxMemoryAllocatorType type() const = 0;
};

// The session's allocator (of the default type), made on first use under a mutex of its own; null
// (with an ERROR line) when it cannot be made, so that the next call tries again.
UlxMemoryAllocator* UlxOskelGetMemoryAllocator();

#endif  // IPU_HOST_API_MEMORY_ALLOCATOR_H_
