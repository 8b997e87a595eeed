/*
 * Answers fingerprint commands in memory: a request gives the length and address of a command
 * buffer, and the result goes back into that same buffer. Commands, script edits and model
 * snapshots all work on one shared state under its mutex, while deferred actions run after it is
 * released. An answer comes from the scripted queue, a fixed response or the model, which is split
 * by command group. Modelled enrolment needs a fixed order: fetch a challenge, authorise it with a
 * token, begin, then capture and enrol once per sample, then end. An authentication token in turn
 * needs an installed key and an identify that matched.
 */
#include "platform/trusted_app/simulated_fingerprint.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#ifndef RIDGEL_TA_VERSION
#error "RIDGEL_TA_VERSION must be set by the build"
#endif

namespace platform {
namespace trusted_app {

// The header's extern declaration gives this const array external linkage; without it the name
// would be local to this translation unit.
const char kSimulatedFingerprintVersion[] = RIDGEL_TA_VERSION;

namespace {

// Three 4-byte words: group at +0, command at +4, response at +8. Arguments and results start at
// +12.
constexpr uint32_t kHeaderSize = 12;
constexpr int32_t kErrorInput = -201;
constexpr int32_t kErrorIo = -206;
constexpr int32_t kErrorNoEntity = -208;
constexpr int32_t kErrorNoSpace = -205;
constexpr int32_t kErrorNotInitialized = -211;
constexpr int32_t kErrorCrypto = -216;
constexpr int32_t kStatusImageUnusable = 262;
constexpr int32_t kStatusNoFinger = 261;
constexpr int32_t kStatusEnrolProgress = 271;
// Written to the response area rather than the command buffer, because in this case there may be
// no usable buffer to write to.
constexpr uint32_t kTransportFailed = 0xffffffffu;
constexpr uint32_t kRecordedBufferBytes = 88;

// Reads little-endian byte by byte, so offsets need no alignment (the token challenge is read at
// +17). Each byte is widened before the shift, since shifting a promoted int by 24 could reach its
// sign bit. Bytes 0f 01 00 00 give 271.
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Negative codes are cast to uint32_t by the callers and keep their two's complement bits: -201 is
// 0xffffff37, stored as 37 ff ff ff.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The low word comes first, matching Put64.
uint64_t Get64(const uint8_t* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Zero is drawn again because an enrolment challenge of 0 means that none has been issued. A
// failing random source ends the process rather than giving a predictable value.
uint64_t RandomNonZero64() {
  uint64_t value = 0;
  while (value == 0) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value)) != 1) abort();
  }
  return value;
}

// Monotonic, so changes to the wall clock do not disturb the enrolment timeout. The value is cut
// to whole seconds, which makes token time stamps multiples of 1000 ms.
int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Copies `text` into the field [at, at + width), cut to the width; the rest stays as it is.
void PutText(uint8_t* buffer, uint32_t at, uint32_t width, const std::string& text) {
  // No terminator is added, and the caller must already have checked that the whole field lies
  // inside the buffer.
  memcpy(buffer + at, text.data(), std::min<size_t>(text.size(), width));
}

}  // namespace

// Holds nothing but the shared state, so an enrolment or an installed key outlives any one
// instance.
class SimulatedFingerprintApp : public TrustedApplication {
 public:
  explicit SimulatedFingerprintApp(std::shared_ptr<FingerprintAppState> state) : state_(std::move(state)) {}

