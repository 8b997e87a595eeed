/*
 * Runs simulated trusted applications on a buffer shared with the client and lets tests script
 * failures into them. Start wraps an application made by a registered factory in a Session;
 * Session::Send consults the scripted faults, maps ION buffers and hands the application a copy of
 * the request, and the answer goes straight into the shared buffer. The registry, faults, key and
 * session count sit behind one mutex, which is released before factory or application code runs. A
 * session's own state has no lock, so Send calls on one session must not overlap.
 */
#include "platform/trusted_app/secure_world.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/trusted_app/simulated_applications.h"
#include "platform/trusted_app/simulated_fingerprint.h"

namespace platform {
namespace trusted_app {
namespace {

constexpr uint32_t kAuthTokenKeySize = 32;
// Simulated physical addresses of the ION buffers of one modified command.
constexpr uint32_t kPhysicalBase = 0x80000000u;
// The four allowed buffers start at 0x80000000, 0x90000000, 0xa0000000 and 0xb0000000. Their
// windows can't overlap as long as no buffer is longer than the stride.
constexpr uint32_t kPhysicalStride = 0x10000000u;

uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void AppendU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Starts and shut-downs pass a null request of length 0. The length tests come before the reads,
// so a fault that asks for a word match can't apply there and null is never read.
bool FaultApplies(const Fault& fault, const std::string& app, const uint8_t* request,
                  uint32_t request_length) {
  if (!fault.app.empty() && fault.app != app) return false;
  if (fault.match_word0 && (request_length < 4 || ReadU32(request) != fault.word0)) return false;
  if (fault.match_word1 && (request_length < 8 || ReadU32(request + 4) != fault.word1)) return false;
  return true;
}

std::mutex installed_mutex;
// Callers hold installed_mutex. The pointer object is never freed, so it stays usable while other
// static objects are destroyed at exit.
std::shared_ptr<SecureWorld>& Installed() {
  static auto* world = new std::shared_ptr<SecureWorld>;
  return *world;
}

}  // namespace

uint8_t* PhysicalMemory::Resolve(uint32_t address, uint32_t length) const {
  for (const Region& region : regions_) {
    if (address < region.address) continue;
    const uint64_t start = address - region.address;
    // Subtracting instead of adding avoids wraparound. With a region of 0x1000 bytes at
    // 0x80000000, address 0x80000ff0 gives start 0xff0, so length 0x10 fits and 0x11 does not.
    if (start <= region.length && length <= region.length - start) return region.data + start;
  }
  return nullptr;
}

// Parse reads by position, so the two must change together. An 11-byte name and a 4-byte answer
// give 48 + 4 + 11 + 4 + 4 = 71 bytes.
std::vector<uint8_t> Fault::Serialize() const {
  std::vector<uint8_t> out;
  AppendU32(&out, kind);
  AppendU32(&out, match_word0);
  AppendU32(&out, word0);
  AppendU32(&out, match_word1);
  AppendU32(&out, word1);
  AppendU32(&out, static_cast<uint32_t>(result));
  AppendU32(&out, static_cast<uint32_t>(error));
  AppendU32(&out, delay_ms);
  AppendU32(&out, after_commands);
  AppendU32(&out, static_cast<uint32_t>(times));
  AppendU32(&out, return_handle);
  AppendU32(&out, skip);
  AppendU32(&out, static_cast<uint32_t>(app.size()));
  out.insert(out.end(), app.begin(), app.end());
  AppendU32(&out, static_cast<uint32_t>(answer.size()));
  out.insert(out.end(), answer.begin(), answer.end());
  return out;
}

bool Fault::Parse(const uint8_t* data, size_t size, Fault* out) {
  constexpr size_t kFixedWords = 12;
  if (size < 4 * (kFixedWords + 1)) return false;
  uint32_t w[kFixedWords];
  for (size_t i = 0; i < kFixedWords; ++i) w[i] = ReadU32(data + 4 * i);
  if (w[0] < kStartFails || w[0] > kShutdownFails) return false;
  Fault fault;
  fault.kind = static_cast<Kind>(w[0]);
  fault.match_word0 = w[1] != 0;
  fault.word0 = w[2];
  fault.match_word1 = w[3] != 0;
  fault.word1 = w[4];
  fault.result = static_cast<int32_t>(w[5]);
  fault.error = static_cast<int32_t>(w[6]);
  fault.delay_ms = w[7];
  fault.after_commands = w[8];
  fault.times = static_cast<int32_t>(w[9]);
  fault.return_handle = w[10] != 0;
  fault.skip = w[11];
  size_t pos = 4 * kFixedWords;
  const uint32_t name_length = ReadU32(data + pos);
  pos += 4;
  if (size - pos < name_length) return false;
  fault.app.assign(reinterpret_cast<const char*>(data + pos), name_length);
  pos += name_length;
  if (size - pos < 4) return false;
  const uint32_t answer_length = ReadU32(data + pos);
  pos += 4;
  // The answer must end exactly where the data ends, so trailing bytes are refused too. `out` is
  // written only after this last check.
  if (size - pos != answer_length) return false;
  fault.answer.assign(data + pos, data + pos + answer_length);
  *out = std::move(fault);
  return true;
}

Session::Session(SecureWorld* world, std::string name, std::unique_ptr<TrustedApplication> app,
                 uint8_t* buffer, uint32_t size)
    : world_(world), name_(std::move(name)), app_(std::move(app)), buffer_(buffer), size_(size) {}

// The world is held by raw pointer and called here, so it must outlive its sessions.
Session::~Session() { world_->SessionEnded(); }

SendResult Session::Send(uint32_t request_offset, uint32_t request_length,
                         uint32_t response_offset, uint32_t response_length,
                         const std::vector<std::pair<int, uint32_t>>& ion_fds) {
  // Sums are taken in 64 bits because two 32-bit values could wrap and pass the test.
  if (uint64_t{request_offset} + request_length > size_ ||
      uint64_t{response_offset} + response_length > size_ || ion_fds.size() > kMaxIonBuffers) {
    return {-1, EINVAL};
  }
  if (dead_) return {-1, ESRCH};
  uint8_t* request = buffer_ + request_offset;
  uint8_t* response = buffer_ + response_offset;

  Fault fault;
  // Order matters: a delay also holds back a send that then fails, and a send failed by kSendFails
  // returns before the death count, so it uses up none of the remaining commands.
  if (world_->TakeFault(Fault::kDelay, name_, request, request_length, &fault)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(fault.delay_ms));
  }
  if (world_->TakeFault(Fault::kSendFails, name_, request, request_length, &fault)) {
    return {fault.result, fault.error};
  }
  if (world_->TakeFault(Fault::kDies, name_, request, request_length, &fault)) {
    commands_until_death_ = fault.after_commands;
  }
  // If this command sets the count to 2, it and the next one are served and the third gets ESRCH,
  // unless another kDies fault applies in between and restarts the count. At -1 no death is
  // scripted.
  if (commands_until_death_ == 0) {
    dead_ = true;
    return {-1, ESRCH};
  }
  if (commands_until_death_ > 0) --commands_until_death_;

