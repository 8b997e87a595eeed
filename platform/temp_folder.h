// Where tests and test tools put their temporary files: the folder a test run gives them.
#ifndef PLATFORM_TEMP_FOLDER_H_
#define PLATFORM_TEMP_FOLDER_H_

#include <cstdlib>
#include <string>

namespace platform_testing {

// $TEST_TMPDIR (the test run's own folder, removed when the run ends), else $TMPDIR, else /tmp.
inline std::string TempFolder() {
  for (const char* variable : {"TEST_TMPDIR", "TMPDIR"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "/tmp";
}

// `name` in TempFolder(): a file name, or a mkdtemp or mkstemp pattern ending in XXXXXX.
inline std::string TempPath(const std::string& name) { return TempFolder() + "/" + name; }

}  // namespace platform_testing

#endif  // PLATFORM_TEMP_FOLDER_H_
