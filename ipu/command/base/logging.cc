// The command processor's logging: base/logging.h with a timestamped standard-error prefix, a
// minimum level, per-severity counters and the fatal path with its stack trace.
#include "ipu/command/base/logging.h"

#include <android/log.h>
#include <execinfo.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "absl/base/const_init.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/log_severity.h"
#include "absl/debugging/symbolize.h"
#include "absl/synchronization/mutex.h"

namespace base_logging {

bool FLAGS_logtostderr = true;
bool FLAGS_alsologtostderr = false;
// Matters only when both switches above are false; otherwise each message that passes the minimum
// level goes to standard error.
int32_t FLAGS_stderrthreshold = ERROR;
bool FLAGS_symbolize_stacktrace = true;
// When false, a FATAL message is not recorded as the first one and prints no stack trace, but the
// destructor still aborts.
bool FLAGS_log_fatal_handling = true;

namespace {

constexpr char kLogTag[] = "native";
constexpr int kMaxStackFrames = 32;
constexpr size_t kFirstFatalTextLimit = 510;

// The minimum log level as set, and its cached copy that every message reads.
int32_t FLAGS_minloglevel = 0;
std::atomic<int> cached_min_log_level{0};

std::atomic<bool> process_exiting{false};
std::atomic<bool> process_aborting{false};
std::atomic<bool> fatal_seen{false};
// Room for 510 characters of text, a newline and the terminating null. Being static it starts
// zeroed, so FirstFatalMessage returns an empty string until a fatal message is sent.
char first_fatal_message[kFirstFatalTextLimit + 2];

// Constant-initialised like the other mutexes here, so messages logged by static constructors in
// other files can lock it.
ABSL_CONST_INIT absl::Mutex counters_mutex(absl::kConstInit);
int64_t message_counts[NUM_SEVERITIES];
int64_t stderr_byte_counts[NUM_SEVERITIES];

ABSL_CONST_INIT absl::Mutex sinks_mutex(absl::kConstInit);
// Lets one thread at a time deliver. It is taken while sinks_mutex is held for reading, so the
// order is sinks_mutex first.
ABSL_CONST_INIT absl::Mutex sinks_send_mutex(absl::kConstInit);
std::vector<LogListener*>& Sinks() {
  static auto* sinks = new std::vector<LogListener*>;
  return *sinks;
}

std::atomic<void (*)(LineWriter, void*)> extra_stack_trace_hook{nullptr};

// Set while this thread sends a message, so that a message logged by a sink is not sent again.
thread_local bool inside_send = false;

// What one message carries beyond the shared record.
struct MessageData : LogRecord {
  // True for the one message that wins fatal_seen; only that one fills first_fatal_message.
  bool first_fatal = false;
};

const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

unsigned ThreadId() { return static_cast<unsigned>(syscall(SYS_gettid)); }

// Writes all of `data` to descriptor 2; errno is kept.
void WriteToStderr(const char* data, size_t length) {
  const int saved_errno = errno;
  while (length > 0) {
    const ssize_t written = write(STDERR_FILENO, data, length);
    // A write interrupted by a signal is repeated. Other errors give up on the rest of the text,
    // since there is nowhere to report them.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    data += written;
    length -= static_cast<size_t>(written);
  }
  errno = saved_errno;
}

int AndroidPriority(int severity, int verbosity) {
  switch (severity) {
    case WARNING:
      return ANDROID_LOG_WARN;
    case ERROR:
      return ANDROID_LOG_ERROR;
    case FATAL:
      return ANDROID_LOG_FATAL;
    default:
      // Verbosity is -1 unless SetVerbosity was called. So -1 and 0 map to INFO, 1 to DEBUG, and 2
      // or more to VERBOSE.
      if (verbosity >= 2) return ANDROID_LOG_VERBOSE;
      return verbosity == 1 ? ANDROID_LOG_DEBUG : ANDROID_LOG_INFO;
  }
}

void SendToSinks(const LogRecord& record) {
  // Held for reading until the last listener has finished waiting. RemoveLogListener therefore
  // blocks until no delivery is using the listener, after which its owner may destroy it. A
  // listener must not add or remove listeners from within Deliver or WaitUntilDelivered, as that
  // would wait for this very lock.
  absl::ReaderMutexLock list_lock(&sinks_mutex);
  const std::vector<LogListener*>& sinks = Sinks();
  if (sinks.empty()) return;
  {
    absl::MutexLock send_lock(&sinks_send_mutex);
    for (LogListener* sink : sinks) sink->Deliver(record);
  }
  // Done after the send lock is released, so a slow listener does not keep other threads from
  // delivering.
  for (LogListener* sink : sinks) sink->WaitUntilDelivered();
}

[[noreturn]] void SendFatal(const MessageData& data) {
  // Stored before the listeners run, so they can already read it through FirstFatalMessage.
  if (data.first_fatal) {
    const size_t length = std::min(data.text.size(), kFirstFatalTextLimit);
    memcpy(first_fatal_message, data.text.data(), length);
    first_fatal_message[length] = '\n';
    first_fatal_message[length + 1] = '\0';
  }
  SendToSinks(data);
  static const char kHeader[] = "*** Check failure stack trace: ***\n";
  WriteToStderr(kHeader, sizeof(kHeader) - 1);
  // The 2 leaves out SendFatal and Flush. WriteStackTrace adds 1 for itself and GetStackFrames
  // another 1, so 4 frames are dropped in all, provided none of these calls was inlined.
  WriteStackTrace(2, DebugWriteToStderr, nullptr);
  inside_send = false;
  // Set before abort so that a SIGABRT handler already sees IsProcessAborting return true.
  process_aborting.store(true);
  abort();
}

}  // namespace

int MinLogLevel() { return cached_min_log_level.load(std::memory_order_relaxed); }

void SetMinLogLevel(int level) {
  FLAGS_minloglevel = level;
  cached_min_log_level.store(FLAGS_minloglevel, std::memory_order_relaxed);
}

LogCounts GetLogCounts(int severity) {
  LogCounts counts;
  // A severity out of range returns the counts as default-constructed, without indexing the
  // arrays.
  if (severity < 0 || severity >= NUM_SEVERITIES) return counts;
  absl::MutexLock lock(&counters_mutex);
  counts.messages = message_counts[severity];
  counts.stderr_bytes = stderr_byte_counts[severity];
  return counts;
}

bool IsProcessExiting() { return process_exiting.load(); }
void SetProcessExiting() { process_exiting.store(true); }
bool IsProcessAborting() { return process_aborting.load(); }
const char* FirstFatalMessage() { return first_fatal_message; }

void AddLogListener(LogListener* listener) {
  absl::MutexLock lock(&sinks_mutex);
  Sinks().push_back(listener);
}

void RemoveLogListener(LogListener* listener) {
  absl::MutexLock lock(&sinks_mutex);
  auto& sinks = Sinks();
  // Removes every entry of this listener if it was added more than once, and does nothing if it
  // was never added.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), listener), sinks.end());
}

// The caller's errno is saved at construction. Flush can append it to the text, and the destructor
// restores it, so logging does not disturb the caller's error handling.
LogMessage::LogMessage(const char* file, int line, int severity)
    : saved_errno_(errno), data_(new MessageData), stream_buffer_(&text_), stream_(&stream_buffer_) {
  MessageData* data = static_cast<MessageData*>(data_);
  gettimeofday(&data->timestamp, nullptr);
  data->full_path = file;
  data->base_name = BaseName(file);
  data->line = line;
  data->severity = NormalizeSeverity(severity);
  const time_t seconds = data->timestamp.tv_sec;
  localtime_r(&seconds, &data->local_time);
  data->verbosity = -1;
  stream_.setf(std::ios_base::boolalpha | std::ios_base::showbase);
  if (data->severity == FATAL && FLAGS_log_fatal_handling) {
    // Happens when the message is created, so IsProcessExiting is already true while the text is
    // still being streamed.
    SetProcessExiting();
    // The exchange returns the old value, so of several threads failing together exactly one sees
    // false and becomes the first.
    data->first_fatal = !fatal_seen.exchange(true);
  }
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

LogMessage::~LogMessage() {
  Flush();
  // Reached by fatal messages that Flush did not end itself: those below the minimum level, those
  // sent to a destination list, those logged from inside a listener, and those with fatal handling
  // switched off.
  if (data_->severity == FATAL) abort();
  delete static_cast<MessageData*>(data_);
  errno = saved_errno_;
}

void LogMessage::SetVerbosity(int n) { data_->verbosity = std::max(0, n); }

void LogMessage::Flush() {
  if (flushed_) return;
  flushed_ = true;
  MessageData& data = *static_cast<MessageData*>(data_);
  // A dropped message reaches no destination and is not counted. A FATAL one still ends the
  // process in the destructor.
  if (data.severity < MinLogLevel()) return;
  if (append_errno_) {
    stream_ << ": " << StrError(saved_errno_) << " [" << saved_errno_ << "]";
  }
  // A list takes the message in place of the log: no Android log, standard error, listeners or
  // counters. A destination string only receives a copy, and logging goes on as usual.
  if (destination_list_ != nullptr) {
    destination_list_->push_back(text_);
    return;
  }
  if (destination_string_ != nullptr) *destination_string_ = text_;
  data.text = text_;

  std::string android_line;
  android_line.reserve(text_.size() + 32);
  android_line.append(data.base_name).append(":").append(std::to_string(data.line)).append(" ");
  android_line.append(text_).append("\n");
  __android_log_write(AndroidPriority(data.severity, data.verbosity), kLogTag,
                      android_line.c_str());
  if (data.severity == FATAL) __android_log_write(ANDROID_LOG_FATAL, kLogTag, "terminating.\n");

  size_t stderr_bytes = 0;
  if (FLAGS_logtostderr || FLAGS_alsologtostderr || data.severity >= FLAGS_stderrthreshold) {
    char prefix[128];
    const struct tm& t = data.local_time;
    // tm_mon counts from 0, so 2 prints as "03". The thread ID is padded to 7 places, and snprintf
    // cuts the prefix to 127 characters if the file name is very long.
    snprintf(prefix, sizeof(prefix), "%c%02d%02d %02d:%02d:%02d.%06ld %7u %s:%d] ",
             LogSeverityName(data.severity)[0], t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
             t.tm_sec, static_cast<long>(data.timestamp.tv_usec), ThreadId(), data.base_name,
             data.line);
    std::string line = prefix;
    line.append(text_).append("\n");
    WriteToStderr(line.data(), line.size());
    stderr_bytes = line.size();
  }

  // This message was logged by a listener while the same thread was delivering another one.
  // Delivering it as well could recurse without end and would wait for sinks_send_mutex, which
  // this thread may already hold. Its bare text goes to standard error instead, and it is not
  // counted.
  if (inside_send) {
    const std::string bare = text_ + "\n";
    WriteToStderr(bare.data(), bare.size());
    return;
  }
  inside_send = true;
  // SendFatal does not return, so messages that take this path never reach the counters below.
  if (data.severity == FATAL && FLAGS_log_fatal_handling) SendFatal(data);
  SendToSinks(data);
  inside_send = false;
  absl::MutexLock lock(&counters_mutex);
  message_counts[data.severity] += 1;
  stderr_byte_counts[data.severity] += static_cast<int64_t>(stderr_bytes);
}

LogMessageFatal::LogMessageFatal(const char* file, int line) : LogMessage(file, line, FATAL) {}

LogMessageFatal::LogMessageFatal(const char* file, int line, const std::string* failure)
    : LogMessage(file, line, FATAL) {
  stream() << "Check failed: " << *failure << " ";
  // Takes ownership of the failure text, which must come from new. The space after it separates it
  // from whatever the caller streams next.
  delete failure;
}

LogMessageFatal::~LogMessageFatal() {
  Flush();
  abort();
}

void LogInternalMessage(int severity, const char* file, int line, const std::string& message) {
  // The temporary is destroyed at the end of this statement, which sends the message. With FATAL
  // the call does not return.
  LogMessage(file, line, NormalizeSeverity(severity)).stream() << message;
}

void DebugWriteToStderr(const char* data, void*) { WriteToStderr(data, strlen(data)); }

namespace {

void WriteFrameLine(const char* indent, void* pc, LineWriter writer, void* arg) {
  char line[1100];
  if (FLAGS_symbolize_stacktrace) {
    char symbol[1024];
    const char* name = "(unknown)";
    // A return address points past its call. If the call is the last instruction of a function,
    // the address already belongs to the next one, so pc - 1 is looked up first. pc itself is
    // tried second, for an address that is the very start of a function.
    if (absl::Symbolize(static_cast<char*>(pc) - 1, symbol, sizeof(symbol)) ||
        absl::Symbolize(pc, symbol, sizeof(symbol))) {
      name = symbol;
    }
    // Width 18 fits "0x" and 16 hexadecimal digits, so 64-bit addresses line up.
    snprintf(line, sizeof(line), "%s@ %*p  %s\n", indent, 18, pc, name);
  } else {
    snprintf(line, sizeof(line), "%s@ %*p\n", indent, 18, pc);
  }
  writer(line, arg);
}

void CallExtraStackTraceHook(LineWriter writer, void* arg) {
  // Loaded once, so the null check and the call use the same pointer even if another thread
  // replaces the hook in between.
  auto hook = extra_stack_trace_hook.load();
  if (hook != nullptr) hook(writer, arg);
}

}  // namespace

int GetStackFrames(void** frames, int max_depth, int skip_count) {
  constexpr int kMaxWalk = 128;
  void* walk[kMaxWalk];
  // One more than asked, to leave out this function's own frame. With skip_count 0 and max_depth
  // 32, skip is 1 and 33 frames are walked.
  const int skip = std::min(std::max(skip_count, 0) + 1, kMaxWalk);
  const int found = backtrace(walk, std::min(kMaxWalk, skip + max_depth));
  // Ends at 0 when the stack has fewer frames than are to be skipped. Only the first `depth`
  // entries of `frames` are written.
  const int depth = std::max(0, std::min(found - skip, max_depth));
  for (int i = 0; i < depth; ++i) frames[i] = walk[skip + i];
  return depth;
}

void WriteStackTrace(int skip_count, LineWriter writer, void* arg) {
  void* frames[kMaxStackFrames];
  const int depth = GetStackFrames(frames, kMaxStackFrames, skip_count + 1);
  for (int i = 0; i < depth; ++i) WriteFrameLine("    ", frames[i], writer, arg);
  CallExtraStackTraceHook(writer, arg);
}

void WriteStackTraceWithPc(void* pc, void* const* frames, int depth, LineWriter writer,
                           void* arg) {
  WriteFrameLine("PC: ", pc, writer, arg);
  for (int i = 0; i < depth; ++i) WriteFrameLine("    ", frames[i], writer, arg);
  CallExtraStackTraceHook(writer, arg);
}

void SetExtraStackTraceHook(void (*hook)(LineWriter writer, void* arg)) {
  extra_stack_trace_hook.store(hook);
}

void DumpStackTrace(int skip_count, void (*writer)(const char*, void*), void* arg) {
  // One more for this function's own frame, so that skip_count counts from the caller.
  WriteStackTrace(skip_count + 1, writer, arg);
}

int FormatRawLogPrefix(char severity_letter, const struct timeval& now, unsigned thread_id,
                       const char* file, int line, char** buf, int* size) {
  const char* base = file;
  for (const char* p = file; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  struct tm t;
  const time_t seconds = now.tv_sec;
  localtime_r(&seconds, &t);
  const int n = snprintf(*buf, static_cast<size_t>(std::max(*size, 0)),
                         "%c%02d%02d %02d:%02d:%02d.%06ld %7u %s:%d] RAW: ", severity_letter,
                         t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                         static_cast<long>(now.tv_usec), thread_id, base, line);
  // snprintf returns the length the whole prefix needs. If that is more than the buffer holds,
  // buffer and size stay as they were, and the caller can tell from the returned length.
  if (n >= 0 && n <= *size) {
    *buf += n;
    *size -= n;
  }
  return n;
}

namespace {

bool RawLogPrefixHook(absl::LogSeverity severity, const char* file, int line, char** buf,
                      int* size) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  FormatRawLogPrefix(LogSeverityName(static_cast<int>(severity))[0], now, ThreadId(), file, line,
                     buf, size);
  // True tells Abseil to print the message. The minimum log level is not consulted here, so it
  // does not filter raw messages.
  return true;
}

void RawLogAbortHook(const char*, int, const char*, const char*, const char*) {
  // Skips this hook's frame, so the trace begins in Abseil's raw logging code that called it.
  WriteStackTrace(1, DebugWriteToStderr, nullptr);
  abort();
}

void InternalLogFunction(absl::LogSeverity severity, const char* file, int line,
                         const std::string& message) {
  LogInternalMessage(static_cast<int>(severity), file, line, message);
}

// Abseil's internal and raw messages join this logging before main. The first stack walk loads
// the unwinder, which must not happen for the first time on a failing path.
struct InstallHooks {
  InstallHooks() {
    void* frame;
    // One frame is enough, as only the loading matters and the result is not used.
    backtrace(&frame, 1);
    absl::raw_logging_internal::RegisterInternalLogFunction(InternalLogFunction);
    absl::raw_logging_internal::RegisterLogFilterAndPrefixHook(RawLogPrefixHook);
    absl::raw_logging_internal::RegisterAbortHook(RawLogAbortHook);
  }
};
const InstallHooks install_hooks;

}  // namespace
}  // namespace base_logging
