// What generated interface code calls in the runtime: the constructor maps that interface libraries
// fill at load, the map of live local stubs, the checked cast between interfaces, the conversion of a
// received binder into an interface, the cached binder of an object, pass-through wrapping, and the
// per-object scheduling and requesting-SID settings.
#ifndef PLATFORM_HIDL_HIDL_SUPPORT_H_
#define PLATFORM_HIDL_HIDL_SUPPORT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/hidl/base.h"
#include "platform/hidl/binder.h"
#include "platform/hidl/refbase.h"
#include "platform/hidl/status.h"

namespace android {
namespace hardware {
namespace details {

using ::android::hidl::base::V1_0::IBase;

// A map guarded by its own lock. The *Locked calls are for a caller that holds `lock()`.
template <typename K, typename V>
class ConcurrentMap {
 public:
  void set(const K& key, V value) {
    std::lock_guard<std::mutex> lock(mutex_);
    map_[key] = std::move(value);
  }
  // The value under `key`, or a default V.
  V get(const K& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(key);
    return it == map_.end() ? V() : it->second;
  }
  bool contains(const K& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return map_.count(key) != 0;
  }
  size_t erase(const K& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return map_.erase(key);
  }
  // Erases the entry only when it still holds `value`.
  bool eraseIfEqual(const K& key, const V& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end() || !(it->second == value)) return false;
    map_.erase(it);
    return true;
  }

  std::mutex& lock() const { return mutex_; }
  void setLocked(const K& key, V value) { map_[key] = std::move(value); }
  V getLocked(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? V() : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<K, V> map_;
};

// Descriptor -> factory of a stub on an implementation (given as void*, the IBase*).
using BnConstructorMap = ConcurrentMap<std::string, std::function<sp<IBinder>(void*)>>;
// Descriptor -> factory of a pass-through wrapper on an implementation.
using BsConstructorMap = ConcurrentMap<std::string, std::function<sp<IBase>(void*)>>;
BnConstructorMap& getBnConstructorMap();
BsConstructorMap& getBsConstructorMap();

// Implementation -> its live stub. A stub removes its entry when it goes, if the entry is still its own.
using BnMap = ConcurrentMap<const IBase*, wp<BHwBinder>>;
extern BnMap& gBnMap;

// The binder that stands for `object` when it travels: a proxy's remote binder, or the local object's
// stub (made through the binder-constructor map and cached in gBnMap). Null for a null object or a
// local object whose descriptor has no stub factory.
sp<IBinder> getOrCreateCachedBinder(IBase* object);

// Whether the object's interface chain holds `castTo`. A failed chain query is returned as its status
// (logged when `emitError`).
Return<bool> canCastInterface(IBase* interface, const char* castTo, bool emitError = false);

// The checked cast of an interface (the generated `castFrom`).
template <typename IChild, typename IParent, typename BpChild>
Return<sp<IChild>> castInterface(sp<IParent> parent, const char* childIndicator, bool emitError) {
  if (parent.get() == nullptr) return sp<IChild>(nullptr);
  Return<bool> canCast = canCastInterface(parent.get(), childIndicator, emitError);
  if (!canCast.isOk()) {
    if (emitError) return Return<sp<IChild>>(canCast.getStatus());
    return sp<IChild>(nullptr);
  }
  if (!static_cast<bool>(canCast)) return sp<IChild>(nullptr);
  if (parent->isRemote()) {
    sp<IBinder> binder = getOrCreateCachedBinder(parent.get());
    if (binder == nullptr) return sp<IChild>(nullptr);
    return sp<IChild>(new BpChild(binder));
  }
  return sp<IChild>(dynamic_cast<IChild*>(parent.get()));
}

// A received binder as an interface: null stays null; a proxy or a local object that is not a HIDL
// stub gets a new ProxyType; a local HIDL stub gives its implementation when that is an IType (null
// otherwise).
template <typename IType, typename ProxyType>
sp<IType> fromBinder(const sp<IBinder>& binder) {
  if (binder == nullptr) return nullptr;
  BHwBinder* local = binder->localBinder();
  auto* stub = local != nullptr ? dynamic_cast<::android::hidl::base::V1_0::BnHwBase*>(local) : nullptr;
  if (stub == nullptr) return sp<IType>(new ProxyType(binder));
  Return<sp<IType>> cast = castInterface<IType, IBase, ProxyType>(stub->getImpl(), IType::descriptor, false);
  return cast.isOk() ? static_cast<sp<IType>>(cast) : sp<IType>(nullptr);
}

// A pass-through wrapper of a local implementation (through the pass-through constructor map); a
// null or remote object comes back as it is; null when its descriptor has no wrapper factory.
sp<IBase> wrapPassthroughInternal(sp<IBase> object);

// Scheduling settings and requesting-SID flag that a service sets for an object before serving it.
struct SchedPrio {
  int32_t sched_policy = 0;
  int32_t sched_priority = 0;
};

}  // namespace details

void setMinSchedulerPolicy(const sp<::android::hidl::base::V1_0::IBase>& object, int32_t policy, int32_t priority);
details::SchedPrio getMinSchedulerPolicy(const sp<::android::hidl::base::V1_0::IBase>& object);
void setRequestingSid(const sp<::android::hidl::base::V1_0::IBase>& object, bool requesting);
bool getRequestingSid(const sp<::android::hidl::base::V1_0::IBase>& object);

}  // namespace hardware
}  // namespace android

#endif  // PLATFORM_HIDL_HIDL_SUPPORT_H_
