// A small interface for the runtime's own tests, "vendor.test.echo@1.0::IEcho", served by a stub at the
// binder level so that tests can drive the transport and the parcel directly.
#ifndef PLATFORM_HIDL_TESTING_ECHO_SERVICE_H_
#define PLATFORM_HIDL_TESTING_ECHO_SERVICE_H_

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hidl/base.h"
#include "platform/hidl/hidl_types.h"

namespace hidl_testing {

using android::sp;
using android::status_t;
using android::hardware::hidl_memory;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Parcel;

extern const char kEchoDescriptor[];  // "vendor.test.echo@1.0::IEcho"

enum EchoCode : uint32_t {
  // Record in; status, the record back, then the first bytes of its memory as a string. The service
  // also writes "seen" into the memory.
  kEcho = 1,
  // Strong binder (an IEcho) and an int32 in; calls kAddOne on that binder; status, its int32 back.
  kCallBack = 2,
  // int32 in; status, int32 + 1 back.
  kAddOne = 3,
  // Status, then the caller's pid, uid and whether a security context was given.
  kCaller = 4,
  // Strong binder in; the service keeps it; status back.
  kHold = 5,
  // Never answers (the service thread sleeps for a minute).
  kHang = 6,
};

// Children at parent offsets: a string at 8, a vector of strings at 24, a memory block at 40.
struct EchoRecord {
  uint32_t id = 0;
  uint32_t padding = 0;
  hidl_string label;
  hidl_vec<hidl_string> words;
  hidl_memory memory;
};
static_assert(sizeof(EchoRecord) == 80, "EchoRecord is 80 bytes");

status_t WriteEchoRecord(const EchoRecord& record, Parcel* parcel);
status_t ReadEchoRecord(const Parcel& parcel, const EchoRecord** record);

class EchoService : public android::hidl::base::V1_0::IBase {
 public:
  android::hardware::Return<void> interfaceChain(interfaceChain_cb hidl_cb) override;
  android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb hidl_cb) override;

  std::mutex mutex;
  std::vector<sp<android::hardware::IBinder>> held;
};

class BnHwEcho : public android::hidl::base::V1_0::BnHwBase {
 public:
  explicit BnHwEcho(const sp<EchoService>& impl);
  ~BnHwEcho() override;
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                      TransactCallback callback) override;

 private:
  EchoService* const service_;
};

// Records the cookies of the deaths it is told of, and lets a test wait for them.
class DeathRecorder : public android::hidl::base::V1_0::hidl_death_recipient {
 public:
  void serviceDied(uint64_t cookie, const android::wp<android::hidl::base::V1_0::IBase>& who) override;
  // Waits up to 10 s for at least `count` deaths.
  bool WaitFor(size_t count);
  std::vector<uint64_t> Cookies();

 private:
  std::mutex mutex_;
  std::condition_variable told_;
  std::vector<uint64_t> cookies_;
};

// Carries a parcel through the transport's byte form into an empty one, duplicating its descriptors as
// the kernel would.
status_t TransferThroughBytes(const Parcel& from, Parcel* to);

// Starts the program args[0] with its arguments as a child process; its pid. With `output`, the
// child's standard output and error go to that file ("/dev/null" drops them).
pid_t SpawnProgram(std::vector<std::string> args, const std::string& output = "");

// Puts the IEcho stub factory into the binder-constructor map.
void RegisterEchoFactory();

}  // namespace hidl_testing

#endif  // PLATFORM_HIDL_TESTING_ECHO_SERVICE_H_
