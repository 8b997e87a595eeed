// What every interface library of this runtime shares, written once for any interface I with its proxy
// Bp, stub Bn and pass-through wrapper Bs:
// - `HidlInterface<I, Bp>`, the base of an interface that derives directly from IBase: the interface
//   chain, descriptor and hash chain answers, and the static functions `castFrom`, `getService`,
//   `tryGetService`, `registerForNotifications` with the member `registerAsService`;
// - the proxy side: `CallRemote` (one two-way call of a proxy) and the readers of a reply by its steps;
// - the stub side: `BnHwInterface<I>` (implementation, scheduling settings, requesting-SID flag, the
//   live-stub map entry, dispatch of the interface's codes to its method handlers) and the serving of
//   one call (`ServeValueCall`, `ServeVoidCall`);
// - the factories an interface library registers while it is loaded.
//
// The interface supplies `descriptor` and `kHash`; its codes run from 1 in the order of its methods.
#ifndef PLATFORM_HIDL_INTERFACE_SUPPORT_H_
#define PLATFORM_HIDL_INTERFACE_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/hidl/base.h"
#include "platform/hidl/binder.h"
#include "platform/hidl/errors.h"
#include "platform/hidl/hidl_support.h"
#include "platform/hidl/hidl_types.h"
#include "platform/hidl/parcel.h"
#include "platform/hidl/refbase.h"
#include "platform/hidl/service_manager.h"
#include "platform/hidl/status.h"

namespace android {
namespace hardware {
namespace details {

// The descriptors and hashes of interface I's chain, from I itself to IBase.
template <typename I>
struct InterfaceChainOf {
  static void Append(std::vector<hidl_string>* names, std::vector<hidl_array<uint8_t, 32>>* hashes) {
    names->push_back(hidl_string(I::descriptor));
    hashes->push_back(I::kHash);
    InterfaceChainOf<typename I::ParentInterface>::Append(names, hashes);
  }
};
template <>
struct InterfaceChainOf<::android::hidl::base::V1_0::IBase> {
  static void Append(std::vector<hidl_string>* names, std::vector<hidl_array<uint8_t, 32>>* hashes) {
    names->push_back(hidl_string(::android::hidl::base::V1_0::IBase::descriptor));
    hashes->push_back(::android::hidl::base::V1_0::IBase::kHash);
  }
};

// The base of interface I whose proxy is Bp and whose parent interface is Parent (IBase, or the earlier
// version of I that it extends). Bp need only be declared where I is: the functions that make proxies
// are defined in interface_instantiation.h, which the interface library includes where it instantiates
// this class (INSTANTIATE_HIDL_INTERFACE).
template <typename I, typename Bp, typename Parent = ::android::hidl::base::V1_0::IBase>
class HidlInterface : public Parent {
 public:
  using IBase = ::android::hidl::base::V1_0::IBase;
  using ParentInterface = Parent;
  using interfaceChain_cb = typename IBase::interfaceChain_cb;
  using interfaceDescriptor_cb = typename IBase::interfaceDescriptor_cb;
  using getHashChain_cb = typename IBase::getHashChain_cb;

  // The base operations that name the interface (the rest keep the base interface's defaults: debug,
  // ping and setHALInstrumentation do nothing; link and unlink answer whether the recipient is non-null;
  // the debug information is pid -1, pointer 0, 64-bit; a property change is reported to the process).
  bool isRemote() const override { return false; }
  Return<void> interfaceChain(interfaceChain_cb hidl_cb) override {
    std::vector<hidl_string> names;
    std::vector<hidl_array<uint8_t, 32>> hashes;
    InterfaceChainOf<I>::Append(&names, &hashes);
    hidl_cb(hidl_vec<hidl_string>(names));
    return Void();
  }
  Return<void> interfaceDescriptor(interfaceDescriptor_cb hidl_cb) override {
    hidl_cb(hidl_string(I::descriptor));
    return Void();
  }
  Return<void> getHashChain(getHashChain_cb hidl_cb) override {
    std::vector<hidl_string> names;
    std::vector<hidl_array<uint8_t, 32>> hashes;
    InterfaceChainOf<I>::Append(&names, &hashes);
    hidl_cb(hidl_vec<hidl_array<uint8_t, 32>>(hashes));
    return Void();
  }

