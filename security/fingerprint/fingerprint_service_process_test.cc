// fingerprint_service as a child process with trusted_appd and the statistics stand-in: a client in
// this process enrols, authenticates, enumerates and removes a simulated finger placed on the
// service's sensor through its control socket; registration under "default", a state dump on SIGHUP
// with the service still answering, the end by SIGKILL after SIGINT, and the exit statuses when the
// HAL core cannot open or the application's version does not match.
#include <android/hardware/biometrics/fingerprint/2.2/IBiometricsFingerprint.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/hmac.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/fingerprint_sensor/sensor_control.h"
#include "platform/hidl/testing/echo_service.h"
#include "platform/path_root.h"
#include "platform/properties/properties.h"
#include "platform/trusted_app/remote.h"
#include "platform/uinput/simulated_uinput.h"
#include "platform/trusted_app/testing/trusted_appd_process.h"
#include "security/fingerprint/client_recorder.h"

#include "platform/temp_folder.h"
namespace {

using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::biometrics::fingerprint::V2_1::RequestStatus;
using ::android::hardware::biometrics::fingerprint::V2_2::IBiometricsFingerprint;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string MakeTempDir(const char* name) {
  std::string pattern = platform_testing::TempPath(std::string(name) + ".XXXXXX");
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

class FingerprintServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hidl_dir_ = MakeTempDir("fp-hidl");
    root_dir_ = MakeTempDir("fp-root");
    ASSERT_FALSE(hidl_dir_.empty() || root_dir_.empty());
    setenv("VENDOR_HIDL_RUN_DIR", hidl_dir_.c_str(), 1);
    setenv(platform::kPathRootVariable, root_dir_.c_str(), 1);
    setenv(platform::kPropertyRootVariable, (root_dir_ + "/properties").c_str(), 1);
  }
  void TearDown() override {
    if (service_pid_ > 0) {
      kill(service_pid_, SIGKILL);
      waitpid(service_pid_, nullptr, 0);
    }
    if (stats_pid_ > 0) {
      kill(stats_pid_, SIGKILL);
      waitpid(stats_pid_, nullptr, 0);
    }
    trusted_appd_.Stop();
    unsetenv("VENDOR_HIDL_RUN_DIR");
    unsetenv(platform::kPathRootVariable);
    unsetenv(platform::kPropertyRootVariable);
    ASSERT_EQ(system(("rm -rf " + hidl_dir_ + " " + root_dir_).c_str()), 0);
  }
  // The service's wait status once it has ended (at most 10 s; -1 when it did not).
  int WaitForEnd() {
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(service_pid_, &status, WNOHANG) == service_pid_) {
        service_pid_ = -1;
        return status;
      }
      usleep(10000);
    }
    return -1;
  }
  sp<IBiometricsFingerprint> WaitForService() {
    sp<IBiometricsFingerprint> service;
    for (int i = 0; i < 500 && service == nullptr; ++i) {
      service = IBiometricsFingerprint::tryGetService("default");
      if (service == nullptr) usleep(10000);
    }
    return service;
  }

  std::string hidl_dir_, root_dir_;
  platform::trusted_app::TrustedAppdProcess trusted_appd_;
  pid_t service_pid_ = -1;
  pid_t stats_pid_ = -1;
};

TEST_F(FingerprintServiceProcessTest, ServesUntilSigintEndsItBySigkillAndDumpsOnSighup) {
  ASSERT_TRUE(trusted_appd_.Start(TRUSTED_APPD_PATH));
  service_pid_ = hidl_testing::SpawnProgram({FINGERPRINT_SERVICE_PATH});
  ASSERT_GT(service_pid_, 0);
  sp<IBiometricsFingerprint> service = WaitForService();
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->isRemote());
  ASSERT_TRUE(service->getAuthenticatorId().isOk());

  // The dump runs on a normal thread: the service answers on afterwards.
  ASSERT_EQ(kill(service_pid_, SIGHUP), 0);
  usleep(100000);
  EXPECT_EQ(waitpid(service_pid_, nullptr, WNOHANG), 0);
  EXPECT_TRUE(service->enumerate().isOk());

  ASSERT_EQ(kill(service_pid_, SIGINT), 0);
  const int status = WaitForEnd();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

