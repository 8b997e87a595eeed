/*
 * Runs the transport and command layer against a simulated secure world, ION driver and sensor,
 * and checks return codes, exact log lines and the commands the application recorded. Script sets
 * how the simulated application answers and stays in force until edited again, while AddFault
 * makes individual QSEECom calls fail. Taking the Android log also empties it, so each log
 * expectation covers the lines since the previous take. Tests that replace the ION device register
 * ion_ again before they end.
 */
#include "security/fingerprint/ridgel_tac.h"

#include <android/log.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/device_files.h"
#include "platform/fingerprint_sensor/simulated_fingerprint_sensor.h"
#include "platform/ion/simulated_ion.h"
#include "platform/path_root.h"
#include "platform/properties/properties.h"
#include "platform/trusted_app/qseecom.h"
#include "platform/trusted_app/secure_world.h"
#include "platform/trusted_app/simulated_fingerprint.h"
#include "security/fingerprint/ridgel_test_env.h"

namespace {

using base_testing::AndroidLogEntry;
using platform::trusted_app::Fault;
using platform::trusted_app::FingerprintAppScript;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using ridgel_testing::E;
using ridgel_testing::sigint_count;
using ridgel_testing::TestRoot;

// The path root is set before anything in the program reads it.
[[maybe_unused]] const bool root_set = !TestRoot().empty();

// A fault of `app` that applies once.
Fault OnceFault(Fault::Kind kind, const std::string& app, int32_t result, int32_t error = EIO,
                std::vector<uint8_t> answer = {}) {
  Fault fault;
  fault.kind = kind;
  fault.app = app;
  fault.result = result;
  fault.error = error;
  // One use, so the next call of the same kind behaves normally and a test can go on after the
  // failure.
  fault.times = 1;
  fault.answer = std::move(answer);
  return fault;
}

// The lines of the dump that follows a negative response, with the default script.
std::vector<AndroidLogEntry> DefaultDumpLines() {
  // In dump order: build information first, then diagnostics. The default script's application log
  // adds no line; tests that set ta_log append the "ta:" lines themselves.
  return {E("ridgelbuildinfo : ridgel fingerprint TA"), E("ridgelbuildtype : RELEASE"),
          E("dead_pixels: 0"),  E("use_afd: TRUE"),  E("afd_broken: FALSE"),  E("afd_zone0: 0"),
          E("afd_zone1: 0"),    E("afd_zone2: 0"),   E("afd_zone3: 0")};
}

// Takes `a` by value because it is extended and returned.
std::vector<AndroidLogEntry> Concat(std::vector<AndroidLogEntry> a, const std::vector<AndroidLogEntry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Script works before or after Open. Tests that go through tee_ call Open first, since it creates
// the handle.
class RidgelTacTest : public ridgel_testing::RidgelWorldTest {
 protected:
  void Script(const std::function<void(FingerprintAppScript&)>& edit) { world_->FingerprintApp()->Edit(edit); }
  void Open() {
    // A failed ASSERT leaves Open but not the calling test, as it does in any helper function.
    tee_ = ridgel_tee_init();
    ASSERT_NE(tee_, nullptr);
    // Drops whatever start-up logged, so that the test's first log expectation begins empty.
    base_testing::TakeAndroidLog();
  }
  // Sends (group, command) in the persistent buffer through the transfer with dump.
  int SendPersistent(uint32_t group, uint32_t command) {
    // Rewrites just the header; the payload left by the previous command stays in the buffer.
    ridgel_set_header(tee_->persistent, group, command);
    return ridgel_tac_transfer(tee_->tac, tee_->persistent);
  }
};

TEST(RidgelErrorStrTest, WholeTableAndUnknownCodes) {
  const char* const expected[] = {
      "RIDGEL_ERROR_INPUT",     "RIDGEL_ERROR_TIMEDOUT",        "RIDGEL_ERROR_ALLOC",
      "RIDGEL_ERROR_COMM",      "RIDGEL_ERROR_NOSPACE",         "RIDGEL_ERROR_IO",
      "RIDGEL_ERROR_CANCELLED", "RIDGEL_ERROR_NOENTITY",        "RIDGEL_ERROR_HARDWARE",
      "RIDGEL_ERROR_CONFIG",    "RIDGEL_ERROR_NOT_INITIALIZED", "RIDGEL_ERROR_RESET_HARDWARE",
      "RIDGEL_ERROR_PN",        "UNKNOWN ERROR",                "UNKNOWN ERROR",
      "RIDGEL_ERROR_CRYPTO",    "RIDGEL_ERROR_DB",              "RIDGEL_ERROR_TEMPLATE_CORRUPTED",
  };
  // Walks -201 to -218. The two unknown entries inside the table are checked as well, because a
  // shift there would give every later code the wrong text.
  for (int i = 0; i < 18; ++i) EXPECT_STREQ(ridgel_error_str(-201 - i), expected[i]) << -201 - i;
  // -200 and -219 lie directly outside the table on either side; the two extremes would index far
  // outside it without the range check.
  for (int code : {0, 1, -1, -200, -219, 262, -2147483647 - 1, 2147483647}) {
    EXPECT_STREQ(ridgel_error_str(code), "UNKNOWN ERROR") << code;
  }
}

TEST_F(RidgelTacTest, SharedBuffersArePageMultiplesOnTheApplicationsHeap) {
  struct Case {
    size_t size;
    uint32_t length;
  };
  // Sizes around the page edge: 4096 stays one page while 4097 needs a second. 88 is the
  // persistent buffer and 4112 the log buffer.
  for (const Case& c : {Case{1, 4096}, Case{88, 4096}, Case{4096, 4096}, Case{4097, 8192}, Case{4112, 8192}}) {
    ridgel_tac_shared* shared = ridgel_tac_alloc_shared(c.size);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->len, c.length);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(shared->addr) % 4096, 0u);
    platform::IonBufferInfo info;
    // Asks the simulated driver about the descriptor, so size and heap are checked as the driver
    // received them and not as `shared` reports them.
    ASSERT_TRUE(platform::GetSimulatedIonBufferInfo(shared->ifd_data_fd, &info));
    EXPECT_EQ(info.size, c.length);
    EXPECT_EQ(info.heap_id, kQseecomHeap);
    shared->addr[c.length - 1] = 1;  // the whole length is mapped
    ridgel_tac_free_shared(shared);
  }
  // Every handle went back to the driver, which shows that ridgel_tac_free_shared issues the free
  // ioctl.
  EXPECT_EQ(ion_->HandleCount(), 0);
  EXPECT_THAT(base_testing::TakeAndroidLog(), IsEmpty());
}

