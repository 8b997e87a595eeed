// Helpers shared by the fuzz targets.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz_support {

// A new folder under $TMPDIR (or /tmp) whose name starts with `name`, removed with its contents when
// the process exits normally; aborts when none can be made. One per process.
inline std::string MakeTempFolder(const std::string& name) {
  static std::string folder;
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + ".XXXXXX";
  if (!folder.empty() || mkdtemp(pattern.data()) == nullptr) abort();
  folder = pattern;
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  return folder;
}

}  // namespace fuzz_support

#endif  // FUZZ_FUZZ_SUPPORT_H_
