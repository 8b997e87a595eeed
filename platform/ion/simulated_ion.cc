/*
 * Implements an ION allocator in user space: ioctl requests are decoded into operations on sealed
 * memfds that stand for buffers. Opening the device yields a client with a private handle table,
 * while the interface, heap table, counters and pending failures sit in one State that the device
 * and its clients share. A request runs from start to finish under the State mutex, so the helpers
 * that a client's Ioctl calls rely on that lock and must not take it again. A buffer's heap and
 * flags are written into its memfd name, which lets a descriptor be recognised and imported
 * without any table of buffers.
 */
#include "platform/ion/simulated_ion.h"

#include "platform/ion/ion_legacy.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace platform {

// The kernel's side of the ION user interface: the request records as the driver reads them.
namespace {

using LegacyAllocationData = ion_legacy::AllocationData;
using ion_legacy::FdData;
using ion_legacy::HandleData;
// The caller's argument address travels in arg as a 64-bit integer; the explicit padding keeps it
// at offset 8.
struct CustomData {
  uint32_t cmd;
  uint32_t padding;
  uint64_t arg;
};
struct AllocationData {
  uint64_t len;
  uint32_t heap_id_mask;
  uint32_t flags;
  uint32_t fd;
  uint32_t unused;
};
struct HeapQueryData {
  uint32_t cnt;
  uint32_t reserved0;
  uint64_t heaps;
  uint32_t reserved1;
  uint32_t reserved2;
};
struct HeapData {
  char name[32];
  uint32_t type;
  uint32_t heap_id;
  uint32_t reserved0;
  uint32_t reserved1;
  uint32_t reserved2;
};
struct FlushInvalidateData {
  int32_t handle;
  uint32_t zero;
};

static_assert(sizeof(CustomData) == 16 && offsetof(CustomData, arg) == 8);
static_assert(sizeof(AllocationData) == 24 && offsetof(AllocationData, fd) == 16);
static_assert(sizeof(HeapQueryData) == 24 && offsetof(HeapQueryData, heaps) == 8);
static_assert(sizeof(HeapData) == 52 && offsetof(HeapData, heap_id) == 36);
static_assert(sizeof(FlushInvalidateData) == 8);

// Legacy interface.
constexpr unsigned long kLegacyAlloc = ion_legacy::kAlloc;
constexpr unsigned long kLegacyFree = ion_legacy::kFree;
constexpr unsigned long kLegacyMap = ion_legacy::kMap;
constexpr unsigned long kLegacyShare = ion_legacy::kShare;
constexpr unsigned long kLegacyImport = ion_legacy::kImport;
constexpr unsigned long kLegacyCustom = _IOWR('I', 6, CustomData);
// Newer interface.
constexpr unsigned long kAlloc = _IOWR('I', 0, AllocationData);
constexpr unsigned long kHeapQuery = _IOWR('I', 8, HeapQueryData);
// The platform's custom command.
constexpr uint32_t kCacheFlushInvalidate = _IOW('E', 5, FlushInvalidateData);

// The request number encodes the record size, which is what tells the two allocation requests
// apart: both are 'I' 0, but 32 bytes give 0x20 in 0xc0204900 and 24 bytes give 0x18 in
// 0xc0184900. Changing a record's size therefore changes its request number.
static_assert(kLegacyCustom == 0xc0104906 && kAlloc == 0xc0184900 && kHeapQuery == 0xc0184908);
static_assert(kCacheFlushInvalidate == 0x40084505);

constexpr uint64_t kPageSize = 4096;
constexpr char kBufferNamePrefix[] = "simulated-ion-buffer";

int Fail(int error) {
  errno = error;
  return -1;
}

// One buffer: its memfd (sealed against resizing) and what it was allocated with.
struct Buffer {
  int memfd = -1;
  IonBufferInfo info{};
  // Device and inode identify the memfd whatever descriptor refers to it; Import compares them to
  // find a buffer the client already holds.
  dev_t device = 0;
  ino_t inode = 0;
  // The Buffer owns memfd, so it is held through shared_ptr: a plain copy would close the same
  // descriptor twice.
  ~Buffer() {
    if (memfd >= 0) close(memfd);
  }
};

// Creates a buffer; returns its memfd (close-on-exec) or -1 with errno set.
int CreateBufferFd(uint64_t len, uint32_t heap_id, uint32_t flags) {
  if (len == 0) return Fail(EINVAL);
  // Without this bound the rounding below could wrap around to a small size.
  if (len > UINT64_MAX - kPageSize) return Fail(ENOMEM);
  // Rounds up to whole pages: 5000 gives 9095 / 4096 = 2 pages, so 8192, while 4096 stays 4096.
  const uint64_t size = (len + kPageSize - 1) / kPageSize * kPageSize;
  // ftruncate takes a signed length, so a larger size would turn negative in the cast.
  if (size > static_cast<uint64_t>(INT64_MAX)) return Fail(ENOMEM);
  char name[64];
  // GetSimulatedIonBufferInfo parses this name back, so the two formats must change together. The
  // longest result, with two ten-digit numbers, is 53 characters and fits.
  snprintf(name, sizeof(name), "%s heap=%u flags=%u", kBufferNamePrefix, heap_id, flags);
  const int fd = static_cast<int>(
      syscall(SYS_memfd_create, name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd < 0) return -1;
  // The size has to be set before sealing, because the grow seal would refuse it afterwards. The
  // last seal stops the set of seals from being changed.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    // Saved first, since close may overwrite errno. A size the file system refuses is reported as
    // ENOMEM, like the oversized lengths above.
    const int error = errno;
    close(fd);
    return Fail(error == EFBIG || error == EINVAL ? ENOMEM : error);
  }
  return fd;
}

}  // namespace

