// The stub of a local IConfirmationResultCallback: turns the `result` transactions that reach it into
// calls on the implementation; every other code goes to the base stub. A wrong token answers BAD_TYPE
// and a request that cannot be read answers the read's error; the implementation is then not called.
#ifndef ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_BNHWCONFIRMATIONRESULTCALLBACK_H_
#define ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_BNHWCONFIRMATIONRESULTCALLBACK_H_

#include <android/hardware/confirmationui/1.0/IConfirmationResultCallback.h>

#include <string>

#include "platform/hidl/interface_support.h"

namespace android {
namespace hardware {
namespace confirmationui {
namespace V1_0 {

struct BnHwConfirmationResultCallback
    : public ::android::hardware::details::BnHwInterface<IConfirmationResultCallback> {
  // Takes the scheduling settings and the requesting-SID flag that the process set for `_hidl_impl`.
  explicit BnHwConfirmationResultCallback(const sp<IConfirmationResultCallback>& _hidl_impl);
  BnHwConfirmationResultCallback(const sp<IConfirmationResultCallback>& _hidl_impl, const std::string& package,
                                 const std::string& interface);

  status_t onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply, uint32_t _hidl_flags,
                      TransactCallback _hidl_cb) override;

  // The token, the code and both byte vectors, the implementation's call and its status. The reply
  // callback is not called: the written reply goes back as the transaction's reply.
  static status_t _hidl_result(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                               TransactCallback _hidl_cb);
};

}  // namespace V1_0
}  // namespace confirmationui
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_BNHWCONFIRMATIONRESULTCALLBACK_H_
