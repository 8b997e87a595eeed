// Test support: NNAPI callbacks that an application waits on.
#ifndef PLATFORM_NNAPI_COMMON_TESTING_NNAPI_CALLBACKS_H_
#define PLATFORM_NNAPI_COMMON_TESTING_NNAPI_CALLBACKS_H_

#include <android/hardware/neuralnetworks/1.0/IDevice.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nnapi_testing {

namespace V1_0 = ::android::hardware::neuralnetworks::V1_0;

// Waits (up to 60 s, or the given time) for one notification.
template <typename T>
class Notified {
 public:
  // Latches the value: done_ is never cleared, so a Wait that starts after Set returns at once,
  // and a second Set only replaces the value.
  void Set(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = value;
    done_ = true;
    cv_.notify_all();
  }
  bool Wait(T* out, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping and after each wake-up, so an early Set is not
    // missed and a spurious wake-up is ignored; on timeout *out stays untouched.
    if (!cv_.wait_for(lock, timeout, [&] { return done_; })) return false;
    *out = value_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  T value_{};
};

struct PreparedCallback : V1_0::IPreparedModelCallback {
  ::android::hardware::Return<void> notify(V1_0::ErrorStatus status,
                                           const ::android::sp<V1_0::IPreparedModel>& model) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      prepared = model;
    }
    // Set follows the store, so a thread whose result.Wait succeeded finds the model already in
    // prepared.
    result.Set(status);
    return ::android::hardware::Void();
  }
  std::mutex mutex;
  ::android::sp<V1_0::IPreparedModel> prepared;
  Notified<V1_0::ErrorStatus> result;
};

// Use a fresh object per execution: result stays done, so waiting for a second run could return
// the first run's status.
struct ExecutionCallback : V1_0::IExecutionCallback {
  ::android::hardware::Return<void> notify(V1_0::ErrorStatus status) override {
    result.Set(status);
    return ::android::hardware::Void();
  }
  Notified<V1_0::ErrorStatus> result;
};

}  // namespace nnapi_testing

#endif  // PLATFORM_NNAPI_COMMON_TESTING_NNAPI_CALLBACKS_H_
