// Test support: runs `trusted_appd` as a child process on a run directory of its own, and points
// this process's client library at it.
#ifndef PLATFORM_TRUSTED_APP_TESTING_TRUSTED_APPD_PROCESS_H_
#define PLATFORM_TRUSTED_APP_TESTING_TRUSTED_APPD_PROCESS_H_

#include <sys/types.h>

#include <string>

namespace platform {
namespace trusted_app {

class TrustedAppdProcess {
 public:
  TrustedAppdProcess() = default;
  TrustedAppdProcess(const TrustedAppdProcess&) = delete;
  TrustedAppdProcess& operator=(const TrustedAppdProcess&) = delete;
  // Stops the daemon if it still runs.
  ~TrustedAppdProcess();

  // Makes a temporary run directory, sets VENDOR_TA_RUN_DIR to it, starts the program at `path`
  // and waits until it answers (at most 5 s). False when it does not.
  bool Start(const std::string& path);
  // Sends SIGTERM, waits for the exit and removes the run directory; returns the wait status.
  int Stop();

  pid_t pid() const { return pid_; }

 private:
  std::string run_dir_;
  pid_t pid_ = -1;
};

}  // namespace trusted_app
}  // namespace platform

#endif  // PLATFORM_TRUSTED_APP_TESTING_TRUSTED_APPD_PROCESS_H_
