// The runtime across two processes: the IEcho service program serves, this test process calls it over
// the sockets of a temporary run directory.
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/hidl/hidl_support.h"
#include "platform/hidl/service_manager.h"
#include "platform/hidl/testing/echo_service.h"

#include "platform/temp_folder.h"
namespace {

using android::OK;
using android::sp;
using android::status_t;
using android::wp;
using android::hardware::hidl_memory;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::Return;
using android::hardware::Status;
using android::hidl::base::V1_0::IBase;
using android::hardware::details::getRawServiceInternal;
using hidl_testing::EchoRecord;
using hidl_testing::kEchoDescriptor;

// Gives each test a run directory of its own, so sockets and instance names of one test cannot
// meet those of another. The environment variable is set before a test starts or looks up a
// service, because it names that directory.
class HidlTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir_path = platform_testing::TempPath("hidl-tt-XXXXXX");
    // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer; dir
    // points into dir_path and is copied to run_dir_.
    char* dir = dir_path.data();
    ASSERT_NE(mkdtemp(dir), nullptr);
    run_dir_ = dir;
    setenv("VENDOR_HIDL_RUN_DIR", run_dir_.c_str(), 1);
    hidl_testing::RegisterEchoFactory();
    android::hardware::ProcessState::self()->startThreadPool();
  }
  void TearDown() override {
    for (pid_t pid : children_) Stop(pid);
    unsetenv("VENDOR_HIDL_RUN_DIR");
    const std::string command = "rm -rf " + run_dir_;
    ASSERT_EQ(system(command.c_str()), 0);
  }

  // Returns once the program is spawned, not once it has registered, so callers need a waiting
  // lookup before the first call. The delay goes to the program as text, and the SID request is an
  // extra last argument that is left out by default.
  pid_t StartService(const std::string& instance, int delay_ms = 0, bool requesting_sid = false) {
    std::vector<std::string> args = {HIDL_ECHO_SERVICE_PATH, instance, std::to_string(delay_ms)};
    if (requesting_sid) args.push_back("requesting-sid");
    const pid_t pid = hidl_testing::SpawnProgram(args);
    children_.push_back(pid);
    return pid;
  }

  // SIGKILL gives the service no chance to say goodbye, which is what the death test needs.
  // waitpid then reaps it, so the process is gone when this returns.
  void Stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
  }

  // The service's binder, waiting for it to register.
  sp<IBinder> Get(const std::string& instance) {
    // The third argument asks the lookup to wait, the fourth would ask for a pass-through object.
    sp<IBase> base = getRawServiceInternal(kEchoDescriptor, instance, true, false);
    // A local object would let a test pass without crossing the sockets, so it counts as a failed
    // lookup.
    if (base == nullptr || !base->isRemote()) return nullptr;
    return android::hardware::details::getOrCreateCachedBinder(base.get());
  }

  std::string run_dir_;
  std::vector<pid_t> children_;
};

// Reads the reply's status; OK when it is OK.
status_t ReplyStatus(const Parcel& reply) {
  Status status;
  // The status stands ahead of the results in a reply, so this has to run before a result is read.
  // A status that cannot be read gives the parcel's error; one that is read but reports a failure
  // gives UNKNOWN_ERROR.
  status_t result = readFromParcel(&status, reply);
  if (result != OK) return result;
  return status.isOk() ? OK : android::UNKNOWN_ERROR;
}

