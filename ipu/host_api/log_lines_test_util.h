// Test support: the captured log lines of one priority, as the host API wrote them.
#ifndef IPU_HOST_API_LOG_LINES_TEST_UTIL_H_
#define IPU_HOST_API_LOG_LINES_TEST_UTIL_H_

#include <string>
#include <vector>

#include "base/testing/log_capture.h"

namespace host_api_testing {

constexpr int kLogInfo = 4, kLogWarning = 5, kLogError = 6;

// Takes the captured entries and keeps the texts of `priority`, without their "file:line " lead and
// line end; with `source` given, only the lines of that file ("name.cc").
inline std::vector<std::string> TakeLogLines(int priority, const std::string& source = "") {
  std::vector<std::string> lines;
  for (const auto& entry : base_testing::TakeAndroidLog()) {
    if (entry.priority != priority) continue;
    if (!source.empty() && entry.text.compare(0, source.size() + 1, source + ":") != 0) continue;
    std::string text = entry.text.substr(entry.text.find(' ') + 1);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  return lines;
}

}  // namespace host_api_testing

#endif  // IPU_HOST_API_LOG_LINES_TEST_UTIL_H_
