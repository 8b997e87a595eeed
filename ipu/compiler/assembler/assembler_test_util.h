// Test support of the assembler tests.
#ifndef IPU_COMPILER_ASSEMBLER_ASSEMBLER_TEST_UTIL_H_
#define IPU_COMPILER_ASSEMBLER_ASSEMBLER_TEST_UTIL_H_

#include <string>

namespace assembler_testing {

// A death-test pattern that matches `text` anywhere in the output: regex characters are escaped.
inline std::string Literal(const std::string& text) {
  std::string pattern;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

}  // namespace assembler_testing

#endif  // IPU_COMPILER_ASSEMBLER_ASSEMBLER_TEST_UTIL_H_
