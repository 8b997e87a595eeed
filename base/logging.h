// Logging and fatal checks of the coprocessor programs.
//
// A statement builds one message in a LogMessage on the caller's stack; its destruction writes the
// finished line to the Android log (tag "native") and, in the same words, to standard error. A FATAL
// message aborts the process after it is written.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/vlog_is_on.h"

namespace base_logging {

typedef int LogSeverity;
constexpr LogSeverity INFO = 0;
constexpr LogSeverity WARNING = 1;
constexpr LogSeverity ERROR = 2;
constexpr LogSeverity FATAL = 3;
constexpr int NUM_SEVERITIES = 4;

// "INFO", "WARNING", "ERROR", "FATAL"; "UNKNOWN" for any other value.
const char* LogSeverityName(int severity);
// Negative values become INFO, values above FATAL become ERROR.
int NormalizeSeverity(int severity);

// What a message hands to the log sinks.
struct LogRecord {
  const char* full_path = nullptr;  // as the site passed it; not copied
  const char* base_name = nullptr;  // after the last '/', or the whole path
  int line = 0;
  int severity = INFO;
  struct timeval timestamp = {0, 0};  // wall-clock time at construction
  struct tm local_time = {};          // broken-down local time of the whole seconds
  std::string_view text;              // the finished text, set by Flush
  int verbosity = -1;                 // -1 for a message that is not verbose
};

// Receives every logged message in addition to the Android log and standard error.
class LogListener {
 public:
  virtual ~LogListener();
  virtual void Deliver(const LogRecord& record) = 0;
  virtual void WaitUntilDelivered() = 0;
};

// The process-wide sink list. Nothing in the system adds a sink; tests and tools may.
void AddLogListener(LogListener* listener);
void RemoveLogListener(LogListener* listener);

class LogMessage {
 public:
  LogMessage(const char* file, int line, int severity);
  // The finished text goes to `destination` and is not logged anywhere else.
  LogMessage(const char* file, int line, int severity, std::vector<std::string>* destination);
  // The finished text is also copied into `destination`; the message is still logged.
  LogMessage(const char* file, int line, int severity, std::string* destination);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  std::ostream& stream() { return stream_; }
  // Stores max(0, n) as the message's verbosity.
  void SetVerbosity(int n);
  // Makes Flush append the saved errno's description.
  void AppendErrno() { append_errno_ = true; }
  // Writes the message; called exactly once, by the destructor.
  void Flush();

  int saved_errno() const { return saved_errno_; }
  const LogRecord& record() const { return *data_; }

 protected:
  class MessageStreamBuffer : public std::streambuf {
   public:
    explicit MessageStreamBuffer(std::string* text) : text_(text) {}

   protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int_type overflow(int_type c) override;

   private:
    std::string* text_;
  };

 private:
  int saved_errno_;
  LogRecord* data_;
  std::string text_;
  MessageStreamBuffer stream_buffer_;
  std::ostream stream_;
  bool append_errno_ = false;
  std::vector<std::string>* destination_list_ = nullptr;
  std::string* destination_string_ = nullptr;
  bool flushed_ = false;
};

// A FATAL message whose destructor never returns.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  // Starts the text with "Check failed: ", the failure text and one blank.
  LogMessageFatal(const char* file, int line, const std::string* failure);
  [[noreturn]] ~LogMessageFatal();
};

// A verbose INFO message of level n.
class VerboseLogMessage : public LogMessage {
 public:
  VerboseLogMessage(const char* file, int line, int verbosity) : LogMessage(file, line, INFO) {
    SetVerbosity(verbosity);
  }
};

// Turns a statement's stream expression into void, so that the macros below can sit in ?: forms.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

// The text of a failed comparison: "<expr> (<v1> vs. <v2>)".
class CheckOpMessageBuilder {
 public:
  explicit CheckOpMessageBuilder(const char* exprtext);
  ~CheckOpMessageBuilder();
  CheckOpMessageBuilder(const CheckOpMessageBuilder&) = delete;
  CheckOpMessageBuilder& operator=(const CheckOpMessageBuilder&) = delete;
  std::ostream* ForVar1() { return stream_; }
  std::ostream* ForVar2();
  std::string* NewString();

 private:
  std::ostringstream* stream_;
};

template <typename T>
inline void MakeCheckOpValueString(std::ostream* os, const T& v) {
  (*os) << v;
}
void MakeCheckOpValueString(std::ostream* os, const char& v);
void MakeCheckOpValueString(std::ostream* os, const signed char& v);
void MakeCheckOpValueString(std::ostream* os, const unsigned char& v);
void MakeCheckOpValueString(std::ostream* os, const std::nullptr_t& v);

template <typename T1, typename T2>
std::string* BuildCheckOpText(const T1& v1, const T2& v2, const char* exprtext) {
  CheckOpMessageBuilder builder(exprtext);
  MakeCheckOpValueString(builder.ForVar1(), v1);
  MakeCheckOpValueString(builder.ForVar2(), v2);
  return builder.NewString();
}

#define BASE_LOGGING_DEFINE_CHECK_OP_IMPL(name, op)                                         \
  template <typename T1, typename T2>                                                       \
  inline std::string* name##Impl(const T1& v1, const T2& v2, const char* exprtext) {        \
    if (__builtin_expect(!!(v1 op v2), 1)) return nullptr;                                  \
    return BuildCheckOpText(v1, v2, exprtext);                                              \
  }
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_EQ, ==)
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_NE, !=)
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_LE, <=)
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_LT, <)
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_GE, >=)
BASE_LOGGING_DEFINE_CHECK_OP_IMPL(Check_GT, >)
#undef BASE_LOGGING_DEFINE_CHECK_OP_IMPL

