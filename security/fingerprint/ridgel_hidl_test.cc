// The fingerprint service object in process: the HAL methods over the opened core with their checks
// and statuses, and the callback bridge over every core callback and code.
#include "security/fingerprint/ridgel_hidl.h"

#include <android/frameworks/stats/1.0/IStats.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "gmock/gmock.h"
#include "platform/uinput/simulated_uinput.h"
#include "security/fingerprint/client_recorder.h"
#include "security/fingerprint/ridgel_log.h"
#include "security/fingerprint/ridgel_test_env.h"

namespace {

using namespace ridgel_testing;
using ::android::sp;
using ::android::frameworks::stats::V1_0::HardwareFailed;
using ::android::frameworks::stats::V1_0::IStats;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_vec;
using ::android::hardware::Void;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using RequestStatus = V2_1::RequestStatus;
template <typename T>
using Return = ::android::hardware::Return<T>;

using Client21 = fingerprint_client::Recorder21;
using Client22 = fingerprint_client::Recorder22;

// Stands in for the statistics service. It checks the two fields that are the same in each
// expected report, the hardware type and location, and keeps the error code as a plain number so
// that a test row can list it.
struct Stats : public IStats {
  std::mutex mutex;
  std::vector<int32_t> codes;
  Return<void> reportHardwareFailed(const HardwareFailed& record) override {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(record.hardwareType, HardwareFailed::HardwareType::FINGERPRINT);
    EXPECT_EQ(record.hardwareLocation, 0);
    codes.push_back(static_cast<int32_t>(record.errorCode));
    return Void();
  }
};

// The lines logged since the last call under `tag`.
std::vector<std::string> HidlLines(const char* tag = "ridgel_hidl") {
  std::vector<std::string> lines;
  // Taking the log empties it whatever the tag, so lines under other tags are dropped here too. A
  // test that needs two tags from one step cannot get them with two calls.
  for (const auto& entry : base_testing::TakeAndroidLog()) {
    if (entry.tag == tag) lines.push_back(entry.text);
  }
  return lines;
}

// The statistics service, registered in this process once for every test.
Stats* RegisteredStats() {
  // The lambda runs on the first call only, and later tests get the same object. The strong count
  // is raised by hand because the local sp gives up its reference on return, while the raw pointer
  // stays in use. A failed registration aborts the process, as no report could be checked without
  // the service.
  static Stats* stats = [] {
    setenv("VENDOR_HIDL_RUN_DIR", (TestRoot() + "/hidl").c_str(), 1);
    std::filesystem::create_directories(TestRoot() + "/hidl");
    sp<Stats> s = new Stats;
    if (s->registerAsService("default") != ::android::OK) abort();
    s->incStrong(nullptr);  // lives as long as the registration
    return s.get();
  }();
  return stats;
}

// Each row fires one entry of the callback table in up to five situations: without a client, then
// with a 2.1 and a 2.2 client, each first working and then failing. init() is not called, so the
// events come straight from the test thread and no HAL core takes part.
TEST(RidgelHidlBridgeTest, EveryCoreCallbackReachesTheClientWithItsCodesReportAndLine) {
  base_testing::InstallAndroidLogCapture();
  Stats* stats = RegisteredStats();
  sp<ridgel_hidl> service = new ridgel_hidl;
  const ridgel_hal_callbacks* cb = service->callbacks();
  // The length passed with the token, 69, comes back as the last number of the client's
  // "onAuthenticated 5 10 69". The rejected row passes null and 0 and expects 0 there.
  const uint8_t token[69] = {1, 2, 3};
  struct Row {
    const char* event;
    std::function<void()> fire;
    std::string line;           // the debug line
    std::string v21, v22;       // what a 2.1 and a 2.2 client receive
    std::vector<int32_t> report;  // statistics error codes sent
  };
  // The bridge functions are static and reach the object through this context alone, so it has to
  // be the service itself.
  void* c = service.get();
  // Codes from 1000 up are split for the client. Acquired 1003 becomes code 6 with vendor 3 (1003
  // - 1000). Error 1001 becomes 8 with vendor 1, though its log line keeps the raw 1001. Errors
  // 1002, 1003 and 1004 all reach the client as a plain 1 with vendor 0 and differ only in the
  // statistics code: 0, 4 and 5. Lower codes such as 7 or 5 pass unchanged with vendor 0.
  const std::vector<Row> rows = {
      {"enrol result", [&] { cb->on_enroll_result(c, 5, 10, 2); }, "onEnrollResult(fid=5, gid=10, rem=2)",
       "onEnrollResult 5 10 2", "onEnrollResult 5 10 2", {}},
      {"acquired 7", [&] { cb->on_acquired(c, 7); }, "onAcquired(code=7, vendor=0)", "onAcquired 7 0",
       "onAcquired_2_2 7 0", {}},
      {"acquired vendor 1003", [&] { cb->on_acquired(c, 1003); }, "onAcquired(code=6, vendor=3)", "onAcquired 6 3",
       "onAcquired_2_2 6 3", {}},
      {"authenticated", [&] { cb->on_authenticated(c, 5, 10, token, 69); }, "onAuthenticated(fid=5, gid=10)",
       "onAuthenticated 5 10 69", "onAuthenticated 5 10 69", {}},
      {"rejected", [&] { cb->on_authenticated(c, 0, 10, nullptr, 0); }, "onAuthenticated(fid=0, gid=10)",
       "onAuthenticated 0 10 0", "onAuthenticated 0 10 0", {}},
      {"error 5", [&] { cb->on_error(c, 5); }, "onError(error=5, vendor=0)", "onError 5 0", "onError 5 0", {}},
      {"error 1000", [&] { cb->on_error(c, 1000); }, "onError(error=1000, vendor=0)", "onError 8 0", "onError 8 0", {}},
      {"error 1001", [&] { cb->on_error(c, 1001); }, "onError(error=1001, vendor=1)", "onError 8 1", "onError 8 1", {}},
      {"error 1002", [&] { cb->on_error(c, 1002); }, "onError(error=1, vendor=0)", "onError 1 0", "onError 1 0", {0}},
      {"error 1003", [&] { cb->on_error(c, 1003); }, "onError(error=1, vendor=0)", "onError 1 0", "onError 1 0", {4}},
      {"error 1004", [&] { cb->on_error(c, 1004); }, "onError(error=1, vendor=0)", "onError 1 0", "onError 1 0", {5}},
      {"removed", [&] { cb->on_removed(c, 5, 10, 0); }, "onRemoved(fid=5, gid=10, rem=0)", "onRemoved 5 10 0",
       "onRemoved 5 10 0", {}},
      {"enumerate", [&] { cb->on_enumerate(c, 5, 10, 1); }, "onEnumerate(fid=5, gid=10, rem=1)",
       "onEnumerate 5 10 1", "onEnumerate 5 10 1", {}},
  };
  sp<Client21> client21 = new Client21;
  sp<Client22> client22 = new Client22;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.event);
    // Before any client: the event is dropped with its line (the statistics report is still made).
    ASSERT_TRUE(service->setNotify(nullptr).isOk());
    stats->codes.clear();
    // The result is thrown away on purpose: the failure line looked for next must come from this
    // row's event and not from an earlier step.
    HidlLines();
    row.fire();
    EXPECT_THAT(HidlLines(), Contains("failed to invoke fingerprint callback"));
    EXPECT_EQ(stats->codes, row.report);
    for (bool v22 : {false, true}) {
      SCOPED_TRACE(v22 ? "2.2 client" : "2.1 client");
      stats->codes.clear();
      // The 2.2 recorder keeps its events in an inner 2.1 recorder, so both kinds of client are
      // read and made to fail through the same type.
      Client21& record = v22 ? client22->inner : *client21;
      // Registering a client replaces the null or older one, so no reset is needed between the two
      // passes. The answer must be the device id whichever version the client has.
      EXPECT_EQ(static_cast<uint64_t>(v22 ? service->setNotify(client22) : service->setNotify(client21)),
                service->device_id());
      row.fire();
      // ElementsAre demands exactly one event. A 2.2 client that received onAcquired as well as
      // onAcquired_2_2 would fail here.
      EXPECT_THAT(record.Take(), ElementsAre(v22 ? row.v22 : row.v21));
      EXPECT_THAT(HidlLines(), Contains(row.line));
      EXPECT_EQ(stats->codes, row.report);
      // A failing client only produces its line.
      record.fail = true;
      row.fire();
      record.fail = false;
      // Drops whatever the recorder noted during the failing call, so that the next row starts
      // with an empty list.
      record.Take();
      // The method name is the expected text up to its first space: "onAcquired_2_2 7 0" gives
      // "onAcquired_2_2". The log line uses the plain name for both versions, hence the mapping
      // back to "onAcquired".
      const std::string method = (v22 ? row.v22 : row.v21).substr(0, (v22 ? row.v22 : row.v21).find(' '));
      const std::string named = method == "onAcquired_2_2" ? "onAcquired" : method;
      EXPECT_THAT(HidlLines(), Contains("failed to invoke fingerprint " + named + " callback"));
    }
  }
}

