// The manager interface across two processes: the manager test service program serves a
// RecordingManager, which writes every call it receives (with its caller) to a record file; this
// process gets it with getService and calls it over the sockets of a temporary run directory.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vendor/vellor_tessarel/1.0/BnHwServiceStatusCallback.h>

#include "interfaces/manager/testing/recording_manager.h"
#include "platform/hidl/hidl_support.h"
#include "platform/hidl/service_manager.h"
#include "platform/hidl/testing/echo_service.h"

#include "platform/temp_folder.h"
namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::wp;
using ::android::hardware::hidl_memory;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hidl::base::V1_0::IBase;
using ::manager_testing::RecordingCallback;
using ::testing::ElementsAre;
using namespace ::vendor::vellor_tessarel::V1_0;  // NOLINT(build/namespaces)

// Gives each test a fresh run directory and record file, so records left by one test never reach
// another. A test usually starts the service, calls it through the proxy and then reads the record
// file, which is the view this process has of what arrived on the other side.
class ManagerTwoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir_path = platform_testing::TempPath("manager-tp-XXXXXX");
    char* dir = dir_path.data();
    // mkdtemp writes the chosen name over the X characters in the buffer that `dir_path` owns, so
    // the template has to be a writable string that is still alive when `run_dir_` copies it.
    ASSERT_NE(mkdtemp(dir), nullptr);
    run_dir_ = dir;
    record_ = run_dir_ + "/record.txt";
    // Set before a test spawns or looks up anything, because the service and this process must
    // meet in the same directory.
    setenv("VENDOR_HIDL_RUN_DIR", run_dir_.c_str(), 1);
  }
  void TearDown() override {
    // A child that the test has already killed but not waited for still holds its pid, so the
    // second kill is harmless and waitpid then reaps it. Waiting for each child also means none is
    // still writing when the directory is removed.
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    unsetenv("VENDOR_HIDL_RUN_DIR");
    ASSERT_EQ(system(("rm -rf " + run_dir_).c_str()), 0);
  }

  // Puts the program's path in front of `args` and keeps the pid, so that TearDown ends the child
  // even when the test stops early at a failed ASSERT.
  pid_t Run(std::vector<std::string> args) {
    args.insert(args.begin(), MANAGER_TEST_SERVICE_PATH);
    const pid_t pid = hidl_testing::SpawnProgram(args);
    children_.push_back(pid);
    return pid;
  }

  // Starts the service and gets its proxy, waiting for it to register.
  sp<IManagerService> StartManager(const std::string& instance) {
    service_pid_ = Run({instance, record_});
    sp<IManagerService> manager = IManagerService::getService(instance);
    EXPECT_NE(manager, nullptr);
    if (manager != nullptr) {
      // A local object would return the same results without crossing a process boundary, so the
      // tests insist on a proxy.
      EXPECT_TRUE(manager->isRemote());
    }
    return manager;
  }

  // The record file's lines, split into their fields.
  std::vector<std::vector<std::string>> Records() const {
    // Reads the whole file anew on each call. A file that does not exist yet gives an empty
    // result, which is how a test sees that no call was recorded.
    std::vector<std::vector<std::string>> records;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      size_t start = 0;
      // Cuts at each bar, and what follows the last bar is added after the loop. "stopService
      // 1|pid=5|uid=0|sid=none" gives four fields; a line without a bar gives one.
      for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
        fields.push_back(line.substr(start, bar - start));
      }
      fields.push_back(line.substr(start));
      records.push_back(fields);
    }
    return records;
  }

  // Waits up to 10 s for a record whose text is `text`.
  bool WaitForRecord(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The writer is another process, so there is no condition variable to wait on and the file is
    // polled every 10 ms.
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& record : Records()) {
        // Field 0 exists even for a blank line, since the split adds at least one field to each
        // record.
        if (record[0] == text) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string run_dir_;
  std::string record_;
  pid_t service_pid_ = 0;
  // Children that TearDown has still to kill and reap. A test that waits for a child itself must
  // take its pid out of here.
  std::vector<pid_t> children_;
};

