// The stub of a local IServiceStatusCallback: turns the transactions that reach it into calls on the
// implementation. Codes 1 to 3 go to the method handlers, every other code to the base stub. A wrong
// token answers BAD_TYPE and a request that cannot be read answers the read's error; the implementation
// is then not called.
#ifndef VENDOR_VELLOR_TESSAREL_V1_0_BNHWSERVICESTATUSCALLBACK_H_
#define VENDOR_VELLOR_TESSAREL_V1_0_BNHWSERVICESTATUSCALLBACK_H_

#include <vendor/vellor_tessarel/1.0/IServiceStatusCallback.h>

#include <string>

#include "platform/hidl/interface_support.h"

namespace vendor {
namespace vellor_tessarel {
namespace V1_0 {

struct BnHwServiceStatusCallback : public ::android::hardware::details::BnHwInterface<IServiceStatusCallback> {
  using Parcel = ::android::hardware::Parcel;

  // Takes the scheduling settings and the requesting-SID flag that the process set for `_hidl_impl`.
  explicit BnHwServiceStatusCallback(const ::android::sp<IServiceStatusCallback>& _hidl_impl);
  BnHwServiceStatusCallback(const ::android::sp<IServiceStatusCallback>& _hidl_impl, const std::string& package,
                            const std::string& interface);

  ::android::status_t onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                 uint32_t _hidl_flags, TransactCallback _hidl_cb) override;

  // The method handlers: the token, the code argument, the implementation's call and the status. The
  // reply callback is not called: the written reply goes back as the transaction's reply.
  static ::android::status_t _hidl_onServiceStart(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                  Parcel* _hidl_reply, TransactCallback _hidl_cb);
  static ::android::status_t _hidl_onServiceEnd(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                                TransactCallback _hidl_cb);
  static ::android::status_t _hidl_onServiceError(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                  Parcel* _hidl_reply, TransactCallback _hidl_cb);
};

}  // namespace V1_0
}  // namespace vellor_tessarel
}  // namespace vendor

#endif  // VENDOR_VELLOR_TESSAREL_V1_0_BNHWSERVICESTATUSCALLBACK_H_
