// Test support: one temporary folder per test process as the path root (VENDOR_PATH_ROOT, read once per
// process) with the property root in it (VENDOR_PROPERTY_ROOT = <root>/props), removed at exit.
#ifndef SENSORS_KELM_KELM_TEST_ROOT_H_
#define SENSORS_KELM_KELM_TEST_ROOT_H_

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/temp_folder.h"
namespace kelm_testing {

inline const std::string& TestRoot() {
  static std::string dir_path = platform_testing::TempPath("kelm-root-XXXXXX");
  static char* dir = dir_path.data();
  static const std::string root = [] {
    if (mkdtemp(dir) == nullptr) abort();
    setenv("VENDOR_PATH_ROOT", dir, 1);
    setenv("VENDOR_PROPERTY_ROOT", (std::string(dir) + "/props").c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
    return std::string(dir);
  }();
  return root;
}

}  // namespace kelm_testing

#endif  // SENSORS_KELM_KELM_TEST_ROOT_H_
