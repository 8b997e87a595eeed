// The NN server's device buffers: every model and request pool lives in one host-API device buffer,
// filled by DMA through its ION fd, mapped for the CPU operations and handed unchanged to the IPU
// operations. One factory per prepared model.
#ifndef ML_NETRUND_NN_ULX_BUFFER_H_
#define ML_NETRUND_NN_ULX_BUFFER_H_

#include <cstdint>
#include <memory>

#include "ipu/host_api/ulx_api.h"

namespace tessarel_nn {

class NnUlxBuffer {
 public:
  // Releases the device buffer.
  virtual ~NnUlxBuffer() = default;
  virtual UlxDeviceBufferHandle GetDeviceBuffer() = 0;
  // The buffer's shareable ION fd, owned by the buffer (the same on every call); -1 on failure.
  virtual int32_t GetIonFd() = 0;
  // The CPU address of the first byte, or null.
  virtual void* Lock() = 0;
  virtual bool Unlock() = 0;
  // The size asked for at allocation.
  virtual uint64_t GetSizeBytes() = 0;
};

class NnUlxBufferImpl : public NnUlxBuffer {
 public:
  NnUlxBufferImpl(UlxDeviceBufferHandle handle, uint64_t size_bytes)
      : handle_(handle), size_bytes_(size_bytes) {}
  NnUlxBufferImpl(const NnUlxBufferImpl&) = delete;
  NnUlxBufferImpl& operator=(const NnUlxBufferImpl&) = delete;
  ~NnUlxBufferImpl() override;

  UlxDeviceBufferHandle GetDeviceBuffer() override { return handle_; }
  int32_t GetIonFd() override;
  void* Lock() override;
  bool Unlock() override;
  uint64_t GetSizeBytes() override { return size_bytes_; }

 private:
  UlxDeviceBufferHandle handle_;
  uint64_t size_bytes_;
};

}  // namespace tessarel_nn

class NnUlxBufferFactory {
 public:
  // A factory on the host API's default (ION) memory allocator; null when there is none.
  static std::unique_ptr<NnUlxBufferFactory> Create();
  NnUlxBufferFactory(const NnUlxBufferFactory&) = delete;
  NnUlxBufferFactory& operator=(const NnUlxBufferFactory&) = delete;
  ~NnUlxBufferFactory();

  // A device buffer of `size_bytes` (alignment 64, heap 0, flags 0), or null with an ERROR line.
  std::unique_ptr<tessarel_nn::NnUlxBuffer> Allocate(uint64_t size_bytes);

 private:
  NnUlxBufferFactory() = default;

  UlxMemoryAllocator* allocator_ = nullptr;
};

#endif  // ML_NETRUND_NN_ULX_BUFFER_H_
