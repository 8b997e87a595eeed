// The stub of a local IManagerService: turns the transactions that reach it (from other processes or
// from this one) into calls on the implementation. Codes 1 to 10 go to the method handlers, every other
// code to the base stub.
//
// Transactions are outside input: a wrong token answers BAD_TYPE, a request that cannot be read answers
// the read's error, and the implementation is then not called. The stub checks no caller: the manager
// must authorise each call itself (see IManagerService.h).
#ifndef VENDOR_VELLOR_TESSAREL_V1_0_BNHWMANAGERSERVICE_H_
#define VENDOR_VELLOR_TESSAREL_V1_0_BNHWMANAGERSERVICE_H_

#include <vendor/vellor_tessarel/1.0/IManagerService.h>

#include <string>

#include "platform/hidl/interface_support.h"

namespace vendor {
namespace vellor_tessarel {
namespace V1_0 {

struct BnHwManagerService : public ::android::hardware::details::BnHwInterface<IManagerService> {
  using Parcel = ::android::hardware::Parcel;

  // Takes the scheduling settings and the requesting-SID flag that the process set for `_hidl_impl`.
  explicit BnHwManagerService(const ::android::sp<IManagerService>& _hidl_impl);
  BnHwManagerService(const ::android::sp<IManagerService>& _hidl_impl, const std::string& package,
                     const std::string& interface);

  ::android::status_t onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                 uint32_t _hidl_flags, TransactCallback _hidl_cb) override;

  // The method handlers: the token, the arguments, the implementation's call, its status and result,
  // and the reply callback.
  static ::android::status_t _hidl_startService(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                                TransactCallback _hidl_cb);
  static ::android::status_t _hidl_stopService(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                               TransactCallback _hidl_cb);
  static ::android::status_t _hidl_suspend(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                           TransactCallback _hidl_cb);
  static ::android::status_t _hidl_standby(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                           TransactCallback _hidl_cb);
  static ::android::status_t _hidl_resume(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                          TransactCallback _hidl_cb);
  static ::android::status_t _hidl_pushFile(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                            TransactCallback _hidl_cb);
  static ::android::status_t _hidl_deletePath(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                              TransactCallback _hidl_cb);
  static ::android::status_t _hidl_updateFirmware(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                  Parcel* _hidl_reply, TransactCallback _hidl_cb);
  static ::android::status_t _hidl_useDynamicService(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                     Parcel* _hidl_reply, TransactCallback _hidl_cb);
  static ::android::status_t _hidl_getThermalCondition(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                       Parcel* _hidl_reply, TransactCallback _hidl_cb);
};

}  // namespace V1_0
}  // namespace vellor_tessarel
}  // namespace vendor

#endif  // VENDOR_VELLOR_TESSAREL_V1_0_BNHWMANAGERSERVICE_H_
