/*
 * Carries binder calls between processes over Unix stream sockets. Publish listens on a path and
 * starts a thread that wraps accepted sockets in a Connection; Connect finds or opens the client's
 * end and gives a proxy of the object served there. A Connection works both ways: Transact sends a
 * message and waits, while a reader thread hands replies to waiting callers and posts incoming
 * calls to ProcessState. Both ends count the objects they lend each other, and when the socket
 * ends, Die fails the waiting calls and notifies the proxies.
 */
#include "platform/hidl/transport.h"

#include <android/log.h>
#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace android {
namespace hardware {
namespace transport {
namespace {

constexpr char kTag[] = "hidl";
constexpr uint32_t kMessageMagic = 0x58545748;  // "HWTX"
// Known to a client without any exchange; ids handed out later start at 1.
constexpr uint64_t kRootId = 0;

enum MessageType : uint32_t {
  kTransaction = 1,
  kReply = 2,
  kRelease = 3,
};

// Sent as raw memory, which works because both ends run on one machine. The payload follows
// directly; descriptors travel beside the bytes, and fd_count lets the receiver notice missing
// ones.
struct MessageHeader {
  uint32_t magic;
  uint32_t type;
  uint64_t seq;     // pairs a reply with its transaction
  uint64_t target;  // the object called (transaction) or released (release)
  uint32_t code;    // transaction code; release: how many references go
  uint32_t flags;
  int32_t status;   // reply: the transaction's status
  uint32_t fd_count;
  uint64_t payload_size;
};
static_assert(sizeof(MessageHeader) == 48, "message header is 48 bytes");

void CloseAll(std::vector<int>* fds) {
  for (int fd : *fds) close(fd);
  fds->clear();
}

bool MakeAddress(const std::string& path, sockaddr_un* address) {
  memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // sun_path has 108 bytes on Linux, so a path may have 107 characters and its terminating zero.
  if (path.size() >= sizeof(address->sun_path)) return false;
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The kernel records these credentials when the socket is connected, so one lookup serves the
// whole connection. Where a query fails, the fields keep their defaults.
CallerIdentity PeerIdentity(int fd) {
  CallerIdentity identity;
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
    identity.pid = credentials.pid;
    identity.uid = credentials.uid;
  }
  char label[256];
  socklen_t label_length = sizeof(label);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERSEC, label, &label_length) == 0 && label_length > 0) {
    identity.sid.assign(label, strnlen(label, label_length));
  }
  return identity;
}

class Connection;

// Client connections by socket path, so that lookups share one.
std::mutex& ClientsMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}
// Weak, so that the map does not keep a connection open; an entry may have expired.
std::map<std::string, std::weak_ptr<Connection>>& Clients() {
  static auto* const clients = new std::map<std::string, std::weak_ptr<Connection>>;
  return *clients;
}

// One end of a socket, for client and server alike. A shared_ptr must hold it before Start or
// RootProxy is called, as both use shared_from_this. The reader thread and the proxies keep it
// alive, and the descriptor is closed in the destructor, so its number cannot be reused while a
// thread still works on it.
class Connection : public RemoteChannel, public BinderCodec, public std::enable_shared_from_this<Connection> {
 public:
  // `root`: the object served as id 0 (server side); null on the client side.
  Connection(int fd, sp<IBinder> root, std::string client_path)
      : fd_(fd), peer_(PeerIdentity(fd)), client_path_(std::move(client_path)) {
    if (root != nullptr) {
      // This reference lasts as long as the connection: release messages for the root are ignored.
      exported_[kRootId] = Exported{root, 1};
      exported_ids_[root.get()] = kRootId;
    }
  }
  ~Connection() override { close(fd_); }

  void Start() {
    std::thread([self = shared_from_this()] { self->ReadLoop(); }).detach();
  }

