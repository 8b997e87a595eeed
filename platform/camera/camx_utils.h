// The camera host's utility layer as the statistics plug-ins use it: zero-filling aligned
// allocation, memory fill and copy, bounded formatted print, integer system-property read, file
// open/write/close on the platform's absolute paths, the platform log by group and level, and trace
// markers.
//
// On this machine absolute file paths are taken under the path root (VENDOR_PATH_ROOT), log lines go
// to the Android log (and, while one is installed, to a capture sink that tests read), and the
// allocator keeps counters and can be told to fail for tests.
#ifndef PLATFORM_CAMERA_CAMX_UTILS_H_
#define PLATFORM_CAMERA_CAMX_UTILS_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace CamX {

// Log groups of the host (the white-balance shell logs under kLogGroupStatsAwb, "[STATS_AWB]").
enum CamxLogGroup : uint32_t {
  kLogGroupStats = 0,
  kLogGroupStatsAwb = 1,
  kLogGroupStatsAec = 2,
  kLogGroupStatsAf = 3,
};

// Log levels of the host.
enum CamxLogLevel : uint32_t {
  kLogLevelError = 0,
  kLogLevelWarning = 1,
  kLogLevelInfo = 2,
  kLogLevelVerbose = 3,
  kLogLevelEntryExit = 4,
};

namespace Utils {

// ---- Memory ----
// `size` zero-filled bytes aligned to `alignment` (a power of two; smaller values become the
// pointer size). Null for a size of 0, a bad alignment or when the allocation fails.
void* CallocAligned(size_t size, size_t alignment);
// Frees a block of CallocAligned; null does nothing.
void FreeAligned(void* block);
void* Memset(void* destination, int value, size_t bytes);
void* Memcpy(void* destination, const void* source, size_t bytes);

// Counters of CallocAligned / FreeAligned since start (or the last reset), and a test hook: after
// `successes` more successful allocations every further one fails until ClearAllocationFailure.
struct AllocationCounters {
  uint64_t allocations;
  uint64_t frees;
};
AllocationCounters GetAllocationCounters();
void ResetAllocationCounters();
void FailAllocationsAfter(uint64_t successes);
void ClearAllocationFailure();

// ---- Text ----
// vsnprintf into `buffer` of `size` bytes, always terminated when size > 0; returns what vsnprintf
// returns (the untruncated length, or negative on an encoding error).
int SNPrintF(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int VSNPrintF(char* buffer, size_t size, const char* format, va_list args);

// ---- System properties ----
// The integer value of the system property `name` (platform/properties), or `default_value` when
// it is unset or not an integer in range.
int32_t GetPropertyInt(const char* name, int32_t default_value);

// ---- Files ----
// fopen of `path`; an absolute path is taken under the path root. Null on failure.
FILE* FOpen(const char* path, const char* mode);
size_t FWrite(const void* data, size_t size, size_t count, FILE* file);
int FClose(FILE* file);

// ---- Log ----
// Writes one line to the platform log: "[<GROUP>] <text>" with the Android priority of `level`.
void Log(uint32_t group, uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void VLog(uint32_t group, uint32_t level, const char* format, va_list args);
// Group tag as written in the line, e.g. "[STATS_AWB]".
const char* LogGroupTag(uint32_t group);
// Capture sink for tests: receives every line (group, level, formatted text) while installed.
using LogSink = std::function<void(uint32_t group, uint32_t level, const std::string& text)>;
void SetLogSink(LogSink sink);

// ---- Trace ----
// Marks the start and end of a named section; the markers nest per thread. Depth is the number of
// open sections of the calling thread.
void TraceBegin(const char* name);
void TraceEnd();
int TraceDepth();

}  // namespace Utils
}  // namespace CamX

#endif  // PLATFORM_CAMERA_CAMX_UTILS_H_