// Shared memory holding `text`, with its handle freed when the test ends.
struct Shared {
  // The block is 4096 bytes, the size the tests also give the hidl_memory built on the handle.
  explicit Shared(const char* text) {
    handle = ::android::hardware::createSharedMemoryHandle("shared", 4096);
    void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, handle->data[0], 0);
    // The terminating NUL is copied too, and it is where MemoryText stops reading on the service's
    // side.
    strcpy(static_cast<char*>(map), text);  // NOLINT(runtime/printf)
    // The text stays in the shared memory behind the descriptor, so this mapping is no longer
    // needed.
    munmap(map, 4096);
  }
  // The descriptors are closed first because their numbers are stored in the structure that the
  // second call frees.
  ~Shared() {
    native_handle_close(handle);
    native_handle_delete(handle);
  }
  native_handle_t* handle;
};

// Calls each int32-returning method once or twice and compares three things: the returned number,
// the text the service recorded, and the caller it saw.
TEST_F(ManagerTwoProcessTest, EveryMethodArrivesIntactAndReturnsTheServicesResult) {
  sp<IManagerService> manager = StartManager("default");
  ASSERT_NE(manager, nullptr);
  // Declared before the requests that use their handles, so they are destroyed after them.
  Shared first("first file"), second("second file"), image("firmware image");
  hidl_vec<FileTransferRequest> files(2);
  files[0].content = hidl_memory("a", first.handle, 4096);
  files[0].transferId = 7;
  // The top bit is set, so the record shows 2147483649 only if the value stays unsigned all the
  // way; a signed reading would print a negative number.
  files[0].flags = 0x80000001u;
  files[0].targetPath = "/vendor/firmware/a.bin";
  files[1].content = hidl_memory("b", second.handle, 4096);
  files[1].transferId = -1;
  files[1].flags = 0;
  files[1].targetPath = "";
  FirmwareUpdateRequest firmware;
  firmware.imageType = 4;
  firmware.flags = 0xfedcba98u;
  firmware.imageSize = 0x1122334455667788ull;
  // The version bytes run from 1 to 32 and the digest bytes from 200 down to 153, so a shifted,
  // swapped or truncated array changes the recorded hex.
  for (int i = 0; i < 32; ++i) firmware.version[i] = static_cast<uint8_t>(i + 1);
  for (int i = 0; i < 48; ++i) firmware.digest[i] = static_cast<uint8_t>(200 - i);
  firmware.image = hidl_memory("image", image.handle, 4096);

  // `result` follows the service's rule of method code times 1000 plus argument: stopService(-3)
  // gives 2 * 1000 - 3 = 1997, and updateFirmware with image type 4 gives 8 * 1000 + 4 = 8004.
  struct Row {
    std::function<Return<int32_t>()> call;
    std::string record;
    int32_t result;
  };
  // The lambdas capture by reference and run in the loop below, so `files` and `firmware` must
  // keep their values until then. The expected hex comes from this process's own struct, so it
  // matches only if those 96 bytes cross unchanged.
  const std::vector<Row> rows = {
      {[&] { return manager->startService(9, nullptr); }, "startService 9 callback=null", 1009},
      {[&] { return manager->stopService(-3); }, "stopService -3", 1997},
      {[&] { return manager->suspend(2); }, "suspend 2", 3002},
      {[&] { return manager->standby(0); }, "standby 0", 4000},
      {[&] { return manager->resume(2147); }, "resume 2147", 7147},
      {[&] { return manager->pushFile(11, files); },
       "pushFile 11 [2] 7/2147483649:'/vendor/firmware/a.bin':a=first file -1/0:'':b=second file", 6011},
      {[&] { return manager->pushFile(12, hidl_vec<FileTransferRequest>()); }, "pushFile 12 [0]", 6012},
      {[&] { return manager->deletePath(13, "/data/vendor/x"); }, "deletePath 13 '/data/vendor/x'", 7013},
      {[&] { return manager->deletePath(14, ""); }, "deletePath 14 ''", 7014},
      {[&] { return manager->updateFirmware(firmware); },
       "updateFirmware " + manager_testing::Hex(&firmware, 96) + " image/4096=firmware image", 8004},
      {[&] { return manager->useDynamicService(5); }, "useDynamicService 5", 9005},
      {[&] { return manager->getThermalCondition(); }, "getThermalCondition", 10000},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].record);
    Return<int32_t> result = rows[i].call();
    ASSERT_TRUE(result.isOk()) << result.description();
    EXPECT_EQ(static_cast<int32_t>(result), rows[i].result);
    const auto records = Records();
    // No waiting is needed, since the service writes and closes the file before it answers. The
    // exact count also catches a call that was delivered twice.
    ASSERT_EQ(records.size(), i + 1);
    // The call, and its caller as the service reads it: this process, with a security context asked for.
    EXPECT_THAT(records[i], ElementsAre(rows[i].record, "pid=" + std::to_string(getpid()),
                                        "uid=" + std::to_string(getuid()), ::testing::Not("sid=none")));
  }
}

