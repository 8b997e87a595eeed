/*
 * Carries a device buffer from allocation through mapping, CPU access, sharing and copying to a
 * device, up to deletion. The handle leaves the memory work to buffer_impl_ and keeps the state
 * around it under mutex_: the mapping, the shared descriptor, the copy in flight and the residency
 * flags. A process-wide map leads from a mapped address back to its handle. Where both locks are
 * held, mutex_ is taken first and the map's lock second. An asynchronous copy has to be completed
 * by a wait on the same device before the next copy starts.
 */
#include "ipu/host_api/ulx_device_buffer.h"

#include <stdio.h>

#include <map>
#include <new>
#include <sstream>
#include <utility>

#include "absl/base/const_init.h"
#include "base/cityhash.h"
#include "base/logging.h"
#include "base/time_helpers.h"
#include "ipu/host_api/memory_allocator.h"
#include "ipu/host_api/session.h"
#include "ipu/profiler/profiler.h"

namespace {

constexpr int kBufferCopyHostToDeviceEvent = 9;

// Constant initialization makes the lock usable from other static initializers, whatever order
// they run in. Code that holds it must not take a buffer's mutex_, since MmapLocked takes the two
// in the opposite order.
ABSL_CONST_INIT absl::Mutex mmapped_buffers_mutex(absl::kConstInit);
// Host address of every mapped buffer to its handle; made on first use, never destroyed.
std::map<void*, UlxDeviceBuffer*>* mmapped_buffers ABSL_GUARDED_BY(mmapped_buffers_mutex) = nullptr;

// Numbers the synchronous copies in the verbose log. It is atomic because copies of different
// buffers hold different locks and can run at once.
std::atomic<int64_t> copy_counter{0};

std::string Hex(const void* address) {
  // A 64-bit address needs 19 characters at most: 0x, 16 digits and the terminator.
  char text[32];
  snprintf(text, sizeof(text), "0x%jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(address)));
  return text;
}

}  // namespace

// Gives 0 before allocation. Methods that already hold mutex_ ask buffer_impl_ directly, because
// absl::Mutex is not reentrant and this call would deadlock.
uint64_t UlxDeviceBuffer::size_bytes() {
  absl::MutexLock lock(&mutex_);
  return buffer_impl_ != nullptr ? buffer_impl_->size_bytes() : 0;
}

std::string UlxDeviceBuffer::TypeName() {
  absl::MutexLock lock(&mutex_);
  return buffer_impl_ != nullptr ? buffer_impl_->TypeName() : std::string();
}

UlxDeviceBuffer::CopyState UlxDeviceBuffer::copy_state() {
  absl::MutexLock lock(&mutex_);
  return host_to_device_copy_state_;
}

bool UlxDeviceBuffer::on_host() {
  absl::MutexLock lock(&mutex_);
  return on_host_;
}

bool UlxDeviceBuffer::on_device() {
  absl::MutexLock lock(&mutex_);
  return on_device_;
}

// Finds only the exact start of a mapping; an address inside a buffer gives null, as does any
// address before the first mapping. The lock covers just the lookup, so the caller must see to it
// that the buffer is not deleted while the result is in use.
UlxDeviceBuffer* UlxDeviceBuffer::FromHostAddress(void* host_address) {
  absl::MutexLock lock(&mmapped_buffers_mutex);
  if (mmapped_buffers == nullptr) return nullptr;
  auto found = mmapped_buffers->find(host_address);
  return found != mmapped_buffers->end() ? found->second : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Creation and deletion.

UlxError UlxDeviceBuffer::AllocateManaged(UlxMemoryAllocator* memory_allocator, uint64_t size_bytes,
                                          uint32_t alignment, uint32_t heap, uint32_t flags) {
  // A null allocator ends the process here, which is why CreateDeviceBuffer tests the session's
  // allocator before calling.
  CHECK(memory_allocator != nullptr);
  // The allocator first supplies an object without memory, and AllocateAligned then obtains the
  // memory. If that fails, the object goes away with the handle, which CreateDeviceBuffer drops.
  buffer_impl_ = memory_allocator->CreateUnallocatedDeviceBuffer();
  if (buffer_impl_ == nullptr) {
    LOG(ERROR) << "CreateUnallocatedDeviceBuffer failed";
    return ULX_OUT_OF_MEMORY;
  }
  if (buffer_impl_->AllocateAligned(size_bytes, alignment, static_cast<int32_t>(heap), static_cast<int32_t>(flags)) < 0) {
    LOG(ERROR) << "allocate DeviceBufferManaged failed; size: " << size_bytes
               << " (Note: In async mode, retry allocation may succeed!)";
    return ULX_OUT_OF_MEMORY;
  }
  VLOG(1) << "Allocated device buffer: type " << buffer_impl_->TypeName() << ", handle " << this << ", size "
          << size_bytes;
  return ULX_SUCCESS;
}

UlxError UlxDeviceBuffer::AllocateSimple(uint64_t size_bytes, uint32_t flags) {
  // Flags are refused before anything is allocated, so the handle is still empty on this return.
  if (flags != 0) {
    LOG(ERROR) << "Invalid flag passed to UlxOskelCreateDeviceBufferSimple";
    return ULX_INVALID_ARGUMENT;
  }
  // The nothrow form gives null instead of throwing, so running out of memory reaches the caller
  // as a status.
  buffer_impl_.reset(new (std::nothrow) ulx_internal::DeviceBufferMalloc);
  if (buffer_impl_ == nullptr) {
    LOG(ERROR) << "new DeviceBufferSimple failed";
    return ULX_OUT_OF_MEMORY;
  }
  if (buffer_impl_->Allocate(size_bytes, 0) < 0) {
    LOG(ERROR) << "allocate DeviceBufferSimple failed; size: " << size_bytes
               << " (Note: In async mode, retry allocation may succeed!)";
    return ULX_OUT_OF_MEMORY;
  }
  VLOG(1) << "Allocated device buffer: type " << buffer_impl_->TypeName() << ", handle " << this << ", size "
          << size_bytes;
  return ULX_SUCCESS;
}

// Both create entries: `managed` for UlxCreateDeviceBufferManaged, else the simple entry.
UlxError CreateDeviceBuffer(bool managed, UlxMemoryAllocator* allocator, uint64_t size_bytes, uint32_t alignment,
                            uint32_t heap, uint32_t flags, UlxDeviceBufferHandle* buffer) {
  // Owns the handle until the end, so each early return frees it and leaves *buffer unwritten.
  std::unique_ptr<UlxDeviceBuffer> handle(new (std::nothrow) UlxDeviceBuffer);
  if (handle == nullptr) {
    LOG(ERROR) << "new UlxDeviceBuffer failed";
    return ULX_OUT_OF_MEMORY;
  }
  // Nobody else sees the handle before it is handed out: no lock is needed here.
  UlxError status;
  if (managed) {
    // With malloc forced, the allocator, alignment, heap and flags are all ignored. Passing 0
    // keeps AllocateSimple from refusing the caller's flags.
    status = FLAGS_ulx_force_malloc ? handle->AllocateSimple(size_bytes, 0)
                                    : handle->AllocateManaged(allocator, size_bytes, alignment, heap, flags);
  } else if (size_bytes >= 1025 && FLAGS_ion_device_buffer_hack) {
    // With the flag set, 1025 bytes and more come here, while 1024 bytes still go to
    // AllocateSimple.
    UlxMemoryAllocator* session_allocator = UlxOskelGetMemoryAllocator();
    // Without the session's allocator there is nothing to allocate from: an allocation failure.
    status = session_allocator == nullptr
                 ? ULX_OUT_OF_MEMORY
                 : handle->AllocateManaged(session_allocator, size_bytes, kUlxDefaultDeviceBufferAlignment,
                                           kUlxDefaultDeviceBufferHeap, 0);
  } else {
    status = handle->AllocateSimple(size_bytes, flags);
  }
  if (status != ULX_SUCCESS) return status;
  // Only fully allocated buffers are tracked; UlxDeleteDeviceBuffer untracks them.
  UlxSession::Get()->TrackDeviceBuffer(handle.get());
  *buffer = handle.release();
  return ULX_SUCCESS;
}

UlxError UlxCreateDeviceBufferManaged(UlxMemoryAllocator* allocator, uint64_t size_bytes, uint32_t alignment,
                                      uint32_t heap, uint32_t flags, UlxDeviceBufferHandle* buffer) {
  return CreateDeviceBuffer(true, allocator, size_bytes, alignment, heap, flags, buffer);
}

UlxError UlxOskelCreateDeviceBufferSimple(uint64_t size_bytes, uint32_t flags, UlxDeviceBufferHandle* buffer) {
  return CreateDeviceBuffer(false, nullptr, size_bytes, 0, 0, flags, buffer);
}

// Undoes everything the handle gathered: map entry, mapping, shared descriptor and session
// tracking. The handle is gone after this call even when it returns ULX_FAILURE, so it must not be
// deleted again.
UlxError UlxDeleteDeviceBuffer(UlxDeviceBufferHandle buffer_handle) {
  CHECK(buffer_handle != nullptr);
  std::unique_ptr<UlxDeviceBuffer> buffer(buffer_handle);
  ulx_internal::DeviceBuffer* impl = buffer->buffer_impl_.get();
  VLOG(1) << "Deleting device buffer: type " << impl->TypeName() << ", handle " << buffer_handle << ", size "
          << impl->size_bytes();
  void* vaddr = buffer->vaddr_;
  if (vaddr != nullptr) {
    // The entry has to leave the map before the memory is unmapped. Once unmapped, the same
    // address may be given to another buffer, whose MmapLocked would then find the old entry and
    // end the process.
    absl::MutexLock lock(&mmapped_buffers_mutex);
    CHECK(mmapped_buffers->find(vaddr) != mmapped_buffers->end()) << "Could not find buffer for vaddr: " << Hex(vaddr);
    mmapped_buffers->erase(vaddr);
  }
  UlxError result = ULX_SUCCESS;
  {
    // This block releases mutex_ before the function returns, when the unique_ptr destroys the
    // buffer and the mutex with it.
    absl::MutexLock lock(&buffer->mutex_);
    if (buffer->vaddr_ != nullptr) impl->Unmap(impl->size_bytes(), &buffer->vaddr_);
    if (buffer->share_fd_ >= 0) {
      // The descriptor given out by Share belongs to the buffer and is closed here. A failed close
      // is reported, but the rest of the deletion still runs.
      const int closed = impl->CloseSharedFd(buffer->share_fd_);
      if (closed != 0) {
        LOG(ERROR) << "Closing shared file-descriptor for DeviceBuffer failed; " << "errno: " << -errno;
        result = ULX_FAILURE;
      }
    }
  }
  UlxSession::Get()->UntrackDeviceBuffer(buffer_handle);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Mapping, locking, sharing.

int UlxDeviceBuffer::MmapLocked(void** host_address) {
  // The caller holds mutex_. The first call maps the whole buffer and later ones return the same
  // address, since the mapping stays until deletion.
  CHECK(buffer_impl_) << "Can only mmap an already allocated buffer";
  if (vaddr_ != nullptr) {
    *host_address = vaddr_;
    return 0;
  }
  void* vaddr = nullptr;
  const int result = buffer_impl_->Map(buffer_impl_->size_bytes(), &vaddr);
  // Neither vaddr_ nor *host_address has been written at this point, so a later call tries the
  // mapping again.
  if (result < 0) return result;
  vaddr_ = vaddr;
  *host_address = vaddr_;
  absl::MutexLock lock(&mmapped_buffers_mutex);
  if (mmapped_buffers == nullptr) mmapped_buffers = new std::map<void*, UlxDeviceBuffer*>;
  auto existing = mmapped_buffers->find(vaddr);
  // Two live buffers at one address would make FromHostAddress ambiguous. The message reads
  // existing only when the check fails, which is just when it points at an entry.
  CHECK(mmapped_buffers->find(vaddr) == mmapped_buffers->end())
      << "Buffer already exists for vaddr: " << Hex(vaddr) << " Existing buffer handle: " << existing->second
      << ", new buffer handle: " << this;
  (*mmapped_buffers)[vaddr] = this;
  return 0;
}

int UlxDeviceBuffer::Mmap(void** host_address) {
  absl::MutexLock lock(&mutex_);
  return MmapLocked(host_address);
}

UlxError UlxLockDeviceBuffer(UlxDeviceBufferHandle buffer, void** host_address) {
  // Mmap takes mutex_ and releases it again, so it has to finish before the lock below is taken.
  if (buffer->Mmap(host_address) < 0) return ULX_FAILURE;
  absl::MutexLock lock(&buffer->mutex_);
  buffer->locked_ = true;
  return buffer->buffer_impl_->BeginCpuAccess() < 0 ? ULX_FAILURE : ULX_SUCCESS;
}

// Ends CPU access but keeps the mapping, so the address from UlxLockDeviceBuffer stays the same
// for the next lock.
UlxError UlxUnlockDeviceBuffer(UlxDeviceBufferHandle buffer) {
  absl::MutexLock lock(&buffer->mutex_);
  buffer->locked_ = false;
  return buffer->buffer_impl_->EndCpuAccess() < 0 ? ULX_FAILURE : ULX_SUCCESS;
}

// Asks the implementation for a descriptor once and then repeats it: every caller gets the same
// number, not a duplicate. A negative share_fd_ means there is none yet. On failure *share_fd is
// left alone.
int UlxDeviceBuffer::Share(int32_t* share_fd) {
  absl::MutexLock lock(&mutex_);
  CHECK(buffer_impl_) << "Can only share an already allocated buffer";
  if (share_fd_ >= 0) {
    *share_fd = share_fd_;
    return 0;
  }
  const int result = buffer_impl_->GetShareFd(&share_fd_);
  if (result >= 0) *share_fd = share_fd_;
  return result;
}

UlxError UlxShareDeviceBuffer(UlxDeviceBufferHandle buffer, int32_t* share_fd) {
  return buffer->Share(share_fd) < 0 ? ULX_FAILURE : ULX_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Copies.

int UlxDeviceBuffer::CopyHostToDevice(const void* host_address, UlxDevice* device) {
  CHECK(device != nullptr);
  absl::MutexLock lock(&mutex_);
  void* mapping = nullptr;
  // Mapping comes first because vaddr_ may serve as the source below. A failed mapping ends the
  // process here instead of returning an error.
  const int err = MmapLocked(&mapping);
  CHECK(0 == err);
  CHECK(CopyState::kActive != host_to_device_copy_state_)
      << "CopyHostToDevice" << " Buffer copy (from host-to-device) already active";
  const int64_t number = copy_counter.fetch_add(1);
  // A null host_address means the buffer's own mapped memory holds the data to copy.
  const void* source = host_address != nullptr ? host_address : vaddr_;
  const uint64_t size = buffer_impl_->size_bytes();
  Timer copy_timer;
  // Read once, so that Start and Stop stay paired even if profiling is switched during the copy.
  const bool profiling = Profiler::IsEnabled();
  if (profiling) copy_timer.Start();
  int result = buffer_impl_->CopyHostToDeviceStart(source, device);
  // Finish runs only after a successful start and may wait up to 1000 seconds. mutex_ is held all
  // that time, so other calls that need it block.
  if (result == 0) result = buffer_impl_->CopyHostToDeviceFinish(device, absl::Seconds(1000));
  if (profiling) {
    copy_timer.Stop();
    Profiler::RecordTask(kBufferCopyHostToDeviceEvent, copy_timer.GetElapsedTimeUs(), Profiler::GetLogInfo(),
                         "Ulx Buffer Copy Host-to-Device; size: " + std::to_string(size), false);
  }
  VLOG(2) << "UlxDeviceBuffer::CopyHostToDevice #" << number << "; host_vaddr: " << Hex(source) << " size: " << size;
  if (result == 0) on_device_ = true;
  return result;
}

// Starts a copy and returns without waiting. Unlike CopyHostToDevice it neither maps the buffer
// nor replaces a null host_address. on_device_ stays as it was until CopyHostToDeviceWait
// succeeds.
int UlxDeviceBuffer::CopyHostToDeviceAsync(const void* host_address, UlxDevice* device) {
  CHECK(device != nullptr);
  absl::MutexLock lock(&mutex_);
  CHECK(CopyState::kActive != host_to_device_copy_state_)
      << "CopyHostToDeviceAsync" << " Buffer copy (from host-to-device) already active";
  VLOG(2) << "CopyHostToDeviceAsync" << "; host_vaddr: " << Hex(host_address) << " size: " << buffer_impl_->size_bytes();
  const int result = buffer_impl_->CopyHostToDeviceStart(host_address, device);
  // A failed start leaves the state unchanged, so there is nothing to wait for and the copy can be
  // started again.
  if (result == 0) {
    host_to_device_copy_state_ = CopyState::kActive;
    pending_device_ = device;
  }
  return result;
}

int UlxDeviceBuffer::CopyHostToDeviceWait(UlxDevice* device, absl::Duration timeout) {
  absl::MutexLock lock(&mutex_);
  // With no copy pending, the wait succeeds at once and device is not looked at.
  if (host_to_device_copy_state_ == CopyState::kIdle) return 0;
  CHECK(pending_device_ == device)
      << "CopyHostToDeviceWait" << " CopyHostToDevice; defer/enqueue and wait are on different devices";
  const int result = buffer_impl_->CopyHostToDeviceFinish(device, timeout);
  // After a failure the copy stays active with its device remembered: the caller can wait again,
  // but starting another copy ends the process.
  if (result == 0) {
    host_to_device_copy_state_ = CopyState::kIdle;
    pending_device_ = nullptr;
    on_device_ = true;
  }
  return result;
}

// Marks the device as the only holder of the current contents, whereas a finished copy sets
// on_device_ and leaves on_host_ as it is.
void UlxDeviceBuffer::SetOnDevice() {
  absl::MutexLock lock(&mutex_);
  on_host_ = false;
  on_device_ = true;
}

void UlxDeviceBuffer::ClearResidency() {
  absl::MutexLock lock(&mutex_);
  on_host_ = false;
  on_device_ = false;
}

// ---------------------------------------------------------------------------------------------
// Diagnostics.

uint64_t UlxDeviceBuffer::HashLocked() {
  // The caller holds mutex_. The hash reads the contents through vaddr_, so an unmapped buffer
  // ends the process at the next check.
  CHECK(buffer_impl_) << "Can only hash an already allocated buffer";
  CHECK(vaddr_) << "UlxDeviceBuffer: " << this << "was not mmap'd;  cannot create a hash value of its contents";
  return CityHash64(static_cast<const char*>(vaddr_), buffer_impl_->size_bytes());
}

uint64_t UlxDeviceBuffer::Hash() {
  absl::MutexLock lock(&mutex_);
  return HashLocked();
}

// Needs a mapped buffer, as it calls Hash. Hash takes mutex_ itself, so this method must not be
// called with that lock held.
std::string UlxDeviceBuffer::DebugString(bool with_contents) {
  const uint64_t size = buffer_impl_ != nullptr ? buffer_impl_->size_bytes() : 0;
  std::ostringstream out;
  out << "Buffer Handle=" << Hex(this) << " size_bytes=" << size << " host_vaddress=" << Hex(vaddr_)
      << " locked=" << (locked_.load() ? 1 : 0) << " on_device=" << (on_device_ ? 1 : 0)
      << " on_host=" << (on_host_ ? 1 : 0) << " hash=" << Hash();
  if (with_contents) {
    out << " Hex contents:";
    const auto* bytes = static_cast<const uint8_t*>(vaddr_);
    for (uint64_t i = 0; i < size; ++i) {
      // Starts a new row every 24 bytes, the first one included, so a 50-byte buffer prints rows
      // of 24, 24 and 2.
      if (i % 24 == 0) out << "\n  ";
      char text[4];
      // Pads with a space, not a zero: 10 prints as " a" and 255 as "ff". Two digits and the
      // terminator fit the four characters.
      snprintf(text, sizeof(text), "%2x", bytes[i]);
      out << text << " ";
    }
  }
  return out.str();
}
