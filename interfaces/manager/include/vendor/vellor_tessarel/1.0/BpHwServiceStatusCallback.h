// The proxy of an IServiceStatusCallback in another process: each method writes its request, sends it
// to the remote binder and reads the status of the reply.
#ifndef VENDOR_VELLOR_TESSAREL_V1_0_BPHWSERVICESTATUSCALLBACK_H_
#define VENDOR_VELLOR_TESSAREL_V1_0_BPHWSERVICESTATUSCALLBACK_H_

#include <vendor/vellor_tessarel/1.0/IServiceStatusCallback.h>

#include "platform/hidl/base.h"

namespace vendor {
namespace vellor_tessarel {
namespace V1_0 {

struct BpHwServiceStatusCallback : public ::android::hidl::base::V1_0::BpHwInterface<IServiceStatusCallback> {
  using HidlInstrumentor = ::android::hardware::details::HidlInstrumentor;
  using IBase = ::android::hidl::base::V1_0::IBase;
  typedef IServiceStatusCallback Pure;

  explicit BpHwServiceStatusCallback(const ::android::sp<::android::hardware::IBinder>& _hidl_impl);

  static ::android::hardware::Return<void> _hidl_onServiceStart(IBase* _hidl_this,
                                                                HidlInstrumentor* _hidl_this_instrumentor);
  static ::android::hardware::Return<void> _hidl_onServiceEnd(IBase* _hidl_this,
                                                              HidlInstrumentor* _hidl_this_instrumentor, int32_t code);
  static ::android::hardware::Return<void> _hidl_onServiceError(IBase* _hidl_this,
                                                                HidlInstrumentor* _hidl_this_instrumentor,
                                                                int32_t code);

  ::android::hardware::Return<void> onServiceStart() override;
  ::android::hardware::Return<void> onServiceEnd(int32_t code) override;
  ::android::hardware::Return<void> onServiceError(int32_t code) override;
};

}  // namespace V1_0
}  // namespace vellor_tessarel
}  // namespace vendor

#endif  // VENDOR_VELLOR_TESSAREL_V1_0_BPHWSERVICESTATUSCALLBACK_H_
