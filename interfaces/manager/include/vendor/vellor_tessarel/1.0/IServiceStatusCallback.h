// IServiceStatusCallback: what a client that starts a service hands to the manager, which calls it when
// the service has started, has ended or has failed.
#ifndef VENDOR_VELLOR_TESSAREL_V1_0_ISERVICESTATUSCALLBACK_H_
#define VENDOR_VELLOR_TESSAREL_V1_0_ISERVICESTATUSCALLBACK_H_

#include <cstdint>
#include <string>

#include "platform/hidl/base.h"
#include "platform/hidl/hidl_types.h"
#include "platform/hidl/interface_support.h"
#include "platform/hidl/status.h"

namespace vendor {
namespace vellor_tessarel {
namespace V1_0 {

struct BpHwServiceStatusCallback;

struct IServiceStatusCallback
    : public ::android::hardware::details::HidlInterface<IServiceStatusCallback, BpHwServiceStatusCallback> {
  static const char* descriptor;  // "vendor.vellor_tessarel@1.0::IServiceStatusCallback"
  // SHA-256 of the interface's definition (interfaces/manager/hal/IServiceStatusCallback.hal).
  static const ::android::hardware::hidl_array<uint8_t, 32> kHash;

  // Transaction codes of the methods.
  enum : uint32_t {
    kOnServiceStart = 1,
    kOnServiceEnd = 2,
    kOnServiceError = 3,
  };

  // The base operations naming the interface, `castFrom`, `getService`, `tryGetService`,
  // `registerAsService` and `registerForNotifications` come from HidlInterface.
  ~IServiceStatusCallback() override = default;

  // The interface's own methods, in the order of their codes.
  virtual ::android::hardware::Return<void> onServiceStart() = 0;
  virtual ::android::hardware::Return<void> onServiceEnd(int32_t code) = 0;
  virtual ::android::hardware::Return<void> onServiceError(int32_t code) = 0;
};

}  // namespace V1_0
}  // namespace vellor_tessarel
}  // namespace vendor

#endif  // VENDOR_VELLOR_TESSAREL_V1_0_ISERVICESTATUSCALLBACK_H_
