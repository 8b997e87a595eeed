#include "platform/oskelcomm/simulated_link.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/device_files.h"

#include "platform/temp_folder.h"
namespace platform {
namespace oskelcomm {
namespace {

// The driver's records as a caller lays them out.
struct MessageRecord {
  uint64_t id = 0;
  uint64_t reserved0 = 0;
  uint32_t size = 0;
  uint32_t dma_size = 0;
  uint64_t reserved1 = 0;
  int32_t wait_ms = 0;
  uint32_t reserved2 = 0;
};
static_assert(sizeof(MessageRecord) == 40, "");

struct BufferRecord {
  uint64_t id = 0;
  uint64_t address = 0;
  int32_t fd = -1;
  int32_t kind = 0;
  uint32_t size = 0;
  int32_t timeout_ms = -1;
  uint32_t offset = 0;
  uint32_t width = 0;
  uint32_t stride = 0;
  uint32_t padding = 0;
};
static_assert(sizeof(BufferRecord) == 48, "");

BufferRecord Bytes(uint64_t id, const void* data, uint32_t size) {
  BufferRecord record;
  record.id = id;
  record.address = reinterpret_cast<uint64_t>(data);
  record.kind = 0;
  record.size = record.width = record.stride = size;
  return record;
}

BufferRecord UserDma(uint64_t id, const void* data, uint32_t size) {
  BufferRecord record = Bytes(id, data, size);
  record.kind = 1;
  return record;
}

BufferRecord FdDma(uint64_t id, int fd, uint32_t size, uint32_t offset, uint32_t width, uint32_t stride) {
  BufferRecord record;
  record.id = id;
  record.fd = fd;
  record.kind = 2;
  record.size = size;
  record.offset = offset;
  record.width = width;
  record.stride = stride;
  return record;
}

BufferRecord Cancel(uint64_t id) {
  BufferRecord record;
  record.id = id;
  record.kind = 1;
  record.timeout_ms = 0;
  return record;
}

int Request(int fd, unsigned long request, void* arg) {
  errno = 0;
  const int result = Ioctl(fd, request, arg);
  return result < 0 ? -errno : result;
}

int Register(int fd, int32_t service_id) {
  return Request(fd, 0x4004ea00, reinterpret_cast<void*>(static_cast<intptr_t>(service_id)));
}

int MakeMemfd(size_t size) {
  const int fd = memfd_create("test", MFD_CLOEXEC);
  if (fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
  return fd;
}

std::vector<uint8_t> ReadFd(int fd, size_t size) {
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(pread(fd, bytes.data(), size, 0), static_cast<ssize_t>(size));
  return bytes;
}

class SimulatedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern_path = platform_testing::TempPath("oskl-XXXXXX");
    char* pattern = pattern_path.data();
    ASSERT_NE(mkdtemp(pattern), nullptr);
    run_dir_ = pattern;
    InstallSimulatedLink(run_dir_);
  }
  void TearDown() override {
    for (int fd : open_) Close(fd);
    UninstallSimulatedLink();
    std::filesystem::remove_all(run_dir_);
  }

  int OpenNode(bool server) {
    const int fd = Open(server ? kServerDevicePath : kClientDevicePath, O_RDWR);
    EXPECT_GE(fd, 0);
    open_.push_back(fd);
    return fd;
  }

  void CloseNode(int fd) {
    Request(fd, 0x0000ea08, nullptr);
    Close(fd);
    open_.erase(std::find(open_.begin(), open_.end(), fd));
  }

  // Sends a message with the given bytes and, when `dma` is set, that DMA part.
  uint64_t SendBytes(int fd, const std::string& bytes, const BufferRecord* dma = nullptr,
                     unsigned long dma_request = 0x4008ea04) {
    MessageRecord message;
    message.size = static_cast<uint32_t>(bytes.size());
    message.dma_size = dma != nullptr ? dma->size : 0;
    EXPECT_EQ(Request(fd, 0xc008ea01, &message), 0);
    EXPECT_NE(message.id, 0u);
    BufferRecord data = Bytes(message.id, bytes.data(), message.size);
    EXPECT_EQ(Request(fd, 0x4008ea03, &data), 0);
    if (dma != nullptr) {
      BufferRecord part = *dma;
      part.id = message.id;
      EXPECT_EQ(Request(fd, dma_request, &part), 0);
    }
    return message.id;
  }

