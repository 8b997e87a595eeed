// `trusted_appd` reads the requests of other processes: start a session on a shared buffer, send
// commands through it (which the simulated applications then parse), shut down, and the scripting
// requests. The input is a list of requests on one connection, each an operation pick, a flag byte,
// four little-endian argument words, a payload length and the payload (see Next() for how the flags
// bend them). Every request the daemon reads is answered, and after the connection is closed every
// session it started has ended.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/trusted_app/remote.h"
#include "platform/trusted_app/secure_world.h"

namespace {

using namespace platform::trusted_app;  // NOLINT(build/namespaces)

constexpr uint32_t kOps[] = {kWireStart,     kWireSend,          kWireSend,         kWireShutdown,
                             kWireAddFault,  kWireClearFaults,   kWireAuthTokenKey, kWireSessionCount};
constexpr const char* kApps[] = {kKeymasterName, kConfirmationUiName, "ridgeltzappfingerprint", "missing"};
constexpr uint32_t kMaxBuffer = 1 << 16;

// Never freed: the serving thread runs until the process ends.
SecureWorld* world = nullptr;
std::string socket_path;
volatile int stop = 0;

// A sealed memory file of `size` bytes, mapped here too.
struct SharedBuffer {
  int fd = -1;
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  explicit SharedBuffer(uint32_t length) : size(length) {
    fd = memfd_create("shared", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, size) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0) abort();
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) abort();
    bytes = static_cast<uint8_t*>(map);
  }
  ~SharedBuffer() {
    munmap(bytes, size);
    close(fd);
  }
};

// Sends one request built from the input; false when the connection ended.
bool Next(int socket, fuzz_support::Reader* in, std::unique_ptr<SharedBuffer>* shared) {
  const uint8_t pick = in->Byte();
  const uint8_t flags = in->Byte();
  WireRequest request{};
  request.op = (flags & 0x80) ? in->Word() : kOps[pick % (sizeof(kOps) / sizeof(kOps[0]))];
  for (uint32_t& arg : request.args) arg = in->Word();
  std::vector<uint8_t> payload = in->Take(in->Byte() | (flags & 0x0f) << 8);
  std::vector<int> fds;
  if (request.op == kWireStart && !(flags & 0x10)) {
    // A well-formed start: folder, zero byte, an application's name, and a buffer of the size asked.
    request.args[0] = 1 + request.args[0] % kMaxBuffer;
    *shared = std::make_unique<SharedBuffer>(request.args[0]);
    const std::string name = std::string(kFirmwareFolder) + '\0' + kApps[pick / 8 % 4];
    payload.assign(name.begin(), name.end());
    fds.push_back((*shared)->fd);
  } else if (request.op == kWireSend && *shared != nullptr && !(flags & 0x10)) {
    // The command goes into the shared buffer; the regions' offsets and lengths come from the input.
    const uint32_t size = (*shared)->size;
    const size_t n = payload.size() < size ? payload.size() : size;
    if (n > 0) memcpy((*shared)->bytes, payload.data(), n);
    payload.clear();
    if (flags & 0x20) {
      request.args[0] = 0;
      request.args[1] = static_cast<uint32_t>(n);
      request.args[2] = static_cast<uint32_t>(n);
      request.args[3] = size - static_cast<uint32_t>(n);
    }
  } else if (request.op == kWireAddFault) {
    Fault fault;
    // A delayed command would only hold the run up.
    if (Fault::Parse(payload.data(), payload.size(), &fault) && fault.kind == Fault::kDelay && fault.delay_ms > 20) {
      return true;
    }
  }
  request.fd_count = static_cast<uint32_t>(fds.size());
  request.payload_length = static_cast<uint32_t>(payload.size());
  size_t head = sizeof(request);
  if (flags & 0x40) head = in->Byte() % sizeof(request);  // a cut-short request
  if (!SendPacket(socket, &request, head, payload.data(), payload.size(), fds)) return false;
  if (!fuzz_support::WaitReadable(socket, 10000)) __builtin_trap();
  std::vector<uint8_t> reply;
  std::vector<int> received;
  const bool answered = ReceivePacket(socket, &reply, &received);
  for (int fd : received) close(fd);
  if (!answered) return false;
  if (reply.size() < sizeof(WireReply)) __builtin_trap();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  socket_path = fuzz_support::MakeTempFolder("trusted_appd_request_fuzzer") + "/" + kTrustedAppSocketName;
  world = new SecureWorld();
  std::thread([] { ServeSecureWorld(world, socket_path, &stop); }).detach();
  for (int i = 0; i < 500 && access(socket_path.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int socket_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (socket_fd < 0 || connect(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    abort();
  }
  fuzz_support::Reader in(data, size);
  std::unique_ptr<SharedBuffer> shared;
  bool open = true;
  for (int i = 0; open && i < 16 && in.size() > 0; ++i) open = Next(socket_fd, &in, &shared);
  if (open) {
    // A request too short to hold its record is answered and ends the connection on the daemon's side,
    // so that it reads nothing more for this input (a shut-down session has ended it already: then the
    // daemon closes it).
    const uint8_t cut = 0;
    std::vector<uint8_t> reply;
    std::vector<int> fds;
    if (SendPacket(socket_fd, &cut, 1, nullptr, 0, {})) {
      if (!fuzz_support::WaitReadable(socket_fd, 10000)) __builtin_trap();
      ReceivePacket(socket_fd, &reply, &fds);
      for (int fd : fds) close(fd);
    }
  }
  close(socket_fd);
  // The daemon ends the connection's session once the connection ends.
  for (int i = 0; world->SessionCount() != 0; ++i) {
    if (i == 1000) __builtin_trap();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  world->ClearFaults();
  return 0;
}
