/*
 * Builds a path from a channel number and a file name, reads that file to its end in small pieces,
 * and either returns the text or writes it to the log.
 */
#include "ipu/host_api/ipu_config_debug_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/logging.h"
#include "platform/path_root.h"

namespace {

constexpr char kDebugfsRoot[] = "/sys/kernel/debug/tessarel/";
constexpr char kDmaChannelDirectory[] = "dma/channel";

// The whole file, read directly (no shell): the channel number is the only variable part of the path.
std::string ReadDebugfsFile(int32_t channel, const char* file) {
  // Channel 3 with "regs" gives "/sys/kernel/debug/tessarel/dma/channel3/regs", which the platform
  // layer then maps under its root.
  const std::string path = platform::PathUnderRoot(std::string(kDebugfsRoot) + kDmaChannelDirectory +
                                                   std::to_string(channel) + "/" + file);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LOG(ERROR) << "Could not open " << path << ": errno " << errno;
    return "";
  }
  std::string text;
  char buffer[128];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    // A signal can interrupt a read before data arrives, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Text read before the error is kept and returned, and the descriptor is still closed below.
    if (n < 0) {
      LOG(ERROR) << "Could not read " << path << ": errno " << errno;
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace

std::string ReadDmaChannelRegs(int32_t channel) { return ReadDebugfsFile(channel, "regs"); }

std::string ReadDmaChannelStats(int32_t channel) { return ReadDebugfsFile(channel, "stats"); }

void LogDmaChannelDebugfsState(int32_t channel) {
  LOG(INFO) << "(debugfs) DmaChannel CSRs for channel: " << channel << "\n";
  LOG(INFO) << ReadDmaChannelRegs(channel);
  LOG(INFO) << "(debugfs) DmaChannel Stats for channel: " << channel << "\n";
  LOG(INFO) << ReadDmaChannelStats(channel);
}
