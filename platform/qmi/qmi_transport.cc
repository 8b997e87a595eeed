/*
 * Carries QMI messages over packet sockets: SendFrame puts an 8-byte header and the body into one
 * packet, and ReceiveFrame checks and unpacks it, so the two must agree on the layout. The path
 * functions agree in the same way on the socket name, which FindServiceSockets recognises by the
 * pattern that ServiceSocketPath writes. No state is kept between calls.
 */
#include "platform/qmi/qmi_transport.h"

#include <dirent.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {
namespace qmi {
namespace {

constexpr size_t kHeaderSize = 8;  // kind, reserved, msg id (u16), txn id (u32), all little-endian

}  // namespace

std::string DefaultRunDir() {
  const char* value = std::getenv(kRunDirVariable);
  // An empty variable counts as unset. The fallback holds the user id, so user 1000 gets
  // /tmp/qmi-1000.
  if (value != nullptr && value[0] != '\0') return value;
  return "/tmp/qmi-" + std::to_string(getuid());
}

std::string ServiceSocketPath(const std::string& run_dir, uint32_t service_id, uint32_t instance) {
  return run_dir + "/qmi-" + std::to_string(service_id) + "-" + std::to_string(instance);
}

std::vector<std::string> FindServiceSockets(const std::string& run_dir, uint32_t service_id) {
  std::vector<std::string> paths;
  DIR* dir = opendir(run_dir.c_str());
  if (dir == nullptr) return paths;
  // The closing hyphen keeps service 1 from matching the socket qmi-12-0 of service 12.
  const std::string prefix = "qmi-" + std::to_string(service_id) + "-";
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) continue;
    // Only names are examined, so a returned path may have nobody listening on it. A directory
    // that cannot be opened gives an empty list.
    if (name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
    paths.push_back(run_dir + "/" + name);
  }
  closedir(dir);
  return paths;
}

bool SendFrame(int fd, FrameKind kind, uint16_t msg_id, uint32_t txn_id, const void* body, uint32_t body_len) {
  if (body_len > kMaxBodySize) return false;
  std::vector<uint8_t> packet(kHeaderSize + body_len);
  packet[0] = static_cast<uint8_t>(kind);
  packet[1] = 0;
  packet[2] = static_cast<uint8_t>(msg_id);
  packet[3] = static_cast<uint8_t>(msg_id >> 8);
  for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<uint8_t>(txn_id >> (8 * i));
  // The test lets callers pass a null body with length 0.
  if (body_len > 0) std::memcpy(packet.data() + kHeaderSize, body, body_len);
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would end the
    // process by default.
    const ssize_t n = send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(packet.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool SendFrame(int fd, const Frame& frame) {
  return SendFrame(fd, frame.kind, frame.msg_id, frame.txn_id, frame.body.data(),
                   static_cast<uint32_t>(frame.body.size()));
}

ReceiveResult ReceiveFrame(int fd, Frame* frame) {
  // One byte more than the largest frame: a longer packet is cut to the buffer, and the extra byte
  // then shows that it was too long.
  std::vector<uint8_t> packet(kHeaderSize + kMaxBodySize + 1);
  ssize_t n;
  do {
    n = recv(fd, packet.data(), packet.size(), 0);
  } while (n < 0 && errno == EINTR);
  // Errors and an expired receive timeout are reported as closed too, as is a packet of length 0.
  if (n <= 0) return ReceiveResult::kClosed;
  if (static_cast<size_t>(n) < kHeaderSize || static_cast<size_t>(n) > kHeaderSize + kMaxBodySize) {
    return ReceiveResult::kMalformed;
  }
  const uint8_t kind = packet[0];
  // The range check relies on kHello having the lowest value and kIndication the highest. The
  // frame is written only after it has passed.
  if (kind < static_cast<uint8_t>(FrameKind::kHello) || kind > static_cast<uint8_t>(FrameKind::kIndication)) {
    return ReceiveResult::kMalformed;
  }
  frame->kind = static_cast<FrameKind>(kind);
  frame->msg_id = static_cast<uint16_t>(packet[2] | (packet[3] << 8));
  frame->txn_id = 0;
  // The cast comes before the shift, because a byte of 0x80 or more shifted by 24 would overflow a
  // signed int.
  for (int i = 0; i < 4; ++i) frame->txn_id |= static_cast<uint32_t>(packet[4 + i]) << (8 * i);
  frame->body.assign(packet.begin() + kHeaderSize, packet.begin() + n);
  return ReceiveResult::kFrame;
}

bool EnsureRunDir(const std::string& run_dir) {
  if (mkdir(run_dir.c_str(), 0700) == 0) return true;
  struct stat st;
  // EEXIST is also reported for a plain file, hence the stat. errno is tested first because stat
  // may change it.
  return errno == EEXIST && stat(run_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace qmi
}  // namespace platform
