// IServiceStatusCallback's static functions, its proxy, stub and pass-through wrapper, and the
// registration of its stub and wrapper factories while the library is loaded.
#include <vendor/vellor_tessarel/1.0/BnHwServiceStatusCallback.h>
#include <vendor/vellor_tessarel/1.0/BpHwServiceStatusCallback.h>
#include <vendor/vellor_tessarel/1.0/BsServiceStatusCallback.h>
#include <vendor/vellor_tessarel/1.0/IServiceStatusCallback.h>
#include <vendor/vellor_tessarel/1.0/ManagerEncoding.h>

#include <functional>

#include "interfaces/manager/call_support.h"
#include "platform/hidl/hidl_support.h"
#include "platform/hidl/service_manager.h"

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

constexpr char kPackage[] = "vendor.vellor_tessarel@1.0";
constexpr char kInterfaceName[] = "IServiceStatusCallback";

}  // namespace

// Static functions.

Return<sp<IServiceStatusCallback>> IServiceStatusCallback::castFrom(const sp<IServiceStatusCallback>& parent,
                                                                    bool /*emitError*/) {
  return parent;
}

Return<sp<IServiceStatusCallback>> IServiceStatusCallback::castFrom(const sp<IBase>& parent, bool emitError) {
  return ::android::hardware::details::castInterface<IServiceStatusCallback, IBase, BpHwServiceStatusCallback>(
      parent, descriptor, emitError);
}

sp<IServiceStatusCallback> IServiceStatusCallback::tryGetService(const std::string& serviceName, bool getStub) {
  return ::android::hardware::details::getServiceInternal<BpHwServiceStatusCallback, IServiceStatusCallback>(
      serviceName, false, getStub);
}

sp<IServiceStatusCallback> IServiceStatusCallback::getService(const std::string& serviceName, bool getStub) {
  return ::android::hardware::details::getServiceInternal<BpHwServiceStatusCallback, IServiceStatusCallback>(
      serviceName, true, getStub);
}

status_t IServiceStatusCallback::registerAsService(const std::string& serviceName) {
  return ::android::hardware::details::registerAsServiceInternal(this, serviceName);
}

bool IServiceStatusCallback::registerForNotifications(const std::string& serviceName,
                                                      const sp<IServiceNotification>& notification) {
  return ::android::hardware::details::registerForNotificationsInternal(descriptor, serviceName, notification);
}

// Proxy.

namespace {

Return<void> CallCallback(IBase* proxy, const char* method, uint32_t code,
                          const std::function<status_t(Parcel*)>& write) {
  return internal::CallRemote<Return<void>>(proxy, kInterfaceName, method, code, write, false,
                                            &encoding::readCallbackReply);
}

}  // namespace

BpHwServiceStatusCallback::BpHwServiceStatusCallback(const sp<IBinder>& _hidl_impl)
    : BpHwInterface<IServiceStatusCallback>(_hidl_impl, kPackage, kInterfaceName) {}

Return<void> BpHwServiceStatusCallback::_hidl_onServiceStart(IBase* _hidl_this, HidlInstrumentor*) {
  return CallCallback(_hidl_this, "onServiceStart", IServiceStatusCallback::kOnServiceStart,
                      [](Parcel* data) { return encoding::writeOnServiceStartRequest(data); });
}

Return<void> BpHwServiceStatusCallback::_hidl_onServiceEnd(IBase* _hidl_this, HidlInstrumentor*, int32_t code) {
  return CallCallback(_hidl_this, "onServiceEnd", IServiceStatusCallback::kOnServiceEnd,
                      [&](Parcel* data) { return encoding::writeOnServiceEndRequest(data, code); });
}

Return<void> BpHwServiceStatusCallback::_hidl_onServiceError(IBase* _hidl_this, HidlInstrumentor*, int32_t code) {
  return CallCallback(_hidl_this, "onServiceError", IServiceStatusCallback::kOnServiceError,
                      [&](Parcel* data) { return encoding::writeOnServiceErrorRequest(data, code); });
}

Return<void> BpHwServiceStatusCallback::onServiceStart() { return _hidl_onServiceStart(this, this); }
Return<void> BpHwServiceStatusCallback::onServiceEnd(int32_t code) { return _hidl_onServiceEnd(this, this, code); }
Return<void> BpHwServiceStatusCallback::onServiceError(int32_t code) {
  return _hidl_onServiceError(this, this, code);
}

// Stub.

BnHwServiceStatusCallback::BnHwServiceStatusCallback(const sp<IServiceStatusCallback>& _hidl_impl)
    : BnHwServiceStatusCallback(_hidl_impl, kPackage, kInterfaceName) {}

BnHwServiceStatusCallback::BnHwServiceStatusCallback(const sp<IServiceStatusCallback>& _hidl_impl,
                                                     const std::string& package, const std::string& interface)
    : BnHwBase(_hidl_impl, package, interface), _hidl_mImpl(_hidl_impl) {
  internal::ApplyStubSettings(_hidl_impl, this, &mSchedPolicy, &mSchedPriority);
}

