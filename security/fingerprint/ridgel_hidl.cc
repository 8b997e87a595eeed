/*
 * Exposes a fingerprint service over HIDL on top of a core reached through the ridgel_ functions.
 * Requests go down as calls on device_, which init must open first, and integer results are turned
 * into RequestStatus values. Events come back through static functions handed to the core, which
 * find the object from their context pointer and forward to the client last given to setNotify; a
 * mutex guards that client pointer. Separately, SIGHUP makes a signal thread dump the published
 * service's state, and SIGINT makes it kill the process.
 */
#include "security/fingerprint/ridgel_hidl.h"

#include <android/frameworks/stats/1.0/IStats.h>
#include <android/log.h>
#include <errno.h>
#include <semaphore.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "security/fingerprint/ridgel_log.h"

#define HIDL_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, RIDGEL_HIDL_TAG, __VA_ARGS__)
#define HIDL_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, RIDGEL_HIDL_TAG, __VA_ARGS__)

using ::android::sp;
using ::android::frameworks::stats::V1_0::HardwareFailed;
using ::android::frameworks::stats::V1_0::IStats;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using RequestStatus = V2_1::RequestStatus;

namespace {

// Codes from the core share one number range: values below this are standard codes and pass
// through unchanged, while this value and above are vendor codes, sent as a vendor marker plus the
// offset from here.
constexpr int32_t kVendorBase = 1000;
constexpr size_t kPathMax = 4096;

// The cast is valid because init passes this, a ridgel_hidl pointer, as the context; passing
// another type there would break every callback.
ridgel_hidl* Self(void* context) { return static_cast<ridgel_hidl*>(context); }

// An absolute path without ".." components naming an existing directory that is not a symbolic link,
// other than the file system's root.
bool UsableStoreDirectory(const std::string& path) {
  // The last test finds paths made only of slashes, so "//" is refused as well as "/".
  if (path.empty() || path[0] != '/' || path.find_first_not_of('/') == std::string::npos) return false;
  size_t start = 0;
  // Compares whole components, so "/data/../x" fails at its second component while "/a..b" passes.
  // The bound is <= because a path ending in a slash leaves start equal to size, which compare
  // still accepts as an empty component; the next step moves start past the end and stops the
  // loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  struct stat info = {};
  if (lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode);
}

}  // namespace

// The function pointers are matched to the callback table by position, so their order must follow
// the table's declaration.
ridgel_hidl::ridgel_hidl()
    : callbacks_{&on_enroll_result, &on_acquired, &on_authenticated, &on_error, &on_removed, &on_enumerate} {}

// The core is closed while client_callback_ and the mutex still exist, because its callbacks use
// both through the context pointer.
ridgel_hidl::~ridgel_hidl() {
  if (device_ != nullptr) ridgel_hal_close(device_);
  device_ = nullptr;
  std::lock_guard<std::mutex> lock(client_mutex_);
  client_callback_ = nullptr;
}

// Hands the core the address of callbacks_ and of this object, so the object must not move while
// the core is open. The core's result is returned unchanged.
int ridgel_hidl::init() { return ridgel_hal_open(&device_, &callbacks_, this); }

void ridgel_hidl::dumpState() {
  if (device_ != nullptr) ridgel_dumpstate(device_);
}

// Returns a strong reference copied under the lock, so the client stays alive during a callback
// even if setNotify replaces it meanwhile. The remote call then runs without the lock, and a
// client that calls setNotify from inside it does not deadlock on this non-recursive mutex.
sp<V2_1::IBiometricsFingerprintClientCallback> ridgel_hidl::Client() {
  std::lock_guard<std::mutex> lock(client_mutex_);
  return client_callback_;
}

// Replaces any earlier client; a null one leaves later events logged and dropped. device_id runs
// with client_mutex_ held, so it must not call Client or take that lock itself.
ridgel_hidl::Return<uint64_t> ridgel_hidl::setNotify(
    const sp<V2_1::IBiometricsFingerprintClientCallback>& clientCallback) {
  std::lock_guard<std::mutex> lock(client_mutex_);
  client_callback_ = clientCallback;
  return device_id();
}

// Every HAL method needs the opened core; the program opens it before registering, so a call without it
// can only come from a caller that skipped `init` and is refused.
ridgel_hidl::Return<uint64_t> ridgel_hidl::preEnroll() { return device_ != nullptr ? ridgel_pre_enroll(device_) : 0; }

