// IBiometricsFingerprint 2.2: the methods of version 2.1 under the 2.2 name; a client may offer the
// 2.2 callback.
#ifndef ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_2_IBIOMETRICSFINGERPRINT_H_
#define ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_2_IBIOMETRICSFINGERPRINT_H_

#include <android/hardware/biometrics/fingerprint/2.1/IBiometricsFingerprint.h>
#include <android/hardware/biometrics/fingerprint/2.2/IBiometricsFingerprintClientCallback.h>

namespace android {
namespace hardware {
namespace biometrics {
namespace fingerprint {
namespace V2_2 {

struct BpHwBiometricsFingerprint;

struct IBiometricsFingerprint
    : public ::android::hardware::details::HidlInterface<IBiometricsFingerprint, BpHwBiometricsFingerprint,
                                                         V2_1::IBiometricsFingerprint> {
  static const char* descriptor;  // "android.hardware.biometrics.fingerprint@2.2::IBiometricsFingerprint"
  static const ::android::hardware::hidl_array<uint8_t, 32> kHash;
  ~IBiometricsFingerprint() override = default;
};

}  // namespace V2_2
}  // namespace fingerprint
}  // namespace biometrics
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_2_IBIOMETRICSFINGERPRINT_H_
