// A device buffer whose memory the IPU uses lies on the far side of the coprocessor link, in the
// command processor: a local host buffer serves as the mapping, a far-side buffer of the same size
// holds the device's copy, and copies between them are command-queue transfers.
#ifndef IPU_HOST_API_DEVICE_BUFFER_REMOTE_H_
#define IPU_HOST_API_DEVICE_BUFFER_REMOTE_H_

#include <memory>
#include <string>

#include "ipu/host_api/buffer_interface.h"
#include "ipu/host_api/device_buffer.h"

namespace ulx_internal {

class DeviceBufferRemote : public DeviceBuffer {
 public:
  // The factories are the allocator's; they must outlive the buffer.
  DeviceBufferRemote(ipu::BufferFactoryInterface* buffer_factory,
                     ipu::BufferTransferFactoryInterface* transfer_factory)
      : DeviceBuffer(kRemote), buffer_factory_(buffer_factory), transfer_factory_(transfer_factory) {}
  // The transfer in flight, then the far-side buffer (freed there), then the host buffer.
  ~DeviceBufferRemote() override;

  int Allocate(uint64_t size, int32_t flags) override { return AllocateAligned(size, 1, 0, flags); }
  int AllocateAligned(uint64_t size, uint64_t alignment, int32_t heap, int32_t flags) override;
  int Map(uint64_t length, void** host_address) override;
  int MapWithOffset(uint64_t, int, int, uint64_t, void**) override { DeviceBufferUnimplemented(); }
  int Unmap(uint64_t, void**) override { return 0; }
  int BeginCpuAccess() override { return 0; }
  int EndCpuAccess() override { return 0; }
  int CopyDeviceToHost(UlxDevice* device, void* host_address) override;
  int CopyHostToDevice(const void* host_address, UlxDevice* device) override;
  int CopyHostToDeviceStart(const void* host_address, UlxDevice* device) override;
  int CopyHostToDeviceFinish(UlxDevice* device, absl::Duration timeout) override;
  int SyncCache() override { DeviceBufferUnimplemented(); }
  int GetShareFd(int32_t* share_fd) override;
  int BindSharedFd(int32_t) override { DeviceBufferUnimplemented(); }
  int CloseSharedFd(int32_t share_fd) override;
  std::string TypeName() const override { return "remote"; }

  // How long a device-to-host copy waits (10 s); tests shorten it.
  static absl::Duration device_to_host_timeout();
  static void SetDeviceToHostTimeoutForTesting(absl::Duration timeout);

 private:
  void* host_vaddr_ = nullptr;
  ipu::BufferFactoryInterface* buffer_factory_;
  ipu::BufferTransferFactoryInterface* transfer_factory_;
  std::unique_ptr<ipu::BufferInterface> host_buf_;
  std::unique_ptr<ipu::BufferInterface> device_buf_;
  std::unique_ptr<ipu::BufferTransferInterface> host_to_device_copy_;
};

}  // namespace ulx_internal

#endif  // IPU_HOST_API_DEVICE_BUFFER_REMOTE_H_