  // The same interface comes back unchanged; the base interface through the checked cast (null for a
  // null object or one whose interface chain lacks I's descriptor; a failed chain query gives its
  // status when `emitError` is set, null otherwise).
  static Return<sp<I>> castFrom(const sp<I>& parent, bool /*emitError*/ = false) { return parent; }
  static Return<sp<I>> castFrom(const sp<IBase>& parent, bool emitError = false);
  // From an earlier version of I that I extends: as from IBase.
  template <typename P, typename = std::enable_if_t<!std::is_same<P, I>::value && !std::is_same<P, IBase>::value &&
                                                    std::is_base_of<P, I>::value>>
  static Return<sp<I>> castFrom(const sp<P>& parent, bool emitError = false) {
    return castFrom(sp<IBase>(parent), emitError);
  }
  // The registered instance: a proxy when it lives in another process. `getService` waits for it to
  // appear, `tryGetService` answers at once; `getStub` asks for this process's own registration.
  static sp<I> tryGetService(const std::string& serviceName = "default", bool getStub = false);
  static sp<I> getService(const std::string& serviceName = "default", bool getStub = false);
  // Registers this object with the service manager under `serviceName`; the manager's status.
  __attribute__((warn_unused_result)) status_t registerAsService(const std::string& serviceName = "default") {
    return registerAsServiceInternal(static_cast<I*>(this), serviceName);
  }
  // Registration notifications for `serviceName` of this interface; false without a service manager.
  static bool registerForNotifications(const std::string& serviceName,
                                       const sp<::android::hidl::manager::V1_0::IServiceNotification>& notification) {
    return registerForNotificationsInternal(I::descriptor, serviceName, notification);
  }
};

// A nullable interface argument: a null binder for null, otherwise the binder the runtime caches for
// it (its stub, or a proxy's remote binder); UNKNOWN_ERROR when the runtime yields none (the request
// must then not be sent).
status_t writeInterfaceToParcel(::android::hidl::base::V1_0::IBase* object, Parcel* parcel);

// Proxy side.

// One two-way call of `proxy` (any interface proxy) inside the client's trace section: `write` fills the
// request, `startThreadPool` starts this process's binder threads before it is sent, and `read` turns the
// transaction's status and reply into the result. A request that cannot be written is not sent: the
// call fails with the write's error.
template <typename Result>
Result CallRemote(::android::hidl::base::V1_0::IBase* proxy, const char* interface, const char* method, uint32_t code,
                  const std::function<status_t(Parcel*)>& write, bool startThreadPool,
                  Result (*read)(status_t, const Parcel&)) {
  HalTraceSection section(interface, method, "client");
  auto* ref = dynamic_cast<BpHwRefBase*>(proxy);
  if (ref == nullptr) return Status::fromStatusT(INVALID_OPERATION);
  Parcel data;
  status_t status = write(&data);
  if (status != OK) return Status::fromStatusT(status);
  if (startThreadPool) ProcessState::self()->startThreadPool();
  Parcel reply;
  status = ref->remote()->transact(code, data, &reply, 0);
  return read(status, reply);
}

// The reply's status by its steps: a failed transaction, a status that cannot be read, and a failed
// status each give that status in `*out` and false; true when the call's value may be read next.
bool readReplyStatus(status_t transactStatus, const Parcel& reply, Status* out);

// The reply of a method without value: its status.
Return<void> readVoidReply(status_t transactStatus, const Parcel& reply);

// The reply of a method whose value is a 32-bit or 64-bit integer or enum: (status, value), the value
// default (0) unless the status is OK and the value could be read.
template <typename T>
Return<T> readValueReply(status_t transactStatus, const Parcel& reply) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "a 32-bit or 64-bit value");
  Status status;
  if (!readReplyStatus(transactStatus, reply, &status)) return status;
  if constexpr (sizeof(T) == 8) {
    uint64_t raw = 0;
    const status_t result = reply.readUint64(&raw);
    if (result != OK) return Status::fromStatusT(result);
    return static_cast<T>(raw);
  } else {
    uint32_t raw = 0;
    const status_t result = reply.readUint32(&raw);
    if (result != OK) return Status::fromStatusT(result);
    return static_cast<T>(raw);
  }
}

// Stub side.

// An OK status, then the 32-bit or 64-bit value (an integer or an enum); the value's write status.
template <typename T>
status_t writeValueReply(Parcel* reply, T value) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "a 32-bit or 64-bit value");
  writeToParcel(Status::ok(), reply);
  if constexpr (sizeof(T) == 8) return reply->writeUint64(static_cast<uint64_t>(value));
  return reply->writeUint32(static_cast<uint32_t>(value));
}
// An OK status.
status_t writeVoidReply(Parcel* reply);
// The reply of a handler that ended with UNEXPECTED_NULL.
status_t writeNullPointerReply(Parcel* reply);

// The server side of a call with a value whose arguments are read: the trace section, the
// implementation's call, an OK status and its value (or the status of a call that failed), then the
// reply callback. A reply that cannot be written is returned without calling it.
template <typename T>
status_t ServeValueCall(const char* interface, const char* method, Parcel* reply,
                        const IBinder::TransactCallback& callback, const std::function<Return<T>()>& call) {
  HalTraceSection section(interface, method, "server");
  Return<T> result = call();
  const status_t status = result.isOk() ? writeValueReply<T>(reply, result) : writeToParcel(result.getStatus(), reply);
  section.close();
  if (status != OK) return status;
  if (callback) callback(*reply);
  return OK;
}