  void HandleCommand(const std::vector<uint8_t>& request, uint8_t* response, uint32_t response_length,
                     const PhysicalMemory& memory) override {
    // Without room for the transport status nothing can be reported, so the command is dropped
    // before it has any effect.
    if (response_length < 4) return;
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    if (request.size() >= 8) {
      length = Get32(request.data());
      buffer = memory.Resolve(Get32(request.data() + 4), length);
    }
    // The minimum length covers the header words read and written below, and keeps length -
    // kHeaderSize from wrapping around.
    if (buffer == nullptr || length < kHeaderSize) {
      Put32(response, kTransportFailed);
      return;
    }
    // Declared outside the locked block so that the actions outlive the lock and can run after it.
    std::vector<std::function<void()>> after;
    {
      // Held until the response is written. The Serve methods use state_ without locking and rely
      // on this.
      std::lock_guard<std::mutex> lock(state_->mutex_);
      FingerprintAppScript& script = state_->script_;
      Put32(response, script.transport_status);
      // A scripted transport failure leaves the command buffer untouched and the command
      // unrecorded.
      if (script.transport_status != 0) return;
      const uint32_t group = Get32(buffer);
      const uint32_t command = Get32(buffer + 4);
      FingerprintAppRecord& record = state_->record_;
      record.commands.emplace_back(group, command);
      record.buffer_lengths.push_back(length);
      // Copied before any handler writes, so the record shows the request's arguments and not the
      // results placed over them.
      record.buffers.emplace_back(buffer, buffer + std::min(length, kRecordedBufferBytes));
      int32_t answer = 0;
      auto queued = script.queue.find({group, command});
      auto scripted = script.responses.find({group, command});
      // A key stays in the map after its last answer is taken, so the empty test is what lets
      // later commands fall through to the fixed response or the model.
      if (queued != script.queue.end() && !queued->second.empty()) {
        // Moved out first, because pop_front destroys the element.
        FingerprintAnswer next = std::move(queued->second.front());
        queued->second.pop_front();
        if (!next.payload.empty()) {
          // The payload starts after the header, so it cannot overwrite the response word, and it
          // is cut to what the buffer holds: a 24-byte buffer takes at most 12 bytes.
          memcpy(buffer + kHeaderSize, next.payload.data(), std::min<size_t>(next.payload.size(), length - kHeaderSize));
        }
        answer = next.response;
        if (next.action) after.push_back(std::move(next.action));
      } else if (scripted != script.responses.end()) {
        answer = scripted->second;
      } else {
        answer = Serve(group, command, buffer, length, &after);
      }
      Put32(buffer + 8, static_cast<uint32_t>(answer));
    }
    // Runs unlocked because an action may call back into FingerprintAppState, whose mutex is not
    // recursive.
    for (const std::function<void()>& action : after) action();
  }

 private:
  // Runs with the state's mutex held. Only the sensor group receives the deferred actions, as it
  // alone has one to add.
  int32_t Serve(uint32_t group, uint32_t command, uint8_t* buffer, uint32_t length,
                std::vector<std::function<void()>>* after) {
    switch (group) {
      case 2: return ServeDatabase(command, buffer, length);
      case 3: return ServeAuthentication(command, buffer, length);
      case 8: return ServeNavigation(command, buffer, length);
      case 9: return ServeEngineering(command, buffer, length);
      case 10: return ServeSensor(command, after);
      case 11: return ServeBiometric(command, buffer, length);
      case 12: return ServeInformation(command, buffer, length);
      default: return kErrorInput;
    }
  }