TEST_F(RidgelTacTest, SharedBufferFailuresReleaseWhatWasObtained) {
  // A driver without the application's heap.
  auto plain = std::make_shared<platform::SimulatedIon>();
  platform::RegisterDevice(platform::kIonDevicePath, plain);
  // Opening the device works and the allocation is what fails: -19 is -ENODEV, returned by the
  // driver.
  EXPECT_EQ(ridgel_tac_alloc_shared(88), nullptr);
  EXPECT_THAT(base_testing::TakeAndroidLog(),
              ElementsAre(E("ridgel_tac_alloc_shared IOC_ALLOC failed with error -19, len=4096")));
  // 0 rounds to 0 and is refused with -22 (-EINVAL) before the driver is asked.
  EXPECT_EQ(ridgel_tac_alloc_shared(0), nullptr);
  EXPECT_THAT(base_testing::TakeAndroidLog(),
              ElementsAre(E("ridgel_tac_alloc_shared IOC_ALLOC failed with error -22, len=0")));
  // 4294967295 rounds up to 4294967296, one more than a u32 can hold, so this too is refused
  // before the ioctl.
  EXPECT_EQ(ridgel_tac_alloc_shared(size_t{UINT32_MAX}), nullptr);
  EXPECT_THAT(base_testing::TakeAndroidLog(),
              ElementsAre(E("ridgel_tac_alloc_shared IOC_ALLOC failed with error -22, len=4294967296")));
  EXPECT_EQ(plain->HandleCount(), 0);
  // No driver at all.
  platform::UnregisterDevice(platform::kIonDevicePath);
  // Checked only on hosts without a real ION node; with one, the open could succeed and the
  // expected -2 (-ENOENT) would not appear.
  if (access("/dev/ion", F_OK) != 0) {
    EXPECT_EQ(ridgel_tac_alloc_shared(88), nullptr);
    EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAre(E("ridgel_tac_alloc_shared open failed with error -2")));
  }
  platform::RegisterDevice(platform::kIonDevicePath, ion_);
}