TEST_F(HidlTransportTest, WaitingAndImmediateLookupsAcrossProcesses) {
  EXPECT_EQ(getRawServiceInternal(kEchoDescriptor, "late", false, false), nullptr);
  // Taken before the service is spawned, so the time measured includes its whole 300 ms delay.
  const auto start = std::chrono::steady_clock::now();
  StartService("late", 300);
  // The service has been started but is still in its delay, so a lookup that does not wait must
  // return null instead of blocking.
  EXPECT_EQ(getRawServiceInternal(kEchoDescriptor, "late", false, false), nullptr);
  sp<IBase> base = getRawServiceInternal(kEchoDescriptor, "late", true, false);
  ASSERT_NE(base, nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(base->isRemote());
  // The pass-through lookup sees only this process's registrations.
  EXPECT_EQ(getRawServiceInternal(kEchoDescriptor, "late", false, true), nullptr);
  // The base methods travel over the reserved codes.
  std::vector<std::string> chain;
  ASSERT_TRUE(base->interfaceChain([&](const hidl_vec<hidl_string>& value) {
                    for (const auto& entry : value) chain.push_back(entry);
                  }).isOk());
  // The order matters: the object's own interface comes first and the base interface last.
  EXPECT_THAT(chain, ::testing::ElementsAre(kEchoDescriptor, IBase::descriptor));
  EXPECT_TRUE(base->ping().isOk());
  std::string descriptor;
  ASSERT_TRUE(base->interfaceDescriptor([&](const hidl_string& value) { descriptor = value; }).isOk());
  EXPECT_EQ(descriptor, kEchoDescriptor);
  size_t hashes = 0;
  ASSERT_TRUE(base->getHashChain([&](const auto& value) {
                    hashes = value.size();
                    EXPECT_EQ(value[0], IBase::kHash);
                  }).isOk());
  EXPECT_EQ(hashes, 1u);  // the test service keeps the base interface's own hash chain
}

// One call carries a plain number, strings, a vector of strings and a file descriptor, and the
// reply brings the record back. The shared page is checked from both sides, which proves that the
// descriptor and not a copy of the bytes crossed over.
TEST_F(HidlTransportTest, BuffersChildrenAndSharedMemoryCrossProcesses) {
  StartService("echo");
  sp<IBinder> echo = Get("echo");
  ASSERT_NE(echo, nullptr);
  native_handle_t* shm = android::hardware::createSharedMemoryHandle("echo", 4096);
  ASSERT_NE(shm, nullptr);
  // The mapping has to be MAP_SHARED: with a private one the memcpy below would go to a private
  // page, and the service's write would not show up here.
  void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, shm->data[0], 0);
  ASSERT_NE(map, MAP_FAILED);
  // The 16 bytes are the 15 characters and their NUL.
  memcpy(map, "from the client", 16);
  EchoRecord record;
  record.id = 9;
  record.label = "a label";
  // The empty word in the middle covers a string of length 0, which still travels as one byte, its
  // NUL.
  record.words = hidl_vec<hidl_string>{"first", "", "third word"};
  // The constructor clones the handle, so the record has its own descriptor for the same memory
  // and shm still has to be closed by the test.
  record.memory = hidl_memory("shm", shm, 4096);
  Parcel data, reply;
  data.writeInterfaceToken(kEchoDescriptor);
  ASSERT_EQ(hidl_testing::WriteEchoRecord(record, &data), OK);
  ASSERT_EQ(echo->transact(hidl_testing::kEcho, data, &reply), OK);
  ASSERT_EQ(ReplyStatus(reply), OK);
  // Strings read from a parcel are views into it, so reply has to outlive the uses of back.
  const EchoRecord* back = nullptr;
  ASSERT_EQ(hidl_testing::ReadEchoRecord(reply, &back), OK);
  EXPECT_EQ(back->id, 9u);
  EXPECT_EQ(std::string(back->label), "a label");
  ASSERT_EQ(back->words.size(), 3u);
  EXPECT_EQ(std::string(back->words[2]), "third word");
  EXPECT_EQ(back->memory.size(), 4096u);
  const hidl_string* content = nullptr;
  ASSERT_EQ(android::hardware::readStringFromParcel(reply, &content), OK);
  // The service read the memory through the descriptor it received and wrote into it.
  EXPECT_EQ(std::string(*content), "from the client");
  EXPECT_EQ(memcmp(map, "seen", 4), 0);
  munmap(map, 4096);
  // Closing releases the descriptor and deleting frees the structure, so both calls are needed, in
  // this order.
  native_handle_close(shm);
  native_handle_delete(shm);
}

