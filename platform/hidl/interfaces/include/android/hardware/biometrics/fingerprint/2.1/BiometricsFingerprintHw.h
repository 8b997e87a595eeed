// The proxies, stubs and pass-through wrappers of the two fingerprint 2.1 interfaces.
//
// A proxy writes the interface token and the arguments in declaration order (32-bit and 64-bit values
// inline, the callback as a nullable binder, the 69-byte token of `enroll` as one buffer, strings and
// vectors as top-level buffers with their children), sends the request and reads the status and value
// of the reply. A stub reads the same; a wrong token answers BAD_TYPE and a request that cannot be read
// answers the read's error, and the implementation is then not called. A request carries the token of the
// interface that declares its method, so later versions reuse the static `_hidl_` functions and handlers of
// both sides for the methods they inherit.
#ifndef ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_1_BIOMETRICSFINGERPRINTHW_H_
#define ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_1_BIOMETRICSFINGERPRINTHW_H_

#include <android/hardware/biometrics/fingerprint/2.1/IBiometricsFingerprint.h>
#include <android/hardware/biometrics/fingerprint/2.1/IBiometricsFingerprintClientCallback.h>

#include <string>

#include "platform/hidl/base.h"
#include "platform/hidl/hidl_support.h"
#include "platform/hidl/interface_support.h"

namespace android {
namespace hardware {
namespace biometrics {
namespace fingerprint {
namespace V2_1 {

using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;

// Client callback.

struct BpHwBiometricsFingerprintClientCallback
    : public ::android::hidl::base::V1_0::BpHwInterface<IBiometricsFingerprintClientCallback> {
  typedef IBiometricsFingerprintClientCallback Pure;
  explicit BpHwBiometricsFingerprintClientCallback(const sp<IBinder>& _hidl_impl);

  // The calls of the interface's codes on any proxy of it or of a later version.
  static Return<void> _hidl_onRecord(IBase* _hidl_this, const char* method, uint32_t code,
                                     uint64_t deviceId, uint32_t fingerId, uint32_t groupId, uint32_t remaining);
  static Return<void> _hidl_onCode(IBase* _hidl_this, const char* method, uint32_t code,
                                   uint64_t deviceId, int32_t value, int32_t vendorCode);
  static Return<void> _hidl_onAuthenticated(IBase* _hidl_this, uint64_t deviceId,
                                            uint32_t fingerId, uint32_t groupId, const hidl_vec<uint8_t>& token);

  Return<void> onEnrollResult(uint64_t deviceId, uint32_t fingerId, uint32_t groupId, uint32_t remaining) override;
  Return<void> onAcquired(uint64_t deviceId, FingerprintAcquiredInfo acquiredInfo, int32_t vendorCode) override;
  Return<void> onAuthenticated(uint64_t deviceId, uint32_t fingerId, uint32_t groupId,
                               const hidl_vec<uint8_t>& token) override;
  Return<void> onError(uint64_t deviceId, FingerprintError error, int32_t vendorCode) override;
  Return<void> onRemoved(uint64_t deviceId, uint32_t fingerId, uint32_t groupId, uint32_t remaining) override;
  Return<void> onEnumerate(uint64_t deviceId, uint32_t fingerId, uint32_t groupId, uint32_t remaining) override;
};

struct BnHwBiometricsFingerprintClientCallback
    : public ::android::hardware::details::BnHwInterface<IBiometricsFingerprintClientCallback> {
  explicit BnHwBiometricsFingerprintClientCallback(const sp<IBiometricsFingerprintClientCallback>& _hidl_impl);
  BnHwBiometricsFingerprintClientCallback(const sp<IBiometricsFingerprintClientCallback>& _hidl_impl,
                                          const std::string& package, const std::string& interface);

  status_t onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply, uint32_t _hidl_flags,
                      TransactCallback _hidl_cb) override;

  // The handlers of codes 1 to 6, in order (a later version's stub reuses them).
  static const Handler kHandlers[6];
};

// The pass-through methods of the 2.1 callback for a wrapper of I (this version or a later one): each
// goes to the implementation inside a "passthrough" trace section.
template <typename I>
struct BsBiometricsFingerprintClientCallbackBase : public ::android::hardware::details::BsPassthrough<I> {
  static constexpr char kTraceName[] = "IBiometricsFingerprintClientCallback";
  BsBiometricsFingerprintClientCallbackBase(const sp<I>& impl, const char* package)
      : ::android::hardware::details::BsPassthrough<I>(impl, package, kTraceName) {}

