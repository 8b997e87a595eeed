// The fingerprint 2.1 interfaces: descriptors and hashes, the proxies, stubs and pass-through wrappers
// of IBiometricsFingerprintClientCallback and IBiometricsFingerprint, and the registration of their
// factories while the library is loaded.
#include <android/hardware/biometrics/fingerprint/2.1/BiometricsFingerprintHw.h>

#include <functional>

#include "platform/hidl/hidl_support.h"
#include "platform/hidl/interface_instantiation.h"
#include "platform/hidl/interface_support.h"

namespace android {
namespace hardware {
namespace biometrics {
namespace fingerprint {
namespace V2_1 {

// Carries fingerprint calls across binder in both directions: HAL methods from client to service,
// and callback events back to the client. A proxy method hands its arguments to a _hidl_ function,
// which writes the interface token and then the arguments and sends them through CallCallback or
// CallHal. On the receiving side onTransact passes a handler table to Dispatch, and the handler
// checks the token, reads the arguments and calls the implementation. Writes in a proxy and reads
// in its handler must therefore agree in order and width. Factories for both interfaces are
// registered at load and erased at unload.
const char* IBiometricsFingerprintClientCallback::descriptor =
    "android.hardware.biometrics.fingerprint@2.1::IBiometricsFingerprintClientCallback";
const char* IBiometricsFingerprint::descriptor = "android.hardware.biometrics.fingerprint@2.1::IBiometricsFingerprint";

// SHA-256 of platform/hidl/interfaces/fingerprint/hal/2.1/IBiometricsFingerprintClientCallback.hal.
const hidl_array<uint8_t, 32> IBiometricsFingerprintClientCallback::kHash = {{
    0xce, 0x3e, 0x7e, 0x8e, 0x1e, 0x7c, 0xa3, 0xcd, 0x97, 0x56, 0x7a, 0xcc, 0xb7, 0x47, 0xdd, 0x01,
    0x4c, 0x27, 0xc5, 0x0a, 0x20, 0xc9, 0x2e, 0xbc, 0x6a, 0xc7, 0xac, 0xb0, 0x96, 0x06, 0x51, 0x9f,
}};

// SHA-256 of platform/hidl/interfaces/fingerprint/hal/2.1/IBiometricsFingerprint.hal.
const hidl_array<uint8_t, 32> IBiometricsFingerprint::kHash = {{
    0x50, 0x84, 0x70, 0xdd, 0x63, 0x0f, 0xb8, 0x83, 0xd6, 0x5e, 0x96, 0xeb, 0x65, 0xce, 0xd3, 0x81,
    0xe5, 0x11, 0xcf, 0x77, 0x88, 0xea, 0x10, 0xad, 0x2c, 0x7e, 0x18, 0x2b, 0x17, 0x73, 0x86, 0xfa,
}};

namespace {

// Joined by "::" with one of the two names below, this spells the descriptor of that interface, so
// the three strings and the descriptors have to change together.
constexpr char kPackage[] = "android.hardware.biometrics.fingerprint@2.1";
constexpr char kCallbackName[] = "IBiometricsFingerprintClientCallback";
constexpr char kHalName[] = "IBiometricsFingerprint";

// Sends one callback transaction. The caller supplies just the arguments through write, and the
// reply is read as void, so the returned object carries a transport status and no value.
Return<void> CallCallback(IBase* proxy, const char* method, uint32_t code,
                          const std::function<status_t(Parcel*)>& write) {
  return details::CallRemote<Return<void>>(
      proxy, kCallbackName, method, code,
      [&](Parcel* data) {
        // The token has to come first, because the handlers enforce it before they read an
        // argument. If writing it fails, write is not run and the failure is returned to
        // CallRemote.
        status_t status = data->writeInterfaceToken(IBiometricsFingerprintClientCallback::descriptor);
        return status == OK ? write(data) : status;
      },
      false, &details::readVoidReply);
}

// T is both the type returned to the caller and the type readValueReply takes from the reply, so
// it has to be the one the matching handler gives to ServeHal: uint64_t or RequestStatus. The
// thread pool is left alone unless a caller asks for it, as _hidl_setNotify does.
template <typename T>
Return<T> CallHal(IBase* proxy, const char* method, uint32_t code, const std::function<status_t(Parcel*)>& write,
                  bool startThreadPool = false) {
  return details::CallRemote<Return<T>>(
      proxy, kHalName, method, code,
      [&](Parcel* data) {
        // ServeHal enforces this same descriptor at the other end, before its read step.
        status_t status = data->writeInterfaceToken(IBiometricsFingerprint::descriptor);
        return status == OK ? write(data) : status;
      },
      startThreadPool, &details::readValueReply<T>);
}

// Stands in as the write step for methods without parameters, whose request then holds the
// interface token alone. ReadNothing is its counterpart in the handlers.
status_t NoArguments(Parcel*) { return OK; }

using CallbackImpl = IBiometricsFingerprintClientCallback;
using CallbackStub = details::BnHwInterface<CallbackImpl>;
using HalStub = details::BnHwInterface<IBiometricsFingerprint>;

// Callback handlers. The token and the arguments, then the implementation's call.
status_t ReadRecord(const Parcel& data, uint64_t* deviceId, uint32_t* fingerId, uint32_t* groupId,
                    uint32_t* remaining) {
  // A parcel meant for another interface is turned away here, before its bytes are taken for
  // arguments.
  if (!data.enforceInterface(CallbackImpl::descriptor)) return BAD_TYPE;
  // Each read depends on the one before it, so the first failure is the status returned and the
  // remaining outputs keep what the caller put in them.
  status_t status = data.readUint64(deviceId);
  if (status == OK) status = data.readUint32(fingerId);
  if (status == OK) status = data.readUint32(groupId);
  if (status == OK) status = data.readUint32(remaining);
  return status;
}

// Shared by onAcquired and onError, whose parcels have the same layout. The middle number is left
// as a plain int32_t, and the handler casts it to its own enum.
status_t ReadCode(const Parcel& data, uint64_t* deviceId, int32_t* value, int32_t* vendorCode) {
  if (!data.enforceInterface(CallbackImpl::descriptor)) return BAD_TYPE;
  status_t status = data.readUint64(deviceId);
  if (status == OK) status = data.readInt32(value);
  if (status == OK) status = data.readInt32(vendorCode);
  return status;
}

// One body serves the three events that carry a finger record. Method is a template argument and
// decides which member is called, while the method string is just passed on to ServeVoidCall, so
// each instantiation has to be given a matching pair.
template <Return<void> (CallbackImpl::*Method)(uint64_t, uint32_t, uint32_t, uint32_t)>
status_t ServeRecord(BnHwBase* stub, const Parcel& data, Parcel* reply, const char* method) {
  uint64_t deviceId = 0;
  uint32_t fingerId = 0, groupId = 0, remaining = 0;
  const status_t status = ReadRecord(data, &deviceId, &fingerId, &groupId, &remaining);
  // Leaves before the implementation is looked up, so a parcel that was read in part never leads
  // to a call.
  if (status != OK) return status;
  // The handler receives its stub as the common base type; ImplOf gets from it the implementation
  // that the stub serves.
  CallbackImpl* impl = CallbackStub::ImplOf(stub);
  return details::ServeVoidCall(kCallbackName, method, reply,
                                [&] { return (impl->*Method)(deviceId, fingerId, groupId, remaining); });
}

// The transaction callback is unnamed in the callback handlers because these methods return no
// value: ServeVoidCall is given the reply parcel alone.
status_t OnEnrollResultHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback) {
  return ServeRecord<&CallbackImpl::onEnrollResult>(stub, data, reply, "onEnrollResult");
}
status_t OnRemovedHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback) {
  return ServeRecord<&CallbackImpl::onRemoved>(stub, data, reply, "onRemoved");
}
status_t OnEnumerateHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback) {
  return ServeRecord<&CallbackImpl::onEnumerate>(stub, data, reply, "onEnumerate");
}

// Has its own body instead of using ServeRecord, since the arguments differ and one of them must
// become an enum again.
status_t OnAcquiredHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback) {
  uint64_t deviceId = 0;
  int32_t info = 0, vendorCode = 0;
  const status_t status = ReadCode(data, &deviceId, &info, &vendorCode);
  if (status != OK) return status;
  CallbackImpl* impl = CallbackStub::ImplOf(stub);
  return details::ServeVoidCall(kCallbackName, "onAcquired", reply, [&] {
    // _hidl_onCode sent the enum as its int32_t value, and the cast restores the type the
    // interface declares.
    return impl->onAcquired(deviceId, static_cast<FingerprintAcquiredInfo>(info), vendorCode);
  });
}

// Reads the same layout as OnAcquiredHandler; the transaction code that led here is what tells
// that the number is a FingerprintError.
status_t OnErrorHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback) {
  uint64_t deviceId = 0;
  int32_t error = 0, vendorCode = 0;
  const status_t status = ReadCode(data, &deviceId, &error, &vendorCode);
  if (status != OK) return status;
  CallbackImpl* impl = CallbackStub::ImplOf(stub);
  return details::ServeVoidCall(kCallbackName, "onError", reply, [&] {
    return impl->onError(deviceId, static_cast<FingerprintError>(error), vendorCode);
  });
}

// Reads its own arguments because it is the one callback with a byte vector after the scalars. The
// token argument is ordinary data and has nothing to do with the interface token enforced on the
// first line.
status_t OnAuthenticatedHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback) {
  if (!data.enforceInterface(CallbackImpl::descriptor)) return BAD_TYPE;
  uint64_t deviceId = 0;
  uint32_t fingerId = 0, groupId = 0;
  // Stays null until readVectorFromParcel succeeds. The status check before the call is what
  // allows the lambda to dereference it.
  const hidl_vec<uint8_t>* token = nullptr;
  status_t status = data.readUint64(&deviceId);
  if (status == OK) status = data.readUint32(&fingerId);
  if (status == OK) status = data.readUint32(&groupId);
  if (status == OK) status = readVectorFromParcel(data, &token);
  if (status != OK) return status;
  CallbackImpl* impl = CallbackStub::ImplOf(stub);
  return details::ServeVoidCall(kCallbackName, "onAuthenticated", reply,
                                [&] { return impl->onAuthenticated(deviceId, fingerId, groupId, *token); });
}

