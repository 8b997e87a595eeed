// Test support: captures what the white-balance code logs through the host's log callback.
#ifndef CAMERA_STATS_AWB_AWB_TEST_LOG_H_
#define CAMERA_STATS_AWB_AWB_TEST_LOG_H_

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "camera/stats/awb/awb_log.h"

namespace awb_testing {

struct AwbLogLine {
  std::string function;
  uint32_t group;
  uint32_t level;
  std::string text;
  bool operator==(const AwbLogLine& o) const {
    return function == o.function && group == o.group && level == o.level && text == o.text;
  }
};

inline std::vector<AwbLogLine>& CapturedAwbLog() {
  static std::vector<AwbLogLine> lines;
  return lines;
}

inline void CaptureAwbLog(const char*, int, const char* function, uint32_t group, uint32_t level,
                          const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  CapturedAwbLog().push_back({function, group, level, text});
}

// Installs the capture as the host's log callback and clears what was captured.
inline void InstallAwbLogCapture() {
  g_awbLogFunction = CaptureAwbLog;
  CapturedAwbLog().clear();
}

inline std::vector<AwbLogLine> TakeAwbLog() {
  std::vector<AwbLogLine> lines;
  lines.swap(CapturedAwbLog());
  return lines;
}

// The texts of what was captured, clearing it.
inline std::vector<std::string> TakeAwbLogTexts() {
  std::vector<std::string> texts;
  for (const AwbLogLine& l : TakeAwbLog()) texts.push_back(l.text);
  return texts;
}

// The number of error lines among `lines`.
inline int ErrorLines(const std::vector<AwbLogLine>& lines) {
  int n = 0;
  for (const AwbLogLine& l : lines) n += l.level == kAwbLogLevelError ? 1 : 0;
  return n;
}

// True when one of `lines` has the text `text` exactly.
inline bool Logged(const std::vector<AwbLogLine>& lines, const std::string& text) {
  for (const AwbLogLine& l : lines) {
    if (l.text == text) return true;
  }
  return false;
}

// True when one of `texts` is `text` exactly.
inline bool Logged(const std::vector<std::string>& texts, const std::string& text) {
  for (const std::string& t : texts) {
    if (t == text) return true;
  }
  return false;
}

}  // namespace awb_testing

#endif  // CAMERA_STATS_AWB_AWB_TEST_LOG_H_
