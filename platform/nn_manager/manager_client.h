// The coprocessor manager's client library as the NNAPI driver links it: start, stop, suspend, put on
// standby and resume a coprocessor service through the manager service (IManagerService "default"
// over the HIDL transport), and the thermal level. The manager reports a started service's start, end
// and errors to the service-status callback given at its start, on the transport's thread.
#ifndef PLATFORM_NN_MANAGER_MANAGER_CLIENT_H_
#define PLATFORM_NN_MANAGER_MANAGER_CLIENT_H_

#include <cstdint>
#include <memory>

#include "platform/hidl/refbase.h"

namespace vendor {
namespace vellor_tessarel {
namespace V1_0 {
struct IManagerService;
struct IServiceStatusCallback;
}  // namespace V1_0
}  // namespace vellor_tessarel
}  // namespace vendor

namespace android {
namespace OskelManager {

// The instance under which the manager service registers.
inline constexpr char kManagerInstance[] = "default";

class ServiceStatusCallback {
 public:
  virtual ~ServiceStatusCallback() = default;
  virtual void OnServiceStart() = 0;
  // The service's exit code, or the number of the signal that ended it.
  virtual void OnServiceEnd(int32_t code) = 0;
  virtual void OnServiceError(int32_t error) = 0;
};

class ManagerClient {
 public:
  // A client of the registered manager service; null when none is registered.
  static std::unique_ptr<ManagerClient> Create();
  virtual ~ManagerClient();

  // Each answers the manager's result (0 on success), or -32 (broken pipe) when the call could not
  // reach it. `callback` gets the service's reports until a start with another callback or the
  // client's destruction, never after: both wait for a report that is running, so neither may be
  // called from inside a report. The callback must live until then.
  virtual int startService(int32_t service, ServiceStatusCallback* callback);
  virtual int stopService(int32_t service);
  virtual int suspend(int32_t service);
  virtual int standby(int32_t service);
  virtual int resume(int32_t service);
  virtual int32_t getThermalCondition();

 protected:
  // For stand-ins in tests that override the operations; reaches no manager.
  ManagerClient();

 private:
  class StatusForwarder;
  explicit ManagerClient(sp<vendor::vellor_tessarel::V1_0::IManagerService> manager);
  sp<vendor::vellor_tessarel::V1_0::IManagerService> manager_;
  // The transport's callback object of the last start (kept so the manager's reference stays valid).
  sp<StatusForwarder> status_callback_;
};

}  // namespace OskelManager
}  // namespace android

#endif  // PLATFORM_NN_MANAGER_MANAGER_CLIENT_H_
