// The kernel driver's view of a DMA channel, read from its debug file system: the channel's
// registers and statistics under "/sys/kernel/debug/tessarel/dma/channel<n>/", found through the
// platform's path root.
#ifndef IPU_HOST_API_IPU_CONFIG_DEBUG_UTILS_H_
#define IPU_HOST_API_IPU_CONFIG_DEBUG_UTILS_H_

#include <cstdint>
#include <string>

// The text of the channel's "regs" and "stats" files; empty (with an ERROR line) when the file
// cannot be read.
std::string ReadDmaChannelRegs(int32_t channel);
std::string ReadDmaChannelStats(int32_t channel);
// Logs both at INFO, each after its heading line.
void LogDmaChannelDebugfsState(int32_t channel);

#endif  // IPU_HOST_API_IPU_CONFIG_DEBUG_UTILS_H_
