// The manager interface package: hashes, chains, the exact request encodings of every method (recorded
// operation sequences), request round trips with the plain bytes intact, token checks, and the reply
// decoding steps.
#include <openssl/sha.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vendor/vellor_tessarel/1.0/IManagerService.h>
#include <vendor/vellor_tessarel/1.0/IServiceStatusCallback.h>
#include <vendor/vellor_tessarel/1.0/ManagerEncoding.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/hidl/hidl_support.h"
#include "platform/hidl/testing/echo_service.h"

namespace {

using ::android::BAD_TYPE;
using ::android::NOT_ENOUGH_DATA;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_memory;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace ::vendor::vellor_tessarel::V1_0;  // NOLINT(build/namespaces)
using namespace ::vendor::vellor_tessarel::V1_0::encoding;  // NOLINT(build/namespaces)

// Checks the wire format from both ends: what each writer puts in a parcel, and what the matching
// reader gets out. Writers are run on a recording parcel and compared with a literal list of
// operations, so a change in order, size or offset shows up even if writer and reader change
// together. Round trips then pass the parcel to a second one and compare values, shared memory
// included. Failure cases cover wrong tokens, cut requests, callbacks without a stub and each way
// a reply can break off. Sample data comes from one fixture struct that owns the shared memory.
constexpr char kManagerToken[] = "writeInterfaceToken vendor.vellor_tessarel@1.0::IManagerService";
// Both token constants hold the recorder's whole output for the token write, operation name
// included, so they can stand first in an expected list as they are.
constexpr char kCallbackToken[] = "writeInterfaceToken vendor.vellor_tessarel@1.0::IServiceStatusCallback";

// Hashes the file's exact bytes; binary mode keeps line endings unconverted, which would otherwise
// alter the digest. SHA256 writes 32 bytes, just the size of the array.
hidl_array<uint8_t, 32> Sha256OfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An unreadable file gives empty text. EXPECT is used because a gtest ASSERT cannot return from
  // a function with a non-void result, so the hash of the empty text is still computed and
  // returned.
  EXPECT_FALSE(text.empty()) << path;
  hidl_array<uint8_t, 32> hash;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), hash.data());
  return hash;
}

// The smallest concrete callback: the tests need a local object to query and to send, and never
// look at what its methods do.
class Callback : public IServiceStatusCallback {
 public:
  Return<void> onServiceStart() override { return Void(); }
  Return<void> onServiceEnd(int32_t) override { return Void(); }
  Return<void> onServiceError(int32_t) override { return Void(); }
};

TEST(ManagerInterfaceTest, DescriptorsChainsAndHashes) {
  EXPECT_STREQ(IManagerService::descriptor, "vendor.vellor_tessarel@1.0::IManagerService");
  EXPECT_STREQ(IServiceStatusCallback::descriptor, "vendor.vellor_tessarel@1.0::IServiceStatusCallback");
  // The recorded hashes are those of the definitions in the tree.
  EXPECT_EQ(IManagerService::kHash, Sha256OfFile(std::string(MANAGER_HAL_DIR) + "/IManagerService.hal"));
  EXPECT_EQ(IServiceStatusCallback::kHash, Sha256OfFile(std::string(MANAGER_HAL_DIR) + "/IServiceStatusCallback.hal"));
  EXPECT_EQ(IBase::kHash,
            Sha256OfFile(std::string(PLATFORM_HIDL_DEFINITIONS_DIR) + "/android.hidl.base@1.0-IBase.hal"));
  EXPECT_NE(IManagerService::kHash, IServiceStatusCallback::kHash);

  sp<Callback> callback = new Callback;
  std::vector<std::string> chain;
  // The chain is handed to a lambda rather than returned, so the entries are copied into
  // std::string to outlive the call. The expected order runs from the most derived interface to
  // IBase, and the hash chain below must follow the same order.
  callback->interfaceChain([&](const hidl_vec<hidl_string>& value) {
    for (const auto& entry : value) chain.push_back(entry);
  });
  EXPECT_THAT(chain, ElementsAre(IServiceStatusCallback::descriptor, IBase::descriptor));
  std::vector<hidl_array<uint8_t, 32>> hashes;
  callback->getHashChain([&](const auto& value) { hashes.assign(value.begin(), value.end()); });
  EXPECT_THAT(hashes, ElementsAre(IServiceStatusCallback::kHash, IBase::kHash));
  std::string descriptor;
  callback->interfaceDescriptor([&](const hidl_string& value) { descriptor = value; });
  EXPECT_EQ(descriptor, IServiceStatusCallback::descriptor);
  EXPECT_FALSE(callback->isRemote());
  // Each default is the opposite of the expected answer: false where the cast should succeed, true
  // where it should not. A call that fails and falls back to its default therefore cannot pass
  // either check.
  EXPECT_TRUE(::android::hardware::details::canCastInterface(callback.get(), IServiceStatusCallback::descriptor)
                  .withDefault(false));
  EXPECT_FALSE(
      ::android::hardware::details::canCastInterface(callback.get(), IManagerService::descriptor).withDefault(true));
}

