// The pass-through wrapper of an IConfirmationResultCallback that lives in the caller's own process:
// `result` goes straight to the implementation, in a "::passthrough" trace section.
#ifndef ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_BSCONFIRMATIONRESULTCALLBACK_H_
#define ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_BSCONFIRMATIONRESULTCALLBACK_H_

#include <android/hardware/confirmationui/1.0/IConfirmationResultCallback.h>

#include "platform/hidl/hidl_support.h"

namespace android {
namespace hardware {
namespace confirmationui {
namespace V1_0 {

struct BsConfirmationResultCallback : public ::android::hardware::details::BsPassthrough<IConfirmationResultCallback> {
  typedef IConfirmationResultCallback Pure;

  explicit BsConfirmationResultCallback(const sp<IConfirmationResultCallback> impl);

  Return<void> result(ResponseCode error, const hidl_vec<uint8_t>& formattedMessage,
                      const hidl_vec<uint8_t>& confirmationToken) override;
};

}  // namespace V1_0
}  // namespace confirmationui
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_BSCONFIRMATIONRESULTCALLBACK_H_
