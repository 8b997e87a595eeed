/*
 * Wraps C library memory, text and file calls, property reads and the Android log, and adds hooks
 * through which tests observe or break them. Allocation counts and the failure budget are atomics,
 * so allocating takes no lock here. Log formats through VLog, which writes to the Android log
 * first and then hands the same text to the sink under a mutex. Trace markers live on a per-thread
 * stack and need no locking.
 */
#include "platform/camera/camx_utils.h"

#include <android/log.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/path_root.h"
#include "platform/properties/properties.h"

namespace CamX {
namespace Utils {
namespace {

std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_frees{0};
// Successful allocations still allowed; negative means no limit.
std::atomic<int64_t> g_allocations_left{-1};

// Function-local statics are built on first use, so logging from another file's static initialiser
// finds the mutex and sink ready.
std::mutex& HookMutex() {
  static std::mutex mutex;
  return mutex;
}
LogSink& Sink() {
  static LogSink sink;
  return sink;
}

thread_local std::vector<std::string> t_trace_stack;

int AndroidPriority(uint32_t level) {
  switch (level) {
    case kLogLevelError: return ANDROID_LOG_ERROR;
    case kLogLevelWarning: return ANDROID_LOG_WARN;
    case kLogLevelInfo: return ANDROID_LOG_INFO;
    default: return ANDROID_LOG_VERBOSE;
  }
}

}  // namespace

void* CallocAligned(size_t size, size_t alignment) {
  if (size == 0) return nullptr;
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  // Checked after small values are raised: with 8-byte pointers, 3 becomes 8 and is accepted,
  // while 12 is rejected.
  if ((alignment & (alignment - 1)) != 0) return nullptr;
  int64_t left = g_allocations_left.load();
  // Takes one unit of the budget per call; a failed exchange reloads `left` and tries again, so
  // two threads cannot spend the same unit. A budget of 2 goes 2, 1, 0, and then calls return
  // null. A negative value skips the loop.
  while (left >= 0) {
    if (left == 0) return nullptr;
    if (g_allocations_left.compare_exchange_weak(left, left - 1)) break;
  }
  void* block = nullptr;
  if (posix_memalign(&block, alignment, size) != 0) return nullptr;
  std::memset(block, 0, size);
  g_allocations.fetch_add(1);
  return block;
}

void FreeAligned(void* block) {
  if (block == nullptr) return;
  g_frees.fetch_add(1);
  std::free(block);
}

void* Memset(void* destination, int value, size_t bytes) { return std::memset(destination, value, bytes); }
// Skipping zero bytes allows null pointers with an empty copy, which memcpy itself does not
// permit.
void* Memcpy(void* destination, const void* source, size_t bytes) {
  return bytes == 0 ? destination : std::memcpy(destination, source, bytes);
}

AllocationCounters GetAllocationCounters() { return {g_allocations.load(), g_frees.load()}; }
void ResetAllocationCounters() {
  g_allocations.store(0);
  g_frees.store(0);
}
void FailAllocationsAfter(uint64_t successes) { g_allocations_left.store(static_cast<int64_t>(successes)); }
void ClearAllocationFailure() { g_allocations_left.store(-1); }

int VSNPrintF(char* buffer, size_t size, const char* format, va_list args) {
  int written = vsnprintf(buffer, size, format, args);
  if (size > 0 && written < 0) buffer[0] = '\0';
  return written;
}

int SNPrintF(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int written = VSNPrintF(buffer, size, format, args);
  va_end(args);
  return written;
}

int32_t GetPropertyInt(const char* name, int32_t default_value) {
  if (name == nullptr) return default_value;
  return property_get_int32(name, default_value);
}

FILE* FOpen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  return std::fopen(platform::PathUnderRoot(path).c_str(), mode);
}
size_t FWrite(const void* data, size_t size, size_t count, FILE* file) {
  if (data == nullptr || file == nullptr) return 0;
  return std::fwrite(data, size, count, file);
}
int FClose(FILE* file) { return file == nullptr ? EOF : std::fclose(file); }

const char* LogGroupTag(uint32_t group) {
  switch (group) {
    case kLogGroupStatsAwb: return "[STATS_AWB]";
    case kLogGroupStatsAec: return "[STATS_AEC]";
    case kLogGroupStatsAf: return "[STATS_AF]";
    default: return "[STATS]";
  }
}

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(HookMutex());
  Sink() = std::move(sink);
}

// Text beyond 1023 characters is cut for both the Android log and the sink.
void VLog(uint32_t group, uint32_t level, const char* format, va_list args) {
  if (format == nullptr) return;
  char text[1024];
  VSNPrintF(text, sizeof(text), format, args);
  __android_log_print(AndroidPriority(level), "CamX", "%s %s", LogGroupTag(group), text);
  std::lock_guard<std::mutex> lock(HookMutex());
  // The sink runs with the mutex held, so it must not log through here or call SetLogSink, or it
  // would deadlock.
  if (Sink()) Sink()(group, level, text);
}

void Log(uint32_t group, uint32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VLog(group, level, format, args);
  va_end(args);
}

void TraceBegin(const char* name) { t_trace_stack.emplace_back(name == nullptr ? "" : name); }
void TraceEnd() {
  // An end without a matching begin is ignored, so the depth never drops below 0.
  if (!t_trace_stack.empty()) t_trace_stack.pop_back();
}
int TraceDepth() { return static_cast<int>(t_trace_stack.size()); }

}  // namespace Utils
}  // namespace CamX
