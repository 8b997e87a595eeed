// IServiceStatusCallback: what a client that starts a service hands to the manager, which calls it when
// the service has started, has ended or has failed.
#ifndef VENDOR_VELLOR_TESSAREL_V1_0_ISERVICESTATUSCALLBACK_H_
#define VENDOR_VELLOR_TESSAREL_V1_0_ISERVICESTATUSCALLBACK_H_

#include <cstdint>

#include "platform/hidl/base.h"
#include "platform/hidl/hidl_types.h"
#include "platform/hidl/status.h"

namespace vendor {
namespace vellor_tessarel {
namespace V1_0 {

struct IServiceStatusCallback : public ::android::hidl::base::V1_0::IBase {
  static const char* descriptor;  // "vendor.vellor_tessarel@1.0::IServiceStatusCallback"
  // SHA-256 of the interface's definition (interfaces/manager/hal/IServiceStatusCallback.hal).
  static const ::android::hardware::hidl_array<uint8_t, 32> kHash;

  // Transaction codes of the methods.
  enum : uint32_t {
    kOnServiceStart = 1,
    kOnServiceEnd = 2,
    kOnServiceError = 3,
  };

  // The base operations (the rest keep the base interface's defaults: debug, ping and
  // setHALInstrumentation do nothing; link and unlink answer whether the recipient is non-null; the
  // debug information is pid -1, pointer 0, 64-bit; a property change is reported to the process).
  bool isRemote() const override { return false; }
  ::android::hardware::Return<void> interfaceChain(interfaceChain_cb hidl_cb) override;
  ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb hidl_cb) override;
  ::android::hardware::Return<void> getHashChain(getHashChain_cb hidl_cb) override;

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
