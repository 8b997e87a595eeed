/*
 * Keeps the process's callbacks in one list ordered by descending priority and runs them front to
 * back on the thread that reports a change.
 */
#include "platform/hidl/sysprop_change.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace android {
namespace {

struct Entry {
  sysprop_change_callback callback;
  int priority;
};

std::mutex& Mutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

std::vector<Entry>& Callbacks() {
  static auto* const callbacks = new std::vector<Entry>;
  return *callbacks;
}

}  // namespace

void add_sysprop_change_callback(sysprop_change_callback callback, int priority) {
  std::lock_guard<std::mutex> lock(Mutex());
  auto& callbacks = Callbacks();
  // Equal priorities keep their order of adding: a new 5 goes behind the old one in 9, 5, 1.
  auto at = std::find_if(callbacks.begin(), callbacks.end(), [&](const Entry& e) { return e.priority < priority; });
  callbacks.insert(at, Entry{callback, priority});
}

void report_sysprop_change() {
  // The calls run from a copy, without the lock, so a callback may add another.
  std::vector<Entry> callbacks;
  {
    std::lock_guard<std::mutex> lock(Mutex());
    callbacks = Callbacks();
  }
  for (const Entry& entry : callbacks) entry.callback();
}

}  // namespace android
