#include "platform/oskelcomm/simulated_link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/device_files.h"

namespace platform {
namespace oskelcomm {
namespace {

// The sizes of DMA parts that SetDmaSendFault makes fail: a small file of the run directory that
// every file of the link maps, so that a sender looks at it without a system call (a lookup of a
// marker file per part cost a sixth of a sender's time). 0 marks a free slot.
constexpr size_t kFaultSlots = 64;
struct FaultTable {
  std::atomic<uint64_t> sizes[kFaultSlots];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the table is shared between processes");

// Maps the fault table of `run_dir`, which is created when missing; null when it cannot be.
FaultTable* MapFaultTable(const std::string& run_dir) {
  if (mkdir(run_dir.c_str(), 0700) != 0 && errno != EEXIST) return nullptr;
  const int fd = ::open((run_dir + "/dma-faults").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  void* table = MAP_FAILED;
  // A table already there keeps its size (and so its slots).
  if (fstat(fd, &st) == 0 &&
      (static_cast<size_t>(st.st_size) >= sizeof(FaultTable) || ftruncate(fd, sizeof(FaultTable)) == 0)) {
    table = ::mmap(nullptr, sizeof(FaultTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  return table == MAP_FAILED ? nullptr : static_cast<FaultTable*>(table);
}

void UnmapFaultTable(FaultTable* table) {
  if (table != nullptr) ::munmap(table, sizeof(FaultTable));
}

bool DmaPartFails(const FaultTable* table, uint64_t dma_size) {
  if (table == nullptr) return false;
  for (const std::atomic<uint64_t>& size : table->sizes) {
    if (size.load(std::memory_order_relaxed) == dma_size) return true;
  }
  return false;
}

constexpr unsigned long kRegister = 0x4004ea00;
constexpr unsigned long kSendMessage = 0xc008ea01;
constexpr unsigned long kReadData = 0x4008ea02;
constexpr unsigned long kWriteData = 0x4008ea03;
constexpr unsigned long kSendDma = 0x4008ea04;
constexpr unsigned long kReceiveDma = 0x4008ea05;
constexpr unsigned long kWaitMessage = 0xc008ea07;
constexpr unsigned long kShutdown = 0x0000ea08;
constexpr unsigned long kSendDmaLong = 0x4030ea0c;
constexpr unsigned long kReceiveDmaLong = 0x4030ea0d;

constexpr uint32_t kMaxMessageBytes = 12288;
// How long a registering client waits for the server's greeting.
constexpr int kGreetingWaitMs = 2000;
// Memory files of DMA parts a sending file keeps for reuse once the receiver let them go (at most so
// many, of at most so many bytes together: a batch of small payloads in flight reuses its files at the
// next batch, and large ones do not pile up), and memory files it keeps track of while a receiver
// holds them.
constexpr size_t kMaxSpareSnapshots = 64;
constexpr uint64_t kMaxSpareBytes = 16ull << 20;
constexpr size_t kMaxLentSnapshots = 64;
// DMA parts of at most so many bytes travel inside their message's packet: no memory file, no
// descriptor passing and no release back to the sender.
constexpr uint32_t kMaxInlineDmaBytes = 16384;
// How long after the last waiting receiver left the I/O thread watches the connection again: a
// receiver that waits again sooner (one message after the other) finds the connection to itself,
// without a change of the watch list per wait and without the I/O thread reading frames meanwhile.
constexpr auto kWatchAgainAfter = std::chrono::milliseconds(2);

// The message descriptor of the driver's interface.
struct MessageRecord {
  uint64_t id;
  uint64_t reserved0;
  uint32_t size;
  uint32_t dma_size;
  uint64_t reserved1;
  int32_t wait_ms;
  uint32_t reserved2;
};
static_assert(sizeof(MessageRecord) == 40, "message descriptor is 40 bytes");
static_assert(offsetof(MessageRecord, size) == 16 && offsetof(MessageRecord, wait_ms) == 32, "layout");

// The buffer descriptor of the driver's interface.
struct BufferRecord {
  uint64_t id;
  uint64_t address;
  int32_t fd;
  int32_t kind;
  uint32_t size;
  int32_t timeout_ms;
  uint32_t offset;
  uint32_t width;
  uint32_t stride;
  uint32_t padding;
};
static_assert(sizeof(BufferRecord) == 48, "buffer descriptor is 48 bytes");
static_assert(offsetof(BufferRecord, fd) == 16 && offsetof(BufferRecord, offset) == 32, "layout");

constexpr int32_t kKindMessageBytes = 0;
constexpr int32_t kKindUserMemory = 1;
constexpr int32_t kKindDmaBuf = 2;

// What crosses the socket: one packet per frame.
// A release names a message of the peer whose DMA part this side has received or cancelled, so
// that the peer may write its next DMA part into the same memory file instead of a new one. A
// message with its part carries a small DMA part's bytes right after the message bytes.
enum FrameType : uint32_t { kGreeting = 1, kBusy = 2, kMessage = 3, kRelease = 4, kMessageWithPart = 5 };
struct FrameHeader {
  uint32_t type;
  uint32_t size;      // message bytes following the header (and, in a message with its part, the part)
  uint64_t id;        // the sender's message id
  uint32_t dma_size;  // bytes of the DMA part: its snapshot travels as the packet's descriptor, or the
                      // part follows the message bytes
  uint32_t reserved;
};

std::atomic<size_t> held_dma_parts{0};

void CloseIfOpen(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// The lines a DMA description covers: `size` bytes in lines of `width`, `stride` apart, from `offset`.
struct Lines {
  uint64_t count = 0;
  uint64_t end = 0;  // one past the last byte touched, counted from the start of the buffer

  static bool Make(uint64_t offset, uint64_t width, uint64_t stride, uint64_t size, Lines* lines) {
    if (size == 0 || width == 0) return false;
    lines->count = (size + width - 1) / width;
    const uint64_t last = size - (lines->count - 1) * width;
    lines->end = offset + (lines->count - 1) * stride + last;
    return lines->end >= offset;
  }
};

// A mapping of [offset, end) of a dma-buf descriptor.
// Open: parts of many lines and real dma-buf descriptors are still mapped for every DMA part.
class RegionMapping {
 public:
  ~RegionMapping() {
    if (base_ != nullptr) platform::Munmap(base_, length_);
  }
  int Map(int fd, uint64_t offset, uint64_t end, int protection) {
    if (!platform::IsSimulatedDescriptor(fd)) {
      struct stat st;
      if (fstat(fd, &st) != 0) return -errno;
      if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < end) return -EINVAL;
    }
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t start = offset / page * page;
    length_ = end - start;
    void* base = platform::Mmap(nullptr, length_, protection, MAP_SHARED, fd, static_cast<off_t>(start));
    if (base == MAP_FAILED) return -errno;
    base_ = base;
    data_ = static_cast<uint8_t*>(base) + (offset - start);
    return 0;
  }
  uint8_t* data() const { return data_; }  // the byte at `offset`

 private:
  void* base_ = nullptr;
  size_t length_ = 0;
  uint8_t* data_ = nullptr;
};

int WriteAll(int fd, const uint8_t* data, uint64_t size, uint64_t position) {
  while (size > 0) {
    ssize_t n = pwrite(fd, data, size, static_cast<off_t>(position));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? -errno : -EIO;
    data += n;
    size -= static_cast<uint64_t>(n);
    position += static_cast<uint64_t>(n);
  }
  return 0;
}

int ReadAll(int fd, uint8_t* data, uint64_t size, uint64_t position) {
  while (size > 0) {
    ssize_t n = pread(fd, data, size, static_cast<off_t>(position));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? -errno : -EIO;
    data += n;
    size -= static_cast<uint64_t>(n);
    position += static_cast<uint64_t>(n);
  }
  return 0;
}

// Checks a DMA buffer record: user memory needs an address, a dma-buf a descriptor and a line width.
int CheckDmaRecord(const BufferRecord& record, Lines* lines) {
  if (record.kind == kKindUserMemory) {
    return record.address != 0 ? 0 : -EFAULT;
  }
  if (record.kind == kKindDmaBuf) {
    if (record.fd < 0) return -EBADF;
    return Lines::Make(record.offset, record.width, record.stride, record.size, lines) ? 0 : -EINVAL;
  }
  return -EINVAL;
}

// Copies the lines of a dma-buf region that is a plain file (a memory file, as the simulated ION
// allocator hands out) straight between it and a snapshot, without mapping the region: a mapping
// per part costs its page faults, and its removal interrupts every core the process runs on. 1 when
// done; 0 when the region has many lines, the descriptor is no plain file or the kernel cannot copy
// between the two, before anything was copied (the caller maps the region); -errno on failure.
int CopyRegionLines(const BufferRecord& record, const Lines& lines, int snapshot, bool into_snapshot) {
  // One call per line: a region of many short lines is cheaper to map.
  constexpr uint64_t kMaxCopiedLines = 16;
  if (lines.count > kMaxCopiedLines || platform::IsSimulatedDescriptor(record.fd)) return 0;
  struct stat st;
  if (fstat(record.fd, &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return 0;
  if (static_cast<uint64_t>(st.st_size) < lines.end) return -EINVAL;
  for (uint64_t i = 0; i < lines.count; ++i) {
    const uint64_t length = std::min<uint64_t>(record.width, record.size - i * record.width);
    loff_t region_position = static_cast<loff_t>(record.offset + i * record.stride);
    loff_t snapshot_position = static_cast<loff_t>(i * record.width);
    uint64_t left = length;
    while (left > 0) {
      const ssize_t n =
          into_snapshot ? copy_file_range(record.fd, &region_position, snapshot, &snapshot_position, left, 0)
                        : copy_file_range(snapshot, &snapshot_position, record.fd, &region_position, left, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && i == 0 && left == length &&
          (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        return 0;
      }
      if (n < 0) return -errno;
      if (n == 0) return -EIO;
      left -= static_cast<uint64_t>(n);
    }
  }
  return 1;
}

// Copies the lines of a dma-buf region between it and `memory` (the part packed, `record.size`
// bytes): with one call per line for a region of few lines in a plain file, else through a mapping.
int TransferRegionLines(const BufferRecord& record, const Lines& lines, uint8_t* memory, bool into_memory) {
  constexpr uint64_t kMaxCalledLines = 16;
  bool plain = false;
  if (!platform::IsSimulatedDescriptor(record.fd)) {
    struct stat st;
    if (fstat(record.fd, &st) != 0) return -errno;
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < lines.end) return -EINVAL;
    plain = S_ISREG(st.st_mode);
  }
  if (plain && lines.count <= kMaxCalledLines) {
    for (uint64_t i = 0; i < lines.count; ++i) {
      const uint64_t length = std::min<uint64_t>(record.width, record.size - i * record.width);
      const uint64_t position = record.offset + i * record.stride;
      uint8_t* packed = memory + i * record.width;
      const int result =
          into_memory ? ReadAll(record.fd, packed, length, position) : WriteAll(record.fd, packed, length, position);
      if (result < 0) return result;
    }
    return 0;
  }
  RegionMapping region;
  const int result = region.Map(record.fd, record.offset, lines.end, into_memory ? PROT_READ : PROT_READ | PROT_WRITE);
  if (result < 0) return result;
  for (uint64_t i = 0; i < lines.count; ++i) {
    const uint64_t length = std::min<uint64_t>(record.width, record.size - i * record.width);
    uint8_t* line = region.data() + i * record.stride;
    uint8_t* packed = memory + i * record.width;
    if (into_memory) {
      memcpy(packed, line, length);
    } else {
      memcpy(line, packed, length);
    }
  }
  return 0;
}

// Takes a copy of the DMA part described by `record` into `part`.
int GatherBytes(const BufferRecord& record, std::vector<uint8_t>* part) {
  Lines lines;
  const int result = CheckDmaRecord(record, &lines);
  if (result < 0) return result;
  part->resize(record.size);
  if (record.kind == kKindUserMemory) {
    memcpy(part->data(), reinterpret_cast<const void*>(record.address), record.size);
    return 0;
  }
  return TransferRegionLines(record, lines, part->data(), /*into_memory=*/true);
}

// Moves a DMA part held as bytes into the destination described by `record`.
int ScatterBytes(std::vector<uint8_t>* part, const BufferRecord& record) {
  Lines lines;
  const int result = CheckDmaRecord(record, &lines);
  if (result < 0) return result;
  if (record.kind == kKindUserMemory) {
    memcpy(reinterpret_cast<void*>(record.address), part->data(), record.size);
    return 0;
  }
  return TransferRegionLines(record, lines, part->data(), /*into_memory=*/false);
}

// A memory file that holds DMA parts, `capacity` bytes long.
struct Snapshot {
  int fd = -1;
  uint64_t capacity = 0;
};

// Takes a snapshot of the DMA part described by `record` into the start of `snapshot`: the given
// memory file when it is large enough (its old bytes past the part stay), else a new one.
int Gather(const BufferRecord& record, Snapshot* snapshot) {
  Lines lines;
  int result = CheckDmaRecord(record, &lines);
  if (result < 0) return result;
  int memfd = snapshot->fd;
  if (memfd < 0 || snapshot->capacity < record.size) {
    memfd = memfd_create("oskelcomm-dma", MFD_CLOEXEC);
    if (memfd < 0) return -errno;
    if (ftruncate(memfd, record.size) != 0) {
      result = -errno;
      ::close(memfd);
      return result;
    }
  }
  if (record.kind == kKindUserMemory) {
    result = WriteAll(memfd, reinterpret_cast<const uint8_t*>(record.address), record.size, 0);
  } else if ((result = CopyRegionLines(record, lines, memfd, /*into_snapshot=*/true)) != 0) {
    if (result > 0) result = 0;
  } else {
    RegionMapping region;
    result = region.Map(record.fd, record.offset, lines.end, PROT_READ);
    for (uint64_t i = 0; result == 0 && i < lines.count; ++i) {
      const uint64_t length = std::min<uint64_t>(record.width, record.size - i * record.width);
      result = WriteAll(memfd, region.data() + i * record.stride, length, i * record.width);
    }
  }
  if (result < 0) {
    if (memfd != snapshot->fd) ::close(memfd);
    return result;
  }
  if (memfd != snapshot->fd) {
    if (snapshot->fd >= 0) ::close(snapshot->fd);
    *snapshot = {memfd, record.size};
  }
  return 0;
}

// Moves a held snapshot into the destination described by `record`.
int Scatter(int snapshot, const BufferRecord& record) {
  Lines lines;
  int result = CheckDmaRecord(record, &lines);
  if (result < 0) return result;
  if (record.kind == kKindUserMemory) {
    return ReadAll(snapshot, reinterpret_cast<uint8_t*>(record.address), record.size, 0);
  }
  result = CopyRegionLines(record, lines, snapshot, /*into_snapshot=*/false);
  if (result != 0) return result > 0 ? 0 : result;
  RegionMapping region;
  result = region.Map(record.fd, record.offset, lines.end, PROT_READ | PROT_WRITE);
  for (uint64_t i = 0; result == 0 && i < lines.count; ++i) {
    const uint64_t length = std::min<uint64_t>(record.width, record.size - i * record.width);
    result = ReadAll(snapshot, region.data() + i * record.stride, length, i * record.width);
  }
  return result;
}

// Sends one frame; `fd` (when 0 or more) travels with it, and `part` (of `header.dma_size` bytes,
// when not null) follows the message bytes.
int SendFrame(int socket_fd, const FrameHeader& header, const uint8_t* bytes, int fd, const uint8_t* part = nullptr) {
  struct iovec parts[3] = {{const_cast<FrameHeader*>(&header), sizeof(header)}};
  size_t count = 1;
  if (header.size > 0) parts[count++] = {const_cast<uint8_t*>(bytes), header.size};
  if (part != nullptr) parts[count++] = {const_cast<uint8_t*>(part), header.dma_size};
  struct msghdr message = {};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    memset(control, 0, sizeof(control));
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
  }
  ssize_t n;
  do {
    n = sendmsg(socket_fd, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return -ESHUTDOWN;
    return -errno;
  }
  return 0;
}

// One received packet with the descriptors that came with it.
struct Packet {
  FrameHeader header = {};
  std::vector<uint8_t> bytes;
  std::vector<int> fds;
  ~Packet() {
    for (int fd : fds) ::close(fd);
  }
};

// Receives one packet. Returns 1 for a packet, 0 at the end of the connection, -errno on failure
// (-EAGAIN when `flags` hold MSG_DONTWAIT and no packet is there), and -EPROTO for a packet that
// is not a frame (its descriptors are closed).
int ReceiveFrame(int socket_fd, Packet* packet, std::vector<uint8_t>* scratch, int flags = 0) {
  std::vector<uint8_t>& buffer = *scratch;
  buffer.resize(sizeof(FrameHeader) + kMaxMessageBytes + kMaxInlineDmaBytes + 1);
  struct iovec part = {buffer.data(), buffer.size()};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
  struct msghdr message = {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = recvmsg(socket_fd, &message, MSG_CMSG_CLOEXEC | flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EWOULDBLOCK) return -EAGAIN;
  if (n < 0) return (errno == ECONNRESET) ? 0 : -errno;
  for (struct cmsghdr* cmsg = CMSG_FIRSTHDR(&message); cmsg != nullptr;
       cmsg = CMSG_NXTHDR(&message, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
      packet->fds.push_back(fd);
    }
  }
  if (n == 0 && packet->fds.empty()) return 0;
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
      static_cast<size_t>(n) < sizeof(FrameHeader)) {
    return -EPROTO;
  }
  memcpy(&packet->header, buffer.data(), sizeof(FrameHeader));
  const uint64_t carried =
      uint64_t{packet->header.size} + (packet->header.type == kMessageWithPart ? packet->header.dma_size : 0);
  if (carried != static_cast<size_t>(n) - sizeof(FrameHeader)) return -EPROTO;
  packet->bytes.assign(buffer.begin() + sizeof(FrameHeader), buffer.begin() + n);
  return 1;
}

// One open file of a link node.
class LinkFile : public DeviceFile {
 public:
  LinkFile(bool server, std::string run_dir) : server_(server), run_dir_(std::move(run_dir)) {}
  ~LinkFile() override {
    Shutdown();
    CloseIfOpen(&conn_fd_);
    CloseIfOpen(&wake_fd_);
    CloseIfOpen(&poke_fd_);
    CloseIfOpen(&epoll_fd_);
    UnmapFaultTable(fault_table_);
  }

  int Ioctl(unsigned long request, void* arg) override {
    const int result = Dispatch(request, arg);
    if (result < 0) {
      errno = -result;
      return -1;
    }
    return result;
  }

 private:
  enum class State { kUnregistered, kListening, kConnected, kDown, kShutDown };

  struct Outgoing {
    uint32_t size = 0;
    uint32_t dma_size = 0;
    bool written = false;
    std::vector<uint8_t> bytes;
  };

  struct Incoming {
    std::vector<uint8_t> bytes;
    uint32_t dma_size = 0;
    int dma_fd = -1;  // the held snapshot of the DMA part
    bool dma_inline = false;  // the part is held as `dma_bytes` instead
    std::vector<uint8_t> dma_bytes;
    bool holds_dma_part() const { return dma_fd >= 0 || dma_inline; }
    bool delivered = false;
    bool bytes_read = false;
  };

  int Dispatch(unsigned long request, void* arg) {
    switch (request) {
      case kRegister:
        return Register(static_cast<int32_t>(reinterpret_cast<intptr_t>(arg)));
      case kShutdown:
        Shutdown();
        return 0;
      default:
        break;
    }
    if (arg == nullptr) return -EFAULT;
    switch (request) {
      case kSendMessage:
        return SendMessage(static_cast<MessageRecord*>(arg));
      case kWriteData:
        return WriteData(*static_cast<const BufferRecord*>(arg));
      case kSendDma:
      case kSendDmaLong:
        return SendDma(*static_cast<const BufferRecord*>(arg));
      case kWaitMessage:
        return WaitMessage(static_cast<MessageRecord*>(arg));
      case kReadData:
        return ReadData(*static_cast<const BufferRecord*>(arg));
      case kReceiveDma:
      case kReceiveDmaLong:
        return ReceiveDma(*static_cast<const BufferRecord*>(arg));
      default:
        return -ENOTTY;
    }
  }

  std::string ServicePath(int32_t service_id, const char* suffix) const {
    return run_dir_ + "/service-" + std::to_string(service_id) + suffix;
  }

  int Register(int32_t service_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kShutDown) return -ESHUTDOWN;
    if (state_ != State::kUnregistered) return -EBUSY;
    if (::access((run_dir_ + "/link-down").c_str(), F_OK) == 0) return -ENODEV;
    if (mkdir(run_dir_.c_str(), 0700) != 0 && errno != EEXIST) return -errno;

    const std::string socket_path = ServicePath(service_id, ".sock");
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof(address.sun_path)) return -ENAMETOOLONG;
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);

    int lock_fd = ::open(ServicePath(service_id, server_ ? ".server.lock" : ".client.lock").c_str(),
                         O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return -errno;
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(lock_fd);
      return error == EWOULDBLOCK ? -EBUSY : -error;
    }
    // A listening socket does not block, so that a connection that went away before it was
    // accepted cannot stall the file's I/O thread.
    int socket_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (server_ ? SOCK_NONBLOCK : 0), 0);
    if (socket_fd < 0) {
      const int error = errno;
      ::close(lock_fd);
      return -error;
    }
    int result = 0;
    if (server_) {
      // The lock makes this file the service's only server: a socket left at the path is stale.
      ::unlink(socket_path.c_str());
      if (bind(socket_fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 ||
          listen(socket_fd, 8) != 0) {
        result = -errno;
      }
    } else {
      result = ConnectClient(socket_fd, address);
    }
    int wake_fd = -1;
    int poke_fd = -1;
    int epoll_fd = -1;
    if (result == 0) {
      wake_fd = eventfd(0, EFD_CLOEXEC);
      poke_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      epoll_fd = epoll_create1(EPOLL_CLOEXEC);
      if (wake_fd < 0 || poke_fd < 0 || epoll_fd < 0 || Watch(epoll_fd, wake_fd) != 0 ||
          Watch(epoll_fd, poke_fd) != 0 || Watch(epoll_fd, socket_fd) != 0) {
        result = -errno;
      }
    }
    if (result < 0) {
      if (server_) ::unlink(socket_path.c_str());
      if (wake_fd >= 0) ::close(wake_fd);
      if (poke_fd >= 0) ::close(poke_fd);
      if (epoll_fd >= 0) ::close(epoll_fd);
      ::close(socket_fd);
      ::close(lock_fd);
      return result;
    }
    service_id_ = service_id;
    socket_path_ = socket_path;
    lock_fd_ = lock_fd;
    fault_table_ = MapFaultTable(run_dir_);
    wake_fd_ = wake_fd;
    poke_fd_ = poke_fd;
    epoll_fd_ = epoll_fd;
    if (server_) {
      listen_fd_ = socket_fd;
      state_ = State::kListening;
    } else {
      conn_fd_ = socket_fd;
      conn_watched_ = true;
      state_ = State::kConnected;
    }
    io_thread_ = std::thread([this] { IoLoop(); });
    return 0;
  }

  // Connects to the service's server and waits for its greeting: -ENODEV when there is no server
  // (yet), -EBUSY when the server already has a client.
  static int ConnectClient(int socket_fd, const struct sockaddr_un& address) {
    if (connect(socket_fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof(address)) != 0) {
      return -ENODEV;
    }
    struct pollfd wait = {socket_fd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&wait, 1, kGreetingWaitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return -ENODEV;
    Packet packet;
    std::vector<uint8_t> scratch;
    if (ReceiveFrame(socket_fd, &packet, &scratch) != 1) return -ENODEV;
    if (packet.header.type == kBusy) return -EBUSY;
    return packet.header.type == kGreeting ? 0 : -ENODEV;
  }

  void Shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_ == State::kShutDown) return;
      state_ = State::kShutDown;
      changed_.notify_all();
    }
    if (wake_fd_ >= 0) {
      const uint64_t one = 1;
      if (write(wake_fd_, &one, sizeof(one)) < 0) perror("oskelcomm: wake");
    }
    if (io_thread_.joinable()) io_thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (listen_fd_ >= 0) {
      CloseIfOpen(&listen_fd_);
      ::unlink(socket_path_.c_str());
    }
    // The registration ends now, so that the service can be registered again at once.
    CloseIfOpen(&lock_fd_);
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    for (auto& entry : incoming_) DropDmaPart(&entry.second);
    incoming_.clear();
    arrivals_.clear();
    outgoing_.clear();
    DropSnapshots();
  }

  // Forgets the memory files of sent DMA parts (mutex held); receivers keep their own references.
  void DropSnapshots() {
    for (Snapshot& spare : spare_snapshots_) ::close(spare.fd);
    spare_snapshots_.clear();
    spare_bytes_ = 0;
    for (auto& lent : lent_snapshots_) ::close(lent.second.fd);
    lent_snapshots_.clear();
  }

  // Keeps a memory file the receiver let go for the next DMA part; over either bound the smallest
  // spares go first (mutex held).
  void KeepSpare(const Snapshot& snapshot) {
    spare_snapshots_.push_back(snapshot);
    spare_bytes_ += snapshot.capacity;
    while (spare_snapshots_.size() > kMaxSpareSnapshots || spare_bytes_ > kMaxSpareBytes) {
      auto smallest = std::min_element(spare_snapshots_.begin(), spare_snapshots_.end(),
                                       [](const Snapshot& a, const Snapshot& b) { return a.capacity < b.capacity; });
      spare_bytes_ -= smallest->capacity;
      ::close(smallest->fd);
      spare_snapshots_.erase(smallest);
    }
  }

  // The smallest spare memory file of at least `size` bytes, or none (mutex held).
  Snapshot TakeSpare(uint64_t size) {
    auto best = spare_snapshots_.end();
    for (auto it = spare_snapshots_.begin(); it != spare_snapshots_.end(); ++it) {
      if (it->capacity >= size && (best == spare_snapshots_.end() || it->capacity < best->capacity)) best = it;
    }
    if (best == spare_snapshots_.end()) return {};
    Snapshot taken = *best;
    spare_bytes_ -= taken.capacity;
    spare_snapshots_.erase(best);
    return taken;
  }

  // Tells the peer that its message `id` no longer needs its DMA part here.
  static void SendRelease(int conn_fd, uint64_t id) {
    FrameHeader header = {};
    header.type = kRelease;
    header.id = id;
    SendFrame(conn_fd, header, nullptr, -1);
  }

  static void DropDmaPart(Incoming* message) {
    if (!message->holds_dma_part()) return;
    CloseIfOpen(&message->dma_fd);
    message->dma_inline = false;
    message->dma_bytes = {};
    held_dma_parts.fetch_sub(1);
  }

  // The peer closed or shut down its side (mutex held). The I/O thread then closes the listening
  // socket; a waiting receiver that saw the end wakes it for that.
  void PeerGone() {
    if (state_ == State::kShutDown) return;
    state_ = State::kDown;
    outgoing_.clear();
    DropSnapshots();
    changed_.notify_all();
  }

  static int Watch(int epoll_fd, int fd) {
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
  }

  // The I/O thread watches the connection except while a waiting receiver reads it itself and for
  // kWatchAgainAfter after the last one left (mutex held). The watch list changes without waking the
  // I/O thread.
  void SetConnectionWatched(bool watched) {
    if (watched == conn_watched_ || conn_fd_ < 0) return;
    if (watched ? Watch(epoll_fd_, conn_fd_) != 0 : epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, conn_fd_, nullptr) != 0) {
      perror("oskelcomm: epoll_ctl");
      return;
    }
    conn_watched_ = watched;
  }

  // The I/O thread's wait in milliseconds (-1 without limit), and whether it waits without limit
  // (mutex held). It watches the connection again once no receiver has waited for kWatchAgainAfter;
  // while a receiver waits it waits without limit, and is poked when the receiver leaves.
  int IoWaitMs() {
    int wait_ms = -1;
    if (state_ == State::kConnected && !conn_watched_ && !waiter_reading_) {
      const auto since = std::chrono::steady_clock::now() - waiter_left_;
      if (since >= kWatchAgainAfter) {
        SetConnectionWatched(true);
      } else {
        wait_ms = static_cast<int>(
            std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(kWatchAgainAfter - since).count()));
      }
    }
    io_untimed_ = wait_ms < 0;
    return wait_ms;
  }

