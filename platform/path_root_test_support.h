// Tests that write files under the path root: the root is read once per process, so a test program
// points it at a folder of its own before anything reads it.
#ifndef PLATFORM_PATH_ROOT_TEST_SUPPORT_H_
#define PLATFORM_PATH_ROOT_TEST_SUPPORT_H_

#include <stdlib.h>

#include <string>

namespace platform_testing {

// The process's path root: VENDOR_PATH_ROOT when the environment sets it, else a fresh folder made
// from `pattern` (a mkdtemp pattern ending in XXXXXX) and set as VENDOR_PATH_ROOT. Decided on the
// first call.
inline const std::string& ProcessPathRoot(const char* pattern) {
  static const std::string root = [pattern] {
    if (const char* set = getenv("VENDOR_PATH_ROOT")) return std::string(set);
    std::string folder = pattern;
    const char* made = mkdtemp(folder.data());
    const std::string dir = made != nullptr ? made : "/tmp";
    setenv("VENDOR_PATH_ROOT", dir.c_str(), 1);
    return dir;
  }();
  return root;
}

}  // namespace platform_testing

#endif  // PLATFORM_PATH_ROOT_TEST_SUPPORT_H_