TEST_F(RidgelTacTest, TransferCarriesTheLengthAndThePatchedAddress) {
  Open();
  // Group 12, command 2 is the diagnostics request, which the default script answers with 0.
  EXPECT_EQ(SendPersistent(12, 2), 0);
  EXPECT_EQ(ridgel_response(tee_->persistent), 0);
  const auto record = world_->FingerprintApp()->Record();
  ASSERT_FALSE(record.commands.empty());
  EXPECT_EQ(record.commands.back(), std::make_pair(12u, 2u));
  EXPECT_EQ(record.buffer_lengths.back(), 4096u);  // 88 bytes asked, one page carried
  // The command area keeps the last request after the call, so the two words the transport and
  // QSEECom wrote can be read back.
  const uint8_t* request = tee_->tac->qsee_handle->ion_sbuffer;
  EXPECT_EQ(ridgel_read_u32(request), 4096u);
  EXPECT_NE(ridgel_read_u32(request + 4), 0u);  // the physical address QSEECom patched in
  // The application wrote its answer into the very buffer mapped here.
  EXPECT_EQ(tee_->persistent->addr[16], 1);  // use_afd of the diagnostics
  EXPECT_THAT(base_testing::TakeAndroidLog(), IsEmpty());

  // The response field is cleared before every transfer.
  ridgel_write_u32(tee_->persistent->addr + 8, 0xdeadbeef);
  // Sends the same header again. The planted 0xdeadbeef is negative as an i32, so it would read as
  // an error if it survived.
  EXPECT_EQ(ridgel_tac_transfer_platform(tee_->tac, tee_->persistent), 0);
  EXPECT_EQ(ridgel_response(tee_->persistent), 0);
}

TEST_F(RidgelTacTest, NegativeResponseIsLoggedThenDumped) {
  Script([](FingerprintAppScript& s) {
    // -215 is one of the codes without a name, hence "UNKNOWN ERROR" in the log; as 32 bits it is
    // 0xffffff29.
    s.responses[{10, 1}] = -215;
    s.ta_log = "first line\nsecond line\n";
  });
  Open();
  // The transfer itself succeeded, so the result is 0 and the error shows in the response alone.
  EXPECT_EQ(SendPersistent(10, 1), 0);
  // Still the first command's answer: the three dump commands ran in buffers of their own.
  EXPECT_EQ(ridgel_response(tee_->persistent), -215);
  // The response line comes first because the transfer logs it before the dump begins.
  EXPECT_EQ(base_testing::TakeAndroidLog(),
            Concat(Concat({E("TA returned error response 0xffffff29 UNKNOWN ERROR")}, DefaultDumpLines()),
                   {E("ta:first line"), E("ta:second line")}));
  const auto commands = world_->FingerprintApp()->Record().commands;
  using Command = std::pair<uint32_t, uint32_t>;
  // The last four commands are the failed one and a single round of the dump: build information,
  // diagnostics, log.
  const std::vector<Command> last(commands.end() - 4, commands.end());
  const std::vector<Command> expected = {{10, 1}, {9, 2}, {12, 2}, {12, 0}};
  EXPECT_EQ(last, expected);
  // A negative response without dump only logs the response.
  EXPECT_EQ(ridgel_tac_transfer_platform(tee_->tac, tee_->persistent), 0);
  EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAre(E("TA returned error response 0xffffff29 UNKNOWN ERROR")));
  // A positive status is the caller's to interpret.
  Script([](FingerprintAppScript& s) { s.responses[{10, 1}] = 262; });
  EXPECT_EQ(SendPersistent(10, 1), 0);
  EXPECT_EQ(ridgel_response(tee_->persistent), 262);
  EXPECT_THAT(base_testing::TakeAndroidLog(), IsEmpty());
}

TEST_F(RidgelTacTest, LinkFailuresGiveCommAndAFailedCallRaisesSigint) {
  Open();
  // Makes QSEECom's send fail once, which is the case that raises SIGINT.
  world_->AddFault(OnceFault(Fault::kSendFails, platform::trusted_app::kFingerprintAppName, -1));
  EXPECT_EQ(SendPersistent(12, 2), -204);
  EXPECT_EQ(sigint_count, 1);
  // One line and no dump: the response field was cleared before the call, so it holds no negative
  // answer.
  EXPECT_THAT(base_testing::TakeAndroidLog(),
              ElementsAre(E("ridgel_tac_transfer_platform send_cmd failed QSEE status:UNKNOWN ERROR(-1)")));

  // Here the call succeeds but the status word in the command area is 7. It counts as a link
  // failure although it is positive.
  Script([](FingerprintAppScript& s) { s.transport_status = 7; });
  EXPECT_EQ(SendPersistent(12, 2), -204);
  EXPECT_EQ(sigint_count, 1);  // the application answered: no restart
  EXPECT_THAT(base_testing::TakeAndroidLog(),
              ElementsAre(E("ridgel_tac_transfer_platform send_cmd failed response:UNKNOWN ERROR(7)")));
}

