// Hardware buffers: a region of a dma-buf (ION) descriptor, or heap memory.
#ifndef IPU_LINK_HARDWARE_BUFFER_IMPL_H_
#define IPU_LINK_HARDWARE_BUFFER_IMPL_H_

#include <cstdint>

#include "ipu/link/comm.h"

namespace oskel {

class HardwareBufferImpl : public HardwareBuffer {
 public:
  // `size` bytes of heap memory, owned by the buffer. When they cannot be allocated the buffer is
  // empty and not valid.
  HardwareBufferImpl(uint64_t size, int32_t id);
  // A view of `size` bytes at `address`, which stay the caller's; null `address` makes an invalid buffer.
  HardwareBufferImpl(void* address, uint64_t size, int32_t id);
  // A region of the dma-buf descriptor `fd`, which the buffer takes over and closes: `size` bytes in
  // lines of `width` bytes, `stride` bytes apart, starting `offset` bytes in. A negative `fd` makes an
  // invalid buffer.
  HardwareBufferImpl(int fd, uint64_t offset, uint64_t size, uint64_t width, uint64_t stride,
                     int32_t id);
  ~HardwareBufferImpl() override;
  HardwareBufferImpl(const HardwareBufferImpl&) = delete;
  HardwareBufferImpl& operator=(const HardwareBufferImpl&) = delete;

  bool IsValid() const override;
  bool IsIonBuffer() const override;
  void* GetBufferMutable() override { return buffer_; }
  const void* GetBuffer() const override { return buffer_; }
  int GetIonFd() const override { return ion_fd_; }
  uint64_t GetOffset() const override { return offset_; }
  uint64_t GetWidth() const override { return width_; }
  uint64_t GetStride() const override { return stride_; }
  uint64_t GetSize() const override { return size_; }
  int32_t GetId() const override { return id_; }
  void SetId(int32_t id) override { id_ = id; }

 private:
  void* buffer_ = nullptr;
  int ion_fd_ = -1;
  uint64_t offset_ = 0;
  uint64_t size_ = 0;
  uint64_t width_ = 0;
  uint64_t stride_ = 0;
  int32_t id_ = 0;
  bool owns_memory_ = false;
};

}  // namespace oskel

#endif  // IPU_LINK_HARDWARE_BUFFER_IMPL_H_