  // The proxy of the peer's root object; null once the connection is closing.
  sp<IBinder> RootProxy() {
    // Declared before the lock so that it is destroyed after it: dropping the last reference to a
    // proxy may lead to Release, which takes mutex_.
    sp<BpHwBinder> proxy;
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_ || closing_) return nullptr;
    proxy = imported_[kRootId].promote();
    if (proxy == nullptr) {
      proxy = new BpHwBinder(shared_from_this(), kRootId);
      imported_[kRootId] = proxy;
    }
    return proxy;
  }

  bool IsUsable() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !dead_ && !closing_;
  }

  // RemoteChannel.
  status_t Transact(uint64_t id, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;
  void Release(uint64_t id, uint32_t references) override;

  // BinderCodec.
  status_t Flatten(const sp<IBinder>& binder, WireBinder* out) override;
  status_t Unflatten(const WireBinder& in, sp<IBinder>* out) override;

 private:
  // `references` counts how often the binder was sent to the peer, which gives the references back
  // in release messages. Until then the strong pointer keeps the object alive.
  struct Exported {
    sp<IBinder> binder;
    uint64_t references;
  };
  // Lives on the stack of the waiting Transact; the reader thread fills it under mutex_ and takes
  // it out of pending_ before the caller can go on.
  struct Pending {
    bool done = false;
    status_t status = OK;
    std::vector<uint8_t> payload;
    std::vector<int> fds;
  };

  status_t Send(const MessageHeader& header, const std::vector<uint8_t>& payload, const std::vector<int>& fds);
  // Reads exactly `size` bytes, collecting any descriptors that come with them. False at end or error.
  bool ReadFully(void* buffer, size_t size, std::vector<int>* fds);
  void ReadLoop();
  void HandleTransaction(const MessageHeader& header, std::vector<uint8_t> payload, std::vector<int> fds);
  void SendReply(uint64_t seq, status_t status, const Parcel* reply);
  void Die();

  const int fd_;
  const CallerIdentity peer_;
  const std::string client_path_;  // empty on the server side
  // Keeps messages from mixing on the stream. It is separate from mutex_, so a send that blocks on
  // a full socket does not hold up threads that need the tables.
  std::mutex send_mutex_;
  std::mutex mutex_;
  std::condition_variable replied_;
  bool dead_ = false;
  // Set before the client's end shuts the socket, so that Connect already opens a new connection.
  bool closing_ = false;
  uint64_t next_seq_ = 1;
  uint64_t next_export_id_ = 1;
  std::map<uint64_t, Pending*> pending_;
  std::map<uint64_t, Exported> exported_;
  std::map<IBinder*, uint64_t> exported_ids_;
  std::map<uint64_t, wp<BpHwBinder>> imported_;
};

status_t Connection::Send(const MessageHeader& header, const std::vector<uint8_t>& payload,
                          const std::vector<int>& fds) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  iovec parts[2] = {{const_cast<MessageHeader*>(&header), sizeof(header)},
                    {const_cast<uint8_t*>(payload.data()), payload.size()}};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())), 0);
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = payload.empty() ? 1 : 2;
  if (!fds.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
  }
  const size_t total = sizeof(header) + payload.size();
  size_t sent = 0;
  // The socket may take part of a message. With a payload of 100 bytes and 20 bytes sent, the next
  // round offers the header's other 28, and the one after that the payload.
  while (sent < total) {
    ssize_t n;
    if (sent == 0) {
      // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE, which would end
      // the process.
      n = sendmsg(fd_, &message, MSG_NOSIGNAL);
    } else {
      // The rest of a message the socket took in part; its descriptors went with the first part.
      const uint8_t* from = sent < sizeof(header) ? reinterpret_cast<const uint8_t*>(&header) + sent
                                                  : payload.data() + (sent - sizeof(header));
      const size_t length = sent < sizeof(header) ? sizeof(header) - sent : total - sent;
      n = send(fd_, from, length, MSG_NOSIGNAL);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return DEAD_OBJECT;
    }
    sent += static_cast<size_t>(n);
  }
  return OK;
}

// Descriptors arrive with a message's first bytes, so callers pass the same vector for header and
// payload. Even on false it may hold some, which the caller must close.
bool Connection::ReadFully(void* buffer, size_t size, std::vector<int>* fds) {
  auto* at = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < size) {
    iovec part = {at + got, size - got};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * Parcel::kMaxFds)];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t n = recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&message); cmsg != nullptr; cmsg = CMSG_NXTHDR(&message, cmsg)) {
      if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
        fds->push_back(fd);
      }
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

