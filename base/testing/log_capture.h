// Test support: captures what the logging module writes to the Android log.
#ifndef BASE_TESTING_LOG_CAPTURE_H_
#define BASE_TESTING_LOG_CAPTURE_H_

#include <functional>
#include <string>
#include <vector>

namespace base_testing {

struct AndroidLogEntry {
  int priority;
  std::string tag;
  std::string text;
  bool operator==(const AndroidLogEntry& o) const {
    return priority == o.priority && tag == o.tag && text == o.text;
  }
};

// Routes the Android log to a capture list. Every entry is also echoed to standard error as
// "[android <priority> <tag>] <text>", so that death tests see both outputs in their order.
void InstallAndroidLogCapture();
// Takes the entries captured so far and clears the list.
std::vector<AndroidLogEntry> TakeAndroidLog();
// Calls `observer` with every entry once it is captured, on the thread that logs it (so a test can
// hold that thread at a given line); null removes it. The observer may log itself but must not set
// another observer.
void SetAndroidLogObserver(std::function<void(const AndroidLogEntry&)> observer);

// Escapes `text` for a death-test regular expression that must match it exactly.
std::string ExactRegex(const std::string& text);
// The same, but whole lines written before `text` (such as the start-up lines a re-executed
// death-test child writes) are allowed.
std::string ExactRegexAfterStartUpLines(const std::string& text);

}  // namespace base_testing

#endif  // BASE_TESTING_LOG_CAPTURE_H_
