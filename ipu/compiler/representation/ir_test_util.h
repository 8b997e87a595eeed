// Test helpers of the IR: exact fatal-message expectations.
#ifndef IPU_COMPILER_REPRESENTATION_IR_TEST_UTIL_H_
#define IPU_COMPILER_REPRESENTATION_IR_TEST_UTIL_H_

#include <string>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"

namespace ir_testing {

// `text` escaped for a death-test regular expression, without anchors.
inline std::string Escaped(const std::string& text) {
  const std::string exact = base_testing::ExactRegex(text);
  return exact.substr(1, exact.size() - 2);
}

// The output of a process that dies with a fatal message `text` logged from source file `file`
// (base name), at any line; only start-up lines may come before it.
inline std::string FatalRegex(const std::string& file, const std::string& text) {
  const std::string line = Escaped(file + ":") + "[0-9]+" + Escaped(" " + text + "\n");
  return "(^|\n)" + Escaped("[android 7 native] ") + line + Escaped("native : ") + line +
         Escaped("[android 7 native] terminating.\n") + "$";
}

// Installs the Android log capture and the death-test style these tests rely on.
class FatalTextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    base_testing::InstallAndroidLogCapture();
  }
};

}  // namespace ir_testing

#define EXPECT_FATAL(statement, file, text) \
  EXPECT_EXIT(statement, ::testing::KilledBySignal(SIGABRT), ::ir_testing::FatalRegex(file, text))

#endif  // IPU_COMPILER_REPRESENTATION_IR_TEST_UTIL_H_