  // Waits for the next message and reads its bytes.
  MessageRecord Receive(int fd, std::string* bytes) {
    MessageRecord message;
    message.wait_ms = -1;
    EXPECT_EQ(Request(fd, 0xc008ea07, &message), 0);
    bytes->assign(message.size, '\0');
    BufferRecord data = Bytes(message.id, message.size ? &(*bytes)[0] : nullptr, message.size);
    EXPECT_EQ(Request(fd, 0x4008ea02, &data), 0);
    return message;
  }

  std::string run_dir_;
  std::vector<int> open_;
};

TEST_F(SimulatedLinkTest, RegistrationIsPerServiceIdAndSide) {
  const int early_client = OpenNode(false);
  EXPECT_EQ(Register(early_client, 7), -ENODEV);  // no server yet: the caller retries

  const int server = OpenNode(true);
  EXPECT_EQ(Register(server, 7), 0);
  EXPECT_EQ(Register(server, 8), -EBUSY);  // one registration per file
  EXPECT_EQ(Register(OpenNode(true), 7), -EBUSY);
  EXPECT_EQ(Register(OpenNode(true), 8), 0);

  EXPECT_EQ(Register(early_client, 7), 0);  // the retry succeeds once the server is there
  EXPECT_EQ(Register(OpenNode(false), 7), -EBUSY);

  ASSERT_TRUE(SetLinkAvailable(run_dir_, false));
  EXPECT_EQ(Register(OpenNode(true), 9), -ENODEV);
  EXPECT_EQ(Register(OpenNode(false), 8), -ENODEV);
  ASSERT_TRUE(SetLinkAvailable(run_dir_, true));
  EXPECT_EQ(Register(OpenNode(false), 8), 0);
}

TEST_F(SimulatedLinkTest, MessagesTravelBothWaysWithIds) {
  const int server = OpenNode(true);
  ASSERT_EQ(Register(server, 3), 0);
  MessageRecord early;
  EXPECT_EQ(Request(server, 0xc008ea01, &early), -ENOTCONN);  // nobody to send to yet
  const int client = OpenNode(false);
  ASSERT_EQ(Register(client, 3), 0);

  const uint64_t first = SendBytes(client, "hello");
  const uint64_t second = SendBytes(client, "");
  EXPECT_NE(first, second);
  MessageRecord oversize;
  oversize.size = 12289;
  EXPECT_EQ(Request(client, 0xc008ea01, &oversize), -EMSGSIZE);

  std::string bytes;
  MessageRecord message = Receive(server, &bytes);
  EXPECT_EQ(message.id, first);
  EXPECT_EQ(bytes, "hello");
  EXPECT_EQ(message.dma_size, 0u);

  // An empty message is read with size 0 and no memory.
  message.wait_ms = -1;
  ASSERT_EQ(Request(server, 0xc008ea07, &message), 0);
  EXPECT_EQ(message.id, second);
  EXPECT_EQ(message.size, 0u);
  BufferRecord wrong_size = Bytes(message.id, "x", 1);
  EXPECT_EQ(Request(server, 0x4008ea02, &wrong_size), -EINVAL);
  BufferRecord empty = Bytes(message.id, nullptr, 0);
  EXPECT_EQ(Request(server, 0x4008ea02, &empty), 0);
  EXPECT_EQ(Request(server, 0x4008ea02, &empty), -ENOENT);  // already read

  MessageRecord wait;
  wait.wait_ms = 10;
  EXPECT_EQ(Request(server, 0xc008ea07, &wait), -ETIME);

  SendBytes(server, std::string(12288, 'r'));
  Receive(client, &bytes);
  EXPECT_EQ(bytes, std::string(12288, 'r'));
}

TEST_F(SimulatedLinkTest, DmaPartsAreHeldUntilReceivedOrCancelled) {
  const int server = OpenNode(true);
  ASSERT_EQ(Register(server, 4), 0);
  const int client = OpenNode(false);
  ASSERT_EQ(Register(client, 4), 0);

  // A message announced with a DMA part travels only together with it.
  std::vector<uint8_t> user(1000);
  for (size_t i = 0; i < user.size(); ++i) user[i] = static_cast<uint8_t>(i * 7);
  MessageRecord announced;
  announced.size = 1;
  announced.dma_size = 1000;
  ASSERT_EQ(Request(client, 0xc008ea01, &announced), 0);
  BufferRecord header = Bytes(announced.id, "a", 1);
  ASSERT_EQ(Request(client, 0x4008ea03, &header), 0);
  MessageRecord wait;
  wait.wait_ms = 20;
  EXPECT_EQ(Request(server, 0xc008ea07, &wait), -ETIME);
  BufferRecord user_part = UserDma(announced.id, user.data(), 1000);
  ASSERT_EQ(Request(client, 0x4008ea04, &user_part), 0);
  user.assign(user.size(), 0);  // the driver took its copy when the part was sent

  // A strided part from a dma-buf: 35 bytes in lines of 10 bytes, 16 apart, from offset 100.
  const int source = MakeMemfd(4096);
  std::vector<uint8_t> pattern(4096);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(pwrite(source, pattern.data(), pattern.size(), 0), 4096);
  BufferRecord strided = FdDma(0, source, 35, 100, 10, 16);
  SendBytes(client, "b", &strided, 0x4030ea0c);

  std::string bytes;
  const MessageRecord a = Receive(server, &bytes);
  EXPECT_EQ(bytes, "a");
  EXPECT_EQ(a.dma_size, 1000u);
  const MessageRecord b = Receive(server, &bytes);
  EXPECT_EQ(b.dma_size, 35u);
  EXPECT_EQ(HeldDmaPartCount(), 2u);

  // The second part lands in the receiver's layout: lines of 7 bytes, 9 apart, from offset 8.
  const int destination = MakeMemfd(64);
  BufferRecord into = FdDma(b.id, destination, 35, 8, 7, 9);
  ASSERT_EQ(Request(server, 0x4030ea0d, &into), 0);
  std::vector<uint8_t> expected_packed;
  for (int line = 0; line < 4; ++line) {
    for (int i = 0; i < (line < 3 ? 10 : 5); ++i) expected_packed.push_back(pattern[100 + line * 16 + i]);
  }
  std::vector<uint8_t> expected(64, 0);
  for (int i = 0; i < 35; ++i) expected[8 + (i / 7) * 9 + i % 7] = expected_packed[i];
  EXPECT_EQ(ReadFd(destination, 64), expected);
  EXPECT_EQ(Request(server, 0x4030ea0d, &into), -ENOENT);
  EXPECT_EQ(HeldDmaPartCount(), 1u);

  // The first part: a wrong size is refused and the part stays; a cancellation drops it.
  std::vector<uint8_t> received(1000);
  BufferRecord too_small = UserDma(a.id, received.data(), 999);
  EXPECT_EQ(Request(server, 0x4008ea05, &too_small), -EINVAL);
  EXPECT_EQ(HeldDmaPartCount(), 1u);
  BufferRecord cancel = Cancel(a.id);
  EXPECT_EQ(Request(server, 0x4008ea05, &cancel), 0);
  EXPECT_EQ(HeldDmaPartCount(), 0u);
  BufferRecord late = UserDma(a.id, received.data(), 1000);
  EXPECT_EQ(Request(server, 0x4008ea05, &late), -ENOENT);

  // A part that is received arrives as it was sent.
  std::vector<uint8_t> sent(300);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(255 - i);
  BufferRecord whole = UserDma(0, sent.data(), 300);
  SendBytes(client, "c", &whole);
  const MessageRecord c = Receive(server, &bytes);
  std::vector<uint8_t> got(300);
  BufferRecord destination_user = UserDma(c.id, got.data(), 300);
  ASSERT_EQ(Request(server, 0x4008ea05, &destination_user), 0);
  EXPECT_EQ(got, sent);
  close(source);
  close(destination);
}

// A sender writes later DMA parts into the memory files of parts the receiver has let go: every part
// still arrives as it was when it was sent, whatever the sizes before it, and parts held at the same
// time never share a file.
TEST_F(SimulatedLinkTest, LaterDmaPartsArriveIntactInReusedMemoryFiles) {
  const int server = OpenNode(true);
  ASSERT_EQ(Register(server, 6), 0);
  const int client = OpenNode(false);
  ASSERT_EQ(Register(client, 6), 0);
  auto pattern = [](size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 9));
    return bytes;
  };
  auto send = [&](std::vector<uint8_t>* part) {
    BufferRecord dma = UserDma(0, part->data(), static_cast<uint32_t>(part->size()));
    SendBytes(client, "p", &dma);
    std::fill(part->begin(), part->end(), 0);  // the driver took its copy
  };
  auto receive_part = [&](const MessageRecord& message) {
    std::vector<uint8_t> got(message.dma_size);
    BufferRecord into = UserDma(message.id, got.data(), message.dma_size);
    EXPECT_EQ(Request(server, 0x4008ea05, &into), 0);
    return got;
  };

