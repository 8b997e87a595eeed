/*
 * Carries each link operation to the driver as one ioctl on an open device file. Open stores the
 * descriptor in fd_ and registers a service; the message, data and DMA operations then go through
 * Request, which loads fd_ afresh and turns a failed call into its negative errno. Close announces
 * the shutdown and puts fd_ back to -1, so requests need a successful Open first.
 */
#include "ipu/link/oskel_comm_pcie_ioctl.h"

#include <errno.h>
#include <fcntl.h>

#include "platform/device_files.h"

namespace oskel {

OskelCommPcieIoctlImpl::~OskelCommPcieIoctlImpl() { Close(); }

int OskelCommPcieIoctlImpl::Request(unsigned long request, void* arg) {
  const int result = platform::Ioctl(fd_.load(), request, arg);
  return result < 0 ? -errno : result;
}

int OskelCommPcieIoctlImpl::Open(const std::string& path, int32_t service_id) {
  const int fd = platform::Open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -errno;
  fd_.store(fd);
  const int result = Request(OSKEL_COMM_IOCTL_REGISTER,
                             reinterpret_cast<void*>(static_cast<intptr_t>(service_id)));
  if (result < 0) {
    // No shutdown is sent, since nothing was registered, and result already holds the errno before
    // the file is closed.
    fd_.store(-1);
    platform::Close(fd);
  }
  return result;
}

void OskelCommPcieIoctlImpl::Close() {
  const int fd = fd_.load();
  // Makes a second Close, or the destructor after Close, do nothing.
  if (fd < 0) return;
  platform::Ioctl(fd, OSKEL_COMM_IOCTL_SHUTDOWN, nullptr);
  // Reset before the file closes, so a request started later loads -1, not a number the system may
  // reuse.
  fd_.store(-1);
  platform::Close(fd);
}

int OskelCommPcieIoctlImpl::SendMessage(OskelCommMessageDesc* desc) {
  return Request(OSKEL_COMM_IOCTL_SEND_MESSAGE, desc);
}

int OskelCommPcieIoctlImpl::WriteData(OskelCommBufferDesc* desc) {
  return Request(OSKEL_COMM_IOCTL_WRITE_DATA, desc);
}

int OskelCommPcieIoctlImpl::SendDma(OskelCommBufferDesc* desc) {
  return Request(NeedsLongDmaRequest(*desc) ? OSKEL_COMM_IOCTL_SEND_DMA_LONG : OSKEL_COMM_IOCTL_SEND_DMA,
                 desc);
}

int OskelCommPcieIoctlImpl::WaitMessage(OskelCommMessageDesc* desc) {
  return Request(OSKEL_COMM_IOCTL_WAIT_MESSAGE, desc);
}

int OskelCommPcieIoctlImpl::ReadData(OskelCommBufferDesc* desc) {
  return Request(OSKEL_COMM_IOCTL_READ_DATA, desc);
}

int OskelCommPcieIoctlImpl::ReceiveDma(OskelCommBufferDesc* desc) {
  return Request(
      NeedsLongDmaRequest(*desc) ? OSKEL_COMM_IOCTL_RECEIVE_DMA_LONG : OSKEL_COMM_IOCTL_RECEIVE_DMA, desc);
}

}  // namespace oskel
