// android.hardware.confirmationui@1.0 types: response codes and UI options. Their values are those the
// ConfirmationUI trusted application uses, so codes pass unchanged between the application and the HAL.
#ifndef ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_TYPES_H_
#define ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_TYPES_H_

#include <cstdint>

namespace android {
namespace hardware {
namespace confirmationui {
namespace V1_0 {

enum class ResponseCode : uint32_t {
  OK = 0,
  Canceled = 1,
  Aborted = 2,
  OperationPending = 3,
  Ignored = 4,
  SystemError = 5,
  Unimplemented = 6,
  Unexpected = 7,
  UIError = 0x10000,
  UIErrorMissingGlyph = 0x10001,
  UIErrorMessageTooLong = 0x10002,
  UIErrorMalformedUTF8Encoding = 0x10003,
};

enum class UIOption : uint32_t {
  AccessibilityInverted = 0,
  AccessibilityMagnified = 1,
};

}  // namespace V1_0
}  // namespace confirmationui
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_TYPES_H_