  Return<void> onEnrollResult(uint64_t deviceId, uint32_t fingerId, uint32_t groupId, uint32_t remaining) override {
    ::android::hardware::details::HalTraceSection section(kTraceName, "onEnrollResult", "passthrough");
    return this->getImpl()->onEnrollResult(deviceId, fingerId, groupId, remaining);
  }
  Return<void> onAcquired(uint64_t deviceId, FingerprintAcquiredInfo acquiredInfo, int32_t vendorCode) override {
    ::android::hardware::details::HalTraceSection section(kTraceName, "onAcquired", "passthrough");
    return this->getImpl()->onAcquired(deviceId, acquiredInfo, vendorCode);
  }
  Return<void> onAuthenticated(uint64_t deviceId, uint32_t fingerId, uint32_t groupId,
                               const hidl_vec<uint8_t>& token) override {
    ::android::hardware::details::HalTraceSection section(kTraceName, "onAuthenticated", "passthrough");
    return this->getImpl()->onAuthenticated(deviceId, fingerId, groupId, token);
  }
  Return<void> onError(uint64_t deviceId, FingerprintError error, int32_t vendorCode) override {
    ::android::hardware::details::HalTraceSection section(kTraceName, "onError", "passthrough");
    return this->getImpl()->onError(deviceId, error, vendorCode);
  }
  Return<void> onRemoved(uint64_t deviceId, uint32_t fingerId, uint32_t groupId, uint32_t remaining) override {
    ::android::hardware::details::HalTraceSection section(kTraceName, "onRemoved", "passthrough");
    return this->getImpl()->onRemoved(deviceId, fingerId, groupId, remaining);
  }
  Return<void> onEnumerate(uint64_t deviceId, uint32_t fingerId, uint32_t groupId, uint32_t remaining) override {
    ::android::hardware::details::HalTraceSection section(kTraceName, "onEnumerate", "passthrough");
    return this->getImpl()->onEnumerate(deviceId, fingerId, groupId, remaining);
  }
};

struct BsBiometricsFingerprintClientCallback
    : public BsBiometricsFingerprintClientCallbackBase<IBiometricsFingerprintClientCallback> {
  typedef IBiometricsFingerprintClientCallback Pure;
  explicit BsBiometricsFingerprintClientCallback(const sp<IBiometricsFingerprintClientCallback> impl);
};

// The HAL.

struct BpHwBiometricsFingerprint : public ::android::hidl::base::V1_0::BpHwInterface<IBiometricsFingerprint> {
  typedef IBiometricsFingerprint Pure;
  explicit BpHwBiometricsFingerprint(const sp<IBinder>& _hidl_impl);

  // The call of every method on any proxy of this interface or of a later version.
  static Return<uint64_t> _hidl_setNotify(IBase* _hidl_this,
                                          const sp<IBiometricsFingerprintClientCallback>& clientCallback);
  static Return<uint64_t> _hidl_value64(IBase* _hidl_this, const char* method,
                                        uint32_t code);
  static Return<RequestStatus> _hidl_enroll(IBase* _hidl_this, const hidl_array<uint8_t, kEnrollTokenLength>& hat,
                                            uint32_t gid, uint32_t timeoutSec);
  static Return<RequestStatus> _hidl_status(IBase* _hidl_this, const char* method,
                                            uint32_t code);
  static Return<RequestStatus> _hidl_remove(IBase* _hidl_this, uint32_t gid, uint32_t fid);
  static Return<RequestStatus> _hidl_setActiveGroup(IBase* _hidl_this, uint32_t gid,
                                                    const hidl_string& storePath);
  static Return<RequestStatus> _hidl_authenticate(IBase* _hidl_this, uint64_t operationId,
                                                  uint32_t gid);

