#include "base/memory_checker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "base/file_helpers.h"
#include "base/logging.h"
#include "platform/device_files.h"
#include "platform/path_root.h"

// procfs and debugfs files are read through the platform's path root, so that tests can supply
// their own. Every probe answers 0 when its source cannot be read: the checker only ever logs.

// "/proc/self/statm" holds the program size and the resident size in pages.
int64_t GetSystemMemoryUsage() {
  std::ifstream statm(platform::PathUnderRoot("/proc/self/statm"));
  if (!statm.is_open()) {
    LOG(ERROR) << "Could not get sys memory usage";
    return 0;
  }
  int64_t total_pages = 0;
  int64_t resident_pages = 0;
  statm >> total_pages >> resident_pages;
  return resident_pages * 4096;
}

namespace {

// The carveout heap's debug file lists the heap's clients and buffers, then summary lines; the one
// that matters reads "          total" and the bytes in use. The heap is the one the coprocessor's
// buffers are allocated from.
constexpr char kCarveoutHeapFile[] = "/sys/kernel/debug/ion/heaps/carveout";
constexpr char kTotalPrefix[] = "          total";  // ten blanks and "total"

// On the coprocessor all ION buffers come from the carveout heap, whose debug file ends with a
// line "          total" followed by the bytes in use. A total line without a number is skipped.
int64_t GetCarveoutIonMemoryUsage() {
  std::ifstream heap(platform::PathUnderRoot(kCarveoutHeapFile));
  std::string line;
  while (std::getline(heap, line)) {
    if (line.compare(0, sizeof(kTotalPrefix) - 1, kTotalPrefix) != 0) continue;
    // The decimal number follows the prefix after any blanks.
    std::istringstream number(line.substr(sizeof(kTotalPrefix) - 1));
    uint64_t total = 0;
    if (number >> total) return static_cast<int64_t>(total);
  }
  LOG(ERROR) << "Could not get ion memory usage";
  return 0;
}

constexpr char kIonClientsDirectory[] = "/d/ion/clients/";
constexpr char kClientHeader[] =
    "       heap_name:    size_in_bytes :  handle refcount :       buffer";

// A client file of this process is named by the process id, '-' and a number.
bool IsClientOfThisProcess(const std::string& name, const std::string& pid) {
  if (name.size() < pid.size() + 2) return false;
  if (name.compare(0, pid.size(), pid) != 0 || name[pid.size()] != '-') return false;
  return name.find_first_not_of("0123456789", pid.size() + 1) == std::string::npos;
}

}  // namespace

// Elsewhere every ION client of this process has a debug file listing its buffers, one per line
// after a header: the heap name and the size in hexadecimal. The sizes of all files are added up.
int64_t GetIonMemoryUsage() {
  if (IsOskelCommServerPresent()) return GetCarveoutIonMemoryUsage();
  const std::string directory = platform::PathUnderRoot(kIonClientsDirectory);
  const std::string pid = std::to_string(getpid());
  int64_t total = 0;
  for (const std::string& name : ListDirectory(directory)) {
    if (!IsClientOfThisProcess(name, pid)) continue;
    std::ifstream client(directory + name);
    std::string header;
    std::getline(client, header);
    if (header.compare(0, sizeof(kClientHeader) - 1, kClientHeader) != 0) {
      LOG_FIRST_N(ERROR, 1) << "ION memory client format unknown: '" << header << "'";
      return 0;
    }
    // The header is logged once per file, before its first buffer line; a file without buffers
    // logs nothing.
    bool header_logged = false;
    std::string line;
    while (std::getline(client, line)) {
      if (!header_logged) {
        LOG(WARNING) << "ION memory usage: '" << header << "'";
        header_logged = true;
      }
      LOG(WARNING) << "ION memory usage: '" << line << "'";
      // A line that does not parse adds nothing.
      std::istringstream fields(line);
      std::string heap_name;
      uint64_t size = 0;
      if (fields >> heap_name >> std::hex >> size) total += static_cast<int64_t>(size);
    }
  }
  return total;
}

// A stat of any file type counts. The answer cannot change while the program runs, so it is taken
// once (thread-safe static initialisation).
bool IsOskelCommServerPresent() {
  static const bool present = [] {
    struct stat info;
    return platform::Stat("/dev/oskelcomm-server", &info) == 0;
  }();
  return present;
}

// Both probes run now, so the scope's own allocations count from here.
ScopedMemoryLeakChecker::ScopedMemoryLeakChecker(const std::string& name)
    : name_(name), system_memory_(GetSystemMemoryUsage()), ion_memory_(GetIonMemoryUsage()) {}

ScopedMemoryLeakChecker::~ScopedMemoryLeakChecker() { CheckForLeaks(); }

// System memory is counted in pages and moves with allocator caches and thread stacks, so one page
// of growth goes unreported. The probes run again on every check, in the order system memory, ION
// memory.
void ScopedMemoryLeakChecker::CheckForLeaks(MemoryLeakReport* report) const {
  const int64_t system_now = GetSystemMemoryUsage();
  if (system_memory_ + 4096 < system_now) {
    LOG(WARNING) << "ScopedMemoryLeakChecker: " << name_ << " " << (system_now - system_memory_)
                 << " bytes sys memory potentially leaked, currently using " << system_now
                 << " bytes";
  }
  // ION memory tolerates no growth: every buffer is allocated on purpose, and one left behind is
  // a leak.
  const int64_t ion_now = GetIonMemoryUsage();
  if (ion_memory_ < ion_now) {
    LOG(WARNING) << "ScopedMemoryLeakChecker: " << name_ << " " << (ion_now - ion_memory_)
                 << " bytes ion memory potentially leaked, currently using " << ion_now
                 << " bytes";
  }
  if (report != nullptr) {
    report->system_memory_at_construction = system_memory_;
    report->ion_memory_at_construction = ion_memory_;
    report->system_memory_now = system_now;
    report->ion_memory_now = ion_now;
  }
}
