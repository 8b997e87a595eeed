/*
 * Reads a process's memory map from procfs, prints it line by line, and decides from flags which
 * signals may be handled. A ProcMapsReader opens the maps file once; each Next call hands out one
 * parsed line and refills the buffer when no whole line is left in it. WriteMemoryMap drives such
 * a reader to its end. SignalFeatureEnabled also looks at the signal's current handler.
 */
#include "ipu/command/base/sysinfo.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/logging.h"
#include "platform/path_root.h"

std::string FLAGS_procfs_prefix;
bool FLAGS_full_memory_map = false;
std::string FLAGS_signal_features = "failure,profiling,rtselectserver,stackdump";
bool FLAGS_signal_handling = false;
bool FLAGS_failure_signal_handler = true;

// The pid is passed twice because a spec may hold two %d, as the maps path does. A path too long
// for the buffer fails the CHECK.
void FormatProcPath(const char* spec, pid_t pid, char* buf, int buf_size) {
  if (pid == 0) pid = getpid();
  if (FLAGS_procfs_prefix.empty() || strncmp(spec, "/proc", 5) != 0) {
    CHECK(snprintf(buf, buf_size, spec, pid, pid) < buf_size);
  } else {
    CHECK(snprintf(buf, buf_size, (FLAGS_procfs_prefix + spec).c_str(), pid, pid) < buf_size);
  }
}

