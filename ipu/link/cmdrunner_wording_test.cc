// The command processor's build of the link names the service a port in its log lines.
#include <errno.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "ipu/link/comm.h"
#include "ipu/link/testing/log_recorder.h"
#include "platform/oskelcomm/simulated_link.h"

#include "platform/temp_folder.h"
namespace oskel {
namespace {

TEST(CommandProcessorLinkTest, LogLinesNameThePort) {
  std::string pattern_path = platform_testing::TempPath("lnkw-XXXXXX");
  // mkdtemp replaces the X characters in place, so it needs the string's own writable storage.
  char* pattern = pattern_path.data();
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string run_dir = pattern;
  platform::oskelcomm::InstallSimulatedLink(run_dir);
  oskel_testing::LogRecorder log;

  auto first = Comm::Create(Comm::SERVER);
  ASSERT_EQ(first->Open(13), 0);
  auto second = Comm::Create(Comm::SERVER);
  EXPECT_EQ(second->Open(13), -EBUSY);
  EXPECT_TRUE(log.Has(base_logging::ERROR,
                      "Open: Failed to register port_id 13, error: -16. Please check if the same "
                      "port_id has not been registered before."));
  // The port is still held by the first service, so the open fails and OpenPersistent returns
  // instead of looping.
  EXPECT_EQ(second->OpenPersistent(13, true), -EBUSY);
  EXPECT_TRUE(log.Has(base_logging::ERROR, "OpenPersistent open port 13 failed, error -16"));

  // The reopening line: the client leaves, the port goes down and is opened again.
  first->Close();
  Comm* server = second.get();
  auto client = Comm::Create(Comm::CLIENT);
  // OpenPersistent returns only on failure, so it needs a thread of its own.
  std::thread persistent([server] { server->OpenPersistent(13, true); });
  ASSERT_EQ(client->Open(13), 0);
  client->Close();
  // Looks up to 10000 times, 1 ms apart, which bounds the wait at roughly ten seconds if the line
  // never comes.
  for (int i = 0; i < 10000 && !log.Has(base_logging::WARNING, "OpenPersistent port 13 down, reopening...");
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(log.Has(base_logging::WARNING, "OpenPersistent port 13 down, reopening..."));
  ASSERT_EQ(client->Open(13), 0);
  // The link goes away before the client leaves, so the server's next open fails and
  // OpenPersistent returns. In the other order the server could reopen the port and the join below
  // would wait on.
  ASSERT_TRUE(platform::oskelcomm::SetLinkAvailable(run_dir, false));
  client->Close();
  persistent.join();

  platform::oskelcomm::UninstallSimulatedLink();
  std::filesystem::remove_all(run_dir);
}

}  // namespace
}  // namespace oskel
