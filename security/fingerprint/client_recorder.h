// A fingerprint client callback that keeps every call as one line ("onEnrollResult <finger> <group>
// <remaining>", "onAuthenticated <finger> <group> <token size>", ...) and the last authentication
// token, for the service's tests and its demo client. With `echo` set, each line is also printed.
#ifndef SECURITY_FINGERPRINT_CLIENT_RECORDER_H_
#define SECURITY_FINGERPRINT_CLIENT_RECORDER_H_

#include <android/hardware/biometrics/fingerprint/2.2/IBiometricsFingerprintClientCallback.h>
#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fingerprint_client {

namespace V2_1 = ::android::hardware::biometrics::fingerprint::V2_1;
namespace V2_2 = ::android::hardware::biometrics::fingerprint::V2_2;

struct Recorder21 : public V2_1::IBiometricsFingerprintClientCallback {
  template <typename T>
  using Return = ::android::hardware::Return<T>;
  using Bytes = ::android::hardware::hidl_vec<uint8_t>;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::vector<uint8_t> token;  // of the last onAuthenticated
  bool fail = false;           // answer every call with a dead-object status
  bool echo = false;

  Return<void> Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(line);
    if (echo) {
      printf("  callback %s\n", line.c_str());
      fflush(stdout);
    }
    changed.notify_all();
    if (fail) return ::android::hardware::Status::fromStatusT(::android::DEAD_OBJECT);
    return ::android::hardware::Void();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(calls, {});
  }
  // Waits until a call starting with `prefix` has come (at most `timeout`); true when it has.
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitUntil(
        [&](const std::vector<std::string>& seen) {
          for (const std::string& call : seen) {
            if (call.rfind(prefix, 0) == 0) return true;
          }
          return false;
        },
        timeout);
  }
  // Waits until `done` holds for the calls so far (at most `timeout`); true when it does.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return done(calls); });
  }
  std::vector<uint8_t> Token() {
    std::lock_guard<std::mutex> lock(mutex);
    return token;
  }
  static std::string N(int64_t v) { return std::to_string(v); }

  Return<void> onEnrollResult(uint64_t, uint32_t f, uint32_t g, uint32_t r) override {
    return Add("onEnrollResult " + N(f) + " " + N(g) + " " + N(r));
  }
  Return<void> onAcquired(uint64_t, V2_1::FingerprintAcquiredInfo i, int32_t v) override {
    return Add("onAcquired " + N(static_cast<int32_t>(i)) + " " + N(v));
  }
  Return<void> onAuthenticated(uint64_t, uint32_t f, uint32_t g, const Bytes& t) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      token.assign(t.begin(), t.end());
    }
    return Add("onAuthenticated " + N(f) + " " + N(g) + " " + N(t.size()));
  }
  Return<void> onError(uint64_t, V2_1::FingerprintError e, int32_t v) override {
    return Add("onError " + N(static_cast<int32_t>(e)) + " " + N(v));
  }
  Return<void> onRemoved(uint64_t, uint32_t f, uint32_t g, uint32_t r) override {
    return Add("onRemoved " + N(f) + " " + N(g) + " " + N(r));
  }
  Return<void> onEnumerate(uint64_t, uint32_t f, uint32_t g, uint32_t r) override {
    return Add("onEnumerate " + N(f) + " " + N(g) + " " + N(r));
  }
};

// The same methods, as a 2.2 client.
struct Recorder22 : public V2_2::IBiometricsFingerprintClientCallback {
  template <typename T>
  using Return = ::android::hardware::Return<T>;

  Recorder21 inner;
  Return<void> onEnrollResult(uint64_t d, uint32_t f, uint32_t g, uint32_t r) override {
    return inner.onEnrollResult(d, f, g, r);
  }
  Return<void> onAcquired(uint64_t d, V2_1::FingerprintAcquiredInfo i, int32_t v) override {
    return inner.onAcquired(d, i, v);
  }
  Return<void> onAuthenticated(uint64_t d, uint32_t f, uint32_t g, const Recorder21::Bytes& t) override {
    return inner.onAuthenticated(d, f, g, t);
  }
  Return<void> onError(uint64_t d, V2_1::FingerprintError e, int32_t v) override { return inner.onError(d, e, v); }
  Return<void> onRemoved(uint64_t d, uint32_t f, uint32_t g, uint32_t r) override {
    return inner.onRemoved(d, f, g, r);
  }
  Return<void> onEnumerate(uint64_t d, uint32_t f, uint32_t g, uint32_t r) override {
    return inner.onEnumerate(d, f, g, r);
  }
  Return<void> onAcquired_2_2(uint64_t, V2_2::FingerprintAcquiredInfo i, int32_t v) override {
    return inner.Add("onAcquired_2_2 " + Recorder21::N(static_cast<int32_t>(i)) + " " + Recorder21::N(v));
  }
};

}  // namespace fingerprint_client

#endif  // SECURITY_FINGERPRINT_CLIENT_RECORDER_H_
