// The transport layer's own answers: the build version and build type of the start-up check, the
// build-information text, the diagnostics, the application log's length and text, and the keymaster's
// auth-token key answer that `ridgel_tee_init_hw_auth` moves into the application.
// Input: one byte choosing the call, one byte of settings (the phone's build type, the caller's log
// room), four bytes of response, then the answer's payload (for the keymaster: its whole answer; for
// the dump after a negative response: response word, 3-byte length and payload of each of its three
// answers).
// Every call ends with a result and the lines it logs are the answer's text, cut at its field.
#include <android/log.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/ridgel_fuzz_world.h"
#include "platform/properties/properties.h"
#include "platform/trusted_app/secure_world.h"
#include "platform/trusted_app/simulated_fingerprint.h"
#include "security/fingerprint/ridgel_tac.h"

namespace {

using platform::trusted_app::Fault;
using platform::trusted_app::FingerprintAnswer;

constexpr size_t kLogLineMax = 1023;  // the Android log keeps this much of one line
constexpr uint32_t kKeymasterAnswerSize = 960;

std::vector<std::string> lines;

void Capture(const struct __android_logger_data*, const char* message) { lines.emplace_back(message); }

fuzz_support::RidgelWorld& TheWorld() {
  static fuzz_support::RidgelWorld* world = [] {
    auto* w = new fuzz_support::RidgelWorld(fuzz_support::MakeRidgelWorld("ridgel_tac_fuzzer"));
    __android_log_set_logger(Capture);
    return w;
  }();
  return *world;
}

void SetPhoneBuild(int choice) {
  static int current = -1;
  if (choice == current) return;
  static const char* const kBuilds[] = {"user", "userdebug", "eng", "User"};
  if (property_set("ro.build.type", kBuilds[choice]) != 0) abort();
  current = choice;
}

// The bytes of the command buffer from `at` as the application left them: the payload written from
// offset 12 over what was sent there (`sent`, from offset 12; zeros after it).
std::string Field(const std::vector<uint8_t>& payload, size_t at, size_t width,
                  const std::vector<uint8_t>& sent = {}) {
  std::string text(width, '\0');
  for (size_t i = 0; i < width; ++i) {
    const size_t from = at - 12 + i;
    if (from < payload.size()) {
      text[i] = static_cast<char>(payload[from]);
    } else if (from < sent.size()) {
      text[i] = static_cast<char>(sent[from]);
    }
  }
  return text;
}

// The log fetch sends its capacity, 4096, at +12.
const std::vector<uint8_t> kLogSent = {0x00, 0x10, 0x00, 0x00};

std::string CString(const std::string& field) { return field.substr(0, field.find('\0')); }

// True when `logged` is the line `wanted`, kept whole or cut by the log.
bool Logged(const std::string& logged, const std::string& wanted) {
  return logged == wanted.substr(0, kLogLineMax);
}

bool HasLine(const std::string& wanted) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return Logged(l, wanted); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::RidgelWorld& w = TheWorld();
  if (size < 6) return 0;
  const uint8_t call = data[0] % 7;
  const uint8_t settings = data[1];
  int32_t response;
  memcpy(&response, data + 2, 4);
  const std::vector<uint8_t> payload(data + 6, data + size);
  auto app = w.secure->FingerprintApp();
  app->Edit([](platform::trusted_app::FingerprintAppScript& s) { s.queue.clear(); });
  w.secure->ClearFaults();
  lines.clear();

