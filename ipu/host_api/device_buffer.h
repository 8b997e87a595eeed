// The memory behind a device buffer handle: the implementation interface and its two kinds whose
// memory lies in this process's address space, where the local hardware abstraction reaches it —
// heap memory (DeviceBufferMalloc) and ION buffers mapped into the process (DeviceBufferIon). Both
// share the copy operations of OskelDeviceBuffer. Each kind keeps a process-wide count of its
// allocated bytes and reports every allocation and release to the profiler.
//
// Results are 0 (or positive) for success and a negative error number for failure. The handle
// (UlxDeviceBuffer) holds its mutex around every call.
#ifndef IPU_HOST_API_DEVICE_BUFFER_H_
#define IPU_HOST_API_DEVICE_BUFFER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/time/time.h"
#include "base/logging.h"
#include "ipu/host_api/ulx_api.h"

namespace ulx_internal {

// An operation a kind does not offer stops the program here.
[[noreturn]] inline void DeviceBufferUnimplemented() { LOG(FATAL) << "Unimplemented code "; abort(); }

class DeviceBuffer {
 public:
  enum Kind : int32_t { kHeap = 0, kIon = 1, kRemote = 2 };

  explicit DeviceBuffer(int32_t kind) : kind_(kind) {}
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  // Frees the memory and everything the implementation holds.
  virtual ~DeviceBuffer() = default;

  // Allocates with the kind's own default alignment and heap.
  virtual int Allocate(uint64_t size, int32_t flags) = 0;
  // `heap` and `flags` mean something only to ION buffers.
  virtual int AllocateAligned(uint64_t size, uint64_t alignment, int32_t heap, int32_t flags) = 0;
  virtual uint64_t size_bytes() const { return size_bytes_; }
  // Maps the whole buffer for reading and writing, or gives the existing mapping.
  virtual int Map(uint64_t length, void** host_address) = 0;
  // Maps a part of the buffer with the given protection (the mapping is not kept).
  virtual int MapWithOffset(uint64_t length, int protection, int flags, uint64_t offset, void** host_address) = 0;
  // Removes a mapping made by Map and clears the address.
  virtual int Unmap(uint64_t length, void** host_address) = 0;
  // The host takes the buffer (lock) and gives it back (unlock).
  virtual int BeginCpuAccess() = 0;
  virtual int EndCpuAccess() = 0;
  // The device's contents into `host_address`, or into the buffer's own mapping when it is null.
  virtual int CopyDeviceToHost(UlxDevice* device, void* host_address) = 0;
  // A synchronous copy of host contents to the device.
  virtual int CopyHostToDevice(const void* host_address, UlxDevice* device) = 0;
  // Starts a host-to-device copy from `host_address`, or from the own mapping when it is null or it.
  virtual int CopyHostToDeviceStart(const void* host_address, UlxDevice* device) = 0;
  // Completes the started copy (one from the own mapping when none was started).
  virtual int CopyHostToDeviceFinish(UlxDevice* device, absl::Duration timeout) = 0;
  virtual int SyncCache() = 0;
  // The descriptor (or identifier) by which the buffer is shared.
  virtual int GetShareFd(int32_t* share_fd) = 0;
  // Makes the buffer use memory shared by another party.
  virtual int BindSharedFd(int32_t share_fd) = 0;
  // Gives back the descriptor from GetShareFd.
  virtual int CloseSharedFd(int32_t share_fd) = 0;
  // "ion", "malloc" or "remote".
  virtual std::string TypeName() const = 0;

  int32_t kind() const { return kind_; }

 protected:
  int32_t kind_;
  uint64_t size_bytes_ = 0;
};

// The copy operations of the kinds whose memory this process maps; the device's hardware
// abstraction moves the bytes.
class OskelDeviceBuffer : public DeviceBuffer {
 public:
  using DeviceBuffer::DeviceBuffer;

  int CopyDeviceToHost(UlxDevice* device, void* host_address) override;
  int CopyHostToDevice(const void* host_address, UlxDevice* device) override;
  int CopyHostToDeviceStart(const void* host_address, UlxDevice* device) override;
  int CopyHostToDeviceFinish(UlxDevice* device, absl::Duration timeout) override;