  if (world_->TakeFault(Fault::kAnswer, name_, request, request_length, &fault)) {
    const size_t n = std::min<size_t>(fault.answer.size(), response_length);
    if (n != 0) memmove(response, fault.answer.data(), n);
    return {};
  }

  // Map the ION buffers and patch their simulated physical addresses into the request.
  std::vector<PhysicalMemory::Region> regions;
  SendResult result;
  for (size_t i = 0; i < ion_fds.size(); ++i) {
    const auto [fd, offset] = ion_fds[i];
    struct stat st;
    // Four address bytes are written at the offset, so they must lie inside the request. Capping
    // the size at the stride keeps the windows apart. A failure skips the application but still
    // unmaps what was mapped before it.
    if (uint64_t{offset} + 4 > request_length || fstat(fd, &st) != 0 || st.st_size <= 0 ||
        static_cast<uint64_t>(st.st_size) > kPhysicalStride) {
      result = {-1, EINVAL};
      break;
    }
    void* data = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
      result = {-1, errno};
      break;
    }
    const uint32_t address = kPhysicalBase + static_cast<uint32_t>(i) * kPhysicalStride;
    regions.push_back({address, static_cast<uint8_t*>(data), static_cast<uint32_t>(st.st_size)});
    for (int k = 0; k < 4; ++k) request[offset + k] = static_cast<uint8_t>(address >> (8 * k));
  }
  if (result.result == 0) {
    // The copy is taken after the addresses are patched in, and writing the answer can't alter it
    // even where the two regions overlap. It may hold a key, so it is wiped.
    std::vector<uint8_t> copy(request, request + request_length);
    app_->HandleCommand(copy, response, response_length, PhysicalMemory(regions));
    OPENSSL_cleanse(copy.data(), copy.size());
  }
  for (const auto& region : regions) munmap(region.data, region.length);
  return result;
}

