/*
 * Wraps the ION device's requests in plain functions that cover two kernel interfaces. A request
 * is built in a zeroed or fully initialised stack record, sent through one helper that turns a
 * failure into -errno, and its scalar result reaches the caller only on success. Which interface
 * the kernel has is probed once and kept in a process-wide atomic, which allocation, sharing,
 * import and custom commands consult before sending anything. Allocating a descriptor takes one
 * request on the newer interface, but an allocate, share and free sequence on the legacy one.
 */
#include "ipu/hal/ion/ion.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/ioctl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/logging.h"
#include "platform/device_files.h"
#include "platform/ion/ion_legacy.h"

namespace {

// The kernel's ION request records (little-endian, natural alignment).
using LegacyAllocationData = platform::ion_legacy::AllocationData;
using platform::ion_legacy::FdData;
using platform::ion_legacy::HandleData;
// The explicit padding keeps `arg` at offset 8 even where 64-bit integers align to 4 bytes, and
// its fixed width keeps the record at 16 bytes in a 32-bit process.
struct CustomData {
  uint32_t cmd;
  uint32_t padding;
  uint64_t arg;  // address of the command's own record
};
struct AllocationData {
  uint64_t len;
  uint32_t heap_id_mask;
  uint32_t flags;
  uint32_t fd;  // out
  uint32_t unused;
};
// One record serves both queries: with `heaps` 0 the kernel reports the count, otherwise `cnt`
// gives the capacity of the array.
struct HeapQueryData {
  uint32_t cnt;  // in/out
  uint32_t reserved0;
  uint64_t heaps;  // address of the caller's IonHeapRecord array, or 0
  uint32_t reserved1;
  uint32_t reserved2;
};
// Argument of the platform's cache flush-invalidate command.
struct FlushInvalidateData {
  int32_t handle;
  uint32_t zero;
};

// The kernel reads these records by raw layout, so a changed field type or order has to stop the
// build. The record sizes are also part of the request numbers below.
static_assert(sizeof(LegacyAllocationData) == 32 && offsetof(LegacyAllocationData, handle) == 24,
              "legacy allocation layout");
static_assert(sizeof(HandleData) == 4 && sizeof(FdData) == 8 && offsetof(FdData, fd) == 4,
              "handle record layouts");
static_assert(sizeof(CustomData) == 16 && offsetof(CustomData, arg) == 8, "custom layout");
static_assert(sizeof(AllocationData) == 24 && offsetof(AllocationData, fd) == 16,
              "allocation layout");
static_assert(sizeof(HeapQueryData) == 24 && offsetof(HeapQueryData, heaps) == 8 &&
                  offsetof(HeapQueryData, reserved2) == 20,
              "heap query layout");
static_assert(sizeof(FlushInvalidateData) == 8, "flush-invalidate layout");
static_assert(offsetof(IonHeapRecord, type) == 32 && offsetof(IonHeapRecord, heap_id) == 36,
              "heap record layout");

// Both allocate requests are number 0 of type 'I' and differ only in the record size they carry:
// 0x20 (32 bytes) for the legacy record, 0x18 (24 bytes) for the newer one.
constexpr unsigned long kIonAlloc = 0xc0204900;
constexpr unsigned long kIonFree = 0xc0044901;
constexpr unsigned long kIonShare = 0xc0084904;
constexpr unsigned long kIonImport = 0xc0084905;
constexpr unsigned long kIonCustom = 0xc0104906;
constexpr unsigned long kIonAllocNewer = 0xc0184900;
constexpr unsigned long kIonHeapQuery = 0xc0184908;
// Not sent to the device as a request itself: it travels in CustomData::cmd inside kIonCustom,
// hence the 32-bit type.
constexpr unsigned int kIonCacheFlushInvalidate = 0x40084505;

static_assert(kIonAlloc == _IOWR('I', 0, LegacyAllocationData), "allocate");
static_assert(kIonFree == _IOWR('I', 1, HandleData), "free");
static_assert(kIonShare == _IOWR('I', 4, FdData), "share");
static_assert(kIonImport == _IOWR('I', 5, FdData), "import");
static_assert(kIonCustom == _IOWR('I', 6, CustomData), "custom");
static_assert(kIonAllocNewer == _IOWR('I', 0, AllocationData), "allocate (newer)");
static_assert(kIonHeapQuery == _IOWR('I', 8, HeapQueryData), "heap query");
static_assert(kIonCacheFlushInvalidate == _IOW('E', 5, FlushInvalidateData), "flush-invalidate");

// Which interface the kernel offers: 0 not probed yet, then one of these.
constexpr int kInterfaceNewer = 1;
constexpr int kInterfaceLegacy = 2;
std::atomic<int> interface_state{0};

// Every request goes through here: a failure comes back as -errno.
int IonIoctl(int fd, unsigned long request, void* arg) {
  const int result = platform::Ioctl(fd, request, arg);
  // errno has to be read straight after the call, before logging or another library call can
  // overwrite it.
  return result < 0 ? -errno : result;
}

}  // namespace

int ion_open() {
  const int fd = platform::Open("/dev/ion", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved before the log statement, whose own work may change errno. The caller still gets -1
    // from ion_open, not the negated error.
    const int error = errno;
    LOG(ERROR) << "open /dev/ion failed; error = " << -error;
  }
  return fd;
}

int ion_close(int fd) {
  const int result = platform::Close(fd);
  return result < 0 ? -errno : result;
}