  // +12 path length with its NUL, +16 the path; the file is read or written as named, through its
  // folder and never through a link.
  int32_t ServeDatabase(uint32_t command, uint8_t* buffer, uint32_t length) {
    if (command != 11 && command != 12) return kErrorInput;
    // 17 bytes are the 16 before the path plus at least its NUL, and they also keep length - 16
    // from wrapping.
    if (length < 17) return kErrorInput;
    const uint32_t path_length = Get32(buffer + 12);
    if (path_length == 0 || path_length > length - 16) return kErrorInput;
    const char* text = reinterpret_cast<const char*>(buffer + 16);
    // The first NUL must be the last counted byte. This refuses both an unterminated path and one
    // with a NUL inside, which would otherwise name a different file once passed as a C string.
    // "/a/db" is sent with length 6.
    if (memchr(text, '\0', path_length) != text + path_length - 1) return kErrorInput;
    const std::string path(text, path_length - 1);
    // Recorded before the open, so paths that fail to open are listed too.
    state_->record_.db_paths.push_back(path);
    FingerprintAppModel& model = state_->model_;
    const int fd = OpenInFolder(path, command == 11 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return kErrorIo;
    if (command == 11) {
      std::vector<uint8_t> bytes;
      uint8_t chunk[4096];
      ssize_t n;
      while ((n = read(fd, chunk, sizeof(chunk))) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
      close(fd);
      FingerprintDb db;
      // Decoded into a local first, so a read error or a malformed file leaves the model's
      // database as it was.
      if (n < 0 || !DecodeFingerprintDb(bytes.data(), bytes.size(), &db)) return kErrorIo;
      model.db = std::move(db);
      return 0;
    }
    const std::vector<uint8_t> bytes = EncodeFingerprintDb(model.db);
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      // Stopping on 0 as well as on an error avoids an endless loop; the short count then turns
      // into kErrorIo below.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // close comes first in the condition so that the descriptor is released even after a short
    // write, and an error reported only at close still fails the store.
    return (close(fd) == 0 && done == bytes.size()) ? 0 : kErrorIo;
  }

  // Opens the file `path` names through its folder, following a link neither in the folder's place
  // nor in the file's; -1 when it cannot.
  static int OpenInFolder(const std::string& path, int flags) {
    const size_t slash = path.rfind('/');
    // A bare "db" is opened in ".", "/db" in "/" (cutting at the slash would leave an empty folder
    // name), and "/x/y/db" in "/x/y".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path ending in a slash gives an empty name; that and the dot names stand for a folder, not
    // a file.
    if (name.empty() || name == "." || name == "..") return -1;
    // Open: a folder replaced since the HAL core checked it is not noticed.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -1;
    // Resolved relative to the open folder descriptor, so the folder's path is not walked a second
    // time. The mode matters only when a store creates the file, and the descriptor stays valid
    // after the folder's is closed.
    const int fd = openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    close(dir);
    return fd;
  }

  int32_t ServeAuthentication(uint32_t command, uint8_t* buffer, uint32_t length) {
    FingerprintAppModel& model = state_->model_;
    switch (command) {
      case 1:  // +16 operation id
        if (length < 24) return kErrorInput;
        model.operation_id = Get64(buffer + 16);
        return 0;
      case 2:  // +16 enrolment challenge
        if (length < 24) return kErrorInput;
        model.enrol_challenge = RandomNonZero64();
        // A new challenge withdraws an authorisation given for the previous one.
        model.enrol_authorized = false;
        Put64(buffer + 16, model.enrol_challenge);
        return 0;
      case 3: {  // +12 token length, +16 token; its challenge must be the enrolment challenge
        if (length < 16) return kErrorInput;
        const uint32_t token_length = Get32(buffer + 12);
        if (token_length != kFingerprintAuthTokenSize || token_length > length - 16) return kErrorInput;
        state_->record_.authorized_token.assign(buffer + 16, buffer + 16 + token_length);
        // The token starts at +16 with a version byte, so its challenge is at +17. The non-zero
        // test keeps a token with challenge 0 from passing before a challenge was issued. A
        // mismatch also clears an earlier authorisation.
        model.enrol_authorized = model.enrol_challenge != 0 && Get64(buffer + 17) == model.enrol_challenge;
        return model.enrol_authorized ? 0 : kErrorCrypto;
      }
      case 4: {  // +12 capacity, +16 token of the last match
        if (length < 16) return kErrorInput;
        const uint32_t capacity = Get32(buffer + 12);
        // Given the size limit, the smallest buffer that passes is 16 + 69 = 85 bytes.
        if (capacity < kFingerprintAuthTokenSize || capacity > length - 16) return kErrorInput;
        if (model.matched_finger == 0) return kErrorNoEntity;
        if (state_->record_.installed_key.empty()) return kErrorNotInitialized;
        uint8_t* token = buffer + 16;
        memset(token, 0, kFingerprintAuthTokenSize);
        token[0] = 0;                                     // version
        Put64(token + 1, model.operation_id);             // challenge
        Put64(token + 9, model.db.group_id);              // user
        Put64(token + 17, model.db.id);                   // authenticator id
        Put32(token + 25, 2);                             // authenticator type: fingerprint
        Put64(token + 29, static_cast<uint64_t>(SteadySeconds()) * 1000);  // time stamp (ms)
        const std::vector<uint8_t>& key = state_->record_.installed_key;
        unsigned int mac_length = 32;
        // The MAC covers token bytes 0 to 36, that is every field written above, and its 32 bytes
        // fill 37 to 68, which completes the 69. Fields must therefore be set before this call.
        if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), token, 37, token + 37, &mac_length) ==
            nullptr) {
          return kErrorCrypto;
        }
        model.last_auth_token.assign(token, token + kFingerprintAuthTokenSize);
        return 0;
      }
      case 5: {  // key installation: +12 key length, +16 key
        if (length < 16) return kErrorInput;
        const uint32_t key_length = Get32(buffer + 12);
        if (key_length > length - 16) return kErrorInput;
        std::vector<uint8_t>& key = state_->record_.installed_key;
        // Wiped before assign, which may reallocate and free the old storage with the key still in
        // it.
        OPENSSL_cleanse(key.data(), key.size());
        // A key length of 0 is accepted and leaves no key installed; token requests then answer
        // kErrorNotInitialized.
        key.assign(buffer + 16, buffer + 16 + key_length);
        return 0;
      }
      case 6: {  // +12 timeout (s), +16 u8 start; +20 i32 result
        if (length < 24) return kErrorInput;
        const uint32_t timeout = Get32(buffer + 12);
        if (buffer[16] != 0) {
          model.enrol_started_seconds = SteadySeconds();
          Put32(buffer + 20, 0);
          return 0;
        }
        // A scripted elapsed time replaces the clock, so a timeout can be produced without
        // waiting.
        const uint64_t elapsed = state_->script_.enrol_elapsed_seconds.value_or(
            static_cast<uint32_t>(SteadySeconds() - model.enrol_started_seconds));
        // The outcome goes in the result word while the command itself answers 0. The limit is
        // inclusive: with a timeout of 60, 60 elapsed seconds give 0 and 61 give -202.
        Put32(buffer + 20, static_cast<uint32_t>(elapsed > timeout ? -202 : 0));
        return 0;
      }
      default:
        return kErrorInput;
    }
  }

  int32_t ServeNavigation(uint32_t command, uint8_t* buffer, uint32_t length) {
    FingerprintAppModel& model = state_->model_;
    // 12 header bytes plus the 48-byte configuration, required for every navigation command, even
    // those that use less.
    if (length < 60) return kErrorInput;
    switch (command) {
      case 1: model.nav_active = true; return 0;
      case 2: model.nav_active = false; return 0;
      case 3: {
        if (!model.nav_active) return kErrorNotInitialized;
        // Idle is the fallback. A queued event wins over it, and the gesture source is asked only
        // when the queue is empty, so a gesture is not consumed and lost behind a queued event.
        std::array<uint32_t, 4> event = state_->script_.nav_idle;
        auto& events = state_->script_.nav_events;
        if (!events.empty()) {
          event = events.front();
          events.pop_front();
        } else if (state_->script_.sensor_gesture) {
          // Called with the state's mutex held, so the callback must not use FingerprintAppState.
          // The same holds for sensor_level and sensor_print.
          const uint32_t gesture = state_->script_.sensor_gesture();
          if (gesture != 0) event = {gesture, 0, 0, 2};
        }
        for (int i = 0; i < 4; ++i) Put32(buffer + 12 + 4 * i, event[i]);
        return 0;
      }
      case 4: memcpy(model.nav_config.data(), buffer + 12, model.nav_config.size()); return 0;
      case 5: memcpy(buffer + 12, model.nav_config.data(), model.nav_config.size()); return 0;
      default: return kErrorInput;
    }
  }

  int32_t ServeEngineering(uint32_t command, uint8_t* buffer, uint32_t length) {
    const FingerprintAppScript& script = state_->script_;
    FingerprintAppModel& model = state_->model_;
    if (length < 16) return kErrorInput;
    if (command == 0) {  // KPI stop: +12 capacity in, block size out; +16 hardware id and records
      // The caller's stated capacity is capped by the real buffer, so an overstated one cannot
      // lead to writes past the end.
      const uint32_t room = std::min(Get32(buffer + 12), length - 16);
      if (room < 2) return kErrorInput;
      // Only whole records are sent, after the 2-byte hardware id. A room of 186 holds (186 - 2) /
      // 92 = 2 records and reports 186; a room of 185 holds one and reports 94.
      const size_t records = std::min(script.kpi_records.size(), size_t{(room - 2) / kFingerprintKpiRecordSize});
      buffer[16] = static_cast<uint8_t>(script.kpi_hardware_id);
      buffer[17] = static_cast<uint8_t>(script.kpi_hardware_id >> 8);
      for (size_t i = 0; i < records; ++i) {
        memcpy(buffer + 18 + i * kFingerprintKpiRecordSize, script.kpi_records[i].data(), kFingerprintKpiRecordSize);
      }
      Put32(buffer + 12, static_cast<uint32_t>(2 + records * kFingerprintKpiRecordSize));
      model.kpi_recording = false;
      return 0;
    }
    if (command == 1) {
      model.kpi_recording = true;
      return 0;
    }
    if (command == 2) {  // build information: +12 capacity; +16 text
      const uint32_t room = std::min(Get32(buffer + 12), length - 16);
      const std::string& text = script.build_info;
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(text.size(), room));
      memcpy(buffer + 16, text.data(), n);
      // Text that fills the room exactly, or is cut to it, gets no terminator even when one is
      // requested.
      if (script.terminate_build_info && n < room) buffer[16 + n] = '\0';
      return 0;
    }
    return kErrorInput;
  }

  int32_t ServeSensor(uint32_t command, std::vector<std::function<void()>>* after) {
    const FingerprintAppScript& script = state_->script_;
    FingerprintAppModel& model = state_->model_;
    switch (command) {
      case 0: model.sensor_initialised = true; return 0;
      // These three do nothing in the model beyond checking that command 0 came first.
      case 1: case 2: case 3: return model.sensor_initialised ? 0 : kErrorNotInitialized;
      case 4: {
        if (!model.sensor_initialised) return kErrorNotInitialized;
        // Without a level source a finger counts as present.
        const int level = script.sensor_level ? script.sensor_level() : 1;
        if (level != 1) return kStatusNoFinger;
        model.image_ready = true;
        if (script.lift_after_capture && script.set_sensor_level) {
          // Deferred until the lock is released, because moving the finger calls code outside this
          // class. The function is copied into the lambda since the script may be edited or reset
          // before it runs.
          after->push_back([lift = script.set_sensor_level] { lift(0); });
        }
        return 0;
      }
      case 5: model.image_ready = false; return 0;
      default: return kErrorInput;
    }
  }

  int32_t ServeBiometric(uint32_t command, uint8_t* buffer, uint32_t length) {
    const FingerprintAppScript& script = state_->script_;
    FingerprintAppModel& model = state_->model_;
    // 24 bytes cover the furthest fixed field, the 8-byte database id that command 10 writes at
    // +16, and keep the subtraction in command 7 from wrapping.
    if (length < 24) return kErrorInput;
    std::vector<uint32_t>& fingers = model.db.finger_ids;
    switch (command) {
      case 0:  // begin enrolment: needs an authorised challenge and room for one more finger
        if (!model.enrol_authorized) return kErrorCrypto;
        if (fingers.size() >= kFingerprintDbMaxTemplates) return kErrorNoSpace;
        model.enrolling = true;
        // At least one sample, so that a scripted 0 cannot let the enrolment end without a
        // capture.
        model.samples_remaining = std::max<uint32_t>(script.enrol_samples, 1);
        return 0;
      case 1:  // enrol one sample: +12 samples remaining
        if (!model.enrolling) return kErrorNotInitialized;
        if (!model.image_ready) return kStatusImageUnusable;
        // An image is used up by one sample or one identify, so each needs a new capture first.
        model.image_ready = false;
        // With 3 samples the answers are 271 with 2 left, 271 with 1 left, then 0. The guard keeps
        // a further sample from wrapping the counter.
        if (model.samples_remaining > 0) --model.samples_remaining;
        Put32(buffer + 12, model.samples_remaining);
        return model.samples_remaining > 0 ? kStatusEnrolProgress : 0;
      case 2:  // end enrolment: +12 new finger id
        // Ending early is refused and leaves the enrolment running, so the remaining samples can
        // still be given.
        if (!model.enrolling || model.samples_remaining != 0) return kErrorInput;
        model.enrolling = false;
        // The authorisation is spent with the enrolment; the next one must be authorised again
        // before it can begin.
        model.enrol_authorized = false;
        fingers.push_back(model.next_finger_id++);
        Put32(buffer + 12, fingers.back());
        return 0;
      case 3: {  // identify: +12 matched finger, 0 = no match
        if (!model.image_ready) return kStatusImageUnusable;
        model.image_ready = false;
        const uint32_t presented = script.sensor_print ? script.sensor_print() : script.presented_finger;
        const bool known = std::find(fingers.begin(), fingers.end(), presented) != fingers.end();
        // An unknown finger clears the previous match, so a token request after a failed identify
        // answers kErrorNoEntity.
        model.matched_finger = known ? presented : 0;
        Put32(buffer + 12, model.matched_finger);
        return 0;
      }
      case 4:  // update template: +12 changed
        Put32(buffer + 12, model.matched_finger != 0 && script.update_changes_template ? 1 : 0);
        return 0;
      case 6: {  // empty database, with a new id; the group stays
        const uint32_t group_id = model.db.group_id;
        model.db = FingerprintDb();
        model.db.group_id = group_id;
        model.db.id = RandomNonZero64();
        return 0;
      }
      case 7: {  // +12 capacity in, count out; +16 ids
        // Capped by the whole ids that fit after +16: a 24-byte buffer takes (24 - 16) / 4 = 2,
        // whatever capacity it states.
        const uint32_t capacity = std::min<uint32_t>(Get32(buffer + 12), (length - 16) / 4);
        const uint32_t count = std::min<uint32_t>(capacity, static_cast<uint32_t>(fingers.size()));
        Put32(buffer + 12, count);
        for (uint32_t i = 0; i < count; ++i) Put32(buffer + 16 + 4 * i, fingers[i]);
        return 0;
      }
      case 8: {  // +12 finger id; 0 removes every finger
        const uint32_t finger = Get32(buffer + 12);
        // Unlike command 6, this keeps the database id.
        if (finger == 0) {
          fingers.clear();
          return 0;
        }
        auto found = std::find(fingers.begin(), fingers.end(), finger);
        if (found == fingers.end()) return kErrorNoEntity;
        fingers.erase(found);
        return 0;
      }
      case 9: model.db.group_id = Get32(buffer + 12); return 0;
      case 10: Put64(buffer + 16, model.db.id); return 0;
      default: return kErrorInput;
    }
  }

  int32_t ServeInformation(uint32_t command, uint8_t* buffer, uint32_t length) {
    const FingerprintAppScript& script = state_->script_;
    if (command == 0) {  // log fetch: +12 capacity in, length out; +16 text
      if (length < 16) return kErrorInput;
      const uint32_t room = std::min(Get32(buffer + 12), length - 16);
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(script.ta_log.size(), room));
      memcpy(buffer + 16, script.ta_log.data(), n);
      // A scripted length is reported as it stands and may differ from the n bytes actually
      // copied.
      Put32(buffer + 12, script.log_length.value_or(n));
      return 0;
    }
    if (command == 1) {  // build version: +12 identifier (40), +52 build type (152)
      // The build type field ends at 52 + 152 = 204.
      if (length < 204) return kErrorInput;
      PutText(buffer, 12, 40, script.version);
      PutText(buffer, 52, 152, script.build_type);
      return 0;
    }
    if (command == 2) {  // diagnostics
      // The four zone bytes at +18 end at 22.
      if (length < 22) return kErrorInput;
      Put32(buffer + 12, script.dead_pixels);
      buffer[16] = script.use_afd;
      buffer[17] = script.afd_broken;
      memcpy(buffer + 18, script.afd_zones, 4);
      return 0;
    }
    return kErrorInput;
  }

  std::shared_ptr<FingerprintAppState> state_;
};

