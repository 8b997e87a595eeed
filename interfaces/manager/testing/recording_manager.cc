/*
 * Implements a manager and a callback that note each call and its caller before answering. An
 * interface method builds a text, CurrentCall adds the caller's identity, and Recorder stores the
 * result in memory and, if a path was set, in a file. Answers are computed from the method code
 * and an argument, so a client can predict them. The recorder and the manager have separate
 * mutexes, and the manager's is not held while a call is recorded or a callback is made.
 */
#include "interfaces/manager/testing/recording_manager.h"

#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/hidl/binder.h"

namespace manager_testing {

using ::android::hardware::hidl_memory;
using ::android::hardware::IPCThreadState;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::hidl_death_recipient;
using ::android::hidl::base::V1_0::IBase;

namespace {

// The answer a recorded call returns: its method code times 1000 plus its argument, wrapping as the
// 32-bit value the client receives (a fuzzed argument can be any int32_t).
int32_t Answer(int32_t code, int32_t argument) {
  // The sum is done unsigned because signed overflow would be undefined. Code 2 with argument -3
  // is 2000 + 4294967293, which wraps to 1997.
  return static_cast<int32_t>(static_cast<uint32_t>(code) * 1000u + static_cast<uint32_t>(argument));
}

}  // namespace

std::string Call::Line() const {
  return text + "|pid=" + std::to_string(pid) + "|uid=" + std::to_string(uid) + "|sid=" + sid;
}

// Storing and writing happen under one lock, so the file has its lines in the same order as
// `calls_`.
void Recorder::Add(const Call& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
  if (!path_.empty()) {
    // Opened and closed for each call, so another process can read the line as soon as the call
    // has been answered. If the file cannot be opened, the call is still kept in memory.
    FILE* file = fopen(path_.c_str(), "a");
    if (file != nullptr) {
      fprintf(file, "%s\n", call.Line().c_str());
      fclose(file);
    }
  }
  added_.notify_all();
}

std::vector<Call> Recorder::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// Returns at once when enough calls are already there, and false if the count is not reached in
// time.
bool Recorder::WaitFor(size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return added_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= count; });
}

namespace {

// The call being served, with its caller as the runtime gives it.
Call CurrentCall(const std::string& text) {
  // The runtime keeps the caller's identity per thread, so this has to run on the thread that is
  // serving the call.
  Call call;
  call.text = text;
  IPCThreadState* state = IPCThreadState::self();
  call.pid = state->getCallingPid();
  call.uid = state->getCallingUid();
  const char* sid = state->getCallingSid();
  // A real context is put in quotes, which keeps it distinct from the bare word used when there is
  // none.
  call.sid = sid != nullptr ? "'" + std::string(sid) + "'" : "none";
  return call;
}

// Records the death of a client's callback. It holds a plain pointer, so the recorder must outlive
// every link made with this recipient.
class CallbackDeath : public hidl_death_recipient {
 public:
  explicit CallbackDeath(Recorder* recorder) : recorder_(recorder) {}
  void serviceDied(uint64_t cookie, const ::android::wp<IBase>&) override {
    Call call;
    // The cookie is the service number widened to 64 bits, and the signed cast restores negative
    // ones: -3 was sent as 2^64 - 3 and prints as -3. No client is calling here, so pid and uid
    // stay 0.
    call.text = "callbackDied " + std::to_string(static_cast<int64_t>(cookie));
    call.sid = "none";
    recorder_->Add(call);
  }

 private:
  Recorder* const recorder_;
};

}  // namespace

std::string MemoryText(const hidl_memory& memory) {
  const native_handle_t* handle = memory.handle();
  // An empty block is turned away here as well, since mmap refuses a length of 0.
  if (handle == nullptr || handle->numFds < 1 || memory.size() == 0) return "<none>";
  void* map = mmap(nullptr, memory.size(), PROT_READ, MAP_SHARED, handle->data[0], 0);
  if (map == MAP_FAILED) return "<unmappable>";
  const size_t limit = memory.size() < 32 ? memory.size() : 32;
  // strnlen keeps the read inside the block when it has no NUL: a 4096-byte block is read for at
  // most 32 characters, an 8-byte block for at most 8.
  std::string text(static_cast<const char*>(map), strnlen(static_cast<const char*>(map), limit));
  munmap(map, memory.size());
  return text;
}