ridgel_hidl::Return<ridgel_hidl::RequestStatus> ridgel_hidl::enroll(const hidl_array<uint8_t, V2_1::kEnrollTokenLength>& hat,
                                                      uint32_t gid, uint32_t timeoutSec) {
  if (device_ == nullptr) return RequestStatus::SYS_EINVAL;
  // The core gets a raw pointer, so the array's fixed length is passed beside it. Any nonzero
  // result becomes SYS_EINVAL, and the core's own number is lost.
  const int result = ridgel_enroll(device_, hat.data(), V2_1::kEnrollTokenLength, gid, timeoutSec);
  return result != 0 ? RequestStatus::SYS_EINVAL : RequestStatus::SYS_OK;
}

ridgel_hidl::Return<ridgel_hidl::RequestStatus> ridgel_hidl::postEnroll() {
  if (device_ == nullptr) return RequestStatus::SYS_UNKNOWN;
  return ridgel_post_enroll(device_) != 0 ? RequestStatus::SYS_UNKNOWN : RequestStatus::SYS_OK;
}

ridgel_hidl::Return<uint64_t> ridgel_hidl::getAuthenticatorId() {
  return device_ != nullptr ? ridgel_get_authenticator_id(device_) : 0;
}

// Answers SYS_OK with or without an opened core; without one there is nothing to cancel.
ridgel_hidl::Return<ridgel_hidl::RequestStatus> ridgel_hidl::cancel() {
  if (device_ != nullptr) ridgel_cancel(device_);
  return RequestStatus::SYS_OK;
}

ridgel_hidl::Return<ridgel_hidl::RequestStatus> ridgel_hidl::enumerate() {
  if (device_ != nullptr) ridgel_enumerate(device_);
  return RequestStatus::SYS_OK;
}

ridgel_hidl::Return<ridgel_hidl::RequestStatus> ridgel_hidl::remove(uint32_t gid, uint32_t fid) {
  if (device_ == nullptr) return RequestStatus::SYS_EINVAL;
  return ridgel_remove(device_, gid, fid) != 0 ? RequestStatus::SYS_EINVAL : RequestStatus::SYS_OK;
}

ridgel_hidl::Return<ridgel_hidl::RequestStatus> ridgel_hidl::setActiveGroup(uint32_t gid, const hidl_string& storePath) {
  // A group whose store folder has gone is no longer active, whatever this call makes of its path.
  if (device_ != nullptr) ridgel_forget_gone_store(device_);
  const size_t length = storePath.size();
  // The limit leaves room for the terminating null, so the longest accepted path is 4095 bytes.
  if (length == 0 || length >= kPathMax) {
    HIDL_LOGE("Bad path length: %zd", static_cast<ssize_t>(length));
    return RequestStatus::SYS_EINVAL;
  }
  const std::string path(storePath.c_str(), length);
  // A null byte inside the string is refused because the C calls below would stop at it and act on
  // a shorter path than the one examined here.
  if (path.find('\0') != std::string::npos || !UsableStoreDirectory(path)) {
    HIDL_LOGE("Store path is not a usable directory: %s", path.c_str());
    return RequestStatus::SYS_EINVAL;
  }
  if (access(path.c_str(), W_OK) != 0) return RequestStatus::SYS_EINVAL;
  // Tested only after the path, so a bad path gives SYS_EINVAL even without a core; SYS_UNKNOWN
  // means the path passed but the core was missing or refused it.
  if (device_ == nullptr) return RequestStatus::SYS_UNKNOWN;
  return ridgel_set_active_group(device_, gid, path.c_str()) != 0 ? RequestStatus::SYS_UNKNOWN : RequestStatus::SYS_OK;
}

ridgel_hidl::Return<ridgel_hidl::RequestStatus> ridgel_hidl::authenticate(uint64_t operationId, uint32_t gid) {
  if (device_ == nullptr) return RequestStatus::SYS_EINVAL;
  return ridgel_authenticate(device_, operationId, gid) != 0 ? RequestStatus::SYS_EINVAL : RequestStatus::SYS_OK;
}

// Bridge.

void ridgel_hidl::on_enroll_result(void* context, uint32_t finger_id, uint32_t group_id, uint32_t remaining) {
  ridgel_hidl* self = Self(context);
  const sp<V2_1::IBiometricsFingerprintClientCallback> client = self->Client();
  if (client == nullptr) {
    HIDL_LOGE("failed to invoke fingerprint callback");
    return;
  }
  HIDL_LOGD("onEnrollResult(fid=%d, gid=%d, rem=%d)", finger_id, group_id, remaining);
  // A HIDL Return that carries a transport error aborts the process if it is destroyed unchecked,
  // so isOk must be called even where, as here, a failure is only logged.
  if (!client->onEnrollResult(self->device_id(), finger_id, group_id, remaining).isOk()) {
    HIDL_LOGE("failed to invoke fingerprint onEnrollResult callback");
  }
}