status_t Connection::Transact(uint64_t id, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
  std::vector<uint8_t> payload;
  std::vector<int> fds;
  status_t status = data.Serialize(this, &payload, &fds);
  if (status != OK) return status;
  const bool oneway = (flags & IBinder::FLAG_ONEWAY) != 0;
  MessageHeader header{};
  header.magic = kMessageMagic;
  header.type = kTransaction;
  header.target = id;
  header.code = code;
  header.flags = flags;
  header.fd_count = static_cast<uint32_t>(fds.size());
  header.payload_size = payload.size();
  Pending pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested under the lock with which Die sets dead_: entries made earlier are failed by Die and
    // none is added later, so no caller waits on a dead connection.
    if (dead_) return DEAD_OBJECT;
    header.seq = next_seq_++;
    // Entered before sending, since the reply can arrive before Send returns.
    if (!oneway) pending_[header.seq] = &pending;
  }
  status = Send(header, payload, fds);
  std::unique_lock<std::mutex> lock(mutex_);
  if (status != OK || oneway) {
    // The entry points into this stack frame, so it must go before returning. A one-way call has
    // none and learns only whether the message was sent.
    pending_.erase(header.seq);
    return status;
  }
  replied_.wait(lock, [&] { return pending.done; });
  // Deserialize comes back through Unflatten, which takes mutex_.
  lock.unlock();
  if (pending.status != OK) {
    CloseAll(&pending.fds);
    return pending.status;
  }
  return reply->Deserialize(pending.payload.data(), pending.payload.size(), std::move(pending.fds), this);
}

void Connection::Release(uint64_t id, uint32_t references) {
  sp<BpHwBinder> newer;  // dropped after the lock
  bool shut = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = imported_.find(id);
    if (it != imported_.end()) {
      // If the binder arrived again after the old proxy lost its last reference, a new proxy
      // stands under the same id and its entry must stay.
      newer = it->second.promote();
      if (newer == nullptr) imported_.erase(it);
    }
    if (dead_) return;
    // The shutdown at the end wakes the reader thread, which runs Die and lets go of the
    // connection. A server's end does not close itself this way.
    if (!client_path_.empty() && imported_.empty() && exported_.empty()) {
      closing_ = true;
      shut = true;
    }
  }
  MessageHeader header{};
  header.magic = kMessageMagic;
  header.type = kRelease;
  header.target = id;
  header.code = references;
  Send(header, {}, {});
  // A client connection that holds nothing of the peer and lends it nothing ends here.
  if (shut) shutdown(fd_, SHUT_RDWR);
}

status_t Connection::Flatten(const sp<IBinder>& binder, WireBinder* out) {
  BpHwBinder* proxy = binder->remoteBinder();
  // A proxy that came over this connection goes back as its id, so the peer finds its own object
  // instead of a proxy of it.
  if (proxy != nullptr && proxy->channel().get() == static_cast<RemoteChannel*>(this)) {
    out->kind = WireBinder::kReceiverObject;
    out->id = proxy->id();
    return OK;
  }
  // A local object, or a proxy of a third process (whose calls this process then forwards).
  std::lock_guard<std::mutex> lock(mutex_);
  if (dead_) return DEAD_OBJECT;
  uint64_t id;
  auto known = exported_ids_.find(binder.get());
  if (known != exported_ids_.end()) {
    id = known->second;
    exported_[id].references++;
  } else {
    id = next_export_id_++;
    exported_[id] = Exported{binder, 1};
    exported_ids_[binder.get()] = id;
  }
  out->kind = WireBinder::kSenderObject;
  out->id = id;
  return OK;
}

status_t Connection::Unflatten(const WireBinder& in, sp<IBinder>* out) {
  sp<BpHwBinder> proxy;
  std::lock_guard<std::mutex> lock(mutex_);
  if (in.kind == WireBinder::kReceiverObject) {
    auto it = exported_.find(in.id);
    if (it == exported_.end()) return BAD_VALUE;
    *out = it->second.binder;
    return OK;
  }
  if (in.kind != WireBinder::kSenderObject) return BAD_VALUE;
  proxy = imported_[in.id].promote();
  if (proxy != nullptr) {
    // Matches the count the peer added when it sent the binder again; otherwise the release would
    // give back too few and the peer would keep the object.
    proxy->addReference();
  } else {
    proxy = new BpHwBinder(shared_from_this(), in.id);
    imported_[in.id] = proxy;
  }
  *out = proxy;
  return OK;
}

void Connection::SendReply(uint64_t seq, status_t status, const Parcel* reply) {
  std::vector<uint8_t> payload;
  std::vector<int> fds;
  if (status == OK && reply != nullptr) {
    // A result that cannot be serialized reaches the caller as this error without a payload. The
    // descriptors are taken off the list but not closed, as they belong to the reply parcel.
    status = reply->Serialize(this, &payload, &fds);
    if (status != OK) {
      payload.clear();
      fds.clear();
    }
  }
  MessageHeader header{};
  header.magic = kMessageMagic;
  header.type = kReply;
  header.seq = seq;
  header.status = status;
  header.fd_count = static_cast<uint32_t>(fds.size());
  header.payload_size = payload.size();
  Send(header, payload, fds);
}

