/*
 * Carries secure-world requests between processes as single packets on a Unix-domain socket.
 * SendPacket and ReceivePacket move the bytes and attached descriptors for both sides. On the
 * client side, ConnectTrustedAppd opens a connection and the Remote functions each make one
 * exchange on a fresh one. On the server side, ServeSecureWorld accepts connections and gives each
 * a thread running a Connection, which maps the client's buffer, forwards commands to the shared
 * SecureWorld and cleans up when the client leaves.
 */
#include "platform/trusted_app/remote.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {
namespace trusted_app {
namespace {

// Emptying the list as well makes a second call harmless and lets the next packet start with no
// old descriptors.
void CloseAll(std::vector<int>* fds) {
  for (int fd : *fds) close(fd);
  fds->clear();
}

// Returns whether the packet went out. Handle() passes this on, so an error reply keeps the
// connection open while a failed send ends it.
bool Reply(int socket, int result, int error, const void* payload = nullptr, size_t size = 0) {
  WireReply reply{result, error, static_cast<uint32_t>(size)};
  return SendPacket(socket, &reply, sizeof(reply), payload, size, {});
}

// One request and its reply on a script connection of its own.
bool Exchange(uint32_t op, const std::vector<uint8_t>& payload, WireReply* reply,
              std::vector<uint8_t>* reply_payload) {
  int socket = ConnectTrustedAppd();
  if (socket < 0) return false;
  WireRequest request{};
  request.op = op;
  request.payload_length = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> data;
  std::vector<int> fds;
  bool ok = SendPacket(socket, &request, sizeof(request), payload.data(), payload.size(), {}) &&
            ReceivePacket(socket, &data, &fds) && data.size() >= sizeof(WireReply);
  // Descriptors may have arrived even when the exchange failed, so they are closed before the
  // outcome is looked at.
  CloseAll(&fds);
  close(socket);
  if (!ok) return false;
  memcpy(reply, data.data(), sizeof(*reply));
  if (reply_payload != nullptr) {
    reply_payload->assign(data.begin() + sizeof(WireReply), data.end());
  }
  return true;
}

// One session of a remote client: the connection, the mapped shared buffer and the application.
class Connection {
 public:
  Connection(SecureWorld* world, int socket) : world_(world), socket_(socket) {}
  // Covers clients that vanish without kWireShutdown; after a regular shutdown session_ has been
  // moved from and is null. The session goes before the mapping because its application works in
  // that buffer. The socket is not closed here, as ServeSecureWorld does that after joining the
  // thread.
  ~Connection() {
    if (session_) world_->Shutdown(std::move(session_));
    if (buffer_ != nullptr) munmap(buffer_, mapped_);
  }

  void Serve() {
    std::vector<uint8_t> data;
    std::vector<int> fds;
    while (ReceivePacket(socket_, &data, &fds)) {
      bool keep_going = Handle(data, fds);
      CloseAll(&fds);
      if (!keep_going) break;
    }
    // A packet that was cut short can fail to be received and still have delivered descriptors.
    CloseAll(&fds);
  }

 private:
  // Serves one request; false ends the connection.
  bool Handle(const std::vector<uint8_t>& data, const std::vector<int>& fds) {
    WireRequest request;
    if (data.size() < sizeof(request)) {
      Reply(socket_, -1, EINVAL);
      return false;
    }
    memcpy(&request, data.data(), sizeof(request));
    // The declared payload length must match the packet exactly. For a send, the count must also
    // equal the descriptors that arrived, since the loop below indexes fds by it. Such a mismatch
    // is answered and the connection goes on, unlike a packet too short to hold a request.
    if (request.payload_length != data.size() - sizeof(request) || request.fd_count > kMaxIonBuffers ||
        (request.op == kWireSend && request.fd_count != fds.size())) {
      return Reply(socket_, -1, EINVAL);
    }
    const uint8_t* payload = data.data() + sizeof(request);
    switch (request.op) {
      case kWireStart:
        return Start(request, payload, fds);
      case kWireSend: {
        if (!session_) return Reply(socket_, -1, EINVAL);
        std::vector<std::pair<int, uint32_t>> ion;
        for (uint32_t i = 0; i < request.fd_count; ++i) ion.emplace_back(fds[i], request.fd_offsets[i]);
        SendResult result = session_->Send(request.args[0], request.args[1], request.args[2],
                                           request.args[3], ion);
        return Reply(socket_, result.result, result.error);
      }
      case kWireShutdown: {
        if (!session_) return Reply(socket_, -1, EINVAL);
        // The session is given up whatever the result, and returning false then ends the
        // connection.
        SendResult result = world_->Shutdown(std::move(session_));
        Reply(socket_, result.result, result.error);
        return false;
      }
      case kWireAddFault: {
        Fault fault;
        if (!Fault::Parse(payload, request.payload_length, &fault)) return Reply(socket_, -1, EINVAL);
        world_->AddFault(std::move(fault));
        return Reply(socket_, 0, 0);
      }
      case kWireClearFaults:
        world_->ClearFaults();
        return Reply(socket_, 0, 0);
      case kWireAuthTokenKey: {
        std::vector<uint8_t> key = world_->AuthTokenKey();
        bool ok = Reply(socket_, 0, 0, key.data(), key.size());
        std::fill(key.begin(), key.end(), 0);
        return ok;
      }
      case kWireSessionCount:
        // The count travels in the result field, so here a positive result is no error.
        return Reply(socket_, world_->SessionCount(), 0);
    }
    return Reply(socket_, -1, EINVAL);
  }

