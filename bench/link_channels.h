// Channels of the link benchmark's peer (bench_peer link).
#ifndef BENCH_LINK_CHANNELS_H_
#define BENCH_LINK_CHANNELS_H_

#include <cstdint>

namespace bench {

// Payloads to receive whole; the answer (8 bytes: the size received) comes back on it too.
constexpr int32_t kLinkPayloadChannel = 1;
// Closes the peer's service.
constexpr int32_t kLinkStopChannel = 99;
// The service the link benchmark uses.
constexpr int32_t kLinkBenchService = 21;

}  // namespace bench

#endif  // BENCH_LINK_CHANNELS_H_
