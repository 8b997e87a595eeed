// The simulated fingerprint trusted application "ridgeltzappfingerprint".
//
// Every command comes through a modified send: the request's u32 at offset 0 is the length of the
// command buffer and the u32 at offset 4 its physical address, which QSEECom patched in. The
// command buffer starts with {u32 group, u32 command, i32 response}; the application writes the
// response (0, a negative error code or a positive status) and the command's results, and answers
// the transport status (u32 at offset 0 of the response area; 0 = delivered).
//
// Groups served here: 12 (0 log fetch, 1 build version, 2 diagnostics), 9 (2 build information) and
// 3 (5 key installation). Other commands are answered -201 (input error). Each answer is scriptable
// through FingerprintAppScript; a scripted response code replaces the command's work.
#ifndef PLATFORM_TRUSTED_APP_SIMULATED_FINGERPRINT_H_
#define PLATFORM_TRUSTED_APP_SIMULATED_FINGERPRINT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/trusted_app/secure_world.h"

namespace platform {
namespace trusted_app {

inline constexpr char kFingerprintAppName[] = "ridgeltzappfingerprint";
// The application build's version identifier, a build setting (RIDGEL_TA_VERSION).
extern const char kSimulatedFingerprintVersion[];

struct FingerprintAppScript {
  // Response code per (group, command), answered without doing the command.
  std::map<std::pair<uint32_t, uint32_t>, int32_t> responses;
  uint32_t transport_status = 0;
  std::string version = kSimulatedFingerprintVersion;  // cut to 40 bytes
  std::string build_type = "RELEASE";                   // cut to 152 bytes
  std::string build_info = "ridgel fingerprint TA\nRELEASE";
  bool terminate_build_info = true;  // false: the text is written without a terminator
  std::string ta_log;
  std::optional<uint32_t> log_length;  // reported in place of the text's length
  uint32_t dead_pixels = 0;
  uint8_t use_afd = 1;
  uint8_t afd_broken = 0;
  uint8_t afd_zones[4] = {0, 0, 0, 0};
};

// What the application saw.
struct FingerprintAppRecord {
  std::vector<std::pair<uint32_t, uint32_t>> commands;  // (group, command) in order
  std::vector<uint32_t> buffer_lengths;                 // request length of each command
  std::vector<uint8_t> installed_key;
};

// The state every instance of the application shares (sessions come and go with the service).
class FingerprintAppState {
 public:
  void Edit(const std::function<void(FingerprintAppScript&)>& edit);
  FingerprintAppScript Script() const;
  FingerprintAppRecord Record() const;
  void Reset();

 private:
  friend class SimulatedFingerprintApp;
  mutable std::mutex mutex_;
  FingerprintAppScript script_;
  FingerprintAppRecord record_;
};

std::unique_ptr<TrustedApplication> MakeSimulatedFingerprintApp(std::shared_ptr<FingerprintAppState> state);

}  // namespace trusted_app
}  // namespace platform

#endif  // PLATFORM_TRUSTED_APP_SIMULATED_FINGERPRINT_H_