uint64_t ReadU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The calls of one method (a cancelled task's last acquired reports may come in between).
std::vector<std::string> Only(const std::string& method, const std::vector<std::string>& calls) {
  std::vector<std::string> kept;
  for (const std::string& call : calls) {
    if (call.rfind(method + " ", 0) == 0) kept.push_back(call);
  }
  return kept;
}

TEST_F(FingerprintServiceProcessTest, EnrolsAuthenticatesEnumeratesAndRemovesASimulatedFinger) {
  ASSERT_TRUE(trusted_appd_.Start(TRUSTED_APPD_PATH));
  const std::string run_dir = getenv("VENDOR_TA_RUN_DIR");
  const std::string stats_record = root_dir_ + "/stats.txt";
  stats_pid_ = hidl_testing::SpawnProgram({STATS_SERVICE_PATH, stats_record});
  ASSERT_GT(stats_pid_, 0);
  service_pid_ = hidl_testing::SpawnProgram({FINGERPRINT_SERVICE_PATH});
  ASSERT_GT(service_pid_, 0);
  sp<IBiometricsFingerprint> service = WaitForService();
  ASSERT_NE(service, nullptr);
  platform::SensorState sensor;
  ASSERT_TRUE(platform::SensorControlState(run_dir, &sensor));
  EXPECT_EQ(sensor.level, 0);

  sp<fingerprint_client::Recorder22> client = new fingerprint_client::Recorder22;
  fingerprint_client::Recorder21& calls = client->inner;
  EXPECT_NE(static_cast<uint64_t>(service->setNotify(client)), 0u);
  const std::string store = root_dir_ + "/data/fp";
  ASSERT_EQ(mkdir((root_dir_ + "/data").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
  constexpr uint32_t kGroup = 7;
  ASSERT_EQ(static_cast<RequestStatus>(service->setActiveGroup(kGroup, store)), RequestStatus::SYS_OK);
  const uint64_t authenticator = service->getAuthenticatorId();
  EXPECT_NE(authenticator, 0u);

  // Enrolment: the finger stays down for the application's three samples.
  ASSERT_TRUE(platform::SensorControlPlace(run_dir, 0));
  const uint64_t challenge = service->preEnroll();
  hidl_array<uint8_t, 69> hat = {};
  for (int i = 0; i < 8; ++i) hat.data()[1 + i] = static_cast<uint8_t>(challenge >> (8 * i));
  ASSERT_EQ(static_cast<RequestStatus>(service->enroll(hat, kGroup, 60)), RequestStatus::SYS_OK);
  ASSERT_TRUE(calls.WaitUntil([](const std::vector<std::string>& seen) {
    return !seen.empty() && seen.back().rfind("onEnrollResult", 0) == 0 && seen.back().back() == '0';
  }));
  const std::vector<std::string> enrol = Only("onEnrollResult", calls.Take());
  ASSERT_EQ(enrol.size(), 3u);
  EXPECT_EQ(enrol[0], "onEnrollResult 0 7 2");
  EXPECT_EQ(enrol[1], "onEnrollResult 0 7 1");
  uint32_t finger = 0;
  ASSERT_EQ(sscanf(enrol[2].c_str(), "onEnrollResult %u 7 0", &finger), 1) << enrol[2];
  ASSERT_NE(finger, 0u);
  EXPECT_EQ(static_cast<RequestStatus>(service->postEnroll()), RequestStatus::SYS_OK);
  ASSERT_TRUE(platform::SensorControlLift(run_dir));

  // The enrolled finger is accepted with a token the keymaster's key signs.
  ASSERT_EQ(static_cast<RequestStatus>(service->authenticate(0x5151, kGroup)), RequestStatus::SYS_OK);
  ASSERT_TRUE(platform::SensorControlPlace(run_dir, finger));
  ASSERT_TRUE(calls.WaitFor("onAuthenticated"));
  ASSERT_TRUE(platform::SensorControlLift(run_dir));
  // (Other calls may follow while the finger is down: the acquired reports of further captures.)
  EXPECT_THAT(calls.Take(), Contains("onAuthenticated " + std::to_string(finger) + " 7 69"));
  const std::vector<uint8_t> token = calls.Token();
  ASSERT_EQ(token.size(), 69u);
  EXPECT_EQ(ReadU64(token.data() + 1), 0x5151u);
  EXPECT_EQ(ReadU64(token.data() + 17), authenticator);
  std::vector<uint8_t> key;
  ASSERT_TRUE(platform::trusted_app::RemoteAuthTokenKey(&key));
  uint8_t mac[32];
  unsigned int mac_length = sizeof(mac);
  ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), token.data(), 37, mac, &mac_length), nullptr);
  EXPECT_EQ(0, memcmp(mac, token.data() + 37, 32));

  // An unknown finger is rejected: no finger id, no token.
  ASSERT_EQ(static_cast<RequestStatus>(service->authenticate(0x5252, kGroup)), RequestStatus::SYS_OK);
  ASSERT_TRUE(platform::SensorControlPlace(run_dir, 0xdead));
  ASSERT_TRUE(calls.WaitFor("onAuthenticated"));
  ASSERT_TRUE(platform::SensorControlLift(run_dir));
  EXPECT_THAT(calls.Take(), AllOf(Contains("onAuthenticated 0 7 0"), Not(Contains(HasSubstr(" 7 69")))));
  EXPECT_EQ(static_cast<RequestStatus>(service->cancel()), RequestStatus::SYS_OK);
  ASSERT_TRUE(calls.WaitFor("onError 5 0"));
  calls.Take();

  // Enumerate and remove.
  EXPECT_EQ(static_cast<RequestStatus>(service->enumerate()), RequestStatus::SYS_OK);
  ASSERT_TRUE(calls.WaitFor("onEnumerate"));
  EXPECT_THAT(Only("onEnumerate", calls.Take()), ElementsAre("onEnumerate " + std::to_string(finger) + " 7 0"));
  EXPECT_EQ(static_cast<RequestStatus>(service->remove(kGroup, finger)), RequestStatus::SYS_OK);
  ASSERT_TRUE(calls.WaitFor("onRemoved"));
  EXPECT_THAT(Only("onRemoved", calls.Take()), ElementsAre("onRemoved " + std::to_string(finger) + " 7 0"));
  EXPECT_EQ(static_cast<RequestStatus>(service->enumerate()), RequestStatus::SYS_OK);
  ASSERT_TRUE(calls.WaitFor("onEnumerate"));
  EXPECT_THAT(Only("onEnumerate", calls.Take()), ElementsAre("onEnumerate 0 7 0"));

  // Idle, the service navigates: a swipe to the left reaches its virtual input device as a press
  // and a release of KEY_LEFT, which the device's record in the run directory shows.
  const std::string record = run_dir + "/" + platform::kUinputRecordName;
  ASSERT_TRUE(platform::SensorControlSwipe(run_dir, 5));
  std::vector<std::string> keys;
  for (int i = 0; i < 500 && keys.size() < 3; ++i) {
    keys.clear();
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("event ", 0) == 0) keys.push_back(line);
    }
    if (keys.size() < 3) usleep(10000);
  }
  ASSERT_TRUE(platform::SensorControlLift(run_dir));
  ASSERT_GE(keys.size(), 3u);
  const std::string device = keys[0].substr(6, keys[0].find(' ', 6) - 6);
  EXPECT_THAT(std::vector<std::string>(keys.begin(), keys.begin() + 3),
              ElementsAre("event " + device + " 1 105 1", "event " + device + " 1 105 0", "event " + device + " 0 0 0"));
  std::ifstream in(record);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "create " + device);
}