bool ion_is_legacy(int fd) {
  // No lock is taken: threads that arrive before the first store each send a probe and store their
  // own answer.
  int state = interface_state.load(std::memory_order_acquire);
  if (state == 0) {
    HandleData data = {0};
    const int result = IonIoctl(fd, kIonFree, &data);
    // Only -ENOTTY means the newer interface. Success or any other error, such as -EINVAL for
    // handle 0, counts as legacy and is remembered for the process, so the first call needs an
    // open ION descriptor.
    state = result == -ENOTTY ? kInterfaceNewer : kInterfaceLegacy;
    interface_state.store(state, std::memory_order_release);
  }
  return state == kInterfaceLegacy;
}

int ion_alloc(int fd, size_t len, size_t align, unsigned int heap_mask, unsigned int flags,
              int* handle) {
  // The null test comes first, so a null output is refused without even a probe.
  if (handle == nullptr || !ion_is_legacy(fd)) return -EINVAL;
  LegacyAllocationData data = {};
  data.len = len;
  data.align = align;
  data.heap_id_mask = heap_mask;
  data.flags = flags;
  const int result = IonIoctl(fd, kIonAlloc, &data);
  if (result < 0) {
    LOG(ERROR) << "ion alloc ioctl failed; ret: " << result;
    return result;
  }
  *handle = data.handle;
  return result;
}

int ion_free(int fd, int handle) {
  HandleData data = {handle};
  const int result = IonIoctl(fd, kIonFree, &data);
  if (result < 0) LOG(ERROR) << "ion free ioctl failed; ret: " << result;
  return result;
}

int ion_share(int fd, int handle, int* share_fd) {
  if (share_fd == nullptr || !ion_is_legacy(fd)) return -EINVAL;
  FdData data = {handle, 0};
  const int result = IonIoctl(fd, kIonShare, &data);
  if (result < 0) {
    LOG(ERROR) << "ion share ioctl failed; ret: " << result;
    return result;
  }
  // The request itself succeeded, so this case needs an error of its own. Callers can then test
  // just the sign of the result, and `*share_fd` stays untouched.
  if (data.fd < 0) {
    LOG(ERROR) << "share ioctl returned negative fd";
    return -EINVAL;
  }
  *share_fd = data.fd;
  return result;
}

int ion_alloc_fd(int fd, size_t len, size_t align, unsigned int heap_mask, unsigned int flags,
                 int* handle_fd) {
  if (ion_is_legacy(fd)) {
    int handle = 0;
    int result = ion_alloc(fd, len, align, heap_mask, flags, &handle);
    if (result < 0) {
      LOG(ERROR) << "ion alloc(fd) ioctl failed; ret: " << result;
      return result;
    }
    // A null `handle_fd` is refused in this call, after the allocation. There is no early return
    // on failure, because the free below has to run on that path too; the result of the free is
    // not passed on.
    result = ion_share(fd, handle, handle_fd);
    if (result < 0) LOG(ERROR) << "ion share(fd) ioctl failed; ret: " << result;
    // The shared descriptor keeps the buffer; the handle is not needed any more.
    ion_free(fd, handle);
    return result;
  }
  // Nowhere to put the descriptor: refuse before allocating a buffer nobody could free.
  if (handle_fd == nullptr) return -EINVAL;
  // The newer record has no alignment field, so `align` has no effect on this path.
  AllocationData data = {};
  data.len = len;
  data.heap_id_mask = heap_mask;
  data.flags = flags;
  const int result = IonIoctl(fd, kIonAllocNewer, &data);
  if (result < 0) {
    LOG(ERROR) << "ion alloc(fd) ioctl failed; ret: " << result;
    return result;
  }
  *handle_fd = static_cast<int>(data.fd);
  return result;
}

int ion_import(int fd, int share_fd, int* handle) {
  if (handle == nullptr || !ion_is_legacy(fd)) return -EINVAL;
  // Same record as for a share with the roles swapped: the descriptor goes in and the handle comes
  // out.
  FdData data = {0, share_fd};
  const int result = IonIoctl(fd, kIonImport, &data);
  if (result < 0) {
    LOG(ERROR) << "ion import ioctl failed; ret: " << result;
    return result;
  }
  *handle = data.handle;
  return result;
}

int ion_query_heap_cnt(int fd, int* cnt) {
  HeapQueryData query = {};
  const int result = IonIoctl(fd, kIonHeapQuery, &query);
  // `cnt` must not be null; on failure it keeps its old value.
  if (result >= 0) *cnt = static_cast<int>(query.cnt);
  return result;
}

int ion_query_get_heaps(int fd, int cnt, IonHeapRecord* heaps) {
  HeapQueryData query = {};
  // The kernel writes straight into `heaps`, so the array must hold `cnt` records: 4 heaps need 4
  // * 52 = 208 bytes. A negative `cnt` would turn into a huge unsigned capacity.
  query.cnt = static_cast<uint32_t>(cnt);
  query.heaps = reinterpret_cast<uintptr_t>(heaps);
  return IonIoctl(fd, kIonHeapQuery, &query);
}

int ion_custom_ioctl(int fd, unsigned int cmd, unsigned long arg) {
  if (!ion_is_legacy(fd)) return -EINVAL;
  CustomData data = {};
  data.cmd = cmd;
  data.arg = arg;
  const int result = IonIoctl(fd, kIonCustom, &data);
  if (result < 0) LOG(ERROR) << "ion custom ioctl failed; ret: " << result;
  return result;
}

int ion_flush_invalidate_cache(int fd, int handle) {
  FlushInvalidateData data = {handle, 0};
  // The record can live on the stack because the ioctl finishes before this function returns. A
  // failed request logs twice, once in ion_custom_ioctl and once below; a refusal on the newer
  // interface logs only below.
  const int result =
      ion_custom_ioctl(fd, kIonCacheFlushInvalidate, reinterpret_cast<unsigned long>(&data));
  if (result < 0) LOG(ERROR) << "ion flush-invalidate cache ioctl failed; " << "ret: " << result;
  return result;
}