  // A waiting receiver leaves (mutex held): an I/O thread that waits without limit while it does not
  // watch the connection is poked, so that it watches it again in time.
  void WaiterLeft() {
    waiter_left_ = std::chrono::steady_clock::now();
    if (!io_untimed_ || conn_watched_ || state_ != State::kConnected) return;
    io_untimed_ = false;
    const uint64_t one = 1;
    if (write(poke_fd_, &one, sizeof(one)) < 0 && errno != EAGAIN) perror("oskelcomm: poke");
  }

  // Accepts the client, and reads the peer's frames whenever no receiver is waiting for them: a
  // waiting receiver reads the connection itself, so that a message does not wait for this thread
  // to be scheduled first.
  void IoLoop() {
    for (;;) {
      int wait_ms;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State::kShutDown) return;
        if (state_ == State::kDown) {
          if (listen_fd_ >= 0) {
            CloseIfOpen(&listen_fd_);
            ::unlink(socket_path_.c_str());
          }
          return;
        }
        wait_ms = IoWaitMs();
      }
      struct epoll_event events[4];
      const int count = epoll_wait(epoll_fd_, events, 4, wait_ms);
      if (count < 0) {
        if (errno == EINTR) continue;
        perror("oskelcomm: epoll_wait");
        return;
      }
      for (int i = 0; i < count; ++i) {
        const int fd = events[i].data.fd;
        if (fd == poke_fd_) {
          uint64_t pokes;
          if (read(poke_fd_, &pokes, sizeof(pokes)) < 0 && errno != EAGAIN) perror("oskelcomm: poke");
          continue;
        }
        int listen_fd, conn_fd;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (fd == wake_fd_ || state_ == State::kShutDown || state_ == State::kDown) break;
          listen_fd = listen_fd_;
          conn_fd = conn_fd_;
          // The connection is read by whoever holds it; a waiting receiver has it now.
          if (fd == conn_fd && (waiter_reading_ || !conn_watched_)) continue;
          if (fd == conn_fd) io_reading_ = true;
        }
        if (fd == listen_fd) {
          Accept(listen_fd);
          continue;
        }
        if (fd != conn_fd) continue;
        const bool connected = ReadFromPeer(conn_fd);
        std::lock_guard<std::mutex> lock(mutex_);
        io_reading_ = false;
        if (!connected) PeerGone();
        changed_.notify_all();
        if (!connected) break;
      }
    }
  }

