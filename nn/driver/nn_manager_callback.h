// The driver's service-status callback for the NN server: records the server's start and end as the
// manager reports them and hands every end (or error, as -1) to the link client's end handler.
#ifndef NN_DRIVER_NN_MANAGER_CALLBACK_H_
#define NN_DRIVER_NN_MANAGER_CALLBACK_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/nn_manager/manager_client.h"

namespace android {
namespace nn {
namespace tessarel_driver {

class NNManagerCallback : public ::android::OskelManager::ServiceStatusCallback {
 public:
  explicit NNManagerCallback(std::function<void(int32_t)> on_end) : on_end_(std::move(on_end)) {}
  ~NNManagerCallback() override;

  void OnServiceStart() override;
  void OnServiceEnd(int32_t code) override;
  void OnServiceError(int32_t error) override;

  // Wait up to 1 s from the call for the start (or the end); whether it came.
  bool WaitStart();
  bool WaitStop();

 private:
  bool WaitFor(bool* flag);

  bool started_ = false;
  bool stopped_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void(int32_t)> on_end_;
};

}  // namespace tessarel_driver
}  // namespace nn
}  // namespace android

#endif  // NN_DRIVER_NN_MANAGER_CALLBACK_H_
