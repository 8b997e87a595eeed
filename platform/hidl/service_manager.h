// The service manager of this machine: registrations in this process, and across processes one socket per
// registered instance in the run directory (VENDOR_HIDL_RUN_DIR, by default /tmp/hidl-<uid>).
//
// A lookup finds a registration of this process first (the object itself), then the socket of another
// process (a proxy). Registration notifications are told for registrations of any process once they
// accept calls; a listener that asks after a registration is told at once, as preexisting.
#ifndef PLATFORM_HIDL_SERVICE_MANAGER_H_
#define PLATFORM_HIDL_SERVICE_MANAGER_H_

#include <string>

#include "platform/hidl/base.h"
#include "platform/hidl/errors.h"
#include "platform/hidl/hidl_types.h"
#include "platform/hidl/refbase.h"
#include "platform/hidl/status.h"

namespace android {
namespace hidl {
namespace manager {
namespace V1_0 {

// Told of registrations: the interface's descriptor, the instance name, and whether the registration
// existed before the listener asked.
struct IServiceNotification : public ::android::hidl::base::V1_0::IBase {
  static const char* descriptor;  // "android.hidl.manager@1.0::IServiceNotification"
  virtual hardware::Return<void> onRegistration(const hardware::hidl_string& fqName,
                                                const hardware::hidl_string& name, bool preexisting) = 0;
  hardware::Return<void> interfaceChain(interfaceChain_cb hidl_cb) override;
  hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb hidl_cb) override;
};

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl

namespace hardware {

using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceNotification;

// The run directory in force: VENDOR_HIDL_RUN_DIR when set, otherwise /tmp/hidl-<uid>.
std::string hidlRunDirectory();

class ServiceManager {
 public:
  // Registers `service` under `instance` of its interface (`descriptor`): in this process, and as a
  // socket that other processes reach. A new registration of a name replaces the old one.
  status_t add(const std::string& descriptor, const std::string& instance, const sp<IBase>& service);
  // The registered object, or null. Without `local_only`, also another process's registration.
  sp<IBase> get(const std::string& descriptor, const std::string& instance, bool local_only = false);
  // Registration notifications for one instance of one interface.
  bool registerForNotifications(const std::string& descriptor, const std::string& instance,
                                const sp<IServiceNotification>& callback);

 private:
  friend ServiceManager* defaultServiceManager();
  ServiceManager() = default;
};

// The service manager; null when the run directory cannot be used (not creatable, not a directory of
// this user, or writable by others).
ServiceManager* defaultServiceManager();

namespace details {

// Looks the instance up. With `retry`, waits until it appears (logging each second it waits); without,
// answers at once. With `getStub` only this process's own registration (the pass-through object) is
// looked up.
sp<IBase> getRawServiceInternal(const std::string& descriptor, const std::string& instance, bool retry,
                                bool getStub);
// Registers the object under its own descriptor; the service manager's status.
status_t registerAsServiceInternal(const sp<IBase>& service, const std::string& name);

}  // namespace details
}  // namespace hardware
}  // namespace android

#endif  // PLATFORM_HIDL_SERVICE_MANAGER_H_
