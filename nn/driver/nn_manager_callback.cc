/*
 * Turns the manager's service reports into two flags under one mutex, with one condition variable
 * for the waiters of both. The flags are set but never cleared. An end or error reaches the
 * handler, called without the mutex, before the flags change.
 */
#include "nn/driver/nn_manager_callback.h"

#include <chrono>

#include "base/logging.h"
#include "platform/hidl/trace.h"

namespace android {
namespace nn {
namespace tessarel_driver {
namespace {
constexpr auto kWait = std::chrono::seconds(1);
}  // namespace

NNManagerCallback::~NNManagerCallback() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
    stopped_ = true;
    changed_.notify_all();
  }
  on_end_ = nullptr;
}

void NNManagerCallback::OnServiceStart() {
  LOG(INFO) << "netrund started";
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = true;
  changed_.notify_all();
}

void NNManagerCallback::OnServiceEnd(int32_t code) {
  LOG(INFO) << "netrund exited" << code;
  if (on_end_) on_end_(code);
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

void NNManagerCallback::OnServiceError(int32_t error) {
  LOG(ERROR) << "netrund error, error " << error;
  if (error == 12) LOG(ERROR) << "oskel fatal error";
  if (on_end_) on_end_(-1);
  std::lock_guard<std::mutex> lock(mutex_);
  // An error also ends a pending WaitStart, whose true therefore does not prove a running server.
  started_ = true;
  stopped_ = true;
  changed_.notify_all();
}

bool NNManagerCallback::WaitFor(bool* flag) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The deadline is fixed once, so a wake-up for the other flag does not extend the wait.
  changed_.wait_until(lock, std::chrono::steady_clock::now() + kWait, [flag] { return *flag; });
  return *flag;
}

bool NNManagerCallback::WaitStart() {
  ATRACE_NAME("WaitStart");
  return WaitFor(&started_);
}

bool NNManagerCallback::WaitStop() {
  ATRACE_NAME("WaitStop");
  return WaitFor(&stopped_);
}

}  // namespace tessarel_driver
}  // namespace nn
}  // namespace android
