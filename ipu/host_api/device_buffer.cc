/*
 * Implements the heap and ION device buffers and the host-device copies they share. A copy maps
 * the buffer into the process, moves bytes between the caller's memory and that mapping with
 * GuardedCopy, and passes the mapping to the device's HAL for the transfer. Allocation and
 * destruction keep process-wide byte counts, one per buffer kind, and report changes to the
 * profiler. ION allocation also turns a mask of heap types into a mask of heap ids, using a heap
 * query made once per process. An allocation must succeed before a buffer is mapped or copied,
 * because the copies stop the program when mapping fails.
 */
#include "ipu/host_api/device_buffer.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "absl/base/call_once.h"
#include "base/commandlineflags.h"
#include "base/file_helpers.h"
#include "base/math_helpers.h"
#include "ipu/hal/ion/ion.h"
#include "ipu/host_api/device.h"
#include "ipu/profiler/profiler.h"

// Read by UlxOskelCreateDeviceBufferSimple (ulx_device_buffer.cc).
DEFINE_bool(ion_device_buffer_hack, true,
            "Hack to create ION buffers (for supported platforms) in UlxOskelCreateDeviceBufferSimple");

namespace ulx_internal {
namespace {

constexpr int kBufferIonEvent = 6;
constexpr int kBufferMallocEvent = 7;

std::atomic<uint64_t> heap_bytes{0};
std::atomic<uint64_t> ion_bytes{0};

// The ION heap type of each heap id 0..31, from the process's one heap query.
int32_t heap_types[32];
int32_t heap_count = 0;
// Guards the filling of heap_types and heap_count: call_once makes concurrent first callers wait
// until QueryHeaps has finished, so later reads need no lock.
absl::once_flag heap_query_once;

void ReportBufferEvent(int event_type, uint64_t total, int64_t difference, const std::string& type_name) {
  Profiler::RecordDeviceBufferEvent(event_type, total, difference, Profiler::GetLogInfo(), type_name, false);
}

// Adds `size` to a byte count and reports the change.
void Count(std::atomic<uint64_t>* bytes, int event_type, uint64_t size, const std::string& type_name) {
  bytes->fetch_add(size);
  ReportBufferEvent(event_type, bytes->load(), static_cast<int64_t>(size), type_name);
}

// Takes `size_bytes` off a byte count (which must hold it) and reports the change.
void Uncount(std::atomic<uint64_t>* bytes, int event_type, uint64_t size_bytes, const std::string& type_name) {
  const uint64_t current_allocation_bytes_ = bytes->load();
  // The count is unsigned, so taking off more than it holds would wrap to a huge total instead of
  // going negative.
  CHECK_GE(current_allocation_bytes_, size_bytes);
  bytes->fetch_sub(size_bytes);
  // The size is cast to signed before it is negated, so releasing 4096 bytes is reported as a
  // difference of -4096.
  ReportBufferEvent(event_type, bytes->load(), -static_cast<int64_t>(size_bytes), type_name);
}

// Asks for the heap count first, because the record array must be sized before the second query
// fills it. A failure of either query stops the program.
void QueryHeaps(int32_t ion_fd) {
  int ion_heap_count = 0;
  CHECK(0 == ion_query_heap_cnt(ion_fd, &ion_heap_count)) << "heap query for count failed, fd " << ion_fd;
  std::vector<IonHeapRecord> heaps(static_cast<size_t>(std::max(ion_heap_count, 0)));
  CHECK(0 == ion_query_get_heaps(ion_fd, ion_heap_count, heaps.data())) << "heap query failed, fd " << ion_fd;
  for (const IonHeapRecord& heap : heaps) {
    // Ids from 32 up are dropped: they have no slot in the table and no bit in the 32-bit mask
    // HeapIdMask builds.
    if (heap.heap_id < 32) heap_types[heap.heap_id] = static_cast<int32_t>(heap.type);
  }
  heap_count = ion_heap_count;
}

}  // namespace

// Copies between two regions that must not overlap, as memcpy requires. Equal base pointers with
// equal offsets mean the data is already in place, which lets callers pass the mapping as its own
// source.
void GuardedCopy(uint64_t size, const void* src, uint64_t src_offset, void* dest, uint64_t dest_offset) {
  CHECK(dest != nullptr);
  CHECK(src != nullptr);
  if (dest == src) {
    CHECK(dest_offset == src_offset) << "Copying different regions within a buffer is not allowed";
    return;
  }
  const int64_t dest_start_address = static_cast<int64_t>(reinterpret_cast<uintptr_t>(dest) + dest_offset);
  const int64_t src_start_address = static_cast<int64_t>(reinterpret_cast<uintptr_t>(src) + src_offset);
  const int64_t size_bytes = static_cast<int64_t>(size);
  // The start addresses must lie at least `size` apart. Starts of 1000 and 1064 allow a 64-byte
  // copy, while 65 bytes would stop the program.
  CHECK(std::abs(dest_start_address - src_start_address) >= size_bytes);
  memcpy(static_cast<uint8_t*>(dest) + dest_offset, static_cast<const uint8_t*>(src) + src_offset, size);
}

// ---------------------------------------------------------------------------------------------
// Copies shared by heap and ION buffers.

int OskelDeviceBuffer::CopyDeviceToHost(UlxDevice* device, void* host_address) {
  device->CheckInitialized();
  void* mapping = nullptr;
  const int err = Map(size_bytes(), &mapping);
  CHECK(0 == err);
  const int status = device->hal()->ReadFromBuffer(BufferDescription(), mapping, size_bytes(), mapping);
  if (status != 0) {
    LOG(ERROR) << "Failure to read from device buffer via hal->ReadFromBuffer" << " command; error: " << status;
    return status;
  }
  // With a null host address the data just stays in the mapping, where the caller can read it
  // through Map.
  if (host_address != nullptr) GuardedCopy(size_bytes(), mapping, 0, host_address, 0);
  return 0;
}

int OskelDeviceBuffer::WriteHostToDevice(const void* host_address, UlxDevice* device) {
  device->CheckInitialized();
  void* mapping = nullptr;
  const int err = Map(size_bytes(), &mapping);
  CHECK(0 == err);
  // A null host address means the caller has already filled the mapping. Source and destination
  // are then the same pointer, the copy does nothing, and only the HAL write below takes place.
  GuardedCopy(size_bytes(), host_address != nullptr ? host_address : mapping, 0, mapping, 0);
  const int status = device->hal()->WriteToBuffer(BufferDescription(), mapping, size_bytes(), mapping);
  if (status != 0) {
    LOG(ERROR) << "Failure to write to device buffer via hal->WriteToBuffer" << " command; error: " << status;
  }
  return status;
}

int OskelDeviceBuffer::CopyHostToDevice(const void* host_address, UlxDevice* device) {
  void* mapping = nullptr;
  const int err = Map(size_bytes(), &mapping);
  CHECK(0 == err);
  // Data already in the mapping is not sent to the device here; CopyHostToDeviceFinish does the
  // HAL write for it.
  if (host_address == nullptr || host_address == mapping) return 0;
  return WriteHostToDevice(host_address, device);
}

int OskelDeviceBuffer::CopyHostToDeviceStart(const void* host_address, UlxDevice* device) {
  return CopyHostToDevice(host_address, device);
}

int OskelDeviceBuffer::CopyHostToDeviceFinish(UlxDevice* device, absl::Duration /*timeout*/) {
  // Passing null sends the mapping's present contents, so anything written there since
  // CopyHostToDeviceStart goes along.
  return WriteHostToDevice(nullptr, device);
}

// ---------------------------------------------------------------------------------------------
// Heap buffers.

uint64_t DeviceBufferMalloc::current_allocation_bytes() { return heap_bytes.load(); }

DeviceBufferMalloc::~DeviceBufferMalloc() {
  if (host_vaddr_ == nullptr) return;
  Uncount(&heap_bytes, kBufferMallocEvent, size_bytes_, TypeName());
  free(host_vaddr_);
}

void DeviceBufferMalloc::Record(void* memory, uint64_t size) {
  host_vaddr_ = memory;
  size_bytes_ = size;
  Count(&heap_bytes, kBufferMallocEvent, size, TypeName());
}

int DeviceBufferMalloc::Allocate(uint64_t size, int32_t /*flags*/) {
  void* memory = malloc(size);
  if (memory == nullptr) return -ENOMEM;
  Record(memory, size);
  return 0;
}

int DeviceBufferMalloc::AllocateAligned(uint64_t size, uint64_t alignment, int32_t /*heap*/, int32_t /*flags*/) {
  void* memory = nullptr;
  const int error = posix_memalign(&memory, alignment, size);
  // posix_memalign returns its error code directly and need not set errno; negating it matches the
  // -ENOMEM style of Allocate.
  if (error != 0) return -error;
  Record(memory, size);
  return 0;
}

int DeviceBufferMalloc::Map(uint64_t /*length*/, void** host_address) {
  CHECK(host_vaddr_ != nullptr);
  *host_address = host_vaddr_;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// ION buffers.

uint64_t DeviceBufferIon::current_allocation_bytes() { return ion_bytes.load(); }

// Turns a mask of heap types into the mask of heap ids the allocation takes. With type mask 4 (bit
// 2) and a type 2 heap at id 3, the result is 8.
uint32_t DeviceBufferIon::HeapIdMask(int32_t ion_fd, uint32_t heap_type_mask) {
  absl::call_once(heap_query_once, QueryHeaps, ion_fd);
  uint32_t mask = 0;
  for (int32_t i = 0; i < heap_count && i < 32; ++i) {
    const int32_t type = heap_types[i];
    // The range check comes before the shift, since shifting by a negative amount or by 32 or more
    // is undefined.
    if (type >= 0 && type < 32 && (heap_type_mask & (1u << type)) != 0) mask |= 1u << i;
  }
  return mask;
}

DeviceBufferIon::~DeviceBufferIon() {
  if (mapping_ != nullptr) munmap(mapping_, size_bytes_);
  if (handle_ != 0) ion_free(ion_fd_, handle_);
  if (counted_) {
    Uncount(&ion_bytes, kBufferIonEvent, size_bytes_, TypeName());
    if (!fd_closed_ && buffer_fd_ >= 0) close(buffer_fd_);
  }
}

int DeviceBufferIon::Allocate(uint64_t size, int32_t flags) { return AllocateAligned(size, 64, 4, flags); }

int DeviceBufferIon::AllocateAligned(uint64_t size, uint64_t alignment, int32_t heap, int32_t flags) {
  const uint32_t heap_mask = heap == 0 ? 4u : static_cast<uint32_t>(heap);
  if (heap_mask != 16) flags |= 1;  // DMA heaps stay uncached
  const bool legacy = ion_is_legacy(ion_fd_);
  if (!legacy) {
    LOG(WARNING) << "Userspace cache management is not supported with this ION " << "version, defaulting to ION cache";
    flags &= ~2;
  }
  int buffer_fd = -1;
  const int result = ion_alloc_fd(ion_fd_, size, alignment, HeapIdMask(ion_fd_, heap_mask),
                                  static_cast<unsigned int>(flags), &buffer_fd);
  flags_ = flags;
  // A failed allocation leaves counted_ unset, so the destructor neither lowers the byte count nor
  // closes a descriptor.
  if (result < 0) return result;
  buffer_fd_ = buffer_fd;
  size_bytes_ = size;
  counted_ = true;
  Count(&ion_bytes, kBufferIonEvent, size, TypeName());
  if (legacy) ion_import(ion_fd_, buffer_fd_, &handle_);
  return result;
}

int DeviceBufferIon::Map(uint64_t length, void** host_address) {
  // The first call creates the mapping and later calls return the same one, so `length` matters
  // only while no mapping exists.
  if (mapping_ == nullptr) {
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, buffer_fd_, 0);
    if (mapped == MAP_FAILED) return -errno;
    mapping_ = mapped;
  }
  *host_address = mapping_;
  return 0;
}

// Creates a separate mapping on each call and does not store it in mapping_, so the destructor
// will not remove it; the caller must, for instance through Unmap.
int DeviceBufferIon::MapWithOffset(uint64_t length, int prot, int flags, uint64_t offset_bytes,
                                   void** host_address) {
  // On Linux this bit is PROT_EXEC, so executable mappings are refused.
  CHECK(0 == (prot & 0x4));
  CHECK((offset_bytes == 0) ||
        base::divide_no_rounding(static_cast<int64_t>(offset_bytes), system_page_size()));
  void* mapped = mmap(nullptr, length, prot, flags, buffer_fd_, static_cast<off_t>(offset_bytes));
  if (mapped == MAP_FAILED) return -errno;
  *host_address = mapped;
  return 0;
}

int DeviceBufferIon::Unmap(uint64_t length, void** host_address) {
  if (*host_address == nullptr) return 0;
  const int result = munmap(*host_address, length);
  // Forgetting the cached mapping keeps the destructor from unmapping it a second time and lets
  // the next Map create a new one.
  if (*host_address == mapping_) mapping_ = nullptr;
  *host_address = nullptr;
  return result;
}

int DeviceBufferIon::EndCpuAccess() {
  // Flushes only when both low flag bits are set. AllocateAligned clears bit 2 for non-legacy ION;
  // SyncCache, in contrast, ignores the flags.
  if (ion_is_legacy(ion_fd_) && (flags_ & 3) == 3) return ion_flush_invalidate_cache(ion_fd_, handle_);
  return 0;
}

int DeviceBufferIon::SyncCache() {
  if (ion_is_legacy(ion_fd_)) return ion_flush_invalidate_cache(ion_fd_, handle_);
  return 0;
}

// Hands out the buffer's own descriptor, not a duplicate. A caller that closes it should use
// CloseSharedFd, so that the destructor knows.
int DeviceBufferIon::GetShareFd(int32_t* share_fd) {
  *share_fd = buffer_fd_;
  return 0;
}

int DeviceBufferIon::BindSharedFd(int32_t share_fd) {
  CHECK(buffer_fd_ == -1) << "Device buffer is already bound to an ION buffer";
  CHECK(share_fd >= 0) << "Shared fd is invalid";
  buffer_fd_ = share_fd;
  // Makes the destructor close the adopted descriptor, unless CloseSharedFd has closed it first.
  counted_ = true;
  return 0;
}

int DeviceBufferIon::CloseSharedFd(int32_t share_fd) {
  const int result = close(share_fd);
  // buffer_fd_ keeps its old number, which the system may reuse for another file, so the
  // destructor must not close it again.
  if (share_fd == buffer_fd_) fd_closed_ = true;
  return result;
}

}  // namespace ulx_internal