// HAL handlers.
template <typename T>
status_t ServeHal(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback callback,
                  const char* method, const std::function<status_t(const Parcel&)>& read,
                  const std::function<Return<T>(IBiometricsFingerprint*)>& call) {
  // Fixed order for the HAL handlers: token, arguments, call. The read and call functions share
  // the handler's locals by reference, so read must have filled them before call uses them, and
  // call is not reached when read fails.
  if (!data.enforceInterface(IBiometricsFingerprint::descriptor)) return BAD_TYPE;
  const status_t status = read(data);
  if (status != OK) return status;
  IBiometricsFingerprint* impl = HalStub::ImplOf(stub);
  // Unlike the void calls, a value call also receives the transaction callback along with the
  // reply. The result type T is named explicitly because it decides how the value is written.
  return details::ServeValueCall<T>(kHalName, method, reply, callback, [&] { return call(impl); });
}

// Used by the handlers of methods without parameters. The interface token is still enforced, since
// ServeHal does that before it calls the read step.
status_t ReadNothing(const Parcel&) { return OK; }

// The binder is read as nullable, so a request without a callback object passes the read step and
// reaches the implementation's setNotify.
status_t SetNotifyHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback cb) {
  sp<IBinder> binder;
  return ServeHal<uint64_t>(
      stub, data, reply, cb, "setNotify", [&](const Parcel& in) { return in.readNullableStrongBinder(&binder); },
      [&](IBiometricsFingerprint* impl) {
        // Turns the bare binder into the callback interface. The second template argument names
        // the proxy class for a callback that lives in another process, and events sent through it
        // go out by way of CallCallback.
        return impl->setNotify(
            details::fromBinder<IBiometricsFingerprintClientCallback, BpHwBiometricsFingerprintClientCallback>(binder));
      });
}
status_t PreEnrollHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback cb) {
  return ServeHal<uint64_t>(stub, data, reply, cb, "preEnroll", &ReadNothing,
                            [](IBiometricsFingerprint* impl) { return impl->preEnroll(); });
}
// The three locals outlive both lambdas, because ServeHal runs them before it returns; capturing
// by reference relies on this.
status_t EnrollHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback cb) {
  const void* hat = nullptr;
  uint32_t gid = 0, timeoutSec = 0;
  return ServeHal<RequestStatus>(
      stub, data, reply, cb, "enroll",
      [&](const Parcel& in) {
        size_t handle = 0;
        // Asks for a buffer of exactly the length that _hidl_enroll writes. The cast in the call
        // step depends on this size, and the handle is not needed because the bytes have no nested
        // buffers.
        status_t status = in.readBuffer(kEnrollTokenLength, &handle, &hat);
        if (status == OK) status = in.readUint32(&gid);
        if (status == OK) status = in.readUint32(&timeoutSec);
        return status;
      },
      [&](IBiometricsFingerprint* impl) {
        // The proxy sent the array's raw elements, so the buffer can be viewed as an array of the
        // same length again. hat is set by then, as ServeHal does not get here after a failed
        // read.
        return impl->enroll(*static_cast<const hidl_array<uint8_t, kEnrollTokenLength>*>(hat), gid, timeoutSec);
      });
}
status_t PostEnrollHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback cb) {
  return ServeHal<RequestStatus>(stub, data, reply, cb, "postEnroll", &ReadNothing,
                                 [](IBiometricsFingerprint* impl) { return impl->postEnroll(); });
}
status_t GetAuthenticatorIdHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback cb) {
  return ServeHal<uint64_t>(stub, data, reply, cb, "getAuthenticatorId", &ReadNothing,
                            [](IBiometricsFingerprint* impl) { return impl->getAuthenticatorId(); });
}
status_t CancelHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback cb) {
  return ServeHal<RequestStatus>(stub, data, reply, cb, "cancel", &ReadNothing,
                                 [](IBiometricsFingerprint* impl) { return impl->cancel(); });
}
status_t EnumerateHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback cb) {
  return ServeHal<RequestStatus>(stub, data, reply, cb, "enumerate", &ReadNothing,
                                 [](IBiometricsFingerprint* impl) { return impl->enumerate(); });
}
// Both arguments are uint32_t, so exchanging the two reads would raise no error and would name a
// different finger. For remove(1, 7) the parcel holds 1 and then 7, giving gid 1 and fid 7.
status_t RemoveHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback cb) {
  uint32_t gid = 0, fid = 0;
  return ServeHal<RequestStatus>(
      stub, data, reply, cb, "remove",
      [&](const Parcel& in) {
        status_t status = in.readUint32(&gid);
        return status == OK ? in.readUint32(&fid) : status;
      },
      [&](IBiometricsFingerprint* impl) { return impl->remove(gid, fid); });
}
status_t SetActiveGroupHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback cb) {
  uint32_t gid = 0;
  // Filled in by pointer, like the token in OnAuthenticatedHandler, and dereferenced in the call
  // step alone, which runs after a successful read.
  const hidl_string* path = nullptr;
  return ServeHal<RequestStatus>(
      stub, data, reply, cb, "setActiveGroup",
      [&](const Parcel& in) {
        status_t status = in.readUint32(&gid);
        return status == OK ? readStringFromParcel(in, &path) : status;
      },
      [&](IBiometricsFingerprint* impl) { return impl->setActiveGroup(gid, *path); });
}
// The 64-bit operationId is read ahead of the 32-bit gid. With the order turned round, the gid
// would be taken from half of the operationId.
status_t AuthenticateHandler(BnHwBase* stub, const Parcel& data, Parcel* reply, IBinder::TransactCallback cb) {
  uint64_t operationId = 0;
  uint32_t gid = 0;
  return ServeHal<RequestStatus>(
      stub, data, reply, cb, "authenticate",
      [&](const Parcel& in) {
        status_t status = in.readUint64(&operationId);
        return status == OK ? in.readUint32(&gid) : status;
      },
      [&](IBiometricsFingerprint* impl) { return impl->authenticate(operationId, gid); });
}

}  // namespace

