// Buffers from the ION allocator ("/dev/ion"), wrapped as link hardware buffers.
//
// Each buffer holds its own ION descriptor (its tag is that descriptor), so buffers stay valid
// after the allocator that made them is gone; destroying a buffer closes its descriptor and so
// frees the memory.
#ifndef IPU_COMMAND_BUFFER_ALLOCATOR_BUFFER_ALLOCATOR_ION_IMPL_H_
#define IPU_COMMAND_BUFFER_ALLOCATOR_BUFFER_ALLOCATOR_ION_IMPL_H_

#include <cstdint>
#include <memory>

#include "ipu/command/buffer_allocator/buffer_allocator.h"

namespace oskel {

class BufferIon : public Buffer {
 public:
  explicit BufferIon(std::unique_ptr<HardwareBuffer> hardware_buffer)
      : hardware_buffer_(std::move(hardware_buffer)) {}
  int32_t GetId() const override { return hardware_buffer_->GetId(); }
  HardwareBuffer* GetHardwareBuffer() override { return hardware_buffer_.get(); }

 private:
  std::unique_ptr<HardwareBuffer> hardware_buffer_;
};

class BufferAllocatorIon : public BufferAllocator {
 public:
  // ION heap id 2 (the carveout heap of the coprocessor's kernel) and cached buffers.
  static constexpr unsigned int kHeapMask = 1u << 2;
  static constexpr unsigned int kFlags = 1;

  // Opens "/dev/ion"; null (after the ION library's error log) when it cannot be opened.
  static std::unique_ptr<BufferAllocatorIon> Create();
  // Closes the ION descriptor; buffers already handed out stay valid.
  ~BufferAllocatorIon() override;
  BufferAllocatorIon(const BufferAllocatorIon&) = delete;
  BufferAllocatorIon& operator=(const BufferAllocatorIon&) = delete;

  // Logs at ERROR and returns null when ION refuses the allocation or the hardware buffer cannot
  // be made; no descriptor stays open then.
  std::unique_ptr<Buffer> Allocate(uint32_t size, uint32_t alignment) override;

  int ion_fd() const { return ion_fd_; }

 private:
  explicit BufferAllocatorIon(int ion_fd) : ion_fd_(ion_fd) {}

  int ion_fd_;
};

}  // namespace oskel

#endif  // IPU_COMMAND_BUFFER_ALLOCATOR_BUFFER_ALLOCATOR_ION_IMPL_H_
