// The pass-through wrapper of an IConfirmationUI that lives in the caller's own process: every call goes
// straight to the implementation, in a "::passthrough" trace section. A local result callback given to
// `promptUserConfirmation` is itself wrapped in its pass-through wrapper first.
#ifndef ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_BSCONFIRMATIONUI_H_
#define ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_BSCONFIRMATIONUI_H_

#include <android/hardware/confirmationui/1.0/IConfirmationUI.h>

#include "platform/hidl/hidl_support.h"

namespace android {
namespace hardware {
namespace confirmationui {
namespace V1_0 {

struct BsConfirmationUI : public ::android::hardware::details::BsPassthrough<IConfirmationUI> {
  typedef IConfirmationUI Pure;

  explicit BsConfirmationUI(const sp<IConfirmationUI> impl);

  // A non-null local callback that cannot be wrapped fails the call with "Cannot wrap passthrough
  // interface." and the implementation is not called.
  Return<ResponseCode> promptUserConfirmation(const sp<IConfirmationResultCallback>& resultCB,
                                              const hidl_string& promptText, const hidl_vec<uint8_t>& extraData,
                                              const hidl_string& locale,
                                              const hidl_vec<UIOption>& uiOptions) override;
  Return<ResponseCode> deliverSecureInputEvent(
      const ::android::hardware::keymaster::V4_0::HardwareAuthToken& secureInputToken) override;
  Return<void> abort() override;
};

}  // namespace V1_0
}  // namespace confirmationui
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_BSCONFIRMATIONUI_H_
