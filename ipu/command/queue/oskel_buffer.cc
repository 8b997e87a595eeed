/*
 * Every remote operation goes through one command queue, and a device buffer is no more than a
 * handle that the command processor gave out. Creating a device buffer blocks until the allocation
 * is answered or times out. A transfer is submitted, flushed and handed back while still pending,
 * so its caller waits and then asks for the outcome. Destroying a device buffer calls back into
 * the factory, which posts a free and does not wait for it.
 */
#include "ipu/command/queue/oskel_buffer.h"

#include <stdlib.h>

#include <utility>

#include "absl/numeric/int128.h"
#include "base/logging.h"

namespace ipu {
namespace {

// Limits the wait for an allocation only; a transfer waits as long as its caller asks.
constexpr absl::Duration kRemoteTimeout = absl::Seconds(10);

// Whether [offset, offset + length) lies within `size` bytes; never wraps.
bool RangeFits(uint64_t offset, uint64_t length, uint64_t size) {
  // The order matters: once offset <= size holds, size - offset cannot wrap. With size 16, offset
  // 8 and length 9 the second test is 9 <= 8 and fails; offset 16 with length 0 passes.
  return offset <= size && length <= size - offset;
}

}  // namespace

// The comparison form of a failed check, with the true sum of offset and size.
#define CHECK_RANGE_FITS(offset, length, buf, text)                                       \
  if (!RangeFits((offset), (length), (buf)->GetSize()))                                   \
  LOG(FATAL) << "Check failed: " text " (" << absl::uint128(offset) + (length) << " vs. " \
             << (buf)->GetSize() << ") "

// ---------------------------------------------------------------------------------------------
// OskelHostBuffer

OskelHostBuffer::OskelHostBuffer(bool owns_memory, void* memory, uint64_t size)
    : owns_memory_(owns_memory), memory_(memory), size_(size) {}

OskelHostBuffer::~OskelHostBuffer() {
  if (owns_memory_) free(memory_);
}

int OskelHostBuffer::GetId() { LOG(FATAL) << "Unimplemented code "; }

// ---------------------------------------------------------------------------------------------
// OskelDeviceBuffer

OskelDeviceBuffer::OskelDeviceBuffer(int32_t handle, uint64_t size, OskelBufferFactory* factory)
    : handle_(handle), size_(size), factory_(factory) {}

// Runs for any handle, also one that was passed in directly and not allocated by the factory.
OskelDeviceBuffer::~OskelDeviceBuffer() { factory_->FreeDeviceBuffer(handle_); }

void* OskelDeviceBuffer::GetData() { LOG(FATAL) << "Unimplemented code "; }

// ---------------------------------------------------------------------------------------------
// OskelBufferTransfer

OskelBufferTransfer::OskelBufferTransfer(std::unique_ptr<CommandInterface> command)
    : command_(std::move(command)) {}

bool OskelBufferTransfer::Wait(absl::Duration timeout) { return command_->Wait(timeout); }

// False also while no status has arrived, so it tells failure from pending only after Wait
// returned true.
bool OskelBufferTransfer::Succeeded() { return command_->GetStatus() == 0; }

// ---------------------------------------------------------------------------------------------
// OskelBufferFactory

OskelBufferFactory::OskelBufferFactory(std::unique_ptr<CommandQueueInterface> queue)
    : queue_(std::move(queue)) {}

std::unique_ptr<BufferInterface> OskelBufferFactory::CreateBuffer(BufferInterface::Type type,
                                                                  uint64_t alignment,
                                                                  uint64_t size) {
  if (type == BufferInterface::HOST) {
    void* memory = nullptr;
    // A power of two below a pointer's size (1: no alignment in particular) is met by a pointer's.
    const bool small_power = alignment != 0 && alignment < sizeof(void*) && (alignment & (alignment - 1)) == 0;
    // posix_memalign wants a power of two that is a multiple of the pointer size. With 8-byte
    // pointers an alignment of 4 is raised to 8, while 3 goes through unchanged and is refused
    // with an error.
    const int result = posix_memalign(&memory, small_power ? sizeof(void*) : alignment, size);
    if (result != 0) {
      LOG(ERROR) << "Failed to allocate host buffer. Error: " << result;
      return nullptr;
    }
    return std::make_unique<OskelHostBuffer>(true, memory, size);
  }
  CHECK(type == BufferInterface::DEVICE) << "Un{known,supported} buffer type: " << type;
  int32_t handle = 0;
  CommandPtr alloc = queue_->CreateBufferAlloc(size, alignment, &handle);
  // A timeout and a refusal both come back as false and end in the same null result.
  const bool allocated = SubmitAndWait(alloc.get(), kRemoteTimeout);
  alloc.reset();
  if (!allocated) {
    LOG(ERROR) << "Failed to allocate remote buffer.";
    return nullptr;
  }
  return std::make_unique<OskelDeviceBuffer>(handle, size, this);
}

std::unique_ptr<BufferInterface> OskelBufferFactory::WrapBuffer(BufferInterface::Type type,
                                                                void* memory, uint64_t size) {
  CHECK(type == BufferInterface::HOST);
  return std::make_unique<OskelHostBuffer>(false, memory, size);
}

std::unique_ptr<BufferTransferInterface> OskelBufferFactory::CreateTransfer(
    BufferInterface* src_buf, uint64_t src_offset, BufferInterface* dst_buf, uint64_t dst_offset,
    uint64_t size) {
  // Ranges are tested before types, and a bad one stops the program instead of returning null.
  CHECK_RANGE_FITS(src_offset, size, src_buf, "src_offset + size <= src_buf->GetSize()");
  CHECK_RANGE_FITS(dst_offset, size, dst_buf, "dst_offset + size <= dst_buf->GetSize()");
  CommandPtr command;
  if (src_buf->GetType() == BufferInterface::HOST) {
    CHECK(dst_buf->GetType() == BufferInterface::DEVICE)
        << "Un{known,supported} buffer type: " << dst_buf->GetType();
    // The host offset is applied to the pointer here; only the device offset travels in the
    // command.
    command = queue_->CreateBufferWrite(
        dst_buf->GetId(), dst_offset, static_cast<const uint8_t*>(src_buf->GetData()) + src_offset,
        size);
  } else {
    CHECK(src_buf->GetType() == BufferInterface::DEVICE)
        << "Un{known,supported} buffer type: " << src_buf->GetType();
    CHECK(dst_buf->GetType() == BufferInterface::HOST)
        << "Un{known,supported} buffer type: " << dst_buf->GetType();
    command = queue_->CreateBufferRead(
        src_buf->GetId(), src_offset, static_cast<uint8_t*>(dst_buf->GetData()) + dst_offset, size);
  }
  command->Submit();
  // Submitted after the transfer, so that this request to send statuses covers the transfer's own.
  CommandPtr flush = queue_->CreateCtrlFlushStatuses();
  flush->Submit();
  const bool flushed = queue_->Flush();
  flush.reset();
  // Returning here destroys the transfer's command too, which releases it.
  if (!flushed) return nullptr;
  return std::make_unique<OskelBufferTransfer>(std::move(command));
}

void OskelBufferFactory::FreeDeviceBuffer(int32_t handle) {
  CommandPtr free_command = queue_->CreateBufferFree(handle);
  // The handle is gone before the status arrives: the callback keeps only the handle's value.
  free_command->SetStatusCallback([handle](const CommandStatusMessage& status) {
    if (status.error() != CommandStatusMessage::ERROR_NONE) {
      LOG(ERROR) << "Failed to free remote buffer " << handle << ": error " << status.error();
    }
    return true;
  });
  // No CTRL_FLUSH_STATUSES follows, so the answer may come only with later traffic on the queue,
  // long after the command object is gone.
  if (!SubmitAndFlush(free_command.get())) {
    LOG(ERROR) << "Failed to free remote buffer " << handle << ": the queue could not be flushed.";
  }
}

}  // namespace ipu
