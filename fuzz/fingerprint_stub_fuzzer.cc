// The fingerprint HAL, client-callback (2.2, which serves the 2.1 codes too) and statistics stubs
// reading requests that another process sent. The first byte picks the stub (bits 6-7: 0 the HAL,
// 1 the callback, 2 the statistics service) and the transaction code (bits 0-5); the rest is the request
// in the transport's form. A request is served or refused, never read past its bytes; what reaches the
// implementations is well formed (paths terminated at their length, tokens as long as they say).
#include <android/frameworks/stats/1.0/IStats.h>
#include <android/hardware/biometrics/fingerprint/2.2/BiometricsFingerprintHw.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/hidl/hidl_support.h"

namespace {

using ::android::sp;
using ::android::frameworks::stats::V1_0::HardwareFailed;
using ::android::frameworks::stats::V1_0::IStats;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
namespace V21 = ::android::hardware::biometrics::fingerprint::V2_1;
namespace V22 = ::android::hardware::biometrics::fingerprint::V2_2;
using V21::RequestStatus;

// Volatile, so the compiler must perform each store and cannot drop the sums as unused. The
// implementations of all three stubs write to it and nothing reads it back.
volatile uint32_t sink = 0;

// The terminator is checked before the loop, so an empty string still has the byte at index 0 read
// and tested. The sum may wrap, which is harmless for an unsigned value.
uint32_t Touch(const hidl_string& s) {
  if (s.c_str()[s.size()] != '\0') __builtin_trap();
  uint32_t sum = 0;
  for (size_t i = 0; i < s.size(); ++i) sum += static_cast<uint8_t>(s.c_str()[i]);
  return sum;
}
// For fixed arrays and vectors, which have no terminator to test. A size of zero returns 0 without
// touching the pointer.
uint32_t Touch(const uint8_t* bytes, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum += bytes[i];
  return sum;
}

struct Hal : public V22::IBiometricsFingerprint {
  Return<uint64_t> setNotify(const sp<V21::IBiometricsFingerprintClientCallback>&) override { return 1; }
  Return<uint64_t> preEnroll() override { return 2; }
  // The token is a fixed-size array, so the length read here comes from its type and not from a
  // count in the request.
  Return<RequestStatus> enroll(const hidl_array<uint8_t, V21::kEnrollTokenLength>& hat, uint32_t gid,
                               uint32_t) override {
    sink = Touch(hat.data(), hat.size()) + gid;
    return RequestStatus::SYS_OK;
  }
  Return<RequestStatus> postEnroll() override { return RequestStatus::SYS_OK; }
  Return<uint64_t> getAuthenticatorId() override { return 3; }
  Return<RequestStatus> cancel() override { return RequestStatus::SYS_OK; }
  Return<RequestStatus> enumerate() override { return RequestStatus::SYS_OK; }
  Return<RequestStatus> remove(uint32_t gid, uint32_t fid) override {
    sink = gid + fid;
    return RequestStatus::SYS_OK;
  }
  // The only string argument in this interface, so the terminator trap in Touch can fire only from
  // here.
  Return<RequestStatus> setActiveGroup(uint32_t gid, const hidl_string& path) override {
    sink = gid + Touch(path);
    return RequestStatus::SYS_OK;
  }
  Return<RequestStatus> authenticate(uint64_t op, uint32_t gid) override {
    // The cast keeps the low 32 bits of op; the sum only has to use the value, not preserve it.
    sink = static_cast<uint32_t>(op) + gid;
    return RequestStatus::SYS_OK;
  }
};

struct Callback : public V22::IBiometricsFingerprintClientCallback {
  Return<void> onEnrollResult(uint64_t, uint32_t f, uint32_t g, uint32_t r) override {
    sink = f + g + r;
    return Void();
  }
  Return<void> onAcquired(uint64_t, V21::FingerprintAcquiredInfo i, int32_t v) override {
    sink = static_cast<uint32_t>(i) + static_cast<uint32_t>(v);
    return Void();
  }
  // Unlike the enroll token, this one is a vector that carries its own length, and Touch walks all
  // of it to test that length against the memory behind it.
  Return<void> onAuthenticated(uint64_t, uint32_t f, uint32_t g, const hidl_vec<uint8_t>& token) override {
    sink = f + g + Touch(token.data(), token.size());
    return Void();
  }
  Return<void> onError(uint64_t, V21::FingerprintError e, int32_t v) override {
    sink = static_cast<uint32_t>(e) + static_cast<uint32_t>(v);
    return Void();
  }
  Return<void> onRemoved(uint64_t, uint32_t f, uint32_t g, uint32_t r) override {
    sink = f + g + r;
    return Void();
  }
  Return<void> onEnumerate(uint64_t, uint32_t f, uint32_t g, uint32_t r) override {
    sink = f + g + r;
    return Void();
  }
  Return<void> onAcquired_2_2(uint64_t, V22::FingerprintAcquiredInfo i, int32_t v) override {
    sink = static_cast<uint32_t>(i) + static_cast<uint32_t>(v);
    return Void();
  }
};

struct Stats : public IStats {
  Return<void> reportHardwareFailed(const HardwareFailed& record) override {
    sink = static_cast<uint32_t>(record.errorCode) + static_cast<uint32_t>(record.hardwareLocation);
    return Void();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and reused for later ones, since the statics keep a strong reference
  // to each object and stub.
  static sp<Hal> hal = new Hal;
  static sp<Callback> callback = new Callback;
  static sp<Stats> stats = new Stats;
  // The order is the selector: index 0 is the HAL, 1 the callback, 2 the statistics service.
  static sp<::android::hardware::IBinder> stubs[3] = {
      ::android::hardware::details::getOrCreateCachedBinder(hal.get()),
      ::android::hardware::details::getOrCreateCachedBinder(callback.get()),
      ::android::hardware::details::getOrCreateCachedBinder(stats.get()),
  };
  if (size < 1) return 0;
  // For example, 0x45 gives target 1 and code 5. First bytes from 0xC0 up give target 3, which
  // would index past the three stubs, so they are dropped.
  const unsigned target = data[0] >> 6;
  if (target > 2) return 0;
  const uint32_t code = data[0] & 0x3f;
  // A copy of exactly the input, so that a read past its end is caught.
  std::vector<uint8_t> input(data + 1, data + size);
  ::android::hardware::Parcel request;
  if (request.Deserialize(input.data(), input.size(), {}, nullptr) != ::android::OK) return 0;
  ::android::hardware::Parcel reply;
  // The returned status is ignored because a refusal is a valid outcome; a failure shows only as a
  // trap or a sanitizer report.
  stubs[target]->transact(code, request, &reply, 0, nullptr);
  return 0;
}
