#include "platform/trusted_app/simulated_fingerprint.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#ifndef RIDGEL_TA_VERSION
#error "RIDGEL_TA_VERSION must be set by the build"
#endif

namespace platform {
namespace trusted_app {

const char kSimulatedFingerprintVersion[] = RIDGEL_TA_VERSION;

namespace {

constexpr uint32_t kHeaderSize = 12;
constexpr int32_t kErrorInput = -201;
constexpr uint32_t kTransportFailed = 0xffffffffu;

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies `text` into the field [at, at + width), cut to the width; the rest stays as it is.
void PutText(uint8_t* buffer, uint32_t at, uint32_t width, const std::string& text) {
  memcpy(buffer + at, text.data(), std::min<size_t>(text.size(), width));
}

}  // namespace

class SimulatedFingerprintApp : public TrustedApplication {
 public:
  explicit SimulatedFingerprintApp(std::shared_ptr<FingerprintAppState> state) : state_(std::move(state)) {}

  void HandleCommand(const std::vector<uint8_t>& request, uint8_t* response, uint32_t response_length,
                     const PhysicalMemory& memory) override {
    if (response_length < 4) return;
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    if (request.size() >= 8) {
      length = Get32(request.data());
      buffer = memory.Resolve(Get32(request.data() + 4), length);
    }
    if (buffer == nullptr || length < kHeaderSize) {
      Put32(response, kTransportFailed);
      return;
    }
    std::lock_guard<std::mutex> lock(state_->mutex_);
    const FingerprintAppScript& script = state_->script_;
    Put32(response, script.transport_status);
    if (script.transport_status != 0) return;
    const uint32_t group = Get32(buffer);
    const uint32_t command = Get32(buffer + 4);
    state_->record_.commands.emplace_back(group, command);
    state_->record_.buffer_lengths.push_back(length);
    auto scripted = script.responses.find({group, command});
    const int32_t answer = scripted != script.responses.end() ? scripted->second : Serve(group, command, buffer, length);
    Put32(buffer + 8, static_cast<uint32_t>(answer));
  }

 private:
  int32_t Serve(uint32_t group, uint32_t command, uint8_t* buffer, uint32_t length) {
    const FingerprintAppScript& script = state_->script_;
    if (group == 12 && command == 0) {  // log fetch: +12 capacity in, length out; +16 text
      if (length < 16) return kErrorInput;
      const uint32_t room = std::min(Get32(buffer + 12), length - 16);
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(script.ta_log.size(), room));
      memcpy(buffer + 16, script.ta_log.data(), n);
      Put32(buffer + 12, script.log_length.value_or(n));
      return 0;
    }
    if (group == 12 && command == 1) {  // build version: +12 identifier (40), +52 build type (152)
      if (length < 204) return kErrorInput;
      PutText(buffer, 12, 40, script.version);
      PutText(buffer, 52, 152, script.build_type);
      return 0;
    }
    if (group == 12 && command == 2) {  // diagnostics
      if (length < 22) return kErrorInput;
      Put32(buffer + 12, script.dead_pixels);
      buffer[16] = script.use_afd;
      buffer[17] = script.afd_broken;
      memcpy(buffer + 18, script.afd_zones, 4);
      return 0;
    }
    if (group == 9 && command == 2) {  // build information: +12 capacity; +16 text
      if (length < 16) return kErrorInput;
      const uint32_t room = std::min(Get32(buffer + 12), length - 16);
      const std::string& text = script.build_info;
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(text.size(), room));
      memcpy(buffer + 16, text.data(), n);
      if (script.terminate_build_info && n < room) buffer[16 + n] = '\0';
      return 0;
    }
    if (group == 3 && command == 5) {  // key installation: +12 key length, +16 key
      if (length < 16) return kErrorInput;
      const uint32_t key_length = Get32(buffer + 12);
      if (key_length > length - 16) return kErrorInput;
      std::vector<uint8_t>& key = state_->record_.installed_key;
      OPENSSL_cleanse(key.data(), key.size());
      key.assign(buffer + 16, buffer + 16 + key_length);
      return 0;
    }
    return kErrorInput;
  }

  std::shared_ptr<FingerprintAppState> state_;
};

void FingerprintAppState::Edit(const std::function<void(FingerprintAppScript&)>& edit) {
  std::lock_guard<std::mutex> lock(mutex_);
  edit(script_);
}

FingerprintAppScript FingerprintAppState::Script() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return script_;
}

FingerprintAppRecord FingerprintAppState::Record() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

void FingerprintAppState::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = FingerprintAppScript();
  OPENSSL_cleanse(record_.installed_key.data(), record_.installed_key.size());
  record_ = FingerprintAppRecord();
}

std::unique_ptr<TrustedApplication> MakeSimulatedFingerprintApp(std::shared_ptr<FingerprintAppState> state) {
  return std::make_unique<SimulatedFingerprintApp>(std::move(state));
}

}  // namespace trusted_app
}  // namespace platform
