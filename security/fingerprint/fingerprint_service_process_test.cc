// fingerprint_service as a child process with trusted_appd: registration under "default", a state dump
// on SIGHUP with the service still answering, the end by SIGKILL after SIGINT, and the exit status when
// the HAL core cannot open.
#include <android/hardware/biometrics/fingerprint/2.2/IBiometricsFingerprint.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/hidl/testing/echo_service.h"
#include "platform/path_root.h"
#include "platform/properties/properties.h"
#include "platform/trusted_app/testing/trusted_appd_process.h"

namespace {

using ::android::sp;
using ::android::hardware::biometrics::fingerprint::V2_2::IBiometricsFingerprint;

std::string MakeTempDir(const char* name) {
  std::string pattern = std::string("/tmp/") + name + ".XXXXXX";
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

TEST_F(FingerprintServiceProcessTest, WithoutItsTrustedApplicationTheProgramEndsWith255Unregistered) {
  // No trusted_appd on this run directory: the HAL core cannot open.
  const std::string empty = MakeTempDir("fp-ta");
  setenv("VENDOR_TA_RUN_DIR", empty.c_str(), 1);
  service_pid_ = hidl_testing::SpawnProgram({FINGERPRINT_SERVICE_PATH});
  ASSERT_GT(service_pid_, 0);
  const int status = WaitForEnd();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(IBiometricsFingerprint::tryGetService("default"), nullptr);
  rmdir(empty.c_str());
}

}  // namespace
