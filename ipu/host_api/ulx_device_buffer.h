// The device buffer handle (UlxDeviceBufferHandle): the memory of a device buffer (an implementation
// chosen by the memory allocator) with what the rest of the host API relies on — creation with
// logging and registration in the session, one cached host mapping recorded in a process-wide map,
// the lock flag jobs check, one cached shareable descriptor, the host-to-device copy state with the
// device a pending copy belongs to, residency flags, and diagnostics.
//
// Every operation holds the buffer's mutex for its whole duration (DebugString and the map removal of
// UlxDeleteDeviceBuffer excepted). The map of mapped buffers has a mutex of its own, always taken
// after a buffer's, never before.
#ifndef IPU_HOST_API_ULX_DEVICE_BUFFER_H_
#define IPU_HOST_API_ULX_DEVICE_BUFFER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/commandlineflags.h"
#include "ipu/host_api/device_buffer.h"
#include "ipu/host_api/ulx_api.h"

DECLARE_bool(ion_device_buffer_hack);

class UlxDeviceBuffer {
 public:
  enum class CopyState : int32_t { kIdle = 0, kActive = 1 };

  UlxDeviceBuffer() = default;
  UlxDeviceBuffer(const UlxDeviceBuffer&) = delete;
  UlxDeviceBuffer& operator=(const UlxDeviceBuffer&) = delete;

  // The cached host mapping, made on first call: 0 or the implementation's negative result.
  int Mmap(void** host_address);
  bool IsLocked() const { return locked_.load(); }
  uint64_t size_bytes();
  // The shareable descriptor (fetched once): 0 or more, or the implementation's negative result.
  int Share(int32_t* share_fd);
  // A synchronous copy from `host_address` (the mapping when null) to the device.
  int CopyHostToDevice(const void* host_address, UlxDevice* device);
  // Starts a copy; CopyHostToDeviceWait on the same device completes it.
  int CopyHostToDeviceAsync(const void* host_address, UlxDevice* device);
  int CopyHostToDeviceWait(UlxDevice* device, absl::Duration timeout);
  void SetOnDevice();
  void ClearResidency();
  // CityHash64 of the mapped contents.
  uint64_t Hash();
  std::string DebugString(bool with_contents);

  // What the implementation is ("malloc", "ion", "remote").
  std::string TypeName();
  CopyState copy_state();
  bool on_host();
  bool on_device();
  // The buffer whose mapping is `host_address`, or null.
  static UlxDeviceBuffer* FromHostAddress(void* host_address);
  // The memory behind the handle, for the host API's own callers (the handle's mutex is not held).
  ulx_internal::DeviceBuffer* implementation() { return buffer_impl_.get(); }

 private:
  friend UlxError CreateDeviceBuffer(bool managed, UlxMemoryAllocator* allocator, uint64_t size_bytes,
                                     uint32_t alignment, uint32_t heap, uint32_t flags,
                                     UlxDeviceBufferHandle* buffer);
  friend UlxError UlxDeleteDeviceBuffer(UlxDeviceBufferHandle buffer_handle);
  friend UlxError UlxLockDeviceBuffer(UlxDeviceBufferHandle buffer, void** host_address);
  friend UlxError UlxUnlockDeviceBuffer(UlxDeviceBufferHandle buffer);

  UlxError AllocateManaged(UlxMemoryAllocator* memory_allocator, uint64_t size_bytes, uint32_t alignment,
                           uint32_t heap, uint32_t flags);
  UlxError AllocateSimple(uint64_t size_bytes, uint32_t flags);
  uint64_t HashLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  int MmapLocked(void** host_address) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  std::atomic<bool> locked_{false};
  void* vaddr_ = nullptr;
  int32_t share_fd_ = -1;
  CopyState host_to_device_copy_state_ = CopyState::kIdle;
  UlxDevice* pending_device_ = nullptr;
  bool on_host_ = true;
  bool on_device_ = false;
  std::unique_ptr<ulx_internal::DeviceBuffer> buffer_impl_;
  absl::Mutex mutex_;
};

// The simple creation path used by jobs for their own buffers (flags 0): buffers of 1025 bytes and
// more are ION buffers of the session's allocator while ion_device_buffer_hack is set, others heap
// buffers.
UlxError UlxOskelCreateDeviceBufferSimple(uint64_t size_bytes, uint32_t flags, UlxDeviceBufferHandle* buffer);

#endif  // IPU_HOST_API_ULX_DEVICE_BUFFER_H_
