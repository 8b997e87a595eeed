// IConfirmationUI: asks the user, through the trusted user interface, to confirm a prompt text.
//
// Its methods are called by other processes: the service must treat every argument as outside input.
#ifndef ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_ICONFIRMATIONUI_H_
#define ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_ICONFIRMATIONUI_H_

#include <android/hardware/confirmationui/1.0/IConfirmationResultCallback.h>
#include <android/hardware/confirmationui/1.0/types.h>
#include <android/hardware/keymaster/4.0/types.h>

#include <cstdint>

#include "platform/hidl/base.h"
#include "platform/hidl/hidl_types.h"
#include "platform/hidl/interface_support.h"
#include "platform/hidl/status.h"

namespace android {
namespace hardware {
namespace confirmationui {
namespace V1_0 {

struct BpHwConfirmationUI;

struct IConfirmationUI : public ::android::hardware::details::HidlInterface<IConfirmationUI, BpHwConfirmationUI> {
  static const char* descriptor;  // "android.hardware.confirmationui@1.0::IConfirmationUI"
  // SHA-256 of the interface's definition (platform/hidl/interfaces/confirmationui/hal/).
  static const ::android::hardware::hidl_array<uint8_t, 32> kHash;

  // Transaction codes of the methods.
  enum : uint32_t {
    kPromptUserConfirmation = 1,
    kDeliverSecureInputEvent = 2,
    kAbort = 3,
  };

  // Starts a prompt; OK once it is shown (the outcome then reaches `resultCB`), otherwise why it was not.
  virtual ::android::hardware::Return<ResponseCode> promptUserConfirmation(
      const ::android::sp<IConfirmationResultCallback>& resultCB, const ::android::hardware::hidl_string& promptText,
      const ::android::hardware::hidl_vec<uint8_t>& extraData, const ::android::hardware::hidl_string& locale,
      const ::android::hardware::hidl_vec<UIOption>& uiOptions) = 0;
  // Test mode: the token's challenge is a test command answering the running prompt.
  virtual ::android::hardware::Return<ResponseCode> deliverSecureInputEvent(
      const ::android::hardware::keymaster::V4_0::HardwareAuthToken& secureInputToken) = 0;
  // Ends the running prompt; its callback receives Aborted.
  virtual ::android::hardware::Return<void> abort() = 0;
  ~IConfirmationUI() override = default;
};

}  // namespace V1_0
}  // namespace confirmationui
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_ICONFIRMATIONUI_H_
