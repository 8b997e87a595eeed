// The legacy ION kernel interface's allocation records and requests, as user space and the
// simulated driver both see them (little-endian, natural alignment).
#ifndef PLATFORM_ION_ION_LEGACY_H_
#define PLATFORM_ION_ION_LEGACY_H_

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

namespace platform {
namespace ion_legacy {

struct AllocationData {
  uint64_t len;
  uint64_t align;
  uint32_t heap_id_mask;
  uint32_t flags;
  int32_t handle;  // out
  uint32_t padding;
};
struct HandleData {
  int32_t handle;
};
struct FdData {
  int32_t handle;
  int32_t fd;  // out of map and share, in to import
};

static_assert(sizeof(AllocationData) == 32 && offsetof(AllocationData, handle) == 24);
static_assert(sizeof(HandleData) == 4 && sizeof(FdData) == 8);

constexpr unsigned long kAlloc = _IOWR('I', 0, AllocationData);
constexpr unsigned long kFree = _IOWR('I', 1, HandleData);
constexpr unsigned long kMap = _IOWR('I', 2, FdData);
constexpr unsigned long kShare = _IOWR('I', 4, FdData);
constexpr unsigned long kImport = _IOWR('I', 5, FdData);

static_assert(kAlloc == 0xc0204900 && kFree == 0xc0044901 && kMap == 0xc0084902);
static_assert(kShare == 0xc0084904 && kImport == 0xc0084905);

}  // namespace ion_legacy
}  // namespace platform

#endif  // PLATFORM_ION_ION_LEGACY_H_