// The callback runs with the mutex held, so it must not call other methods of this object.
// EditModel has the same rule.
void FingerprintAppState::Edit(const std::function<void(FingerprintAppScript&)>& edit) {
  std::lock_guard<std::mutex> lock(mutex_);
  edit(script_);
}

// Returns a copy, as Record and Model do, so the caller can read it without the lock; later
// changes do not show in it.
FingerprintAppScript FingerprintAppState::Script() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return script_;
}

FingerprintAppRecord FingerprintAppState::Record() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

void FingerprintAppState::EditModel(const std::function<void(FingerprintAppModel&)>& edit) {
  std::lock_guard<std::mutex> lock(mutex_);
  edit(model_);
}

FingerprintAppModel FingerprintAppState::Model() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return model_;
}

// Answers for one key are served in the order they were queued.
void FingerprintAppState::Queue(uint32_t group, uint32_t command, FingerprintAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.queue[{group, command}].push_back(std::move(answer));
}

// The token of the last authorisation stays too, as does everything in the script and the model.
void FingerprintAppState::ClearRecord() {
  std::lock_guard<std::mutex> lock(mutex_);
  record_.commands.clear();
  record_.buffer_lengths.clear();
  record_.buffers.clear();
  record_.db_paths.clear();
}

void FingerprintAppState::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = FingerprintAppScript();
  model_ = FingerprintAppModel();
  // The key is wiped first because replacing the record would free its storage with the bytes
  // still in place.
  OPENSSL_cleanse(record_.installed_key.data(), record_.installed_key.size());
  record_ = FingerprintAppRecord();
}

// Applications made from the same pointer share script, model and record. It must not be null, as
// commands dereference it.
std::unique_ptr<TrustedApplication> MakeSimulatedFingerprintApp(std::shared_ptr<FingerprintAppState> state) {
  return std::make_unique<SimulatedFingerprintApp>(std::move(state));
}

}  // namespace trusted_app
}  // namespace platform
