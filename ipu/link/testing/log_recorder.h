// Test support: records the text of every log line written while it lives.
#ifndef IPU_LINK_TESTING_LOG_RECORDER_H_
#define IPU_LINK_TESTING_LOG_RECORDER_H_

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"

namespace oskel_testing {

// Keeps a copy of each log line delivered during its lifetime, so a test can check the log after
// the code it exercises has run. The constructor and destructor add and remove it as a listener,
// Deliver appends, and the queries compare whole texts, not parts. One mutex guards the list, as
// lines may come from other threads. Clear separates the cases of one test.
class LogRecorder : public base_logging::LogListener {
 public:
  struct Line {
    int severity;
    int verbosity;
    std::string text;
  };

  LogRecorder() { base_logging::AddLogListener(this); }
  ~LogRecorder() override { base_logging::RemoveLogListener(this); }

  void Deliver(const base_logging::LogRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copies the text, so the stored line does not depend on the record after this call.
    lines_.push_back({record.severity, record.verbosity, std::string(record.text)});
  }
  // Nothing is queued: Deliver has stored the line when it returns.
  void WaitUntilDelivered() override {}

  // How many lines of `severity` had exactly `text`.
  int Count(int severity, const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& line) {
      return line.severity == severity && line.text == text;
    }));
  }
  // Count takes the lock, so none is taken here.
  bool Has(int severity, const std::string& text) const { return Count(severity, text) > 0; }
  // A verbose line of `level` with exactly `text`.
  bool HasVerbose(int level, const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const Line& line) {
      return line.verbosity == level && line.text == text;
    });
  }
  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace oskel_testing

#endif  // IPU_LINK_TESTING_LOG_RECORDER_H_