// Passes a callback object living in this process and checks that the service sees a proxy for it,
// and that calls on that proxy come back to the object.
TEST_F(ManagerTwoProcessTest, TheServicesCallsOnALocalCallbackReachIt) {
  sp<IManagerService> manager = StartManager("default");
  ASSERT_NE(manager, nullptr);
  sp<RecordingCallback> callback = new RecordingCallback;
  Return<int32_t> result = manager->startService(21, callback);
  ASSERT_TRUE(result.isOk()) << result.description();
  EXPECT_EQ(static_cast<int32_t>(result), 1021);
  EXPECT_THAT(Records().back(), ::testing::Contains("startService 21 callback=remote"));
  // The callbacks were made before the call answered, by the service's process.
  const auto calls = callback->recorder.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].text, "onServiceStart");
  EXPECT_EQ(calls[1].text, "onServiceEnd 21");
  EXPECT_EQ(calls[2].text, "onServiceError -21");
  // The recorder reads the pid of whoever is calling, so here it must be the service's pid and not
  // this process's own.
  for (const auto& call : calls) EXPECT_EQ(call.pid, service_pid_);
  // The callback went as a binder of its own stub in this process.
  EXPECT_NE(dynamic_cast<BnHwServiceStatusCallback*>(
                ::android::hardware::details::getOrCreateCachedBinder(callback.get())->localBinder()),
            nullptr);
}

