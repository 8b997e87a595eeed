/*
 * Passes section begins and ends whose tag is enabled to one replaceable sink. The tags are an
 * atomic word, so a disabled tag takes no lock; the sink's mutex is held to copy or replace the
 * pointer, not during the call.
 */
#include "platform/hidl/trace.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

namespace {

std::atomic<uint64_t>& Tags() {
  static std::atomic<uint64_t>* const tags = [] {
    const char* text = getenv("VENDOR_TRACE_TAGS");
    // Base 0 accepts both notations: 0x800 and 2048 both enable bit 11, the HAL tag.
    return new std::atomic<uint64_t>(text != nullptr ? strtoull(text, nullptr, 0) : 0);
  }();
  return *tags;
}

std::mutex& SinkMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<std::function<void(bool, const char*)>>& Sink() {
  static auto* const sink = new std::shared_ptr<std::function<void(bool, const char*)>>();
  return *sink;
}

void Emit(bool begin, const char* name) {
  std::shared_ptr<std::function<void(bool, const char*)>> sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    // The shared copy keeps the sink alive if it is replaced during the call, even by itself.
    sink = Sink();
  }
  if (sink && *sink) (*sink)(begin, name);
}

}  // namespace

uint64_t atrace_get_enabled_tags() { return Tags().load(std::memory_order_relaxed); }

void atrace_begin(uint64_t tag, const char* name) {
  if (atrace_is_tag_enabled(tag)) Emit(true, name);
}

void atrace_end(uint64_t tag) {
  if (atrace_is_tag_enabled(tag)) Emit(false, "");
}

void atrace_set_enabled_tags(uint64_t tags) { Tags().store(tags, std::memory_order_relaxed); }

void atrace_set_sink(std::function<void(bool begin, const char* name)> sink) {
  auto shared = std::make_shared<std::function<void(bool, const char*)>>(std::move(sink));
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(shared);
}
