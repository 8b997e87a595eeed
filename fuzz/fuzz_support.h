// Helpers shared by the fuzz targets.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fuzz_support {

// A new folder under $TMPDIR (or /tmp) whose name starts with `name`, removed with its contents when
// the process exits normally; aborts when none can be made. One per process.
inline std::string MakeTempFolder(const std::string& name) {
  static std::string folder;
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + ".XXXXXX";
  if (!folder.empty() || mkdtemp(pattern.data()) == nullptr) abort();
  folder = pattern;
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  return folder;
}

// Replaces the file at `path` by the fuzzer's bytes; aborts when it cannot be written.
inline void WriteInputFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

// Waits until `fd` has something to read (also its end), for at most `timeout_ms`; the fuzzer's
// timer signals do not cut the wait short.
inline bool WaitReadable(int fd, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (polled == 1) return true;
    if (polled == 0 || errno != EINTR) return false;
  }
}

// Takes bytes, little-endian numbers and byte runs from the front of an input; past its end every
// byte reads as zero and every run is cut short.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  uint8_t Byte() { return size_ > 0 ? (--size_, *data_++) : 0; }
  uint32_t Word() { return Byte() | Byte() << 8 | Byte() << 16 | static_cast<uint32_t>(Byte()) << 24; }
  // A three-byte length, at most `limit`.
  uint32_t Length(uint32_t limit) {
    const uint32_t value = Byte() | (Byte() << 8) | (Byte() << 16);
    return value % (limit + 1);
  }
  std::vector<uint8_t> Take(size_t n) {
    n = n < size_ ? n : size_;
    std::vector<uint8_t> bytes(data_, data_ + n);
    data_ += n;
    size_ -= n;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Typed entries of a host list: each is a type byte, a 16-bit little-endian size and that many bytes
// of data (cut short at the end of the input); at most `limit` entries.
struct TypedEntry {
  uint8_t type;
  std::vector<uint8_t> data;
};
inline std::vector<TypedEntry> TypedEntries(const uint8_t* data, size_t size, size_t limit = 32) {
  std::vector<TypedEntry> entries;
  size_t at = 0;
  while (at + 3 <= size && entries.size() < limit) {
    TypedEntry e;
    e.type = data[at];
    const size_t want = data[at + 1] | (static_cast<size_t>(data[at + 2]) << 8);
    at += 3;
    const size_t take = want < size - at ? want : size - at;
    e.data.assign(data + at, data + at + take);
    at += take;
    entries.push_back(std::move(e));
  }
  return entries;
}

// Sends `parts` on a socket with descriptor `passed` attached (none when negative); the result of
// sendmsg.
inline ssize_t SendWithDescriptor(int socket, iovec* parts, size_t count, int passed) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (passed >= 0) {
    memset(control, 0, sizeof(control));
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cmsg), &passed, sizeof(int));
  }
  return sendmsg(socket, &message, MSG_NOSIGNAL);
}

}  // namespace fuzz_support

#endif  // FUZZ_FUZZ_SUPPORT_H_
