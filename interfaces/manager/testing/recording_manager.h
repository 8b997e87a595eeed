// Test implementations of the package's interfaces that record every call with its arguments and its
// caller: `RecordingManager` (an IManagerService) and `RecordingCallback` (an IServiceStatusCallback).
//
// RecordingManager answers each method with its transaction code times 1000 plus its first int32
// argument (plus the firmware image type for updateFirmware, 10000 for getThermalCondition). Given a
// callback, `startService` calls onServiceStart, onServiceEnd(service) and onServiceError(-service) on
// it before it answers, keeps it, and links to its death when it is a proxy (the cookie is the service).
#ifndef INTERFACES_MANAGER_TESTING_RECORDING_MANAGER_H_
#define INTERFACES_MANAGER_TESTING_RECORDING_MANAGER_H_

#include <vendor/vellor_tessarel/1.0/IManagerService.h>
#include <vendor/vellor_tessarel/1.0/IServiceStatusCallback.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace manager_testing {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::vendor::vellor_tessarel::V1_0::FileTransferRequest;
using ::vendor::vellor_tessarel::V1_0::FirmwareUpdateRequest;
using ::vendor::vellor_tessarel::V1_0::IManagerService;
using ::vendor::vellor_tessarel::V1_0::IServiceStatusCallback;

// One recorded call: its text ("stopService 6") and who called.
struct Call {
  std::string text;
  int32_t pid = 0;
  uint32_t uid = 0;
  std::string sid;  // "none" when the caller's security context was not asked for
  // "text|pid=P|uid=U|sid=S", as the service program writes it.
  std::string Line() const;
};

// Collects lines and lets a test wait for them.
class Recorder {
 public:
  void Add(const Call& call);
  std::vector<Call> Calls() const;
  // Waits up to 10 s for at least `count` calls.
  bool WaitFor(size_t count) const;
  // Also appends each call's line to `path` (flushed at once).
  void AppendTo(const std::string& path) { path_ = path; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<Call> calls_;
  std::string path_;
};

class RecordingCallback : public IServiceStatusCallback {
 public:
  Return<void> onServiceStart() override;
  Return<void> onServiceEnd(int32_t code) override;
  Return<void> onServiceError(int32_t code) override;
  Recorder recorder;
};

class RecordingManager : public IManagerService {
 public:
  Return<int32_t> startService(int32_t service, const sp<IServiceStatusCallback>& callback) override;
  Return<int32_t> stopService(int32_t service) override;
  Return<int32_t> suspend(int32_t service) override;
  Return<int32_t> standby(int32_t service) override;
  Return<int32_t> resume(int32_t service) override;
  Return<int32_t> pushFile(int32_t target, const hidl_vec<FileTransferRequest>& requests) override;
  Return<int32_t> deletePath(int32_t target, const hidl_string& path) override;
  Return<int32_t> updateFirmware(const FirmwareUpdateRequest& request) override;
  Return<int32_t> useDynamicService(int32_t service) override;
  Return<int32_t> getThermalCondition() override;
  Return<void> notifySyspropsChanged() override;

  // The callbacks startService was given, in order (null ones included).
  std::vector<sp<IServiceStatusCallback>> Callbacks() const;
  // While held, notifySyspropsChanged waits (to fill a pass-through wrapper's queue).
  void HoldSysprops(bool hold);
  // Waits up to 10 s until a notifySyspropsChanged call is waiting.
  bool WaitUntilSyspropsWaiting();

  Recorder recorder;

 private:
  Return<int32_t> Record(const std::string& text, int32_t result);

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool hold_sysprops_ = false;
  int sysprops_waiting_ = 0;
  std::vector<sp<IServiceStatusCallback>> callbacks_;
  std::vector<sp<::android::hidl::base::V1_0::hidl_death_recipient>> death_recipients_;
};

// The first bytes of a shared-memory block as text (up to its first NUL, at most 32), or "<none>".
std::string MemoryText(const ::android::hardware::hidl_memory& memory);
// Lowercase hex of `size` bytes.
std::string Hex(const void* bytes, size_t size);

}  // namespace manager_testing

#endif  // INTERFACES_MANAGER_TESTING_RECORDING_MANAGER_H_
