// The pass-through wrapper of an IServiceStatusCallback that lives in the caller's own process: every
// call goes straight to the implementation, in a "::passthrough" trace section.
#ifndef VENDOR_VELLOR_TESSAREL_V1_0_BSSERVICESTATUSCALLBACK_H_
#define VENDOR_VELLOR_TESSAREL_V1_0_BSSERVICESTATUSCALLBACK_H_

#include <vendor/vellor_tessarel/1.0/IServiceStatusCallback.h>

#include "platform/hidl/hidl_support.h"

namespace vendor {
namespace vellor_tessarel {
namespace V1_0 {

struct BsServiceStatusCallback : public ::android::hardware::details::BsPassthrough<IServiceStatusCallback> {
  typedef IServiceStatusCallback Pure;

  explicit BsServiceStatusCallback(const ::android::sp<IServiceStatusCallback> impl);

  ::android::hardware::Return<void> onServiceStart() override;
  ::android::hardware::Return<void> onServiceEnd(int32_t code) override;
  ::android::hardware::Return<void> onServiceError(int32_t code) override;
};

}  // namespace V1_0
}  // namespace vellor_tessarel
}  // namespace vendor

#endif  // VENDOR_VELLOR_TESSAREL_V1_0_BSSERVICESTATUSCALLBACK_H_