void ridgel_hidl::on_acquired(void* context, int32_t code) {
  ridgel_hidl* self = Self(context);
  const sp<V2_1::IBiometricsFingerprintClientCallback> client = self->Client();
  if (client == nullptr) {
    HIDL_LOGE("failed to invoke fingerprint callback");
    return;
  }
  // Code 5 gives info 5 and vendor 0; code 1003 gives ACQUIRED_VENDOR and vendor 3. Code 1000 also
  // has vendor 0, so only the info value tells it from a standard code.
  const int32_t info = code < kVendorBase ? code : static_cast<int32_t>(V2_1::FingerprintAcquiredInfo::ACQUIRED_VENDOR);
  const int32_t vendor = code >= kVendorBase ? code - kVendorBase : 0;
  HIDL_LOGD("onAcquired(code=%d, vendor=%d)", info, vendor);
  // The cast yields null when the client does not implement 2.2, and withDefault gives null when
  // the query itself fails; both cases fall back to the 2.1 method.
  const sp<V2_2::IBiometricsFingerprintClientCallback> client22 =
      V2_2::IBiometricsFingerprintClientCallback::castFrom(client).withDefault(nullptr);
  const bool ok = client22 != nullptr
                      ? client22->onAcquired_2_2(self->device_id(), static_cast<V2_2::FingerprintAcquiredInfo>(info),
                                                 vendor).isOk()
                      : client->onAcquired(self->device_id(), static_cast<V2_1::FingerprintAcquiredInfo>(info),
                                           vendor).isOk();
  if (!ok) HIDL_LOGE("failed to invoke fingerprint onAcquired callback");
}

void ridgel_hidl::on_authenticated(void* context, uint32_t finger_id, uint32_t group_id, const uint8_t* token,
                                   uint32_t length) {
  ridgel_hidl* self = Self(context);
  const sp<V2_1::IBiometricsFingerprintClientCallback> client = self->Client();
  if (client == nullptr) {
    HIDL_LOGE("failed to invoke fingerprint callback");
    return;
  }
  // A null or zero-length token reaches the client as an empty vector. Otherwise the bytes are
  // copied, so the core's buffer is not needed after this function returns.
  std::vector<uint8_t> bytes;
  if (token != nullptr && length > 0) bytes.assign(token, token + length);
  HIDL_LOGD("onAuthenticated(fid=%d, gid=%d)", finger_id, group_id);
  if (!client->onAuthenticated(self->device_id(), finger_id, group_id, hidl_vec<uint8_t>(bytes)).isOk()) {
    HIDL_LOGE("failed to invoke fingerprint onAuthenticated callback");
  }
}

void ridgel_hidl::on_error(void* context, int32_t code) {
  ridgel_hidl* self = Self(context);
  // tryGetService does not wait for the service to appear, so a missing stats service cannot hold
  // up the client's error; it only skips the report.
  sp<IStats> stats = IStats::tryGetService("default");
  if (stats == nullptr) HIDL_LOGE("Unable to get stats service");
  HardwareFailed::HardwareErrorCode failure = HardwareFailed::HardwareErrorCode::UNKNOWN;
  bool hardware = true;
  switch (code) {
    case RIDGEL_HAL_ERROR_HARDWARE: failure = HardwareFailed::HardwareErrorCode::UNKNOWN; break;
    case RIDGEL_HAL_ERROR_SENSOR_BROKEN: failure = HardwareFailed::HardwareErrorCode::FINGERPRINT_SENSOR_BROKEN; break;
    case RIDGEL_HAL_ERROR_DEAD_PIXELS:
      failure = HardwareFailed::HardwareErrorCode::FINGERPRINT_TOO_MANY_DEAD_PIXELS;
      break;
    default: hardware = false; break;
  }
  // Runs before the client lookup, so a hardware failure is reported even when no client is
  // registered. The three hardware codes then all reach the client as ERROR_HW_UNAVAILABLE, and
  // only the stats record keeps them apart.
  if (hardware) {
    if (stats != nullptr) {
      HardwareFailed record;
      record.hardwareType = HardwareFailed::HardwareType::FINGERPRINT;
      record.hardwareLocation = 0;
      record.errorCode = failure;
      // The report's status is not looked at: a failed report changes nothing for the client.
      stats->reportHardwareFailed(record).isOk();
    }
    code = static_cast<int32_t>(V2_1::FingerprintError::ERROR_HW_UNAVAILABLE);
  }
  stats = nullptr;
  const sp<V2_1::IBiometricsFingerprintClientCallback> client = self->Client();
  if (client == nullptr) {
    HIDL_LOGE("failed to invoke fingerprint callback");
    return;
  }
  // Uses the possibly rewritten code, so hardware failures go out with vendor 0. A code of 1007
  // becomes ERROR_VENDOR with vendor 7.
  const int32_t error = code < kVendorBase ? code : static_cast<int32_t>(V2_1::FingerprintError::ERROR_VENDOR);
  const int32_t vendor = code >= kVendorBase ? code - kVendorBase : 0;
  HIDL_LOGD("onError(error=%d, vendor=%d)", code, vendor);
  if (!client->onError(self->device_id(), static_cast<V2_1::FingerprintError>(error), vendor).isOk()) {
    HIDL_LOGE("failed to invoke fingerprint onError callback");
  }
}