// Client callback proxy.

BpHwBiometricsFingerprintClientCallback::BpHwBiometricsFingerprintClientCallback(const sp<IBinder>& _hidl_impl)
    : BpHwInterface<IBiometricsFingerprintClientCallback>(_hidl_impl, kPackage, kCallbackName) {}

// Common sender for onEnrollResult, onRemoved and onEnumerate. The parcel does not say which event
// it is; that is carried by code, while method is the name handed to CallRemote.
Return<void> BpHwBiometricsFingerprintClientCallback::_hidl_onRecord(IBase* _hidl_this, const char* method,
                                                                     uint32_t code, uint64_t deviceId,
                                                                     uint32_t fingerId, uint32_t groupId,
                                                                     uint32_t remaining) {
  return CallCallback(_hidl_this, method, code, [&](Parcel* data) {
    // Mirrors ReadRecord. For the values 7, 3, 0 and 2 it writes 7 in eight bytes and the others
    // in four bytes each, 20 bytes after the interface token.
    status_t status = data->writeUint64(deviceId);
    if (status == OK) status = data->writeUint32(fingerId);
    if (status == OK) status = data->writeUint32(groupId);
    if (status == OK) status = data->writeUint32(remaining);
    return status;
  });
}

// Common sender for onAcquired and onError, and the counterpart of ReadCode. The callers cast
// their enum first, so one int32_t parameter fits both.
Return<void> BpHwBiometricsFingerprintClientCallback::_hidl_onCode(IBase* _hidl_this, const char* method,
                                                                   uint32_t code, uint64_t deviceId, int32_t value,
                                                                   int32_t vendorCode) {
  return CallCallback(_hidl_this, method, code, [&](Parcel* data) {
    status_t status = data->writeUint64(deviceId);
    if (status == OK) status = data->writeInt32(value);
    if (status == OK) status = data->writeInt32(vendorCode);
    return status;
  });
}

