/*
 * Forks a daemon on a fresh run directory that parent and child find through one environment
 * variable, then polls until it answers. Stopping ends the process before the variable and
 * directory go.
 */
#include "platform/trusted_app/testing/trusted_appd_process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/trusted_app/remote.h"
#include "platform/trusted_app/secure_world.h"

#include "platform/temp_folder.h"
namespace platform {
namespace trusted_app {

TrustedAppdProcess::~TrustedAppdProcess() {
  if (pid_ > 0) Stop();
}

bool TrustedAppdProcess::Start(const std::string& path) {
  std::string dir_template_path = platform_testing::TempPath("ta-test-XXXXXX");
  char* dir_template = dir_template_path.data();
  if (mkdtemp(dir_template) == nullptr) return false;
  run_dir_ = dir_template;
  // Must precede fork, since the child inherits the environment as it is then.
  setenv(kTrustedAppRunDirVariable, run_dir_.c_str(), 1);
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    execl(path.c_str(), "trusted_appd", nullptr);
    _exit(127);
  }
  for (int i = 0; i < 500; ++i) {
    if (RemoteSessionCount() >= 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child stays recorded in pid_, so Stop or the destructor still ends it.
  return false;
}

int TrustedAppdProcess::Stop() {
  int status = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  unsetenv(kTrustedAppRunDirVariable);
  if (!run_dir_.empty()) rmdir(run_dir_.c_str());
  run_dir_.clear();
  return status;
}

}  // namespace trusted_app
}  // namespace platform
