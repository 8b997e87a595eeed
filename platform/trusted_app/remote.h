// The secure world in another process: `trusted_appd` serves sessions and test scripts over a
// Unix-domain sequenced-packet socket in the run directory (TrustedAppRunDir()).
//
// Every request is one packet: a WireRequest, then `payload_length` bytes, with the descriptors it
// carries attached as SCM_RIGHTS. Every reply is one packet: a WireReply, then its payload. A
// session is one connection: kStart (the shared buffer's memfd attached, its size sealed against
// shrinking; the payload the folder, a zero byte and the name), any number of kSend (the ION
// buffers' descriptors attached), kShutdown.
// Script requests come on connections of their own.
#ifndef PLATFORM_TRUSTED_APP_REMOTE_H_
#define PLATFORM_TRUSTED_APP_REMOTE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/trusted_app/secure_world.h"

namespace platform {
namespace trusted_app {

enum WireOp : uint32_t {
  kWireStart = 1,        // args[0]: buffer size
  kWireSend = 2,         // args: request offset, request length, answer offset, answer length
  kWireShutdown = 3,
  kWireAddFault = 10,    // payload: Fault::Serialize()
  kWireClearFaults = 11,
  kWireAuthTokenKey = 12,  // reply payload: the keymaster's auth-token key
  kWireSessionCount = 13,  // reply result: sessions running
};

struct WireRequest {
  uint32_t op;
  uint32_t args[4];
  uint32_t fd_count;
  uint32_t fd_offsets[kMaxIonBuffers];
  uint32_t payload_length;
};

struct WireReply {
  int32_t result;
  int32_t error;
  uint32_t payload_length;
};

inline constexpr size_t kMaxWirePayload = 64 * 1024;

// Sends one packet with `fds` attached; false with errno on failure.
bool SendPacket(int socket, const void* head, size_t head_size, const void* payload,
                size_t payload_size, const std::vector<int>& fds);
// Receives one packet into `data` (resized to what came) and the descriptors attached; false with
// errno on failure, and with errno 0 at the end of the connection.
bool ReceivePacket(int socket, std::vector<uint8_t>* data, std::vector<int>* fds);
// Connects to `trusted_appd`; -1 with errno on failure.
int ConnectTrustedAppd();

// Scripting of the secure world in `trusted_appd`, for tests; false when it cannot be reached.
bool RemoteAddFault(const Fault& fault);
bool RemoteClearFaults();
bool RemoteAuthTokenKey(std::vector<uint8_t>* key);
int RemoteSessionCount();

// Serves `world` on the socket `socket_path` until `stop` reads true (checked between accepts,
// which wake every 100 ms). Returns false when the socket cannot be made.
bool ServeSecureWorld(SecureWorld* world, const std::string& socket_path, const volatile int* stop);

}  // namespace trusted_app
}  // namespace platform

#endif  // PLATFORM_TRUSTED_APP_REMOTE_H_
