// IBiometricsFingerprintClientCallback 2.2: the 2.1 callback and `onAcquired_2_2`, the acquired event with
// the 2.2 values. A HAL holding a 2.1 reference finds a 2.2 client through `castFrom`.
#ifndef ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_2_IBIOMETRICSFINGERPRINTCLIENTCALLBACK_H_
#define ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_2_IBIOMETRICSFINGERPRINTCLIENTCALLBACK_H_

#include <android/hardware/biometrics/fingerprint/2.1/IBiometricsFingerprintClientCallback.h>
#include <android/hardware/biometrics/fingerprint/2.2/types.h>

#include <cstdint>

namespace android {
namespace hardware {
namespace biometrics {
namespace fingerprint {
namespace V2_2 {

struct BpHwBiometricsFingerprintClientCallback;

struct IBiometricsFingerprintClientCallback
    : public ::android::hardware::details::HidlInterface<IBiometricsFingerprintClientCallback,
                                                         BpHwBiometricsFingerprintClientCallback,
                                                         V2_1::IBiometricsFingerprintClientCallback> {
  static const char* descriptor;  // "android.hardware.biometrics.fingerprint@2.2::IBiometricsFingerprintClientCallback"
  static const ::android::hardware::hidl_array<uint8_t, 32> kHash;

  enum : uint32_t { kOnAcquired_2_2 = 7 };

  virtual Return<void> onAcquired_2_2(uint64_t deviceId, FingerprintAcquiredInfo acquiredInfo, int32_t vendorCode) = 0;
  ~IBiometricsFingerprintClientCallback() override = default;
};

}  // namespace V2_2
}  // namespace fingerprint
}  // namespace biometrics
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_2_IBIOMETRICSFINGERPRINTCLIENTCALLBACK_H_
