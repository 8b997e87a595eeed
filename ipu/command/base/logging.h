// What the command processor's logging adds to base/logging.h.
//
// The command processor builds base/logging.h with its own implementation (logging.cc beside this
// header): every message goes to the Android log (tag "native") as "<file>:<line> <text>", and to
// standard error with the prefix
//
//   <severity letter><MMDD> <hh:mm:ss.uuuuuu> <thread id, 7 wide> <file>:<line>] <text>
//
// A message below the minimum log level is dropped; every sent message is counted per severity. A
// FATAL message marks the process as exiting, keeps the first fatal text of the process, prints
// "*** Check failure stack trace: ***" and the stack to standard error and aborts.
#ifndef IPU_COMMAND_BASE_LOGGING_H_
#define IPU_COMMAND_BASE_LOGGING_H_

#include <cstddef>
#include <cstdint>

#include "base/logging.h"

namespace base_logging {

// The library's fixed settings. They carry no flag names: nothing outside the process changes them
// and nothing inside changes them after start-up (tests do).
extern bool FLAGS_logtostderr;            // on from start-up: every flushed message goes to stderr
extern bool FLAGS_alsologtostderr;        // off: the second route to stderr
extern int32_t FLAGS_stderrthreshold;     // 2: messages of at least this severity go to stderr
extern bool FLAGS_symbolize_stacktrace;   // on: stack-trace lines carry the symbol name
extern bool FLAGS_log_fatal_handling;     // on: FATAL keeps its first text, dumps the stack, marks exit

// The minimum log level (0): messages of a lower severity are dropped when flushed.
int MinLogLevel();
void SetMinLogLevel(int level);

// Messages sent and bytes written to standard error, per severity (0 to 3).
struct LogCounts {
  int64_t messages = 0;
  int64_t stderr_bytes = 0;
};
LogCounts GetLogCounts(int severity);

// The process-exiting flag: set by every FATAL message and by the thread library's exit handler.
bool IsProcessExiting();
void SetProcessExiting();
// Set just before a FATAL message aborts the process.
bool IsProcessAborting();

// Up to 510 characters of the process's first FATAL text and a newline; empty until then.
const char* FirstFatalMessage();

// Receives one text line and the writer's argument.
using LineWriter = void (*)(const char* line, void* arg);

// Fills `frames` with up to `max_depth` return addresses of the calling thread, after skipping
// `skip_count` frames and this function's own; returns their number. Works without frame pointers.
int GetStackFrames(void** frames, int max_depth, int skip_count);

// Writes one line per frame of the calling thread (up to 32, after skipping `skip_count` frames and
// this function's own), indented by four blanks: "    @ <address, 18 wide>  <symbol>" or, without
// symbols, "    @ <address>". Then calls the extra stack-trace hook, when one is installed.
void WriteStackTrace(int skip_count, LineWriter writer, void* arg);
// The same for given frames, after a first line for `pc` indented by "PC: ".
void WriteStackTraceWithPc(void* pc, void* const* frames, int depth, LineWriter writer, void* arg);
// The process-wide extra stack-trace hook (none by default).
void SetExtraStackTraceHook(void (*hook)(LineWriter writer, void* arg));

}  // namespace base_logging

#endif  // IPU_COMMAND_BASE_LOGGING_H_
