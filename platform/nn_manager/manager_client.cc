#include "platform/nn_manager/manager_client.h"

#include <vendor/vellor_tessarel/1.0/IManagerService.h>
#include <vendor/vellor_tessarel/1.0/IServiceStatusCallback.h>

#include <condition_variable>
#include <mutex>

namespace android {
namespace OskelManager {
namespace {

using vendor::vellor_tessarel::V1_0::IManagerService;
using vendor::vellor_tessarel::V1_0::IServiceStatusCallback;
constexpr int kUnreachable = -32;

}  // namespace

// Forwards the manager's reports to the driver's callback until it is detached. Detaching waits for
// a report that is running, so that once it returns the driver may release its callback: a report
// of an earlier server can still be on its way when the driver starts the next one or lets go.
class ManagerClient::StatusForwarder : public IServiceStatusCallback {
 public:
  explicit StatusForwarder(ServiceStatusCallback* callback) : callback_(callback) {}
  hardware::Return<void> onServiceStart() override {
    Forward([](ServiceStatusCallback* callback) { callback->OnServiceStart(); });
    return hardware::Return<void>();
  }
  hardware::Return<void> onServiceEnd(int32_t code) override {
    Forward([code](ServiceStatusCallback* callback) { callback->OnServiceEnd(code); });
    return hardware::Return<void>();
  }
  hardware::Return<void> onServiceError(int32_t code) override {
    Forward([code](ServiceStatusCallback* callback) { callback->OnServiceError(code); });
    return hardware::Return<void>();
  }
  bool Forwards(const ServiceStatusCallback* callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    return callback_ == callback;
  }
  // Not from inside a report (it would wait for itself).
  void Detach() {
    std::unique_lock<std::mutex> lock(mutex_);
    callback_ = nullptr;
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  template <typename Report>
  void Forward(Report report) {
    ServiceStatusCallback* callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (callback_ == nullptr) return;
      callback = callback_;
      ++running_;
    }
    report(callback);
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  ServiceStatusCallback* callback_;
  int running_ = 0;
};

namespace {
int Result(const hardware::Return<int32_t>& result) { return result.isOk() ? static_cast<int32_t>(result) : kUnreachable; }

}  // namespace

std::unique_ptr<ManagerClient> ManagerClient::Create() {
  sp<IManagerService> manager = IManagerService::getService(kManagerInstance);
  if (manager == nullptr) return nullptr;
  return std::unique_ptr<ManagerClient>(new ManagerClient(manager));
}

ManagerClient::ManagerClient(sp<IManagerService> manager) : manager_(std::move(manager)) {}
ManagerClient::ManagerClient() = default;
ManagerClient::~ManagerClient() {
  if (status_callback_ != nullptr) status_callback_->Detach();
}

int ManagerClient::startService(int32_t service, ServiceStatusCallback* callback) {
  if (status_callback_ == nullptr || !status_callback_->Forwards(callback)) {
    if (status_callback_ != nullptr) status_callback_->Detach();
    status_callback_ = new StatusForwarder(callback);
  }
  return Result(manager_->startService(service, status_callback_));
}
int ManagerClient::stopService(int32_t service) { return Result(manager_->stopService(service)); }
int ManagerClient::suspend(int32_t service) { return Result(manager_->suspend(service)); }
int ManagerClient::standby(int32_t service) { return Result(manager_->standby(service)); }
int ManagerClient::resume(int32_t service) { return Result(manager_->resume(service)); }
int32_t ManagerClient::getThermalCondition() { return Result(manager_->getThermalCondition()); }

}  // namespace OskelManager
}  // namespace android