void ridgel_hidl::on_removed(void* context, uint32_t finger_id, uint32_t group_id, uint32_t remaining) {
  ridgel_hidl* self = Self(context);
  const sp<V2_1::IBiometricsFingerprintClientCallback> client = self->Client();
  if (client == nullptr) {
    HIDL_LOGE("failed to invoke fingerprint callback");
    return;
  }
  HIDL_LOGD("onRemoved(fid=%d, gid=%d, rem=%d)", finger_id, group_id, remaining);
  if (!client->onRemoved(self->device_id(), finger_id, group_id, remaining).isOk()) {
    HIDL_LOGE("failed to invoke fingerprint onRemoved callback");
  }
}

void ridgel_hidl::on_enumerate(void* context, uint32_t finger_id, uint32_t group_id, uint32_t remaining) {
  ridgel_hidl* self = Self(context);
  const sp<V2_1::IBiometricsFingerprintClientCallback> client = self->Client();
  if (client == nullptr) {
    HIDL_LOGE("failed to invoke fingerprint callback");
    return;
  }
  HIDL_LOGD("onEnumerate(fid=%d, gid=%d, rem=%d)", finger_id, group_id, remaining);
  if (!client->onEnumerate(self->device_id(), finger_id, group_id, remaining).isOk()) {
    HIDL_LOGE("failed to invoke fingerprint onEnumerate callback");
  }
}

// Signals. The handlers only post to a semaphore (async-signal-safe); the signal thread does the work
// that takes locks or logs.

namespace {

// Not an owning pointer: a published service must outlive its use by the signal thread.
std::atomic<ridgel_hidl*> g_service{nullptr};
sem_t g_signal_semaphore;
std::atomic<bool> g_dump_requested{false};
std::atomic<bool> g_reload_requested{false};

// Runs for the life of the process. Requests are flags rather than a queue: if two SIGHUPs arrive
// before the thread wakes, the first pass clears the flag and dumps once, and the second pass
// finds nothing to do.
void SignalThread() {
  for (;;) {
    // A signal handled on this thread can interrupt the wait with EINTR, which is not a post, so
    // the wait is repeated.
    while (sem_wait(&g_signal_semaphore) != 0 && errno == EINTR) {
    }
    if (g_reload_requested.exchange(false)) {
      HIDL_LOGE("Catch reload signal");
      // SIGKILL cannot be caught, so no destructors or exit handlers run, and a dump requested at
      // the same time is lost because reload is tested first.
      kill(getpid(), SIGKILL);
    }
    if (g_dump_requested.exchange(false)) {
      ridgel_hidl* service = g_service.load();
      if (service != nullptr) service->dumpState();
    }
  }
}

}  // namespace

void ridgel_hidl_publish(ridgel_hidl* service) { g_service.store(service); }

// Does nothing until a service is published. The flag is set before the post so that the thread
// woken by it sees the request.
void sig_handler(int) {
  if (g_service.load() == nullptr) return;
  g_dump_requested.store(true);
  sem_post(&g_signal_semaphore);
}

// Unlike the SIGHUP handler, this one needs no published service, so SIGINT also works during
// startup once the handlers are installed.
void reload_handler(int) {
  g_reload_requested.store(true);
  sem_post(&g_signal_semaphore);
}

void ridgel_hidl_install_signal_handlers() {
  // The function-local static makes the semaphore and thread start once, even with concurrent
  // calls; repeated calls only set the handlers again. The semaphore must be initialised before
  // the thread waits on it and before a handler can post to it, so this block comes before both
  // sigaction calls.
  static const bool started = [] {
    sem_init(&g_signal_semaphore, 0, 0);
    std::thread(&SignalThread).detach();
    return true;
  }();
  (void)started;
  struct sigaction hup = {};
  hup.sa_handler = &sig_handler;
  sigemptyset(&hup.sa_mask);
  if (sigaction(SIGHUP, &hup, nullptr) != 0) HIDL_LOGE("Can't catch SIGHUP");
  struct sigaction reload = {};
  reload.sa_handler = &reload_handler;
  sigemptyset(&reload.sa_mask);
  if (sigaction(SIGINT, &reload, nullptr) != 0) HIDL_LOGE("Failed to catch SIGINT\n");
}
