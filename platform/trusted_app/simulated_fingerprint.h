// The simulated fingerprint trusted application "ridgeltzappfingerprint".
//
// Every command comes through a modified send: the request's u32 at offset 0 is the length of the
// command buffer and the u32 at offset 4 its physical address, which QSEECom patched in. The
// command buffer starts with {u32 group, u32 command, i32 response}; the application writes the
// response (0, a negative error code or a positive status) and the command's results, and answers
// the transport status (u32 at offset 0 of the response area; 0 = delivered).
//
// Groups served here: 2 template database (11 load, 12 store: the database file at the path given),
// 3 authentication (1 set challenge, 2 enrolment challenge, 3 authorise enrolment, 4 authentication
// token, 5 key installation, 6 enrolment timeout), 8 navigation (1 to 5), 9 engineering (0 KPI stop
// and results, 1 KPI start, 2 build information), 10 sensor (0 to 5), 11 biometric (0 to 4, 6 to
// 10) and 12 information (0 log fetch, 1 build version, 2 diagnostics). Other commands are answered
// -201 (input error).
//
// Every command answers, in this order of precedence, from the per-test queue of scripted answers
// for its (group, command), from a fixed scripted response code, or from the model: a template
// database with up to five fingers, a group id and a database id; challenges and the 69-byte
// authentication token (HMAC-SHA256 under the installed key); an enrolment that takes
// `enrol_samples` samples (each answered with the progress status 271 until the last, answered 0); identification of the scripted `presented_finger`; the sensor's captures
// driven by the finger state that `sensor_level` reports (which the application can move through
// `set_sensor_level`); navigation events; KPI records.
#ifndef PLATFORM_TRUSTED_APP_SIMULATED_FINGERPRINT_H_
#define PLATFORM_TRUSTED_APP_SIMULATED_FINGERPRINT_H_

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/trusted_app/fingerprint_db_file.h"
#include "platform/trusted_app/secure_world.h"

namespace platform {
namespace trusted_app {

inline constexpr char kFingerprintAppName[] = "ridgeltzappfingerprint";
// The application build's version identifier, a build setting (RIDGEL_TA_VERSION).
extern const char kSimulatedFingerprintVersion[];

// One scripted answer: the response, the bytes written from offset 12 of the command buffer (cut
// at its end), and an action run after the answer is written (with the state unlocked), e.g. to
// place a finger or move a test clock.
struct FingerprintAnswer {
  int32_t response = 0;
  std::vector<uint8_t> payload;
  std::function<void()> action;
};

using FingerprintCommandKey = std::pair<uint32_t, uint32_t>;  // (group, command)

// A KPI record as the application keeps it: 92 bytes.
inline constexpr size_t kFingerprintKpiRecordSize = 92;
// The authentication token's size.
inline constexpr size_t kFingerprintAuthTokenSize = 69;

struct FingerprintAppScript {
  // Answers taken one by one for each (group, command) before the fixed responses and the model.
  std::map<FingerprintCommandKey, std::deque<FingerprintAnswer>> queue;
  // Response code per (group, command), answered without doing the command.
  std::map<FingerprintCommandKey, int32_t> responses;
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

  // Biometric model.
  uint32_t enrol_samples = 3;        // samples an enrolment takes
  uint32_t presented_finger = 0;     // the finger on the sensor; identify matches it when enrolled
  // When set, the finger on the sensor comes from it in place of `presented_finger`.
  std::function<uint32_t()> sensor_print;
  bool update_changes_template = false;
  // Sensor model: the interrupt line's level (1 = finger down) and a way to move it. Without
  // `sensor_level` a capture always finds a finger.
  std::function<int()> sensor_level;
  std::function<void(int)> set_sensor_level;
  bool lift_after_capture = false;   // the finger leaves after each captured image
  // Enrolment timeout: seconds elapsed since the enrolment started, in place of the real clock.
  std::optional<uint32_t> enrol_elapsed_seconds;
  // Navigation: events polled in order ({event, word, word, wait mode}); then `nav_idle` (no
  // event, wait for a finger by default).
  std::deque<std::array<uint32_t, 4>> nav_events;
  std::array<uint32_t, 4> nav_idle = {0, 0, 0, 1};
  // When set, a poll without a queued event first takes the gesture the sensor saw (0: none) and
  // answers it with a wait for the finger to leave.
  std::function<uint32_t()> sensor_gesture;
  // KPI: the hardware id and the records answered by a stop (raw 92-byte records).
  uint16_t kpi_hardware_id = 0x1020;
  std::vector<std::array<uint8_t, kFingerprintKpiRecordSize>> kpi_records;
};

// The application's model state.
struct FingerprintAppModel {
  FingerprintDb db;
  uint64_t operation_id = 0;
  uint64_t enrol_challenge = 0;
  bool enrol_authorized = false;
  bool enrolling = false;
  uint32_t samples_remaining = 0;
  uint32_t next_finger_id = 0x1001;
  bool image_ready = false;       // a capture gave an image that a biometric command may use
  uint32_t matched_finger = 0;    // last identify's match
  bool nav_active = false;
  std::array<uint8_t, 48> nav_config{};
  bool kpi_recording = false;
  bool sensor_initialised = false;
  int64_t enrol_started_seconds = 0;  // steady clock
  std::vector<uint8_t> last_auth_token;
};

// What the application saw.
struct FingerprintAppRecord {
  std::vector<std::pair<uint32_t, uint32_t>> commands;  // (group, command) in order
  std::vector<uint32_t> buffer_lengths;                 // request length of each command
  std::vector<uint8_t> installed_key;
  std::vector<std::vector<uint8_t>> buffers;  // each command buffer as it arrived (first 88 bytes)
  std::vector<std::string> db_paths;          // paths named by database commands
  std::vector<uint8_t> authorized_token;      // token of the last authorise-enrolment command
};

// The state every instance of the application shares (sessions come and go with the service).
class FingerprintAppState {
 public:
  void Edit(const std::function<void(FingerprintAppScript&)>& edit);
  FingerprintAppScript Script() const;
  FingerprintAppRecord Record() const;
  void EditModel(const std::function<void(FingerprintAppModel&)>& edit);
  FingerprintAppModel Model() const;
  // Appends a scripted answer for (group, command).
  void Queue(uint32_t group, uint32_t command, FingerprintAnswer answer);
  void Reset();
  // Forgets the commands, buffers and database paths seen so far (the installed key stays).
  void ClearRecord();

 private:
  friend class SimulatedFingerprintApp;
  mutable std::mutex mutex_;
  FingerprintAppScript script_;
  FingerprintAppRecord record_;
  FingerprintAppModel model_;
};

std::unique_ptr<TrustedApplication> MakeSimulatedFingerprintApp(std::shared_ptr<FingerprintAppState> state);

}  // namespace trusted_app
}  // namespace platform

#endif  // PLATFORM_TRUSTED_APP_SIMULATED_FINGERPRINT_H_
