/*
 * Backs a device buffer with two blocks of equal size, one local and one across the link, and
 * moves bytes between them by whole-buffer transfers from offset 0 to offset 0. Allocation must
 * come first, as the mapping and copy calls stop the program without it. A host-to-device copy is
 * split: the start leaves its transfer in a member and the finish takes it out, so a buffer has at
 * most one pending. The device argument of the copies plays no part.
 */
#include "ipu/host_api/device_buffer_remote.h"

#include <atomic>
#include <utility>

#include "base/logging.h"

namespace ulx_internal {
namespace {

// Nanoseconds, 10,000,000,000 being 10 s. The value is shared by the remote buffers of the whole
// process, and being atomic it can change while another thread reads it.
std::atomic<int64_t> device_to_host_timeout_ns{10'000'000'000};

}  // namespace

absl::Duration DeviceBufferRemote::device_to_host_timeout() { return absl::Nanoseconds(device_to_host_timeout_ns.load()); }

void DeviceBufferRemote::SetDeviceToHostTimeoutForTesting(absl::Duration timeout) {
  device_to_host_timeout_ns.store(absl::ToInt64Nanoseconds(timeout));
}

DeviceBufferRemote::~DeviceBufferRemote() {
  host_to_device_copy_.reset();
  device_buf_.reset();
  host_buf_.reset();
}

// Both blocks are built in locals and moved into the members only once both exist, so a failure
// leaves the object unallocated and a later attempt still passes the CHECK.
int DeviceBufferRemote::AllocateAligned(uint64_t size, uint64_t alignment, int32_t /*heap*/, int32_t /*flags*/) {
  CHECK(!device_buf_);
  std::unique_ptr<ipu::BufferInterface> host = buffer_factory_->CreateBuffer(ipu::BufferInterface::HOST, alignment, size);
  if (host == nullptr || host->GetData() == nullptr) return -1;
  std::unique_ptr<ipu::BufferInterface> device =
      buffer_factory_->CreateBuffer(ipu::BufferInterface::DEVICE, alignment, size);
  if (device == nullptr) return -1;
  host_buf_ = std::move(host);
  device_buf_ = std::move(device);
  host_vaddr_ = host_buf_->GetData();
  size_bytes_ = size;
  return 0;
}

int DeviceBufferRemote::Map(uint64_t /*length*/, void** host_address) {
  CHECK(host_vaddr_ != nullptr);
  *host_address = host_vaddr_;
  return 0;
}

int DeviceBufferRemote::CopyDeviceToHost(UlxDevice* /*device*/, void* host_vaddr) {
  CHECK(device_buf_);
  // Declared before the transfer, so on every return the transfer is destroyed first and the
  // wrapped memory's object after it.
  std::unique_ptr<ipu::BufferInterface> wrapper;
  ipu::BufferInterface* target = host_buf_.get();
  if (host_vaddr != nullptr) {
    // Null is the way to ask for the own mapping; passing its address stops the program here,
    // while CopyHostToDeviceStart accepts it.
    CHECK(host_vaddr != host_vaddr_);
    wrapper = buffer_factory_->WrapBuffer(ipu::BufferInterface::HOST, host_vaddr, size_bytes_);
    target = wrapper.get();
  }
  std::unique_ptr<ipu::BufferTransferInterface> transfer =
      transfer_factory_->CreateTransfer(device_buf_.get(), 0, target, 0, size_bytes_);
  if (transfer == nullptr) {
    LOG(ERROR) << "Failed to start device-to-host copy.";
    return -1;
  }
  if (!transfer->Wait(device_to_host_timeout())) {
    LOG(ERROR) << "Device-to-host copy timed out.";
    return -1;
  }
  if (!transfer->Succeeded()) {
    LOG(ERROR) << "Device-to-host copy failed.";
    return -1;
  }
  return 0;
}

int DeviceBufferRemote::CopyHostToDevice(const void* /*host_address*/, UlxDevice* /*device*/) {
  CHECK(device_buf_);
  return 0;
}

int DeviceBufferRemote::CopyHostToDeviceStart(const void* host_address, UlxDevice* /*device*/) {
  CHECK(device_buf_);
  CHECK(!host_to_device_copy_);
  std::unique_ptr<ipu::BufferInterface> wrapper;
  ipu::BufferInterface* source = host_buf_.get();
  if (host_address != nullptr && host_address != host_vaddr_) {
    wrapper = buffer_factory_->WrapBuffer(ipu::BufferInterface::HOST, const_cast<void*>(host_address), size_bytes_);
    source = wrapper.get();
  }
  host_to_device_copy_ = transfer_factory_->CreateTransfer(source, 0, device_buf_.get(), 0, size_bytes_);
  if (host_to_device_copy_ == nullptr) {
    LOG(ERROR) << "Failed to start host-to-device copy.";
    return -1;
  }
  return 0;
}

int DeviceBufferRemote::CopyHostToDeviceFinish(UlxDevice* device, absl::Duration timeout) {
  CHECK(device_buf_);
  if (!host_to_device_copy_) {
    const int started = CopyHostToDeviceStart(nullptr, device);
    if (started != 0) return started;
  }
  // Taken out of the member before waiting, so after a timeout or failure too the next start
  // passes its CHECK.
  std::unique_ptr<ipu::BufferTransferInterface> transfer = std::move(host_to_device_copy_);
  if (!transfer->Wait(timeout)) {
    LOG(ERROR) << "Host-to-device copy timed out.";
    return -1;
  }
  if (!transfer->Succeeded()) {
    LOG(ERROR) << "Host-to-device copy failed.";
    return -1;
  }
  return 0;
}

int DeviceBufferRemote::GetShareFd(int32_t* share_fd) {
  CHECK(device_buf_);
  *share_fd = device_buf_->GetId();
  return 0;
}

int DeviceBufferRemote::CloseSharedFd(int32_t share_fd) {
  CHECK(device_buf_);
  // Nothing is closed: the identifier names the far-side buffer, which lives until the destructor.
  CHECK(share_fd == device_buf_->GetId());
  return 0;
}

}  // namespace ulx_internal