  switch (call) {
    case 0: {  // build version and build type
      SetPhoneBuild(settings % 4);
      app->Queue(12, 1, FingerprintAnswer{response, payload, {}});
      const int result = ridgel_tee_check_build_version(w.tee, kRidgelExpectedTaVersion);
      if (response != 0) {
        if (result != response) __builtin_trap();
        break;
      }
      const std::string version = CString(Field(payload, 12, 40));
      const std::string build_type = CString(Field(payload, 52, 152));
      bool good = version == kRidgelExpectedTaVersion;
      if (settings % 4 == 0) {
        good = good && build_type.find("RELEASE") != std::string::npos &&
               build_type.find("DEBUG") == std::string::npos &&
               build_type.find("ENGINEERING") == std::string::npos;
      }
      if (result != (good ? 0 : RIDGEL_ERROR_CONFIG)) __builtin_trap();
      if (version != kRidgelExpectedTaVersion &&
          !HasLine(std::string("TA Version mismatch, expected ") + kRidgelExpectedTaVersion + ", got " + version)) {
        __builtin_trap();
      }
      break;
    }
    case 1: {  // build information: one line up to the first newline, the rest as the build type
      app->Queue(9, 2, FingerprintAnswer{response, payload, {}});
      const int result = ridgel_tee_print_build_info(w.tee);
      if (result != response) __builtin_trap();
      if (result != 0) break;
      // The text runs from +16 to the end of the 1040-byte buffer, its last byte a terminator.
      std::string text = CString(Field(payload, 16, 1040 - 16 - 1));
      const size_t newline = text.find('\n');
      const std::string info = text.substr(0, newline);
      if (lines.empty() || !Logged(lines[0], "ridgelbuildinfo : " + info)) __builtin_trap();
      if (newline != std::string::npos &&
          (lines.size() < 2 || !Logged(lines[1], "ridgelbuildtype : " + text.substr(newline + 1)))) {
        __builtin_trap();
      }
      break;
    }
    case 2: {  // the log into a caller's room of any size
      app->Queue(12, 0, FingerprintAnswer{response, payload, {}});
      const uint32_t room = (static_cast<uint32_t>(settings) * 37) % 4200;
      std::vector<char> destination(room);
      uint32_t length = room;
      const int result = ridgel_tac_fetch_ta_log(w.tee->tac, destination.data(), &length);
      if (response != 0) {
        if (result != response) __builtin_trap();
        break;
      }
      const std::string reported = Field(payload, 12, 4, kLogSent);
      uint32_t wanted;
      memcpy(&wanted, reported.data(), 4);  // little-endian, as this machine
      if (wanted > room || wanted > 4096) {
        if (result != RIDGEL_ERROR_INPUT || length != room) __builtin_trap();
        break;
      }
      if (result != 0 || length != wanted ||
          std::string(destination.data(), length) != Field(payload, 16, wanted)) {
        __builtin_trap();
      }
      break;
    }
    case 3: {  // the log as lines
      app->Queue(12, 0, FingerprintAnswer{response, payload, {}});
      const int result = ridgel_tee_log_ta_log(w.tee);
      if (result != 0) break;
      uint32_t wanted;
      memcpy(&wanted, Field(payload, 12, 4, kLogSent).data(), 4);
      const std::string text = CString(Field(payload, 16, wanted));
      size_t logged = 0;
      for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
          if (logged >= lines.size() || !Logged(lines[logged], "ta:" + text.substr(start, end - start))) {
            __builtin_trap();
          }
          ++logged;
        }
        start = end + 1;
      }
      if (logged != lines.size()) __builtin_trap();
      break;
    }
    case 4: {  // diagnostics
      app->Queue(12, 2, FingerprintAnswer{response, payload, {}});
      const int result = ridgel_tee_print_diagnostic_info(w.tee);
      if (result != response || (result == 0 && lines.size() != 7)) __builtin_trap();
      break;
    }
    case 5: {  // the keymaster's key answer: {status, offset, length}, the key within the answer
      std::vector<uint8_t> answer = payload;
      answer.resize(kKeymasterAnswerSize, 0);
      Fault fault;
      fault.kind = Fault::kAnswer;
      fault.app = platform::trusted_app::kKeymasterName;
      fault.times = 1;
      fault.answer = answer;
      w.secure->AddFault(fault);
      const int result = ridgel_tee_init_hw_auth(w.tee);
      uint32_t status, offset, key_length;
      memcpy(&status, answer.data(), 4);
      memcpy(&offset, answer.data() + 4, 4);
      memcpy(&key_length, answer.data() + 8, 4);
      const bool inside = offset <= kKeymasterAnswerSize && key_length <= kKeymasterAnswerSize - offset &&
                          key_length != 0;
      if (status != 0 || !inside) {
        if (result != RIDGEL_ERROR_CONFIG) __builtin_trap();
        break;
      }
      const std::vector<uint8_t> key(answer.begin() + offset, answer.begin() + offset + key_length);
      if (result != 0 || app->Record().installed_key != key) __builtin_trap();
      break;
    }
    case 6: {  // the dump after a negative response: build information, diagnostics and log answered
      fuzz_support::Reader in(payload.data(), payload.size());
      const uint32_t commands[3][2] = {{9, 2}, {12, 2}, {12, 0}};
      for (const auto& c : commands) {
        const int32_t answered = static_cast<int32_t>(in.Word());
        app->Queue(c[0], c[1], FingerprintAnswer{answered, in.Take(in.Length(1100)), {}});
      }
      ridgel_tac_shared* shared = ridgel_command_buffer(64, 11, 3);
      if (shared == nullptr) abort();
      app->Queue(11, 3, FingerprintAnswer{response < 0 ? response : -209, {}, {}});
      const int result = ridgel_tac_transfer(w.tee->tac, shared);
      if (result != 0 || ridgel_response(shared) >= 0) __builtin_trap();
      ridgel_tac_free_shared(shared);
      break;
    }
  }
  app->ClearRecord();
  return 0;
}