// Two file requests and a firmware request, with real shared memory and recognisable plain bytes.
struct Requests {
  // Fills the first 16 bytes of block i with the letter 'a' + i, so blocks 0, 1 and 2 hold runs of
  // 'a', 'b' and 'c' and a mixed-up handle is noticed. The bytes stay in the shared memory after
  // the unmapping.
  Requests() {
    for (int i = 0; i < 3; ++i) {
      shm[i] = ::android::hardware::createSharedMemoryHandle("req", 4096);
      void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, shm[i]->data[0], 0);
      memset(map, 'a' + i, 16);
      munmap(map, 4096);
    }
    files = hidl_vec<FileTransferRequest>(2);
    files[0].content = hidl_memory("file0", shm[0], 4096);
    files[0].transferId = 0x11223344;
    files[0].flags = 0x55667788;
    files[0].targetPath = "/data/a.bin";
    files[1].content = hidl_memory("f1", shm[1], 4096);
    // A negative id and all-ones flags, next to an empty path, cover the extremes that the first
    // file's values do not.
    files[1].transferId = -2;
    files[1].flags = 0xffffffffu;
    files[1].targetPath = "";
    firmware.imageType = 3;
    firmware.flags = 0x80000001u;
    // Every byte differs, so a swapped or shifted byte changes the value.
    firmware.imageSize = 0x0102030405060708ull;
    for (int i = 0; i < 32; ++i) firmware.version[i] = static_cast<uint8_t>(i * 7);
    for (int i = 0; i < 48; ++i) firmware.digest[i] = static_cast<uint8_t>(255 - i);
    firmware.image = hidl_memory("firmware", shm[2], 4096);
  }
  // The handles belong to this struct; the hidl_memory objects only refer to them. Closing
  // releases the descriptors and deleting frees the handle structure, so both calls are needed, in
  // this order.
  ~Requests() {
    for (auto* h : shm) {
      native_handle_close(h);
      native_handle_delete(h);
    }
  }
  native_handle_t* shm[3];
  hidl_vec<FileTransferRequest> files;
  FirmwareUpdateRequest firmware;
};

