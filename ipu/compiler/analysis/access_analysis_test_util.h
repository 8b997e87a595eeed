// Small kernels for the access-analysis tests: an input and an output buffer and 16 x 8 sheet
// accesses written in the program text form.
#ifndef IPU_COMPILER_ANALYSIS_ACCESS_ANALYSIS_TEST_UTIL_H_
#define IPU_COMPILER_ANALYSIS_ACCESS_ANALYSIS_TEST_UTIL_H_

#include <string>

namespace access_testing {

// Buffer 0 "__in" (read) and buffer 1 "__out" (written).
constexpr char kBuffers[] =
    ".buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

// A sheet access of `buffer` at (x, y), `width` by 8 pixels; `enable` is input 4.
inline std::string Sheet(const std::string& opcode, const std::string& result, int buffer, const std::string& x,
                         const std::string& y, const std::string& enable = "1", int width = 16) {
  return opcode + ".b16 " + result + " <- " + std::to_string(buffer) + ", " + x + ", " + y + ", 0, " + enable +
         ", 0, 0, 0, 0, 0, " + std::to_string(width) + ", 8;\n";
}

}  // namespace access_testing

#endif  // IPU_COMPILER_ANALYSIS_ACCESS_ANALYSIS_TEST_UTIL_H_