// Reads the link target of the descriptor under /proc, which for a memfd shows its name, for
// example "/memfd:simulated-ion-buffer heap=0 flags=1 (deleted)". Because the name belongs to the
// file itself, this also works for descriptors received from another process. The info record is
// written only after all checks have passed.
bool GetSimulatedIonBufferInfo(int fd, IonBufferInfo* info) {
  char link_path[64];
  snprintf(link_path, sizeof(link_path), "/proc/self/fd/%d", fd);
  char target[256];
  const ssize_t length = readlink(link_path, target, sizeof(target) - 1);
  if (length <= 0) return false;
  // readlink does not terminate its result; the read above left one byte free for this.
  target[length] = '\0';
  unsigned heap_id = 0;
  unsigned flags = 0;
  char expected[64];
  snprintf(expected, sizeof(expected), "/memfd:%s heap=%%u flags=%%u", kBufferNamePrefix);
  // Both numbers must be parsed; sscanf ignores the text that follows them.
  if (sscanf(target, expected, &heap_id, &flags) != 2) return false;
  struct stat file;
  if (fstat(fd, &file) != 0) return false;
  info->size = static_cast<uint64_t>(file.st_size);
  info->heap_id = heap_id;
  info->flags = flags;
  return true;
}

// Shared by shared_ptr between the device and its clients, so a client that is still open keeps it
// alive after the SimulatedIon is gone. The mutex guards all the other fields.
struct SimulatedIon::State {
  std::mutex mutex;
  IonInterface interface;
  std::vector<IonHeap> heaps;
  int handle_count = 0;
  int flush_count = 0;
  std::map<SimulatedIon::Request, int> fail_next;  // request kind -> errno
};

namespace {

// One open "/dev/ion": a client with its own handle table.
class IonClient : public DeviceFile {
 public:
  explicit IonClient(std::shared_ptr<SimulatedIon::State> state) : state_(std::move(state)) {}

  // Takes the handles that were never freed out of the shared count. An entry counts once whatever
  // its references, matching how AddHandle and Free count.
  ~IonClient() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->handle_count -= static_cast<int>(handles_.size());
  }

