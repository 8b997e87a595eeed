// IServiceStatusCallback's proxy, stub and pass-through wrapper, and the
// registration of its stub and wrapper factories while the library is loaded.
#include <vendor/vellor_tessarel/1.0/BnHwServiceStatusCallback.h>
#include <vendor/vellor_tessarel/1.0/BpHwServiceStatusCallback.h>
#include <vendor/vellor_tessarel/1.0/BsServiceStatusCallback.h>
#include <vendor/vellor_tessarel/1.0/IServiceStatusCallback.h>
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

// Carries the three status notifications between a caller and an implementation. On the calling
// side, a proxy method goes through its static counterpart, which packs the request with an
// encoding writer and sends it under the method's code. On the serving side, onTransact picks a
// handler by that code, and the handler calls the implementation only once the request has been
// read. The pass-through wrapper uses no parcel and calls its implementation directly. Writer,
// reader and code of a method must therefore change together.
constexpr char kPackage[] = "vendor.vellor_tessarel@1.0";
// Shared by the base constructors, the calls and the trace sections, so that all of them report
// the same interface.
constexpr char kInterfaceName[] = "IServiceStatusCallback";

}  // namespace

// Proxy.

namespace {

// Common path of the three proxy methods, which differ only in name, code and `write`. The result
// carries no value, so a caller learns of a failed call only from the status inside the returned
// Return<void>.
Return<void> CallCallback(IBase* proxy, const char* method, uint32_t code,
                          const std::function<status_t(Parcel*)>& write) {
  return ::android::hardware::details::CallRemote<Return<void>>(proxy, kInterfaceName, method, code, write, false,
                                                                &encoding::readCallbackReply);
}

}  // namespace

BpHwServiceStatusCallback::BpHwServiceStatusCallback(const sp<IBinder>& _hidl_impl)
    : BpHwInterface<IServiceStatusCallback>(_hidl_impl, kPackage, kInterfaceName) {}

// The unnamed instrumentor is ignored; the call depends only on `_hidl_this`, received as a plain
// IBase.
Return<void> BpHwServiceStatusCallback::_hidl_onServiceStart(IBase* _hidl_this, HidlInstrumentor*) {
  return CallCallback(_hidl_this, "onServiceStart", IServiceStatusCallback::kOnServiceStart,
                      [](Parcel* data) { return encoding::writeOnServiceStartRequest(data); });
}

Return<void> BpHwServiceStatusCallback::_hidl_onServiceEnd(IBase* _hidl_this, HidlInstrumentor*, int32_t code) {
  // The lambda holds `code` by reference, which works because the parameter lives until
  // CallCallback has returned. A writer kept for later use would need a copy.
  return CallCallback(_hidl_this, "onServiceEnd", IServiceStatusCallback::kOnServiceEnd,
                      [&](Parcel* data) { return encoding::writeOnServiceEndRequest(data, code); });
}

Return<void> BpHwServiceStatusCallback::_hidl_onServiceError(IBase* _hidl_this, HidlInstrumentor*, int32_t code) {
  return CallCallback(_hidl_this, "onServiceError", IServiceStatusCallback::kOnServiceError,
                      [&](Parcel* data) { return encoding::writeOnServiceErrorRequest(data, code); });
}

// The object is passed twice: once as the IBase to call through, once as its own HidlInstrumentor
// base.
Return<void> BpHwServiceStatusCallback::onServiceStart() { return _hidl_onServiceStart(this, this); }
Return<void> BpHwServiceStatusCallback::onServiceEnd(int32_t code) { return _hidl_onServiceEnd(this, this, code); }
Return<void> BpHwServiceStatusCallback::onServiceError(int32_t code) {
  return _hidl_onServiceError(this, this, code);
}

// Stub.

BnHwServiceStatusCallback::BnHwServiceStatusCallback(const sp<IServiceStatusCallback>& _hidl_impl)
    : BnHwServiceStatusCallback(_hidl_impl, kPackage, kInterfaceName) {}

// Takes the names as parameters so that a class derived from this stub can give its own; the
// one-argument constructor delegates here with this interface's names.
BnHwServiceStatusCallback::BnHwServiceStatusCallback(const sp<IServiceStatusCallback>& _hidl_impl,
                                                     const std::string& package, const std::string& interface)
    : BnHwInterface<IServiceStatusCallback>(_hidl_impl, package, interface) {}