// Runs the service over an opened HAL core, with a simulated uinput device and the scripted
// fingerprint application in place of the real ones. Each test gets a new service and an empty
// directory of its own.
class RidgelHidlTest : public RidgelTest {
 protected:
  // The statistics service, the uinput device and the application script must be in place before
  // init(), because opening the core may already use them.
  void SetUp() override {
    RidgelTest::SetUp();
    RegisteredStats();
    uinput_ = std::make_shared<platform::SimulatedUinput>();
    platform::RegisterDevice(platform::kUinputDevicePath, uinput_);
    // The script reads and sets the level through the fixture's sensor at the time of the call.
    // The lambdas hold a bare this, so they must not be called after the fixture is gone.
    App().Edit([this](FingerprintAppScript& s) {
      s.sensor_level = [this] { return sensor_->Level(); };
      s.set_sensor_level = [this](int level) { sensor_->SetLevel(level); };
    });
    // The directory is named after the running test and wiped first, so files left by an earlier
    // run cannot change the path checks.
    directory_ = TestRoot() + "/data/hidl/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
    service_ = new ridgel_hidl;
    ASSERT_EQ(service_->init(), 0);
    // Discards what opening the core logged, since the tests compare whole lists of lines.
    base_testing::TakeAndroidLog();
  }
  void TearDown() override {
    // Dropping the reference destroys the service, which closes the core. This has to come before
    // the count of live devices, and the device path may only be unregistered once nothing has it
    // open.
    service_ = nullptr;
    EXPECT_EQ(uinput_->LiveDevices(), 0);
    platform::UnregisterDevice(platform::kUinputDevicePath);
    RidgelTest::TearDown();
  }
  std::shared_ptr<platform::SimulatedUinput> uinput_;
  std::string directory_;
  sp<ridgel_hidl> service_;
};