  struct Case {
    size_t size;
    bool cancel;
  };
  const Case cases[] = {{65536, false}, {1000, false}, {65536, true}, {4096, false}, {131072, false}, {10, false}};
  uint8_t seed = 1;
  std::string bytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> part = pattern(c.size, ++seed);
    send(&part);
    const MessageRecord message = Receive(server, &bytes);
    ASSERT_EQ(message.dma_size, c.size);
    if (c.cancel) {
      BufferRecord cancel = Cancel(message.id);
      EXPECT_EQ(Request(server, 0x4008ea05, &cancel), 0);
    } else {
      EXPECT_EQ(receive_part(message), pattern(c.size, seed));
    }
    // The receiver's release travels ahead of this answer: the sender has its file back by now.
    SendBytes(server, "sync");
    Receive(client, &bytes);
  }

  std::vector<uint8_t> first = pattern(65536, 100), second = pattern(65536, 101);
  send(&first);
  send(&second);
  const MessageRecord a = Receive(server, &bytes);
  const MessageRecord b = Receive(server, &bytes);
  EXPECT_EQ(receive_part(b), pattern(65536, 101));
  EXPECT_EQ(receive_part(a), pattern(65536, 100));
  EXPECT_EQ(HeldDmaPartCount(), 0u);
}

