// A scoped memory-leak checker that compares the process's resident memory and its ION buffer
// memory before and after a scope, and the probes it is built on.
#ifndef BASE_MEMORY_CHECKER_H_
#define BASE_MEMORY_CHECKER_H_

#include <cstdint>
#include <string>

// What a leak check saw, in bytes.
struct MemoryLeakReport {
  int64_t system_memory_at_construction = 0;
  int64_t ion_memory_at_construction = 0;
  int64_t system_memory_now = 0;
  int64_t ion_memory_now = 0;
};

// Records the memory use at construction and logs a WARNING for each kind of memory that grew by
// the time of the check: system memory may grow by one page (4096 bytes) unreported, ION memory
// not at all. The destructor checks once more.
class ScopedMemoryLeakChecker {
 public:
  explicit ScopedMemoryLeakChecker(const std::string& name);
  ~ScopedMemoryLeakChecker();
  ScopedMemoryLeakChecker(const ScopedMemoryLeakChecker&) = delete;
  ScopedMemoryLeakChecker& operator=(const ScopedMemoryLeakChecker&) = delete;

  // Compares the memory use now with the one at construction; fills `report` when given.
  void CheckForLeaks(MemoryLeakReport* report = nullptr) const;

 private:
  std::string name_;
  int64_t system_memory_;
  int64_t ion_memory_;
};

// The resident memory of this process in bytes (from "/proc/self/statm"); 0 after an ERROR log when
// it cannot be read.
int64_t GetSystemMemoryUsage();

// The ION memory in bytes: on the coprocessor the carveout heap's total, elsewhere the sum of this
// process's ION client buffers. 0 when the debug files are absent or unreadable.
int64_t GetIonMemoryUsage();

// Whether the coprocessor link's server device "/dev/oskelcomm-server" exists; asked once per
// process and remembered.
bool IsOskelCommServerPresent();

#endif  // BASE_MEMORY_CHECKER_H_
