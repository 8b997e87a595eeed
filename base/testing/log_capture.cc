/*
 * Replaces the process's Android log writer with a function that stores each message in a list,
 * echoes it to standard error and hands it to an optional observer. One mutex guards both the list
 * and the observer. Two helpers turn literal text into regular expressions for matching the echoed
 * output.
 */
#include "base/testing/log_capture.h"

#include <android/log.h>
#include <stdio.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <utility>

namespace base_testing {
namespace {

std::mutex capture_mutex;
std::vector<AndroidLogEntry>& Captured() {
  // Allocated once and never freed, so a thread that logs during process exit does not touch a
  // destroyed vector.
  static auto* entries = new std::vector<AndroidLogEntry>;
  return *entries;
}

using Observer = std::function<void(const AndroidLogEntry&)>;
std::shared_ptr<Observer>& CurrentObserver() {
  static auto* observer = new std::shared_ptr<Observer>;
  return *observer;
}

void CaptureLogger(const struct __android_logger_data* data, const char* message) {
  AndroidLogEntry entry{data->priority, data->tag ? data->tag : "", message};
  std::shared_ptr<Observer> observer;
  {
    std::lock_guard<std::mutex> lock(capture_mutex);
    Captured().push_back(entry);
    // The copied pointer keeps this observer alive if another replaces it, and the call below runs
    // unlocked, so an observer that logs does not deadlock on the mutex.
    observer = CurrentObserver();
  }
  fprintf(stderr, "[android %d %s] %s", data->priority, data->tag ? data->tag : "", message);
  if (observer) (*observer)(entry);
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

void SetAndroidLogObserver(std::function<void(const AndroidLogEntry&)> observer) {
  std::lock_guard<std::mutex> lock(capture_mutex);
  CurrentObserver() = observer ? std::make_shared<Observer>(std::move(observer)) : nullptr;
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
  // The group already anchors the start, so substr(1) drops the leading ^: "ab" gives "(^|\n)ab$".
  return "(^|\n)" + ExactRegex(text).substr(1);
}

}  // namespace base_testing
