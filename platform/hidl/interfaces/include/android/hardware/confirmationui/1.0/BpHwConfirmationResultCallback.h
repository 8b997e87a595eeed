// The proxy of an IConfirmationResultCallback in another process: `result` writes its request, sends it
// to the remote binder and reads the status of the reply.
#ifndef ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_BPHWCONFIRMATIONRESULTCALLBACK_H_
#define ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_BPHWCONFIRMATIONRESULTCALLBACK_H_

#include <android/hardware/confirmationui/1.0/IConfirmationResultCallback.h>

#include "platform/hidl/base.h"

namespace android {
namespace hardware {
namespace confirmationui {
namespace V1_0 {

struct BpHwConfirmationResultCallback : public ::android::hidl::base::V1_0::BpHwInterface<IConfirmationResultCallback> {
  using HidlInstrumentor = ::android::hardware::details::HidlInstrumentor;
  using IBase = ::android::hidl::base::V1_0::IBase;
  typedef IConfirmationResultCallback Pure;

  explicit BpHwConfirmationResultCallback(const sp<IBinder>& _hidl_impl);

  static Return<void> _hidl_result(IBase* _hidl_this, HidlInstrumentor* _hidl_this_instrumentor, ResponseCode error,
                                   const hidl_vec<uint8_t>& formattedMessage,
                                   const hidl_vec<uint8_t>& confirmationToken);

  Return<void> result(ResponseCode error, const hidl_vec<uint8_t>& formattedMessage,
                      const hidl_vec<uint8_t>& confirmationToken) override;
};

}  // namespace V1_0
}  // namespace confirmationui
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_BPHWCONFIRMATIONRESULTCALLBACK_H_
