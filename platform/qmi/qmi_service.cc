/*
 * Runs one thread that polls a wake pipe, the listening socket and the client connections, and
 * calls the request handler from that same thread. Answers and indications may come from other
 * threads: they are encoded first and then sent by SendTo under the mutex, which also guards the
 * connection map, the refusing flag and the descriptors to close. A dropped connection is only
 * shut down and queued, and the loop closes its descriptor between two polls, so a number cannot
 * be reused while it is being polled. Start must succeed before anything can be sent, and Stop
 * joins the thread before it closes the rest.
 */
#include "platform/qmi/qmi_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "platform/qmi/qmi_transport.h"

namespace platform {
namespace qmi {

Service::Service(qmi_idl_service_object_type service, uint32_t instance, std::string run_dir,
                 RequestHandler handler)
    : service_(service), instance_(instance), run_dir_(std::move(run_dir)), handler_(std::move(handler)) {}

// A thread object that is still joinable would end the process when destroyed, so the loop is
// stopped first. Without a successful Start this does nothing.
Service::~Service() { Stop(); }

bool Service::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A descriptor of 0 or more in listen_fd_ is what marks the service as running. It is set only
  // after every step has worked, so a failed Start can be tried again.
  if (listen_fd_ >= 0) return true;
  if (!EnsureRunDir(run_dir_)) return false;
  const std::string path = ServiceSocketPath(run_dir_, service_->service_id, instance_);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating null must fit as well, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // SOCK_SEQPACKET keeps packet boundaries, which lets one receive call return one whole frame.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A socket file left by an earlier run would make bind fail with address in use.
  unlink(path.c_str());
  // The pipe is made last, so when any of the three calls fails there is no pipe to close.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0 ||
      pipe2(wake_fd_, O_CLOEXEC) != 0) {
    close(fd);
    unlink(path.c_str());
    return false;
  }
  listen_fd_ = fd;
  // The new thread's first step takes the mutex, so it waits until Start has returned.
  thread_ = std::thread(&Service::Loop, this);
  return true;
}

void Service::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listen_fd_ < 0) return;
    // A byte of 1 tells the loop to end; DropConnection writes 0, which only wakes it.
    const char wake = 1;
    (void)!write(wake_fd_[1], &wake, 1);
  }
  // The lock is released before the join because the loop may need it to reach its next poll.
  // After the join nothing polls these descriptors, so they can be closed directly.
  thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  unlink(ServiceSocketPath(run_dir_, service_->service_id, instance_).c_str());
  close(listen_fd_);
  listen_fd_ = -1;
  for (auto& [id, fd] : connections_) close(fd);
  connections_.clear();
  for (int fd : to_close_) close(fd);
  to_close_.clear();
  close(wake_fd_[0]);
  close(wake_fd_[1]);
  wake_fd_[0] = wake_fd_[1] = -1;
}

bool Service::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listen_fd_ >= 0;
}

void Service::SetRefusing(bool refusing) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read by the loop when it accepts the next connection.
  refusing_ = refusing;
}

// The poll list is rebuilt on each pass from the current connections. ids[i] belongs to fds[2 +
// i], after the pipe and the listening socket.
void Service::Loop() {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<int> ids;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // No poll is running at this point, so the numbers may be given back to the system.
      for (int fd : to_close_) close(fd);
      to_close_.clear();
      fds.push_back({wake_fd_[0], POLLIN, 0});
      fds.push_back({listen_fd_, POLLIN, 0});
      for (auto& [id, fd] : connections_) {
        fds.push_back({fd, POLLIN, 0});
        ids.push_back(id);
      }
    }
    // Dropped connections wake the loop through the pipe too.
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      char buf[16];
      const ssize_t n = read(wake_fd_[0], buf, sizeof(buf));
      bool stop = false;
      // Several wake-ups can arrive in one read, such as 0, 0, 1, and a single 1 among them is
      // enough to stop. Bytes beyond the 16 read keep the pipe readable for the next poll.
      for (ssize_t i = 0; i < n; ++i) stop |= buf[i] == 1;
      if (stop) return;
    }
    if (fds[1].revents & POLLIN) AcceptOne();
    for (size_t i = 0; i < ids.size(); ++i) {
      // Any event counts, not just POLLIN: a hang-up or an error also has to reach ServeOne, whose
      // receive call then reports the end.
      if (fds[2 + i].revents == 0) continue;
      if (!ServeOne(ids[i], fds[2 + i].fd)) DropConnection(ids[i]);
    }
  }
}

void Service::AcceptOne() {
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  Frame hello;
  // Open: a connection that stays silent holds the service's only thread for up to this second.
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // Copied under the lock so that the wait for the hello below does not hold up senders.
  bool refusing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refusing = refusing_;
  }
  // A refused connection is closed without waiting for its hello. A timeout comes back as kClosed
  // and ends here as well.
  if (refusing || ReceiveFrame(fd, &hello) != ReceiveResult::kFrame || hello.kind != FrameKind::kHello) {
    close(fd);
    return;
  }
  // A zero timeout means no time limit.
  timeval none{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
  // The connection is listed before the client sees the handshake answer, so a client that is
  // connected is always counted; under the lock no indication can overtake the answer.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!SendFrame(fd, FrameKind::kHello, 0, 0, hello.body.data(), static_cast<uint32_t>(hello.body.size()))) {
    close(fd);
    return;
  }
  // Ids count up from 1 and are not reset by Stop, so -1 stays free to mean all connections.
  connections_[next_connection_++] = fd;
}

