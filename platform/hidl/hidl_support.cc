/*
 * Keeps process-wide maps for local HIDL objects and uses them to find the binder, the
 * pass-through wrapper and the settings of an object. The descriptor an object reports selects its
 * factory, and the stub made is remembered only weakly, so whoever receives it must hold it.
 * Settings live apart from the objects, keyed by address: getOrCreateCachedBinder reads them when
 * it makes a stub, and setRequestingSid stores a change before passing it to a stub that is
 * already alive.
 */
#include "platform/hidl/hidl_support.h"

#include <android/log.h>

#include <cstring>

namespace android {
namespace hardware {
namespace details {

// Built on first use and never deleted, so code that runs during static initialisation or at exit
// can still reach it.
BnConstructorMap& getBnConstructorMap() {
  static BnConstructorMap* const map = new BnConstructorMap;
  return *map;
}

BsConstructorMap& getBsConstructorMap() {
  static BsConstructorMap* const map = new BsConstructorMap;
  return *map;
}

static BnMap& BnMapInstance() {
  static BnMap* const map = new BnMap;
  return *map;
}
BnMap& gBnMap = BnMapInstance();

namespace {

// The descriptor a local object reports; empty when it reports none.
std::string DescriptorOf(IBase* object) {
  std::string descriptor;
  Return<void> ret = object->interfaceDescriptor([&](const hidl_string& value) { descriptor = value; });
  if (!ret.isOk()) return std::string();
  return descriptor;
}

// The weak pointer lets SettingsOf tell a reused address from the object the settings belong to,
// without keeping that object alive.
struct ObjectSettings {
  wp<IBase> object;
  SchedPrio sched;
  bool requesting_sid = false;
};

ConcurrentMap<const IBase*, ObjectSettings>& Settings() {
  static auto* const settings = new ConcurrentMap<const IBase*, ObjectSettings>;
  return *settings;
}

// The settings of `object`, if they were set for this very object (not one that lived at its address).
ObjectSettings SettingsOf(const sp<IBase>& object) {
  ObjectSettings settings = Settings().get(object.get());
  if (settings.object.promote() != object) return ObjectSettings();
  return settings;
}

}  // namespace

sp<IBinder> getOrCreateCachedBinder(IBase* object) {
  if (object == nullptr) return nullptr;
  if (object->isRemote()) {
    auto* proxy = dynamic_cast<BpHwRefBase*>(object);
    return proxy != nullptr ? proxy->remote() : nullptr;
  }
  // Asked before the lock is taken, so the object's own code does not run under it.
  const std::string descriptor = DescriptorOf(object);
  // Held from the lookup to setLocked, so two threads asking for one object cannot each make a
  // stub. The factory runs under this non-recursive mutex and must not call gBnMap's locking
  // methods.
  std::lock_guard<std::mutex> lock(gBnMap.lock());
  sp<IBinder> cached = gBnMap.getLocked(object).promote();
  if (cached != nullptr) return cached;
  auto factory = getBnConstructorMap().get(descriptor);
  if (!factory) {
    __android_log_print(ANDROID_LOG_ERROR, "hidl", "No stub factory for interface '%s'", descriptor.c_str());
    return nullptr;
  }
  sp<IBinder> stub = factory(static_cast<void*>(object));
  BHwBinder* local = stub != nullptr ? stub->localBinder() : nullptr;
  if (local == nullptr) return nullptr;
  local->setRequestingSid(getRequestingSid(object));
  gBnMap.setLocked(object, wp<BHwBinder>(local));
  return stub;
}

Return<bool> canCastInterface(IBase* interface, const char* castTo, bool emitError) {
  if (interface == nullptr || castTo == nullptr) return false;
  // The parameter is already an IBase, so this needs no call to the object and holds even for a
  // proxy whose process has died.
  if (strcmp(castTo, IBase::descriptor) == 0) return true;
  bool found = false;
  Return<void> ret = interface->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
    for (const hidl_string& entry : chain) {
      if (entry == castTo) found = true;
    }
  });
  if (!ret.isOk()) {
    if (emitError) {
      __android_log_print(ANDROID_LOG_ERROR, "hidl", "canCastInterface: could not get the interface chain: %s",
                          ret.description().c_str());
    }
    return ret.getStatus();
  }
  return found;
}

sp<IBase> wrapPassthroughInternal(sp<IBase> object) {
  if (object == nullptr || object->isRemote()) return object;
  auto factory = getBsConstructorMap().get(DescriptorOf(object.get()));
  if (!factory) return nullptr;
  return factory(static_cast<void*>(object.get()));
}

}  // namespace details

// Starts from the stored settings so that the requesting-SID flag survives. If the entry belonged
// to an earlier object at this address, SettingsOf gives defaults and nothing old is carried over.
void setMinSchedulerPolicy(const sp<::android::hidl::base::V1_0::IBase>& object, int32_t policy, int32_t priority) {
  details::ObjectSettings settings = details::SettingsOf(object);
  settings.object = object;
  settings.sched.sched_policy = policy;
  settings.sched.sched_priority = priority;
  details::Settings().set(object.get(), settings);
}

details::SchedPrio getMinSchedulerPolicy(const sp<::android::hidl::base::V1_0::IBase>& object) {
  return details::SettingsOf(object).sched;
}

void setRequestingSid(const sp<::android::hidl::base::V1_0::IBase>& object, bool requesting) {
  details::ObjectSettings settings = details::SettingsOf(object);
  settings.object = object;
  settings.requesting_sid = requesting;
  details::Settings().set(object.get(), settings);
  // A stub made already follows the change.
  sp<BHwBinder> stub = details::gBnMap.get(object.get()).promote();
  if (stub != nullptr) stub->setRequestingSid(requesting);
}

bool getRequestingSid(const sp<::android::hidl::base::V1_0::IBase>& object) {
  return details::SettingsOf(object).requesting_sid;
}

}  // namespace hardware
}  // namespace android
