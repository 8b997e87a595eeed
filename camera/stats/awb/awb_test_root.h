// Test support: a folder of the test process for the files and properties the white-balance code
// reads and writes. The path root is read once per process, so the folder is set up before anything
// reads it: VENDOR_PATH_ROOT (unless already set) and VENDOR_PROPERTY_ROOT point into it, and it is
// removed at exit.
#ifndef CAMERA_STATS_AWB_AWB_TEST_ROOT_H_
#define CAMERA_STATS_AWB_AWB_TEST_ROOT_H_

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/temp_folder.h"
namespace awb_testing {

// Makes the folder from `pattern` (ending in XXXXXX) and returns the path root in force.
inline std::string MakeTestRoot(std::string pattern) {
  const char* made = mkdtemp(pattern.data());
  const std::string dir = made != nullptr ? made : platform_testing::TempFolder();
  if (made != nullptr) {
    static std::string created;
    created = dir;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(created, ignored);
    });
  }
  if (std::getenv("VENDOR_PATH_ROOT") == nullptr) setenv("VENDOR_PATH_ROOT", dir.c_str(), 1);
  setenv("VENDOR_PROPERTY_ROOT", (dir + "/property").c_str(), 1);
  return std::string(std::getenv("VENDOR_PATH_ROOT"));
}

}  // namespace awb_testing

#endif  // CAMERA_STATS_AWB_AWB_TEST_ROOT_H_
