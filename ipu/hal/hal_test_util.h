// Test support of the hardware setup and hardware abstraction tests: the log lines written since the
// last call, without their source positions.
#ifndef IPU_HAL_HAL_TEST_UTIL_H_
#define IPU_HAL_HAL_TEST_UTIL_H_

#include <ostream>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"

namespace ipu_hal_testing {

struct LogLine {
  int priority;      // Android priority: 4 INFO, 5 WARNING, 6 ERROR
  std::string file;  // base name of the source file
  std::string text;  // the message without "file:line " and the final newline

  bool operator==(const LogLine& o) const {
    return priority == o.priority && file == o.file && text == o.text;
  }
};

inline void PrintTo(const LogLine& line, std::ostream* os) {
  *os << "{" << line.priority << ", \"" << line.file << "\", \"" << line.text << "\"}";
}

inline std::vector<LogLine> TakeLog() {
  std::vector<LogLine> lines;
  for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
    std::string text = entry.text;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t colon = text.find(':');
    const size_t blank = text.find(' ');
    if (colon == std::string::npos || blank == std::string::npos || colon > blank) {
      lines.push_back({entry.priority, "", text});
    } else {
      lines.push_back({entry.priority, text.substr(0, colon), text.substr(blank + 1)});
    }
  }
  return lines;
}

}  // namespace ipu_hal_testing

#endif  // IPU_HAL_HAL_TEST_UTIL_H_
