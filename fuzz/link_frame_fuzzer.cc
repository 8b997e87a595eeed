// The simulated link driver reads frames from the peer's socket: a header (type, size, message id,
// DMA size), the message bytes and, for a message with a DMA part, the memory file of its snapshot
// or (a message with its part, type 5) the part's bytes after the message bytes.
// The input is a list of frames a peer writes on the socket as it likes: per frame a flag byte, type,
// message id and DMA size bytes, the message bytes (their length in two bytes) and a memory-file
// size. The service behind the driver reads what is delivered; when the peer closes, every DMA part
// the driver held must have been received or let go.
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/link_service.h"
#include "platform/oskelcomm/simulated_link.h"

namespace {

constexpr int32_t kServiceId = 43;
constexpr size_t kMaxFrames = 16;

struct FrameHeader {
  uint32_t type;
  uint32_t size;
  uint64_t id;
  uint32_t dma_size;
  uint32_t reserved;
};

std::string socket_path;

int ConnectAsPeer() {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) abort();
  // The server greets a peer it takes.
  FrameHeader greeting{};
  if (!fuzz_support::WaitReadable(fd, 10000) || recv(fd, &greeting, sizeof(greeting), 0) != sizeof(greeting) ||
      greeting.type != 1) {
    abort();
  }
  return fd;
}

void SendFrame(int fd, const FrameHeader& header, const std::vector<uint8_t>& bytes, int memory_fd) {
  iovec parts[2] = {{const_cast<FrameHeader*>(&header), sizeof(header)},
                    {const_cast<uint8_t*>(bytes.data()), bytes.size()}};
  fuzz_support::SendWithDescriptor(fd, parts, bytes.empty() ? 1 : 2, memory_fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string run_dir = fuzz_support::MakeTempFolder("link_frame_fuzzer");
  platform::oskelcomm::InstallSimulatedLink(run_dir);
  socket_path = run_dir + "/service-" + std::to_string(kServiceId) + ".sock";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::ServeLinkSession(kServiceId, [data, size] {
    const int fd = ConnectAsPeer();
    fuzz_support::Reader reader(data, size);
    for (size_t i = 0; i < kMaxFrames && !reader.empty(); ++i) {
      const uint8_t flags = reader.Byte();
      FrameHeader header{};
      header.type = reader.Byte() % 6;
      header.id = reader.Byte();
      header.dma_size = (flags & 1) ? reader.Length(1 << 16) : 0;
      const std::vector<uint8_t> bytes = reader.Take(reader.Byte() | reader.Byte() << 8);
      // Bit 1 announces a size other than the bytes that follow.
      header.size = static_cast<uint32_t>(bytes.size()) + ((flags & 2) ? 1 + (flags >> 4) : 0);
      // A message with its part: the last DMA-size bytes are the part.
      if (header.type == 5 && header.dma_size <= header.size) header.size -= header.dma_size;
      int memory_fd = -1;
      if (flags & 4) {
        // A memory file as large as announced, or (bit 3) smaller.
        memory_fd = memfd_create("dma", MFD_CLOEXEC);
        const uint32_t length = (flags & 8) ? header.dma_size / 2 : header.dma_size;
        if (memory_fd < 0 || ftruncate(memory_fd, length) != 0) abort();
      }
      SendFrame(fd, header, bytes, memory_fd);
      if (memory_fd >= 0) close(memory_fd);
    }
    close(fd);
  });
  return 0;
}
