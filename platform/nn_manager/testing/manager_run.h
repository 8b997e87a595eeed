// Test support: nn_managerd as a child process in its own temporary folders (HIDL run directory,
// simulated link, property store), with the real netrund as its child.
#ifndef PLATFORM_NN_MANAGER_TESTING_MANAGER_RUN_H_
#define PLATFORM_NN_MANAGER_TESTING_MANAGER_RUN_H_

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/hidl/testing/echo_service.h"
#include "platform/nn_manager/manager_client.h"
#include "platform/oskelcomm/simulated_link.h"
#include "platform/properties/properties.h"

#include "platform/temp_folder.h"
namespace nn_manager_testing {

// The state letter of /proc/<pid>/stat ('T' when stopped).
inline char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// The parent process id from /proc/<pid>/stat, or 0 when the process is gone.
inline pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 4 >= line.size()) return 0;
  return static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
}

class ManagerRun {
 public:
  // Makes the folders, points this process at them, installs the simulated link, starts
  // `managerd_path` and waits (up to 20 s) until its service answers. False on failure.
  bool Start(const char* managerd_path) {
    std::string dir_path = platform_testing::TempPath("nn-manager-XXXXXX");
    char* dir = dir_path.data();
    if (mkdtemp(dir) == nullptr) return false;
    dir_ = dir;
    for (const char* sub : {"/hidl", "/link", "/props"}) {
      if (mkdir((dir_ + sub).c_str(), 0700) != 0) return false;
    }
    setenv("VENDOR_HIDL_RUN_DIR", (dir_ + "/hidl").c_str(), 1);
    setenv("OSKELCOMM_RUN_DIR", (dir_ + "/link").c_str(), 1);
    setenv("VENDOR_PROPERTY_ROOT", (dir_ + "/props").c_str(), 1);
    platform::oskelcomm::InstallSimulatedLink(dir_ + "/link");
    manager_pid_ = hidl_testing::SpawnProgram({managerd_path});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::android::OskelManager::ManagerClient::Create() == nullptr) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      usleep(10000);
    }
    return true;
  }
  // Ends nn_managerd and its child and removes the folders; the caller's manager clients are gone.
  bool Stop() {
    const pid_t child = Child();
    platform::oskelcomm::UninstallSimulatedLink();
    if (manager_pid_ > 0) {
      kill(manager_pid_, SIGKILL);
      waitpid(manager_pid_, nullptr, 0);
    }
    if (child > 0) kill(child, SIGKILL);
    for (const char* name : {"VENDOR_HIDL_RUN_DIR", "OSKELCOMM_RUN_DIR", "VENDOR_PROPERTY_ROOT"}) unsetenv(name);
    return dir_.empty() || system(("rm -rf " + dir_).c_str()) == 0;
  }
  // nn_managerd's process id (0 before Start), kept after Stop so callers can see it is gone.
  pid_t pid() const { return manager_pid_; }
  // The netrund that nn_managerd runs now, or 0.
  static pid_t Child() { return property_get_int32("vendor.nn_manager.child_pid", 0); }

 private:
  std::string dir_;
  pid_t manager_pid_ = 0;
};

}  // namespace nn_manager_testing

#endif  // PLATFORM_NN_MANAGER_TESTING_MANAGER_RUN_H_