TEST_F(HidlTransportTest, CallbacksComeBackAndCallersAreKnown) {
  StartService("calls");
  sp<IBinder> echo = Get("calls");
  ASSERT_NE(echo, nullptr);
  // A local object passed to the service becomes a proxy there, whose calls come back here.
  sp<hidl_testing::EchoService> local = new hidl_testing::EchoService;
  Parcel data, reply;
  data.writeInterfaceToken(kEchoDescriptor);
  data.writeStrongBinder(android::hardware::details::getOrCreateCachedBinder(local.get()));
  // 99 goes out and 100 has to come back, so a service that merely returned its argument would
  // fail.
  data.writeInt32(99);
  ASSERT_EQ(echo->transact(hidl_testing::kCallBack, data, &reply), OK);
  int32_t result = 0;
  ASSERT_EQ(ReplyStatus(reply), OK);
  ASSERT_EQ(reply.readInt32(&result), OK);
  EXPECT_EQ(result, 100);

  // The service sees this process as its caller.
  Parcel who, answer;
  who.writeInterfaceToken(kEchoDescriptor);
  ASSERT_EQ(echo->transact(hidl_testing::kCaller, who, &answer), OK);
  int32_t pid = 0, uid = 0;
  // Starts as the opposite of the expected answer, so a value that was not filled in could not
  // pass. The second half works the same way: sid is false by then and has to become true.
  bool sid = true;
  ASSERT_EQ(ReplyStatus(answer), OK);
  // The results have no names in the parcel and must be read in the order written: pid, uid, then
  // the SID flag.
  ASSERT_EQ(answer.readInt32(&pid), OK);
  ASSERT_EQ(answer.readInt32(&uid), OK);
  ASSERT_EQ(answer.readBool(&sid), OK);
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(uid, static_cast<int32_t>(getuid()));
  EXPECT_FALSE(sid);  // this service did not ask for it

  // The same client calls a second service that differs only in asking for the SID, so a changed
  // answer comes from that setting. The 0 is the default delay, given only to reach the third
  // parameter.
  StartService("with-sid", 0, true);
  sp<IBinder> asking = Get("with-sid");
  ASSERT_NE(asking, nullptr);
  Parcel who2, answer2;
  who2.writeInterfaceToken(kEchoDescriptor);
  ASSERT_EQ(asking->transact(hidl_testing::kCaller, who2, &answer2), OK);
  ASSERT_EQ(ReplyStatus(answer2), OK);
  ASSERT_EQ(answer2.readInt32(&pid), OK);
  ASSERT_EQ(answer2.readInt32(&uid), OK);
  ASSERT_EQ(answer2.readBool(&sid), OK);
  EXPECT_TRUE(sid);
}

