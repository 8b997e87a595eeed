// The fingerprint service object: IBiometricsFingerprint 2.2 over the HAL core, the bridge from the
// core's six callbacks to the client callback (2.2 when the client offers it, else 2.1) with the vendor
// codes mapped, hardware-failure reports to the statistics service, and the process's signal handling
// (SIGHUP: a state dump on a normal thread; SIGINT: the process ends itself so that it is restarted).
#ifndef SECURITY_FINGERPRINT_RIDGEL_HIDL_H_
#define SECURITY_FINGERPRINT_RIDGEL_HIDL_H_

#include <android/hardware/biometrics/fingerprint/2.2/IBiometricsFingerprint.h>

#include <cstdint>
#include <mutex>

#include "security/fingerprint/ridgel_hal.h"

namespace V2_1 = ::android::hardware::biometrics::fingerprint::V2_1;
namespace V2_2 = ::android::hardware::biometrics::fingerprint::V2_2;

class ridgel_hidl : public V2_2::IBiometricsFingerprint {
 public:
  using RequestStatus = V2_1::RequestStatus;
  template <typename T>
  using Return = ::android::hardware::Return<T>;

  ridgel_hidl();
  // Closes the HAL core and drops the client callback.
  ~ridgel_hidl() override;

  // The client callback replaces the previous one; the device id (this object's address).
  Return<uint64_t> setNotify(const ::android::sp<V2_1::IBiometricsFingerprintClientCallback>& clientCallback) override;
  Return<uint64_t> preEnroll() override;
  // 0, or -22 when the core refuses.
  Return<RequestStatus> enroll(const ::android::hardware::hidl_array<uint8_t, V2_1::kEnrollTokenLength>& hat,
                               uint32_t gid, uint32_t timeoutSec) override;
  // 0, or 1 when the core fails.
  Return<RequestStatus> postEnroll() override;
  Return<uint64_t> getAuthenticatorId() override;
  // Always 0; problems arrive through the callbacks.
  Return<RequestStatus> cancel() override;
  Return<RequestStatus> enumerate() override;
  Return<RequestStatus> remove(uint32_t gid, uint32_t fid) override;
  // -22 for a path of length 0 or 4096 and more ("Bad path length: %zd"), one that is not an absolute
  // path of an existing directory (not a symbolic link, no ".." component, no NUL), or one the process
  // cannot write to; otherwise the core's activation: 0, or 1 when it fails.
  Return<RequestStatus> setActiveGroup(uint32_t gid, const ::android::hardware::hidl_string& storePath) override;
  Return<RequestStatus> authenticate(uint64_t operationId, uint32_t gid) override;

  // Opens the HAL core with this object's callback table and itself as context; the core's status.
  int init();
  // The core's state dump (takes the HAL lock: never from a signal handler).
  void dumpState();

  uint64_t device_id() const { return reinterpret_cast<uint64_t>(this); }
  const ridgel_hal_callbacks* callbacks() const { return &callbacks_; }

  // The bridge from the HAL core; the context is the service object.
  static void on_enroll_result(void* context, uint32_t finger_id, uint32_t group_id, uint32_t remaining);
  static void on_acquired(void* context, int32_t code);
  static void on_authenticated(void* context, uint32_t finger_id, uint32_t group_id, const uint8_t* token,
                               uint32_t length);
  static void on_error(void* context, int32_t code);
  static void on_removed(void* context, uint32_t finger_id, uint32_t group_id, uint32_t remaining);
  static void on_enumerate(void* context, uint32_t finger_id, uint32_t group_id, uint32_t remaining);

 private:
  ::android::sp<V2_1::IBiometricsFingerprintClientCallback> Client();

  ridgel_hal_callbacks callbacks_;
  ridgel_hal_device* device_ = nullptr;
  // setNotify (HIDL thread) against the bridge (worker, caller and init threads).
  std::mutex client_mutex_;
  ::android::sp<V2_1::IBiometricsFingerprintClientCallback> client_callback_;
};

// The object the signal handling serves (null: none); set after registration, cleared at the end.
void ridgel_hidl_publish(ridgel_hidl* service);
// Starts the thread that performs what the handlers hand over, then installs `sig_handler` for SIGHUP
// and `reload_handler` for SIGINT (failures logged as "Can't catch SIGHUP" and "Failed to catch SIGINT\n").
void ridgel_hidl_install_signal_handlers();
// SIGHUP: asks the signal thread for a state dump of the published object.
void sig_handler(int signal);
// SIGINT: asks the signal thread to log "Catch reload signal" and kill the process with SIGKILL.
void reload_handler(int signal);

#endif  // SECURITY_FINGERPRINT_RIDGEL_HIDL_H_
