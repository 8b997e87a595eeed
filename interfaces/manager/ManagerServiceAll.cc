// IManagerService's proxy, stub and pass-through wrapper, and the registration of
// its stub and wrapper factories while the library is loaded.
#include <vendor/vellor_tessarel/1.0/BnHwManagerService.h>
#include <vendor/vellor_tessarel/1.0/BpHwManagerService.h>
#include <vendor/vellor_tessarel/1.0/BpHwServiceStatusCallback.h>
#include <vendor/vellor_tessarel/1.0/BsManagerService.h>
#include <vendor/vellor_tessarel/1.0/IManagerService.h>
#include <vendor/vellor_tessarel/1.0/ManagerEncoding.h>

#include <functional>

#include "platform/hidl/hidl_support.h"
#include "platform/hidl/interface_instantiation.h"
#include "platform/hidl/interface_support.h"

namespace vendor {
namespace vellor_tessarel {
namespace V1_0 {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::UNEXPECTED_NULL;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::details::HalTraceSection;
using ::android::hardware::details::HidlInstrumentor;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceNotification;

namespace {

// Proxy, stub and wrapper all hand these two names to their base classes; the interface name also
// labels the calls and trace sections below.
constexpr char kPackage[] = "vendor.vellor_tessarel@1.0";
constexpr char kInterfaceName[] = "IManagerService";

}  // namespace

// Proxy.

namespace {

// The common path of the proxy's methods: the caller supplies the transaction code and a function
// that fills the request, and the reply is decoded by encoding::readManagerReply, since all ten
// methods return an int32. `startThreadPool` is off unless a method asks for it.
Return<int32_t> CallManager(IBase* proxy, const char* method, uint32_t code,
                            const std::function<status_t(Parcel*)>& write, bool startThreadPool = false) {
  return ::android::hardware::details::CallRemote<Return<int32_t>>(proxy, kInterfaceName, method, code, write,
                                                                   startThreadPool, &encoding::readManagerReply);
}

}  // namespace

// `_hidl_impl` is the binder of the remote object, not an implementation: the proxy's calls are
// sent through it.
BpHwManagerService::BpHwManagerService(const sp<IBinder>& _hidl_impl)
    : BpHwInterface<IManagerService>(_hidl_impl, kPackage, kInterfaceName) {}

// The argument-carrying half of startService: the instance comes in as `_hidl_this`, and the
// instrumentor parameter is unnamed because it is not used.
Return<int32_t> BpHwManagerService::_hidl_startService(IBase* _hidl_this, HidlInstrumentor*, int32_t service,
                                                       const sp<IServiceStatusCallback>& callback) {
  // The service calls back through an incoming transaction, which needs a binder thread in this
  // process to receive it. That is why this method, the only one that passes an interface, asks
  // for the thread pool.
  return CallManager(
      _hidl_this, "startService", IManagerService::kStartService,
      [&](Parcel* data) { return encoding::writeStartServiceRequest(data, service, callback); },
      /*startThreadPool=*/true);
}

// The methods from here on pass no callback and leave the thread pool argument at false. Their
// lambdas capture the arguments by reference, so the request must be written before the method
// returns.
Return<int32_t> BpHwManagerService::_hidl_stopService(IBase* _hidl_this, HidlInstrumentor*, int32_t service) {
  return CallManager(_hidl_this, "stopService", IManagerService::kStopService,
                     [&](Parcel* data) { return encoding::writeStopServiceRequest(data, service); });
}

Return<int32_t> BpHwManagerService::_hidl_suspend(IBase* _hidl_this, HidlInstrumentor*, int32_t service) {
  return CallManager(_hidl_this, "suspend", IManagerService::kSuspend,
                     [&](Parcel* data) { return encoding::writeSuspendRequest(data, service); });
}

Return<int32_t> BpHwManagerService::_hidl_standby(IBase* _hidl_this, HidlInstrumentor*, int32_t service) {
  return CallManager(_hidl_this, "standby", IManagerService::kStandby,
                     [&](Parcel* data) { return encoding::writeStandbyRequest(data, service); });
}

Return<int32_t> BpHwManagerService::_hidl_resume(IBase* _hidl_this, HidlInstrumentor*, int32_t service) {
  return CallManager(_hidl_this, "resume", IManagerService::kResume,
                     [&](Parcel* data) { return encoding::writeResumeRequest(data, service); });
}

Return<int32_t> BpHwManagerService::_hidl_pushFile(IBase* _hidl_this, HidlInstrumentor*, int32_t target,
                                                   const hidl_vec<FileTransferRequest>& requests) {
  // The code and the writer have to belong to the same method: the stub picks its handler by the
  // code, and that handler reads the layout which this writer produced.
  return CallManager(_hidl_this, "pushFile", IManagerService::kPushFile,
                     [&](Parcel* data) { return encoding::writePushFileRequest(data, target, requests); });
}

Return<int32_t> BpHwManagerService::_hidl_deletePath(IBase* _hidl_this, HidlInstrumentor*, int32_t target,
                                                     const hidl_string& path) {
  return CallManager(_hidl_this, "deletePath", IManagerService::kDeletePath,
                     [&](Parcel* data) { return encoding::writeDeletePathRequest(data, target, path); });
}

// `request` is captured by reference like the other arguments, so the struct is not copied before
// it is written to the parcel.
Return<int32_t> BpHwManagerService::_hidl_updateFirmware(IBase* _hidl_this, HidlInstrumentor*,
                                                         const FirmwareUpdateRequest& request) {
  return CallManager(_hidl_this, "updateFirmware", IManagerService::kUpdateFirmware,
                     [&](Parcel* data) { return encoding::writeUpdateFirmwareRequest(data, request); });
}

Return<int32_t> BpHwManagerService::_hidl_useDynamicService(IBase* _hidl_this, HidlInstrumentor*, int32_t service) {
  return CallManager(_hidl_this, "useDynamicService", IManagerService::kUseDynamicService,
                     [&](Parcel* data) { return encoding::writeUseDynamicServiceRequest(data, service); });
}

// There is no argument to capture; the request consists of the interface token alone.
Return<int32_t> BpHwManagerService::_hidl_getThermalCondition(IBase* _hidl_this, HidlInstrumentor*) {
  return CallManager(_hidl_this, "getThermalCondition", IManagerService::kGetThermalCondition,
                     [](Parcel* data) { return encoding::writeGetThermalConditionRequest(data); });
}

// The virtual methods only forward. The proxy passes itself twice, once as the IBase to call
// through and once as the HidlInstrumentor.
Return<int32_t> BpHwManagerService::startService(int32_t service, const sp<IServiceStatusCallback>& callback) {
  return _hidl_startService(this, this, service, callback);
}
Return<int32_t> BpHwManagerService::stopService(int32_t service) { return _hidl_stopService(this, this, service); }
Return<int32_t> BpHwManagerService::suspend(int32_t service) { return _hidl_suspend(this, this, service); }
Return<int32_t> BpHwManagerService::standby(int32_t service) { return _hidl_standby(this, this, service); }
Return<int32_t> BpHwManagerService::resume(int32_t service) { return _hidl_resume(this, this, service); }
Return<int32_t> BpHwManagerService::pushFile(int32_t target, const hidl_vec<FileTransferRequest>& requests) {
  return _hidl_pushFile(this, this, target, requests);
}
Return<int32_t> BpHwManagerService::deletePath(int32_t target, const hidl_string& path) {
  return _hidl_deletePath(this, this, target, path);
}
Return<int32_t> BpHwManagerService::updateFirmware(const FirmwareUpdateRequest& request) {
  return _hidl_updateFirmware(this, this, request);
}
Return<int32_t> BpHwManagerService::useDynamicService(int32_t service) {
  return _hidl_useDynamicService(this, this, service);
}
Return<int32_t> BpHwManagerService::getThermalCondition() { return _hidl_getThermalCondition(this, this); }

// Stub.

BnHwManagerService::BnHwManagerService(const sp<IManagerService>& _hidl_impl)
    : BnHwManagerService(_hidl_impl, kPackage, kInterfaceName) {}

// Lets a class derived from this stub register under its own package and interface name; the
// constructor above delegates here with this interface's names.
BnHwManagerService::BnHwManagerService(const sp<IManagerService>& _hidl_impl, const std::string& package,
                                       const std::string& interface)
    : BnHwInterface<IManagerService>(_hidl_impl, package, interface) {}

namespace {

// For the free functions of this namespace. Inside the members of BnHwManagerService the
// unqualified name finds the class's own ImplOf first.
IManagerService* ImplOf(BnHwBase* stub) { return BnHwManagerService::ImplOf(stub); }

// The server side of a call whose arguments are read (see ServeValueCall).
status_t Serve(const char* method, Parcel* reply, const IBinder::TransactCallback& callback,
               const std::function<Return<int32_t>()>& call) {
  // `call` runs the implementation and yields its Return; the reply and the transaction callback
  // are handed on with it, so the handlers below never write a reply themselves.
  return ::android::hardware::details::ServeValueCall<int32_t>(kInterfaceName, method, reply, callback, call);
}

// The methods with one int32 argument.
status_t ServeServiceMethod(BnHwBase* stub, const Parcel& data, Parcel* reply,
                            const IBinder::TransactCallback& callback, const char* method,
                            Return<int32_t> (IManagerService::*function)(int32_t)) {
  // Reads the argument first and looks up the implementation only afterwards: with a wrong token
  // or a short parcel the read status goes back and the implementation is not called. For a
  // suspend request holding 3, `function` is &IManagerService::suspend and the call made is
  // impl->suspend(3).
  int32_t service = 0;
  const status_t status = encoding::readServiceRequest(data, &service);
  if (status != OK) return status;
  IManagerService* impl = ImplOf(stub);
  return Serve(method, reply, callback, [&] { return (impl->*function)(service); });
}

}  // namespace

// Has its own body rather than ServeServiceMethod because a callback binder follows the service
// number in the request.
status_t BnHwManagerService::_hidl_startService(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                                TransactCallback _hidl_cb) {
  int32_t service = 0;
  sp<IBinder> binder;
  const status_t status = encoding::readStartServiceRequest(_hidl_data, &service, &binder);
  if (status != OK) return status;
  // The implementation expects an interface, not a binder; BpHwServiceStatusCallback is the proxy
  // type used when the callback lives in another process. This `sp` ends with the handler, so an
  // implementation that calls back later has to keep its own reference.
  sp<IServiceStatusCallback> callback =
      ::android::hardware::details::fromBinder<IServiceStatusCallback, BpHwServiceStatusCallback>(binder);
  IManagerService* impl = ImplOf(_hidl_this);
  return Serve("startService", _hidl_reply, _hidl_cb, [&] { return impl->startService(service, callback); });
}

// The request holds one int32, so the handler adds only the method's name and its member pointer;
// the two must name the same method, or the trace would show another call than the one made.
status_t BnHwManagerService::_hidl_stopService(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                               TransactCallback _hidl_cb) {
  return ServeServiceMethod(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb, "stopService",
                            &IManagerService::stopService);
}

status_t BnHwManagerService::_hidl_suspend(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                           TransactCallback _hidl_cb) {
  return ServeServiceMethod(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb, "suspend", &IManagerService::suspend);
}

status_t BnHwManagerService::_hidl_standby(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                           TransactCallback _hidl_cb) {
  return ServeServiceMethod(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb, "standby", &IManagerService::standby);
}

status_t BnHwManagerService::_hidl_resume(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                          TransactCallback _hidl_cb) {
  return ServeServiceMethod(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb, "resume", &IManagerService::resume);
}

// `requests` is a pointer into data owned by the request, not a copy. It is dereferenced only
// inside the call, after the read has succeeded and set it; an implementation that needs the list
// after returning must copy it.
status_t BnHwManagerService::_hidl_pushFile(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                            TransactCallback _hidl_cb) {
  int32_t target = 0;
  const hidl_vec<FileTransferRequest>* requests = nullptr;
  const status_t status = encoding::readPushFileRequest(_hidl_data, &target, &requests);
  if (status != OK) return status;
  IManagerService* impl = ImplOf(_hidl_this);
  return Serve("pushFile", _hidl_reply, _hidl_cb, [&] { return impl->pushFile(target, *requests); });
}

// As with pushFile, the string belongs to the request and is valid for the length of the call
// only.
status_t BnHwManagerService::_hidl_deletePath(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                              TransactCallback _hidl_cb) {
  int32_t target = 0;
  const hidl_string* path = nullptr;
  const status_t status = encoding::readDeletePathRequest(_hidl_data, &target, &path);
  if (status != OK) return status;
  IManagerService* impl = ImplOf(_hidl_this);
  return Serve("deletePath", _hidl_reply, _hidl_cb, [&] { return impl->deletePath(target, *path); });
}

// The whole argument is one struct, reached through a pointer that stays null if the read fails;
// the early return keeps it from being dereferenced then.
status_t BnHwManagerService::_hidl_updateFirmware(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                  Parcel* _hidl_reply, TransactCallback _hidl_cb) {
  const FirmwareUpdateRequest* request = nullptr;
  const status_t status = encoding::readUpdateFirmwareRequest(_hidl_data, &request);
  if (status != OK) return status;
  IManagerService* impl = ImplOf(_hidl_this);
  return Serve("updateFirmware", _hidl_reply, _hidl_cb, [&] { return impl->updateFirmware(*request); });
}

status_t BnHwManagerService::_hidl_useDynamicService(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                     Parcel* _hidl_reply, TransactCallback _hidl_cb) {
  return ServeServiceMethod(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb, "useDynamicService",
                            &IManagerService::useDynamicService);
}

status_t BnHwManagerService::_hidl_getThermalCondition(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                       Parcel* _hidl_reply, TransactCallback _hidl_cb) {
  // Even without arguments the token is checked, so a request meant for another interface ends
  // here with BAD_TYPE.
  const status_t status = encoding::readGetThermalConditionRequest(_hidl_data);
  if (status != OK) return status;
  IManagerService* impl = ImplOf(_hidl_this);
  return Serve("getThermalCondition", _hidl_reply, _hidl_cb, [&] { return impl->getThermalCondition(); });
}

// Picks the handler by position: the entry for a code stands at code - 1, so code 1 uses entry 0,
// _hidl_startService, and code 10 uses entry 9, _hidl_getThermalCondition. A new method needs its
// code, its handler and its table entry at the same place in the order.
status_t BnHwManagerService::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                        uint32_t _hidl_flags, TransactCallback _hidl_cb) {
  // In the order of the codes, from kStartService = 1.
  static const Handler kHandlers[] = {
      &_hidl_startService, &_hidl_stopService,      &_hidl_suspend,           &_hidl_standby,
      &_hidl_resume,       &_hidl_pushFile,         &_hidl_deletePath,        &_hidl_updateFirmware,
      &_hidl_useDynamicService, &_hidl_getThermalCondition,
  };
  // Holds while the last code equals the number of entries, here 10. It compares counts only: two
  // swapped entries still compile, so the order has to be kept by hand.
  static_assert(sizeof(kHandlers) / sizeof(kHandlers[0]) == IManagerService::kGetThermalCondition, "one per code");
  return Dispatch(kHandlers, _hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
}

// Pass-through wrapper.

BsManagerService::BsManagerService(const sp<IManagerService> impl)
    : BsPassthrough<IManagerService>(impl, kPackage, kInterfaceName) {}

// The one wrapper method that changes an argument. The callback is wrapped for pass-through use as
// well, so that the implementation in the same process receives `passed` instead of the caller's
// own object.
Return<int32_t> BsManagerService::startService(int32_t service, const sp<IServiceStatusCallback>& callback) {
  HalTraceSection section(kInterfaceName, "startService", "passthrough");
  sp<IServiceStatusCallback> passed;
  // When no wrapper can be made, the caller gets an error status and the implementation is never
  // reached.
  if (!::android::hardware::details::wrapPassthroughArgument(callback, &passed)) {
    return ::android::hardware::details::CannotWrapPassthroughStatus();
  }
  return getImpl()->startService(service, passed);
}

// Plain values need no wrapping and go straight on. The section is a named local so that it lives
// until the implementation has returned; as a temporary it would end before the call began.
Return<int32_t> BsManagerService::stopService(int32_t service) {
  HalTraceSection section(kInterfaceName, "stopService", "passthrough");
  return getImpl()->stopService(service);
}

Return<int32_t> BsManagerService::suspend(int32_t service) {
  HalTraceSection section(kInterfaceName, "suspend", "passthrough");
  return getImpl()->suspend(service);
}

Return<int32_t> BsManagerService::standby(int32_t service) {
  HalTraceSection section(kInterfaceName, "standby", "passthrough");
  return getImpl()->standby(service);
}

Return<int32_t> BsManagerService::resume(int32_t service) {
  HalTraceSection section(kInterfaceName, "resume", "passthrough");
  return getImpl()->resume(service);
}

// No parcel is involved: the implementation sees the caller's own vector by reference, where the
// stub would give it one read from a request.
Return<int32_t> BsManagerService::pushFile(int32_t target, const hidl_vec<FileTransferRequest>& requests) {
  HalTraceSection section(kInterfaceName, "pushFile", "passthrough");
  return getImpl()->pushFile(target, requests);
}

Return<int32_t> BsManagerService::deletePath(int32_t target, const hidl_string& path) {
  HalTraceSection section(kInterfaceName, "deletePath", "passthrough");
  return getImpl()->deletePath(target, path);
}

// The caller's struct is likewise passed on by reference, and the implementation's Return comes
// back unchanged.
Return<int32_t> BsManagerService::updateFirmware(const FirmwareUpdateRequest& request) {
  HalTraceSection section(kInterfaceName, "updateFirmware", "passthrough");
  return getImpl()->updateFirmware(request);
}

Return<int32_t> BsManagerService::useDynamicService(int32_t service) {
  HalTraceSection section(kInterfaceName, "useDynamicService", "passthrough");
  return getImpl()->useDynamicService(service);
}

// As in the other wrapper methods, the section's label must match the method forwarded to, since
// nothing checks the string.
Return<int32_t> BsManagerService::getThermalCondition() {
  HalTraceSection section(kInterfaceName, "getThermalCondition", "passthrough");
  return getImpl()->getThermalCondition();
}

// Registration while the library is loaded: the stub and wrapper factories under the descriptor, set
// before IServiceStatusCallback's and erased after them.

namespace {

// Constructors with a lower priority number run earlier, and those with a number run before the
// library's ordinary static initializers. The registration therefore must not depend on globals of
// this library that are initialized at run time.
__attribute__((constructor(200))) void static_constructor() {
  ::android::hardware::details::RegisterFactories<IManagerService, BnHwManagerService,
                                                 BsManagerService>();
}

// Destructors run in the opposite order, so the same number puts this one after those with higher
// numbers. The descriptor is the key, and one call drops the entries made for it; without this,
// factories pointing into the unloaded library would stay registered.
__attribute__((destructor(200))) void static_destructor() {
  ::android::hardware::details::EraseFactories(IManagerService::descriptor);
}

}  // namespace

}  // namespace V1_0
}  // namespace vellor_tessarel
}  // namespace vendor

// castFrom, getService and tryGetService, which make proxies.
INSTANTIATE_HIDL_INTERFACE(::vendor::vellor_tessarel::V1_0::IManagerService,
                           ::vendor::vellor_tessarel::V1_0::BpHwManagerService);