  // A waiting receiver reads one frame of the connection itself (mutex held on entry and on
  // return; the I/O thread does not watch the connection meanwhile). -ETIME when the wait limit
  // passed, -EIO when the connection cannot be watched, else 0.
  int ReadAsWaiter(std::unique_lock<std::mutex>* lock, bool limited,
                   std::chrono::steady_clock::time_point deadline) {
    waiter_reading_ = true;
    SetConnectionWatched(false);
    const int conn_fd = conn_fd_;
    lock->unlock();
    int wait_ms = -1;
    if (limited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    struct pollfd fds[2] = {{conn_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = poll(fds, 2, wait_ms);
    const int poll_error = ready < 0 ? errno : 0;
    bool connected = true;
    if (ready > 0 && fds[1].revents == 0 && fds[0].revents != 0) connected = ReadFromPeer(conn_fd);
    lock->lock();
    waiter_reading_ = false;
    if (!connected && state_ != State::kShutDown) {
      PeerGone();
      // The I/O thread closes the listening socket.
      const uint64_t one = 1;
      if (write(wake_fd_, &one, sizeof(one)) < 0) perror("oskelcomm: wake");
    }
    changed_.notify_all();
    if (poll_error != 0 && poll_error != EINTR) return -EIO;
    if (ready == 0 && arrivals_.empty()) return -ETIME;
    return 0;
  }

  // Whether the peer has closed the connection (its frames may still wait to be read).
  static bool ConnectionEnded(int conn_fd) {
    struct pollfd peer = {conn_fd, POLLRDHUP, 0};
    int ready;
    do {
      ready = poll(&peer, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  void Accept(int listen_fd) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    FrameHeader header = {};
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ != State::kListening) {
      // Busy only while the present client is still there. A client that has closed its end has
      // left the service, even if this side has not read the end yet (its process may not have run
      // since): the session is over and the server registers again, so the newcomer hears "no
      // server yet" (no greeting) and retries, as it would once the listening socket is gone.
      const bool busy = state_ == State::kConnected && !ConnectionEnded(conn_fd_);
      lock.unlock();
      if (busy) {
        header.type = kBusy;
        SendFrame(fd, header, nullptr, -1);
      }
      ::close(fd);
      return;
    }
    header.type = kGreeting;
    if (SendFrame(fd, header, nullptr, -1) != 0) {
      ::close(fd);
      return;
    }
    conn_fd_ = fd;
    state_ = State::kConnected;
    SetConnectionWatched(true);
    changed_.notify_all();
  }

  // Reads one frame from the peer if one is there (the reader does not block: a frame that woke
  // the I/O thread may have been taken by a waiting receiver); false when the connection ended.
  bool ReadFromPeer(int conn_fd) {
    Packet packet;
    const int result = ReceiveFrame(conn_fd, &packet, &frame_buffer_, MSG_DONTWAIT);
    if (result == -EAGAIN) return true;
    if (result == 0) return false;
    if (result == -EPROTO) {
      fprintf(stderr, "oskelcomm: dropped a malformed frame from the peer\n");
      return true;
    }
    if (result < 0) return false;
    const FrameHeader& header = packet.header;
    if (header.type == kRelease) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto lent = lent_snapshots_.find(header.id);
      if (lent != lent_snapshots_.end()) {
        KeepSpare(lent->second);
        lent_snapshots_.erase(lent);
      }
      return true;
    }
    if (header.type != kMessage && header.type != kMessageWithPart) return true;
    const bool inline_part = header.type == kMessageWithPart;
    const bool has_dma = header.dma_size > 0;
    bool valid = header.id != 0 && header.size <= kMaxMessageBytes &&
                 packet.fds.size() == (has_dma && !inline_part ? 1u : 0u) &&
                 (!inline_part || (has_dma && header.dma_size <= kMaxInlineDmaBytes));
    if (valid && has_dma && !inline_part) {
      struct stat st;
      valid = fstat(packet.fds[0], &st) == 0 && static_cast<uint64_t>(st.st_size) >= header.dma_size;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid || incoming_.count(header.id) != 0) {
      fprintf(stderr, "oskelcomm: dropped an invalid message %llu from the peer\n",
              static_cast<unsigned long long>(header.id));
      return true;
    }
    Incoming& message = incoming_[header.id];
    message.dma_size = header.dma_size;
    if (inline_part) {
      message.dma_bytes.assign(packet.bytes.begin() + header.size, packet.bytes.end());
      packet.bytes.resize(header.size);
      message.dma_inline = true;
      held_dma_parts.fetch_add(1);
    }
    message.bytes = std::move(packet.bytes);
    if (has_dma && !inline_part) {
      message.dma_fd = packet.fds[0];
      packet.fds.clear();
      held_dma_parts.fetch_add(1);
    }
    arrivals_.push_back(header.id);
    changed_.notify_all();
    return true;
  }

  // The result for a transfer request in the current state (mutex held): 0 when connected.
  int SendState() const {
    switch (state_) {
      case State::kConnected:
        return 0;
      case State::kDown:
      case State::kShutDown:
        return -ESHUTDOWN;
      default:
        return -ENOTCONN;
    }
  }

  int SendMessage(MessageRecord* record) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int state = SendState();
    if (state < 0) return state;
    if (record->size > kMaxMessageBytes) return -EMSGSIZE;
    const uint64_t id = next_id_++;
    Outgoing& message = outgoing_[id];
    message.size = record->size;
    message.dma_size = record->dma_size;
    record->id = id;
    return 0;
  }

  int WriteData(const BufferRecord& record) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int state = SendState();
    if (state < 0) return state;
    auto it = outgoing_.find(record.id);
    if (it == outgoing_.end() || it->second.written) return -ENOENT;
    if (record.kind != kKindMessageBytes || record.size != it->second.size) return -EINVAL;
    if (record.size > 0 && record.address == 0) return -EFAULT;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record.address);
    it->second.bytes.assign(bytes, bytes + record.size);
    it->second.written = true;
    if (it->second.dma_size > 0) return 0;  // travels with its DMA part
    Outgoing message = std::move(it->second);
    outgoing_.erase(it);
    const int conn_fd = conn_fd_;
    lock.unlock();
    return Transmit(conn_fd, record.id, message, -1);
  }