  // Starts the connection's one session. The reply carries a one-byte flag that tells the client
  // whether to hand out a handle although the start failed.
  bool Start(const WireRequest& request, const uint8_t* payload, const std::vector<int>& fds) {
    if (session_ || fds.size() != 1) return Reply(socket_, -1, EINVAL);
    const char* text = reinterpret_cast<const char*>(payload);
    const size_t length = request.payload_length;
    // The search is bounded by the payload, which need not contain a zero byte; what follows the
    // first one is the name.
    const void* zero = memchr(text, 0, length);
    if (zero == nullptr) return Reply(socket_, -1, EINVAL);
    std::string folder(text, static_cast<const char*>(zero) - text);
    std::string name(static_cast<const char*>(zero) + 1, text + length);
    const uint32_t size = request.args[0];
    struct stat st;
    // Only a buffer whose size cannot shrink under the mapping is taken.
    const int seals = fcntl(fds[0], F_GET_SEALS);
    // The file may be larger than asked, because the client rounds it up to whole pages: a
    // 5000-byte buffer arrives as 8192 bytes.
    if (size == 0 || size > kMaxSharedBufferSize || fstat(fds[0], &st) != 0 ||
        static_cast<uint64_t>(st.st_size) < size || seals < 0 || !(seals & F_SEAL_SHRINK)) {
      return Reply(socket_, -1, EINVAL);
    }
    void* buffer = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
    if (buffer == MAP_FAILED) return Reply(socket_, -1, errno);
    buffer_ = static_cast<uint8_t*>(buffer);
    mapped_ = size;
    SendResult result;
    bool return_handle = false;
    session_ = world_->Start(folder, name, buffer_, size, &result, &return_handle);
    const uint8_t flag = return_handle ? 1 : 0;
    return Reply(socket_, result.result, result.error, &flag, sizeof(flag));
  }

  SecureWorld* world_;
  int socket_;
  uint8_t* buffer_ = nullptr;
  size_t mapped_ = 0;
  std::unique_ptr<Session> session_;
};

}  // namespace

bool SendPacket(int socket, const void* head, size_t head_size, const void* payload,
                size_t payload_size, const std::vector<int>& fds) {
  iovec iov[2] = {{const_cast<void*>(head), head_size}, {const_cast<void*>(payload), payload_size}};
  msghdr message{};
  message.msg_iov = iov;
  // An empty payload leaves out the second part, whose pointer may then be null.
  message.msg_iovlen = payload_size != 0 ? 2 : 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kMaxIonBuffers + 1))];
  if (!fds.empty()) {
    // This limit matches the size of the control array above, so the copy below stays inside it.
    if (fds.size() > kMaxIonBuffers + 1) {
      errno = EINVAL;
      return false;
    }
    memset(control, 0, sizeof(control));
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    // cmsg_len leaves out the trailing padding that CMSG_SPACE counts. On 64-bit Linux, three
    // descriptors give 16 + 12 = 28 here and 32 for msg_controllen.
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t sent;
  do {
    // With MSG_NOSIGNAL a peer that has gone yields EPIPE instead of a SIGPIPE that could end the
    // process.
    sent = sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return false;
  if (static_cast<size_t>(sent) != head_size + payload_size) {
    errno = EMSGSIZE;
    return false;
  }
  return true;
}

// Descriptors are appended to `fds` and belong to the caller, who must close them even when this
// returns false.
bool ReceivePacket(int socket, std::vector<uint8_t>* data, std::vector<int>* fds) {
  // Room for the largest request; the vector is cut to the received length at the end.
  data->resize(sizeof(WireRequest) + kMaxWirePayload);
  iovec iov{data->data(), data->size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kMaxIonBuffers + 1))];
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t received;
  do {
    received = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  // Runs before the truncation check, so that descriptors already installed in this process reach
  // the caller and can be closed.
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&message); received >= 0 && cmsg != nullptr;
       cmsg = CMSG_NXTHDR(&message, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    // The inverse of CMSG_LEN: a cmsg_len of 28 with a 16-byte header gives 12 / 4 = 3
    // descriptors.
    const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
      fds->push_back(fd);
    }
  }
  if (received <= 0) {
    // recvmsg leaves errno alone at the end of the connection, so it is set to 0 to tell this case
    // from an error.
    if (received == 0) errno = 0;
    data->clear();
    return false;
  }
  // A packet that lost bytes or descriptors is rejected whole.
  if (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
    errno = EMSGSIZE;
    data->clear();
    return false;
  }
  data->resize(static_cast<size_t>(received));
  return true;
}

