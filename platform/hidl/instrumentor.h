// Instrumentation of HIDL calls: the configuration of one interface's instrumentation and the callbacks
// that profiling code registers for a package.
//
// On this machine instrumentation is on when VENDOR_HIDL_INSTRUMENTATION is "1" or "true" (standing in
// for the platform's instrumentation property) at the time `configureInstrumentation` runs.
#ifndef PLATFORM_HIDL_INSTRUMENTOR_H_
#define PLATFORM_HIDL_INSTRUMENTOR_H_

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace android {
namespace hardware {
namespace details {

class HidlInstrumentor {
 public:
  enum InstrumentationEvent {
    SERVER_API_ENTRY = 0,
    SERVER_API_EXIT,
    CLIENT_API_ENTRY,
    CLIENT_API_EXIT,
    SYNC_CALLBACK_ENTRY,
    SYNC_CALLBACK_EXIT,
    ASYNC_CALLBACK_ENTRY,
    ASYNC_CALLBACK_EXIT,
    PASSTHROUGH_ENTRY,
    PASSTHROUGH_EXIT,
  };
  using InstrumentationCallback =
      std::function<void(InstrumentationEvent event, const char* package, const char* version,
                         const char* interface, const char* method, std::vector<void*>* args)>;

  // `package` with its version ("vendor.vellor_tessarel@1.0"), and the interface's name.
  HidlInstrumentor(const std::string& package, const std::string& interface);
  virtual ~HidlInstrumentor();

  // Re-reads the configuration and takes the callbacks registered for the package.
  void configureInstrumentation(bool log = true);
  bool isInstrumentationEnabled() const;
  std::vector<InstrumentationCallback> instrumentationCallbacks() const;
  const std::string& package() const { return package_; }
  const std::string& interfaceName() const { return interface_; }

  // Profiling code registers its callbacks for a package ("vendor.vellor_tessarel@1.0").
  static void registerInstrumentationCallback(const std::string& package, InstrumentationCallback callback);

 private:
  const std::string package_;
  const std::string interface_;
  mutable std::mutex mutex_;
  bool enabled_ = false;
  std::vector<InstrumentationCallback> callbacks_;
};

}  // namespace details
}  // namespace hardware
}  // namespace android

#endif  // PLATFORM_HIDL_INSTRUMENTOR_H_