// A failed open isn't reported here: fd_ stays negative, Refill returns false and the first Next
// ends the walk. A caller's buffer must hold kBufferSize bytes.
ProcMapsReader::ProcMapsReader(pid_t tid, char* buffer)
    : buffer_(buffer != nullptr ? buffer : new char[kBufferSize]),
      own_buffer_(buffer == nullptr),
      text_begin_(buffer_),
      text_end_(buffer_) {
  char path[256];
  FormatProcPath("/proc/%d/task/%d/maps", tid, path, sizeof(path));
  const std::string resolved = platform::PathUnderRoot(path);
  do {
    fd_ = open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
}

ProcMapsReader::~ProcMapsReader() {
  if (fd_ >= 0) {
    int result;
    do {
      result = close(fd_);
    } while (result < 0 && errno == EINTR);
  }
  if (own_buffer_) delete[] buffer_;
}

// Keeps the unread partial line at the start of the buffer and reads after it. At the end of the
// file the rest of the buffer is zeroed and a partial last line is closed with a newline. The last
// byte of the buffer stays free for that newline.
bool ProcMapsReader::Refill() {
  if (at_eof_ || fd_ < 0) return false;
  size_t kept = static_cast<size_t>(text_end_ - text_begin_);
  if (kept == kBufferSize - 1) {
    // One line fills the whole buffer: drop it up to its newline.
    skipping_long_line_ = true;
    // With nothing kept, the read below asks for at least one byte. A read of size 0 would return
    // 0 and look like the end of the file.
    kept = 0;
  }
  memmove(buffer_, text_begin_, kept);
  text_begin_ = buffer_;
  text_end_ = buffer_ + kept;
  ssize_t count;
  do {
    count = read(fd_, text_end_, static_cast<size_t>(buffer_ + kBufferSize - 1 - text_end_));
  } while (count < 0 && errno == EINTR);
  // A read error ends the walk like the end of the file. A closed partial line still returns true,
  // so Next can parse it.
  if (count <= 0) {
    at_eof_ = true;
    memset(text_end_, 0, static_cast<size_t>(buffer_ + kBufferSize - text_end_));
    if (text_end_ > text_begin_) *text_end_++ = '\n';
    return text_end_ > text_begin_;
  }
  text_end_ += count;
  return true;
}

bool ProcMapsReader::Next(uint64_t* start, uint64_t* end, char** flags, uint64_t* offset,
                          int64_t* inode, char** filename, uint64_t* dev) {
  while (true) {
    char* newline = static_cast<char*>(
        memchr(text_begin_, '\n', static_cast<size_t>(text_end_ - text_begin_)));
    if (newline == nullptr) {
      if (!Refill()) return false;
      continue;
    }
    *newline = '\0';
    char* line = text_begin_;
    text_begin_ = newline + 1;
    // This is the tail of an over-long line whose beginning was dropped, so it can't be parsed.
    if (skipping_long_line_) {
      skipping_long_line_ = false;
      continue;
    }
    unsigned long long line_start = 0, line_end = 0, line_offset = 0;
    unsigned major = 0, minor = 0;
    long long line_inode = 0;
    // sscanf doesn't count %n, so a full line gives 7. A mapping without a path is kept and gets
    // an empty filename.
    int path_position = -1;
    if (sscanf(line, "%llx-%llx %4s %llx %x:%x %lld %n", &line_start, &line_end, flags_,
               &line_offset, &major, &minor, &line_inode, &path_position) < 7 ||
        path_position < 0) {
      continue;
    }
    if (start != nullptr) *start = line_start;
    if (end != nullptr) *end = line_end;
    if (flags != nullptr) *flags = flags_;
    if (offset != nullptr) *offset = line_offset;
    if (inode != nullptr) *inode = line_inode;
    // Points into the buffer, as flags points to a member, so both last only until the next call.
    if (filename != nullptr) *filename = line + path_position;
    if (dev != nullptr) {
      // Packs the numbers like Linux's makedev: 08:101 in the file is major 8, minor 0x101 and
      // gives 0x100801. The 64-bit copies keep the shift by 44 in range.
      const uint64_t major64 = major;
      const uint64_t minor64 = minor;
      *dev = (minor64 & 0xff) | ((major64 & 0xfff) << 8) | ((minor64 >> 8) << 20) |
             ((major64 >> 12) << 44);
    }
    return true;
  }
}

// Mappings from a build folder ("...-dbg/" or "...-opt/") are written with "$build" in place of
// that folder, which gets a "  build=<folder>" line whenever it changes. Works on stack buffers
// only, so that it can run while the process is failing.
void WriteMemoryMap(base_logging::LineWriter writer, void* arg) {
  constexpr size_t kWorkBufferSize = 4346;
  // Room for a whole maps line (its path included) and the address columns.
  char line[ProcMapsReader::kBufferSize + 64];
  char build[kWorkBufferSize];
  build[0] = '\0';
  char reader_buffer[ProcMapsReader::kBufferSize];
  writer("--- Memory map: ---\n", arg);
  ProcMapsReader reader(0, reader_buffer);
  uint64_t start, end, offset, dev;
  int64_t inode;
  char* flags;
  char* filename;
  while (reader.Next(&start, &end, &flags, &offset, &inode, &filename, &dev)) {
    if (!FLAGS_full_memory_map && (strchr(flags, 'x') == nullptr || filename[0] == '\0')) {
      continue;
    }
    const char* shown = filename;
    char shortened[kWorkBufferSize];
    const char* marker = strstr(filename, "-dbg/");
    if (marker == nullptr) marker = strstr(filename, "-opt/");
    if (marker != nullptr) {
      // Both markers are five characters long. "/b/x-opt/lib/a.so" has the folder "/b/x-opt/",
      // length 9, and is shown as "$buildlib/a.so"; the folder's last slash belongs to $build.
      const size_t folder_length = static_cast<size_t>(marker + 5 - filename);
      if (folder_length < kWorkBufferSize &&
          (strncmp(build, filename, folder_length) != 0 || build[folder_length] != '\0')) {
        memcpy(build, filename, folder_length);
        build[folder_length] = '\0';
        snprintf(line, sizeof(line), "  build=%s\n", build);
        writer(line, arg);
      }
      snprintf(shortened, sizeof(shortened), "$build%s", marker + 5);
      shown = shortened;
    }
    if (offset != 0) {
      snprintf(line, sizeof(line), "  %08llx-%08llx: %s (@%llx)\n",
               static_cast<unsigned long long>(start), static_cast<unsigned long long>(end), shown,
               static_cast<unsigned long long>(offset));
    } else {
      snprintf(line, sizeof(line), "  %08llx-%08llx: %s\n", static_cast<unsigned long long>(start),
               static_cast<unsigned long long>(end), shown);
    }
    writer(line, arg);
  }
}

// Items apply left to right and the last match wins: with FLAGS_signal_handling on, "failure,-11"
// turns "failure" on and then off for signal 11. hup and pipe start on, whatever that flag says,
// and need a "-" item to turn off.
bool SignalFeatureEnabled(const char* name, int signal) {
  bool enabled = strcmp(name, "hup") == 0 || strcmp(name, "pipe") == 0;
  if (!FLAGS_signal_handling && !enabled) return false;
  const std::string number = std::to_string(signal);
  const std::string& features = FLAGS_signal_features;
  size_t position = 0;
  while (position <= features.size()) {
    size_t comma = features.find(',', position);
    if (comma == std::string::npos) comma = features.size();
    std::string item = features.substr(position, comma - position);
    bool turn_on = true;
    if (!item.empty() && item[0] == '-') {
      turn_on = false;
      item.erase(0, 1);
    }
    if (item == name || item == number) enabled = turn_on;
    position = comma + 1;
  }
  if (!enabled) return false;
  // Only a signal that still has its default action gives true; a handled or ignored one gives
  // false. SA_SIGINFO tells which handler field is valid.
  struct sigaction current;
  if (sigaction(signal, nullptr, &current) != 0) return false;
  if (current.sa_flags & SA_SIGINFO) return current.sa_sigaction == nullptr;
  return current.sa_handler == SIG_DFL;
}

bool IsFailureSignal(int signal) {
  if (!FLAGS_failure_signal_handler) return false;
  switch (signal) {
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGTERM:
      return true;
    default:
      return false;
  }
}

bool FailureHandlingEnabled() {
  // False with the defaults above, since FLAGS_signal_handling starts off.
  return FLAGS_signal_handling && !FLAGS_signal_features.empty() && FLAGS_failure_signal_handler;
}