// Returns false only when the connection has ended. Malformed packets and frames other than
// requests are dropped and the connection is kept.
bool Service::ServeOne(int connection, int fd) {
  Frame frame;
  const ReceiveResult result = ReceiveFrame(fd, &frame);
  if (result == ReceiveResult::kClosed) return false;
  if (result == ReceiveResult::kMalformed || frame.kind != FrameKind::kRequest) return true;
  Request request;
  request.connection = connection;
  request.msg_id = frame.msg_id;
  request.txn_id = frame.txn_id;
  request.body = std::move(frame.body);
  uint32_t record_len = 0;
  // An unknown message id is not dropped: the handler still gets the request, with the error set
  // and the record empty.
  request.decode_error = qmi_idl_get_message_c_struct_len(service_, QMI_IDL_REQUEST, request.msg_id, &record_len);
  if (request.decode_error == QMI_NO_ERR) {
    request.record.resize(record_len);
    request.decode_error =
        qmi_idl_message_decode(service_, QMI_IDL_REQUEST, request.msg_id, request.body.data(),
                               static_cast<uint32_t>(request.body.size()), request.record.data(), record_len);
    // A failed decode may have filled part of the record, so it is emptied.
    if (request.decode_error != QMI_NO_ERR) request.record.clear();
  }
  // Called without the mutex, so the handler can respond or drop connections without blocking on
  // itself.
  handler_(request);
  return true;
}

// With -1 the result is QMI_NO_ERR as soon as one connection took the frame, even if others
// failed. An unknown id or an empty map gives QMI_SERVICE_ERR.
int Service::SendTo(int connection, uint8_t kind, uint16_t msg_id, uint32_t txn, const std::vector<uint8_t>& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  int sent = 0;
  for (auto& [id, fd] : connections_) {
    if (connection != -1 && id != connection) continue;
    if (SendFrame(fd, static_cast<FrameKind>(kind), msg_id, txn, body.data(), static_cast<uint32_t>(body.size()))) {
      ++sent;
    }
  }
  return sent > 0 ? QMI_NO_ERR : QMI_SERVICE_ERR;
}

namespace {

int EncodeBody(qmi_idl_service_object_type service, qmi_idl_type_of_message_type type, uint16_t msg_id,
               const void* record, uint32_t record_len, std::vector<uint8_t>* body) {
  // Sized to the largest body a frame may carry, so whatever is encoded here also passes the limit
  // in SendFrame.
  body->resize(kMaxBodySize);
  uint32_t len = 0;
  const int rc = qmi_idl_message_encode(service, type, msg_id, record, record_len, body->data(),
                                        static_cast<uint32_t>(body->size()), &len);
  body->resize(len);
  return rc;
}

}  // namespace

int Service::Respond(int connection, uint16_t msg_id, uint32_t txn_id, const void* record, uint32_t record_len) {
  std::vector<uint8_t> body;
  const int rc = EncodeBody(service_, QMI_IDL_RESPONSE, msg_id, record, record_len, &body);
  if (rc != QMI_NO_ERR) return rc;
  return SendTo(connection, static_cast<uint8_t>(FrameKind::kResponse), msg_id, txn_id, body);
}

int Service::SendIndication(int connection, uint16_t msg_id, const void* record, uint32_t record_len) {
  std::vector<uint8_t> body;
  const int rc = EncodeBody(service_, QMI_IDL_INDICATION, msg_id, record, record_len, &body);
  if (rc != QMI_NO_ERR) return rc;
  // Indications answer no request and carry transaction id 0.
  return SendTo(connection, static_cast<uint8_t>(FrameKind::kIndication), msg_id, 0, body);
}

int Service::SendRawIndication(int connection, uint16_t msg_id, const std::vector<uint8_t>& body) {
  return SendTo(connection, static_cast<uint8_t>(FrameKind::kIndication), msg_id, 0, body);
}

void Service::DropConnection(int connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (connection == -1 || it->first == connection) {
      // The peer sees the end at once; the descriptor is closed by the loop, which may still poll it.
      shutdown(it->second, SHUT_RDWR);
      to_close_.push_back(it->second);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  // The wake-up makes the loop leave its poll and close the queued descriptors. The pipe is -1
  // while the service is stopped.
  if (wake_fd_[1] >= 0) {
    const char wake = 0;
    (void)!write(wake_fd_[1], &wake, 1);
  }
}

std::vector<int> Service::Connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int> ids;
  // A snapshot in ascending id order, which is also the order of connecting.
  for (auto& [id, fd] : connections_) ids.push_back(id);
  return ids;
}

}  // namespace qmi
}  // namespace platform