TEST_F(RidgelTacTest, OpenAndReleaseFailures) {
  {
    // The application cannot be loaded, so ridgel_tac_open closes its descriptor and
    // ridgel_tee_init passes the null on.
    world_->AddFault(OnceFault(Fault::kStartFails, platform::trusted_app::kFingerprintAppName, -1, ENOENT));
    EXPECT_EQ(ridgel_tee_init(), nullptr);
    EXPECT_THAT(base_testing::TakeAndroidLog(),
                ElementsAre(E("ridgel_tac_open start_app failed: -1, app path: /vendor/firmware, app name: "
                              "ridgeltzappfingerprint")));
  }
  {
    auto plain = std::make_shared<platform::SimulatedIon>();  // the persistent buffer fails
    platform::RegisterDevice(platform::kIonDevicePath, plain);
    EXPECT_EQ(ridgel_tee_init(), nullptr);
    EXPECT_EQ(world_->SessionCount(), 0);  // the application was unloaded again
    platform::RegisterDevice(platform::kIonDevicePath, ion_);
    // The allocation's log line is covered by the buffer failure test, so it is dropped here.
    base_testing::TakeAndroidLog();
  }
  {
    sensor_->SetModalias("platform:other\n");
    // Without a matching modalias the open stops before it touches QSEECom, and it does so
    // silently.
    EXPECT_EQ(ridgel_tac_open(), nullptr);
    EXPECT_EQ(world_->SessionCount(), 0);
    EXPECT_THAT(base_testing::TakeAndroidLog(), IsEmpty());
    // Restored because the Open below needs a sensor that matches.
    sensor_->SetModalias(platform::kFingerprintModalias);
  }
  Open();
  world_->AddFault(OnceFault(Fault::kShutdownFails, platform::trusted_app::kFingerprintAppName, -1, 0));
  ridgel_tee_release(tee_);
  // The handle was freed although the shutdown failed, so the pointer is cleared to keep it from
  // being used or released again.
  tee_ = nullptr;
  EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAre(E("ridgel_tac_release shutdown_app failed: -1")));
}

TEST_F(RidgelTacTest, BuildVersionCheck) {
  const std::string expected = kRidgelExpectedTaVersion;
  // The cases below rely on both facts: the version fits its 40-byte field, and the simulated
  // application reports the expected one by default.
  ASSERT_EQ(expected.size(), 32u);
  ASSERT_EQ(expected, platform::trusted_app::kSimulatedFingerprintVersion);
  const std::string debug_line = "You must not use fingerprint TA debug build in a release phone";
  const std::string release_line = "You must use fingerprint TA release build in a release phone";
  const std::string engineering_line = "You must not use fingerprint ENGINEERING in a release phone";
  struct Case {
    const char* build;  // ro.build.type; null: unset (a user build)
    std::string ta_build_type;
    std::string version;
    int result;
    std::vector<AndroidLogEntry> lines;
  };
  // The cases pair the phone's build with the application's. "DEBUG ENGINEERING" on a user build
  // logs two lines, as the engineering check stands apart from the debug and release pair. On
  // "userdebug" or "eng" the build type is ignored and the version alone decides. In the last case
  // "RELEASE" starts right behind the 152-byte field and must not be found.
  const Case cases[] = {
      {nullptr, "RELEASE", expected, 0, {}},
      {"user", "TA RELEASE build", expected, 0, {}},
      {"user", "DEBUG", expected, -210, {E(debug_line)}},
      {"user", "RELEASE DEBUG", expected, -210, {E(debug_line)}},
      {"user", "DEVELOPMENT", expected, -210, {E(release_line)}},
      {"user", "", expected, -210, {E(release_line)}},
      {"user", "RELEASE ENGINEERING", expected, -210, {E(engineering_line)}},
      {"user", "DEBUG ENGINEERING", expected, -210, {E(debug_line), E(engineering_line)}},
      {"user", "ENGINEERING", expected, -210, {E(release_line), E(engineering_line)}},
      {nullptr, "DEBUG", expected, -210, {E(debug_line)}},
      {"userdebug", "DEBUG ENGINEERING", expected, 0, {}},
      {"eng", "", expected, 0, {}},
      {"User", "DEBUG", expected, 0, {}},  // only exactly "user" is a release phone
      {"userdebug", "DEBUG", "0123456789abcdef0123456789abcdef", -210,
       {E("TA Version mismatch, expected " + expected + ", got 0123456789abcdef0123456789abcdef")}},
      {"user", "DEBUG", "", -210,
       {E("TA Version mismatch, expected " + expected + ", got "), E(debug_line)}},
      // A version field filled to its end is read within its 40 bytes.
      {"user", "RELEASE", std::string(60, 'f'), -210,
       {E("TA Version mismatch, expected " + expected + ", got " + std::string(40, 'f'))}},
      // A build-type field filled to its end: the text stops at the field's end.
      {"user", std::string(152, 'x') + "RELEASE", expected, -210, {E(release_line)}},
  };
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.build ? c.build : "(unset)") + " / " + c.ta_build_type);
    // Properties live under the test root; removing them makes the property unset again, so a
    // value from the previous case cannot carry over into a null one.
    std::filesystem::remove_all(TestRoot() + "/properties");
    if (c.build != nullptr) {
      ASSERT_EQ(property_set("ro.build.type", c.build), 0);
    }
    // Both fields are set in each case, so nothing is left over from the case before.
    Script([&](FingerprintAppScript& s) {
      s.build_type = c.ta_build_type;
      s.version = c.version;
    });
    EXPECT_EQ(ridgel_tee_check_build_version(tee_, expected.c_str()), c.result);
    // Compares the whole list in order, so an extra line fails the case as much as a missing one.
    EXPECT_EQ(base_testing::TakeAndroidLog(), c.lines);
  }
}

