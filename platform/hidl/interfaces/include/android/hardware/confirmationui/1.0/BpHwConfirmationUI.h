// The proxy of an IConfirmationUI in another process: each method writes its request, sends it to the
// remote binder and reads the (status, value) of the reply.
#ifndef ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_BPHWCONFIRMATIONUI_H_
#define ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_BPHWCONFIRMATIONUI_H_

#include <android/hardware/confirmationui/1.0/IConfirmationUI.h>

#include "platform/hidl/base.h"

namespace android {
namespace hardware {
namespace confirmationui {
namespace V1_0 {

struct BpHwConfirmationUI : public ::android::hidl::base::V1_0::BpHwInterface<IConfirmationUI> {
  using HidlInstrumentor = ::android::hardware::details::HidlInstrumentor;
  using IBase = ::android::hidl::base::V1_0::IBase;
  typedef IConfirmationUI Pure;

  explicit BpHwConfirmationUI(const sp<IBinder>& _hidl_impl);

  // `promptUserConfirmation` also starts this process's binder thread pool, so that the service's
  // result call on the callback can come in.
  static Return<ResponseCode> _hidl_promptUserConfirmation(IBase* _hidl_this, HidlInstrumentor* _hidl_this_instrumentor,
                                                           const sp<IConfirmationResultCallback>& resultCB,
                                                           const hidl_string& promptText,
                                                           const hidl_vec<uint8_t>& extraData,
                                                           const hidl_string& locale,
                                                           const hidl_vec<UIOption>& uiOptions);
  static Return<ResponseCode> _hidl_deliverSecureInputEvent(
      IBase* _hidl_this, HidlInstrumentor* _hidl_this_instrumentor,
      const ::android::hardware::keymaster::V4_0::HardwareAuthToken& secureInputToken);
  static Return<void> _hidl_abort(IBase* _hidl_this, HidlInstrumentor* _hidl_this_instrumentor);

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

#endif  // ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_BPHWCONFIRMATIONUI_H_
