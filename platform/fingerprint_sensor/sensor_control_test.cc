#include "platform/fingerprint_sensor/sensor_control.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/path_root.h"

#include "platform/temp_folder.h"
namespace platform {
namespace {

class SensorControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern_path = platform_testing::TempPath("sensor-control.XXXXXX");
    char* pattern = pattern_path.data();
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv(kPathRootVariable, (dir_ + "/root").c_str(), 1);
    run_dir_ = dir_ + "/run";
    ASSERT_EQ(mkdir(run_dir_.c_str(), 0700), 0);
    sensor_ = std::make_unique<SimulatedFingerprintSensor>();
  }
  void TearDown() override {
    sensor_.reset();
    unsetenv(kPathRootVariable);
    ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0);
  }
  std::string dir_, run_dir_;
  std::unique_ptr<SimulatedFingerprintSensor> sensor_;
};

TEST_F(SensorControlTest, RequestsMoveTheSensorAndMalformedOnesChangeNothing) {
  struct Row {
    std::string request, answer;
    int level;
    uint32_t print;
  };
  const Row rows[] = {
      {"state", "0 0", 0, 0},
      {"place 4097", "ok", 1, 4097},
      {"state", "1 4097", 1, 4097},
      {"lift", "ok", 0, 4097},
      {"place 4294967295", "ok", 1, 4294967295u},
      {"place 4294967296", "error", 1, 4294967295u},
      {"place", "error", 1, 4294967295u},
      {"place ", "error", 1, 4294967295u},
      {"place -1", "error", 1, 4294967295u},
      {"place 12x", "error", 1, 4294967295u},
      {"place 0", "ok", 1, 0},
      {"lift now", "error", 1, 0},
      {"", "error", 1, 0},
      {std::string("lift\0", 5), "error", 1, 0},
      {"lift", "ok", 0, 0},
      {"gesture", "0", 0, 0},
      {"swipe 5", "ok", 1, 0},
      {"swipe x", "error", 1, 0},
      {"gesture", "5", 1, 0},
      {"gesture", "0", 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("request \"" + row.request + "\"");
    EXPECT_EQ(AnswerSensorControl(sensor_.get(), row.request), row.answer);
    EXPECT_EQ(sensor_->Level(), row.level);
    EXPECT_EQ(sensor_->Print(), row.print);
  }
}

TEST_F(SensorControlTest, AnotherProcessDrivesTheSensorThroughTheSocket) {
  SensorState state;
  EXPECT_FALSE(SensorControlState(run_dir_, &state));  // nothing serves yet
  SensorControlServer server(sensor_.get());
  ASSERT_TRUE(server.Start(run_dir_)) << strerror(errno);
  EXPECT_EQ(server.path(), run_dir_ + "/fingerprint_sensor.sock");

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(SensorControlPlace(run_dir_, 0x1001) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(sensor_->Level(), 1);
  ASSERT_TRUE(SensorControlState(run_dir_, &state));
  EXPECT_EQ(state.level, 1);
  EXPECT_EQ(state.print, 0x1001u);
  ASSERT_TRUE(SensorControlLift(run_dir_));
  ASSERT_TRUE(SensorControlState(run_dir_, &state));
  EXPECT_EQ(state.level, 0);
  ASSERT_TRUE(SensorControlSwipe(run_dir_, 6));
  EXPECT_EQ(sensor_->Level(), 1);
  uint32_t gesture = 0;
  ASSERT_TRUE(SensorControlTakeGesture(run_dir_, &gesture));
  EXPECT_EQ(gesture, 6u);
  ASSERT_TRUE(SensorControlTakeGesture(run_dir_, &gesture));
  EXPECT_EQ(gesture, 0u);

  // A client that connects and stays silent does not hold the sensor for good.
  const int silent = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, server.path().c_str());
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_TRUE(SensorControlPlace(run_dir_, 7));
  close(silent);
  // An oversized request is answered "error", not cut into a valid one.
  const int raw = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string big = "place 5" + std::string(100, ' ');
  ASSERT_EQ(send(raw, big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
  char answer[16] = {};
  ASSERT_EQ(recv(raw, answer, sizeof(answer), 0), 5);
  EXPECT_STREQ(answer, "error");
  close(raw);
  EXPECT_EQ(sensor_->Print(), 7u);

  server.Stop();
  EXPECT_FALSE(SensorControlState(run_dir_, &state));
  EXPECT_NE(access((run_dir_ + "/fingerprint_sensor.sock").c_str(), F_OK), 0);
}

TEST_F(SensorControlTest, OnlyAPrivateDirectoryOfThisUserTakesTheSocket) {
  SensorControlServer server(sensor_.get());
  ASSERT_EQ(chmod(run_dir_.c_str(), 0755), 0);
  EXPECT_FALSE(server.Start(run_dir_));
  EXPECT_FALSE(server.Start(dir_ + "/missing"));
  ASSERT_EQ(symlink(run_dir_.c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(chmod(run_dir_.c_str(), 0700), 0);
  EXPECT_FALSE(server.Start(dir_ + "/link"));
  EXPECT_TRUE(server.Start(run_dir_));
}

}  // namespace
}  // namespace platform