TEST_F(RidgelTacTest, BuildVersionFetchFailures) {
  Open();
  // A positive response is handed back unchanged, and it causes no dump.
  Script([](FingerprintAppScript& s) { s.responses[{12, 1}] = 262; });
  EXPECT_EQ(ridgel_tee_check_build_version(tee_, kRidgelExpectedTaVersion), 262);
  EXPECT_THAT(base_testing::TakeAndroidLog(),
              ElementsAre(E("ridgel_tee_check_build_version, failed getting build info UNKNOWN ERROR(262).")));

  // The dump lines stand between the two messages because the transfer finishes the dump before
  // the version check sees the response.
  Script([](FingerprintAppScript& s) { s.responses[{12, 1}] = -209; });
  EXPECT_EQ(ridgel_tee_check_build_version(tee_, kRidgelExpectedTaVersion), -209);
  EXPECT_EQ(base_testing::TakeAndroidLog(),
            Concat(Concat({E("TA returned error response 0xffffff2f RIDGEL_ERROR_HARDWARE")}, DefaultDumpLines()),
                   {E("ridgel_tee_check_build_version, failed getting build info RIDGEL_ERROR_HARDWARE(-209).")}));

  // A failed link is reported by the transfer and again by its caller, which returns -204 without
  // reading the buffer's fields.
  Script([](FingerprintAppScript& s) { s.transport_status = 1; });
  EXPECT_EQ(ridgel_tee_check_build_version(tee_, kRidgelExpectedTaVersion), -204);
  EXPECT_THAT(base_testing::TakeAndroidLog(),
              ElementsAre(E("ridgel_tac_transfer_platform send_cmd failed response:UNKNOWN ERROR(1)"),
                          E("ridgel_tee_check_build_version, ridgel_tac_transfer failed RIDGEL_ERROR_COMM(-204).")));
}

TEST_F(RidgelTacTest, HardwareAuthKeyIsMovedFromTheKeymasterIntoTheApplication) {
  Open();
  EXPECT_EQ(ridgel_tee_init_hw_auth(tee_), 0);
  const auto record = world_->FingerprintApp()->Record();
  // The key must arrive byte for byte as the keymaster holds it.
  EXPECT_EQ(record.installed_key, world_->AuthTokenKey());
  EXPECT_EQ(record.commands.back(), std::make_pair(3u, 5u));
  // The one session left is the fingerprint application's.
  EXPECT_EQ(world_->SessionCount(), 1);  // the keymaster was shut down again
  EXPECT_THAT(base_testing::TakeAndroidLog(), IsEmpty());

  // The application refusing the key: its response, after the dump.
  Script([](FingerprintAppScript& s) { s.responses[{3, 5}] = -216; });
  EXPECT_EQ(ridgel_tee_init_hw_auth(tee_), -216);
  auto lines = base_testing::TakeAndroidLog();
  ASSERT_FALSE(lines.empty());
  // Checks the first line only; the dump that follows is covered by the negative response test.
  EXPECT_EQ(lines.front(), E("TA returned error response 0xffffff28 RIDGEL_ERROR_CRYPTO"));
}

