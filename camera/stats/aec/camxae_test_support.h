// Helpers shared by the exposure plug-in's tests.
#ifndef CAMERA_STATS_AEC_CAMXAE_TEST_SUPPORT_H_
#define CAMERA_STATS_AEC_CAMXAE_TEST_SUPPORT_H_

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>


#include "platform/temp_folder.h"
namespace aec_testing {

// The value of type T at byte `offset` of a host record.
template <typename T>
T At(const void* base, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof(T));
  return value;
}

// A fresh property folder for one test (VENDOR_PROPERTY_ROOT), removed with its contents at the end.
class ScopedPropertyRoot {
 public:
  ScopedPropertyRoot() {
    std::string folder_path = platform_testing::TempPath("aec_props_XXXXXX");
    char* folder = folder_path.data();
    if (mkdtemp(folder) != nullptr) folder_ = folder;
    if (!folder_.empty()) setenv("VENDOR_PROPERTY_ROOT", folder_.c_str(), 1);
  }
  ~ScopedPropertyRoot() {
    unsetenv("VENDOR_PROPERTY_ROOT");
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  ScopedPropertyRoot(const ScopedPropertyRoot&) = delete;
  ScopedPropertyRoot& operator=(const ScopedPropertyRoot&) = delete;
  bool ok() const { return !folder_.empty(); }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

}  // namespace aec_testing

#endif  // CAMERA_STATS_AEC_CAMXAE_TEST_SUPPORT_H_
