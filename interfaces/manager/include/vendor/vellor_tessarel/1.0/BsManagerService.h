// The pass-through wrapper of an IManagerService that lives in the caller's own process: every call goes
// straight to the implementation, in a "::passthrough" trace section. A local callback given to
// `startService` is itself wrapped in its pass-through wrapper first.
#ifndef VENDOR_VELLOR_TESSAREL_V1_0_BSMANAGERSERVICE_H_
#define VENDOR_VELLOR_TESSAREL_V1_0_BSMANAGERSERVICE_H_

#include <vendor/vellor_tessarel/1.0/IManagerService.h>

#include "platform/hidl/hidl_support.h"

namespace vendor {
namespace vellor_tessarel {
namespace V1_0 {

struct BsManagerService : public ::android::hardware::details::BsPassthrough<IManagerService> {
  typedef IManagerService Pure;

  explicit BsManagerService(const ::android::sp<IManagerService> impl);

  // A non-null local callback that cannot be wrapped fails the call with "Cannot wrap passthrough
  // interface." and the implementation is not called.
  ::android::hardware::Return<int32_t> startService(int32_t service,
                                                    const ::android::sp<IServiceStatusCallback>& callback) override;
  ::android::hardware::Return<int32_t> stopService(int32_t service) override;
  ::android::hardware::Return<int32_t> suspend(int32_t service) override;
  ::android::hardware::Return<int32_t> standby(int32_t service) override;
  ::android::hardware::Return<int32_t> resume(int32_t service) override;
  ::android::hardware::Return<int32_t> pushFile(
      int32_t target, const ::android::hardware::hidl_vec<FileTransferRequest>& requests) override;
  ::android::hardware::Return<int32_t> deletePath(int32_t target, const ::android::hardware::hidl_string& path) override;
  ::android::hardware::Return<int32_t> updateFirmware(const FirmwareUpdateRequest& request) override;
  ::android::hardware::Return<int32_t> useDynamicService(int32_t service) override;
  ::android::hardware::Return<int32_t> getThermalCondition() override;
};

}  // namespace V1_0
}  // namespace vellor_tessarel
}  // namespace vendor

#endif  // VENDOR_VELLOR_TESSAREL_V1_0_BSMANAGERSERVICE_H_
