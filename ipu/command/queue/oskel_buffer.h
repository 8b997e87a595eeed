// Remote buffers over the command queue: host buffers in local memory, device buffers that live in
// the command processor's memory and are known here only by a handle, and the transfers that copy
// bytes between the two with BUFFER_READ and BUFFER_WRITE commands.
#ifndef IPU_COMMAND_QUEUE_OSKEL_BUFFER_H_
#define IPU_COMMAND_QUEUE_OSKEL_BUFFER_H_

#include <cstdint>
#include <memory>

#include "ipu/command/queue/command_queue.h"
#include "ipu/host_api/buffer_interface.h"

namespace ipu {

class OskelBufferFactory;

// Host memory: owned (from posix_memalign, released with free) or the caller's.
class OskelHostBuffer : public BufferInterface {
 public:
  OskelHostBuffer(bool owns_memory, void* memory, uint64_t size);
  ~OskelHostBuffer() override;
  OskelHostBuffer(const OskelHostBuffer&) = delete;
  OskelHostBuffer& operator=(const OskelHostBuffer&) = delete;

  // A host buffer has no handle: stops the program.
  int GetId() override;
  uint64_t GetSize() override { return size_; }
  Type GetType() override { return HOST; }
  void* GetData() override { return memory_; }

 private:
  bool owns_memory_;
  void* memory_;
  uint64_t size_;
};

// A buffer of the command processor, from its BUFFER_ALLOC status until this object's destruction
// (BUFFER_FREE). The factory that made it must outlive it.
class OskelDeviceBuffer : public BufferInterface {
 public:
  OskelDeviceBuffer(int32_t handle, uint64_t size, OskelBufferFactory* factory);
  // Frees the remote buffer; waits for nothing.
  ~OskelDeviceBuffer() override;
  OskelDeviceBuffer(const OskelDeviceBuffer&) = delete;
  OskelDeviceBuffer& operator=(const OskelDeviceBuffer&) = delete;

  int GetId() override { return handle_; }
  uint64_t GetSize() override { return size_; }
  Type GetType() override { return DEVICE; }
  // A device buffer has no local memory: stops the program.
  void* GetData() override;

 private:
  int32_t handle_;
  uint64_t size_;
  OskelBufferFactory* factory_;
};

// A submitted BUFFER_READ or BUFFER_WRITE.
class OskelBufferTransfer : public BufferTransferInterface {
 public:
  explicit OskelBufferTransfer(std::unique_ptr<CommandInterface> command);
  OskelBufferTransfer(const OskelBufferTransfer&) = delete;
  OskelBufferTransfer& operator=(const OskelBufferTransfer&) = delete;

  // The command's Wait. When it gives up, a late status no longer writes the host memory.
  bool Wait(absl::Duration timeout) override;
  bool Succeeded() override;

 private:
  std::unique_ptr<CommandInterface> command_;
};

// Makes host and device buffers and transfers between them on one command queue, which it owns.
class OskelBufferFactory : public BufferFactoryInterface, public BufferTransferFactoryInterface {
 public:
  explicit OskelBufferFactory(std::unique_ptr<CommandQueueInterface> queue);
  OskelBufferFactory(const OskelBufferFactory&) = delete;
  OskelBufferFactory& operator=(const OskelBufferFactory&) = delete;

  // HOST: posix_memalign. DEVICE: BUFFER_ALLOC, waiting at most 10 seconds for its status.
  std::unique_ptr<BufferInterface> CreateBuffer(BufferInterface::Type type, uint64_t alignment,
                                                uint64_t size) override;
  // HOST only.
  std::unique_ptr<BufferInterface> WrapBuffer(BufferInterface::Type type, void* memory,
                                              uint64_t size) override;
  // Host to device or device to host; submits the command and a CTRL_FLUSH_STATUSES and flushes.
  std::unique_ptr<BufferTransferInterface> CreateTransfer(BufferInterface* src_buf,
                                                          uint64_t src_offset,
                                                          BufferInterface* dst_buf,
                                                          uint64_t dst_offset,
                                                          uint64_t size) override;

  // BUFFER_FREE of `handle`, submitted and flushed. A failure is logged, here when the flush is
  // refused, or on the issuer's thread when the command processor answers with an error.
  void FreeDeviceBuffer(int32_t handle);

 private:
  std::unique_ptr<CommandQueueInterface> queue_;
};

}  // namespace ipu

#endif  // IPU_COMMAND_QUEUE_OSKEL_BUFFER_H_