// A dma-buf part is packed on the way and lands in the receiver's own layout, whether it is small
// enough to travel inside its packet or travels as a memory file, and whether its regions have few
// lines (copied line by line) or many (mapped).
TEST_F(SimulatedLinkTest, DmaBufPartsOfEverySizeArriveInTheReceiversLayout) {
  const int server = OpenNode(true);
  ASSERT_EQ(Register(server, 7), 0);
  const int client = OpenNode(false);
  ASSERT_EQ(Register(client, 7), 0);
  struct Layout {
    uint32_t offset, width, stride;
  };
  struct Case {
    uint32_t size;
    Layout from, to;
  };
  const Case cases[] = {
      {35, {100, 10, 16}, {8, 7, 9}},                 // in the packet, few lines
      {2000, {3, 10, 16}, {1, 20, 21}},               // in the packet, many lines
      {16384, {0, 16384, 16384}, {5, 16384, 16384}},  // the largest part in the packet
      {20000, {100, 5000, 6000}, {7, 4000, 4100}},    // a memory file, few lines
      {40000, {100, 1000, 1600}, {0, 800, 900}},      // a memory file, many lines
  };
  auto region_bytes = [](const Layout& layout, uint32_t size) {
    const uint32_t lines = (size + layout.width - 1) / layout.width;
    return layout.offset + (lines - 1) * layout.stride + (size - (lines - 1) * layout.width);
  };
  std::string bytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const uint32_t source_size = region_bytes(c.from, c.size), destination_size = region_bytes(c.to, c.size);
    const int source = MakeMemfd(source_size);
    std::vector<uint8_t> pattern(source_size);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
    ASSERT_EQ(pwrite(source, pattern.data(), pattern.size(), 0), static_cast<ssize_t>(source_size));
    BufferRecord part = FdDma(0, source, c.size, c.from.offset, c.from.width, c.from.stride);
    SendBytes(client, "d", &part, 0x4030ea0c);
    const MessageRecord message = Receive(server, &bytes);
    ASSERT_EQ(message.dma_size, c.size);
    EXPECT_EQ(HeldDmaPartCount(), 1u);

    const int destination = MakeMemfd(destination_size);
    BufferRecord into = FdDma(message.id, destination, c.size, c.to.offset, c.to.width, c.to.stride);
    ASSERT_EQ(Request(server, 0x4030ea0d, &into), 0);
    std::vector<uint8_t> expected(destination_size, 0);
    for (uint32_t i = 0; i < c.size; ++i) {
      expected[c.to.offset + (i / c.to.width) * c.to.stride + i % c.to.width] =
          pattern[c.from.offset + (i / c.from.width) * c.from.stride + i % c.from.width];
    }
    EXPECT_EQ(ReadFd(destination, destination_size), expected);
    EXPECT_EQ(HeldDmaPartCount(), 0u);
    close(source);
    close(destination);
  }
}