namespace {

// The server side of a call whose argument is read (see ServeVoidCall).
status_t Serve(const char* method, Parcel* reply, const std::function<Return<void>()>& call) {
  return ::android::hardware::details::ServeVoidCall(kInterfaceName, method, reply, call);
}

// onServiceEnd and onServiceError: the int32 code, then the call.
status_t ServeCodeMethod(BnHwBase* stub, const Parcel& data, Parcel* reply, const char* method,
                         Return<void> (IServiceStatusCallback::*function)(int32_t)) {
  // This zero does not reach the implementation when the read fails, since the function returns
  // first.
  int32_t code = 0;
  const status_t status = encoding::readCallbackCodeRequest(data, &code);
  if (status != OK) return status;
  IServiceStatusCallback* impl = BnHwServiceStatusCallback::ImplOf(stub);
  // The member pointer selects the method: with 5 in the request and `function` set to
  // onServiceEnd, this runs impl->onServiceEnd(5).
  return Serve(method, reply, [&] { return (impl->*function)(code); });
}

}  // namespace

status_t BnHwServiceStatusCallback::_hidl_onServiceStart(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                         Parcel* _hidl_reply, TransactCallback) {
  // The request is read although the method has no argument, because the interface token still has
  // to be checked before the implementation is called.
  const status_t status = encoding::readOnServiceStartRequest(_hidl_data);
  if (status != OK) return status;
  IServiceStatusCallback* impl = BnHwServiceStatusCallback::ImplOf(_hidl_this);
  return Serve("onServiceStart", _hidl_reply, [&] { return impl->onServiceStart(); });
}

status_t BnHwServiceStatusCallback::_hidl_onServiceEnd(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                       Parcel* _hidl_reply, TransactCallback) {
  // The name and the member pointer must belong to the same method: the pointer decides what runs,
  // the name is only text, and the compiler does not compare them.
  return ServeCodeMethod(_hidl_this, _hidl_data, _hidl_reply, "onServiceEnd", &IServiceStatusCallback::onServiceEnd);
}

status_t BnHwServiceStatusCallback::_hidl_onServiceError(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                         Parcel* _hidl_reply, TransactCallback) {
  return ServeCodeMethod(_hidl_this, _hidl_data, _hidl_reply, "onServiceError",
                         &IServiceStatusCallback::onServiceError);
}

status_t BnHwServiceStatusCallback::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                               uint32_t _hidl_flags, TransactCallback _hidl_cb) {
  // In the order of the codes, from kOnServiceStart = 1.
  static const Handler kHandlers[] = {&_hidl_onServiceStart, &_hidl_onServiceEnd, &_hidl_onServiceError};
  // kOnServiceError is the last code, so it must be 3 for the three handlers. Codes start at 1, so
  // code 2 belongs to index 1, onServiceEnd. A missing or extra handler stops the build, but two
  // handlers in the wrong order do not.
  static_assert(sizeof(kHandlers) / sizeof(kHandlers[0]) == IServiceStatusCallback::kOnServiceError, "one per code");
  return Dispatch(kHandlers, _hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
}

// Pass-through wrapper.

BsServiceStatusCallback::BsServiceStatusCallback(const sp<IServiceStatusCallback> impl)
    : BsPassthrough<IServiceStatusCallback>(impl, kPackage, kInterfaceName) {}

Return<void> BsServiceStatusCallback::onServiceStart() {
  // The section has to be a named local: it then lasts until the return and spans the
  // implementation's call, whereas an unnamed temporary would end on this line.
  HalTraceSection section(kInterfaceName, "onServiceStart", "passthrough");
  return getImpl()->onServiceStart();
}

Return<void> BsServiceStatusCallback::onServiceEnd(int32_t code) {
  HalTraceSection section(kInterfaceName, "onServiceEnd", "passthrough");
  // The implementation's Return is handed back unchanged, so the caller sees its status as if it
  // had called the implementation itself.
  return getImpl()->onServiceEnd(code);
}

Return<void> BsServiceStatusCallback::onServiceError(int32_t code) {
  HalTraceSection section(kInterfaceName, "onServiceError", "passthrough");
  return getImpl()->onServiceError(code);
}

// Registration while the library is loaded: the stub and wrapper factories under the descriptor, set
// after IManagerService's and erased before them.

namespace {

// Constructors with lower numbers run first and those without a number run last, so the factories
// are in place before this library's ordinary static objects are built.
__attribute__((constructor(201))) void static_constructor() {
  ::android::hardware::details::RegisterFactories<IServiceStatusCallback, BnHwServiceStatusCallback,
                                                 BsServiceStatusCallback>();
}

// Destructors run from higher numbers to lower, so using 201 here too mirrors the loading order.
// Without the erasure, the maps would keep pointers to functions of a library that is no longer
// loaded.
__attribute__((destructor(201))) void static_destructor() {
  ::android::hardware::details::EraseFactories(IServiceStatusCallback::descriptor);
}

}  // namespace

}  // namespace V1_0
}  // namespace vellor_tessarel
}  // namespace vendor

// castFrom, getService and tryGetService, which make proxies.
INSTANTIATE_HIDL_INTERFACE(::vendor::vellor_tessarel::V1_0::IServiceStatusCallback,
                           ::vendor::vellor_tessarel::V1_0::BpHwServiceStatusCallback);