int ConnectTrustedAppd() {
  const std::string path = TrustedAppRunDir() + "/" + kTrustedAppSocketName;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, because the terminating zero needs a byte of its own.
  if (path.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int socket_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (socket_fd < 0) return -1;
  if (connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    int error = errno;
    close(socket_fd);
    errno = error;
    return -1;
  }
  return socket_fd;
}

bool RemoteAddFault(const Fault& fault) {
  WireReply reply;
  return Exchange(kWireAddFault, fault.Serialize(), &reply, nullptr) && reply.result == 0;
}

bool RemoteClearFaults() {
  WireReply reply;
  return Exchange(kWireClearFaults, {}, &reply, nullptr) && reply.result == 0;
}

bool RemoteAuthTokenKey(std::vector<uint8_t>* key) {
  WireReply reply;
  return Exchange(kWireAuthTokenKey, {}, &reply, key) && reply.result == 0;
}

// Returns -1 when the exchange fails, otherwise the number of sessions.
int RemoteSessionCount() {
  WireReply reply;
  return Exchange(kWireSessionCount, {}, &reply, nullptr) ? reply.result : -1;
}

bool ServeSecureWorld(SecureWorld* world, const std::string& socket_path, const volatile int* stop) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(address.sun_path)) return false;
  memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  // bind fails if the path exists, as it does when an earlier server ended without removing its
  // socket.
  unlink(socket_path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 16) != 0) {
    close(listener);
    return false;
  }
  // One accepted connection. This function owns the socket and closes it only after the join, so
  // the descriptor number cannot be reused while the thread still works with it.
  struct Client {
    int socket;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::list<Client> clients;
  while (!*stop) {
    // Reap the connections that ended.
    for (auto it = clients.begin(); it != clients.end();) {
      // Only finished threads are joined here, so a long session does not hold up new connections.
      if (!it->done->load()) {
        ++it;
        continue;
      }
      it->thread.join();
      close(it->socket);
      it = clients.erase(it);
    }
    pollfd pfd{listener, POLLIN, 0};
    // The timeout brings the loop back to the stop flag and to reaping even when nobody connects;
    // a poll error or an interruption takes the same path.
    if (poll(&pfd, 1, 100) <= 0) continue;
    int socket_fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket_fd < 0) continue;
    // Each connection serves its application on a thread of its own.
    auto done = std::make_shared<std::atomic<bool>>(false);
    clients.push_back({socket_fd, done, std::thread([world, socket_fd, done] {
                         // The Connection is a temporary destroyed at the end of this statement,
                         // so its session is shut down and its buffer unmapped before done becomes
                         // true.
                         Connection(world, socket_fd).Serve();
                         done->store(true);
                       })});
  }
  // Shutting the sockets down wakes threads blocked in recvmsg, which then see the end of the
  // connection. Without it the joins below could wait for as long as a client stays connected. All
  // are woken before the first join, so they wind down side by side.
  for (Client& client : clients) shutdown(client.socket, SHUT_RDWR);
  for (Client& client : clients) {
    client.thread.join();
    close(client.socket);
  }
  close(listener);
  unlink(socket_path.c_str());
  return true;
}

}  // namespace trusted_app
}  // namespace platform
