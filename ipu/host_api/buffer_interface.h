// Buffers of the host software in two places behind one interface (host memory, or memory known
// only by a handle on the far side of the coprocessor link), the factories that make them, and the
// transfers that copy bytes between a host buffer and a device buffer.
#ifndef IPU_HOST_API_BUFFER_INTERFACE_H_
#define IPU_HOST_API_BUFFER_INTERFACE_H_

#include <cstdint>
#include <memory>

#include "absl/time/time.h"

namespace ipu {

class BufferInterface {
 public:
  enum Type { HOST = 0, DEVICE = 1 };

  virtual ~BufferInterface() = default;
  // The far side's handle of a device buffer.
  virtual int GetId() = 0;
  // Size in bytes.
  virtual uint64_t GetSize() = 0;
  virtual Type GetType() = 0;
  // The memory of a host buffer.
  virtual void* GetData() = 0;
};

// One copy between two buffers, started when it was created.
class BufferTransferInterface {
 public:
  virtual ~BufferTransferInterface() = default;
  // True when the copy finished within `timeout`.
  virtual bool Wait(absl::Duration timeout) = 0;
  // True when the copy finished and succeeded.
  virtual bool Succeeded() = 0;
};

class BufferFactoryInterface {
 public:
  virtual ~BufferFactoryInterface() = default;
  // A new buffer of `size` bytes at `alignment`, or null.
  virtual std::unique_ptr<BufferInterface> CreateBuffer(BufferInterface::Type type,
                                                        uint64_t alignment, uint64_t size) = 0;
  // A buffer over the caller's `memory`, which stays the caller's.
  virtual std::unique_ptr<BufferInterface> WrapBuffer(BufferInterface::Type type, void* memory,
                                                      uint64_t size) = 0;
};

class BufferTransferFactoryInterface {
 public:
  virtual ~BufferTransferFactoryInterface() = default;
  // Starts copying `size` bytes from `src_buf` at `src_offset` to `dst_buf` at `dst_offset`; null
  // when the copy could not be started. Both buffers must outlive the transfer.
  virtual std::unique_ptr<BufferTransferInterface> CreateTransfer(BufferInterface* src_buf,
                                                                  uint64_t src_offset,
                                                                  BufferInterface* dst_buf,
                                                                  uint64_t dst_offset,
                                                                  uint64_t size) = 0;
};

}  // namespace ipu

#endif  // IPU_HOST_API_BUFFER_INTERFACE_H_
