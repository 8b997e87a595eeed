// The proxies, stubs and pass-through wrappers of the two fingerprint 2.2 interfaces. The methods that
// 2.1 declares travel as in 2.1 (with the 2.1 token); `onAcquired_2_2` is code 7 with the 2.2 token, the
// device id, the acquired value and the vendor code.
#ifndef ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_2_BIOMETRICSFINGERPRINTHW_H_
#define ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_2_BIOMETRICSFINGERPRINTHW_H_

#include <android/hardware/biometrics/fingerprint/2.1/BiometricsFingerprintHw.h>
#include <android/hardware/biometrics/fingerprint/2.2/IBiometricsFingerprint.h>
#include <android/hardware/biometrics/fingerprint/2.2/IBiometricsFingerprintClientCallback.h>

#include <string>

namespace android {
namespace hardware {
namespace biometrics {
namespace fingerprint {
namespace V2_2 {

using V2_1::FingerprintError;
using V2_1::RequestStatus;
using V2_1::kEnrollTokenLength;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;

// Carries calls on the 2.2 fingerprint interfaces between processes and within one, adding to the
// 2.1 code just what the new version needs. Proxies and stubs derive from the generic bases with
// the 2.2 types, not from their 2.1 counterparts, so the proxies declare each inherited call
// again; the wrappers get theirs from the 2.1 templates. For a remote call, a proxy method turns
// its arguments into a transaction, and onTransact of the stub at the other end picks the call by
// its code.
struct BpHwBiometricsFingerprintClientCallback
    : public ::android::hidl::base::V1_0::BpHwInterface<IBiometricsFingerprintClientCallback> {
  typedef IBiometricsFingerprintClientCallback Pure;
  explicit BpHwBiometricsFingerprintClientCallback(const sp<IBinder>& _hidl_impl);

  // The 2.1 proxy's static functions take an IBase pointer instead of a 2.1 proxy, which lets
  // these overrides pass this object to them.
  Return<void> onEnrollResult(uint64_t deviceId, uint32_t fingerId, uint32_t groupId, uint32_t remaining) override;
  // The V2_1 qualifier is needed: in this namespace the plain name is the 2.2 enum, and the method
  // would then override nothing.
  Return<void> onAcquired(uint64_t deviceId, V2_1::FingerprintAcquiredInfo acquiredInfo, int32_t vendorCode) override;
  Return<void> onAuthenticated(uint64_t deviceId, uint32_t fingerId, uint32_t groupId,
                               const hidl_vec<uint8_t>& token) override;
  Return<void> onError(uint64_t deviceId, FingerprintError error, int32_t vendorCode) override;
  Return<void> onRemoved(uint64_t deviceId, uint32_t fingerId, uint32_t groupId, uint32_t remaining) override;
  Return<void> onEnumerate(uint64_t deviceId, uint32_t fingerId, uint32_t groupId, uint32_t remaining) override;
  Return<void> onAcquired_2_2(uint64_t deviceId, FingerprintAcquiredInfo acquiredInfo, int32_t vendorCode) override;
};

struct BnHwBiometricsFingerprintClientCallback
    : public ::android::hardware::details::BnHwInterface<IBiometricsFingerprintClientCallback> {
  explicit BnHwBiometricsFingerprintClientCallback(const sp<IBiometricsFingerprintClientCallback>& _hidl_impl);
  // Codes 1 to 6 fit the 2.1 table kHandlers[6], where code 6 is the last entry; code 7 lies past
  // its end and needs a handler of its own.
  status_t onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply, uint32_t _hidl_flags,
                      TransactCallback _hidl_cb) override;
};

struct BsBiometricsFingerprintClientCallback
    : public V2_1::BsBiometricsFingerprintClientCallbackBase<IBiometricsFingerprintClientCallback> {
  typedef IBiometricsFingerprintClientCallback Pure;
  explicit BsBiometricsFingerprintClientCallback(const sp<IBiometricsFingerprintClientCallback> impl);
  // The one method the 2.1 template lacks; without it the wrapper would stay abstract and could
  // not be created.
  Return<void> onAcquired_2_2(uint64_t deviceId, FingerprintAcquiredInfo acquiredInfo, int32_t vendorCode) override;
};

struct BpHwBiometricsFingerprint : public ::android::hidl::base::V1_0::BpHwInterface<IBiometricsFingerprint> {
  typedef IBiometricsFingerprint Pure;
  explicit BpHwBiometricsFingerprint(const sp<IBinder>& _hidl_impl);

  // Keeps the 2.1 callback type so that it overrides the inherited method; a 2.2 callback can
  // still be passed, as its interface derives from the 2.1 one.
  Return<uint64_t> setNotify(const sp<V2_1::IBiometricsFingerprintClientCallback>& clientCallback) override;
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
  // The 2.2 HAL declares no method of its own, so its method codes are still 1 to 10.
  status_t onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply, uint32_t _hidl_flags,
                      TransactCallback _hidl_cb) override;
};

// Inherits the template's trace name as well, so its trace sections read the same as those of the
// 2.1 wrapper.
struct BsBiometricsFingerprint : public V2_1::BsBiometricsFingerprintBase<IBiometricsFingerprint> {
  typedef IBiometricsFingerprint Pure;
  explicit BsBiometricsFingerprint(const sp<IBiometricsFingerprint> impl);
};

}  // namespace V2_2
}  // namespace fingerprint
}  // namespace biometrics
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_2_BIOMETRICSFINGERPRINTHW_H_
