// IBiometricsFingerprintClientCallback 2.1: receives the events of the fingerprint HAL; deviceId is the
// value `setNotify` returned.
#ifndef ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_1_IBIOMETRICSFINGERPRINTCLIENTCALLBACK_H_
#define ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_1_IBIOMETRICSFINGERPRINTCLIENTCALLBACK_H_

#include <android/hardware/biometrics/fingerprint/2.1/types.h>

#include <cstdint>

#include "platform/hidl/base.h"
#include "platform/hidl/hidl_types.h"
#include "platform/hidl/interface_support.h"
#include "platform/hidl/status.h"

namespace android {
namespace hardware {
namespace biometrics {
namespace fingerprint {
namespace V2_1 {

// Defines the events a fingerprint client implements and the numbers under which they travel. Each
// event returns Return<void>, so the HAL gets nothing back but the outcome of the call itself. The
// arguments start with the device id, followed either by a finger, its group and one more value,
// or by an enum value and a vendor code.
struct BpHwBiometricsFingerprintClientCallback;

struct IBiometricsFingerprintClientCallback
    : public ::android::hardware::details::HidlInterface<IBiometricsFingerprintClientCallback,
                                                         BpHwBiometricsFingerprintClientCallback> {
  static const char* descriptor;  // "android.hardware.biometrics.fingerprint@2.1::IBiometricsFingerprintClientCallback"
  // SHA-256 of the interface's definition (platform/hidl/interfaces/fingerprint/hal/2.1/).
  static const ::android::hardware::hidl_array<uint8_t, 32> kHash;

  // Transaction codes, in the order of the methods.
  enum : uint32_t {
    // Version 2.2 goes on with code 7 for its own event, so a code added after kOnEnumerate would
    // collide with it; the stub's handler table follows this order too.
    kOnEnrollResult = 1,
    kOnAcquired = 2,
    kOnAuthenticated = 3,
    kOnError = 4,
    kOnRemoved = 5,
    kOnEnumerate = 6,
  };

  virtual Return<void> onEnrollResult(uint64_t deviceId, uint32_t fingerId, uint32_t groupId, uint32_t remaining) = 0;
  // The 2.1 enum ends at ACQUIRED_VENDOR, 6; START, 7, exists only in the 2.2 enum and needs
  // onAcquired_2_2.
  virtual Return<void> onAcquired(uint64_t deviceId, FingerprintAcquiredInfo acquiredInfo, int32_t vendorCode) = 0;
  virtual Return<void> onAuthenticated(uint64_t deviceId, uint32_t fingerId, uint32_t groupId,
                                       const hidl_vec<uint8_t>& token) = 0;
  // Same argument layout as onAcquired, so the transaction code has to tell the two apart: value 3
  // is a timeout here but a dirty imager there.
  virtual Return<void> onError(uint64_t deviceId, FingerprintError error, int32_t vendorCode) = 0;
  virtual Return<void> onRemoved(uint64_t deviceId, uint32_t fingerId, uint32_t groupId, uint32_t remaining) = 0;
  virtual Return<void> onEnumerate(uint64_t deviceId, uint32_t fingerId, uint32_t groupId, uint32_t remaining) = 0;
  ~IBiometricsFingerprintClientCallback() override = default;
};

}  // namespace V2_1
}  // namespace fingerprint
}  // namespace biometrics
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_1_IBIOMETRICSFINGERPRINTCLIENTCALLBACK_H_