std::string Hex(const void* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t byte = static_cast<const uint8_t*>(bytes)[i];
    // The high half of the byte goes first, so 0xa7 becomes "a7".
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

Return<void> RecordingCallback::onServiceStart() {
  recorder.Add(CurrentCall("onServiceStart"));
  return Void();
}

Return<void> RecordingCallback::onServiceEnd(int32_t code) {
  recorder.Add(CurrentCall("onServiceEnd " + std::to_string(code)));
  return Void();
}

Return<void> RecordingCallback::onServiceError(int32_t code) {
  recorder.Add(CurrentCall("onServiceError " + std::to_string(code)));
  return Void();
}

Return<int32_t> RecordingManager::Record(const std::string& text, int32_t result) {
  recorder.Add(CurrentCall(text));
  return result;
}

Return<int32_t> RecordingManager::startService(int32_t service, const sp<IServiceStatusCallback>& callback) {
  std::string kind = callback == nullptr ? "null" : callback->isRemote() ? "remote" : "local";
  // Recorded first: the callbacks below reach the client while this call is still open.
  Return<int32_t> result = Record("startService " + std::to_string(service) + " callback=" + kind,
                                  Answer(IManagerService::kStartService, service));
  {
    // Held only for the push and released before the callbacks go out, so a client that calls the
    // manager back from one of them does not block on this mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks_.push_back(callback);
  }
  if (callback == nullptr) return result;
  if (callback->isRemote()) {
    sp<hidl_death_recipient> recipient = new CallbackDeath(&recorder);
    // The recipient is kept only if the link was made. Sign extension in the cast is undone in
    // CallbackDeath.
    if (static_cast<bool>(callback->linkToDeath(recipient, static_cast<uint64_t>(service)))) {
      std::lock_guard<std::mutex> lock(mutex_);
      death_recipients_.push_back(recipient);
    }
  }
  // In HIDL a failed result that nobody checks aborts the process, so isOk is asked although its
  // answer is dropped; a client that dies midway does not stop the calls that follow.
  callback->onServiceStart().isOk();
  callback->onServiceEnd(service).isOk();
  // Negated as unsigned, so 21 becomes -21 and the lowest int32, which has no positive
  // counterpart, wraps to itself instead of overflowing.
  callback->onServiceError(static_cast<int32_t>(0u - static_cast<uint32_t>(service))).isOk();
  return result;
}

Return<int32_t> RecordingManager::stopService(int32_t service) {
  return Record("stopService " + std::to_string(service), Answer(IManagerService::kStopService, service));
}

Return<int32_t> RecordingManager::suspend(int32_t service) {
  return Record("suspend " + std::to_string(service), Answer(IManagerService::kSuspend, service));
}

Return<int32_t> RecordingManager::standby(int32_t service) {
  return Record("standby " + std::to_string(service), Answer(IManagerService::kStandby, service));
}

Return<int32_t> RecordingManager::resume(int32_t service) {
  return Record("resume " + std::to_string(service), Answer(IManagerService::kResume, service));
}

Return<int32_t> RecordingManager::pushFile(int32_t target, const hidl_vec<FileTransferRequest>& requests) {
  std::string text = "pushFile " + std::to_string(target) + " [" + std::to_string(requests.size()) + "]";
  for (const FileTransferRequest& request : requests) {
    // Each request adds transferId/flags:'path':name=content, for example
    // 7/2147483649:'/vendor/firmware/a.bin':a=first file.
    text += " " + std::to_string(request.transferId) + "/" + std::to_string(request.flags) + ":'" +
            std::string(request.targetPath) + "':" + std::string(request.content.name()) + "=" +
            MemoryText(request.content);
  }
  return Record(text, Answer(IManagerService::kPushFile, target));
}

Return<int32_t> RecordingManager::deletePath(int32_t target, const hidl_string& path) {
  return Record("deletePath " + std::to_string(target) + " '" + std::string(path) + "'",
                Answer(IManagerService::kDeletePath, target));
}

Return<int32_t> RecordingManager::updateFirmware(const FirmwareUpdateRequest& request) {
  // The image is described by name, size and text next to the hex, so its content is compared and
  // not its handle.
  return Record("updateFirmware " + Hex(&request, 96) + " " + std::string(request.image.name()) + "/" +
                    std::to_string(request.image.size()) + "=" + MemoryText(request.image),
                Answer(IManagerService::kUpdateFirmware, static_cast<int32_t>(request.imageType)));
}

Return<int32_t> RecordingManager::useDynamicService(int32_t service) {
  return Record("useDynamicService " + std::to_string(service), Answer(IManagerService::kUseDynamicService, service));
}

Return<int32_t> RecordingManager::getThermalCondition() { return Record("getThermalCondition", 10000); }

Return<void> RecordingManager::notifySyspropsChanged() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ++sysprops_waiting_;
    // Wakes WaitUntilSyspropsWaiting, which shares this condition variable. The wait below gives
    // up the mutex, so that thread can then see the raised count; when nothing is held, the count
    // rises and falls under one lock and is never seen.
    released_.notify_all();
    released_.wait(lock, [&] { return !hold_sysprops_; });
    --sysprops_waiting_;
  }
  // Recorded after the release, so a held call does not show up in the recorder while it waits.
  recorder.Add(CurrentCall("notifySyspropsChanged"));
  return Void();
}

std::vector<sp<IServiceStatusCallback>> RecordingManager::Callbacks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return callbacks_;
}

bool RecordingManager::WaitUntilSyspropsWaiting() {
  std::unique_lock<std::mutex> lock(mutex_);
  return released_.wait_for(lock, std::chrono::seconds(10), [&] { return sysprops_waiting_ > 0; });
}

void RecordingManager::HoldSysprops(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_sysprops_ = hold;
  }
  // Every held call must wake, and so must any thread waiting for one, hence notify_all.
  released_.notify_all();
}

}  // namespace manager_testing
