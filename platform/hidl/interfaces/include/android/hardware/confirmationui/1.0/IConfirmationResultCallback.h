// IConfirmationResultCallback: receives the outcome of one confirmation prompt.
#ifndef ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_ICONFIRMATIONRESULTCALLBACK_H_
#define ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_ICONFIRMATIONRESULTCALLBACK_H_

#include <android/hardware/confirmationui/1.0/types.h>

#include <cstdint>

#include "platform/hidl/base.h"
#include "platform/hidl/hidl_types.h"
#include "platform/hidl/interface_support.h"
#include "platform/hidl/status.h"

namespace android {
namespace hardware {
namespace confirmationui {
namespace V1_0 {

struct BpHwConfirmationResultCallback;

struct IConfirmationResultCallback
    : public ::android::hardware::details::HidlInterface<IConfirmationResultCallback, BpHwConfirmationResultCallback> {
  static const char* descriptor;  // "android.hardware.confirmationui@1.0::IConfirmationResultCallback"
  // SHA-256 of the interface's definition (platform/hidl/interfaces/confirmationui/hal/).
  static const ::android::hardware::hidl_array<uint8_t, 32> kHash;

  // Transaction code of the method.
  enum : uint32_t { kResult = 1 };

  // The response code, the formatted message the user confirmed and the confirmation token (both
  // empty unless the code is OK).
  virtual ::android::hardware::Return<void> result(ResponseCode error,
                                                   const ::android::hardware::hidl_vec<uint8_t>& formattedMessage,
                                                   const ::android::hardware::hidl_vec<uint8_t>& confirmationToken) = 0;
  ~IConfirmationResultCallback() override = default;
};

}  // namespace V1_0
}  // namespace confirmationui
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_ICONFIRMATIONRESULTCALLBACK_H_