// The keymaster's factory asks for the key at each start. The fingerprint factory holds the shared
// state, which therefore carries over between sessions.
SecureWorld::SecureWorld()
    : auth_token_key_(kAuthTokenKeySize), fingerprint_app_(std::make_shared<FingerprintAppState>()) {
  RAND_bytes(auth_token_key_.data(), static_cast<int>(auth_token_key_.size()));
  RegisterApplication(kFirmwareFolder, kKeymasterName,
                      [this] { return MakeSimulatedKeymaster(AuthTokenKey()); });
  RegisterApplication(kFirmwareFolder, kConfirmationUiName, [] { return MakeSimulatedConfirmationUi(); });
  RegisterApplication(kFirmwareFolder, kFingerprintAppName,
                      [state = fingerprint_app_] { return MakeSimulatedFingerprintApp(state); });
}

SecureWorld::~SecureWorld() { OPENSSL_cleanse(auth_token_key_.data(), auth_token_key_.size()); }

void SecureWorld::RegisterApplication(const std::string& folder, const std::string& name,
                                      ApplicationFactory factory) {
  std::lock_guard<std::mutex> lock(mutex_);
  factories_[{folder, name}] = std::move(factory);
}

void SecureWorld::AddFault(Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(std::move(fault));
}

void SecureWorld::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

std::vector<uint8_t> SecureWorld::AuthTokenKey() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return auth_token_key_;
}

int SecureWorld::SessionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_;
}

std::unique_ptr<Session> SecureWorld::Start(const std::string& folder, const std::string& name,
                                            uint8_t* buffer, uint32_t size, SendResult* result,
                                            bool* return_handle) {
  Fault fault;
  if (TakeFault(Fault::kStartFails, name, nullptr, 0, &fault)) {
    *result = {fault.result, fault.error};
    // The other failures below leave `return_handle` as the caller set it.
    if (return_handle != nullptr) *return_handle = fault.return_handle;
    return nullptr;
  }
  ApplicationFactory factory;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = factories_.find({folder, name});
    if (it == factories_.end()) {
      *result = {-1, ENOENT};
      return nullptr;
    }
    // The factory is copied out and called unlocked. The keymaster's factory calls AuthTokenKey,
    // which locks mutex_ itself, so calling it under the lock would deadlock.
    factory = it->second;
  }
  if (buffer == nullptr || size == 0 || size > kMaxSharedBufferSize) {
    *result = {-1, EINVAL};
    return nullptr;
  }
  auto session = std::make_unique<Session>(this, name, factory(), buffer, size);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sessions_;
  }
  *result = {};
  return session;
}

SendResult SecureWorld::Shutdown(std::unique_ptr<Session> session) {
  if (!session) return {-1, EINVAL};
  Fault fault;
  SendResult result;
  if (TakeFault(Fault::kShutdownFails, session->name(), nullptr, 0, &fault)) {
    result = {fault.result, fault.error};
  }
  // This runs SessionEnded, which takes mutex_, so the lock must be free here. The fault lookup
  // comes earlier because it needs the session's name.
  session.reset();
  return result;
}

// Skipping goes on to later faults, so one command can use up a skip in several of them. With skip
// 1 and times 1, the first match passes, the second gets the fault and the entry is removed. A
// `times` of 0 or less is never counted down, so that fault stays until ClearFaults.
bool SecureWorld::TakeFault(Fault::Kind kind, const std::string& app, const uint8_t* request,
                            uint32_t request_length, Fault* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->kind != kind || !FaultApplies(*it, app, request, request_length)) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    *out = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return true;
  }
  return false;
}

void SecureWorld::SessionEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  --sessions_;
}

void InstallInProcessSecureWorld(std::shared_ptr<SecureWorld> world) {
  std::lock_guard<std::mutex> lock(installed_mutex);
  Installed() = std::move(world);
}

std::shared_ptr<SecureWorld> InProcessSecureWorld() {
  std::lock_guard<std::mutex> lock(installed_mutex);
  return Installed();
}

std::string TrustedAppRunDir() {
  const char* dir = getenv(kTrustedAppRunDirVariable);
  // An empty variable counts as unset; user 1000 then gets /tmp/ta-1000.
  if (dir != nullptr && dir[0] != '\0') return dir;
  return "/tmp/ta-" + std::to_string(getuid());
}

}  // namespace trusted_app
}  // namespace platform
