// The fingerprint 2.2 interfaces: descriptors and hashes, the proxies, stubs and pass-through wrappers,
// and the registration of their factories while the library is loaded. The methods inherited from 2.1
// reuse its proxy calls and stub handlers.
#include <android/hardware/biometrics/fingerprint/2.2/BiometricsFingerprintHw.h>

#include "platform/hidl/hidl_support.h"
#include "platform/hidl/interface_instantiation.h"
#include "platform/hidl/interface_support.h"

namespace android {
namespace hardware {
namespace biometrics {
namespace fingerprint {
namespace V2_2 {

// A call on a remote 2.2 object starts in a proxy, crosses the binder as a numbered transaction
// and ends in a stub, which finds the handler for that code and calls the implementation.
// Inherited methods pass `this` to the static 2.1 helpers and are served by the 2.1 handlers, so
// their requests carry the 2.1 descriptor as token. Only onAcquired_2_2 has its request and its
// handler written here, and the two must agree field by field. Load-time functions register a stub
// and a wrapper type per interface and erase them again at unload.
const char* IBiometricsFingerprintClientCallback::descriptor =
    "android.hardware.biometrics.fingerprint@2.2::IBiometricsFingerprintClientCallback";
const char* IBiometricsFingerprint::descriptor = "android.hardware.biometrics.fingerprint@2.2::IBiometricsFingerprint";

// SHA-256 of platform/hidl/interfaces/fingerprint/hal/2.2/IBiometricsFingerprintClientCallback.hal.
const hidl_array<uint8_t, 32> IBiometricsFingerprintClientCallback::kHash = {{
    0x96, 0x6c, 0x7b, 0x03, 0xad, 0x62, 0x05, 0x1b, 0xed, 0x62, 0x22, 0x91, 0xd9, 0xdf, 0x00, 0x75,
    0x5b, 0xc3, 0x1d, 0x03, 0xc4, 0xaf, 0xb2, 0x25, 0xdd, 0x1f, 0xbf, 0xbd, 0x07, 0xc0, 0x74, 0x80,
}};

// SHA-256 of platform/hidl/interfaces/fingerprint/hal/2.2/IBiometricsFingerprint.hal.
const hidl_array<uint8_t, 32> IBiometricsFingerprint::kHash = {{
    0xf4, 0xc7, 0xed, 0xe0, 0x8c, 0x1b, 0xf8, 0x73, 0x57, 0x83, 0x16, 0x49, 0x7e, 0xe0, 0xc6, 0x8d,
    0x9e, 0x18, 0xe9, 0x81, 0x2e, 0xc0, 0xce, 0x3c, 0xe8, 0xac, 0xac, 0x02, 0x36, 0xc0, 0x3a, 0x5b,
}};

namespace {

// The same text that precedes "::" in both descriptors above. It is spelled separately, so a
// change of package or version has to be made in both places.
constexpr char kPackage[] = "android.hardware.biometrics.fingerprint@2.2";
constexpr char kCallbackName[] = "IBiometricsFingerprintClientCallback";
constexpr char kHalName[] = "IBiometricsFingerprint";

using Bp21Callback = V2_1::BpHwBiometricsFingerprintClientCallback;
using Bp21 = V2_1::BpHwBiometricsFingerprint;
using Callback21 = V2_1::IBiometricsFingerprintClientCallback;

status_t OnAcquired22Handler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback) {
  // The method belongs to 2.2, so the request must carry the 2.2 descriptor. A request with the
  // 2.1 token is answered BAD_TYPE before any argument is read.
  if (!data.enforceInterface(IBiometricsFingerprintClientCallback::descriptor)) return BAD_TYPE;
  uint64_t deviceId = 0;
  int32_t info = 0, vendorCode = 0;
  // Reads in the order in which the proxy writes: the 64-bit device, then the two 32-bit values.
  // Each read runs only if the one before succeeded, so the first error is the one returned and a
  // truncated request never reaches the implementation.
  status_t status = data.readUint64(&deviceId);
  if (status == OK) status = data.readInt32(&info);
  if (status == OK) status = data.readInt32(&vendorCode);
  if (status != OK) return status;
  // The table entry gets the untyped base stub, so the implementation has to be fetched from it
  // through the interface's own stub template.
  IBiometricsFingerprintClientCallback* impl =
      details::BnHwInterface<IBiometricsFingerprintClientCallback>::ImplOf(stub);
  // The lambda refers to the locals above by reference, so it has to run before this handler
  // returns. It passes back the implementation's Return<void>, from which ServeVoidCall produces
  // the reply and the status.
  return details::ServeVoidCall(kCallbackName, "onAcquired_2_2", reply, [&] {
    return impl->onAcquired_2_2(deviceId, static_cast<FingerprintAcquiredInfo>(info), vendorCode);
  });
}

}  // namespace

// Client callback proxy.

BpHwBiometricsFingerprintClientCallback::BpHwBiometricsFingerprintClientCallback(const sp<IBinder>& _hidl_impl)
    : BpHwInterface<IBiometricsFingerprintClientCallback>(_hidl_impl, kPackage, kCallbackName) {}

// Passes `this` so that the 2.1 helper sends over this proxy's binder. The helper is shared by the
// three callbacks that carry device, finger, group and remaining count; the code argument decides
// which one the remote side runs.
Return<void> BpHwBiometricsFingerprintClientCallback::onEnrollResult(uint64_t deviceId, uint32_t fingerId,
                                                                     uint32_t groupId, uint32_t remaining) {
  return Bp21Callback::_hidl_onRecord(this, "onEnrollResult", kOnEnrollResult, deviceId, fingerId, groupId,
                                      remaining);
}
// Uses the helper for a device plus two signed 32-bit values, which onError shares. The enum is
// cast to int32_t because the helper takes no particular enum type. This is the 2.1 enum; values
// of the 2.2 enum go through onAcquired_2_2.
Return<void> BpHwBiometricsFingerprintClientCallback::onAcquired(uint64_t deviceId,
                                                                 V2_1::FingerprintAcquiredInfo acquiredInfo,
                                                                 int32_t vendorCode) {
  return Bp21Callback::_hidl_onCode(this, "onAcquired", kOnAcquired, deviceId, static_cast<int32_t>(acquiredInfo),
                                    vendorCode);
}
// The variable-length token gives this request a layout of its own, so it has a dedicated helper
// that needs neither a name nor a code from here.
Return<void> BpHwBiometricsFingerprintClientCallback::onAuthenticated(uint64_t deviceId, uint32_t fingerId,
                                                                      uint32_t groupId,
                                                                      const hidl_vec<uint8_t>& token) {
  return Bp21Callback::_hidl_onAuthenticated(this, deviceId, fingerId, groupId, token);
}
Return<void> BpHwBiometricsFingerprintClientCallback::onError(uint64_t deviceId, FingerprintError error,
                                                              int32_t vendorCode) {
  return Bp21Callback::_hidl_onCode(this, "onError", kOnError, deviceId, static_cast<int32_t>(error), vendorCode);
}
// Same layout as onEnrollResult. A wrong code here would still be parsed without error, but would
// run another callback.
Return<void> BpHwBiometricsFingerprintClientCallback::onRemoved(uint64_t deviceId, uint32_t fingerId,
                                                                uint32_t groupId, uint32_t remaining) {
  return Bp21Callback::_hidl_onRecord(this, "onRemoved", kOnRemoved, deviceId, fingerId, groupId, remaining);
}
Return<void> BpHwBiometricsFingerprintClientCallback::onEnumerate(uint64_t deviceId, uint32_t fingerId,
                                                                  uint32_t groupId, uint32_t remaining) {
  return Bp21Callback::_hidl_onRecord(this, "onEnumerate", kOnEnumerate, deviceId, fingerId, groupId, remaining);
}
// The one callback that 2.2 adds, and so the one whose request is built here. OnAcquired22Handler
// is its receiving side: a change to the fields or their order has to be made in both.
Return<void> BpHwBiometricsFingerprintClientCallback::onAcquired_2_2(uint64_t deviceId,
                                                                     FingerprintAcquiredInfo acquiredInfo,
                                                                     int32_t vendorCode) {
  return details::CallRemote<Return<void>>(
      this, kCallbackName, "onAcquired_2_2", kOnAcquired_2_2,
      [&](Parcel* data) {
        // Must be the 2.2 descriptor, which the handler compares against; the 2.1 one would make
        // the stub answer BAD_TYPE.
        status_t status = data->writeInterfaceToken(IBiometricsFingerprintClientCallback::descriptor);
        // Once a write fails, the remaining ones are skipped and that status is the lambda's
        // result.
        if (status == OK) status = data->writeUint64(deviceId);
        if (status == OK) status = data->writeInt32(static_cast<int32_t>(acquiredInfo));
        if (status == OK) status = data->writeInt32(vendorCode);
        return status;
      },
      false, &details::readVoidReply);
}

// Client callback stub: codes 1 to 6 as in 2.1, then code 7.

BnHwBiometricsFingerprintClientCallback::BnHwBiometricsFingerprintClientCallback(
    const sp<IBiometricsFingerprintClientCallback>& _hidl_impl)
    : BnHwInterface<IBiometricsFingerprintClientCallback>(_hidl_impl, kPackage, kCallbackName) {}

// Combines the 2.1 handlers with the new one in a single table, so a 2.1 client can call codes 1
// to 6 on a 2.2 object without knowing about 2.2.
status_t BnHwBiometricsFingerprintClientCallback::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data,
                                                             Parcel* _hidl_reply, uint32_t _hidl_flags,
                                                             TransactCallback _hidl_cb) {
  using Bn21 = V2_1::BnHwBiometricsFingerprintClientCallback;
  // The position decides the code: entry 0 serves code 1 and entry 6 serves code 7. The first six
  // are the 2.1 functions themselves, so those codes still demand the 2.1 token even on this 2.2
  // stub.
  static const Handler kHandlers[] = {Bn21::kHandlers[0], Bn21::kHandlers[1], Bn21::kHandlers[2], Bn21::kHandlers[3],
                                      Bn21::kHandlers[4], Bn21::kHandlers[5], &OnAcquired22Handler};
  // The table has 7 entries and the highest code is 7. Adding a handler without a code, or the
  // reverse, stops the build instead of shifting calls to the wrong handler.
  static_assert(sizeof(kHandlers) / sizeof(kHandlers[0]) == IBiometricsFingerprintClientCallback::kOnAcquired_2_2,
                "one per code");
  // A code past the table, such as 8, is answered UNKNOWN_TRANSACTION.
  return Dispatch(kHandlers, _hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
}

// Client callback pass-through wrapper.

BsBiometricsFingerprintClientCallback::BsBiometricsFingerprintClientCallback(
    const sp<IBiometricsFingerprintClientCallback> impl)
    : BsBiometricsFingerprintClientCallbackBase<IBiometricsFingerprintClientCallback>(impl, kPackage) {}

// Calls the implementation directly in the same process, without a parcel, so the enum and the
// vendor code arrive just as the caller gave them.
Return<void> BsBiometricsFingerprintClientCallback::onAcquired_2_2(uint64_t deviceId,
                                                                   FingerprintAcquiredInfo acquiredInfo,
                                                                   int32_t vendorCode) {
  // A named local, so it lives until the function returns and the trace section spans the whole
  // implementation call.
  details::HalTraceSection section(kCallbackName, "onAcquired_2_2", "passthrough");
  return getImpl()->onAcquired_2_2(deviceId, acquiredInfo, vendorCode);
}

// HAL proxy.

BpHwBiometricsFingerprint::BpHwBiometricsFingerprint(const sp<IBinder>& _hidl_impl)
    : BpHwInterface<IBiometricsFingerprint>(_hidl_impl, kPackage, kHalName) {}

// The parameter keeps the 2.1 callback type because the method is inherited. A 2.2 callback can be
// passed as it derives from the 2.1 one, and the receiver can get the 2.2 type back with castFrom.
Return<uint64_t> BpHwBiometricsFingerprint::setNotify(const sp<Callback21>& clientCallback) {
  return Bp21::_hidl_setNotify(this, clientCallback);
}
// Shared helper for calls without arguments that answer a 64-bit value; getAuthenticatorId uses it
// too, with its own code.
Return<uint64_t> BpHwBiometricsFingerprint::preEnroll() { return Bp21::_hidl_value64(this, "preEnroll", kPreEnroll); }
// The token has a fixed length that is part of the type. The stub refuses a buffer of another
// size: 69 bytes are accepted, 68 or 70 give BAD_VALUE.
Return<RequestStatus> BpHwBiometricsFingerprint::enroll(const hidl_array<uint8_t, kEnrollTokenLength>& hat,
                                                        uint32_t gid, uint32_t timeoutSec) {
  return Bp21::_hidl_enroll(this, hat, gid, timeoutSec);
}
// Shared helper for calls without arguments that answer a RequestStatus; cancel and enumerate
// differ from this one only in name and code.
Return<RequestStatus> BpHwBiometricsFingerprint::postEnroll() {
  return Bp21::_hidl_status(this, "postEnroll", kPostEnroll);
}
Return<uint64_t> BpHwBiometricsFingerprint::getAuthenticatorId() {
  return Bp21::_hidl_value64(this, "getAuthenticatorId", kGetAuthenticatorId);
}
Return<RequestStatus> BpHwBiometricsFingerprint::cancel() { return Bp21::_hidl_status(this, "cancel", kCancel); }
Return<RequestStatus> BpHwBiometricsFingerprint::enumerate() {
  return Bp21::_hidl_status(this, "enumerate", kEnumerate);
}
// Group first, then finger. Both are uint32_t, so swapping them would compile and address another
// template.
Return<RequestStatus> BpHwBiometricsFingerprint::remove(uint32_t gid, uint32_t fid) {
  return Bp21::_hidl_remove(this, gid, fid);
}
Return<RequestStatus> BpHwBiometricsFingerprint::setActiveGroup(uint32_t gid, const hidl_string& storePath) {
  return Bp21::_hidl_setActiveGroup(this, gid, storePath);
}
Return<RequestStatus> BpHwBiometricsFingerprint::authenticate(uint64_t operationId, uint32_t gid) {
  return Bp21::_hidl_authenticate(this, operationId, gid);
}

// HAL stub: the 2.1 codes.

BnHwBiometricsFingerprint::BnHwBiometricsFingerprint(const sp<IBiometricsFingerprint>& _hidl_impl)
    : BnHwInterface<IBiometricsFingerprint>(_hidl_impl, kPackage, kHalName) {}

// Hands the 2.1 table on unchanged, since there are no further HAL codes to serve. Requests
// therefore need the 2.1 token, and code 11 is unknown. A method added to this interface would
// need a table of its own, built as in the callback stub.
status_t BnHwBiometricsFingerprint::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                               uint32_t _hidl_flags, TransactCallback _hidl_cb) {
  return Dispatch(V2_1::BnHwBiometricsFingerprint::kHandlers, _hidl_code, _hidl_data, _hidl_reply, _hidl_flags,
                  _hidl_cb);
}

// HAL pass-through wrapper.

BsBiometricsFingerprint::BsBiometricsFingerprint(const sp<IBiometricsFingerprint> impl)
    : BsBiometricsFingerprintBase<IBiometricsFingerprint>(impl, kPackage) {}

// Registration while the library is loaded (after the 2.1 factories, which this library links).

namespace {

// Runs when the library is loaded, before main if the program links it. For each interface it
// registers the stub type, used when an object is given a binder, and the wrapper type, used for
// pass-through.
__attribute__((constructor(202))) void static_constructor() {
  details::RegisterFactories<IBiometricsFingerprintClientCallback, BnHwBiometricsFingerprintClientCallback,
                             BsBiometricsFingerprintClientCallback>();
  details::RegisterFactories<IBiometricsFingerprint, BnHwBiometricsFingerprint, BsBiometricsFingerprint>();
}

// Runs at exit or when the library is unloaded, and undoes the registrations in reverse order.
// Without it, the registry would keep factories whose code is no longer mapped.
__attribute__((destructor(202))) void static_destructor() {
  details::EraseFactories(IBiometricsFingerprint::descriptor);
  details::EraseFactories(IBiometricsFingerprintClientCallback::descriptor);
}

}  // namespace

}  // namespace V2_2
}  // namespace fingerprint
}  // namespace biometrics
}  // namespace hardware
}  // namespace android

// Placed outside the namespaces, hence the full names. The arguments are the interface, its proxy
// and the 2.1 interface it extends; the resulting chain runs from 2.2 through 2.1 to IBase.
INSTANTIATE_HIDL_INTERFACE_EXTENDING(
    ::android::hardware::biometrics::fingerprint::V2_2::IBiometricsFingerprintClientCallback,
    ::android::hardware::biometrics::fingerprint::V2_2::BpHwBiometricsFingerprintClientCallback,
    ::android::hardware::biometrics::fingerprint::V2_1::IBiometricsFingerprintClientCallback);
INSTANTIATE_HIDL_INTERFACE_EXTENDING(::android::hardware::biometrics::fingerprint::V2_2::IBiometricsFingerprint,
                                     ::android::hardware::biometrics::fingerprint::V2_2::BpHwBiometricsFingerprint,
                                     ::android::hardware::biometrics::fingerprint::V2_1::IBiometricsFingerprint);
