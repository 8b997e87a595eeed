/*
 * Keeps this process's registrations in a map and mirrors each published one as a socket in the
 * run directory, where other processes find it by name. A lookup tries the map, then connects to
 * the socket and wraps the binder in a proxy. A detached thread reads inotify events, decodes
 * socket names back into descriptor and instance, and calls the matching listeners, so
 * registrations of this process and of others take the same path. All of this shares one registry,
 * whose mutex is released before publishing, connecting or calling a listener.
 */
#include "platform/hidl/service_manager.h"

#include <android/log.h>
#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/hidl/hidl_support.h"
#include "platform/hidl/transport.h"

namespace android {
namespace hidl {
namespace manager {
namespace V1_0 {

const char* IServiceNotification::descriptor = "android.hidl.manager@1.0::IServiceNotification";

// The chain runs from the most derived interface to the root, so the order of the two names
// matters.
hardware::Return<void> IServiceNotification::interfaceChain(interfaceChain_cb hidl_cb) {
  hidl_cb({hardware::hidl_string(descriptor), hardware::hidl_string(IBase::descriptor)});
  return hardware::Void();
}

hardware::Return<void> IServiceNotification::interfaceDescriptor(interfaceDescriptor_cb hidl_cb) {
  hidl_cb(hardware::hidl_string(descriptor));
  return hardware::Void();
}

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl

namespace hardware {
namespace {

constexpr char kTag[] = "hidl";

// Socket names: the descriptor and the instance, each with every byte outside [A-Za-z0-9._:@-] written
// as %XX, joined by '+'.
std::string Escape(const std::string& text) {
  // '/' is 0x2F, so "a/b" becomes "a%2Fb" and stays a single path component. '+' becomes "%2B",
  // which leaves the joining '+' as the first one in a socket name.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '.' || c == '_' || c == ':' || c == '@' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Reverses Escape. On a false return `out` may hold the part decoded so far, so callers must
// discard it.
bool Unescape(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    // Both hex digits must exist: "%2" has size 2, and 0 + 2 >= 2 rejects it before any digit is
    // read. Checking the digits first also keeps std::stoi from throwing.
    if (i + 2 >= text.size() || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return false;
    }
    *out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return true;
}

std::string SocketName(const std::string& descriptor, const std::string& instance) {
  return Escape(descriptor) + "+" + Escape(instance);
}

bool ParseSocketName(const std::string& name, std::string* descriptor, std::string* instance) {
  const size_t plus = name.find('+');
  // Names that start with '.' or have no '+' are not treated as registrations.
  if (name.empty() || name[0] == '.' || plus == std::string::npos) return false;
  return Unescape(name.substr(0, plus), descriptor) && Unescape(name.substr(plus + 1), instance);
}

// Makes the run directory if needed; false when it is not a private directory of this user.
bool UsableRunDirectory(const std::string& dir) {
  // EEXIST says only that the name is taken, perhaps by a file or a link, so the checks below run
  // in either case.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info;
  if (lstat(dir.c_str(), &info) != 0) return false;
  // lstat does not follow a symbolic link, so a link to a directory fails S_ISDIR. Mode 0755
  // passes because 0755 & 022 is 0; 0775 leaves 020 and is refused.
  return S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & 022) == 0;
}

struct Listener {
  std::string descriptor;
  std::string instance;
  sp<IServiceNotification> callback;
};

// `mutex` guards all three containers. It is not recursive, so code holding it must not call a
// function here that locks it again.
struct Registry {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, sp<IBase>> services;
  std::vector<Listener> listeners;
  std::set<std::string> watched_dirs;
};

// The registry is never destroyed, so detached watcher threads can still use it while static
// objects are torn down at exit.
Registry& TheRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

void Notify(const std::string& descriptor, const std::string& instance, bool preexisting,
            const std::vector<sp<IServiceNotification>>& callbacks) {
  for (const auto& callback : callbacks) {
    Return<void> ret = callback->onRegistration(descriptor, instance, preexisting);
    // A failing listener is logged and the loop goes on, so it does not keep the others from being
    // told.
    if (!ret.isOk()) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "Registration notification failed: %s", ret.description().c_str());
    }
  }
}

// Copies the callbacks under the lock and returns them, so that they run after it is released. A
// callback may then call back into the service manager without deadlock, and the copied references
// keep it alive meanwhile.
std::vector<sp<IServiceNotification>> ListenersOf(const std::string& descriptor, const std::string& instance) {
  std::vector<sp<IServiceNotification>> callbacks;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (const Listener& listener : registry.listeners) {
    if (listener.descriptor == descriptor && listener.instance == instance) callbacks.push_back(listener.callback);
  }
  return callbacks;
}

// Watches a run directory for sockets that appear (each is renamed into place once it accepts calls).
bool WatchRunDirectory(const std::string& dir) {
  Registry& registry = TheRegistry();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (registry.watched_dirs.count(dir) != 0) return true;
  }
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  if (inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO) < 0) {
    close(fd);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Two threads can both pass the first check and set up a watch. The insert decides: the loser
    // closes its own descriptor and relies on the winner's thread, so each event is told once.
    if (!registry.watched_dirs.insert(dir).second) {
      close(fd);
      return true;
    }
  }
  std::thread([fd] {
    // Events are read in place through a cast, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Records vary in size: a 16-byte header with `len` 32 moves `at` by 48. The step comes
        // before the `continue` lines, which would otherwise loop on the same record.
        at += sizeof(inotify_event) + event->len;
        // An event without a name, such as a queue overflow, identifies no socket.
        if (event->len == 0) continue;
        std::string descriptor, instance;
        if (!ParseSocketName(event->name, &descriptor, &instance)) continue;
        Notify(descriptor, instance, false, ListenersOf(descriptor, instance));
      }
    }
    close(fd);
  }).detach();
  return true;
}

}  // namespace

