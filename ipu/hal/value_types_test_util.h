// Test support: the exact standard-error output of a fatal check in one of this folder's files.
#ifndef IPU_HAL_VALUE_TYPES_TEST_UTIL_H_
#define IPU_HAL_VALUE_TYPES_TEST_UTIL_H_

#include <string>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace ipu_hal_testing {

// Escapes text for a death-test regular expression (without anchors).
inline std::string Escaped(const std::string& text) {
  const std::string exact = base_testing::ExactRegex(text);
  return exact.substr(1, exact.size() - 2);
}

// The output of a process that dies on a fatal message `text` logged from source file `file`
// (base name), with the Android log captured: the Android entry, the standard-error line and the
// Android "terminating." entry, ending the output. Start-up lines may precede them.
inline std::string FatalRegex(const std::string& file, const std::string& text) {
  const std::string line = Escaped(file) + ":[0-9]+ " + Escaped(text) + "\n";
  return "(^|\n)\\[android 7 native\\] " + line + "native : " + line +
         "\\[android 7 native\\] terminating\\.\n$";
}

// Installs the Android log capture in every test process, death-test children included.
class CaptureEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    base_testing::InstallAndroidLogCapture();
  }
};

}  // namespace ipu_hal_testing

#define EXPECT_FATAL(statement, file, text) \
  EXPECT_DEATH(statement, ::ipu_hal_testing::FatalRegex(file, text))

#endif  // IPU_HAL_VALUE_TYPES_TEST_UTIL_H_
