// IConfirmationResultCallback's request and reply, its proxy, stub and pass-through wrapper, and the
// registration of its stub and wrapper factories while the library is loaded.
//
// The `result` request is the interface token, the 32-bit response code, then the formatted message and
// the confirmation token as top-level byte vectors; the reply is a status.
#include <android/hardware/confirmationui/1.0/BnHwConfirmationResultCallback.h>
#include <android/hardware/confirmationui/1.0/BpHwConfirmationResultCallback.h>
#include <android/hardware/confirmationui/1.0/BsConfirmationResultCallback.h>
#include <android/hardware/confirmationui/1.0/IConfirmationResultCallback.h>

#include "platform/hidl/hidl_support.h"
#include "platform/hidl/interface_instantiation.h"
#include "platform/hidl/interface_support.h"

namespace android {
namespace hardware {
namespace confirmationui {
namespace V1_0 {

using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;

namespace {

// Carries the single `result` callback across a process boundary and, inside one process, through
// a wrapper. An outgoing call enters the proxy, whose _hidl_result fills a parcel from a lambda
// given to details::CallRemote. An incoming one enters onTransact, which dispatches to the stub's
// _hidl_result; that reads the fields back and calls the implementation. The write order in the
// proxy and the read order in the stub are one contract and have to change together. The wrapper
// uses no parcel and forwards straight to the implementation.
constexpr char kPackage[] = "android.hardware.confirmationui@1.0";
constexpr char kInterfaceName[] = "IConfirmationResultCallback";

}  // namespace

// Proxy.

BpHwConfirmationResultCallback::BpHwConfirmationResultCallback(const sp<IBinder>& _hidl_impl)
    : BpHwInterface<IConfirmationResultCallback>(_hidl_impl, kPackage, kInterfaceName) {}

Return<void> BpHwConfirmationResultCallback::_hidl_result(IBase* _hidl_this, HidlInstrumentor*, ResponseCode error,
                                                          const hidl_vec<uint8_t>& formattedMessage,
                                                          const hidl_vec<uint8_t>& confirmationToken) {
  // The lambda captures the arguments by reference, so it has to run before this call returns. The
  // `false` leaves the thread pool alone, since the request hands over no binder to be called back
  // on.
  return details::CallRemote<Return<void>>(
      _hidl_this, kInterfaceName, "result", IConfirmationResultCallback::kResult,
      [&](Parcel* data) {
        status_t status = data->writeInterfaceToken(IConfirmationResultCallback::descriptor);
        // Each later write is skipped once one has failed, so the first error is the one returned.
        // The enum travels as its unsigned 32-bit value.
        if (status == OK) status = data->writeUint32(static_cast<uint32_t>(error));
        if (status == OK) status = writeVectorToParcel(formattedMessage, data);
        if (status == OK) status = writeVectorToParcel(confirmationToken, data);
        return status;
      },
      false, &details::readVoidReply);
}

Return<void> BpHwConfirmationResultCallback::result(ResponseCode error, const hidl_vec<uint8_t>& formattedMessage,
                                                    const hidl_vec<uint8_t>& confirmationToken) {
  return _hidl_result(this, this, error, formattedMessage, confirmationToken);
}

// Stub.

BnHwConfirmationResultCallback::BnHwConfirmationResultCallback(const sp<IConfirmationResultCallback>& _hidl_impl)
    : BnHwConfirmationResultCallback(_hidl_impl, kPackage, kInterfaceName) {}

// A stub derived from this one can pass its own package and interface names here; the one-argument
// constructor passes this interface's.
BnHwConfirmationResultCallback::BnHwConfirmationResultCallback(const sp<IConfirmationResultCallback>& _hidl_impl,
                                                               const std::string& package,
                                                               const std::string& interface)
    : BnHwInterface<IConfirmationResultCallback>(_hidl_impl, package, interface) {}

status_t BnHwConfirmationResultCallback::_hidl_result(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                      Parcel* _hidl_reply, TransactCallback) {
  // The token is checked before any field is read, so a request meant for another interface ends
  // in BAD_TYPE instead of being misread as these arguments.
  if (!_hidl_data.enforceInterface(IConfirmationResultCallback::descriptor)) return BAD_TYPE;
  uint32_t error = 0;
  // The reads below point these at the vectors. They stay null when a read fails or is skipped, so
  // they may be dereferenced only after the status check.
  const hidl_vec<uint8_t>* formattedMessage = nullptr;
  const hidl_vec<uint8_t>* confirmationToken = nullptr;
  status_t status = _hidl_data.readUint32(&error);
  if (status == OK) status = readVectorFromParcel(_hidl_data, &formattedMessage);
  if (status == OK) status = readVectorFromParcel(_hidl_data, &confirmationToken);
  // Leaving here keeps a truncated request from reaching the implementation: a response code with
  // no vectors behind it ends in NOT_ENOUGH_DATA.
  if (status != OK) return status;
  IConfirmationResultCallback* impl = ImplOf(_hidl_this);
  return details::ServeVoidCall(kInterfaceName, "result", _hidl_reply, [&] {
    // The cast does no range check, so a number outside the listed codes reaches the
    // implementation unchanged.
    return impl->result(static_cast<ResponseCode>(error), *formattedMessage, *confirmationToken);
  });
}

status_t BnHwConfirmationResultCallback::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data,
                                                    Parcel* _hidl_reply, uint32_t _hidl_flags,
                                                    TransactCallback _hidl_cb) {
  // Handlers stand in the order of the transaction codes, so one for a new method goes at the end.
  static const Handler kHandlers[] = {&_hidl_result};
  return Dispatch(kHandlers, _hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
}

// Pass-through wrapper.

BsConfirmationResultCallback::BsConfirmationResultCallback(const sp<IConfirmationResultCallback> impl)
    : BsPassthrough<IConfirmationResultCallback>(impl, kPackage, kInterfaceName) {}

Return<void> BsConfirmationResultCallback::result(ResponseCode error, const hidl_vec<uint8_t>& formattedMessage,
                                                  const hidl_vec<uint8_t>& confirmationToken) {
  // The section lives until the function returns and so spans the implementation's call.
  details::HalTraceSection section(kInterfaceName, "result", "passthrough");
  return getImpl()->result(error, formattedMessage, confirmationToken);
}

// Registration while the library is loaded: set after IConfirmationUI's and erased before them.

namespace {

// Lower priorities run first among constructors, so 201 follows the 200 used for IConfirmationUI.
__attribute__((constructor(201))) void static_constructor() {
  details::RegisterFactories<IConfirmationResultCallback, BnHwConfirmationResultCallback,
                             BsConfirmationResultCallback>();
}

// Destructors run in the opposite order, so 201 comes before 200.
__attribute__((destructor(201))) void static_destructor() {
  details::EraseFactories(IConfirmationResultCallback::descriptor);
}

}  // namespace

}  // namespace V1_0
}  // namespace confirmationui
}  // namespace hardware
}  // namespace android

// castFrom, getService and tryGetService, which make proxies.
INSTANTIATE_HIDL_INTERFACE(::android::hardware::confirmationui::V1_0::IConfirmationResultCallback,
                           ::android::hardware::confirmationui::V1_0::BpHwConfirmationResultCallback);
