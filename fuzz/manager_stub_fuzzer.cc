// The manager interface's stubs read the transactions other processes send. The input is a byte that
// picks the stub (manager or status callback), a byte that picks the transaction code (the methods,
// the base interface's codes, or others), the descriptor count (low two bits of a third byte), then
// the transaction's parcel as the transport carries it. A parcel the transport accepts goes to the
// stub, which must answer with an error or a served call; a refused request calls nothing.
#include <fcntl.h>
#include <unistd.h>

#include <vendor/vellor_tessarel/1.0/BnHwManagerService.h>
#include <vendor/vellor_tessarel/1.0/BnHwServiceStatusCallback.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/hidl_codec.h"
#include "interfaces/manager/testing/recording_manager.h"
#include "platform/hidl/parcel.h"

namespace {

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::IBinder;
using android::hardware::Parcel;
using vendor::vellor_tessarel::V1_0::BnHwManagerService;
using vendor::vellor_tessarel::V1_0::BnHwServiceStatusCallback;

uint32_t Code(uint8_t pick) {
  if (pick < 16) return pick;                     // the methods and a few past them
  if (pick < 32) return 0x0f000000u + (pick - 16);  // the base interface's codes
  return static_cast<uint32_t>(pick) << 20;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool callback_stub = data[0] & 1;
  const uint32_t code = Code(data[1]);
  const uint32_t flags = (data[0] >> 1) & 1;  // one-way
  std::vector<int> fds;
  for (int i = 0; i < (data[2] & 3); ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const std::vector<uint8_t> bytes(data + 3, data + size);

  sp<manager_testing::RecordingCallback> callback = new manager_testing::RecordingCallback();
  fuzz_support::HidlCodec codec([] {
    return sp<IBinder>(new BnHwServiceStatusCallback(new manager_testing::RecordingCallback()));
  });
  Parcel request;
  if (request.Deserialize(bytes.data(), bytes.size(), fds, &codec) != OK) return 0;

  sp<manager_testing::RecordingManager> manager = new manager_testing::RecordingManager();
  sp<IBinder> stub;
  if (callback_stub) {
    stub = new BnHwServiceStatusCallback(callback);
  } else {
    stub = new BnHwManagerService(manager);
  }
  Parcel reply;
  int replies = 0;
  const status_t status = stub->transact(code, request, &reply, flags, [&replies](Parcel&) { ++replies; });
  if (replies > 1) __builtin_trap();
  // A request that was refused reached no implementation.
  if (status != OK && (!manager->recorder.Calls().empty() || !callback->recorder.Calls().empty())) {
    __builtin_trap();
  }
  return 0;
}