// The HAL core cannot open: the program ends with 255 and nothing is registered.
// Clients killed at random points of their calls leave the service serving the next one; a store
// folder deleted under the active group ends the group for every call, and the root is no store.
TEST_F(FingerprintServiceProcessTest, KilledClientsAndADeletedStoreLeaveTheServiceServing) {
  ASSERT_TRUE(trusted_appd_.Start(TRUSTED_APPD_PATH));
  service_pid_ = hidl_testing::SpawnProgram({FINGERPRINT_SERVICE_PATH});
  ASSERT_GT(service_pid_, 0);
  sp<IBiometricsFingerprint> service = WaitForService();
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(mkdir((root_dir_ + "/data").c_str(), 0700), 0);
  std::mt19937 random(138);
  std::uniform_int_distribution<int> delay_ms(0, 150);
  sp<fingerprint_client::Recorder22> client = new fingerprint_client::Recorder22;
  const std::string store = root_dir_ + "/data/fp";
  constexpr uint32_t kGroup = 7;
  for (int round = 0; round < 6; ++round) {
    const std::string folder = root_dir_ + "/data/killed" + std::to_string(round);
    const pid_t killed = hidl_testing::SpawnProgram({FINGERPRINT_CLIENT_PATH, folder}, "/dev/null");
    ASSERT_GT(killed, 0);
    usleep(static_cast<useconds_t>(delay_ms(random)) * 1000);
    kill(killed, SIGKILL);
    waitpid(killed, nullptr, 0);
    // The next client is served: its callback, its group, its authentication.
    EXPECT_NE(static_cast<uint64_t>(service->setNotify(client)), 0u) << "round " << round;
    mkdir(store.c_str(), 0700);
    EXPECT_EQ(static_cast<RequestStatus>(service->setActiveGroup(kGroup, store)), RequestStatus::SYS_OK)
        << "round " << round;
    EXPECT_EQ(static_cast<RequestStatus>(service->authenticate(1, kGroup)), RequestStatus::SYS_OK) << "round " << round;
    EXPECT_EQ(static_cast<RequestStatus>(service->cancel()), RequestStatus::SYS_OK);
  }
  EXPECT_EQ(waitpid(service_pid_, nullptr, WNOHANG), 0);

  EXPECT_NE(service->getAuthenticatorId(), 0u);
  ASSERT_EQ(system(("rm -rf " + store).c_str()), 0);
  EXPECT_EQ(static_cast<RequestStatus>(service->authenticate(1, kGroup)), RequestStatus::SYS_EINVAL);
  EXPECT_EQ(static_cast<RequestStatus>(service->setActiveGroup(kGroup, store)), RequestStatus::SYS_EINVAL);
  EXPECT_EQ(static_cast<RequestStatus>(service->remove(kGroup, 0)), RequestStatus::SYS_EINVAL);
  EXPECT_EQ(service->getAuthenticatorId(), 0u);
  EXPECT_EQ(static_cast<RequestStatus>(service->setActiveGroup(kGroup, "/")), RequestStatus::SYS_EINVAL);
}

TEST_F(FingerprintServiceProcessTest, WithoutAServingApplicationTheProgramEndsWith255Unregistered) {
  const std::string empty = MakeTempDir("fp-ta");
  for (const bool other_version : {false, true}) {
    SCOPED_TRACE(other_version ? "an application of another version" : "no trusted_appd on the run directory");
    if (other_version) {
      setenv("TRUSTED_APPD_FINGERPRINT_VERSION", "ridgel-ta-0.0-other", 1);
      const bool started = trusted_appd_.Start(TRUSTED_APPD_PATH);
      unsetenv("TRUSTED_APPD_FINGERPRINT_VERSION");
      ASSERT_TRUE(started);
    } else {
      setenv("VENDOR_TA_RUN_DIR", empty.c_str(), 1);
    }
    service_pid_ = hidl_testing::SpawnProgram({FINGERPRINT_SERVICE_PATH});
    ASSERT_GT(service_pid_, 0);
    const int status = WaitForEnd();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(IBiometricsFingerprint::tryGetService("default"), nullptr);
  }
  rmdir(empty.c_str());
}

}  // namespace
