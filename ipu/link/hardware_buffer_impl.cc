/*
 * Puts three kinds of memory behind one buffer type: heap memory it allocates and frees, memory of
 * the caller it only points to, and a file descriptor it closes. The constructors record the kind
 * in buffer_, owns_memory_ and ion_fd_, and the destructor goes by these. A failed allocation or a
 * null address leaves a buffer that IsValid rejects.
 */
#include "ipu/link/hardware_buffer_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>

#include "base/logging.h"
#include "platform/device_files.h"

namespace oskel {

HardwareBufferImpl::HardwareBufferImpl(uint64_t size, int32_t id) : id_(id) {
  buffer_ = size != 0 ? malloc(size) : nullptr;
  if (buffer_ == nullptr) {
    if (size != 0) LOG(ERROR) << "Could not allocate HardwareBuffer, size " << size;
    return;
  }
  size_ = size;
  owns_memory_ = true;
}

HardwareBufferImpl::HardwareBufferImpl(void* address, uint64_t size, int32_t id)
    : buffer_(address), size_(address != nullptr ? size : 0), width_(size_), stride_(size_), id_(id) {}

HardwareBufferImpl::HardwareBufferImpl(int fd, uint64_t offset, uint64_t size, uint64_t width,
                                       uint64_t stride, int32_t id)
    : ion_fd_(fd), offset_(offset), size_(size), width_(width), stride_(stride), id_(id) {}

HardwareBufferImpl::~HardwareBufferImpl() {
  if (owns_memory_) free(buffer_);
  if (ion_fd_ >= 0) platform::Close(ion_fd_);
}

bool HardwareBufferImpl::IsValid() const { return size_ != 0 && (ion_fd_ >= 0 || buffer_ != nullptr); }

bool HardwareBufferImpl::IsIonBuffer() const { return ion_fd_ >= 0 && buffer_ == nullptr; }

std::unique_ptr<HardwareBuffer> HardwareBuffer::Create(int ion_fd, uint64_t size, int32_t id) {
  CHECK(ion_fd >= 0) << "Create" << ": ion_fd >= 0 should be true!";
  // The buffer closes this duplicate; the caller keeps its own descriptor.
  const int fd = fcntl(ion_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    // Saved first, as logging may change errno.
    const int error = errno;
    LOG(ERROR) << "dup fails, errno " << error;
  }
  return std::make_unique<HardwareBufferImpl>(fd, 0, size, size, size, id);
}

std::unique_ptr<HardwareBuffer> HardwareBuffer::Create(void* address, uint64_t size, int32_t id) {
  return std::make_unique<HardwareBufferImpl>(address, size, id);
}

}  // namespace oskel
