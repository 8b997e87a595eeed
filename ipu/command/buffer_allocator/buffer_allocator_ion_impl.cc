/*
 * Allocates ION memory and wraps it for the link. Create opens the client descriptor that Allocate
 * uses for its requests and the destructor closes. Allocate passes each new buffer descriptor to a
 * HardwareBuffer, then gives that to a BufferIon.
 */
#include "ipu/command/buffer_allocator/buffer_allocator_ion_impl.h"

#include <errno.h>

#include "base/logging.h"
#include "ipu/hal/ion/ion.h"
#include "platform/device_files.h"

namespace oskel {

std::unique_ptr<BufferAllocatorIon> BufferAllocatorIon::Create() {
  const int fd = ion_open();
  if (fd < 0) return nullptr;
  return std::unique_ptr<BufferAllocatorIon>(new BufferAllocatorIon(fd));
}

BufferAllocatorIon::~BufferAllocatorIon() {
  const int result = ion_close(ion_fd_);
  if (result != 0) {
    LOG(ERROR) << "BufferAllocatorIon destructor failed: " << "ion_close failed: "
               << base_logging::StrError(-result);
  }
}

std::unique_ptr<Buffer> BufferAllocatorIon::Allocate(uint32_t size, uint32_t alignment) {
  int buffer_fd = -1;
  const int result = ion_alloc_fd(ion_fd_, size, alignment, kHeapMask, kFlags, &buffer_fd);
  // Success without a usable descriptor counts as failure too; as ION gave no error code then,
  // EBADF is logged.
  if (result != 0 || buffer_fd < 0) {
    if (result == 0) {
      LOG(ERROR) << "AllocateBuffer failed: ion_alloc_fd failed: "
                 << base_logging::StrError(EBADF);
    } else {
      if (buffer_fd >= 0) platform::Close(buffer_fd);
      LOG(ERROR) << "AllocateBuffer failed: ion_alloc_fd failed: "
                 << base_logging::StrError(result < 0 ? -result : result);
    }
    return nullptr;
  }
  // The hardware buffer keeps a duplicate of the descriptor; this one is not needed any more.
  std::unique_ptr<HardwareBuffer> hardware_buffer = HardwareBuffer::Create(buffer_fd, size, 0);
  // Closed before the check below, so success and failure both release it.
  platform::Close(buffer_fd);
  if (hardware_buffer == nullptr || !hardware_buffer->IsValid()) {
    LOG(ERROR) << "AllocateBuffer failed: " << "HardwareBuffer::Create() failed";
    return nullptr;
  }
  // The tag must be the duplicate the hardware buffer keeps, since buffer_fd is already closed.
  hardware_buffer->SetId(hardware_buffer->GetIonFd());
  return std::make_unique<BufferIon>(std::move(hardware_buffer));
}

}  // namespace oskel
