// android.hidl.memory@1.0: a mapping of a shared-memory `hidl_memory` into this process.
//
// "ashmem" memory (here a memfd: one descriptor, no integers) maps read-write and shared; every
// other kind is not mappable here (`mapMemory` answers null). The mapping goes with the last
// reference to it; the memory's descriptor stays the caller's.
#ifndef ANDROID_HIDL_MEMORY_V1_0_IMEMORY_H_
#define ANDROID_HIDL_MEMORY_V1_0_IMEMORY_H_

#include <cstdint>

#include "platform/hidl/hidl_types.h"
#include "platform/hidl/refbase.h"

namespace android {
namespace hidl {
namespace memory {
namespace V1_0 {

class IMemory : public virtual RefBase {
 public:
  // Bring the mapping up to date before reading, and publish the writes after them: the mapping is
  // shared and coherent here, so both only order memory.
  virtual void update() = 0;
  virtual void commit() = 0;
  virtual void* getPointer() = 0;
  virtual uint64_t getSize() = 0;
};

}  // namespace V1_0
}  // namespace memory
}  // namespace hidl

namespace hardware {
// Maps `memory`; null when its kind is not mappable, its handle carries no descriptor, its size is 0
// or above what the address space can hold, or the mapping fails.
sp<hidl::memory::V1_0::IMemory> mapMemory(const hidl_memory& memory);
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HIDL_MEMORY_V1_0_IMEMORY_H_