// Once its receiver has left, a file reads the peer again on its own: a peer that sends far more than
// the socket holds is not held up while nobody waits, and the peer's leaving is noticed by a sender.
TEST_F(SimulatedLinkTest, AFileWhoseReceiverLeftReadsThePeerAgain) {
  const int server = OpenNode(true);
  ASSERT_EQ(Register(server, 8), 0);
  const int client = OpenNode(false);
  ASSERT_EQ(Register(client, 8), 0);
  std::string bytes;
  SendBytes(client, "first");
  Receive(server, &bytes);  // the receiver read the connection itself, and left

  constexpr int kMessages = 400;  // 4.8 MB, many times what the socket holds
  auto sender = std::async(std::launch::async, [&] {
    for (int i = 0; i < kMessages; ++i) SendBytes(client, std::string(12000, static_cast<char>('a' + i % 26)));
  });
  ASSERT_EQ(sender.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  for (int i = 0; i < kMessages; ++i) {
    Receive(server, &bytes);
    ASSERT_EQ(bytes, std::string(12000, static_cast<char>('a' + i % 26))) << i;
  }

  CloseNode(client);
  MessageRecord message;
  message.size = 1;
  int result = 0;
  for (int waited = 0; waited < 2000 && (result = Request(server, 0xc008ea01, &message)) == 0; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(result, -ESHUTDOWN);
}

// A DMA part of a size marked failing is lost with its message, whether it would travel in its
// packet or as a memory file, for files registered before the mark and after it; other sizes pass,
// and the size passes again once the mark is gone.
TEST_F(SimulatedLinkTest, DmaPartsOfAFailingSizeAreLostWithTheirMessages) {
  ASSERT_TRUE(SetDmaSendFault(run_dir_, 100, true));
  const int server = OpenNode(true);
  ASSERT_EQ(Register(server, 9), 0);
  const int client = OpenNode(false);
  ASSERT_EQ(Register(client, 9), 0);
  ASSERT_TRUE(SetDmaSendFault(run_dir_, 40000, true));
  ASSERT_TRUE(SetDmaSendFault(run_dir_, 40000, true));  // marked once
  EXPECT_FALSE(SetDmaSendFault(run_dir_, 0, true));

  std::vector<uint8_t> part(40001, 5);  // the largest size sent
  auto send = [&](uint32_t size) {
    MessageRecord message;
    message.size = 1;
    message.dma_size = size;
    EXPECT_EQ(Request(client, 0xc008ea01, &message), 0);
    BufferRecord data = Bytes(message.id, "m", 1);
    EXPECT_EQ(Request(client, 0x4008ea03, &data), 0);
    BufferRecord dma = UserDma(message.id, part.data(), size);
    return Request(client, 0x4008ea04, &dma);
  };
  auto arrives = [&](uint32_t size) {
    MessageRecord wait;
    wait.wait_ms = 50;
    if (Request(server, 0xc008ea07, &wait) != 0) return false;
    std::string bytes(wait.size, '\0');
    BufferRecord data = Bytes(wait.id, &bytes[0], wait.size);
    EXPECT_EQ(Request(server, 0x4008ea02, &data), 0);
    std::vector<uint8_t> got(wait.dma_size);
    BufferRecord into = UserDma(wait.id, got.data(), wait.dma_size);
    EXPECT_EQ(Request(server, 0x4008ea05, &into), 0);
    return wait.dma_size == size && got == std::vector<uint8_t>(part.begin(), part.begin() + size);
  };
  for (uint32_t size : {100u, 40000u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(send(size), -EIO);
    EXPECT_FALSE(arrives(size));
    EXPECT_EQ(send(size + 1), 0);
    EXPECT_TRUE(arrives(size + 1));
    ASSERT_TRUE(SetDmaSendFault(run_dir_, size, false));
    EXPECT_EQ(send(size), 0);
    EXPECT_TRUE(arrives(size));
  }
  EXPECT_EQ(HeldDmaPartCount(), 0u);
}

TEST_F(SimulatedLinkTest, ShutdownAndPeerLossEndTheLink) {
  const int server = OpenNode(true);
  ASSERT_EQ(Register(server, 5), 0);
  const int client = OpenNode(false);
  ASSERT_EQ(Register(client, 5), 0);

  std::vector<uint8_t> part(64, 1);
  BufferRecord dma = UserDma(0, part.data(), 64);
  SendBytes(client, "last", &dma);
  CloseNode(client);

  // What was delivered before the peer left is still taken; then the service is down.
  std::string bytes;
  const MessageRecord last = Receive(server, &bytes);
  EXPECT_EQ(bytes, "last");
  MessageRecord next;
  next.wait_ms = -1;
  EXPECT_EQ(Request(server, 0xc008ea07, &next), -ESHUTDOWN);
  EXPECT_EQ(Request(server, 0xc008ea01, &next), -ESHUTDOWN);
  std::vector<uint8_t> got(64);
  BufferRecord receive = UserDma(last.id, got.data(), 64);
  EXPECT_EQ(Request(server, 0x4008ea05, &receive), 0);
  EXPECT_EQ(got, part);
  EXPECT_EQ(Register(OpenNode(false), 5), -ENODEV);  // until the server registers again

  // A blocked wait ends when its own file shuts down; every request then answers -ESHUTDOWN.
  const int server2 = OpenNode(true);
  ASSERT_EQ(Register(server2, 6), 0);  // before the wait: an unregistered file answers -ENOTCONN
  auto waiter = std::async(std::launch::async, [server2] {
    MessageRecord record;
    record.wait_ms = -1;
    return Request(server2, 0xc008ea07, &record);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Request(server2, 0x0000ea08, nullptr), 0);
  EXPECT_EQ(waiter.get(), -ESHUTDOWN);
  EXPECT_EQ(Request(server2, 0xc008ea01, &next), -ESHUTDOWN);
  EXPECT_EQ(Register(OpenNode(true), 6), 0);  // the shut-down file no longer holds the service

  CloseNode(server);
  const int server3 = OpenNode(true);
  EXPECT_EQ(Register(server3, 5), 0);
  EXPECT_EQ(Register(OpenNode(false), 5), 0);
  CloseNode(server3);
  EXPECT_EQ(Request(server3, 0xc008ea07, &next), -EBADF);
}

TEST_F(SimulatedLinkTest, MalformedFramesFromThePeerAreDropped) {
  const int server = OpenNode(true);
  ASSERT_EQ(Register(server, 11), 0);

  // A peer that writes its own frames to the service's socket.
  const int peer = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string path = run_dir_ + "/service-11.sock";
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  char greeting[64];
  ASSERT_GT(recv(peer, greeting, sizeof(greeting), 0), 0);

  struct Frame {
    uint32_t type;
    uint32_t size;
    uint64_t id;
    uint32_t dma_size;
    uint32_t reserved;
    char bytes[4];
  };
  const size_t kFrameSize = offsetof(Frame, bytes) + 4;
  ASSERT_EQ(send(peer, "abc", 3, 0), 3);                       // shorter than a frame
  Frame no_part = {3, 4, 1, 100, 0, {'n', 'o', 'p', 'e'}};     // announces a part, sends none
  ASSERT_GT(send(peer, &no_part, kFrameSize, 0), 0);
  Frame wrong_size = {3, 9, 2, 0, 0, {'b', 'a', 'd', '!'}};    // size disagrees with the packet
  ASSERT_GT(send(peer, &wrong_size, kFrameSize, 0), 0);
  Frame short_part = {5, 2, 4, 100, 0, {'s', 'h', 'o', 'r'}};  // its part is not all there
  ASSERT_GT(send(peer, &short_part, kFrameSize, 0), 0);
  Frame no_bytes = {5, 4, 5, 0, 0, {'z', 'e', 'r', 'o'}};  // carries a part of no bytes
  ASSERT_GT(send(peer, &no_bytes, kFrameSize, 0), 0);
  Frame good = {3, 4, 3, 0, 0, {'g', 'o', 'o', 'd'}};
  ASSERT_GT(send(peer, &good, kFrameSize, 0), 0);

  std::string bytes;
  const MessageRecord message = Receive(server, &bytes);
  EXPECT_EQ(message.id, 3u);
  EXPECT_EQ(bytes, "good");
  MessageRecord wait;
  wait.wait_ms = 50;
  EXPECT_EQ(Request(server, 0xc008ea07, &wait), -ETIME);
  close(peer);
}

}  // namespace
}  // namespace oskelcomm
}  // namespace platform
