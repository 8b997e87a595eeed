// IConfirmationUI's requests and replies, its proxy, stub and pass-through wrapper, and the registration
// of its stub and wrapper factories while the library is loaded.
//
// A request is the interface token, then the arguments in declaration order: promptUserConfirmation
// the callback (a binder, null for none), the prompt text, the extra data, the locale and the options
// (strings and vectors as top-level buffers with their children); deliverSecureInputEvent the token as
// one 56-byte buffer with its `mac` child; abort nothing. A reply is a status, then the 32-bit response
// code for the first two.
#include <android/hardware/confirmationui/1.0/BnHwConfirmationUI.h>
#include <android/hardware/confirmationui/1.0/BpHwConfirmationResultCallback.h>
#include <android/hardware/confirmationui/1.0/BpHwConfirmationUI.h>
#include <android/hardware/confirmationui/1.0/BsConfirmationUI.h>
#include <android/hardware/confirmationui/1.0/IConfirmationUI.h>

#include <functional>

#include "platform/hidl/hidl_support.h"
#include "platform/hidl/interface_instantiation.h"
#include "platform/hidl/interface_support.h"

namespace android {
namespace hardware {
namespace confirmationui {
namespace V1_0 {

using ::android::hardware::keymaster::V4_0::HardwareAuthToken;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;

namespace {

// Carries the confirmation prompt, the secure input token and the abort between a client and the
// service. Each proxy method marshals its arguments in a lambda; the two that answer a
// ResponseCode go through CallService, while abort uses details::CallRemote directly. On the other
// side onTransact picks a handler by code, and the handler checks the interface token, unmarshals
// and then calls the implementation. A callback crosses as a binder and is turned back into an
// interface by the stub, whereas the pass-through wrapper wraps it instead. Proxy and stub have to
// agree on field order and on the codes.
constexpr char kPackage[] = "android.hardware.confirmationui@1.0";
constexpr char kInterfaceName[] = "IConfirmationUI";

// Fixes the interface name and the reply reader for methods that return a ResponseCode.
// `startThreadPool` defaults to false, and a method that hands over a callback has to ask for it.
Return<ResponseCode> CallService(IBase* proxy, const char* method, uint32_t code,
                                 const std::function<status_t(Parcel*)>& write, bool startThreadPool = false) {
  return details::CallRemote<Return<ResponseCode>>(proxy, kInterfaceName, method, code, write, startThreadPool,
                                                   &details::readValueReply<ResponseCode>);
}

}  // namespace

// Proxy.

BpHwConfirmationUI::BpHwConfirmationUI(const sp<IBinder>& _hidl_impl)
    : BpHwInterface<IConfirmationUI>(_hidl_impl, kPackage, kInterfaceName) {}

Return<ResponseCode> BpHwConfirmationUI::_hidl_promptUserConfirmation(
    IBase* _hidl_this, HidlInstrumentor*, const sp<IConfirmationResultCallback>& resultCB,
    const hidl_string& promptText, const hidl_vec<uint8_t>& extraData, const hidl_string& locale,
    const hidl_vec<UIOption>& uiOptions) {
  // The service may call resultCB while or after it handles the prompt, and such calls arrive as
  // transactions in this process. The thread pool is requested so that a thread is there to serve
  // them.
  return CallService(
      _hidl_this, "promptUserConfirmation", IConfirmationUI::kPromptUserConfirmation,
      [&](Parcel* data) {
        status_t status = data->writeInterfaceToken(IConfirmationUI::descriptor);
        // The raw pointer is borrowed for the write; the caller's sp keeps the object alive. A
        // null callback is written as a null binder rather than left out, so the fields after it
        // keep their places.
        if (status == OK) status = details::writeInterfaceToParcel(resultCB.get(), data);
        if (status == OK) status = writeStringToParcel(promptText, data);
        if (status == OK) status = writeVectorToParcel(extraData, data);
        if (status == OK) status = writeStringToParcel(locale, data);
        // The options go last, and _hidl_promptUserConfirmation in the stub reads them last.
        // Inserting or moving a field on one side alone would make the other read the wrong
        // buffer.
        if (status == OK) status = writeVectorToParcel(uiOptions, data);
        return status;
      },
      /*startThreadPool=*/true);
}

Return<ResponseCode> BpHwConfirmationUI::_hidl_deliverSecureInputEvent(IBase* _hidl_this, HidlInstrumentor*,
                                                                       const HardwareAuthToken& secureInputToken) {
  return CallService(_hidl_this, "deliverSecureInputEvent", IConfirmationUI::kDeliverSecureInputEvent,
                     [&](Parcel* data) {
                       status_t status = data->writeInterfaceToken(IConfirmationUI::descriptor);
                       // Stops before the struct is written, so the token's error is what the
                       // caller sees.
                       if (status != OK) return status;
                       // The struct's `mac` holds its bytes outside the struct, so a plain copy of
                       // the 56 bytes would not carry them; this helper also writes the child
                       // buffer.
                       return writeStructToParcel(secureInputToken, data);
                     });
}

Return<void> BpHwConfirmationUI::_hidl_abort(IBase* _hidl_this, HidlInstrumentor*) {
  // There is no value to read back, so this bypasses CallService and reads a bare status. The
  // lambda needs no captures because the interface token is the whole request.
  return details::CallRemote<Return<void>>(
      _hidl_this, kInterfaceName, "abort", IConfirmationUI::kAbort,
      [](Parcel* data) { return data->writeInterfaceToken(IConfirmationUI::descriptor); }, false,
      &details::readVoidReply);
}

Return<ResponseCode> BpHwConfirmationUI::promptUserConfirmation(const sp<IConfirmationResultCallback>& resultCB,
                                                                const hidl_string& promptText,
                                                                const hidl_vec<uint8_t>& extraData,
                                                                const hidl_string& locale,
                                                                const hidl_vec<UIOption>& uiOptions) {
  // The proxy is passed twice, once as the IBase to call through and once as the HidlInstrumentor,
  // a parameter the static-style helper leaves unnamed and unused.
  return _hidl_promptUserConfirmation(this, this, resultCB, promptText, extraData, locale, uiOptions);
}
Return<ResponseCode> BpHwConfirmationUI::deliverSecureInputEvent(const HardwareAuthToken& secureInputToken) {
  return _hidl_deliverSecureInputEvent(this, this, secureInputToken);
}
Return<void> BpHwConfirmationUI::abort() { return _hidl_abort(this, this); }

// Stub.

BnHwConfirmationUI::BnHwConfirmationUI(const sp<IConfirmationUI>& _hidl_impl)
    : BnHwConfirmationUI(_hidl_impl, kPackage, kInterfaceName) {}

// Takes the names as arguments so that a stub for a derived interface can report its own; the
// shorter constructor delegates here with this interface's.
BnHwConfirmationUI::BnHwConfirmationUI(const sp<IConfirmationUI>& _hidl_impl, const std::string& package,
                                       const std::string& interface)
    : BnHwInterface<IConfirmationUI>(_hidl_impl, package, interface) {}

status_t BnHwConfirmationUI::_hidl_promptUserConfirmation(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                          Parcel* _hidl_reply, TransactCallback _hidl_cb) {
  // A request with another interface's token is refused before its contents are looked at.
  if (!_hidl_data.enforceInterface(IConfirmationUI::descriptor)) return BAD_TYPE;
  sp<IBinder> binder;
  // These are set by the reads below to the strings and vectors of the request. The handler does
  // not free them, and an implementation that needs the values after the call has to copy them.
  const hidl_string* promptText = nullptr;
  const hidl_vec<uint8_t>* extraData = nullptr;
  const hidl_string* locale = nullptr;
  const hidl_vec<UIOption>* uiOptions = nullptr;
  // The nullable read separates two cases: a null binder is a valid request without a callback,
  // while a request that ends here fails with NOT_ENOUGH_DATA.
  status_t status = _hidl_data.readNullableStrongBinder(&binder);
  if (status == OK) status = readStringFromParcel(_hidl_data, &promptText);
  if (status == OK) status = readVectorFromParcel(_hidl_data, &extraData);
  if (status == OK) status = readStringFromParcel(_hidl_data, &locale);
  if (status == OK) status = readVectorFromParcel(_hidl_data, &uiOptions);
  // Past this point each of the four pointers has been set by a successful read. Moving the
  // conversion or the call above it could dereference null.
  if (status != OK) return status;
  // A binder that is a stub of this process gives back the original object, one from elsewhere
  // gives a proxy, and null stays null. The implementation therefore sees an ordinary interface
  // pointer in each case.
  sp<IConfirmationResultCallback> resultCB =
      details::fromBinder<IConfirmationResultCallback, BpHwConfirmationResultCallback>(binder);
  IConfirmationUI* impl = ImplOf(_hidl_this);
  // The returned code is written to the reply inside this helper, through `_hidl_cb` and
  // `_hidl_reply`; the lambda just makes the call.
  return details::ServeValueCall<ResponseCode>(kInterfaceName, "promptUserConfirmation", _hidl_reply, _hidl_cb, [&] {
    return impl->promptUserConfirmation(resultCB, *promptText, *extraData, *locale, *uiOptions);
  });
}

status_t BnHwConfirmationUI::_hidl_deliverSecureInputEvent(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                           Parcel* _hidl_reply, TransactCallback _hidl_cb) {
  if (!_hidl_data.enforceInterface(IConfirmationUI::descriptor)) return BAD_TYPE;
  const HardwareAuthToken* token = nullptr;
  const status_t status = readStructFromParcel(_hidl_data, &token);
  // Covers both a buffer of the wrong size, such as 40 bytes in place of 56, and a token whose
  // `mac` child is absent. `token` is dereferenced below, so this check has to come first.
  if (status != OK) return status;
  IConfirmationUI* impl = ImplOf(_hidl_this);
  return details::ServeValueCall<ResponseCode>(kInterfaceName, "deliverSecureInputEvent", _hidl_reply, _hidl_cb,
                                               [&] { return impl->deliverSecureInputEvent(*token); });
}

status_t BnHwConfirmationUI::_hidl_abort(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                         TransactCallback) {
  // The interface token is the sole content of this request, hence the only thing to validate.
  if (!_hidl_data.enforceInterface(IConfirmationUI::descriptor)) return BAD_TYPE;
  IConfirmationUI* impl = ImplOf(_hidl_this);
  return details::ServeVoidCall(kInterfaceName, "abort", _hidl_reply, [&] { return impl->abort(); });
}

status_t BnHwConfirmationUI::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                        uint32_t _hidl_flags, TransactCallback _hidl_cb) {
  // In the order of the codes, from kPromptUserConfirmation = 1.
  static const Handler kHandlers[] = {&_hidl_promptUserConfirmation, &_hidl_deliverSecureInputEvent, &_hidl_abort};
  // Codes count from 1, so the last code equals the number of handlers: three entries against
  // kAbort. A method added after abort has to become the code named here. The check covers the
  // count, not the order of the entries.
  static_assert(sizeof(kHandlers) / sizeof(kHandlers[0]) == IConfirmationUI::kAbort, "one per code");
  return Dispatch(kHandlers, _hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
}

// Pass-through wrapper.

BsConfirmationUI::BsConfirmationUI(const sp<IConfirmationUI> impl)
    : BsPassthrough<IConfirmationUI>(impl, kPackage, kInterfaceName) {}

Return<ResponseCode> BsConfirmationUI::promptUserConfirmation(const sp<IConfirmationResultCallback>& resultCB,
                                                              const hidl_string& promptText,
                                                              const hidl_vec<uint8_t>& extraData,
                                                              const hidl_string& locale,
                                                              const hidl_vec<UIOption>& uiOptions) {
  details::HalTraceSection section(kInterfaceName, "promptUserConfirmation", "passthrough");
  sp<IConfirmationResultCallback> passed;
  // The implementation must get a callback it can call as a pass-through object, so the argument
  // is wrapped first. If that fails, the caller gets an error status and the implementation is not
  // called.
  if (!details::wrapPassthroughArgument(resultCB, &passed)) return details::CannotWrapPassthroughStatus();
  // Hands on `passed`, not `resultCB`; the remaining arguments are plain data and need no
  // wrapping.
  return getImpl()->promptUserConfirmation(passed, promptText, extraData, locale, uiOptions);
}

Return<ResponseCode> BsConfirmationUI::deliverSecureInputEvent(const HardwareAuthToken& secureInputToken) {
  details::HalTraceSection section(kInterfaceName, "deliverSecureInputEvent", "passthrough");
  // The token goes by reference with its `mac` in place, since nothing is marshalled on this path.
  return getImpl()->deliverSecureInputEvent(secureInputToken);
}

Return<void> BsConfirmationUI::abort() {
  details::HalTraceSection section(kInterfaceName, "abort", "passthrough");
  return getImpl()->abort();
}

// Registration while the library is loaded: the stub and wrapper factories under the descriptor, set
// before IConfirmationResultCallback's and erased after them.

namespace {

// Constructors with lower priorities run first, so these factories are in place before those
// registered at 201.
__attribute__((constructor(200))) void static_constructor() {
  details::RegisterFactories<IConfirmationUI, BnHwConfirmationUI, BsConfirmationUI>();
}

// Destructors run from high priority to low, so this one runs after that at 201.
__attribute__((destructor(200))) void static_destructor() { details::EraseFactories(IConfirmationUI::descriptor); }

}  // namespace

}  // namespace V1_0
}  // namespace confirmationui
}  // namespace hardware
}  // namespace android

// castFrom, getService and tryGetService, which make proxies.
INSTANTIATE_HIDL_INTERFACE(::android::hardware::confirmationui::V1_0::IConfirmationUI,
                           ::android::hardware::confirmationui::V1_0::BpHwConfirmationUI);