BnHwServiceStatusCallback::~BnHwServiceStatusCallback() {
  ::android::hardware::details::gBnMap.eraseIfEqual(_hidl_mImpl.get(),
                                                    ::android::wp<::android::hardware::BHwBinder>(this));
}

namespace {

// The server side of a call whose argument is read: the trace section, the implementation's call, and
// its status (OK, or the status of a call that failed). The reply goes back as the transaction's reply.
status_t Serve(const char* method, Parcel* reply, const std::function<Return<void>()>& call) {
  HalTraceSection section(kInterfaceName, method, "server");
  Return<void> result = call();
  section.close();
  if (!result.isOk()) return writeToParcel(result.getStatus(), reply);
  encoding::writeCallbackReply(reply);
  return OK;
}

// onServiceEnd and onServiceError: the int32 code, then the call.
status_t ServeCodeMethod(BnHwBase* stub, const Parcel& data, Parcel* reply, const char* method,
                         Return<void> (IServiceStatusCallback::*function)(int32_t)) {
  int32_t code = 0;
  const status_t status = encoding::readCallbackCodeRequest(data, &code);
  if (status != OK) return status;
  IServiceStatusCallback* impl = static_cast<BnHwServiceStatusCallback*>(stub)->getImpl().get();
  return Serve(method, reply, [&] { return (impl->*function)(code); });
}

}  // namespace

status_t BnHwServiceStatusCallback::_hidl_onServiceStart(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                         Parcel* _hidl_reply, TransactCallback) {
  const status_t status = encoding::readOnServiceStartRequest(_hidl_data);
  if (status != OK) return status;
  IServiceStatusCallback* impl = static_cast<BnHwServiceStatusCallback*>(_hidl_this)->getImpl().get();
  return Serve("onServiceStart", _hidl_reply, [&] { return impl->onServiceStart(); });
}

status_t BnHwServiceStatusCallback::_hidl_onServiceEnd(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                       Parcel* _hidl_reply, TransactCallback) {
  return ServeCodeMethod(_hidl_this, _hidl_data, _hidl_reply, "onServiceEnd", &IServiceStatusCallback::onServiceEnd);
}

status_t BnHwServiceStatusCallback::_hidl_onServiceError(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                         Parcel* _hidl_reply, TransactCallback) {
  return ServeCodeMethod(_hidl_this, _hidl_data, _hidl_reply, "onServiceError",
                         &IServiceStatusCallback::onServiceError);
}

status_t BnHwServiceStatusCallback::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                               uint32_t _hidl_flags, TransactCallback _hidl_cb) {
  status_t _hidl_err = OK;
  switch (_hidl_code) {
    case IServiceStatusCallback::kOnServiceStart:
      _hidl_err = _hidl_onServiceStart(this, _hidl_data, _hidl_reply, _hidl_cb);
      break;
    case IServiceStatusCallback::kOnServiceEnd:
      _hidl_err = _hidl_onServiceEnd(this, _hidl_data, _hidl_reply, _hidl_cb);
      break;
    case IServiceStatusCallback::kOnServiceError:
      _hidl_err = _hidl_onServiceError(this, _hidl_data, _hidl_reply, _hidl_cb);
      break;
    default:
      return BnHwBase::onTransact(_hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
  }
  if (_hidl_err == UNEXPECTED_NULL) _hidl_err = encoding::writeNullPointerReply(_hidl_reply);
  return _hidl_err;
}

// Pass-through wrapper.

BsServiceStatusCallback::BsServiceStatusCallback(const sp<IServiceStatusCallback> impl)
    : BsPassthrough<IServiceStatusCallback>(impl, kPackage, kInterfaceName) {}

Return<void> BsServiceStatusCallback::onServiceStart() {
  HalTraceSection section(kInterfaceName, "onServiceStart", "passthrough");
  return getImpl()->onServiceStart();
}

Return<void> BsServiceStatusCallback::onServiceEnd(int32_t code) {
  HalTraceSection section(kInterfaceName, "onServiceEnd", "passthrough");
  return getImpl()->onServiceEnd(code);
}

Return<void> BsServiceStatusCallback::onServiceError(int32_t code) {
  HalTraceSection section(kInterfaceName, "onServiceError", "passthrough");
  return getImpl()->onServiceError(code);
}

// Registration while the library is loaded: the stub and wrapper factories under the descriptor, set
// after IManagerService's and erased before them.

namespace {

__attribute__((constructor(201))) void static_constructor() {
  internal::RegisterFactories<IServiceStatusCallback, BnHwServiceStatusCallback, BsServiceStatusCallback>();
}

__attribute__((destructor(201))) void static_destructor() { internal::EraseFactories(IServiceStatusCallback::descriptor); }

}  // namespace

}  // namespace V1_0
}  // namespace vellor_tessarel
}  // namespace vendor