Return<void> BpHwBiometricsFingerprintClientCallback::_hidl_onAuthenticated(IBase* _hidl_this, uint64_t deviceId,
                                                                            uint32_t fingerId, uint32_t groupId,
                                                                            const hidl_vec<uint8_t>& token) {
  // Name and code are fixed here, not passed in, since no other event has this argument list.
  return CallCallback(_hidl_this, "onAuthenticated", IBiometricsFingerprintClientCallback::kOnAuthenticated,
                      [&](Parcel* data) {
                        status_t status = data->writeUint64(deviceId);
                        if (status == OK) status = data->writeUint32(fingerId);
                        if (status == OK) status = data->writeUint32(groupId);
                        // The vector follows the scalars, as OnAuthenticatedHandler expects, and
                        // is not written if one of them failed.
                        if (status == OK) status = writeVectorToParcel(token, data);
                        return status;
                      });
}

// The public overrides add just the method's name and code. A wrong code would still send a
// well-formed parcel, but to another method's handler.
Return<void> BpHwBiometricsFingerprintClientCallback::onEnrollResult(uint64_t deviceId, uint32_t fingerId,
                                                                     uint32_t groupId, uint32_t remaining) {
  return _hidl_onRecord(this, "onEnrollResult", kOnEnrollResult, deviceId, fingerId, groupId, remaining);
}
Return<void> BpHwBiometricsFingerprintClientCallback::onAcquired(uint64_t deviceId,
                                                                 FingerprintAcquiredInfo acquiredInfo,
                                                                 int32_t vendorCode) {
  // Undone by the cast in OnAcquiredHandler.
  return _hidl_onCode(this, "onAcquired", kOnAcquired, deviceId, static_cast<int32_t>(acquiredInfo), vendorCode);
}
Return<void> BpHwBiometricsFingerprintClientCallback::onAuthenticated(uint64_t deviceId, uint32_t fingerId,
                                                                      uint32_t groupId,
                                                                      const hidl_vec<uint8_t>& token) {
  return _hidl_onAuthenticated(this, deviceId, fingerId, groupId, token);
}
Return<void> BpHwBiometricsFingerprintClientCallback::onError(uint64_t deviceId, FingerprintError error,
                                                              int32_t vendorCode) {
  // Uses the same int32_t slot as onAcquired; kOnError is what sets the two apart for the
  // receiver.
  return _hidl_onCode(this, "onError", kOnError, deviceId, static_cast<int32_t>(error), vendorCode);
}
Return<void> BpHwBiometricsFingerprintClientCallback::onRemoved(uint64_t deviceId, uint32_t fingerId,
                                                                uint32_t groupId, uint32_t remaining) {
  return _hidl_onRecord(this, "onRemoved", kOnRemoved, deviceId, fingerId, groupId, remaining);
}
Return<void> BpHwBiometricsFingerprintClientCallback::onEnumerate(uint64_t deviceId, uint32_t fingerId,
                                                                  uint32_t groupId, uint32_t remaining) {
  return _hidl_onRecord(this, "onEnumerate", kOnEnumerate, deviceId, fingerId, groupId, remaining);
}