// Each row pairs a writer with the full list of operations it must record.
TEST(ManagerEncodingTest, EveryRequestIsTheTokenThenItsArgumentsInOrder) {
  Requests requests;
  struct Row {
    const char* method;
    std::function<status_t(Parcel*)> write;
    std::vector<std::string> expected;
  };
  // Offsets follow from the layouts. A file takes 64 bytes, so two take 128, and the second file's
  // objects sit 64 further on: memory handle at 0 and 64, memory name at 24 and 88, path at 48 and
  // 112. For firmware the image starts at 96 and its name at 96 + 24 = 120. String sizes include
  // the terminator: "file0" takes 6 and an empty string 1. Native handles use up a handle number
  // too, which is why the numbers jump from 1 to 3 and from 4 to 6.
  const std::vector<Row> rows = {
      {"startService (null callback)", [](Parcel* p) { return writeStartServiceRequest(p, 5, nullptr); },
       {kManagerToken, "writeInt32 5", "writeStrongBinder null"}},
      {"stopService", [](Parcel* p) { return writeStopServiceRequest(p, 6); }, {kManagerToken, "writeInt32 6"}},
      {"suspend", [](Parcel* p) { return writeSuspendRequest(p, 7); }, {kManagerToken, "writeInt32 7"}},
      {"standby", [](Parcel* p) { return writeStandbyRequest(p, 8); }, {kManagerToken, "writeInt32 8"}},
      {"resume", [](Parcel* p) { return writeResumeRequest(p, -1); }, {kManagerToken, "writeInt32 -1"}},
      {"pushFile (empty)", [](Parcel* p) { return writePushFileRequest(p, 2, hidl_vec<FileTransferRequest>()); },
       {kManagerToken, "writeInt32 2", "writeBuffer size=16 handle=0",
        "writeEmbeddedBuffer size=0 handle=1 parent=0 offset=0 null"}},
      {"pushFile (two files)", [&](Parcel* p) { return writePushFileRequest(p, 3, requests.files); },
       {kManagerToken, "writeInt32 3", "writeBuffer size=16 handle=0",
        "writeEmbeddedBuffer size=128 handle=1 parent=0 offset=0",
        "writeEmbeddedNativeHandle fds=1 ints=0 parent=1 offset=0",
        "writeEmbeddedBuffer size=6 handle=3 parent=1 offset=24",
        "writeEmbeddedBuffer size=12 handle=4 parent=1 offset=48",
        "writeEmbeddedNativeHandle fds=1 ints=0 parent=1 offset=64",
        "writeEmbeddedBuffer size=3 handle=6 parent=1 offset=88",
        "writeEmbeddedBuffer size=1 handle=7 parent=1 offset=112"}},
      {"deletePath (empty)", [](Parcel* p) { return writeDeletePathRequest(p, 4, hidl_string()); },
       {kManagerToken, "writeInt32 4", "writeBuffer size=16 handle=0",
        "writeEmbeddedBuffer size=1 handle=1 parent=0 offset=0"}},
      {"updateFirmware", [&](Parcel* p) { return writeUpdateFirmwareRequest(p, requests.firmware); },
       {kManagerToken, "writeBuffer size=136 handle=0", "writeEmbeddedNativeHandle fds=1 ints=0 parent=0 offset=96",
        "writeEmbeddedBuffer size=9 handle=2 parent=0 offset=120"}},
      {"useDynamicService", [](Parcel* p) { return writeUseDynamicServiceRequest(p, 1); },
       {kManagerToken, "writeInt32 1"}},
      {"getThermalCondition", [](Parcel* p) { return writeGetThermalConditionRequest(p); }, {kManagerToken}},
      {"onServiceStart", [](Parcel* p) { return writeOnServiceStartRequest(p); }, {kCallbackToken}},
      {"onServiceEnd", [](Parcel* p) { return writeOnServiceEndRequest(p, 12); }, {kCallbackToken, "writeInt32 12"}},
      {"onServiceError", [](Parcel* p) { return writeOnServiceErrorRequest(p, -5); },
       {kCallbackToken, "writeInt32 -5"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    Parcel parcel;
    // Recording has to be on before the writer runs, or the token would be absent from the list.
    parcel.startRecording();
    ASSERT_EQ(row.write(&parcel), OK);
    // Matches the whole sequence, so an additional operation fails as surely as a missing or
    // reordered one.
    EXPECT_THAT(parcel.recordedOperations(), ElementsAreArray(row.expected));
  }
}

// A failed ASSERT here returns from this helper only; the calling test carries on and its next
// read reports the consequence.
void Transfer(const Parcel& from, Parcel* to) { ASSERT_EQ(hidl_testing::TransferThroughBytes(from, to), OK); }

// Maps the block through the handle's first descriptor and copies the 16 bytes that Requests
// filled, before unmapping. The block must hold at least 16 bytes. A failed mapping yields a text
// that matches no expected value.
std::string MemoryText(const hidl_memory& memory) {
  void* map = mmap(nullptr, memory.size(), PROT_READ, MAP_SHARED, memory.handle()->data[0], 0);
  if (map == MAP_FAILED) return "<unmappable>";
  std::string text(static_cast<const char*>(map), 16);
  munmap(map, memory.size());
  return text;
}

// Each case has its own scope with its own parcels. The readers return pointers into the received
// parcel, so that parcel must outlive every use of the pointer.
TEST(ManagerEncodingTest, RequestsArriveIntact) {
  Requests requests;
  {
    Parcel sent, received;
    ASSERT_EQ(writePushFileRequest(&sent, 3, requests.files), OK);
    Transfer(sent, &received);
    int32_t target = 0;
    const hidl_vec<FileTransferRequest>* files = nullptr;
    ASSERT_EQ(readPushFileRequest(received, &target, &files), OK);
    EXPECT_EQ(target, 3);
    ASSERT_EQ(files->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const FileTransferRequest& got = (*files)[i];
      const FileTransferRequest& want = requests.files[i];
      // The 8 plain bytes, the memory block (usable) and the string.
      EXPECT_EQ(got.transferId, want.transferId);
      EXPECT_EQ(got.flags, want.flags);
      EXPECT_EQ(std::string(got.targetPath), std::string(want.targetPath));
      EXPECT_EQ(std::string(got.content.name()), std::string(want.content.name()));
      // Reading through the received handle shows that the descriptor itself arrived usable, and
      // that element i got its own block: 'a' for the first, 'b' for the second.
      EXPECT_EQ(MemoryText(got.content), std::string(16, static_cast<char>('a' + i)));
    }
  }
  {
    Parcel sent, received;
    ASSERT_EQ(writePushFileRequest(&sent, 0, hidl_vec<FileTransferRequest>()), OK);
    Transfer(sent, &received);
    int32_t target = -1;
    const hidl_vec<FileTransferRequest>* files = nullptr;
    ASSERT_EQ(readPushFileRequest(received, &target, &files), OK);
    EXPECT_EQ(files->size(), 0u);
  }
  {
    Parcel sent, received;
    ASSERT_EQ(writeUpdateFirmwareRequest(&sent, requests.firmware), OK);
    Transfer(sent, &received);
    const FirmwareUpdateRequest* firmware = nullptr;
    ASSERT_EQ(readUpdateFirmwareRequest(received, &firmware), OK);
    // The first 96 bytes are the plain fields: 4 + 4 + 8 + 32 + 48. The comparison stops there
    // because the image that follows holds a handle and pointers, which differ on the receiving
    // side.
    EXPECT_EQ(memcmp(firmware, &requests.firmware, 96), 0);
    EXPECT_EQ(firmware->image.size(), 4096u);
    EXPECT_EQ(MemoryText(firmware->image), std::string(16, 'c'));
  }
  {
    Parcel sent, received;
    ASSERT_EQ(writeDeletePathRequest(&sent, 9, hidl_string()), OK);
    Transfer(sent, &received);
    int32_t target = 0;
    const hidl_string* path = nullptr;
    ASSERT_EQ(readDeletePathRequest(received, &target, &path), OK);
    EXPECT_EQ(target, 9);
    EXPECT_EQ(path->size(), 0u);
    EXPECT_STREQ(path->c_str(), "");
  }
  {
    Parcel sent, received;
    ASSERT_EQ(writeStartServiceRequest(&sent, 5, nullptr), OK);
    Transfer(sent, &received);
    int32_t service = 0;
    // Starts out non-null, so the null found afterwards must have been stored by the reader.
    sp<IBinder> callback = new ::android::hardware::BHwBinder();
    ASSERT_EQ(readStartServiceRequest(received, &service, &callback), OK);
    EXPECT_EQ(service, 5);
    EXPECT_EQ(callback, nullptr);
  }
  // Binds each method that carries a single int32 to its reader. Five manager methods share one
  // reader and two callback methods share the other.
  struct IntCase {
    const char* method;
    std::function<status_t(Parcel*)> write;
    std::function<status_t(const Parcel&, int32_t*)> read;
  };
  const std::vector<IntCase> int_cases = {
      {"stopService", [](Parcel* p) { return writeStopServiceRequest(p, 41); }, readServiceRequest},
      {"suspend", [](Parcel* p) { return writeSuspendRequest(p, 41); }, readServiceRequest},
      {"standby", [](Parcel* p) { return writeStandbyRequest(p, 41); }, readServiceRequest},
      {"resume", [](Parcel* p) { return writeResumeRequest(p, 41); }, readServiceRequest},
      {"useDynamicService", [](Parcel* p) { return writeUseDynamicServiceRequest(p, 41); }, readServiceRequest},
      {"onServiceEnd", [](Parcel* p) { return writeOnServiceEndRequest(p, 41); }, readCallbackCodeRequest},
      {"onServiceError", [](Parcel* p) { return writeOnServiceErrorRequest(p, 41); }, readCallbackCodeRequest},
  };
  for (const IntCase& c : int_cases) {
    SCOPED_TRACE(c.method);
    Parcel sent, received;
    ASSERT_EQ(c.write(&sent), OK);
    Transfer(sent, &received);
    int32_t value = 0;
    ASSERT_EQ(c.read(received, &value), OK);
    EXPECT_EQ(value, 41);
  }
  // These two requests carry nothing but the token, so they are rewound and read in place, without
  // a transfer.
  Parcel thermal, start;
  writeGetThermalConditionRequest(&thermal);
  writeOnServiceStartRequest(&start);
  thermal.setDataPosition(0);
  start.setDataPosition(0);
  EXPECT_EQ(readGetThermalConditionRequest(thermal), OK);
  EXPECT_EQ(readOnServiceStartRequest(start), OK);
}

TEST(ManagerEncodingTest, AWrongTokenIsRefusedBeforeAnyArgument) {
  Parcel parcel;
  ASSERT_EQ(writeOnServiceEndRequest(&parcel, 1), OK);
  parcel.setDataPosition(0);
  // A marker value: finding 77 again after the refused read shows that the output was left
  // untouched.
  int32_t value = 77;
  EXPECT_EQ(readServiceRequest(parcel, &value), BAD_TYPE);
  EXPECT_EQ(value, 77);
  // The refused read has moved the position, so the parcel is rewound before the next reader tries
  // it.
  parcel.setDataPosition(0);
  EXPECT_EQ(readGetThermalConditionRequest(parcel), BAD_TYPE);
  Parcel manager;
  ASSERT_EQ(writeStopServiceRequest(&manager, 1), OK);
  manager.setDataPosition(0);
  EXPECT_EQ(readCallbackCodeRequest(manager, &value), BAD_TYPE);
  // A request cut short fails with the read's error.
  Parcel cut;
  // Only the token is present, so the token check passes and the int32 read that follows runs out
  // of data.
  cut.writeInterfaceToken(IManagerService::descriptor);
  cut.setDataPosition(0);
  EXPECT_EQ(readServiceRequest(cut, &value), NOT_ENOUGH_DATA);
}

// The map of stub constructors is shared by the whole process and keyed by descriptor. The test
// removes the entry to see the write fail, then installs one to see it succeed.
TEST(ManagerEncodingTest, ALocalCallbackTravelsAsItsStubOrNotAtAll) {
  sp<Callback> callback = new Callback;
  const std::string descriptor = IServiceStatusCallback::descriptor;
  auto& constructors = ::android::hardware::details::getBnConstructorMap();
  constructors.erase(descriptor);
  {
    Parcel parcel;
    EXPECT_EQ(writeStartServiceRequest(&parcel, 1, callback), ::android::UNKNOWN_ERROR);
  }
  // A base stub is enough here, since only the identity of the wrapped object is checked. The void
  // pointer is cast straight to IBase, so it must have been made from an IBase pointer.
  constructors.set(descriptor, [](void* impl) -> sp<IBinder> {
    return new ::android::hidl::base::V1_0::BnHwBase(static_cast<IBase*>(impl));
  });
  Parcel parcel;
  parcel.startRecording();
  ASSERT_EQ(writeStartServiceRequest(&parcel, 1, callback), OK);
  EXPECT_THAT(parcel.recordedOperations(), ElementsAre(kManagerToken, "writeInt32 1", "writeStrongBinder object"));
  int32_t service = 0;
  sp<IBinder> binder;
  parcel.setDataPosition(0);
  ASSERT_EQ(readStartServiceRequest(parcel, &service, &binder), OK);
  // The parcel is read in the process that wrote it, so the binder resolves to the local stub,
  // whose implementation must be the very callback that was sent.
  auto* stub = dynamic_cast<::android::hidl::base::V1_0::BnHwBase*>(binder->localBinder());
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->getImpl().get(), static_cast<IBase*>(callback.get()));
  // Leaves no entry behind for later tests in the same process.
  constructors.erase(descriptor);
}

// Each row stops the decoding at a different step, and the last one runs to the end. The exception
// and the transaction error are checked separately: a null pointer reply has an exception but its
// transaction error is OK.
TEST(ManagerEncodingTest, RepliesAreDecodedStepByStep) {
  struct Row {
    const char* point;
    status_t transact;
    std::function<void(Parcel*)> write;
    int32_t exception;
    status_t transaction_error;
    int32_t value;
  };
  const std::vector<Row> rows = {
      {"transaction failed", ::android::DEAD_OBJECT, [](Parcel*) {}, Status::EX_TRANSACTION_FAILED,
       ::android::DEAD_OBJECT, 0},
      {"no status", OK, [](Parcel*) {}, Status::EX_TRANSACTION_FAILED, NOT_ENOUGH_DATA, 0},
      {"failed status", OK,
       [](Parcel* p) {
         writeNullPointerReply(p);
         // An int32 follows the failed status on purpose: the expected value is 0, so a decoder
         // that read on would be caught returning 9.
         p->writeInt32(9);
       },
       Status::EX_NULL_POINTER, OK, 0},
      {"no result", OK, [](Parcel* p) { writeCallbackReply(p); }, Status::EX_TRANSACTION_FAILED, NOT_ENOUGH_DATA, 0},
      {"result", OK, [](Parcel* p) { writeManagerReply(p, 1234); }, Status::EX_NONE, OK, 1234},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.point);
    Parcel reply;
    row.write(&reply);
    reply.setDataPosition(0);
    Return<int32_t> result = readManagerReply(row.transact, reply);
    EXPECT_EQ(result.getStatus().exceptionCode(), row.exception);
    EXPECT_EQ(result.getStatus().transactionError(), row.transaction_error);
    EXPECT_EQ(static_cast<int32_t>(result), row.value);
    // A callback's reply stops after the status.
    reply.setDataPosition(0);
    Return<void> callback = readCallbackReply(row.transact, reply);
    // The "no result" row is where the two decoders part: its reply holds just an OK status, which
    // is complete for a callback but too short for a manager call. The callback must fail in the
    // other three failing rows.
    const bool callback_ok = row.transact == OK && row.exception != Status::EX_NULL_POINTER &&
                             std::string(row.point) != "no status";
    EXPECT_EQ(callback.isOk(), callback_ok);
  }
}

}  // namespace
