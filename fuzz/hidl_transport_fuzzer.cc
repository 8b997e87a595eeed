// The transport's message framing, as a process that serves an object reads it from a client's
// connection: each message is a header (magic, type, sequence, target, code, flags, status, descriptor
// count, payload size), its payload and the descriptors sent with it. The input is a list of messages,
// each a 7-byte prefix (flags, type, code, announced descriptor count, target, payload length in two
// bytes) and the payload; flag bit 0 breaks the magic, bit 1 announces more payload than follows,
// bit 7 sends a descriptor along. The connection is then closed from this side: the server must
// answer what it takes, read up to the end and close its side too.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/hidl/binder.h"
#include "platform/hidl/parcel.h"
#include "platform/hidl/testing/echo_service.h"
#include "platform/hidl/transport.h"

namespace {

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::BHwBinder;
using android::hardware::IBinder;
using android::hardware::Parcel;

constexpr uint32_t kMagic = 0x58545748;

struct Header {
  uint32_t magic;
  uint32_t type;
  uint64_t seq;
  uint64_t target;
  uint32_t code;
  uint32_t flags;
  int32_t status;
  uint32_t fd_count;
  uint64_t payload_size;
};
static_assert(sizeof(Header) == 48, "the transport's header");

// Reads the test record (code 1) or a binder and an int32 (code 2) and answers the int32 back.
class Target : public BHwBinder {
 protected:
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t, TransactCallback callback) override {
    if (!data.enforceInterface(hidl_testing::kEchoDescriptor)) return android::BAD_TYPE;
    int32_t value = 0;
    if (code == 1) {
      const hidl_testing::EchoRecord* record = nullptr;
      const status_t status = hidl_testing::ReadEchoRecord(data, &record);
      if (status != OK) return status;
      value = static_cast<int32_t>(record->label.size() + record->words.size());
    } else if (code == 2) {
      sp<IBinder> binder;
      status_t status = data.readNullableStrongBinder(&binder);
      if (status == OK) status = data.readInt32(&value);
      if (status != OK) return status;
    } else {
      return android::UNKNOWN_TRANSACTION;
    }
    reply->writeInt32(value);
    if (callback) callback(*reply);
    return OK;
  }
};

std::string socket_path;

bool SendAll(int fd, const void* bytes, size_t size, int passed_fd) {
  const auto* at = static_cast<const uint8_t*>(bytes);
  while (size > 0) {
    iovec part = {const_cast<uint8_t*>(at), size};
    const ssize_t n = fuzz_support::SendWithDescriptor(fd, &part, 1, passed_fd);
    if (n <= 0) return false;
    passed_fd = -1;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  socket_path = fuzz_support::MakeTempFolder("hidl_transport_fuzzer") + "/target";
  static sp<IBinder> target = new Target();
  if (android::hardware::transport::Publish(socket_path, target) != OK) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) abort();
  // The server's answers are read all along, so that it never waits on this side.
  std::thread reader([fd] {
    std::vector<uint8_t> sink(1 << 16);
    for (;;) {
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 253)];
      iovec part = {sink.data(), sink.size()};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      const ssize_t n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
      for (cmsghdr* cmsg = n > 0 ? CMSG_FIRSTHDR(&message) : nullptr; cmsg != nullptr;
           cmsg = CMSG_NXTHDR(&message, cmsg)) {
        const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int passed;
          memcpy(&passed, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
          close(passed);
        }
      }
      if (n <= 0) return;
    }
  });
  uint64_t seq = 1;
  while (size >= 7) {
    const uint8_t flags = data[0];
    Header header{};
    header.magic = (flags & 1) ? kMagic ^ data[1] ^ 0x100 : kMagic;
    header.type = data[1] % 5;
    header.seq = seq++;
    header.code = data[2] % 4;
    header.flags = (flags >> 6) & 1;  // one-way
    header.fd_count = data[3] % 4;
    header.target = data[4] % 3;
    size_t length = data[5] | data[6] << 8;
    data += 7;
    size -= 7;
    if (length > size) length = size;
    header.payload_size = length + ((flags & 2) ? 1 + ((flags >> 2) & 7) * 1000 : 0);
    const int passed = (flags & 0x80) ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    const bool sent = SendAll(fd, &header, sizeof(header), passed) && (length == 0 || SendAll(fd, data, length, -1));
    if (passed >= 0) close(passed);
    data += length;
    size -= length;
    if (!sent) break;
  }
  shutdown(fd, SHUT_WR);
  reader.join();
  close(fd);
  return 0;
}
