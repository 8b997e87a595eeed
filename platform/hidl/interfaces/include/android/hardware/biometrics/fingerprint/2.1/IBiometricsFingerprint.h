// IBiometricsFingerprint 2.1: enrolment, authentication, template listing and removal for the active
// group; results arrive on the client callback given to `setNotify`.
#ifndef ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_1_IBIOMETRICSFINGERPRINT_H_
#define ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_1_IBIOMETRICSFINGERPRINT_H_

#include <android/hardware/biometrics/fingerprint/2.1/IBiometricsFingerprintClientCallback.h>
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

// Fixes the contract that the 2.1 proxy, stub and pass-through wrapper all build on: one pure
// virtual method and one transaction code per request. A caller uses only the virtual methods, so
// the same code works against an implementation in its own process or in another. The proxy is
// merely declared ahead, since the base template needs its name and the header that defines it
// includes this one.
struct BpHwBiometricsFingerprint;

struct IBiometricsFingerprint
    : public ::android::hardware::details::HidlInterface<IBiometricsFingerprint, BpHwBiometricsFingerprint> {
  static const char* descriptor;  // "android.hardware.biometrics.fingerprint@2.1::IBiometricsFingerprint"
  static const ::android::hardware::hidl_array<uint8_t, 32> kHash;

  enum : uint32_t {
    // Both ends of a transaction must agree on these numbers, so a code keeps its value once peers
    // use it; the ten codes match the ten entries of the stub's handler table.
    kSetNotify = 1,
    kPreEnroll = 2,
    kEnroll = 3,
    kPostEnroll = 4,
    kGetAuthenticatorId = 5,
    kCancel = 6,
    kEnumerate = 7,
    kRemove = 8,
    kSetActiveGroup = 9,
    kAuthenticate = 10,
  };

  virtual Return<uint64_t> setNotify(const sp<IBiometricsFingerprintClientCallback>& clientCallback) = 0;
  virtual Return<uint64_t> preEnroll() = 0;
  virtual Return<RequestStatus> enroll(const hidl_array<uint8_t, kEnrollTokenLength>& hat, uint32_t gid,
                                       uint32_t timeoutSec) = 0;
  virtual Return<RequestStatus> postEnroll() = 0;
  virtual Return<uint64_t> getAuthenticatorId() = 0;
  virtual Return<RequestStatus> cancel() = 0;
  virtual Return<RequestStatus> enumerate() = 0;
  // Group comes before finger here, while the callback events pass finger before group; both are
  // uint32_t, so swapped arguments still compile.
  virtual Return<RequestStatus> remove(uint32_t gid, uint32_t fid) = 0;
  virtual Return<RequestStatus> setActiveGroup(uint32_t gid, const hidl_string& storePath) = 0;
  virtual Return<RequestStatus> authenticate(uint64_t operationId, uint32_t gid) = 0;
  ~IBiometricsFingerprint() override = default;
};

}  // namespace V2_1
}  // namespace fingerprint
}  // namespace biometrics
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_BIOMETRICS_FINGERPRINT_V2_1_IBIOMETRICSFINGERPRINT_H_