// First sends bad calls through the normal client path, then goes below it with a raw socket,
// because Parcel would not produce bytes that are no parcel.
TEST_F(HidlTransportTest, MalformedTransactionsGetAnErrorAndTheConnectionGoesOn) {
  StartService("strict");
  sp<IBinder> echo = Get("strict");
  ASSERT_NE(echo, nullptr);
  // Here expected is what transact itself returns; the reply is not looked at, unlike in the tests
  // that use ReplyStatus.
  struct Case {
    const char* name;
    uint32_t code;
    std::function<void(Parcel*)> write;
    status_t expected;
  };
  const std::vector<Case> cases = {
      {"wrong token", hidl_testing::kAddOne, [](Parcel* p) { p->writeInterfaceToken("vendor.x@1.0::IOther"); },
       android::BAD_TYPE},
      {"missing argument", hidl_testing::kAddOne, [](Parcel* p) { p->writeInterfaceToken(kEchoDescriptor); },
       android::NOT_ENOUGH_DATA},
      {"record of the wrong size", hidl_testing::kEcho,
       [](Parcel* p) {
         p->writeInterfaceToken(kEchoDescriptor);
         size_t h;
         uint64_t small = 0;
         // One 8-byte buffer takes the place of the far larger EchoRecord, so the size mismatch
         // has to be refused with BAD_VALUE.
         p->writeBuffer(&small, sizeof(small), &h);
       },
       android::BAD_VALUE},
      {"unknown code", 0x0e000001, [](Parcel* p) { p->writeInterfaceToken(kEchoDescriptor); },
       android::UNKNOWN_TRANSACTION},
  };
  // The same binder is used for each case, so a case also shows that the bad call before it did no
  // lasting harm.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parcel data, reply;
    c.write(&data);
    EXPECT_EQ(echo->transact(c.code, data, &reply), c.expected);
  }
  // Bytes that are no parcel at all, sent on a raw connection: answered with an error, and the same
  // connection still serves a good call afterwards.
  const std::string path = run_dir_ + "/vendor.test.echo@1.0::IEcho+strict";
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed and at most its size minus one is copied, so the path stays
  // NUL-terminated.
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Written to the socket as raw memory, so field order and widths must match the transport's
  // frame header. The fields fill 48 bytes without padding: 8 for magic and type, 16 for seq and
  // target, 8 for code and flags, 8 for status and fd_count, 8 for the payload size.
  struct Header {
    uint32_t magic, type;
    uint64_t seq, target;
    uint32_t code, flags;
    int32_t status;
    uint32_t fd_count;
    uint64_t payload_size;
  };
  // Sends one frame, reads one answer and returns the status in its header. Comparing seq shows
  // that the answer belongs to this request and not to an earlier one.
  auto exchange = [&](uint64_t seq, const std::vector<uint8_t>& payload) {
    Header header{0x58545748, 1, seq, 0, hidl_testing::kAddOne, 0, 0, 0, payload.size()};
    EXPECT_EQ(write(fd, &header, sizeof(header)), static_cast<ssize_t>(sizeof(header)));
    if (!payload.empty()) {
      EXPECT_EQ(write(fd, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
    }
    Header answer{};
    // A stream socket may hand over a header in pieces; MSG_WAITALL waits until all of it is
    // there.
    EXPECT_EQ(recv(fd, &answer, sizeof(answer), MSG_WAITALL), static_cast<ssize_t>(sizeof(answer)));
    // The body is read even though nobody looks at it: left in the socket, it would be taken for
    // the next answer's header.
    std::vector<uint8_t> body(answer.payload_size);
    if (!body.empty()) {
      EXPECT_EQ(recv(fd, body.data(), body.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
    }
    EXPECT_EQ(answer.seq, seq);
    return answer.status;
  };
  // The header announces exactly the seven bytes that follow, so the framing is intact and only
  // the payload is bad. That is why the stream stays in step for the next exchange.
  EXPECT_EQ(exchange(1, {1, 2, 3, 4, 5, 6, 7}), android::BAD_VALUE);
  // The same call in its proper form, the token and then the argument, encoded by Parcel itself
  // and sent on the same socket under the next sequence number.
  Parcel good;
  good.writeInterfaceToken(kEchoDescriptor);
  good.writeInt32(1);
  std::vector<uint8_t> bytes;
  std::vector<int> fds;
  ASSERT_EQ(good.Serialize(nullptr, &bytes, &fds), OK);
  EXPECT_EQ(exchange(2, bytes), OK);
  close(fd);
}

using hidl_testing::DeathRecorder;

// Follows one service through its death: links are set, a stub is handed over, a call is left
// hanging, and then the process is killed. The checks afterwards cover both directions, what this
// process learns and what it lets go.
TEST_F(HidlTransportTest, DeathLinksFireAndWhatThePeerHeldIsReleased) {
  const pid_t pid = StartService("mortal");
  sp<IBase> base = getRawServiceInternal(kEchoDescriptor, "mortal", true, false);
  ASSERT_NE(base, nullptr);
  sp<DeathRecorder> recorder = new DeathRecorder;
  sp<DeathRecorder> unlinked = new DeathRecorder;
  ASSERT_TRUE(static_cast<bool>(base->linkToDeath(recorder, 7)));
  ASSERT_TRUE(static_cast<bool>(base->linkToDeath(unlinked, 8)));
  EXPECT_TRUE(static_cast<bool>(base->unlinkToDeath(unlinked)));
  // The first unlink removed the link, so a second one finds nothing and reports false.
  EXPECT_FALSE(static_cast<bool>(base->unlinkToDeath(unlinked)));

  // The service holds a binder of this process's object.
  sp<hidl_testing::EchoService> local = new hidl_testing::EchoService;
  sp<IBinder> stub = android::hardware::details::getOrCreateCachedBinder(local.get());
  sp<IBinder> remote = android::hardware::details::getOrCreateCachedBinder(base.get());
  {
    // Both parcels end with this block, so neither can be what keeps the stub alive in the check
    // that follows.
    Parcel data, reply;
    data.writeInterfaceToken(kEchoDescriptor);
    data.writeStrongBinder(stub);
    ASSERT_EQ(remote->transact(hidl_testing::kHold, data, &reply), OK);
  }
  wp<IBinder> weak_stub = stub;
  // After this the test has no strong reference, and gBnMap holds only a weak one. A promote that
  // still works shows that the stub is kept for the service.
  stub.clear();
  EXPECT_NE(weak_stub.promote(), nullptr);

  // A call in flight when the service goes fails with DEAD_OBJECT.
  std::atomic<status_t> hung_call{OK};
  std::atomic<bool> call_started{false};
  std::thread caller([&] {
    Parcel hang, never;
    hang.writeInterfaceToken(kEchoDescriptor);
    call_started = true;
    hung_call = remote->transact(hidl_testing::kHang, hang, &never);
  });
  while (!call_started) std::this_thread::yield();
  // call_started is set before transact is entered, so the pause gives the call time to reach the
  // service. It is a margin, not a guarantee.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Stop(pid);
  // Joining makes sure transact has returned and its result is stored before it is compared.
  caller.join();
  EXPECT_EQ(hung_call, android::DEAD_OBJECT);
  ASSERT_TRUE(recorder->WaitFor(1));
  EXPECT_THAT(recorder->Cookies(), ::testing::ElementsAre(7u));
  // Checked after the linked recorder has fired, when a wrong notification had its chance to
  // arrive too.
  EXPECT_TRUE(unlinked->Cookies().empty());
  // Calls on the dead object fail; the stub the service held is gone.
  Parcel again, nothing;
  again.writeInterfaceToken(kEchoDescriptor);
  EXPECT_EQ(remote->transact(hidl_testing::kCaller, again, &nothing), android::DEAD_OBJECT);
  EXPECT_FALSE(base->ping().isOk());
  // A link to an object already dead is refused with false, so a caller must not wait for a
  // notification from it.
  EXPECT_FALSE(static_cast<bool>(base->linkToDeath(recorder, 9)));
  EXPECT_EQ(weak_stub.promote(), nullptr);
}

// Collects notifications that arrive on another thread while the test waits for them. The mutex
// guards seen, and cv wakes the waiter after each addition.
class RecordingNotification : public android::hardware::IServiceNotification {
 public:
  Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name, bool preexisting) override {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(std::string(fqName) + "/" + std::string(name) + (preexisting ? " preexisting" : ""));
    cv.notify_all();
    return android::hardware::Void();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before sleeping, so a notification that came before the call still
    // counts. After ten seconds without enough of them the result is false.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= count; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> seen;
};

TEST_F(HidlTransportTest, NotificationsTellOfAnotherProcessRegistering) {
  sp<RecordingNotification> listener = new RecordingNotification;
  ASSERT_TRUE(
      android::hardware::defaultServiceManager()->registerForNotifications(kEchoDescriptor, "announced", listener));
  // Started only after the listener is registered, so the notice has to come without the
  // preexisting mark.
  StartService("announced", 100);
  ASSERT_TRUE(listener->WaitFor(1));
  EXPECT_THAT(listener->seen, ::testing::ElementsAre("vendor.test.echo@1.0::IEcho/announced"));
  // The registration it told of is there to be called.
  sp<IBase> base = getRawServiceInternal(kEchoDescriptor, "announced", false, false);
  ASSERT_NE(base, nullptr);
  EXPECT_TRUE(base->ping().isOk());
}

}  // namespace
