// Buffers of the command processor: memory that IPU DMA can reach and that travels over the link.
#ifndef IPU_COMMAND_BUFFER_ALLOCATOR_BUFFER_ALLOCATOR_H_
#define IPU_COMMAND_BUFFER_ALLOCATOR_BUFFER_ALLOCATOR_H_

#include <cstdint>
#include <memory>

#include "ipu/link/comm.h"

namespace oskel {

class Buffer {
 public:
  virtual ~Buffer() = default;
  // The integer tag of the underlying hardware buffer.
  virtual int32_t GetId() const = 0;
  // The underlying hardware buffer; it stays owned by the buffer.
  virtual HardwareBuffer* GetHardwareBuffer() = 0;
};

class BufferAllocator {
 public:
  virtual ~BufferAllocator() = default;
  // A new buffer of `size` bytes aligned to `alignment` bytes, or null.
  virtual std::unique_ptr<Buffer> Allocate(uint32_t size, uint32_t alignment) = 0;
};

}  // namespace oskel

#endif  // IPU_COMMAND_BUFFER_ALLOCATOR_BUFFER_ALLOCATOR_H_
