// Small kernels for the access-analysis tests: an input and an output buffer and 16 x 8 sheet
// accesses written in the program text form, in a raster scan of 64 x 64 pixels stepping 16 x 8.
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

// The y loop (counter sy) around the x loop (counter sx, start st4 = 0); `pre`, `kernel` and `post`
// go before, into and after the x loop. st4 is the x start, st6 the x counter after the loop.
inline std::string Nest(const std::string& pre, const std::string& kernel, const std::string& post) {
  return std::string(kBuffers) +
         "mov.b16 st1 <- 0;\n"
         "loop.b16 handle2, sy, null, null <- null, st1, 64, 8;\n"
         "mov.b16 st4 <- 0;\n" +
         pre +
         "loop.b16 handle5, sx, null, null <- null, st4, 64, 16;\n" + kernel +
         "endloop.b16 null, st6, null, null <- handle5, sx, 64, 16;\n" + post +
         "endloop.b16 null, st3, null, null <- handle2, sy, 64, 8;\n";
}

// Loads run one iteration ahead (pre-loop iteration 0, kernel iteration 1); stores one behind
// (kernel iteration -1, the last one after the loop).
inline std::string PipelinedNest() {
  return Nest(Sheet("ldsheet", "t20", 0, "st4", "sy"),
              "add.b16 st7 <- sx, 16;\n" + Sheet("ldsheet", "t21", 0, "st7", "sy") +
                  "add.b16 st8 <- sx, -16;\n" + Sheet("stsheet", "t22", 1, "st8", "sy"),
              "add.b16 st9 <- st6, -16;\n" + Sheet("stsheet", "t23", 1, "st9", "sy"));
}

// A kernel of the raster scan that reads `in` (and, with `neighbours`, the row blocks 8 above and
// below it) and writes `out`, each sheet at the kernel's own position.
inline std::string RowKernel(const std::string& in, const std::string& out, bool neighbours) {
  std::string body = Sheet("ldsheet", "t20", 0, "sx", "sy");
  if (neighbours) {
    body += "add.b16 st7 <- sy, -8;\n" + Sheet("ldsheet", "t21", 0, "sx", "st7") + "add.b16 st8 <- sy, 8;\n" +
            Sheet("ldsheet", "t22", 0, "sx", "st8");
  }
  body += Sheet("stsheet", "t23", 1, "sx", "sy");
  std::string text = Nest("", body, "");
  text.replace(text.find(".buffer __in "), 13, ".buffer " + in + " ");
  text.replace(text.find(".buffer __out "), 14, ".buffer " + out + " ");
  return text;
}

}  // namespace access_testing

#endif  // IPU_COMPILER_ANALYSIS_ACCESS_ANALYSIS_TEST_UTIL_H_
