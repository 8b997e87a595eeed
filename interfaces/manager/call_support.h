// What the classes of the package share: sending one request to a proxy's remote binder, the settings a
// stub takes from its implementation, and the factories registered while the library is loaded.
#ifndef INTERFACES_MANAGER_CALL_SUPPORT_H_
#define INTERFACES_MANAGER_CALL_SUPPORT_H_

#include <cstdint>
#include <functional>

#include "platform/hidl/base.h"
#include "platform/hidl/binder.h"
#include "platform/hidl/hidl_support.h"
#include "platform/hidl/parcel.h"
#include "platform/hidl/refbase.h"
#include "platform/hidl/status.h"

namespace vendor {
namespace vellor_tessarel {
namespace V1_0 {
namespace internal {

// One two-way call of `proxy` (any interface proxy) inside the client's trace section: `write` fills the
// request, `startThreadPool` starts this process's binder threads before it is sent, and `read` turns the
// transaction's status and reply into the result. A request that cannot be written is not sent: the
// call fails with the write's error.
template <typename Result>
Result CallRemote(::android::hidl::base::V1_0::IBase* proxy, const char* interface, const char* method,
                  uint32_t code, const std::function<::android::status_t(::android::hardware::Parcel*)>& write,
                  bool startThreadPool, Result (*read)(::android::status_t, const ::android::hardware::Parcel&)) {
  using ::android::hardware::Status;
  ::android::hardware::details::HalTraceSection section(interface, method, "client");
  auto* ref = dynamic_cast<::android::hardware::BpHwRefBase*>(proxy);
  if (ref == nullptr) return Status::fromStatusT(::android::INVALID_OPERATION);
  ::android::hardware::Parcel data;
  ::android::status_t status = write(&data);
  if (status != ::android::OK) return Status::fromStatusT(status);
  if (startThreadPool) ::android::hardware::ProcessState::self()->startThreadPool();
  ::android::hardware::Parcel reply;
  status = ref->remote()->transact(code, data, &reply, 0);
  return read(status, reply);
}

// The scheduling policy and priority that the process set for a stub's implementation, and its
// requesting-SID flag, applied to the stub.
inline void ApplyStubSettings(const ::android::sp<::android::hidl::base::V1_0::IBase>& impl,
                              ::android::hardware::BHwBinder* stub, int32_t* schedPolicy, int32_t* schedPriority) {
  const ::android::hardware::details::SchedPrio prio = ::android::hardware::getMinSchedulerPolicy(impl);
  *schedPolicy = prio.sched_policy;
  *schedPriority = prio.sched_priority;
  stub->setRequestingSid(::android::hardware::getRequestingSid(impl));
}

// The factories of interface I: a new stub Bn, a new pass-through wrapper Bs, on an implementation
// given as its IBase*.
template <typename I, typename Bn>
::android::sp<::android::hardware::IBinder> MakeStub(void* impl) {
  return new Bn(static_cast<I*>(static_cast<::android::hidl::base::V1_0::IBase*>(impl)));
}
template <typename I, typename Bs>
::android::sp<::android::hidl::base::V1_0::IBase> MakePassthrough(void* impl) {
  return new Bs(static_cast<I*>(static_cast<::android::hidl::base::V1_0::IBase*>(impl)));
}

// Stores both factories under I's descriptor, each replacing what its map held there.
template <typename I, typename Bn, typename Bs>
void RegisterFactories() {
  ::android::hardware::details::getBnConstructorMap().set(I::descriptor, &MakeStub<I, Bn>);
  ::android::hardware::details::getBsConstructorMap().set(I::descriptor, &MakePassthrough<I, Bs>);
}

// Erases both entries of `descriptor`; a missing entry is no error.
inline void EraseFactories(const char* descriptor) {
  ::android::hardware::details::getBnConstructorMap().erase(descriptor);
  ::android::hardware::details::getBsConstructorMap().erase(descriptor);
}

}  // namespace internal
}  // namespace V1_0
}  // namespace vellor_tessarel
}  // namespace vendor

#endif  // INTERFACES_MANAGER_CALL_SUPPORT_H_
