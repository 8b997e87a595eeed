/*
 * Runs one server process for callers of the manager interface and reports its life to the
 * callback given at its start. A start forks and executes the program, records its pid in child_
 * and leaves a detached thread to wait for its end. That thread clears child_ before it reports
 * the end, while the stop, suspend, standby and resume calls send signals to the pid found there.
 * The mutex guards child_, and system properties can refuse a call or change the start report.
 */
#include "platform/nn_manager/nn_manager_service.h"

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/properties/properties.h"

namespace nn_manager {
namespace {

using ::android::hardware::Return;
constexpr char kTag[] = "nn_managerd";
// These are negated Linux errno values: ENODEV, EBUSY and EINVAL.
constexpr int32_t kNoDevice = -19;
constexpr int32_t kBusy = -16;
constexpr int32_t kInvalid = -22;

void PublishChild(pid_t pid) { property_set("vendor.nn_manager.child_pid", std::to_string(pid).c_str()); }

// The child: its own process group is not needed; the server runs with the manager's environment.
pid_t SpawnServer(const std::string& path) {
  // The pipe tells the parent whether execv worked. A successful exec closes the child's
  // close-on-exec end, so the parent reads end of file; a failed one sends errno first.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    close(ready[0]);
    close(ready[1]);
    return -1;
  }
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    execv(path.c_str(), argv);
    const int error = errno;
    (void)!write(ready[1], &error, sizeof(error));
    // Unlike exit, _exit skips the exit handlers and stdio buffers inherited from the manager.
    _exit(127);
  }
  // While the parent held its own write end open, the read below would never see end of file.
  close(ready[1]);
  int error = 0;
  ssize_t got;
  do {
    got = read(ready[0], &error, sizeof(error));
  } while (got < 0 && errno == EINTR);
  close(ready[0]);
  if (got > 0) {  // the program could not be executed
    waitpid(pid, nullptr, 0);
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Could not execute %s: %s", path.c_str(), strerror(error));
    return -1;
  }
  return pid;
}

}  // namespace

// The property holds method:result, so "suspend:-16" makes suspend answer -16 and leaves other
// methods alone. Comparing the lengths first rules out a mere prefix.
bool RefusedResult(const char* method, int32_t* result) {
  char value[PROPERTY_VALUE_MAX] = {};
  property_get("vendor.nn_manager.refuse", value, "");
  const char* colon = strchr(value, ':');
  if (colon == nullptr || static_cast<size_t>(colon - value) != strlen(method) ||
      strncmp(value, method, strlen(method)) != 0) {
    return false;
  }
  *result = static_cast<int32_t>(strtol(colon + 1, nullptr, 10));
  return true;
}

Return<int32_t> NnManagerService::startService(int32_t service, const ::android::sp<IServiceStatusCallback>& callback) {
  int32_t refused;
  if (RefusedResult("startService", &refused)) return refused;
  if (service != kNnServerService || callback == nullptr) return kInvalid;
  std::lock_guard<std::mutex> lock(mutex_);
  // A stopped server still counts as running until Watch has reaped it, so a start right after a
  // stop can answer busy.
  if (child_ > 0) return kBusy;
  const pid_t pid = SpawnServer(netrund_path_);
  if (pid < 0) return kNoDevice;
  child_ = pid;
  PublishChild(pid);
  std::thread(&NnManagerService::Watch, this, pid, callback).detach();
  return 0;
}

void NnManagerService::Watch(pid_t pid, ::android::sp<IServiceStatusCallback> callback) {
  char report[PROPERTY_VALUE_MAX] = {};
  property_get("vendor.nn_manager.start_report", report, "");
  // "omit" drops the start report, "250" delays it by 250 ms, and an unset property gives 0, hence
  // no delay.
  if (strcmp(report, "omit") != 0) {
    const long delay_ms = strtol(report, nullptr, 10);
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    callback->onServiceStart();
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    // The lock ends before onServiceEnd, and child_ is already 0, so a new start is possible by
    // the time the callback hears of the end.
    std::lock_guard<std::mutex> lock(mutex_);
    if (child_ == pid) {
      child_ = 0;
      PublishChild(0);
    }
  }
  // Exit code 9 and death by signal 9 both report 9.
  const int32_t code = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
  __android_log_print(ANDROID_LOG_INFO, kTag, "netrund %d ended, code %d", static_cast<int>(pid), code);
  callback->onServiceEnd(code);
}

int32_t NnManagerService::Signal(int32_t service, int signal) {
  if (service != kNnServerService) return kInvalid;
  std::lock_guard<std::mutex> lock(mutex_);
  if (child_ <= 0) return kNoDevice;
  if (kill(child_, signal) != 0) return -errno;
  // A stopped server takes its termination once continued.
  if (signal == SIGTERM) kill(child_, SIGCONT);
  return 0;
}

Return<int32_t> NnManagerService::stopService(int32_t service) {
  int32_t refused;
  if (RefusedResult("stopService", &refused)) return refused;
  return Signal(service, SIGTERM);
}

Return<int32_t> NnManagerService::suspend(int32_t service) {
  int32_t refused;
  if (RefusedResult("suspend", &refused)) return refused;
  return Signal(service, SIGSTOP);
}

Return<int32_t> NnManagerService::standby(int32_t service) {
  int32_t refused;
  if (RefusedResult("standby", &refused)) return refused;
  return Signal(service, SIGSTOP);
}

Return<int32_t> NnManagerService::resume(int32_t service) {
  int32_t refused;
  if (RefusedResult("resume", &refused)) return refused;
  return Signal(service, SIGCONT);
}

// Open: no caller is authorised, and the file and firmware requests are refused (-22).
Return<int32_t> NnManagerService::pushFile(int32_t, const ::android::hardware::hidl_vec<FileTransferRequest>&) {
  return kInvalid;
}
Return<int32_t> NnManagerService::deletePath(int32_t, const ::android::hardware::hidl_string&) { return kInvalid; }
Return<int32_t> NnManagerService::updateFirmware(const FirmwareUpdateRequest&) { return kInvalid; }
Return<int32_t> NnManagerService::useDynamicService(int32_t) { return kInvalid; }

Return<int32_t> NnManagerService::getThermalCondition() {
  int32_t refused;
  if (RefusedResult("getThermalCondition", &refused)) return refused;
  return property_get_int32("vendor.nn_manager.thermal", 0);
}

}  // namespace nn_manager
