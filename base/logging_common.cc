// Parts of logging and fatal checks that both base-library revisions share: severities, the
// message stream buffer, failed-comparison texts, the first-n limiter and error descriptions.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <sstream>
#include <string>

#include "base/logging.h"

namespace base_logging {

const char* LogSeverityName(int severity) {
  static const char* const kNames[NUM_SEVERITIES] = {"INFO", "WARNING", "ERROR", "FATAL"};
  return severity >= 0 && severity < NUM_SEVERITIES ? kNames[severity] : "UNKNOWN";
}

// For example, 7 becomes ERROR rather than FATAL, so an out-of-range value does not abort the
// process.
int NormalizeSeverity(int severity) {
  if (severity < 0) return INFO;
  if (severity > FATAL) return ERROR;
  return severity;
}

LogListener::~LogListener() = default;

// The buffer has no put area, so characters go straight into the string and nothing is left to
// sync before Flush reads it.
std::streamsize LogMessage::MessageStreamBuffer::xsputn(const char* s, std::streamsize n) {
  text_->append(s, static_cast<size_t>(n));
  return n;
}

LogMessage::MessageStreamBuffer::int_type LogMessage::MessageStreamBuffer::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) text_->push_back(traits_type::to_char_type(c));
  // Any value other than eof reports success and keeps the stream usable.
  return 1;
}

// Calls must follow the order ForVar1, ForVar2, NewString, as each adds its own punctuation: "a ==
// b" with 1 and 2 becomes "a == b (1 vs. 2)".
CheckOpMessageBuilder::CheckOpMessageBuilder(const char* exprtext) : stream_(new std::ostringstream) {
  *stream_ << exprtext << " (";
}

CheckOpMessageBuilder::~CheckOpMessageBuilder() { delete stream_; }

std::ostream* CheckOpMessageBuilder::ForVar2() {
  *stream_ << " vs. ";
  return stream_;
}

std::string* CheckOpMessageBuilder::NewString() {
  *stream_ << ")";
  // The caller owns the returned string.
  return new std::string(stream_->str());
}

namespace {
void PrintCharValue(std::ostream* os, char v) {
  // Goes through unsigned char so that a negative char prints as 128 to 255; a newline gives "char
  // value 10".
  const unsigned char u = static_cast<unsigned char>(v);
  if (u >= 32 && u <= 126) {
    (*os) << "'" << v << "'";
  } else {
    (*os) << "char value " << static_cast<unsigned>(u);
  }
}
}  // namespace

void MakeCheckOpValueString(std::ostream* os, const char& v) { PrintCharValue(os, v); }
void MakeCheckOpValueString(std::ostream* os, const signed char& v) {
  PrintCharValue(os, static_cast<char>(v));
}
void MakeCheckOpValueString(std::ostream* os, const unsigned char& v) {
  PrintCharValue(os, static_cast<char>(v));
}
void MakeCheckOpValueString(std::ostream* os, const std::nullptr_t&) { (*os) << "nullptr"; }

void CheckNotNullFailed(const char* file, int line, const char* exprtext) {
  // The temporary dies at the end of this statement, and its destructor aborts, which is why the
  // function does not return.
  LogMessageFatal(file, line).stream() << "Check failed: '" << exprtext << "' Must be non-null";
}

void CheckNotNullFailedNonNULL(const char* file, int line, const char* exprtext) {
  LogMessageFatal(file, line).stream() << "Check failed: '" << exprtext << "' Must be non NULL";
}

bool LogFirstN(std::atomic<int>* counter, int n) {
  int seen = counter->load(std::memory_order_relaxed);
  while (seen < n) {
    // A failed exchange reloads `seen`, so the limit is tested again. With n = 2, calls return
    // true, true, then false, and the counter stays at 2. Relaxed order is enough because the
    // counter guards no other data.
    if (counter->compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

std::string StrError(int errnum) {
  const int saved_errno = errno;
  char buffer[100];
  buffer[0] = '\0';
  // This form of strerror_r may return a fixed string and leave `buffer` unused, so the result is
  // read through `text`.
  const char* text = strerror_r(errnum, buffer, sizeof(buffer));
  std::string result;
  if (text == nullptr || text[0] == '\0') {
    snprintf(buffer, sizeof(buffer), "Unknown error %d", errnum);
    result = buffer;
  } else {
    result = text;
  }
  errno = saved_errno;
  return result;
}

}  // namespace base_logging