 private:
  // Copies from `host_address` (the mapping when null) into the mapping and has the HAL take the
  // mapping to the device.
  int WriteHostToDevice(const void* host_address, UlxDevice* device);
};

class DeviceBufferMalloc : public OskelDeviceBuffer {
 public:
  DeviceBufferMalloc() : OskelDeviceBuffer(kHeap) {}
  ~DeviceBufferMalloc() override;

  int Allocate(uint64_t size, int32_t flags) override;
  int AllocateAligned(uint64_t size, uint64_t alignment, int32_t heap, int32_t flags) override;
  int Map(uint64_t length, void** host_address) override;
  int MapWithOffset(uint64_t, int, int, uint64_t, void**) override { DeviceBufferUnimplemented(); }
  int Unmap(uint64_t, void**) override { return 0; }
  int BeginCpuAccess() override { return 0; }
  int EndCpuAccess() override { return 0; }
  int SyncCache() override { DeviceBufferUnimplemented(); }
  int GetShareFd(int32_t*) override { return -1; }  // heap memory cannot be shared
  int BindSharedFd(int32_t) override { DeviceBufferUnimplemented(); }
  int CloseSharedFd(int32_t) override { return -1; }
  std::string TypeName() const override { return "malloc"; }

  // The heap bytes in use by all heap buffers of the process.
  static uint64_t current_allocation_bytes();

 private:
  void Record(void* memory, uint64_t size);

  void* host_vaddr_ = nullptr;
};

class DeviceBufferIon : public OskelDeviceBuffer {
 public:
  // `ion_fd` is the allocator's descriptor of the ION device; it stays the allocator's.
  explicit DeviceBufferIon(int32_t ion_fd) : OskelDeviceBuffer(kIon), ion_fd_(ion_fd) {}
  ~DeviceBufferIon() override;

  int Allocate(uint64_t size, int32_t flags) override;
  int AllocateAligned(uint64_t size, uint64_t alignment, int32_t heap, int32_t flags) override;
  int Map(uint64_t length, void** host_address) override;
  int MapWithOffset(uint64_t length, int protection, int flags, uint64_t offset, void** host_address) override;
  int Unmap(uint64_t length, void** host_address) override;
  int BeginCpuAccess() override { return 0; }
  int EndCpuAccess() override;
  int SyncCache() override;
  int GetShareFd(int32_t* share_fd) override;
  int BindSharedFd(int32_t share_fd) override;
  int CloseSharedFd(int32_t share_fd) override;
  std::string TypeName() const override { return "ion"; }

  // The ION bytes in use by all ION buffers of the process.
  static uint64_t current_allocation_bytes();
  // The heap-id mask of a mask by heap type (bit n: heaps of type n), from the process's heap query
  // (made once, on the descriptor of the first caller).
  static uint32_t HeapIdMask(int32_t ion_fd, uint32_t heap_type_mask);

  int32_t flags() const { return flags_; }
  int32_t handle() const { return handle_; }
  int32_t buffer_fd() const { return buffer_fd_; }

 private:
  int32_t ion_fd_;
  int32_t flags_ = 0;     // bit 0 cached, bit 1 cache needs explicit synchronisation
  int32_t handle_ = 0;    // legacy import handle (0: none)
  int32_t buffer_fd_ = -1;
  void* mapping_ = nullptr;
  bool counted_ = false;       // allocated (or bound): counted in the ION bytes
  bool fd_closed_ = false;     // buffer_fd_ was closed through CloseSharedFd
};

// The guarded copy: `size` bytes from `src` + `src_offset` to `dest` + `dest_offset`. Both must be
// set; the same buffer on both sides needs equal offsets and copies nothing; otherwise the two
// ranges must not overlap. Every breach stops the program.
void GuardedCopy(uint64_t size, const void* src, uint64_t src_offset, void* dest, uint64_t dest_offset);

}  // namespace ulx_internal

#endif  // IPU_HOST_API_DEVICE_BUFFER_H_