// FATAL "Check failed: '<expr>' Must be non-null".
[[noreturn]] void CheckNotNullFailed(const char* file, int line, const char* exprtext);
// The hardware setup's twin: "Check failed: '<expr>' Must be non NULL".
[[noreturn]] void CheckNotNullFailedNonNULL(const char* file, int line, const char* exprtext);

template <typename T>
T CheckNotNull(const char* file, int line, const char* exprtext, T&& t) {
  if (__builtin_expect(t == nullptr, 0)) CheckNotNullFailed(file, line, exprtext);
  return std::forward<T>(t);
}
template <typename T>
T CheckNotNullNonNULL(const char* file, int line, const char* exprtext, T&& t) {
  if (__builtin_expect(t == nullptr, 0)) CheckNotNullFailedNonNULL(file, line, exprtext);
  return std::forward<T>(t);
}

// True the first n times a site's counter is offered; the counter is shared by threads.
bool LogFirstN(std::atomic<int>* counter, int n);

// The platform's description of an errno value; "Unknown error N" when there is none. Keeps errno.
std::string StrError(int errnum);

// Logs one message on behalf of a foreign caller (Abseil's internal messages).
void LogInternalMessage(int severity, const char* file, int line, const std::string& message);

// Writes one line per captured frame of the current thread through `writer`.
void DumpStackTrace(int skip_count, void (*writer)(const char*, void*), void* arg);
// The standard-error writer of DumpStackTrace: a raw write to descriptor 2 that keeps errno.
void DebugWriteToStderr(const char* data, void* arg);

// Writes the prefix of a raw message into *buf (format
// "%c%02d%02d %02d:%02d:%02d.%06ld %7u %s:%d] RAW: "); advances *buf and shrinks *size on success.
// Returns the snprintf result. No log time zone is installed, so the month, day, hour and minute
// print as 00 and the seconds field carries the whole seconds since the epoch.
int FormatRawLogPrefix(char severity_letter, const struct timeval& now, unsigned thread_id,
                       const char* file, int line, char** buf, int* size);

}  // namespace base_logging

#define BASE_LOG_INFO ::base_logging::LogMessage(__FILE__, __LINE__, ::base_logging::INFO)
#define BASE_LOG_WARNING ::base_logging::LogMessage(__FILE__, __LINE__, ::base_logging::WARNING)
#define BASE_LOG_ERROR ::base_logging::LogMessage(__FILE__, __LINE__, ::base_logging::ERROR)
#define BASE_LOG_FATAL ::base_logging::LogMessageFatal(__FILE__, __LINE__)

#define LOG(severity) BASE_LOG_##severity.stream()

#define LOG_IF(severity, condition) \
  !(condition) ? (void)0 : ::base_logging::LogMessageVoidify() & LOG(severity)

#define VLOG_IS_ON(verboselevel)                                                           \
  __extension__({                                                                          \
    static ::std::atomic<int32_t> base_vlog_site_word{::base_logging::kVlogSiteUnresolved}; \
    ::base_logging::VLogIsOn(&base_vlog_site_word, (verboselevel), __FILE__);              \
  })

#define VLOG(verboselevel)                                                                 \
  !VLOG_IS_ON(verboselevel)                                                                \
      ? (void)0                                                                            \
      : ::base_logging::LogMessageVoidify() &                                              \
            ::base_logging::VerboseLogMessage(__FILE__, __LINE__, (verboselevel)).stream()

#define LOG_FIRST_N(severity, n)                                                              \
  !__extension__({                                                                            \
    static ::std::atomic<int> base_log_first_n_counter{0};                                    \
    ::base_logging::LogFirstN(&base_log_first_n_counter, (n));                                \
  })                                                                                          \
      ? (void)0                                                                               \
      : ::base_logging::LogMessageVoidify() & LOG(severity)

#define CHECK(condition)                                                        \
  __builtin_expect(!!(condition), 1)                                            \
      ? (void)0                                                                 \
      : ::base_logging::LogMessageVoidify() &                                   \
            ::base_logging::LogMessageFatal(__FILE__, __LINE__).stream()        \
                << "Check failed: " #condition " "

#define CHECK_OP(name, op, val1, val2)                                                   \
  while (::std::string* base_check_op_result =                                           \
             ::base_logging::name##Impl((val1), (val2), #val1 " " #op " " #val2))        \
  ::base_logging::LogMessageFatal(__FILE__, __LINE__, base_check_op_result).stream()

#define CHECK_EQ(val1, val2) CHECK_OP(Check_EQ, ==, val1, val2)
#define CHECK_NE(val1, val2) CHECK_OP(Check_NE, !=, val1, val2)
#define CHECK_LE(val1, val2) CHECK_OP(Check_LE, <=, val1, val2)
#define CHECK_LT(val1, val2) CHECK_OP(Check_LT, <, val1, val2)
#define CHECK_GE(val1, val2) CHECK_OP(Check_GE, >=, val1, val2)
#define CHECK_GT(val1, val2) CHECK_OP(Check_GT, >, val1, val2)

#define CHECK_NOTNULL(val) ::base_logging::CheckNotNull(__FILE__, __LINE__, #val, (val))
#define CHECK_NOTNULL_NONNULL(val) \
  ::base_logging::CheckNotNullNonNULL(__FILE__, __LINE__, #val, (val))

#endif  // BASE_LOGGING_H_
