/*
 * Keeps one process-wide table of callbacks by package, and gives each instrumentor its own copy
 * of the on/off setting and of its package's callbacks. The constructor takes that copy through
 * configureInstrumentation, so a callback registered later reaches an existing instrumentor only
 * when it is configured again.
 */
#include "platform/hidl/instrumentor.h"

#include <android/log.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

namespace android {
namespace hardware {
namespace details {
namespace {

std::mutex& RegistryMutex() {
  // Allocated once and not deleted, so code that runs during static destruction can still lock it.
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

std::multimap<std::string, HidlInstrumentor::InstrumentationCallback>& Registry() {
  static auto* const registry = new std::multimap<std::string, HidlInstrumentor::InstrumentationCallback>;
  return *registry;
}

bool InstrumentationSetting() {
  const char* value = getenv("VENDOR_HIDL_INSTRUMENTATION");
  // The match is exact: "TRUE" counts as off, like an unset variable.
  return value != nullptr && (strcmp(value, "1") == 0 || strcmp(value, "true") == 0);
}

}  // namespace

HidlInstrumentor::HidlInstrumentor(const std::string& package, const std::string& interface)
    : package_(package), interface_(interface) {
  configureInstrumentation(false);
}

HidlInstrumentor::~HidlInstrumentor() = default;

void HidlInstrumentor::configureInstrumentation(bool log) {
  const bool enabled = InstrumentationSetting();
  std::vector<InstrumentationCallback> callbacks;
  if (enabled) {
    // This lock ends with the block, before mutex_ is taken, so the two are not held together.
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto range = Registry().equal_range(package_);
    for (auto it = range.first; it != range.second; ++it) callbacks.push_back(it->second);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (log && enabled != enabled_) {
    __android_log_print(ANDROID_LOG_INFO, "hidl", "%s instrumentation for %s::%s", enabled ? "Enabling" : "Disabling",
                        package_.c_str(), interface_.c_str());
  }
  enabled_ = enabled;
  // With the setting off the local list is empty, so this also drops callbacks taken earlier.
  callbacks_ = std::move(callbacks);
}

bool HidlInstrumentor::isInstrumentationEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

std::vector<HidlInstrumentor::InstrumentationCallback> HidlInstrumentor::instrumentationCallbacks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so the caller can run the callbacks without holding mutex_.
  return callbacks_;
}

void HidlInstrumentor::registerInstrumentationCallback(const std::string& package, InstrumentationCallback callback) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  // Registering twice for one package keeps both entries, in registration order.
  Registry().emplace(package, std::move(callback));
}

}  // namespace details
}  // namespace hardware
}  // namespace android
