// The fingerprint 2.1/2.2 and statistics interfaces in one process: hashes against the definition files,
// the 2.2 chains and casts, every method through a proxy, the request bytes and a stub, the pass-through
// wrappers, and malformed requests at the stubs.
#include <android/frameworks/stats/1.0/IStats.h>
#include <android/hardware/biometrics/fingerprint/2.2/BiometricsFingerprintHw.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/hidl/hidl_support.h"

namespace android {
namespace hardware {
namespace biometrics {
namespace fingerprint {
namespace {

using ::android::frameworks::stats::V1_0::BpHwStats;
using ::android::frameworks::stats::V1_0::HardwareFailed;
using ::android::frameworks::stats::V1_0::IStats;
using ::android::hidl::base::V1_0::IBase;
using V2_1::FingerprintError;
using V2_1::RequestStatus;
using V2_1::kEnrollTokenLength;
namespace V21 = V2_1;
namespace V22 = V2_2;

// Records every callback as one line.
struct RecordingCallback : public V22::IBiometricsFingerprintClientCallback {
  // Holds the lines in order of arrival. The tests compare the complete list, so a missing,
  // doubled or reordered callback fails them.
  std::vector<std::string> calls;
  void Add(const std::string& line) { calls.push_back(line); }
  // For unsigned values only. Signed ones go to std::to_string directly, because -3 passed through
  // here would be printed as 18446744073709551613.
  static std::string N(uint64_t v) { return std::to_string(v); }
  Return<void> onEnrollResult(uint64_t d, uint32_t f, uint32_t g, uint32_t r) override {
    Add("enroll " + N(d) + " " + N(f) + " " + N(g) + " " + N(r));
    return Void();
  }
  Return<void> onAcquired(uint64_t d, V21::FingerprintAcquiredInfo i, int32_t v) override {
    Add("acquired " + N(d) + " " + std::to_string(static_cast<int32_t>(i)) + " " + std::to_string(v));
    return Void();
  }
  // Records the token's size, not its bytes: a 69-byte token gives "authenticated 1 9 3 69".
  Return<void> onAuthenticated(uint64_t d, uint32_t f, uint32_t g, const hidl_vec<uint8_t>& token) override {
    Add("authenticated " + N(d) + " " + N(f) + " " + N(g) + " " + N(token.size()));
    return Void();
  }
  Return<void> onError(uint64_t d, FingerprintError e, int32_t v) override {
    Add("error " + N(d) + " " + std::to_string(static_cast<int32_t>(e)) + " " + std::to_string(v));
    return Void();
  }
  Return<void> onRemoved(uint64_t d, uint32_t f, uint32_t g, uint32_t r) override {
    Add("removed " + N(d) + " " + N(f) + " " + N(g) + " " + N(r));
    return Void();
  }
  Return<void> onEnumerate(uint64_t d, uint32_t f, uint32_t g, uint32_t r) override {
    Add("enumerate " + N(d) + " " + N(f) + " " + N(g) + " " + N(r));
    return Void();
  }
  // The prefix differs from that of onAcquired, so the log shows which of the two versions was
  // reached. START is printed as 7.
  Return<void> onAcquired_2_2(uint64_t d, V22::FingerprintAcquiredInfo i, int32_t v) override {
    Add("acquired_2_2 " + N(d) + " " + std::to_string(static_cast<int32_t>(i)) + " " + std::to_string(v));
    return Void();
  }
};

// Records every HAL call with its arguments as one line; answers fixed values.
struct RecordingHal : public V22::IBiometricsFingerprint {
  std::vector<std::string> calls;
  // The callback from the latest setNotify, null after setNotify(nullptr). What sits here, whether
  // the original object or a wrapper, shows how the callback was carried across.
  sp<V21::IBiometricsFingerprintClientCallback> callback;
  // The bytes of the latest enroll token, copied so that they can be compared after the call has
  // returned.
  std::vector<uint8_t> token;
  static std::string N(uint64_t v) { return std::to_string(v); }
  Return<uint64_t> setNotify(const sp<V21::IBiometricsFingerprintClientCallback>& cb) override {
    callback = cb;
    calls.push_back("setNotify");
    // All sixteen hex digits differ, so a truncated answer or swapped 32-bit halves would show up
    // in the comparison.
    return 0xfedcba9876543210ull;
  }
  Return<uint64_t> preEnroll() override {
    calls.push_back("preEnroll");
    return 0x1122334455667788ull;
  }
  Return<RequestStatus> enroll(const hidl_array<uint8_t, kEnrollTokenLength>& hat, uint32_t gid,
                               uint32_t timeout) override {
    token.assign(hat.data(), hat.data() + kEnrollTokenLength);
    calls.push_back("enroll " + N(gid) + " " + N(timeout));
    // The answers vary between the methods, so a proxy that ignored the reply and returned one
    // fixed status would fail the test.
    return RequestStatus::SYS_EINVAL;
  }
  Return<RequestStatus> postEnroll() override {
    calls.push_back("postEnroll");
    return RequestStatus::SYS_UNKNOWN;
  }
  Return<uint64_t> getAuthenticatorId() override {
    calls.push_back("getAuthenticatorId");
    return 42;
  }
  Return<RequestStatus> cancel() override {
    calls.push_back("cancel");
    return RequestStatus::SYS_OK;
  }
  Return<RequestStatus> enumerate() override {
    calls.push_back("enumerate");
    return RequestStatus::SYS_OK;
  }
  Return<RequestStatus> remove(uint32_t gid, uint32_t fid) override {
    calls.push_back("remove " + N(gid) + " " + N(fid));
    return RequestStatus::SYS_EINVAL;
  }
  Return<RequestStatus> setActiveGroup(uint32_t gid, const hidl_string& path) override {
    // Built from pointer and size, so the recorded text has the length that was received and does
    // not depend on a terminator.
    calls.push_back("setActiveGroup " + N(gid) + " " + std::string(path.c_str(), path.size()));
    return RequestStatus::SYS_UNKNOWN;
  }
  Return<RequestStatus> authenticate(uint64_t op, uint32_t gid) override {
    // The operation is printed as unsigned decimal: 0x8000000000000001 becomes
    // 9223372036854775809.
    calls.push_back("authenticate " + N(op) + " " + N(gid));
    return RequestStatus::SYS_OK;
  }
};

// Keeps a copy of each record, because the argument is only a reference and the test reads the
// fields after the call.
struct RecordingStats : public IStats {
  std::vector<HardwareFailed> reports;
  Return<void> reportHardwareFailed(const HardwareFailed& record) override {
    reports.push_back(record);
    return Void();
  }
};

// Yields the binder that serves a local object. A proxy built over it has to write and read
// parcels although both ends live in this process, which is how the tests cover proxy and stub
// together. Taking IBase makes it work for the HAL, the callback and the statistics object alike.
sp<IBinder> StubOf(const sp<IBase>& object) { return details::getOrCreateCachedBinder(object.get()); }

// Hashes the file's exact bytes; binary mode prevents line-ending conversion. A file that can't be
// opened is read as empty, so a wrong path shows up as a hash mismatch and not as an error about
// the file.
std::vector<uint8_t> Sha256OfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator are needed: without them the line could be
  // parsed as the declaration of a function.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

// Turns the constant into a vector, so that it can be compared with Sha256OfFile's result and
// printed byte by byte on a mismatch.
std::vector<uint8_t> Bytes(const hidl_array<uint8_t, 32>& hash) { return {hash.data(), hash.data() + 32}; }

TEST(FingerprintInterfaceTest, HashesChainsAndVersionCasts) {
  // INTERFACES_DIR must expand to a string that names the directory holding the fingerprint and
  // stats folders.
  const std::string dir = INTERFACES_DIR;
  // Ties each kHash constant to its definition file: any edit to a .hal file, even to a comment or
  // a space, fails here until the constant is updated.
  EXPECT_EQ(Sha256OfFile(dir + "/fingerprint/hal/2.1/IBiometricsFingerprint.hal"),
            Bytes(V21::IBiometricsFingerprint::kHash));
  EXPECT_EQ(Sha256OfFile(dir + "/fingerprint/hal/2.1/IBiometricsFingerprintClientCallback.hal"),
            Bytes(V21::IBiometricsFingerprintClientCallback::kHash));
  EXPECT_EQ(Sha256OfFile(dir + "/fingerprint/hal/2.2/IBiometricsFingerprint.hal"),
            Bytes(V22::IBiometricsFingerprint::kHash));
  EXPECT_EQ(Sha256OfFile(dir + "/fingerprint/hal/2.2/IBiometricsFingerprintClientCallback.hal"),
            Bytes(V22::IBiometricsFingerprintClientCallback::kHash));
  EXPECT_EQ(Sha256OfFile(dir + "/stats/hal/IStats.hal"), Bytes(IStats::kHash));

  sp<RecordingCallback> callback = new RecordingCallback;
  std::vector<std::string> chain;
  // The chain is delivered through a function argument instead of a return value. The lambda
  // copies each string out, so the list can be checked after the call.
  callback->interfaceChain([&](const hidl_vec<hidl_string>& c) {
    for (const auto& d : c) chain.push_back(d);
  });
  // The order matters: the most derived interface comes first and IBase last.
  EXPECT_EQ(chain, (std::vector<std::string>{
                       "android.hardware.biometrics.fingerprint@2.2::IBiometricsFingerprintClientCallback",
                       "android.hardware.biometrics.fingerprint@2.1::IBiometricsFingerprintClientCallback",
                       "android.hidl.base@1.0::IBase"}));
  hidl_vec<hidl_array<uint8_t, 32>> hashes;
  callback->getHashChain([&](const auto& h) { hashes = h; });
  // Fatal on failure, because the next lines index the vector. The positions match the chain
  // above: 1 is the 2.1 interface and 2 is IBase.
  ASSERT_EQ(hashes.size(), 3u);
  EXPECT_EQ(hashes[1], V21::IBiometricsFingerprintClientCallback::kHash);
  EXPECT_EQ(hashes[2], IBase::kHash);

  // A 2.1 reference to a 2.2 callback casts up to 2.2, locally and through a proxy (which asks the
  // remote chain); a 2.1-only callback proxy does not.
  sp<V21::IBiometricsFingerprintClientCallback> as21 = callback;
  // For a local object the cast gives back the same object, not a new proxy. withDefault supplies
  // null if the call itself failed.
  EXPECT_EQ(V22::IBiometricsFingerprintClientCallback::castFrom(as21).withDefault(nullptr), callback);
  sp<V21::IBiometricsFingerprintClientCallback> remote22 =
      new V21::BpHwBiometricsFingerprintClientCallback(StubOf(callback));
  // The proxy's C++ type is only 2.1, but the object behind its binder reports 2.2 in its chain,
  // so the cast succeeds.
  sp<V22::IBiometricsFingerprintClientCallback> cast = V22::IBiometricsFingerprintClientCallback::castFrom(remote22);
  ASSERT_NE(cast, nullptr);
  // Shows that the cast result can really send code 7: the call passes through the stub and
  // reaches the original callback object.
  ASSERT_TRUE(cast->onAcquired_2_2(5, V22::FingerprintAcquiredInfo::START, 0).isOk());
  EXPECT_EQ(callback->calls.back(), "acquired_2_2 5 7 0");
  sp<RecordingHal> hal = new RecordingHal;
  // The HAL is passed as IBase, the type it has in common with the callbacks. Its chain has no
  // callback descriptor, so the cast gives null instead of an object of the wrong type.
  EXPECT_EQ(V22::IBiometricsFingerprintClientCallback::castFrom(sp<IBase>(hal)).withDefault(nullptr), nullptr);
}

TEST(FingerprintInterfaceTest, ProxiesAndStubsCarryEveryArgumentAndAnswer) {
  sp<RecordingHal> hal = new RecordingHal;
  // Every call on this proxy is written to a parcel, served by the stub and recorded in `hal`, so
  // the checks compare both the answer seen here and the arguments seen there.
  sp<V22::IBiometricsFingerprint> proxy = new V22::BpHwBiometricsFingerprint(StubOf(hal));
  sp<RecordingCallback> callback = new RecordingCallback;

  EXPECT_EQ(static_cast<uint64_t>(proxy->setNotify(callback)), 0xfedcba9876543210ull);
  // The callback crossed as a binder, yet the HAL receives the original object, since it lives in
  // the same process. The static_cast gives the address of the 2.1 base, the type that the HAL
  // stores.
  EXPECT_EQ(hal->callback.get(), static_cast<V21::IBiometricsFingerprintClientCallback*>(callback.get()));
  EXPECT_EQ(static_cast<uint64_t>(proxy->preEnroll()), 0x1122334455667788ull);
  hidl_array<uint8_t, kEnrollTokenLength> hat;
  // Fills the 69 bytes with 0, 3, 6 up to 204. No value wraps or repeats, so a shifted or missing
  // byte is noticed.
  for (size_t i = 0; i < kEnrollTokenLength; ++i) hat[i] = static_cast<uint8_t>(i * 3);
  // The largest group number must arrive as 4294967295; a sign extension on the way would change
  // the recorded line.
  EXPECT_EQ(static_cast<RequestStatus>(proxy->enroll(hat, 0xffffffffu, 60)), RequestStatus::SYS_EINVAL);
  EXPECT_EQ(hal->token, std::vector<uint8_t>(hat.data(), hat.data() + kEnrollTokenLength));
  EXPECT_EQ(static_cast<RequestStatus>(proxy->postEnroll()), RequestStatus::SYS_UNKNOWN);
  EXPECT_EQ(static_cast<uint64_t>(proxy->getAuthenticatorId()), 42u);
  EXPECT_EQ(static_cast<RequestStatus>(proxy->cancel()), RequestStatus::SYS_OK);
  EXPECT_EQ(static_cast<RequestStatus>(proxy->enumerate()), RequestStatus::SYS_OK);
  EXPECT_EQ(static_cast<RequestStatus>(proxy->remove(3, 0)), RequestStatus::SYS_EINVAL);
  EXPECT_EQ(static_cast<RequestStatus>(proxy->setActiveGroup(7, "/data/fp 7")), RequestStatus::SYS_UNKNOWN);
  // Sets the highest and the lowest bit, so losing the upper 32 bits would leave just 1.
  EXPECT_EQ(static_cast<RequestStatus>(proxy->authenticate(0x8000000000000001ull, 7)), RequestStatus::SYS_OK);
  // A null callback is a legal argument: the call succeeds and the HAL's stored callback becomes
  // null.
  ASSERT_TRUE(proxy->setNotify(nullptr).isOk());
  EXPECT_EQ(hal->callback, nullptr);
  // Checks the whole sequence at once. The final setNotify is the call with null.
  EXPECT_EQ(hal->calls, (std::vector<std::string>{"setNotify", "preEnroll", "enroll 4294967295 60", "postEnroll",
                                                  "getAuthenticatorId", "cancel", "enumerate", "remove 3 0",
                                                  "setActiveGroup 7 /data/fp 7", "authenticate 9223372036854775809 7",
                                                  "setNotify"}));

  // The 2.2 callback proxy carries the 2.1 methods and the 2.2 one.
  sp<V22::IBiometricsFingerprintClientCallback> cb = new V22::BpHwBiometricsFingerprintClientCallback(StubOf(callback));
  // Empties the log so that the list below holds just the seven calls that follow.
  callback->calls.clear();
  ASSERT_TRUE(cb->onEnrollResult(1, 2, 3, 4).isOk());
  ASSERT_TRUE(cb->onAcquired(1, V21::FingerprintAcquiredInfo::ACQUIRED_VENDOR, 22).isOk());
  ASSERT_TRUE(cb->onAuthenticated(1, 9, 3, hidl_vec<uint8_t>(std::vector<uint8_t>(69, 1))).isOk());
  // A negative vendor code has to come back as -3, which proves that it stays signed on its way.
  ASSERT_TRUE(cb->onError(1, FingerprintError::ERROR_VENDOR, -3).isOk());
  ASSERT_TRUE(cb->onRemoved(1, 9, 3, 0).isOk());
  ASSERT_TRUE(cb->onEnumerate(1, 9, 3, 1).isOk());
  ASSERT_TRUE(cb->onAcquired_2_2(1, V22::FingerprintAcquiredInfo::START, 0).isOk());
  // Enums appear as their numbers: ACQUIRED_VENDOR as 6, ERROR_VENDOR as 8 and START as 7. The
  // first six lines come from the 2.1 handlers, the last from the 2.2 one.
  EXPECT_EQ(callback->calls, (std::vector<std::string>{"enroll 1 2 3 4", "acquired 1 6 22", "authenticated 1 9 3 69",
                                                       "error 1 8 -3", "removed 1 9 3 0", "enumerate 1 9 3 1",
                                                       "acquired_2_2 1 7 0"}));

  // The statistics record.
  sp<RecordingStats> stats = new RecordingStats;
  sp<IStats> stats_proxy = new BpHwStats(StubOf(stats));
  HardwareFailed record;
  record.hardwareType = HardwareFailed::HardwareType::FINGERPRINT;
  // Negative, to check that the location is carried as a signed value.
  record.hardwareLocation = -1;
  record.errorCode = HardwareFailed::HardwareErrorCode::FINGERPRINT_TOO_MANY_DEAD_PIXELS;
  ASSERT_TRUE(stats_proxy->reportHardwareFailed(record).isOk());
  ASSERT_EQ(stats->reports.size(), 1u);
  EXPECT_EQ(stats->reports[0].hardwareType, HardwareFailed::HardwareType::FINGERPRINT);
  EXPECT_EQ(stats->reports[0].hardwareLocation, -1);
  EXPECT_EQ(stats->reports[0].errorCode, HardwareFailed::HardwareErrorCode::FINGERPRINT_TOO_MANY_DEAD_PIXELS);

  // Pass-through: the wrapper calls the implementation, and a local callback reaches it wrapped.
  sp<IBase> wrapped = details::wrapPassthroughInternal(hal);
  // Depends on the factories registered at library load: the wrapper must be of the 2.2 class. The
  // pointer is borrowed, so `wrapped` has to stay in scope while it is used.
  auto* wrapper = dynamic_cast<V22::BsBiometricsFingerprint*>(wrapped.get());
  ASSERT_NE(wrapper, nullptr);
  ASSERT_TRUE(wrapper->setNotify(callback).isOk());
  // The wrapper also wraps the callback before passing it on. setNotify declares the 2.1 type, yet
  // the wrapper is the 2.2 one, so it follows the object's real interface and onAcquired_2_2 stays
  // reachable.
  EXPECT_NE(dynamic_cast<V22::BsBiometricsFingerprintClientCallback*>(hal->callback.get()), nullptr);
  EXPECT_EQ(static_cast<RequestStatus>(wrapper->remove(1, 2)), RequestStatus::SYS_EINVAL);
}

// Sends hand-written parcels straight to the stubs, since a proxy could not produce these
// requests. Each row differs from a valid request in one respect, so the expected status points to
// one check.
TEST(FingerprintInterfaceTest, MalformedRequestsAreAnsweredWithAnErrorAndCallNothing) {
  sp<RecordingHal> hal = new RecordingHal;
  sp<RecordingCallback> callback = new RecordingCallback;
  sp<RecordingStats> stats = new RecordingStats;
  // The 2.1 descriptor, although the target is a 2.2 object: the HAL stub uses the 2.1 handlers,
  // which expect this token.
  const char* kHal = V21::IBiometricsFingerprint::descriptor;
  const char* kCb21 = V21::IBiometricsFingerprintClientCallback::descriptor;
  const char* kCb22 = V22::IBiometricsFingerprintClientCallback::descriptor;
  struct Row {
    const char* request;
    sp<IBase> target;
    uint32_t code;
    // Fills in the request. The lambdas capture the descriptors by reference, which works because
    // those locals outlive the rows.
    std::function<void(Parcel*)> write;
    status_t status;
  };
  const std::vector<Row> rows = {
      {"callback token at the HAL", hal, V21::IBiometricsFingerprint::kCancel,
       [&](Parcel* p) { p->writeInterfaceToken(kCb21); }, BAD_TYPE},
      {"2.2 token for a 2.1 method", callback, V21::IBiometricsFingerprintClientCallback::kOnError,
       [&](Parcel* p) { p->writeInterfaceToken(kCb22); }, BAD_TYPE},
      {"2.1 token for the 2.2 method", callback, V22::IBiometricsFingerprintClientCallback::kOnAcquired_2_2,
       [&](Parcel* p) { p->writeInterfaceToken(kCb21); }, BAD_TYPE},
      {"enroll with a short token", hal, V21::IBiometricsFingerprint::kEnroll,
       [&](Parcel* p) {
         p->writeInterfaceToken(kHal);
         // One byte less than the 69 required. Group and timeout follow as usual, so nothing but
         // the length can cause the error.
         uint8_t bytes[68] = {};
         // Needed as an output argument of writeBuffer; its value is not used.
         size_t handle;
         p->writeBuffer(bytes, sizeof(bytes), &handle);
         p->writeUint32(1);
         p->writeUint32(1);
       },
       BAD_VALUE},
      {"enroll with a long token", hal, V21::IBiometricsFingerprint::kEnroll,
       [&](Parcel* p) {
         p->writeInterfaceToken(kHal);
         // One byte too many. The length has to match exactly, so a longer token is refused and
         // not cut.
         uint8_t bytes[70] = {};
         size_t handle;
         p->writeBuffer(bytes, sizeof(bytes), &handle);
         p->writeUint32(1);
         p->writeUint32(1);
       },
       BAD_VALUE},
      {"enroll without its timeout", hal, V21::IBiometricsFingerprint::kEnroll,
       [&](Parcel* p) {
         p->writeInterfaceToken(kHal);
         // The right length this time, so the token passes and the error comes from the read of
         // the missing timeout.
         uint8_t bytes[69] = {};
         size_t handle;
         p->writeBuffer(bytes, sizeof(bytes), &handle);
         p->writeUint32(1);
       },
       NOT_ENOUGH_DATA},
      {"setActiveGroup without its path", hal, V21::IBiometricsFingerprint::kSetActiveGroup,
       [&](Parcel* p) {
         p->writeInterfaceToken(kHal);
         p->writeUint32(1);
       },
       NOT_ENOUGH_DATA},
      {"authenticate cut short", hal, V21::IBiometricsFingerprint::kAuthenticate,
       [&](Parcel* p) {
         p->writeInterfaceToken(kHal);
         // Supplies 4 bytes where the handler first reads the 8-byte operation.
         p->writeUint32(1);
       },
       NOT_ENOUGH_DATA},
      {"setNotify without its binder", hal, V21::IBiometricsFingerprint::kSetNotify,
       [&](Parcel* p) { p->writeInterfaceToken(kHal); }, NOT_ENOUGH_DATA},
      {"onAuthenticated without its token", callback, V21::IBiometricsFingerprintClientCallback::kOnAuthenticated,
       [&](Parcel* p) {
         // The three numbers are complete and the data ends where the token should begin, so the
         // failure comes from the last argument.
         p->writeInterfaceToken(kCb21);
         p->writeUint64(1);
         p->writeUint32(1);
         p->writeUint32(1);
       },
       NOT_ENOUGH_DATA},
      {"unknown HAL code", hal, 11, [&](Parcel* p) { p->writeInterfaceToken(kHal); }, UNKNOWN_TRANSACTION},
      {"unknown callback code", callback, 8, [&](Parcel* p) { p->writeInterfaceToken(kCb22); }, UNKNOWN_TRANSACTION},
      {"the statistics code this system does not send", stats, 1,
       [&](Parcel* p) { p->writeInterfaceToken(IStats::descriptor); }, UNKNOWN_TRANSACTION},
      {"hardware-failed record cut short", stats, IStats::kReportHardwareFailed,
       [&](Parcel* p) {
         p->writeInterfaceToken(IStats::descriptor);
         // Only the hardware type (4, FINGERPRINT) is present; location and error code are
         // missing.
         p->writeInt32(4);
       },
       NOT_ENOUGH_DATA},
  };
  for (const Row& row : rows) {
    // Adds the row's description to a failure message, which otherwise would not tell which
    // request failed.
    SCOPED_TRACE(row.request);
    Parcel data, reply;
    row.write(&data);
    // Calls the binder directly, with no proxy in between, so the stub's status is compared as it
    // is returned.
    EXPECT_EQ(StubOf(row.target)->transact(row.code, data, &reply, 0, nullptr), row.status);
  }
  // Checked after all rows: even the requests whose first arguments were valid must not have
  // reached an implementation.
  EXPECT_TRUE(hal->calls.empty());
  EXPECT_TRUE(callback->calls.empty());
  EXPECT_TRUE(stats->reports.empty());
}

}  // namespace
}  // namespace fingerprint
}  // namespace biometrics
}  // namespace hardware
}  // namespace android