// Client callback stub.

const BnHwBiometricsFingerprintClientCallback::Handler BnHwBiometricsFingerprintClientCallback::kHandlers[6] = {
    &OnEnrollResultHandler, &OnAcquiredHandler, &OnAuthenticatedHandler,
    &OnErrorHandler,        &OnRemovedHandler,  &OnEnumerateHandler,
};

// Delegates with this package and name, the identity under which a plain callback stub is known.
BnHwBiometricsFingerprintClientCallback::BnHwBiometricsFingerprintClientCallback(
    const sp<IBiometricsFingerprintClientCallback>& _hidl_impl)
    : BnHwBiometricsFingerprintClientCallback(_hidl_impl, kPackage, kCallbackName) {}

// Takes the package and name as parameters, so a stub built on this class can report its own
// identity in place of the one above.
BnHwBiometricsFingerprintClientCallback::BnHwBiometricsFingerprintClientCallback(
    const sp<IBiometricsFingerprintClientCallback>& _hidl_impl, const std::string& package,
    const std::string& interface)
    : BnHwInterface<IBiometricsFingerprintClientCallback>(_hidl_impl, package, interface) {}

status_t BnHwBiometricsFingerprintClientCallback::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data,
                                                             Parcel* _hidl_reply, uint32_t _hidl_flags,
                                                             TransactCallback _hidl_cb) {
  // The table entries hold no codes, so a handler's position in kHandlers is the link to its
  // method. Reordering the table, or inserting into it, changes which method a code reaches.
  return Dispatch(kHandlers, _hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
}

// Client callback pass-through wrapper.

BsBiometricsFingerprintClientCallback::BsBiometricsFingerprintClientCallback(
    const sp<IBiometricsFingerprintClientCallback> impl)
    : BsBiometricsFingerprintClientCallbackBase<IBiometricsFingerprintClientCallback>(impl, kPackage) {}

// HAL proxy.

BpHwBiometricsFingerprint::BpHwBiometricsFingerprint(const sp<IBinder>& _hidl_impl)
    : BpHwInterface<IBiometricsFingerprint>(_hidl_impl, kPackage, kHalName) {}

// Sends the callback as an interface object, which SetNotifyHandler turns back into an interface.
// Of the HAL calls this is the one that passes an object the service calls back into, hence the
// thread pool request.
Return<uint64_t> BpHwBiometricsFingerprint::_hidl_setNotify(
    IBase* _hidl_this, const sp<IBiometricsFingerprintClientCallback>& clientCallback) {
  // The callback is served by this process's binder threads.
  return CallHal<uint64_t>(
      _hidl_this, "setNotify", IBiometricsFingerprint::kSetNotify,
      [&](Parcel* data) { return details::writeInterfaceToParcel(clientCallback.get(), data); },
      /*startThreadPool=*/true);
}
// Serves preEnroll and getAuthenticatorId, which take no arguments and return a 64-bit value.
// Nothing but name and code differs between them.
Return<uint64_t> BpHwBiometricsFingerprint::_hidl_value64(IBase* _hidl_this, const char* method, uint32_t code) {
  return CallHal<uint64_t>(_hidl_this, method, code, &NoArguments);
}
Return<RequestStatus> BpHwBiometricsFingerprint::_hidl_enroll(IBase* _hidl_this,
                                                              const hidl_array<uint8_t, kEnrollTokenLength>& hat,
                                                              uint32_t gid, uint32_t timeoutSec) {
  return CallHal<RequestStatus>(_hidl_this, "enroll", IBiometricsFingerprint::kEnroll, [&](Parcel* data) {
    size_t handle = 0;
    // The array goes as a buffer of its own and not inline, matching readBuffer in EnrollHandler.
    // It must stay ahead of gid and timeoutSec.
    status_t status = data->writeBuffer(hat.data(), kEnrollTokenLength, &handle);
    if (status == OK) status = data->writeUint32(gid);
    if (status == OK) status = data->writeUint32(timeoutSec);
    return status;
  });
}
// The RequestStatus counterpart of _hidl_value64, used by postEnroll, cancel and enumerate. The
// two cannot be merged as they stand, because the reply is read by its type.
Return<RequestStatus> BpHwBiometricsFingerprint::_hidl_status(IBase* _hidl_this, const char* method, uint32_t code) {
  return CallHal<RequestStatus>(_hidl_this, method, code, &NoArguments);
}
Return<RequestStatus> BpHwBiometricsFingerprint::_hidl_remove(IBase* _hidl_this, uint32_t gid, uint32_t fid) {
  return CallHal<RequestStatus>(_hidl_this, "remove", IBiometricsFingerprint::kRemove, [&](Parcel* data) {
    // Group first, then finger, the order RemoveHandler reads them in. The types are equal, so the
    // compiler will not notice a swap.
    status_t status = data->writeUint32(gid);
    return status == OK ? data->writeUint32(fid) : status;
  });
}
Return<RequestStatus> BpHwBiometricsFingerprint::_hidl_setActiveGroup(IBase* _hidl_this, uint32_t gid,
                                                                      const hidl_string& storePath) {
  return CallHal<RequestStatus>(_hidl_this, "setActiveGroup", IBiometricsFingerprint::kSetActiveGroup,
                                [&](Parcel* data) {
                                  // A failed gid write ends the request here and the path is not
                                  // added; the lambda's status then goes back through CallHal.
                                  status_t status = data->writeUint32(gid);
                                  return status == OK ? writeStringToParcel(storePath, data) : status;
                                });
}
Return<RequestStatus> BpHwBiometricsFingerprint::_hidl_authenticate(IBase* _hidl_this, uint64_t operationId,
                                                                    uint32_t gid) {
  return CallHal<RequestStatus>(_hidl_this, "authenticate", IBiometricsFingerprint::kAuthenticate,
                                [&](Parcel* data) {
                                  // The wide value goes first, as AuthenticateHandler reads it:
                                  // eight bytes of operationId and then four of gid.
                                  status_t status = data->writeUint64(operationId);
                                  return status == OK ? data->writeUint32(gid) : status;
                                });
}

// Like the other overrides below, passes this as the IBase through which the call is made and
// leaves the marshalling to the _hidl_ function.
Return<uint64_t> BpHwBiometricsFingerprint::setNotify(const sp<IBiometricsFingerprintClientCallback>& clientCallback) {
  return _hidl_setNotify(this, clientCallback);
}
// The reply is a uint64_t, so this goes through _hidl_value64, whereas postEnroll returns a
// RequestStatus and takes the other helper.
Return<uint64_t> BpHwBiometricsFingerprint::preEnroll() { return _hidl_value64(this, "preEnroll", kPreEnroll); }
Return<RequestStatus> BpHwBiometricsFingerprint::enroll(const hidl_array<uint8_t, kEnrollTokenLength>& hat,
                                                        uint32_t gid, uint32_t timeoutSec) {
  return _hidl_enroll(this, hat, gid, timeoutSec);
}
Return<RequestStatus> BpHwBiometricsFingerprint::postEnroll() { return _hidl_status(this, "postEnroll", kPostEnroll); }
Return<uint64_t> BpHwBiometricsFingerprint::getAuthenticatorId() {
  return _hidl_value64(this, "getAuthenticatorId", kGetAuthenticatorId);
}
Return<RequestStatus> BpHwBiometricsFingerprint::cancel() { return _hidl_status(this, "cancel", kCancel); }
Return<RequestStatus> BpHwBiometricsFingerprint::enumerate() { return _hidl_status(this, "enumerate", kEnumerate); }
Return<RequestStatus> BpHwBiometricsFingerprint::remove(uint32_t gid, uint32_t fid) {
  return _hidl_remove(this, gid, fid);
}
Return<RequestStatus> BpHwBiometricsFingerprint::setActiveGroup(uint32_t gid, const hidl_string& storePath) {
  return _hidl_setActiveGroup(this, gid, storePath);
}
Return<RequestStatus> BpHwBiometricsFingerprint::authenticate(uint64_t operationId, uint32_t gid) {
  return _hidl_authenticate(this, operationId, gid);
}

// HAL stub.

const BnHwBiometricsFingerprint::Handler BnHwBiometricsFingerprint::kHandlers[10] = {
    &SetNotifyHandler, &PreEnrollHandler, &EnrollHandler, &PostEnrollHandler,      &GetAuthenticatorIdHandler,
    &CancelHandler,    &EnumerateHandler, &RemoveHandler, &SetActiveGroupHandler, &AuthenticateHandler,
};

// Supplies the HAL's own package and name to the constructor below, which does the actual set-up
// of the base.
BnHwBiometricsFingerprint::BnHwBiometricsFingerprint(const sp<IBiometricsFingerprint>& _hidl_impl)
    : BnHwBiometricsFingerprint(_hidl_impl, kPackage, kHalName) {}

BnHwBiometricsFingerprint::BnHwBiometricsFingerprint(const sp<IBiometricsFingerprint>& _hidl_impl,
                                                     const std::string& package, const std::string& interface)
    : BnHwInterface<IBiometricsFingerprint>(_hidl_impl, package, interface) {}

status_t BnHwBiometricsFingerprint::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                               uint32_t _hidl_flags, TransactCallback _hidl_cb) {
  // As with the callback stub, position in the table selects the handler. The array has ten
  // entries, one for each method of the HAL, so a new method needs both a handler and a slot.
  return Dispatch(kHandlers, _hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
}

// HAL pass-through wrapper.

BsBiometricsFingerprint::BsBiometricsFingerprint(const sp<IBiometricsFingerprint> impl)
    : BsBiometricsFingerprintBase<IBiometricsFingerprint>(impl, kPackage) {}

// Registration while the library is loaded.

namespace {

// Priority 201 makes this run before the library's constructors that have no priority. The
// descriptors can already be read then, because they are plain pointers to string literals and
// need no code to initialise them.
__attribute__((constructor(201))) void static_constructor() {
  // Ties the interface to the stub and the pass-through wrapper that can be made for it. The proxy
  // is not part of this; it is named in the instantiations at the end.
  details::RegisterFactories<IBiometricsFingerprintClientCallback, BnHwBiometricsFingerprintClientCallback,
                             BsBiometricsFingerprintClientCallback>();
  details::RegisterFactories<IBiometricsFingerprint, BnHwBiometricsFingerprint, BsBiometricsFingerprint>();
}

// Destructors run in the reverse order of priority, so this comes after those that have none. The
// entries are erased by descriptor, the last registered first.
__attribute__((destructor(201))) void static_destructor() {
  details::EraseFactories(IBiometricsFingerprint::descriptor);
  details::EraseFactories(IBiometricsFingerprintClientCallback::descriptor);
}

}  // namespace

}  // namespace V2_1
}  // namespace fingerprint
}  // namespace biometrics
}  // namespace hardware
}  // namespace android

// Stands outside the namespaces and spells its names from the global scope. The interface has to
// be paired with its own proxy, the same pair that SetNotifyHandler gives to fromBinder.
INSTANTIATE_HIDL_INTERFACE(::android::hardware::biometrics::fingerprint::V2_1::IBiometricsFingerprintClientCallback,
                           ::android::hardware::biometrics::fingerprint::V2_1::BpHwBiometricsFingerprintClientCallback);
// The HAL's pair, needed apart from the callback's because the two interfaces are separate types,
// each with its own proxy.
INSTANTIATE_HIDL_INTERFACE(::android::hardware::biometrics::fingerprint::V2_1::IBiometricsFingerprint,
                           ::android::hardware::biometrics::fingerprint::V2_1::BpHwBiometricsFingerprint);