  Return<uint64_t> setNotify(const sp<IBiometricsFingerprintClientCallback>& clientCallback) override;
  Return<uint64_t> preEnroll() override;
  Return<RequestStatus> enroll(const hidl_array<uint8_t, kEnrollTokenLength>& hat, uint32_t gid,
                               uint32_t timeoutSec) override;
  Return<RequestStatus> postEnroll() override;
  Return<uint64_t> getAuthenticatorId() override;
  Return<RequestStatus> cancel() override;
  Return<RequestStatus> enumerate() override;
  Return<RequestStatus> remove(uint32_t gid, uint32_t fid) override;
  Return<RequestStatus> setActiveGroup(uint32_t gid, const hidl_string& storePath) override;
  Return<RequestStatus> authenticate(uint64_t operationId, uint32_t gid) override;
};

struct BnHwBiometricsFingerprint : public ::android::hardware::details::BnHwInterface<IBiometricsFingerprint> {
  explicit BnHwBiometricsFingerprint(const sp<IBiometricsFingerprint>& _hidl_impl);
  BnHwBiometricsFingerprint(const sp<IBiometricsFingerprint>& _hidl_impl, const std::string& package,
                            const std::string& interface);

  status_t onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply, uint32_t _hidl_flags,
                      TransactCallback _hidl_cb) override;

  static const Handler kHandlers[10];
};

// The pass-through methods of the 2.1 HAL for a wrapper of I (this version or a later one): each goes to
// the implementation inside a "passthrough" trace section; a local callback argument travels as its own
// pass-through wrapper.
template <typename I>
struct BsBiometricsFingerprintBase : public ::android::hardware::details::BsPassthrough<I> {
  static constexpr char kTraceName[] = "IBiometricsFingerprint";
  BsBiometricsFingerprintBase(const sp<I>& impl, const char* package)
      : ::android::hardware::details::BsPassthrough<I>(impl, package, kTraceName) {}

  Return<uint64_t> setNotify(const sp<IBiometricsFingerprintClientCallback>& clientCallback) override {
    ::android::hardware::details::HalTraceSection section(kTraceName, "setNotify", "passthrough");
    sp<IBiometricsFingerprintClientCallback> passed;
    if (!::android::hardware::details::wrapPassthroughArgument(clientCallback, &passed)) {
      return ::android::hardware::details::CannotWrapPassthroughStatus();
    }
    return this->getImpl()->setNotify(passed);
  }
  Return<uint64_t> preEnroll() override {
    ::android::hardware::details::HalTraceSection section(kTraceName, "preEnroll", "passthrough");
    return this->getImpl()->preEnroll();
  }
  Return<RequestStatus> enroll(const hidl_array<uint8_t, kEnrollTokenLength>& hat, uint32_t gid, uint32_t timeoutSec) override {
    ::android::hardware::details::HalTraceSection section(kTraceName, "enroll", "passthrough");
    return this->getImpl()->enroll(hat, gid, timeoutSec);
  }
  Return<RequestStatus> postEnroll() override {
    ::android::hardware::details::HalTraceSection section(kTraceName, "postEnroll", "passthrough");
    return this->getImpl()->postEnroll();
  }
  Return<uint64_t> getAuthenticatorId() override {
    ::android::hardware::details::HalTraceSection section(kTraceName, "getAuthenticatorId", "passthrough");
    return this->getImpl()->getAuthenticatorId();
  }
  Return<RequestStatus> cancel() override {
    ::android::hardware::details::HalTraceSection section(kTraceName, "cancel", "passthrough");
    return this->getImpl()->cancel();
  }
  Return<RequestStatus> enumerate() override {
    ::android::hardware::details::HalTraceSection section(kTraceName, "enumerate", "passthrough");
    return this->getImpl()->enumerate();
  }
  Return<RequestStatus> remove(uint32_t gid, uint32_t fid) override {
    ::android::hardware::details::HalTraceSection section(kTraceName, "remove", "passthrough");
    return this->getImpl()->remove(gid, fid);
  }
  Return<RequestStatus> setActiveGroup(uint32_t gid, const hidl_string& storePath) override {
    ::android::hardware::details::HalTraceSection section(kTraceName, "setActiveGroup", "passthrough");
    return this->getImpl()->setActiveGroup(gid, storePath);
  }
  Return<RequestStatus> authenticate(uint64_t operationId, uint32_t gid) override {
    ::android::hardware::details::HalTraceSection section(kTraceName, "authenticate", "passthrough");
    return this->getImpl()->authenticate(operationId, gid);
  }
};

struct BsBiometricsFingerprint : public BsBiometricsFingerprintBase<IBiometricsFingerprint> {
  typedef IBiometricsFingerprint Pure;
  explicit BsBiometricsFingerprint(const sp<IBiometricsFingerprint> impl);
};

}  // namespace V2_1
}  // namespace fingerprint
}  // namespace biometrics
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_1_BIOMETRICSFINGERPRINTHW_H_
