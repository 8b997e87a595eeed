#include "base/testing/log_capture.h"

#include <android/log.h>
#include <stdio.h>

#include <mutex>
#include <ostream>

namespace base_testing {
namespace {

std::mutex capture_mutex;
std::vector<AndroidLogEntry>& Captured() {
  static auto* entries = new std::vector<AndroidLogEntry>;
  return *entries;
}

void CaptureLogger(const struct __android_logger_data* data, const char* message) {
  {
    std::lock_guard<std::mutex> lock(capture_mutex);
    Captured().push_back({data->priority, data->tag ? data->tag : "", message});
  }
  fprintf(stderr, "[android %d %s] %s", data->priority, data->tag ? data->tag : "", message);
}

}  // namespace

void InstallAndroidLogCapture() {
  __android_log_set_logger(CaptureLogger);
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

std::vector<AndroidLogEntry> TakeAndroidLog() {
  std::lock_guard<std::mutex> lock(capture_mutex);
  std::vector<AndroidLogEntry> result;
  result.swap(Captured());
  return result;
}

std::string ExactRegex(const std::string& text) {
  std::string out = "^";
  for (char c : text) {
    if (std::string("\\.^$|()[]{}*+?").find(c) != std::string::npos) out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('$');
  return out;
}

std::string ExactRegexAfterStartUpLines(const std::string& text) {
  return "(^|\n)" + ExactRegex(text).substr(1);
}

}  // namespace base_testing