// The server side of a call without value: the trace section, the implementation's call and its status
// (OK, or the status of a call that failed). The written reply goes back as the transaction's reply; the
// reply callback is not called.
status_t ServeVoidCall(const char* interface, const char* method, Parcel* reply,
                       const std::function<Return<void>()>& call);

// The stub of interface I: it holds the implementation, takes the scheduling settings and the
// requesting-SID flag that the process set for it, and removes the implementation's entry from the
// live-stub map when it goes (when that entry is still this stub).
template <typename I>
class BnHwInterface : public ::android::hidl::base::V1_0::BnHwBase {
 public:
  using BnHwBase = ::android::hidl::base::V1_0::BnHwBase;
  typedef I Pure;
  // A method handler: reads the arguments of `data`, calls the implementation, writes `reply`.
  using Handler = status_t (*)(BnHwBase* stub, const Parcel& data, Parcel* reply, TransactCallback callback);

  BnHwInterface(const sp<I>& impl, const std::string& package, const std::string& interface)
      : BnHwBase(impl, package, interface), _hidl_mImpl(impl) {
    const SchedPrio prio = ::android::hardware::getMinSchedulerPolicy(impl);
    mSchedPolicy = prio.sched_policy;
    mSchedPriority = prio.sched_priority;
    setRequestingSid(::android::hardware::getRequestingSid(impl));
  }
  ~BnHwInterface() override { gBnMap.eraseIfEqual(_hidl_mImpl.get(), wp<BHwBinder>(this)); }

  const sp<I>& getImpl() const { return _hidl_mImpl; }
  int32_t schedPolicy() const { return mSchedPolicy; }
  int32_t schedPriority() const { return mSchedPriority; }

  // The implementation behind a stub of I (what a handler is given).
  // Reads the implementation the base stub holds, so that the stub of a later version (whose
  // implementation is also an I) can serve the handlers of the version it extends.
  static I* ImplOf(BnHwBase* stub) { return static_cast<I*>(stub->getImpl().get()); }

 protected:
  // Codes 1 to N go to `handlers[code - 1]`, every other code to the base stub. A handler that ends
  // with UNEXPECTED_NULL is answered with an EX_NULL_POINTER status. The one-way flag is not checked.
  template <size_t N>
  status_t Dispatch(const Handler (&handlers)[N], uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                    TransactCallback callback) {
    if (code < 1 || code > N) return BnHwBase::onTransact(code, data, reply, flags, callback);
    status_t err = handlers[code - 1](this, data, reply, callback);
    if (err == UNEXPECTED_NULL) err = writeNullPointerReply(reply);
    return err;
  }

 private:
  const sp<I> _hidl_mImpl;
  int32_t mSchedPolicy = 0;
  int32_t mSchedPriority = 0;
};

// Pass-through side: a local interface argument of a pass-through call travels as its own pass-through
// wrapper; a null or remote one as it is. False (and `*passed` null) when a local one cannot be wrapped:
// the call then fails with `CannotWrapPassthroughStatus()` and the implementation is not called.
template <typename I>
bool wrapPassthroughArgument(const sp<I>& argument, sp<I>* passed) {
  *passed = argument;
  if (argument == nullptr || argument->isRemote()) return true;
  sp<::android::hidl::base::V1_0::IBase> wrapped = wrapPassthroughInternal(argument);
  *passed = wrapped != nullptr ? I::castFrom(wrapped).withDefault(nullptr) : nullptr;
  return *passed != nullptr;
}
Status CannotWrapPassthroughStatus();

// Registration while an interface library is loaded.

// The factories of interface I: a new stub Bn, a new pass-through wrapper Bs, on an implementation
// given as its IBase*.
template <typename I, typename Bn>
sp<IBinder> MakeStub(void* impl) {
  return new Bn(static_cast<I*>(static_cast<::android::hidl::base::V1_0::IBase*>(impl)));
}
template <typename I, typename Bs>
sp<::android::hidl::base::V1_0::IBase> MakePassthrough(void* impl) {
  return new Bs(static_cast<I*>(static_cast<::android::hidl::base::V1_0::IBase*>(impl)));
}

// Stores both factories under I's descriptor, each replacing what its map held there.
template <typename I, typename Bn, typename Bs>
void RegisterFactories() {
  getBnConstructorMap().set(I::descriptor, &MakeStub<I, Bn>);
  getBsConstructorMap().set(I::descriptor, &MakePassthrough<I, Bs>);
}

// Erases both entries of `descriptor`; a missing entry is no error.
void EraseFactories(const char* descriptor);

}  // namespace details
}  // namespace hardware
}  // namespace android

#endif  // PLATFORM_HIDL_INTERFACE_SUPPORT_H_
