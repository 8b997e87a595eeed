// IManagerService: the coprocessor manager service. A client asks it to start, stop, suspend, put in
// standby and resume a service on the coprocessor, to push files there, to delete a path there, to
// update the coprocessor's firmware, to use a dynamic service, and to report the thermal condition.
//
// The manager's methods are privileged and this library checks no caller: its stubs hand every call to
// the implementation as it came. The manager itself must authorise its callers (during each call the
// runtime gives it the caller's pid and uid through IPCThreadState, and the caller's security context
// through getCallingSid when the manager asked for it with setRequestingSid) and must confine the path
// arguments of deletePath and pushFile to a root it allows.
#ifndef VENDOR_VELLOR_TESSAREL_V1_0_IMANAGERSERVICE_H_
#define VENDOR_VELLOR_TESSAREL_V1_0_IMANAGERSERVICE_H_

#include <vendor/vellor_tessarel/1.0/IServiceStatusCallback.h>
#include <vendor/vellor_tessarel/1.0/types.h>

#include <cstdint>
#include <string>

#include "platform/hidl/base.h"
#include "platform/hidl/hidl_types.h"
#include "platform/hidl/interface_support.h"
#include "platform/hidl/status.h"

namespace vendor {
namespace vellor_tessarel {
namespace V1_0 {

struct BpHwManagerService;

struct IManagerService : public ::android::hardware::details::HidlInterface<IManagerService, BpHwManagerService> {
  static const char* descriptor;  // "vendor.vellor_tessarel@1.0::IManagerService"
  // SHA-256 of the interface's definition (interfaces/manager/hal/IManagerService.hal).
  static const ::android::hardware::hidl_array<uint8_t, 32> kHash;

  // Transaction codes of the methods.
  enum : uint32_t {
    kStartService = 1,
    kStopService = 2,
    kSuspend = 3,
    kStandby = 4,
    kResume = 5,
    kPushFile = 6,
    kDeletePath = 7,
    kUpdateFirmware = 8,
    kUseDynamicService = 9,
    kGetThermalCondition = 10,
  };

  // The base operations naming the interface, `castFrom`, `getService`, `tryGetService`,
  // `registerAsService` and `registerForNotifications` come from HidlInterface.
  ~IManagerService() override = default;

  // The interface's own methods, in the order of their codes. Each answers one int32 whose meaning the
  // manager gives; it has a meaning only when the call's status is OK.
  virtual ::android::hardware::Return<int32_t> startService(int32_t service,
                                                            const ::android::sp<IServiceStatusCallback>& callback) = 0;
  virtual ::android::hardware::Return<int32_t> stopService(int32_t service) = 0;
  virtual ::android::hardware::Return<int32_t> suspend(int32_t service) = 0;
  virtual ::android::hardware::Return<int32_t> standby(int32_t service) = 0;
  virtual ::android::hardware::Return<int32_t> resume(int32_t service) = 0;
  virtual ::android::hardware::Return<int32_t> pushFile(
      int32_t target, const ::android::hardware::hidl_vec<FileTransferRequest>& requests) = 0;
  virtual ::android::hardware::Return<int32_t> deletePath(int32_t target,
                                                          const ::android::hardware::hidl_string& path) = 0;
  virtual ::android::hardware::Return<int32_t> updateFirmware(const FirmwareUpdateRequest& request) = 0;
  virtual ::android::hardware::Return<int32_t> useDynamicService(int32_t service) = 0;
  virtual ::android::hardware::Return<int32_t> getThermalCondition() = 0;
};

}  // namespace V1_0
}  // namespace vellor_tessarel
}  // namespace vendor

#endif  // VENDOR_VELLOR_TESSAREL_V1_0_IMANAGERSERVICE_H_