// Sends hand-written parcels to the service and checks how each is refused, then makes an ordinary
// call to show that the service survived them.
TEST_F(ManagerTwoProcessTest, MalformedTransactionsGetAnErrorAndTheServiceGoesOn) {
  sp<IManagerService> manager = StartManager("default");
  ASSERT_NE(manager, nullptr);
  // The raw binder is used because the proxy's own methods would write only well-formed requests.
  sp<IBinder> remote = ::android::hardware::details::getOrCreateCachedBinder(manager.get());
  ASSERT_NE(remote, nullptr);
  // `status` is what transact itself returns. `exception` counts only when that is OK, because
  // only then is a status read from the reply.
  struct Row {
    const char* request;
    uint32_t code;
    std::function<void(Parcel*)> write;
    status_t status;
    int32_t exception;
  };
  const char* kManager = IManagerService::descriptor;
  const std::vector<Row> rows = {
      {"callback token", IManagerService::kStopService,
       [](Parcel* p) { p->writeInterfaceToken(IServiceStatusCallback::descriptor); }, ::android::BAD_TYPE, 0},
      {"no token", IManagerService::kGetThermalCondition, [](Parcel*) {}, ::android::BAD_TYPE, 0},
      {"cut short", IManagerService::kResume, [&](Parcel* p) { p->writeInterfaceToken(kManager); },
       ::android::NOT_ENOUGH_DATA, 0},
      {"an int32 for the callback binder", IManagerService::kStartService,
       [&](Parcel* p) {
         // After the token comes a valid service number, 1, and then a lone int32 where a whole
         // binder object is expected, so the parcel ends too early.
         p->writeInterfaceToken(kManager);
         p->writeInt32(1);
         p->writeInt32(2);
       },
       ::android::NOT_ENOUGH_DATA, 0},
      {"firmware request of the wrong size", IManagerService::kUpdateFirmware,
       [&](Parcel* p) {
         p->writeInterfaceToken(kManager);
         // Eight bytes stand where the request struct should be, so the size check fails before
         // any field is used.
         uint8_t bytes[8] = {};
         size_t handle;
         p->writeBuffer(bytes, sizeof(bytes), &handle);
       },
       ::android::BAD_VALUE, 0},
      {"a path without its characters", IManagerService::kDeletePath,
       [&](Parcel* p) {
         p->writeInterfaceToken(kManager);
         p->writeInt32(1);
         // The string's own struct is sent, but its characters arrive as a null buffer of length
         // 0. The transaction as such succeeds, and the refusal comes back as an exception inside
         // the reply.
         hidl_string path;
         size_t handle, characters;
         p->writeBuffer(&path, sizeof(path), &handle);
         p->writeEmbeddedBuffer(nullptr, 0, &characters, handle, 0);
       },
       OK, Status::EX_NULL_POINTER},
      {"unknown code", 0x00001000, [&](Parcel* p) { p->writeInterfaceToken(kManager); },
       ::android::UNKNOWN_TRANSACTION, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    Parcel data, reply;
    row.write(&data);
    const status_t status = remote->transact(row.code, data, &reply);
    EXPECT_EQ(status, row.status);
    if (status == OK) {
      Status reply_status;
      ASSERT_EQ(readFromParcel(&reply_status, reply), OK);
      EXPECT_EQ(reply_status.exceptionCode(), row.exception);
    }
  }
  // Nothing reached the implementation, and the service still serves.
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(static_cast<int32_t>(manager->stopService(1)), 2001);
  EXPECT_EQ(Records().size(), 1u);
}

using hidl_testing::DeathRecorder;

TEST_F(ManagerTwoProcessTest, DeathLinksFireWhenEitherSideExits) {
  sp<IManagerService> manager = StartManager("default");
  ASSERT_NE(manager, nullptr);
  // A client process starts a service with its callback and exits: the callback's proxy in the
  // service tells of its death.
  const pid_t client = Run({"--client", "default", "42"});
  int status = 0;
  ASSERT_EQ(waitpid(client, &status, 0), client);
  // The client has been reaped, so the system may give its pid to another process; TearDown must
  // not signal it.
  children_.erase(std::remove(children_.begin(), children_.end(), client), children_.end());
  ASSERT_TRUE(WIFEXITED(status));
  // The client exits with 0 only after its start request succeeded and all three callbacks
  // arrived, so the service had its callback before the death.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The death notice reaches the service some time after the client's exit, hence the wait.
  EXPECT_TRUE(WaitForRecord("callbackDied 42"));

  // The service exits: the link on its proxy here fires.
  sp<DeathRecorder> recorder = new DeathRecorder;
  ASSERT_TRUE(static_cast<bool>(manager->linkToDeath(recorder, 77)));
  kill(service_pid_, SIGKILL);
  ASSERT_TRUE(recorder->WaitFor(1));
  EXPECT_THAT(recorder->Cookies(), ElementsAre(77u));
  // With the service gone the call fails in transport, and the failed result reads as 0.
  Return<int32_t> after = manager->stopService(1);
  EXPECT_FALSE(after.isOk());
  EXPECT_EQ(static_cast<int32_t>(after), 0);
}

}  // namespace