  int Ioctl(unsigned long request, void* arg) override {
    if (arg == nullptr) return Fail(EFAULT);
    // Held across the whole request, so SetInterface takes effect between requests and never in
    // the middle of one.
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->interface == IonInterface::kLegacy) {
      // Checked before the request itself is examined, so an injected failure is used up even by a
      // request whose handle is invalid, and nothing has changed yet when it is returned.
      if (const int error = TakeInjectedFailure(request); error != 0) return Fail(error);
      switch (request) {
        case kLegacyAlloc:
          return LegacyAllocate(static_cast<LegacyAllocationData*>(arg));
        case kLegacyFree:
          return Free(static_cast<HandleData*>(arg)->handle);
        case kLegacyShare:
        case kLegacyMap:
          return Share(static_cast<FdData*>(arg));
        case kLegacyImport:
          return Import(static_cast<FdData*>(arg));
        case kLegacyCustom:
          return Custom(static_cast<CustomData*>(arg));
        case kHeapQuery:  // the platform's legacy kernels carry the heap query too
          return QueryHeaps(static_cast<HeapQueryData*>(arg));
      }
    } else {
      switch (request) {
        case kAlloc:
          return Allocate(static_cast<AllocationData*>(arg));
        case kHeapQuery:
          return QueryHeaps(static_cast<HeapQueryData*>(arg));
      }
    }
    return Fail(ENOTTY);
  }

 private:
  struct Entry {
    std::shared_ptr<Buffer> buffer;
    int references = 0;
  };

  // Consumes the pending failure for this kind of request and returns its errno, or 0 when there
  // is none. Map and share both count as kShare; allocation, custom and heap query requests cannot
  // be made to fail this way.
  int TakeInjectedFailure(unsigned long request) {
    SimulatedIon::Request kind;
    switch (request) {
      case kLegacyFree:
        kind = SimulatedIon::Request::kFree;
        break;
      case kLegacyShare:
      case kLegacyMap:
        kind = SimulatedIon::Request::kShare;
        break;
      case kLegacyImport:
        kind = SimulatedIon::Request::kImport;
        break;
      default:
        return 0;
    }
    auto it = state_->fail_next.find(kind);
    if (it == state_->fail_next.end()) return 0;
    const int error = it->second;
    state_->fail_next.erase(it);
    return error;
  }

  // The first heap, in table order, whose id the mask selects.
  const IonHeap* FindHeap(uint32_t heap_id_mask) const {
    for (const IonHeap& heap : state_->heaps) {
      // Ids of 32 and above are skipped because shifting a 32-bit value that far is undefined.
      // With the default heaps, mask 0xA selects id 1, not id 3; there is no fallback to the other
      // heap if the allocation then fails.
      if (heap.id < 32 && (heap_id_mask & (1u << heap.id)) != 0) return &heap;
    }
    return nullptr;
  }

  int AddHandle(std::shared_ptr<Buffer> buffer) {
    // Numbers start at 1 and are not reused after a free, so a stale handle is answered with
    // EINVAL instead of reaching a newer buffer.
    const int handle = next_handle_++;
    handles_[handle] = Entry{std::move(buffer), 1};
    ++state_->handle_count;
    return handle;
  }

  int LegacyAllocate(LegacyAllocationData* data) {
    // Accepts 0 or a power of two up to one page: 4096 & 4095 is 0, while 3 & 2 is 2 and is
    // refused. Page-aligned mappings satisfy all accepted values.
    if (data->align != 0 && ((data->align & (data->align - 1)) != 0 || data->align > kPageSize)) {
      return Fail(EINVAL);
    }
    const IonHeap* heap = FindHeap(data->heap_id_mask);
    if (heap == nullptr) return Fail(ENODEV);
    const int fd = CreateBufferFd(data->len, heap->id, data->flags);
    if (fd < 0) return -1;
    auto buffer = std::make_shared<Buffer>();
    // From here the Buffer owns the descriptor, so the error returns below close it.
    buffer->memfd = fd;
    if (!GetSimulatedIonBufferInfo(fd, &buffer->info)) return Fail(EIO);
    struct stat file;
    if (fstat(fd, &file) != 0) return -1;
    buffer->device = file.st_dev;
    buffer->inode = file.st_ino;
    data->handle = AddHandle(std::move(buffer));
    return 0;
  }

  int Free(int handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return Fail(EINVAL);
    // Only the last reference removes the entry and closes the client's own memfd. Descriptors
    // already shared, and mappings of them, keep the memory alive.
    if (--it->second.references == 0) {
      handles_.erase(it);
      --state_->handle_count;
    }
    return 0;
  }

  int Share(FdData* data) {
    auto it = handles_.find(data->handle);
    if (it == handles_.end()) return Fail(EINVAL);
    // The caller receives a duplicate that it must close itself; freeing the handle does not
    // affect it.
    const int fd = fcntl(it->second.buffer->memfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    data->fd = fd;
    return 0;
  }

  // Allocating handle 1, sharing it and importing that descriptor in the same client returns
  // handle 1 with two references, so two frees are needed. Another client gets a handle of its own
  // on the same memory.
  int Import(FdData* data) {
    IonBufferInfo info;
    if (!GetSimulatedIonBufferInfo(data->fd, &info)) return Fail(EINVAL);
    struct stat file;
    if (fstat(data->fd, &file) != 0) return Fail(EBADF);
    // A buffer this client holds already gets its handle back, with one more reference.
    for (auto& [handle, entry] : handles_) {
      if (entry.buffer->device == file.st_dev && entry.buffer->inode == file.st_ino) {
        ++entry.references;
        data->handle = handle;
        return 0;
      }
    }
    auto buffer = std::make_shared<Buffer>();
    // Duplicated so that the caller keeps ownership of the descriptor it passed in and may close
    // it after the import.
    buffer->memfd = fcntl(data->fd, F_DUPFD_CLOEXEC, 0);
    if (buffer->memfd < 0) return -1;
    buffer->info = info;
    buffer->device = file.st_dev;
    buffer->inode = file.st_ino;
    data->handle = AddHandle(std::move(buffer));
    return 0;
  }

  int Custom(CustomData* data) {
    if (data->cmd != kCacheFlushInvalidate) return Fail(ENOTTY);
    if (data->arg == 0) return Fail(EFAULT);
    const auto* flush = reinterpret_cast<const FlushInvalidateData*>(data->arg);
    // The handle must belong to this client; a refused flush is not counted.
    if (handles_.find(flush->handle) == handles_.end()) return Fail(EINVAL);
    // Host memory is coherent: there is nothing to write back.
    ++state_->flush_count;
    return 0;
  }

  // The new descriptor goes straight to the caller, who owns it. No handle is made, so HandleCount
  // does not change and there is nothing to free through the device.
  int Allocate(AllocationData* data) {
    if (data->unused != 0) return Fail(EINVAL);
    const IonHeap* heap = FindHeap(data->heap_id_mask);
    if (heap == nullptr) return Fail(ENODEV);
    const int fd = CreateBufferFd(data->len, heap->id, data->flags);
    if (fd < 0) return -1;
    data->fd = static_cast<uint32_t>(fd);
    return 0;
  }

  // Normally called twice: with a zero heaps address to learn the count, then with an array and
  // its capacity in cnt. With four heaps, a capacity of 2 fills 2 records and a capacity of 10
  // fills 4; cnt returns the number filled.
  int QueryHeaps(HeapQueryData* data) {
    if (data->reserved0 != 0 || data->reserved1 != 0 || data->reserved2 != 0) return Fail(EINVAL);
    const uint32_t count = static_cast<uint32_t>(state_->heaps.size());
    if (data->heaps == 0) {
      data->cnt = count;
      return 0;
    }
    auto* records = reinterpret_cast<HeapData*>(data->heaps);
    const uint32_t filled = data->cnt < count ? data->cnt : count;
    for (uint32_t i = 0; i < filled; ++i) {
      HeapData record{};
      // The zeroed record and the limit of 31 characters keep the name terminated even when it is
      // cut.
      strncpy(record.name, state_->heaps[i].name.c_str(), sizeof(record.name) - 1);
      record.type = state_->heaps[i].type;
      record.heap_id = state_->heaps[i].id;
      records[i] = record;
    }
    data->cnt = filled;
    return 0;
  }

  std::shared_ptr<SimulatedIon::State> state_;
  std::map<int, Entry> handles_;
  int next_handle_ = 1;
};

}  // namespace