  int SendDma(const BufferRecord& record) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int state = SendState();
    if (state < 0) return state;
    auto it = outgoing_.find(record.id);
    if (it == outgoing_.end() || !it->second.written || it->second.dma_size == 0) return -ENOENT;
    if (record.size != it->second.dma_size) return -EINVAL;
    Outgoing message = std::move(it->second);
    outgoing_.erase(it);
    const int conn_fd = conn_fd_;
    const bool inline_part = record.size <= kMaxInlineDmaBytes;
    Snapshot snapshot = inline_part ? Snapshot{} : TakeSpare(record.size);
    lock.unlock();
    // A DMA part of a size marked failing (tests) is lost with its message, as a failed copy is.
    const bool fails = DmaPartFails(fault_table_, record.size);
    if (inline_part) {
      std::vector<uint8_t> part;
      const int result = fails ? -EIO : GatherBytes(record, &part);
      return result < 0 ? result : Transmit(conn_fd, record.id, message, -1, part.data());
    }
    int result = fails ? -EIO : Gather(record, &snapshot);
    if (result == 0) result = Transmit(conn_fd, record.id, message, snapshot.fd);
    if (snapshot.fd < 0) return result;
    // The receiver holds its own reference now; this one is reused once it lets the part go.
    lock.lock();
    if (result < 0 || state_ != State::kConnected) {
      if (state_ == State::kConnected) {
        KeepSpare(snapshot);
      } else {
        ::close(snapshot.fd);
      }
      return result;
    }
    if (lent_snapshots_.size() >= kMaxLentSnapshots) {
      ::close(lent_snapshots_.begin()->second.fd);
      lent_snapshots_.erase(lent_snapshots_.begin());
    }
    lent_snapshots_[record.id] = snapshot;
    return result;
  }

  // Sends a message; its DMA part travels as the `snapshot` descriptor, or as the bytes at `part`.
  static int Transmit(int conn_fd, uint64_t id, const Outgoing& message, int snapshot, const uint8_t* part = nullptr) {
    FrameHeader header = {};
    header.type = part != nullptr ? kMessageWithPart : kMessage;
    header.size = message.size;
    header.id = id;
    header.dma_size = message.dma_size;
    return SendFrame(conn_fd, header, message.bytes.data(), snapshot, part);
  }

  int WaitMessage(MessageRecord* record) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ == State::kUnregistered) return -ENOTCONN;
    // On the way out: the I/O thread watches the connection again a while later (mutex held).
    struct WatchAgain {
      LinkFile* file;
      ~WatchAgain() { file->WaiterLeft(); }
    } watch_again{this};
    const bool limited = record->wait_ms >= 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(record->wait_ms);
    for (;;) {
      if (state_ == State::kShutDown) return -ESHUTDOWN;
      if (!arrivals_.empty()) break;
      if (state_ == State::kDown) return -ESHUTDOWN;
      if (state_ == State::kConnected && !io_reading_ && !waiter_reading_) {
        const int result = ReadAsWaiter(&lock, limited, deadline);
        if (result < 0 && arrivals_.empty() && state_ != State::kShutDown && state_ != State::kDown) {
          return result;
        }
        continue;
      }
      if (!limited) {
        changed_.wait(lock);
      } else if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
                 arrivals_.empty() && state_ != State::kShutDown && state_ != State::kDown) {
        return -ETIME;
      }
    }
    const uint64_t id = arrivals_.front();
    arrivals_.pop_front();
    Incoming& message = incoming_[id];
    message.delivered = true;
    record->id = id;
    record->size = static_cast<uint32_t>(message.bytes.size());
    record->dma_size = message.dma_size;
    return 0;
  }

  int ReadData(const BufferRecord& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kShutDown) return -ESHUTDOWN;
    auto it = incoming_.find(record.id);
    if (it == incoming_.end() || !it->second.delivered || it->second.bytes_read) return -ENOENT;
    Incoming& message = it->second;
    if (record.kind != kKindMessageBytes || record.size != message.bytes.size()) return -EINVAL;
    if (record.size > 0 && record.address == 0) return -EFAULT;
    if (record.size > 0) memcpy(reinterpret_cast<void*>(record.address), message.bytes.data(), record.size);
    message.bytes_read = true;
    message.bytes = {};
    if (!message.holds_dma_part()) incoming_.erase(it);
    return 0;
  }

  int ReceiveDma(const BufferRecord& record) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ == State::kShutDown) return -ESHUTDOWN;
    auto it = incoming_.find(record.id);
    if (it == incoming_.end() || !it->second.delivered || !it->second.holds_dma_part()) return -ENOENT;
    // A part that came inside its packet has no memory file for the sender to reuse: no release.
    const bool release = !it->second.dma_inline;
    if (record.size == 0) {  // cancellation
      DropDmaPart(&it->second);
      if (it->second.bytes_read) incoming_.erase(it);
      const bool connected = state_ == State::kConnected;
      const int conn_fd = conn_fd_;
      lock.unlock();
      if (connected && release) SendRelease(conn_fd, record.id);
      return 0;
    }
    if (record.size != it->second.dma_size) return -EINVAL;
    if (it->second.dma_inline) {
      // Taken out while it is copied, so that no other request can use it meanwhile.
      std::vector<uint8_t> part = std::move(it->second.dma_bytes);
      it->second.dma_inline = false;
      lock.unlock();
      const int result = ScatterBytes(&part, record);
      lock.lock();
      it = incoming_.find(record.id);
      if (result < 0 && state_ != State::kShutDown && it != incoming_.end()) {
        it->second.dma_bytes = std::move(part);  // still held: the receiver may retry or cancel
        it->second.dma_inline = true;
        return result;
      }
      held_dma_parts.fetch_sub(1);
      if (it != incoming_.end() && it->second.bytes_read) incoming_.erase(it);
      return result;
    }
    // Taken out while it is copied, so that no other request can use it meanwhile.
    int snapshot = it->second.dma_fd;
    it->second.dma_fd = -1;
    lock.unlock();
    const int result = Scatter(snapshot, record);
    lock.lock();
    it = incoming_.find(record.id);
    if (result < 0 && state_ != State::kShutDown && it != incoming_.end()) {
      it->second.dma_fd = snapshot;  // still held: the receiver may retry or cancel
      return result;
    }
    ::close(snapshot);
    held_dma_parts.fetch_sub(1);
    if (it != incoming_.end() && it->second.bytes_read) incoming_.erase(it);
    const bool connected = state_ == State::kConnected;
    const int conn_fd = conn_fd_;
    lock.unlock();
    if (connected) SendRelease(conn_fd, record.id);
    return result;
  }

  const bool server_;
  const std::string run_dir_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::kUnregistered;
  int32_t service_id_ = -1;
  std::string socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int conn_fd_ = -1;  // kept until the file goes, so that a sender never uses a reused number
  int wake_fd_ = -1;
  int poke_fd_ = -1;                                     // wakes the I/O thread to watch the connection again
  std::chrono::steady_clock::time_point waiter_left_{};  // when the last waiting receiver left
  bool io_untimed_ = false;                              // the I/O thread waits without limit
  FaultTable* fault_table_ = nullptr;                    // mapped at registration
  int epoll_fd_ = -1;  // what the I/O thread watches: the wake-up, listening and connection sockets
  std::thread io_thread_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Outgoing> outgoing_;
  std::map<uint64_t, Incoming> incoming_;
  std::deque<uint64_t> arrivals_;
  std::vector<Snapshot> spare_snapshots_;
  uint64_t spare_bytes_ = 0;
  std::map<uint64_t, Snapshot> lent_snapshots_;  // by message id
  // Who reads the connection now: at most one of the I/O thread and a waiting receiver.
  bool io_reading_ = false;
  bool waiter_reading_ = false;
  bool conn_watched_ = false;  // the connection is in the I/O thread's watch list
  std::vector<uint8_t> frame_buffer_;  // the receive buffer of whoever reads the connection
};

