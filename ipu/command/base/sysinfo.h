// Process services of the command processor's base library: "/proc" paths and the per-task maps
// reader, the memory-map writer and the signal-feature tests.
#ifndef IPU_COMMAND_BASE_SYSINFO_H_
#define IPU_COMMAND_BASE_SYSINFO_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ipu/command/base/logging.h"

// Fixed settings (no flag names; tests change them).
extern std::string FLAGS_procfs_prefix;     // "": put in front of "/proc" paths
extern bool FLAGS_full_memory_map;          // off: only executable mappings with a path are written
extern std::string FLAGS_signal_features;   // "failure,profiling,rtselectserver,stackdump"
extern bool FLAGS_signal_handling;          // off: the master switch of the signal features
extern bool FLAGS_failure_signal_handler;   // on

// Formats `spec` (a path under "/proc" with two %d) with `pid` twice into `buf`; pid 0 stands for
// the own process. The procfs prefix goes in front when it is set and `spec` begins with "/proc".
// A result that does not fit is fatal.
void FormatProcPath(const char* spec, pid_t pid, char* buf, int buf_size);

// Reads "/proc/<tid>/task/<tid>/maps" line by line (tid 0: the own process). A file that cannot be
// opened gives no lines; lines that do not parse are skipped.
class ProcMapsReader {
 public:
  static constexpr size_t kBufferSize = 5120;

  // `buffer`, when given, must hold kBufferSize bytes and outlive the reader.
  explicit ProcMapsReader(pid_t tid = 0, char* buffer = nullptr);
  ~ProcMapsReader();
  ProcMapsReader(const ProcMapsReader&) = delete;
  ProcMapsReader& operator=(const ProcMapsReader&) = delete;

  // The next mapping; false at the end. `flags` and `filename` point into the reader's buffer and
  // stay valid until the next call. `dev` combines the device numbers as the kernel's dev_t does.
  bool Next(uint64_t* start, uint64_t* end, char** flags, uint64_t* offset, int64_t* inode,
            char** filename, uint64_t* dev);
  bool IsOpen() const { return fd_ >= 0; }

 private:
  bool Refill();

  int fd_ = -1;
  char* buffer_;
  bool own_buffer_;
  char* text_begin_;
  char* text_end_;
  bool at_eof_ = false;
  bool skipping_long_line_ = false;
  char flags_[5];
};

// Writes "--- Memory map: ---" and one line per mapping of the own process (see sysinfo.cc).
void WriteMemoryMap(base_logging::LineWriter writer, void* arg);

// True when the feature (or, in the feature list, the signal's number) is on and `signal` has
// neither a handler nor "ignore" installed. With the master switch off only "hup" and "pipe" can
// answer true.
bool SignalFeatureEnabled(const char* name, int signal);
// SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV and SIGTERM while the failure-signal switch is
// on.
bool IsFailureSignal(int signal);
// The master switch is on, the feature list is not empty and the failure-signal switch is on.
bool FailureHandlingEnabled();

#endif  // IPU_COMMAND_BASE_SYSINFO_H_