// The environment is read on each call, and an empty variable counts as unset.
std::string hidlRunDirectory() {
  const char* dir = getenv("VENDOR_HIDL_RUN_DIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  return "/tmp/hidl-" + std::to_string(getuid());
}

// The manager is created once, but the directory is checked on every call, so the answer can
// change between null and the manager during a run.
ServiceManager* defaultServiceManager() {
  static ServiceManager* const manager = new ServiceManager;
  return UsableRunDirectory(hidlRunDirectory()) ? manager : nullptr;
}

status_t ServiceManager::add(const std::string& descriptor, const std::string& instance, const sp<IBase>& service) {
  if (service == nullptr || descriptor.empty()) return BAD_VALUE;
  sp<IBinder> binder = details::getOrCreateCachedBinder(service.get());
  if (binder == nullptr) return UNKNOWN_ERROR;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Stored before publishing, so a listener in this process that looks the name up when the
    // socket appears gets the object itself.
    registry.services[{descriptor, instance}] = service;
  }
  const status_t status =
      transport::Publish(hidlRunDirectory() + "/" + SocketName(descriptor, instance), binder);
  if (status != OK) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.services.find({descriptor, instance});
    // Another thread may have registered the same name during the publishing; the comparison keeps
    // its entry from being removed.
    if (it != registry.services.end() && it->second == service) registry.services.erase(it);
  }
  return status;
}

sp<IBase> ServiceManager::get(const std::string& descriptor, const std::string& instance, bool local_only) {
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.services.find({descriptor, instance});
    if (it != registry.services.end()) return it->second;
  }
  if (local_only) return nullptr;
  sp<IBinder> binder = transport::Connect(hidlRunDirectory() + "/" + SocketName(descriptor, instance));
  if (binder == nullptr) return nullptr;
  // The proxy is of the base interface, whatever the descriptor asked for.
  return new ::android::hidl::base::V1_0::BpHwBase(binder);
}

bool ServiceManager::registerForNotifications(const std::string& descriptor, const std::string& instance,
                                              const sp<IServiceNotification>& callback) {
  if (callback == nullptr) return false;
  if (!WatchRunDirectory(hidlRunDirectory())) return false;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // The watch and the listener must be in place before the lookup below, or a registration
    // between the steps would be missed. The price is that such a registration may be told twice,
    // once as new and once as preexisting.
    registry.listeners.push_back(Listener{descriptor, instance, callback});
  }
  if (get(descriptor, instance) != nullptr) Notify(descriptor, instance, true, {callback});
  return true;
}

namespace details {

// With `retry`, polls about every 10 ms with no time limit; an unusable run directory still ends
// the wait with null.
sp<IBase> getRawServiceInternal(const std::string& descriptor, const std::string& instance, bool retry,
                                bool getStub) {
  const auto start = std::chrono::steady_clock::now();
  int waited_seconds = 0;
  for (;;) {
    ServiceManager* manager = defaultServiceManager();
    if (manager == nullptr) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "Could not get the service manager (run directory %s)",
                          hidlRunDirectory().c_str());
      return nullptr;
    }
    sp<IBase> service = manager->get(descriptor, instance, getStub);
    if (service != nullptr || !retry) return service;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // Logs once per whole second: at 1.00 s, 1 > 0 logs and stores 1, and the polls up to 2 s find
    // 1 > 1 false.
    if (seconds.count() > waited_seconds) {
      waited_seconds = static_cast<int>(seconds.count());
      __android_log_print(ANDROID_LOG_WARN, kTag, "Waited %d s for %s/%s", waited_seconds, descriptor.c_str(),
                          instance.c_str());
    }
  }
}

status_t registerAsServiceInternal(const sp<IBase>& service, const std::string& name) {
  if (service == nullptr) return BAD_VALUE;
  ServiceManager* manager = defaultServiceManager();
  if (manager == nullptr) return NO_INIT;
  std::string descriptor;
  // The lambda fills a local by reference, so it must run before the call returns. If it never
  // runs, the descriptor stays empty and `add` answers BAD_VALUE.
  Return<void> ret = service->interfaceDescriptor([&](const hidl_string& value) { descriptor = value; });
  if (!ret.isOk()) return UNKNOWN_ERROR;
  return manager->add(descriptor, name, service);
}

}  // namespace details
}  // namespace hardware
}  // namespace android