class LinkDevice : public SimulatedDevice {
 public:
  LinkDevice(bool server, std::string run_dir) : server_(server), run_dir_(std::move(run_dir)) {}
  std::unique_ptr<DeviceFile> Open(int) override {
    return std::make_unique<LinkFile>(server_, run_dir_);
  }

 private:
  const bool server_;
  const std::string run_dir_;
};

}  // namespace

std::string DefaultRunDir() {
  const char* value = getenv(kRunDirVariable);
  if (value != nullptr && value[0] != '\0') return value;
  return "/tmp/oskelcomm-" + std::to_string(getuid());
}

void InstallSimulatedLink(const std::string& run_dir) {
  RegisterDevice(kServerDevicePath, std::make_shared<LinkDevice>(true, run_dir));
  RegisterDevice(kClientDevicePath, std::make_shared<LinkDevice>(false, run_dir));
}

bool InstallSimulatedLinkIfAbsent() {
  if (FindDevice(kServerDevicePath) != nullptr) return true;
  if (::access(kServerDevicePath, F_OK) == 0 || ::access(kClientDevicePath, F_OK) == 0) return false;
  InstallSimulatedLink(DefaultRunDir());
  return true;
}

void UninstallSimulatedLink() {
  UnregisterDevice(kServerDevicePath);
  UnregisterDevice(kClientDevicePath);
}