// Runs on the reader thread, so it only decodes the parcel and looks up the target. The call
// itself is posted, because it may call back over this connection and wait for a reply that the
// reader thread has to deliver.
void Connection::HandleTransaction(const MessageHeader& header, std::vector<uint8_t> payload, std::vector<int> fds) {
  const bool oneway = (header.flags & IBinder::FLAG_ONEWAY) != 0;
  if (fds.size() != header.fd_count) {
    CloseAll(&fds);
    if (!oneway) SendReply(header.seq, BAD_VALUE, nullptr);
    return;
  }
  auto data = std::make_shared<Parcel>();
  status_t status = data->Deserialize(payload.data(), payload.size(), std::move(fds), this);
  sp<IBinder> target;
  if (status == OK) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = exported_.find(header.target);
    // This strong reference keeps the target through the call, even if its release is read
    // meanwhile.
    if (it != exported_.end()) target = it->second.binder;
  }
  if (status != OK || target == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Refused a transaction from pid %d: %s", peer_.pid,
                        status != OK ? "malformed parcel" : "unknown object");
    if (!oneway) SendReply(header.seq, status != OK ? status : BAD_VALUE, nullptr);
    return;
  }
  ProcessState::self()->post([self = shared_from_this(), header, data, target, oneway] {
    CallerIdentity caller = self->peer_;
    BHwBinder* local = target->localBinder();
    // A proxy of a third process has no local binder, so no sid is requested for it.
    caller.sid_requested = local != nullptr && local->isRequestingSid();
    IPCThreadState::ScopedCaller scope(caller);
    Parcel reply;
    bool replied = false;
    const status_t result = target->transact(header.code, *data, &reply, header.flags, [&](Parcel& written) {
      // Limits a call to one reply: a method may answer early through this callback, and if it
      // does not, its result is sent after transact. One-way calls get none.
      if (replied || oneway) return;
      replied = true;
      self->SendReply(header.seq, OK, &written);
    });
    if (!oneway && !replied) self->SendReply(header.seq, result, result == OK ? &reply : nullptr);
  });
}

void Connection::ReadLoop() {
  for (;;) {
    MessageHeader header{};
    std::vector<int> fds;
    if (!ReadFully(&header, sizeof(header), &fds)) {
      CloseAll(&fds);
      break;
    }
    // Tested before the payload buffer is allocated, since the size comes from the peer. After a
    // bad header the start of the next message is unknown, so the connection ends.
    if (header.magic != kMessageMagic || header.payload_size > Parcel::kMaxSerializedBytes ||
        header.fd_count > Parcel::kMaxFds) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "Closing a connection that broke the message framing (pid %d)",
                          peer_.pid);
      CloseAll(&fds);
      break;
    }
    std::vector<uint8_t> payload(static_cast<size_t>(header.payload_size));
    if (!payload.empty() && !ReadFully(payload.data(), payload.size(), &fds)) {
      CloseAll(&fds);
      break;
    }
    switch (header.type) {
      case kTransaction:
        HandleTransaction(header, std::move(payload), std::move(fds));
        break;
      case kReply: {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(header.seq);
        // A reply whose caller has gone, as after a failed send, is dropped. One with the wrong
        // number of descriptors still ends the wait, with BAD_VALUE.
        if (it == pending_.end() || fds.size() != header.fd_count) {
          CloseAll(&fds);
          if (it == pending_.end()) break;
          it->second->status = BAD_VALUE;
        } else {
          it->second->status = header.status;
          it->second->payload = std::move(payload);
          it->second->fds = std::move(fds);
        }
        it->second->done = true;
        pending_.erase(it);
        // Callers share one condition variable, so they are all woken and test their own `done`.
        replied_.notify_all();
        break;
      }
      case kRelease: {
        CloseAll(&fds);
        sp<IBinder> dropped;  // released after the lock
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = exported_.find(header.target);
        if (it == exported_.end() || header.target == kRootId) break;
        // If the peer releases 2 while a third sending is under way, 3 - 2 leaves 1 and the object
        // stays for the peer's new proxy.
        if (it->second.references <= header.code) {
          dropped = it->second.binder;
          exported_ids_.erase(it->second.binder.get());
          exported_.erase(it);
        } else {
          it->second.references -= header.code;
        }
        break;
      }
      default:
        CloseAll(&fds);
        __android_log_print(ANDROID_LOG_ERROR, kTag, "Ignored a message of unknown type %u (pid %d)", header.type,
                            peer_.pid);
        break;
    }
  }
  Die();
}

