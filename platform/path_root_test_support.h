// Tests that write files under the path root: the root is read once per process, so a test program
// points it at a folder of its own before anything reads it.
#ifndef PLATFORM_PATH_ROOT_TEST_SUPPORT_H_
#define PLATFORM_PATH_ROOT_TEST_SUPPORT_H_

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/temp_folder.h"
namespace platform_testing {

// Removes `folder` with its contents when the process that called this exits normally. Processes
// forked from it (death tests, children that exit) leave it alone: their parent still uses it.
inline void RemoveAtExit(const std::string& folder) {
  struct Remover {
    pid_t owner = getpid();
    std::vector<std::string> folders;
    ~Remover() {
      if (getpid() != owner) return;
      for (const std::string& folder : folders) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
      }
    }
  };
  static Remover remover;
  if (!folder.empty()) remover.folders.push_back(folder);
}

// The process's path root: VENDOR_PATH_ROOT when the environment sets it, else a fresh folder made
// from `pattern` (a mkdtemp pattern ending in XXXXXX), set as VENDOR_PATH_ROOT and removed when the
// process exits. Decided on the first call.
inline const std::string& ProcessPathRoot(const char* pattern) {
  static const std::string root = [pattern] {
    if (const char* set = getenv("VENDOR_PATH_ROOT")) return std::string(set);
    std::string folder = pattern;
    const char* made = mkdtemp(folder.data());
    if (made == nullptr) {
      const std::string fallback = TempFolder();
      setenv("VENDOR_PATH_ROOT", fallback.c_str(), 1);
      return fallback;
    }
    setenv("VENDOR_PATH_ROOT", made, 1);
    RemoveAtExit(made);
    return std::string(made);
  }();
  return root;
}

}  // namespace platform_testing

#endif  // PLATFORM_PATH_ROOT_TEST_SUPPORT_H_
