/*
 * Carries a log statement from construction to output: the constructor captures errno, time and
 * source position, streamed text gathers in a string, and the destructor calls Flush, which writes
 * to the Android log, standard error and the registered sinks. A FATAL message aborts only after
 * that. Sinks live in one registry with two locks, and a thread-local flag keeps a message logged
 * by a sink from entering the dispatch again. A static object hooks Abseil's raw and internal
 * logging into this code.
 */
#include "base/logging.h"

#include <android/log.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/log_severity.h"
#include "absl/debugging/stacktrace.h"
#include "absl/debugging/symbolize.h"
#include "absl/synchronization/mutex.h"

namespace base_logging {
namespace {

constexpr char kLogTag[] = "native";

// Returns a pointer into `path`, not a copy: "base/logging.cc" gives "logging.cc".
const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The sink list: read in shared mode by every message, written by Add/RemoveLogListener.
struct SinkRegistry {
  absl::Mutex list_lock;
  // Makes Deliver calls run one at a time across threads, which list_lock cannot do because
  // senders hold it in shared mode.
  absl::Mutex send_lock;
  std::vector<LogListener*> sinks;
};

SinkRegistry& Sinks() {
  // Deliberately not deleted, so messages logged while static objects are destroyed still find a
  // registry.
  static SinkRegistry* registry = new SinkRegistry;
  return *registry;
}

// True while this thread is calling sinks. Without it, a message logged inside Deliver would try
// to take the send_lock its own thread holds.
thread_local bool inside_sink_dispatch = false;

// Verbosity matters only for INFO: -1 and 0 map to INFO, 1 to DEBUG, 2 and above to VERBOSE.
int AndroidPriority(int severity, int verbosity) {
  switch (severity) {
    case INFO:
      if (verbosity <= 0) return ANDROID_LOG_INFO;
      return verbosity == 1 ? ANDROID_LOG_DEBUG : ANDROID_LOG_VERBOSE;
    case WARNING:
      return ANDROID_LOG_WARN;
    case ERROR:
      return ANDROID_LOG_ERROR;
    default:
      return ANDROID_LOG_FATAL;
  }
}

}  // namespace

// Keeps the bare pointer, so the listener must stay alive until it is removed. Must not be called
// from a sink, whose thread already holds list_lock in shared mode.
void AddLogListener(LogListener* listener) {
  absl::MutexLock lock(&Sinks().list_lock);
  Sinks().sinks.push_back(listener);
}

// The exclusive lock waits for running dispatches to end, so once this returns no message is using
// the listener. Drops every entry for it; an unknown listener changes nothing.
void RemoveLogListener(LogListener* listener) {
  absl::MutexLock lock(&Sinks().list_lock);
  auto& sinks = Sinks().sinks;
  sinks.erase(std::remove(sinks.begin(), sinks.end(), listener), sinks.end());
}

// saved_errno_ is the first member, so errno is read before the allocation and time calls can
// change it. `file` is kept as a pointer and must outlive the message.
LogMessage::LogMessage(const char* file, int line, int severity)
    : saved_errno_(errno), data_(new LogRecord), stream_buffer_(&text_), stream_(&stream_buffer_) {
  gettimeofday(&data_->timestamp, nullptr);
  data_->full_path = file;
  data_->base_name = BaseName(file);
  data_->line = line;
  data_->severity = NormalizeSeverity(severity);
  time_t seconds = data_->timestamp.tv_sec;
  localtime_r(&seconds, &data_->local_time);
  data_->verbosity = -1;
  stream_.setf(std::ios_base::showbase);
}

LogMessage::LogMessage(const char* file, int line, int severity,
                       std::vector<std::string>* destination)
    : LogMessage(file, line, severity) {
  destination_list_ = destination;
}

LogMessage::LogMessage(const char* file, int line, int severity, std::string* destination)
    : LogMessage(file, line, severity) {
  destination_string_ = destination;
}

// errno is restored last, since writing and freeing may change it; a log statement thus leaves the
// caller's errno as it was.
LogMessage::~LogMessage() {
  Flush();
  if (data_->severity == FATAL) abort();
  delete data_;
  errno = saved_errno_;
}

void LogMessage::SetVerbosity(int n) { data_->verbosity = std::max(0, n); }

// The flag makes a second call do nothing, so an explicit Flush before destruction does not write
// the line twice.
void LogMessage::Flush() {
  if (flushed_) return;
  flushed_ = true;
  if (append_errno_) {
    stream_ << ": " << StrError(saved_errno_) << " [" << saved_errno_ << "]";
  }
  if (destination_list_ != nullptr) {
    // Returns before the record's text is set, so neither the logs nor the sinks see this message.
    destination_list_->push_back(text_);
    return;
  }
  if (destination_string_ != nullptr) *destination_string_ = text_;

  // A view into text_, valid only while this message lives; a sink that keeps the text must copy
  // it.
  data_->text = text_;
  std::string line;
  line.reserve(text_.size() + 64);
  line.append(data_->base_name).append(":").append(std::to_string(data_->line)).append(" ");
  line.append(text_).append("\n");

  __android_log_write(AndroidPriority(data_->severity, data_->verbosity), kLogTag, line.c_str());
  std::string err_line = std::string(kLogTag) + " : " + line;
  fwrite(err_line.data(), 1, err_line.size(), stderr);
  if (data_->severity == FATAL) {
    __android_log_write(ANDROID_LOG_FATAL, kLogTag, "terminating.\n");
  }

  if (!inside_sink_dispatch) {
    inside_sink_dispatch = true;
    SinkRegistry& registry = Sinks();
    // Held in shared mode through both loops, so no sink can be removed between Deliver and
    // WaitUntilDelivered.
    registry.list_lock.ReaderLock();
    if (!registry.sinks.empty()) {
      registry.send_lock.Lock();
      for (LogListener* sink : registry.sinks) sink->Deliver(*data_);
      registry.send_lock.Unlock();
      // Waits after send_lock is released, so a slow sink does not hold up deliveries from other
      // threads.
      for (LogListener* sink : registry.sinks) sink->WaitUntilDelivered();
    }
    registry.list_lock.ReaderUnlock();
    inside_sink_dispatch = false;
  }
}

LogMessageFatal::LogMessageFatal(const char* file, int line) : LogMessage(file, line, FATAL) {}

LogMessageFatal::LogMessageFatal(const char* file, int line, const std::string* failure)
    : LogMessage(file, line, FATAL) {
  stream() << "Check failed: " << *failure << " ";
}

// Must flush here itself: abort ends the process before the base destructor would run.
LogMessageFatal::~LogMessageFatal() {
  Flush();
  abort();
}

void LogInternalMessage(int severity, const char* file, int line, const std::string& message) {
  LogMessage(file, line, NormalizeSeverity(severity)).stream() << message;
}

void DebugWriteToStderr(const char* data, void*) {
  const int saved_errno = errno;
  size_t length = strlen(data);
  // A write may take only part of the data: of 100 bytes with 60 written, the next round sends 40.
  // An error or a zero result ends the loop.
  while (length > 0) {
    const ssize_t written = syscall(SYS_write, 2, data, length);
    if (written <= 0) break;
    data += written;
    length -= static_cast<size_t>(written);
  }
  errno = saved_errno;
}

void DumpStackTrace(int skip_count, void (*writer)(const char*, void*), void* arg) {
  constexpr int kMaxFrames = 32;
  void* frames[kMaxFrames];
  // The extra 1 leaves out the frame of DumpStackTrace itself.
  const int depth = absl::GetStackTrace(frames, kMaxFrames, skip_count + 1);
  for (int i = 0; i < depth; ++i) {
    char symbol[1024];
    const char* name = "(unknown)";
    void* pc = frames[i];
    // A frame holds the return address, which may lie past the end of the caller when the call was
    // its last instruction. Looking up one byte earlier finds the calling function; the exact
    // address is the fallback.
    if (absl::Symbolize(static_cast<char*>(pc) - 1, symbol, sizeof(symbol)) ||
        absl::Symbolize(pc, symbol, sizeof(symbol))) {
      name = symbol;
    }
    char line[1024];
    snprintf(line, sizeof(line), "%s@ %*p  %s\n", "    ", 18, pc, name);
    writer(line, arg);
  }
}

int FormatRawLogPrefix(char severity_letter, const struct timeval& now, unsigned thread_id,
                       const char* file, int line, char** buf, int* size) {
  const char* base = file;
  for (const char* p = file; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  // No log time zone is installed: no broken-down time, the seconds field counts epoch seconds.
  const int n = snprintf(*buf, static_cast<size_t>(std::max(*size, 0)),
                         "%c%02d%02d %02d:%02d:%02d.%06ld %7u %s:%d] RAW: ", severity_letter, 0, 0, 0,
                         0, static_cast<int>(now.tv_sec), static_cast<long>(now.tv_usec), thread_id,
                         base, line);
  if (n >= 0 && n <= *size) {
    *buf += n;
    *size -= n;
  }
  return n;
}

namespace {

bool RawLogPrefixHook(absl::LogSeverity severity, const char* file, int line, char** buf,
                      int* size) {
  const int level = static_cast<int>(severity);
  const char* name = LogSeverityName(level);
  struct timeval now;
  gettimeofday(&now, nullptr);
  FormatRawLogPrefix(name[0], now, static_cast<unsigned>(syscall(SYS_gettid)), file, line, buf,
                     size);
  // True tells Abseil to go on and print the message.
  return true;
}

void RawLogAbortHook(const char*, int, const char*, const char*, const char*) {
  // Skips this hook's own frame too, so the trace starts at its caller.
  DumpStackTrace(1, DebugWriteToStderr, nullptr);
  abort();
}

void InternalLogFunction(absl::LogSeverity severity, const char* file, int line,
                         const std::string& message) {
  LogInternalMessage(static_cast<int>(severity), file, line, message);
}

// Plugs Abseil's raw and internal messages into the same channels, before main.
struct InstallHooks {
  InstallHooks() {
    absl::raw_logging_internal::RegisterInternalLogFunction(InternalLogFunction);
    absl::raw_logging_internal::RegisterLogFilterAndPrefixHook(RawLogPrefixHook);
    absl::raw_logging_internal::RegisterAbortHook(RawLogAbortHook);
  }
};
const InstallHooks install_hooks;

}  // namespace
}  // namespace base_logging