// Runs on the reader thread as the loop's last act. The tables are emptied under the lock, but
// binders are released and recipients told after it, since both may run code that calls into this
// connection.
void Connection::Die() {
  std::vector<sp<BpHwBinder>> proxies;
  std::map<uint64_t, Exported> exported;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dead_ = true;
    for (auto& entry : pending_) {
      entry.second->status = DEAD_OBJECT;
      entry.second->done = true;
    }
    pending_.clear();
    for (auto& entry : imported_) {
      sp<BpHwBinder> proxy = entry.second.promote();
      if (proxy != nullptr) proxies.push_back(proxy);
    }
    exported.swap(exported_);
    exported_ids_.clear();
  }
  replied_.notify_all();
  shutdown(fd_, SHUT_RDWR);
  if (!client_path_.empty()) {
    // Taken once mutex_ is free: Connect holds this lock while it takes mutex_, and the opposite
    // order could deadlock.
    std::lock_guard<std::mutex> lock(ClientsMutex());
    auto it = Clients().find(client_path_);
    // The path may belong to a newer connection by now, whose entry must stay.
    if (it != Clients().end() && it->second.lock().get() == this) Clients().erase(it);
  }
  // What the peer held of this process goes first, then the death recipients are told.
  exported.clear();
  for (const sp<BpHwBinder>& proxy : proxies) proxy->sendObituary();
}

// The acceptor thread owns and closes the descriptor; it is kept here so that a later Publish can
// shut it down.
struct Publication {
  int listen_fd;
};

std::mutex& PublicationsMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}
std::map<std::string, Publication>& Publications() {
  static auto* const publications = new std::map<std::string, Publication>;
  return *publications;
}

}  // namespace

// Binds under a temporary name and renames once the socket listens, so a client finds either the
// earlier socket or one that is ready.
status_t Publish(const std::string& socket_path, const sp<IBinder>& binder) {
  if (binder == nullptr) return BAD_VALUE;
  static std::atomic<uint32_t> counter{0};
  const size_t slash = socket_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : socket_path.substr(0, slash);
  // For "/run/echo" in process 42 the first name is "/run/.new-42-0"; pid and counter keep
  // processes and threads apart.
  const std::string temporary =
      folder + "/.new-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
  sockaddr_un address;
  // The order matters: the address left over for bind is the temporary one.
  if (!MakeAddress(socket_path, &address) || !MakeAddress(temporary, &address)) return BAD_VALUE;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  // A socket left by an earlier process with the same pid would make bind fail.
  unlink(temporary.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 64) != 0 ||
      rename(temporary.c_str(), socket_path.c_str()) != 0) {
    const status_t error = -errno;
    close(fd);
    unlink(temporary.c_str());
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Cannot publish %s: %s", socket_path.c_str(), strerror(-error));
    return error;
  }
  {
    std::lock_guard<std::mutex> lock(PublicationsMutex());
    auto old = Publications().find(socket_path);
    // The earlier socket of this path no longer has a name; its acceptor ends.
    if (old != Publications().end()) shutdown(old->second.listen_fd, SHUT_RDWR);
    Publications()[socket_path] = Publication{fd};
  }
  std::thread([fd, binder] {
    for (;;) {
      const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        // These two concern a single accept; other errors, such as the one after a shutdown, end
        // the thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      auto connection = std::make_shared<Connection>(client, binder, std::string());
      connection->Start();
    }
    close(fd);
  }).detach();
  return OK;
}

sp<IBinder> Connect(const std::string& socket_path, status_t* error) {
  status_t ignored;
  if (error == nullptr) error = &ignored;
  // Held through the connect, so that two threads looking up one path share a connection instead
  // of opening two.
  std::lock_guard<std::mutex> lock(ClientsMutex());
  auto known = Clients().find(socket_path);
  if (known != Clients().end()) {
    // The entry may be expired, dead or closing; it is then erased and a new connection opened.
    std::shared_ptr<Connection> connection = known->second.lock();
    if (connection && connection->IsUsable()) {
      sp<IBinder> root = connection->RootProxy();
      if (root != nullptr) {
        *error = OK;
        return root;
      }
    }
    Clients().erase(known);
  }
  sockaddr_un address;
  if (!MakeAddress(socket_path, &address)) {
    *error = BAD_VALUE;
    return nullptr;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = -errno;
    return nullptr;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    *error = NAME_NOT_FOUND;
    return nullptr;
  }
  auto connection = std::make_shared<Connection>(fd, nullptr, socket_path);
  connection->Start();
  Clients()[socket_path] = connection;
  *error = OK;
  return connection->RootProxy();
}

}  // namespace transport
}  // namespace hardware
}  // namespace android