TEST_F(RidgelTacTest, HardwareAuthKeyFetchFailures) {
  const std::string km = platform::trusted_app::kKeymasterName;
  // Builds a full 960-byte keymaster response: status, key offset and key length, with 0x5a
  // everywhere else, so a key cut from it is easy to recognise.
  auto answer = [](uint32_t status, uint32_t offset, uint32_t length) {
    std::vector<uint8_t> bytes(960, 0x5a);
    ridgel_write_u32(bytes.data(), status);
    ridgel_write_u32(bytes.data() + 4, offset);
    ridgel_write_u32(bytes.data() + 8, length);
    return bytes;
  };
  struct Case {
    const char* name;
    Fault fault;
    int result;
    std::string line;
  };
  // Aims the fault at the keymaster and leaves the fingerprint application working, so any failure
  // comes from the fetch.
  auto make = [&](Fault::Kind kind, int32_t result, std::vector<uint8_t> bytes = {}) {
    return OnceFault(kind, km, result, EIO, std::move(bytes));
  };
  const std::string name = "qsee_km_get_encapsulated_key";
  // The bounds are tested just past the edge: offset 961 lies beyond the 960 bytes, and 12 + 949 =
  // 961 ends one byte too far. In "wrapping", offset and length add up to 16 in 32 bits, so a
  // check that added them would accept the key. A length of 0 is refused even though it lies
  // inside.
  const Case cases[] = {
      {"start fails", make(Fault::kStartFails, -1), -1, name + " start_app failed -1"},
      {"send fails", make(Fault::kSendFails, -1), -1, name + " failed to send key auth token key command: -1"},
      {"status", make(Fault::kAnswer, 0, answer(static_cast<uint32_t>(-5), 12, 32)), -210,
       name + " KEYMASTER_GET_AUTH_TOKEN_KEY returned status=-5"},
      {"offset outside", make(Fault::kAnswer, 0, answer(0, 961, 1)), -210,
       name + " KEYMASTER_GET_AUTH_TOKEN_KEY returned a key outside the response (offset 961, length 1)"},
      {"length outside", make(Fault::kAnswer, 0, answer(0, 12, 949)), -210,
       name + " KEYMASTER_GET_AUTH_TOKEN_KEY returned a key outside the response (offset 12, length 949)"},
      {"wrapping", make(Fault::kAnswer, 0, answer(0, 0xfffffff0u, 0x20)), -210,
       name + " KEYMASTER_GET_AUTH_TOKEN_KEY returned a key outside the response (offset 4294967280, length 32)"},
      {"empty key", make(Fault::kAnswer, 0, answer(0, 12, 0)), -210,
       name + " KEYMASTER_GET_AUTH_TOKEN_KEY returned a key outside the response (offset 12, length 0)"},
  };
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_->AddFault(c.fault);
    EXPECT_EQ(ridgel_tee_init_hw_auth(tee_), c.result);
    // A single line for each case: the failed fetch returns before any command goes to the
    // fingerprint application, so no dump follows.
    EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAre(E(c.line)));
    // The keymaster's session is closed on the failure paths as well.
    EXPECT_EQ(world_->SessionCount(), 1);
    // Keeps a fault that was not used up from reaching the next case.
    world_->ClearFaults();
  }
  EXPECT_TRUE(world_->FingerprintApp()->Record().installed_key.empty());
  // The last byte of the answer can be the key's.
  world_->AddFault(make(Fault::kAnswer, 0, answer(0, 959, 1)));
  // 959 + 1 = 960 ends exactly at the edge of the response, so this key is accepted.
  EXPECT_EQ(ridgel_tee_init_hw_auth(tee_), 0);
  EXPECT_EQ(world_->FingerprintApp()->Record().installed_key, std::vector<uint8_t>{0x5a});
}