namespace {

// Present while the condition it names holds; absent otherwise.
bool SetMarker(const std::string& run_dir, const std::string& marker, bool present) {
  if (!present) return ::unlink(marker.c_str()) == 0 || errno == ENOENT;
  if (mkdir(run_dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

bool SetLinkAvailable(const std::string& run_dir, bool available) {
  return SetMarker(run_dir, run_dir + "/link-down", !available);
}

bool SetDmaSendFault(const std::string& run_dir, uint64_t dma_size, bool failing) {
  if (dma_size == 0) return false;
  FaultTable* table = MapFaultTable(run_dir);
  if (table == nullptr) return false;
  bool done = !failing;
  for (std::atomic<uint64_t>& size : table->sizes) {
    uint64_t expected = dma_size;
    if (failing) {
      if (size.load() == dma_size) done = true;
    } else {
      size.compare_exchange_strong(expected, 0);
    }
  }
  for (std::atomic<uint64_t>& size : table->sizes) {
    uint64_t free_slot = 0;
    if (done) break;
    done = size.compare_exchange_strong(free_slot, dma_size);
  }
  UnmapFaultTable(table);
  return done;
}

size_t HeldDmaPartCount() { return held_dma_parts.load(); }

}  // namespace oskelcomm
}  // namespace platform