// Order matters as well as ids: FindHeap takes the first match, so any mask with bit 0 set
// allocates from system.
std::vector<IonHeap> DefaultIonHeaps() {
  return {
      {"system", kIonHeapTypeSystem, 0},
      {"system_contig", kIonHeapTypeSystemContig, 1},
      {"carveout", kIonHeapTypeCarveout, 2},
      {"dma", kIonHeapTypeDma, 3},
  };
}

SimulatedIon::SimulatedIon(IonInterface interface, std::vector<IonHeap> heaps)
    : state_(std::make_shared<State>()) {
  state_->interface = interface;
  state_->heaps = std::move(heaps);
}

SimulatedIon::~SimulatedIon() = default;

// The open flags are ignored; each call makes a client with an empty handle table on the shared
// State.
std::unique_ptr<DeviceFile> SimulatedIon::Open(int) { return std::make_unique<IonClient>(state_); }

void SimulatedIon::SetInterface(IonInterface interface) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->interface = interface;
}

IonInterface SimulatedIon::interface() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->interface;
}

int SimulatedIon::HandleCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->handle_count;
}

int SimulatedIon::FlushCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->flush_count;
}

void SimulatedIon::FailNext(Request kind, int error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // One failure is kept per kind, so a second call before it is consumed replaces the first. It
  // stays pending while the newer interface is active, which does not look at it.
  state_->fail_next[kind] = error;
}

std::shared_ptr<SimulatedIon> InstallSimulatedIonIfAbsent() {
  static std::mutex install_mutex;
  // Makes the lookup and the registration one step for concurrent callers of this function, so
  // they cannot both install a device.
  std::lock_guard<std::mutex> lock(install_mutex);
  if (std::shared_ptr<SimulatedDevice> claimed = FindDevice(kIonDevicePath)) {
    // Returns the existing device if it is a SimulatedIon, and null if another kind of device
    // holds the path.
    return std::dynamic_pointer_cast<SimulatedIon>(claimed);
  }
  if (access(kIonDevicePath, F_OK) == 0) return nullptr;
  IonInterface interface = IonInterface::kLegacy;
  const char* choice = getenv(kIonInterfaceVariable);
  if (choice != nullptr && strcmp(choice, "newer") == 0) {
    // An unset or empty variable means legacy without a message; an unrecognised value also means
    // legacy, but is reported on stderr.
    interface = IonInterface::kNewer;
  } else if (choice != nullptr && *choice != '\0' && strcmp(choice, "legacy") != 0) {
    fprintf(stderr, "%s=%s is neither \"legacy\" nor \"newer\"; using the legacy interface\n",
            kIonInterfaceVariable, choice);
  }
  auto device = std::make_shared<SimulatedIon>(interface);
  RegisterDevice(kIonDevicePath, device);
  return device;
}

}  // namespace platform
