// Transport shared by the QMI client library and the service side: framed messages over Unix-domain
// sequenced-packet sockets in the run directory.
#ifndef PLATFORM_QMI_QMI_TRANSPORT_H_
#define PLATFORM_QMI_QMI_TRANSPORT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace qmi {

// Environment variable naming the run directory shared by services and clients.
inline constexpr char kRunDirVariable[] = "VENDOR_QMI_RUN_DIR";

// The value of VENDOR_QMI_RUN_DIR, or /tmp/qmi-<uid> when it is unset or empty.
std::string DefaultRunDir();

// Socket of one service instance: <run_dir>/qmi-<service id>-<instance>.
std::string ServiceSocketPath(const std::string& run_dir, uint32_t service_id, uint32_t instance);

// Sockets of every instance of the service present in the run directory.
std::vector<std::string> FindServiceSockets(const std::string& run_dir, uint32_t service_id);

enum class FrameKind : uint8_t {
  kHello = 1,  // connection handshake, both ways: body is the service id (u32 little-endian)
  kRequest = 2,
  kResponse = 3,
  kIndication = 4,
};

struct Frame {
  FrameKind kind = FrameKind::kHello;
  uint16_t msg_id = 0;
  uint32_t txn_id = 0;
  std::vector<uint8_t> body;
};

// Largest message body carried.
inline constexpr uint32_t kMaxBodySize = 0xffff;

// Sends one frame; false when the peer is gone or the frame is too large.
bool SendFrame(int fd, const Frame& frame);
// Sends one frame whose body is given as bytes.
bool SendFrame(int fd, FrameKind kind, uint16_t msg_id, uint32_t txn_id, const void* body, uint32_t body_len);

enum class ReceiveResult { kFrame, kClosed, kMalformed };
// Receives one frame (blocking). kClosed on end of file or a socket error.
ReceiveResult ReceiveFrame(int fd, Frame* frame);

// Creates the run directory (mode 0700) when it is missing; false when it cannot be made.
bool EnsureRunDir(const std::string& run_dir);

}  // namespace qmi
}  // namespace platform

#endif  // PLATFORM_QMI_QMI_TRANSPORT_H_