TEST_F(RidgelTacTest, BuildInformationPrint) {
  Open();
  struct Case {
    std::string text;
    bool terminated;
    std::vector<AndroidLogEntry> lines;
  };
  // The buffer holds 1024 bytes of text, the last of which becomes the terminator, so at most 1023
  // characters remain. In the final case the newline is text byte 1023, which is buffer byte 1039:
  // it is overwritten, and no build type line follows.
  const Case cases[] = {
      {"v1.2\nRELEASE", true, {E("ridgelbuildinfo : v1.2"), E("ridgelbuildtype : RELEASE")}},
      {"v1.2 without type", true, {E("ridgelbuildinfo : v1.2 without type")}},
      {"a\nb\nc", true, {E("ridgelbuildinfo : a"), E("ridgelbuildtype : b\nc")}},
      {"", true, {E("ridgelbuildinfo : ")}},
      // No terminator anywhere: the text ends with its buffer (the log keeps 1023 characters of a line).
      {std::string(1100, 'x'), false, {E(("ridgelbuildinfo : " + std::string(1023, 'x')).substr(0, 1023))}},
      // The buffer's last byte is a newline: it gives way to the terminator, so one line only.
      {std::string(1023, 'y') + "\nz", false, {E(("ridgelbuildinfo : " + std::string(1023, 'y')).substr(0, 1023))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    // terminate_build_info set to false makes the application leave out the terminator, so the end
    // of the text depends on the print itself.
    Script([&](FingerprintAppScript& s) {
      s.build_info = c.text;
      s.terminate_build_info = c.terminated;
    });
    EXPECT_EQ(ridgel_tee_print_build_info(tee_), 0);
    EXPECT_EQ(base_testing::TakeAndroidLog(), c.lines);
  }
  // The print uses the transfer without dump, so a negative answer gives the transport's line and
  // the print's own line and nothing more.
  Script([](FingerprintAppScript& s) { s.responses[{9, 2}] = -217; });
  EXPECT_EQ(ridgel_tee_print_build_info(tee_), -217);
  EXPECT_THAT(base_testing::TakeAndroidLog(),
              ElementsAre(E("TA returned error response 0xffffff27 RIDGEL_ERROR_DB"),
                          E("ridgel_tac_print_build_info, get_build_info ta cmd failed RIDGEL_ERROR_DB(-217).")));
}

TEST_F(RidgelTacTest, DiagnosticsPrint) {
  Open();
  // Values chosen to show the conversions: 3 prints as TRUE because any non-zero flag counts, and
  // zone 255 prints as 255 because the bytes are unsigned.
  Script([](FingerprintAppScript& s) {
    s.dead_pixels = 17;
    s.use_afd = 0;
    s.afd_broken = 3;
    s.afd_zones[0] = 1;
    s.afd_zones[1] = 255;
    s.afd_zones[2] = 0;
    s.afd_zones[3] = 42;
  });
  EXPECT_EQ(ridgel_tee_print_diagnostic_info(tee_), 0);
  EXPECT_THAT(base_testing::TakeAndroidLog(),
              ElementsAre(E("dead_pixels: 17"), E("use_afd: FALSE"), E("afd_broken: TRUE"), E("afd_zone0: 1"),
                          E("afd_zone1: 255"), E("afd_zone2: 0"), E("afd_zone3: 42")));
  // A positive response also suppresses the values: the print logs the code and returns it.
  Script([](FingerprintAppScript& s) { s.responses[{12, 2}] = 5; });
  EXPECT_EQ(ridgel_tee_print_diagnostic_info(tee_), 5);
  EXPECT_THAT(base_testing::TakeAndroidLog(),
              ElementsAre(E("ridgel_tac_print_diagnostic_info, failed getting diagnostics info UNKNOWN ERROR(5).")));
}

TEST_F(RidgelTacTest, ApplicationLogAtUnderAndOverCapacity) {
  Open();
  // 4096 bytes of lines: 256 lines of 15 characters and a newline.
  std::string full;
  std::vector<AndroidLogEntry> full_lines;
  for (int i = 0; i < 256; ++i) {
    char line[32];
    // "ta line " and a number padded to 7 places make 15 characters, so with the newline each line
    // takes 16 bytes and 256 of them fill 4096.
    snprintf(line, sizeof(line), "ta line %7d\n", i);
    full += line;
    // The newline is left out of the expected entry, as splitting the log removes it.
    full_lines.push_back(E(std::string("ta:") + std::string(line, 15)));
  }
  ASSERT_EQ(full.size(), 4096u);
  Script([&](FingerprintAppScript& s) { s.ta_log = full; });
  // A log at full capacity leaves no spare byte in the text itself; the last line comes out whole
  // because the destination has one byte more.
  EXPECT_EQ(ridgel_tee_log_ta_log(tee_), 0);
  EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAreArray(full_lines));

  // The blank line between the two yields no entry.
  Script([](FingerprintAppScript& s) { s.ta_log = "one\n\ntwo"; });
  EXPECT_EQ(ridgel_tee_log_ta_log(tee_), 0);
  EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAre(E("ta:one"), E("ta:two")));

  // Fetch into a caller's smaller room.
  char small[8];
  uint32_t length = sizeof(small);
  Script([](FingerprintAppScript& s) { s.ta_log = "12345678"; });
  // Eight bytes into room for eight: a log that fits exactly is accepted. No terminator is added,
  // so the comparison below states the length.
  EXPECT_EQ(ridgel_tac_fetch_ta_log(tee_->tac, small, &length), 0);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(std::string(small, 8), "12345678");
  Script([](FingerprintAppScript& s) { s.ta_log = "123456789"; });
  // `length` is still 8 from the call before, so the ninth byte is one too many.
  EXPECT_EQ(ridgel_tac_fetch_ta_log(tee_->tac, small, &length), -201);
  EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAre(E("Not enough room in log buffer")));
  // A caller with no room at all: an empty log fits, any other does not.
  length = 0;
  Script([](FingerprintAppScript& s) { s.ta_log = ""; });
  // With a length of 0 nothing is copied, which is why a null destination is allowed here.
  EXPECT_EQ(ridgel_tac_fetch_ta_log(tee_->tac, nullptr, &length), 0);
  EXPECT_EQ(length, 0u);
  Script([](FingerprintAppScript& s) { s.ta_log = "x"; });
  EXPECT_EQ(ridgel_tac_fetch_ta_log(tee_->tac, nullptr, &length), -201);
  EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAre(E("Not enough room in log buffer")));
  length = sizeof(small);

  // Lengths the application reports beyond its buffer.
  for (uint32_t reported : {4097u, 4112u, 0xffffffffu}) {
    // log_length replaces the length the application reports without changing the text it sends.
    Script([&](FingerprintAppScript& s) { s.log_length = reported; });
    EXPECT_EQ(ridgel_tee_log_ta_log(tee_), -201);
    EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAre(E("Not enough room in log buffer")));
    // Larger than 4097 and 4112, so for those two the refusal comes from the buffer's own limit of
    // 4096 and not from the caller's room.
    std::vector<char> big(8192);
    length = static_cast<uint32_t>(big.size());
    EXPECT_EQ(ridgel_tac_fetch_ta_log(tee_->tac, big.data(), &length), -201);
    EXPECT_THAT(base_testing::TakeAndroidLog(), ElementsAre(E("Not enough room in log buffer")));
  }

  // The response is checked before the length, so the oversized log_length still in the script
  // plays no part here.
  Script([](FingerprintAppScript& s) { s.responses[{12, 0}] = -205; });
  EXPECT_EQ(ridgel_tee_log_ta_log(tee_), -205);
  EXPECT_THAT(base_testing::TakeAndroidLog(),
              ElementsAre(E("TA returned error response 0xffffff33 RIDGEL_ERROR_NOSPACE"),
                          E("ridgel_tac_fetch_ta_log, get_error_log ta cmd failed -205.")));

  auto plain = std::make_shared<platform::SimulatedIon>();  // no buffer to be had
  // tee_ was opened with the working driver, so its persistent buffer is valid and just the new
  // command buffers fail.
  platform::RegisterDevice(platform::kIonDevicePath, plain);
  EXPECT_EQ(ridgel_tee_log_ta_log(tee_), -203);
  EXPECT_THAT(base_testing::TakeAndroidLog(),
              ElementsAre(E("ridgel_tac_alloc_shared IOC_ALLOC failed with error -19, len=8192"),
                          E("ridgel_tac_fetch_ta_log: failed to allocate error buffer ret: -203")));
  // The prints and the version check report a missing buffer as -1, while the log and the key
  // installation use -203.
  EXPECT_EQ(ridgel_tee_print_build_info(tee_), -1);
  EXPECT_EQ(ridgel_tee_print_diagnostic_info(tee_), -1);
  EXPECT_EQ(ridgel_tee_check_build_version(tee_, kRidgelExpectedTaVersion), -1);
  // The keymaster fetch needs no ION buffer from this layer and succeeds; the failure comes when
  // the key is to be passed on.
  EXPECT_EQ(ridgel_tee_init_hw_auth(tee_), -203);
  platform::RegisterDevice(platform::kIonDevicePath, ion_);
}

}  // namespace
