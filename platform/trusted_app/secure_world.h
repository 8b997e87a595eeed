// Simulated secure world: the registry of trusted applications, their sessions and the faults a
// test scripts into them.
//
// An application is registered by folder and name with a factory; every start makes a new instance
// that serves the commands of one session. The same SecureWorld serves the in-process client (after
// InstallInProcessSecureWorld, each session on a thread of its own) and `trusted_appd`, which serves
// clients of other processes.
#ifndef PLATFORM_TRUSTED_APP_SECURE_WORLD_H_
#define PLATFORM_TRUSTED_APP_SECURE_WORLD_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace trusted_app {

inline constexpr char kFirmwareFolder[] = "/vendor/firmware";
inline constexpr char kKeymasterName[] = "keymaster64";
inline constexpr char kConfirmationUiName[] = "confirmationui";
inline constexpr uint32_t kMaxSharedBufferSize = 16 * 1024 * 1024;
inline constexpr uint32_t kMaxIonBuffers = 4;

// ION buffers of a modified command, mapped for the application's view.
class PhysicalMemory {
 public:
  struct Region {
    uint32_t address;
    uint8_t* data;
    uint32_t length;
  };
  explicit PhysicalMemory(std::vector<Region> regions = {}) : regions_(std::move(regions)) {}
  // The mapped bytes [address, address + length), or null when they are not all inside one buffer.
  uint8_t* Resolve(uint32_t address, uint32_t length) const;

 private:
  std::vector<Region> regions_;
};

// One running instance of a trusted application.
class TrustedApplication {
 public:
  virtual ~TrustedApplication() = default;
  // Serves one command. `request` is a copy of what the client sent; the answer goes into
  // [response, response + response_length), which may be empty.
  virtual void HandleCommand(const std::vector<uint8_t>& request, uint8_t* response,
                             uint32_t response_length, const PhysicalMemory& memory) = 0;
};

using ApplicationFactory = std::function<std::unique_ptr<TrustedApplication>()>;

// A fault scripted by a test. Faults of one application apply to the commands whose first two
// little-endian request words match (when asked to), in the order they were added; the first `skip`
// commands (or starts, or shut-downs) it applies to pass untouched, and `times` counts down the uses
// after them (-1: every time).
struct Fault {
  enum Kind : uint32_t {
    kStartFails = 1,  // the application is missing: start fails with `result` and `error`
    kSendFails = 2,   // the send fails with `result` and `error`; the application sees nothing
    kAnswer = 3,      // the application answers with `answer` (cut to the answer region)
    kDelay = 4,       // the command is served `delay_ms` later
    kDies = 5,        // after `after_commands` more commands the application dies: later sends fail
    kShutdownFails = 6,  // the shut-down reports `result` and `error` (the session is freed anyway)
  };
  Kind kind = kSendFails;
  std::string app;  // application name; empty: every application
  bool match_word0 = false;
  uint32_t word0 = 0;
  bool match_word1 = false;
  uint32_t word1 = 0;
  int32_t result = -1;
  int32_t error = 0;
  uint32_t delay_ms = 0;
  uint32_t after_commands = 0;
  int32_t times = -1;
  uint32_t skip = 0;
  bool return_handle = false;  // kStartFails: the failing start still hands out a handle
  std::vector<uint8_t> answer;

  // Serialised form, for scripting `trusted_appd`.
  std::vector<uint8_t> Serialize() const;
  static bool Parse(const uint8_t* data, size_t size, Fault* out);
};

// What a session's send reports: 0, or a nonzero result with an errno value.
struct SendResult {
  int result = 0;
  int error = 0;
};

class SecureWorld;
class FingerprintAppState;

// One started application, serving the commands sent through its shared buffer.
class Session {
 public:
  Session(SecureWorld* world, std::string name, std::unique_ptr<TrustedApplication> app,
          uint8_t* buffer, uint32_t size);
  ~Session();

  // Serves one command whose request and answer regions are given as offsets into the shared
  // buffer; `ion_fds` are (descriptor, request offset) pairs of a modified command.
  SendResult Send(uint32_t request_offset, uint32_t request_length, uint32_t response_offset,
                  uint32_t response_length, const std::vector<std::pair<int, uint32_t>>& ion_fds);
  const std::string& name() const { return name_; }

 private:
  SecureWorld* world_;
  std::string name_;
  std::unique_ptr<TrustedApplication> app_;
  uint8_t* buffer_;
  uint32_t size_;
  bool dead_ = false;
  int64_t commands_until_death_ = -1;
};

class SecureWorld {
 public:
  // Registers the simulated "keymaster64", "confirmationui" and "ridgeltzappfingerprint" under
  // "/vendor/firmware"; the keymaster's auth-token key is drawn at random here.
  SecureWorld();
  ~SecureWorld();

  void RegisterApplication(const std::string& folder, const std::string& name,
                           ApplicationFactory factory);
  void AddFault(Fault fault);
  void ClearFaults();

  // The keymaster application's auth-token HMAC key (for tests that verify tokens).
  std::vector<uint8_t> AuthTokenKey() const;
  // Script and record of the fingerprint application, shared by all its sessions.
  std::shared_ptr<FingerprintAppState> FingerprintApp() const { return fingerprint_app_; }
  // Sessions started and not shut down.
  int SessionCount() const;

  // Starts application `folder`/`name` on the shared buffer; on failure returns null with
  // `result`, and `return_handle` tells whether the failing start hands out a handle anyway.
  std::unique_ptr<Session> Start(const std::string& folder, const std::string& name,
                                 uint8_t* buffer, uint32_t size, SendResult* result,
                                 bool* return_handle = nullptr);
  // Ends `session`; the result is what a scripted shut-down fault reports, else 0.
  SendResult Shutdown(std::unique_ptr<Session> session);

 private:
  friend class Session;
  // Takes the first fault of `kind` that applies, counting down its uses.
  bool TakeFault(Fault::Kind kind, const std::string& app, const uint8_t* request,
                 uint32_t request_length, Fault* out);
  void SessionEnded();

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, ApplicationFactory> factories_;
  std::vector<Fault> faults_;
  std::vector<uint8_t> auth_token_key_;
  std::shared_ptr<FingerprintAppState> fingerprint_app_;
  int sessions_ = 0;
};

// Routes the client library (qseecom.h) of this process to `world`; null routes it back to
// `trusted_appd`.
void InstallInProcessSecureWorld(std::shared_ptr<SecureWorld> world);
std::shared_ptr<SecureWorld> InProcessSecureWorld();

// The run directory of `trusted_appd`: VENDOR_TA_RUN_DIR, or "/tmp/ta-<uid>".
std::string TrustedAppRunDir();
inline constexpr char kTrustedAppRunDirVariable[] = "VENDOR_TA_RUN_DIR";
inline constexpr char kTrustedAppSocketName[] = "trusted_appd.sock";

}  // namespace trusted_app
}  // namespace platform

#endif  // PLATFORM_TRUSTED_APP_SECURE_WORLD_H_
