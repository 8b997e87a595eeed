#include "platform/nn_manager/manager_client.h"

#include <vendor/vellor_tessarel/1.0/IManagerService.h>
#include <vendor/vellor_tessarel/1.0/IServiceStatusCallback.h>

namespace android {
namespace OskelManager {
namespace {

using vendor::vellor_tessarel::V1_0::IManagerService;
using vendor::vellor_tessarel::V1_0::IServiceStatusCallback;
constexpr int kUnreachable = -32;

// Forwards the manager's reports to the driver's callback.
class StatusForwarder : public IServiceStatusCallback {
 public:
  explicit StatusForwarder(ServiceStatusCallback* callback) : callback_(callback) {}
  hardware::Return<void> onServiceStart() override {
    callback_->OnServiceStart();
    return hardware::Return<void>();
  }
  hardware::Return<void> onServiceEnd(int32_t code) override {
    callback_->OnServiceEnd(code);
    return hardware::Return<void>();
  }
  hardware::Return<void> onServiceError(int32_t code) override {
    callback_->OnServiceError(code);
    return hardware::Return<void>();
  }

 private:
  ServiceStatusCallback* callback_;
};

int Result(const hardware::Return<int32_t>& result) { return result.isOk() ? static_cast<int32_t>(result) : kUnreachable; }

}  // namespace

std::unique_ptr<ManagerClient> ManagerClient::Create() {
  sp<IManagerService> manager = IManagerService::getService(kManagerInstance);
  if (manager == nullptr) return nullptr;
  return std::unique_ptr<ManagerClient>(new ManagerClient(manager));
}

ManagerClient::ManagerClient(sp<IManagerService> manager) : manager_(std::move(manager)) {}
ManagerClient::~ManagerClient() = default;

int ManagerClient::startService(int32_t service, ServiceStatusCallback* callback) {
  status_callback_ = new StatusForwarder(callback);
  return Result(manager_->startService(service, status_callback_));
}
int ManagerClient::stopService(int32_t service) { return Result(manager_->stopService(service)); }
int ManagerClient::suspend(int32_t service) { return Result(manager_->suspend(service)); }
int ManagerClient::standby(int32_t service) { return Result(manager_->standby(service)); }
int ManagerClient::resume(int32_t service) { return Result(manager_->resume(service)); }
int32_t ManagerClient::getThermalCondition() { return Result(manager_->getThermalCondition()); }

}  // namespace OskelManager
}  // namespace android
