// Remote device buffers end to end: the command processor (ipu_cmdrunner) runs as a child process on
// the simulated link; the session's issuer is a link issuer to it; a remote allocator's buffer is
// locked, written, copied to the far side by the handle's synchronous copy, read back, shared and
// deleted.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "ipu/command/queue/testing/link_command_issuer.h"
#include "ipu/host_api/memory_allocator.h"
#include "ipu/host_api/session.h"
#include "ipu/host_api/ulx_device_buffer.h"
#include "platform/oskelcomm/simulated_link.h"

#include "platform/temp_folder.h"
namespace {

constexpr int32_t kPort = 13;

class RemoteBufferCmdrunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern_path = platform_testing::TempPath("host-api-e2e-XXXXXX");
    char* pattern = pattern_path.data();
    ASSERT_NE(mkdtemp(pattern), nullptr);
    run_dir_ = pattern;
    platform::oskelcomm::InstallSimulatedLink(run_dir_);
    const std::string log_path = run_dir_ + "/ipu_cmdrunner.log";
    std::string program = IPU_CMDRUNNER_PROGRAM;
    std::string port = absl::StrCat("--oskel_comm_port=", kPort);
    char* argv[] = {program.data(), port.data(), nullptr};
    child_ = fork();
    if (child_ == 0) {
      const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(127);
      setenv(platform::oskelcomm::kRunDirVariable, run_dir_.c_str(), 1);
      execv(argv[0], argv);
      _exit(127);
    }
    ASSERT_GT(child_, 0);
    const absl::Time deadline = absl::Now() + absl::Seconds(20);
    while (issuer_ == nullptr && absl::Now() < deadline) {
      issuer_ = ipu_testing::LinkCommandIssuer::Connect(kPort);
      if (issuer_ == nullptr) absl::SleepFor(absl::Milliseconds(20));
    }
    ASSERT_NE(issuer_, nullptr);
    UlxSession::Get()->set_issuer(issuer_.get());
  }
  void TearDown() override {
    UlxSession::Get()->set_issuer(nullptr);
    issuer_.reset();
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    platform::oskelcomm::UninstallSimulatedLink();
    std::error_code error;
    std::filesystem::remove_all(run_dir_, error);
  }

  std::string run_dir_;
  pid_t child_ = -1;
  std::unique_ptr<ipu_testing::LinkCommandIssuer> issuer_;
};

TEST_F(RemoteBufferCmdrunnerTest, LockedBytesReachTheCommandProcessorAndComeBack) {
  UlxMemoryAllocator* remote = nullptr;
  ASSERT_EQ(UlxGetMemoryAllocator(ULX_MEMORY_ALLOCATOR_REMOTE, &remote), ULX_SUCCESS);
  UlxDeviceBufferHandle buffer = nullptr;
  ASSERT_EQ(UlxCreateDeviceBufferManaged(remote, 512, 64, 0, 0, &buffer), ULX_SUCCESS);
  EXPECT_EQ(buffer->TypeName(), "remote");
  void* host = nullptr;
  ASSERT_EQ(UlxLockDeviceBuffer(buffer, &host), ULX_SUCCESS);
  std::vector<uint8_t> bytes(512);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  memcpy(host, bytes.data(), bytes.size());
  ASSERT_EQ(UlxUnlockDeviceBuffer(buffer), ULX_SUCCESS);
  // The device is not used by remote buffers; the synchronous copy only needs one to name.
  UlxDevice* unused_device = reinterpret_cast<UlxDevice*>(0x1);
  ASSERT_EQ(buffer->CopyHostToDevice(nullptr, unused_device), 0);
  EXPECT_TRUE(buffer->on_device());

  // Read back from the far side into other memory, and into the mapping after clearing it.
  std::vector<uint8_t> back(512, 0);
  ASSERT_EQ(buffer->implementation()->CopyDeviceToHost(nullptr, back.data()), 0);
  EXPECT_EQ(back, bytes);
  memset(host, 0, 512);
  ASSERT_EQ(buffer->implementation()->CopyDeviceToHost(nullptr, nullptr), 0);
  EXPECT_EQ(0, memcmp(host, bytes.data(), bytes.size()));

  int32_t id = -1;
  ASSERT_EQ(UlxShareDeviceBuffer(buffer, &id), ULX_SUCCESS);
  EXPECT_GE(id, 0);
  EXPECT_EQ(UlxDeleteDeviceBuffer(buffer), ULX_SUCCESS);
  EXPECT_EQ(UlxDeleteMemoryAllocator(remote), ULX_SUCCESS);
}

}  // namespace
