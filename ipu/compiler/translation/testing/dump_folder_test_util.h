// Test support for the compiler's dump files: fresh folders under the test's temporary directory,
// removed with everything in them when the test program ends, and the sorted list of a folder's
// file names.
#ifndef IPU_COMPILER_TRANSLATION_TESTING_DUMP_FOLDER_TEST_UTIL_H_
#define IPU_COMPILER_TRANSLATION_TESTING_DUMP_FOLDER_TEST_UTIL_H_

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "gtest/gtest.h"

namespace translation {
namespace testing {

// The folders made by MakeDumpFolder; removed at exit.
struct MadeDumpFolders {
  std::vector<std::string> folders;
  ~MadeDumpFolders() {
    std::error_code error;
    for (const std::string& folder : folders) std::filesystem::remove_all(folder, error);
  }
};

inline MadeDumpFolders& DumpFolders() {
  static MadeDumpFolders folders;
  return folders;
}

// A fresh, empty folder; "" (and a test failure) when none can be made.
inline std::string MakeDumpFolder() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/compiler_dumps_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a folder from " << pattern;
    return "";
  }
  DumpFolders().folders.push_back(pattern);
  return pattern;
}

// The names of the entries of `folder`, sorted; empty for a folder that does not open.
inline std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testing
}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_TESTING_DUMP_FOLDER_TEST_UTIL_H_