// Runs the path checks first, then uses the group activated by the last row to test the other
// methods. Refusals must come back as a status at once, with no callback afterwards.
TEST_F(RidgelHidlTest, HalMethodsCheckTheirArgumentsAndAnswerTheCoresStatus) {
  std::filesystem::create_directories(directory_ + "/real");
  std::filesystem::create_directory_symlink(directory_ + "/real", directory_ + "/link");
  std::ofstream(directory_ + "/file") << "x";
  struct Row {
    const char* name;
    std::string path;
    RequestStatus status;
    std::string line;  // empty: no line of this object
  };
  // The second path is "/" plus 4095 characters, 4096 in all, the shortest length refused as too
  // long. The usable directory stands last so that group 10 is active for the calls after the
  // loop.
  const std::vector<Row> rows = {
      {"empty path", "", RequestStatus::SYS_EINVAL, "Bad path length: 0"},
      {"path of 4096", "/" + std::string(4095, 'p'), RequestStatus::SYS_EINVAL, "Bad path length: 4096"},
      {"relative path", "data/x", RequestStatus::SYS_EINVAL, "Store path is not a usable directory: data/x"},
      {"dot-dot component", directory_ + "/real/..", RequestStatus::SYS_EINVAL,
       "Store path is not a usable directory: " + directory_ + "/real/.."},
      {"symbolic link", directory_ + "/link", RequestStatus::SYS_EINVAL,
       "Store path is not a usable directory: " + directory_ + "/link"},
      {"a file", directory_ + "/file", RequestStatus::SYS_EINVAL,
       "Store path is not a usable directory: " + directory_ + "/file"},
      {"missing", directory_ + "/none", RequestStatus::SYS_EINVAL,
       "Store path is not a usable directory: " + directory_ + "/none"},
      {"the root", "/", RequestStatus::SYS_EINVAL, "Store path is not a usable directory: /"},
      {"the root twice", "//", RequestStatus::SYS_EINVAL, "Store path is not a usable directory: //"},
      {"a usable directory", directory_ + "/real", RequestStatus::SYS_OK, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(static_cast<RequestStatus>(service_->setActiveGroup(10, row.path)), row.status);
    const auto lines = HidlLines();
    if (row.line.empty()) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      EXPECT_THAT(lines, ElementsAre(row.line));
    }
  }
  EXPECT_EQ(service_->getAuthenticatorId(), App().Model().db.id);

  // A directory the process cannot write to is refused without a line (not testable as root).
  if (geteuid() != 0) {
    const std::string locked = directory_ + "/locked";
    std::filesystem::create_directories(locked);
    // Mode 0500 leaves the owner read and search rights, so the path is a proper directory and
    // only the check for writing can refuse it.
    chmod(locked.c_str(), 0500);
    EXPECT_EQ(static_cast<RequestStatus>(service_->setActiveGroup(10, locked)), RequestStatus::SYS_EINVAL);
    EXPECT_THAT(HidlLines(), IsEmpty());
  }

  hidl_array<uint8_t, V2_1::kEnrollTokenLength> hat = {};
  const uint64_t challenge = service_->preEnroll();
  const std::vector<uint8_t> bytes = U64(challenge);
  // The challenge belongs right after the token's first byte, the version. With the fresh one
  // filled in, a wrong challenge cannot be the reason for the refusal below.
  std::copy(bytes.begin(), bytes.end(), hat.data() + 1);
  // Enrolment to a group other than the active one is refused and nothing follows.
  sp<Client21> client = new Client21;
  ASSERT_TRUE(service_->setNotify(client).isOk());
  EXPECT_EQ(static_cast<RequestStatus>(service_->enroll(hat, 11, 60)), RequestStatus::SYS_EINVAL);
  EXPECT_EQ(static_cast<RequestStatus>(service_->remove(11, 0)), RequestStatus::SYS_EINVAL);
  EXPECT_EQ(static_cast<RequestStatus>(service_->authenticate(1, 11)), RequestStatus::SYS_EINVAL);
  // The absence of a callback cannot be waited for, so a late one gets 50 ms to show up before the
  // list is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THAT(client->Take(), IsEmpty());
  // Cancel and enumerate always answer 0; cancel reports through the callback.
  EXPECT_EQ(static_cast<RequestStatus>(service_->cancel()), RequestStatus::SYS_OK);
  EXPECT_EQ(static_cast<RequestStatus>(service_->enumerate()), RequestStatus::SYS_OK);
  EXPECT_EQ(static_cast<RequestStatus>(service_->postEnroll()), RequestStatus::SYS_OK);
  // The events may come from another thread, so this polls for about two seconds at most and stops
  // as soon as both are there.
  for (int i = 0; i < 2000 && client->Count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The cancel gives error 5. The enumeration of the empty group gives a single event with finger
  // 0 and nothing remaining. postEnroll adds no event.
  EXPECT_THAT(client->Take(), ElementsAre("onError 5 0", "onEnumerate 0 10 0"));
}

// The active group's store folder is deleted: every call treats the group as no longer active,
// whether it asks for the group itself or activates another path, until a group is activated again.
TEST_F(RidgelHidlTest, AStoreFolderThatDisappearsEndsTheGroupForEveryCall) {
  const std::string store = directory_ + "/store";
  std::filesystem::create_directories(store);
  sp<Client21> client = new Client21;
  ASSERT_TRUE(service_->setNotify(client).isOk());
  struct Call {
    const char* name;
    std::function<RequestStatus()> call;
  };
  const std::vector<Call> calls = {
      {"authenticate", [&] { return static_cast<RequestStatus>(service_->authenticate(1, 10)); }},
      {"remove", [&] { return static_cast<RequestStatus>(service_->remove(10, 0)); }},
      {"setActiveGroup to the gone folder",
       [&] { return static_cast<RequestStatus>(service_->setActiveGroup(10, store)); }},
  };
  // Each call in turn is the first to meet the missing folder, because any of them must be able to
  // end the group. The folder is made and activated anew each round, as the round before left no
  // active group.
  for (const Call& first : calls) {
    SCOPED_TRACE(first.name);
    std::filesystem::create_directories(store);
    ASSERT_EQ(static_cast<RequestStatus>(service_->setActiveGroup(10, store)), RequestStatus::SYS_OK);
    // A non-zero id here shows that the 0 expected further down comes from the loss of the folder.
    EXPECT_NE(service_->getAuthenticatorId(), 0u);
    ASSERT_TRUE(service_->cancel().isOk());
    std::filesystem::remove_all(store);
    EXPECT_EQ(first.call(), RequestStatus::SYS_EINVAL);
    // Whatever noticed it first, the group is gone for all of them.
    EXPECT_EQ(static_cast<RequestStatus>(service_->authenticate(1, 10)), RequestStatus::SYS_EINVAL);
    EXPECT_EQ(static_cast<RequestStatus>(service_->remove(10, 0)), RequestStatus::SYS_EINVAL);
    EXPECT_EQ(service_->getAuthenticatorId(), 0u);
    EXPECT_THAT(HidlLines(RIDGEL_HAL_TAG),
                Contains("The store folder " + store + " of group 10 is gone; no group is active"));
    // Lets the callback of the cancel and any late event arrive, so that they are discarded here
    // and do not turn up in the enumeration check after the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client->Take();
  }
  // Enumeration lists no templates of a gone group.
  EXPECT_EQ(static_cast<RequestStatus>(service_->enumerate()), RequestStatus::SYS_OK);
  for (int i = 0; i < 2000 && client->Count() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The closing event still names group 10, although that group is no longer active.
  EXPECT_THAT(client->Take(), ElementsAre("onEnumerate 0 10 0"));
  // A new folder activates the group again.
  std::filesystem::create_directories(store);
  EXPECT_EQ(static_cast<RequestStatus>(service_->setActiveGroup(10, store)), RequestStatus::SYS_OK);
  EXPECT_EQ(service_->getAuthenticatorId(), App().Model().db.id);
  EXPECT_EQ(static_cast<RequestStatus>(service_->authenticate(1, 10)), RequestStatus::SYS_OK);
  // Ends the authentication just started, so that it is not left running into TearDown.
  ASSERT_TRUE(service_->cancel().isOk());
}

}  // namespace
