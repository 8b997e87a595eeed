// The stub of a local IConfirmationUI: turns the transactions that reach it into calls on the
// implementation. Codes 1 to 3 go to the method handlers, every other code to the base stub.
//
// Transactions are outside input: a wrong token answers BAD_TYPE, a request that cannot be read answers
// the read's error, and the implementation is then not called.
#ifndef ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_BNHWCONFIRMATIONUI_H_
#define ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_BNHWCONFIRMATIONUI_H_

#include <android/hardware/confirmationui/1.0/IConfirmationUI.h>

#include <string>

#include "platform/hidl/interface_support.h"

namespace android {
namespace hardware {
namespace confirmationui {
namespace V1_0 {

struct BnHwConfirmationUI : public ::android::hardware::details::BnHwInterface<IConfirmationUI> {
  // Takes the scheduling settings and the requesting-SID flag that the process set for `_hidl_impl`.
  explicit BnHwConfirmationUI(const sp<IConfirmationUI>& _hidl_impl);
  BnHwConfirmationUI(const sp<IConfirmationUI>& _hidl_impl, const std::string& package, const std::string& interface);

  status_t onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply, uint32_t _hidl_flags,
                      TransactCallback _hidl_cb) override;

  // The method handlers: the token, the arguments, the implementation's call, its status and result,
  // and the reply callback (abort: its status, without the callback).
  static status_t _hidl_promptUserConfirmation(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                               TransactCallback _hidl_cb);
  static status_t _hidl_deliverSecureInputEvent(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                                TransactCallback _hidl_cb);
  static status_t _hidl_abort(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                              TransactCallback _hidl_cb);
};

}  // namespace V1_0
}  // namespace confirmationui
}  // namespace hardware
}  // namespace android

#endif  // ANDROID_HARDWARE_CONFIRMATIONUI_V1_0_BNHWCONFIRMATIONUI_H_
