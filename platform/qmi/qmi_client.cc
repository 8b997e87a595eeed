// QMI client library over the run directory's service sockets.
#include "platform/qmi/qmi_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/qmi/qmi_transport.h"

namespace {

using platform::qmi::Frame;
using platform::qmi::FrameKind;
using platform::qmi::ReceiveResult;
using Clock = std::chrono::steady_clock;

// Pause between rounds of connection attempts in qmi_client_init_instance; the last pause is
// shortened to what is left before the deadline.
constexpr auto kConnectRetryInterval = std::chrono::milliseconds(20);

// One outstanding request. A synchronous one lives on the stack of the thread that waits for it;
// an asynchronous one is on the heap and belongs to whoever removes it from the pending map.
struct Pending {
  bool sync = false;
  uint16_t msg_id = 0;
  // The caller's buffer, written by the receiving thread when it decodes the response.
  void* resp = nullptr;
  unsigned int resp_len = 0;
  qmi_client_recv_msg_async_cb cb = nullptr;
  void* cb_data = nullptr;
  // Sync requests only: set by the receiving thread.
  bool done = false;
  // Written together with done under the client's mutex; the waiting thread returns it as its
  // result.
  int error = QMI_NO_ERR;
};

}  // namespace

// One connection and its receiving thread. service, fd and the indication callback are set before
// that thread starts and then stay fixed, so they are read without the lock; the fields from
// err_cb to pending, and free_on_exit, are guarded by mutex.
struct qmi_client_struct {
  qmi_idl_service_object_type service = nullptr;
  int fd = -1;
  qmi_client_ind_cb ind_cb = nullptr;
  void* ind_cb_data = nullptr;

  std::mutex mutex;
  std::condition_variable cv;
  qmi_client_error_cb err_cb = nullptr;
  void* err_cb_data = nullptr;
  // Set by the receiving thread once the connection has ended; from then on new requests and error
  // callback registrations are refused.
  bool disconnected = false;
  // Set by qmi_client_release; it suppresses the error callback and refuses new requests.
  bool released = false;
  // Starts at 1 because Register uses 0 to report failure.
  uint32_t next_txn = 1;
  std::map<uint32_t, Pending*> pending;

  std::thread receiver;
  std::thread::id receiver_id;  // set before the receiving thread runs; never changes
  // Set when the client is released from one of its own callbacks: the receiving thread frees it.
  bool free_on_exit = false;
};

namespace {

// Fails every outstanding request with `error`; the asynchronous callbacks run without the lock.
void FailPending(qmi_client_type client, int error) {
  // Asynchronous requests are collected here and called back after unlocking: a callback may call
  // the library again, and locking the same std::mutex twice would deadlock.
  std::vector<Pending*> failed;
  {
    std::lock_guard<std::mutex> lock(client->mutex);
    for (auto& [txn, p] : client->pending) {
      // The waiter may return, and its stack entry vanish, as soon as the lock is released, so
      // nothing touches a synchronous entry after this block.
      if (p->sync) {
        p->done = true;
        p->error = error;
      } else {
        failed.push_back(p);
      }
    }
    client->pending.clear();
    client->cv.notify_all();
  }
  for (Pending* p : failed) {
    p->cb(client, p->msg_id, p->resp, p->resp_len, p->cb_data, error);
    delete p;
  }
}

// Matches a response to its request by transaction id, so responses may come in a different order
// from the requests. Runs on the receiving thread.
void HandleResponse(qmi_client_type client, const Frame& frame) {
  Pending* p = nullptr;
  {
    std::lock_guard<std::mutex> lock(client->mutex);
    auto it = client->pending.find(frame.txn_id);
    if (it == client->pending.end()) return;  // a response that came after its waiter gave up
    p = it->second;
    client->pending.erase(it);
    // Decoded with the lock held: a waiter that times out needs the same lock to leave, so its
    // response buffer cannot disappear halfway through the decoding.
    if (p->sync) {
      p->error = qmi_idl_message_decode(client->service, QMI_IDL_RESPONSE, frame.msg_id, frame.body.data(),
                                        static_cast<uint32_t>(frame.body.size()), p->resp, p->resp_len);
      p->done = true;
      client->cv.notify_all();
      return;
    }
  }
  // The entry is out of the map, so this thread alone owns it and can decode and call back without
  // the lock. A decoding error reaches the callback as its transport error.
  const int rc = qmi_idl_message_decode(client->service, QMI_IDL_RESPONSE, frame.msg_id, frame.body.data(),
                                        static_cast<uint32_t>(frame.body.size()), p->resp, p->resp_len);
  p->cb(client, p->msg_id, p->resp, p->resp_len, p->cb_data, rc);
  delete p;
}

void ReceiveLoop(qmi_client_type client) {
  {
    // Waits until the starting thread has recorded this thread's id.
    std::lock_guard<std::mutex> lock(client->mutex);
  }
  Frame frame;
  for (;;) {
    // Blocks with no time limit, as ConnectOnce has cleared the handshake's receive timeout.
    // qmi_client_release ends the wait by shutting the socket down.
    const ReceiveResult result = platform::qmi::ReceiveFrame(client->fd, &frame);
    if (result == ReceiveResult::kClosed) break;
    if (result == ReceiveResult::kMalformed) continue;
    if (frame.kind == FrameKind::kResponse) {
      HandleResponse(client, frame);
    } else if (frame.kind == FrameKind::kIndication && client->ind_cb != nullptr) {
      // The body is passed undecoded and points into a frame that the next receive refills, so the
      // callback must copy whatever it keeps. No lock is held, which lets the callback release the
      // client.
      client->ind_cb(client, frame.msg_id, frame.body.data(), static_cast<unsigned int>(frame.body.size()),
                     client->ind_cb_data);
    }
  }
  // Outstanding requests fail before the error callback runs, so a client told that the service is
  // gone has already had those results.
  FailPending(client, QMI_SERVICE_ERR);
  qmi_client_error_cb err_cb = nullptr;
  void* err_cb_data = nullptr;
  {
    std::lock_guard<std::mutex> lock(client->mutex);
    client->disconnected = true;
    if (!client->released) {
      err_cb = client->err_cb;
      err_cb_data = client->err_cb_data;
    }
  }
  // Called without the lock because the callback may call qmi_client_release, which takes it.
  if (err_cb != nullptr) err_cb(client, QMI_SERVICE_ERR, err_cb_data);
  bool free_now;
  {
    std::lock_guard<std::mutex> lock(client->mutex);
    // Read only after the error callback, since a release made inside that callback is what may
    // set it. When another thread releases the client, that thread joins this one and does the
    // freeing.
    free_now = client->free_on_exit;
  }
  if (free_now) {
    close(client->fd);
    delete client;
  }
}

// Connects to one service socket and completes the handshake; the descriptor or -1.
int ConnectOnce(const std::string& path, uint32_t service_id, Clock::time_point deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path completely is refused too, as the null copied with it would not
  // fit.
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  uint8_t id[4];
  // Least significant byte first: service id 0x15b is sent as 5b 01 00 00.
  for (int i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(service_id >> (8 * i));
  // The service answers the handshake at once unless it refuses the connection (it then closes it).
  auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  // An attempt close to the deadline still gives the service 50 ms to answer, so connecting can
  // overrun the caller's timeout a little. The floor also keeps the value above zero, which
  // SO_RCVTIMEO takes as no timeout at all.
  if (remaining < std::chrono::milliseconds(50)) remaining = std::chrono::milliseconds(50);
  // For example, 1250000 microseconds become 1 second and 250000 microseconds.
  timeval tv{static_cast<time_t>(remaining.count() / 1000000), static_cast<suseconds_t>(remaining.count() % 1000000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  Frame reply;
  if (!platform::qmi::SendFrame(fd, FrameKind::kHello, 0, 0, id, sizeof(id)) ||
      platform::qmi::ReceiveFrame(fd, &reply) != ReceiveResult::kFrame || reply.kind != FrameKind::kHello) {
    close(fd);
    return -1;
  }
  // Zero switches the timeout off again; otherwise ReceiveLoop's wait would expire on a connection
  // that is merely idle.
  timeval none{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
  return fd;
}

int Encode(qmi_client_type client, unsigned int msg_id, const void* req, unsigned int req_len,
           std::vector<uint8_t>* body) {
  // Checked before the cast to 16 bits, which would turn 0x10003 into message 3.
  if (msg_id > 0xffff) return QMI_IDL_LIB_MESSAGE_ID_NOT_FOUND;
  // The encoder writes into a buffer of the largest size allowed, which is then cut to the length
  // it reports.
  body->resize(platform::qmi::kMaxBodySize);
  uint32_t len = 0;
  const int rc = qmi_idl_message_encode(client->service, QMI_IDL_REQUEST, static_cast<uint16_t>(msg_id), req,
                                        req_len, body->data(), static_cast<uint32_t>(body->size()), &len);
  body->resize(len);
  return rc;
}

// Enters a request into the outstanding ones; its transaction id, or 0 when the service is gone.
uint32_t Register(qmi_client_type client, Pending* p) {
  std::lock_guard<std::mutex> lock(client->mutex);
  if (client->disconnected || client->released) return 0;
  uint32_t txn = client->next_txn++;
  // Skips 0 when the counter wraps: 0xffffffff is followed by 1.
  if (txn == 0) txn = client->next_txn++;
  client->pending[txn] = p;
  return txn;
}

}  // namespace

extern "C" {

qmi_client_error_type qmi_client_init_instance(qmi_idl_service_object_type service_obj, uint32_t instance_id,
                                               qmi_client_ind_cb ind_cb, void* ind_cb_data,
                                               qmi_client_os_params* /*os_params*/, uint32_t timeout_ms,
                                               qmi_client_type* user_handle) {
  if (service_obj == nullptr || user_handle == nullptr) return QMI_CLIENT_INVALID_ARG;
  const std::string run_dir = platform::qmi::DefaultRunDir();
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int fd = -1;
  for (;;) {
    std::vector<std::string> paths;
    // The directory is searched again in each round, so a service that appears during the wait is
    // found.
    if (instance_id == QMI_CLIENT_INSTANCE_ANY) {
      paths = platform::qmi::FindServiceSockets(run_dir, service_obj->service_id);
    } else {
      paths.push_back(platform::qmi::ServiceSocketPath(run_dir, service_obj->service_id, instance_id));
    }
    for (const std::string& path : paths) {
      fd = ConnectOnce(path, service_obj->service_id, deadline);
      if (fd >= 0) break;
    }
    if (fd >= 0) break;
    // Checked after the attempts, so a timeout of 0 still gets one full round.
    if (Clock::now() >= deadline) return QMI_TIMEOUT_ERR;
    std::this_thread::sleep_for(std::min<Clock::duration>(kConnectRetryInterval, deadline - Clock::now()));
  }
  auto* client = new qmi_client_struct;
  client->service = service_obj;
  client->fd = fd;
  client->ind_cb = ind_cb;
  client->ind_cb_data = ind_cb_data;
  {
    // Holding the lock keeps ReceiveLoop at its first step until receiver_id is stored; a callback
    // running earlier could not be recognised as being on the receiving thread. An indication may
    // still arrive before the caller has its handle, so callbacks should use the handle passed to
    // them.
    std::lock_guard<std::mutex> lock(client->mutex);
    client->receiver = std::thread(ReceiveLoop, client);
    client->receiver_id = client->receiver.get_id();
  }
  *user_handle = client;
  return QMI_NO_ERR;
}

qmi_client_error_type qmi_client_register_error_cb(qmi_client_type client, qmi_client_error_cb err_cb,
                                                   void* err_cb_data) {
  if (client == nullptr || err_cb == nullptr) return QMI_CLIENT_INVALID_ARG;
  // Registration and the end of the connection take the same lock: either the callback is in place
  // when ReceiveLoop looks for it, or the caller learns here that the service is gone. A later
  // registration replaces an earlier one.
  std::lock_guard<std::mutex> lock(client->mutex);
  if (client->disconnected) return QMI_SERVICE_ERR;
  client->err_cb = err_cb;
  client->err_cb_data = err_cb_data;
  return QMI_NO_ERR;
}

qmi_client_error_type qmi_client_send_msg_sync(qmi_client_type client, unsigned int msg_id, void* req_c_struct,
                                               unsigned int req_c_struct_len, void* resp_c_struct,
                                               unsigned int resp_c_struct_len, unsigned int timeout_msecs) {
  if (client == nullptr || resp_c_struct == nullptr) return QMI_CLIENT_INVALID_ARG;
  // The response would be read by the very thread that waits for it.
  if (std::this_thread::get_id() == client->receiver_id) return QMI_INTERNAL_ERR;
  std::vector<uint8_t> body;
  int rc = Encode(client, msg_id, req_c_struct, req_c_struct_len, &body);
  if (rc != QMI_NO_ERR) return rc;
  // The map points at this stack object, so each return after Register must come after the entry
  // has been taken out, here or by the receiving thread.
  Pending p;
  p.sync = true;
  p.msg_id = static_cast<uint16_t>(msg_id);
  p.resp = resp_c_struct;
  p.resp_len = resp_c_struct_len;
  const uint32_t txn = Register(client, &p);
  if (txn == 0) return QMI_SERVICE_ERR;
  // Sent without the lock, so that the receiving thread can take responses meanwhile.
  const bool sent = platform::qmi::SendFrame(client->fd, FrameKind::kRequest, p.msg_id, txn, body.data(),
                                             static_cast<uint32_t>(body.size()));
  std::unique_lock<std::mutex> lock(client->mutex);
  // If the connection's end has already completed the request, the wait below returns at once with
  // that error instead.
  if (!sent && !p.done) {
    client->pending.erase(txn);
    return QMI_CLIENT_TRANSPORT_ERR;
  }
  if (!client->cv.wait_for(lock, std::chrono::milliseconds(timeout_msecs), [&p] { return p.done; })) {
    // A response that comes later finds no entry, and HandleResponse drops it without touching the
    // caller's buffer.
    client->pending.erase(txn);
    return QMI_TIMEOUT_ERR;
  }
  return p.error;
}

qmi_client_error_type qmi_client_send_msg_async(qmi_client_type client, unsigned int msg_id, void* req_c_struct,
                                                unsigned int req_c_struct_len, void* resp_c_struct,
                                                unsigned int resp_c_struct_len,
                                                qmi_client_recv_msg_async_cb resp_cb, void* resp_cb_data,
                                                qmi_txn_handle* txn_handle) {
  if (client == nullptr || resp_c_struct == nullptr || resp_cb == nullptr) return QMI_CLIENT_INVALID_ARG;
  std::vector<uint8_t> body;
  int rc = Encode(client, msg_id, req_c_struct, req_c_struct_len, &body);
  if (rc != QMI_NO_ERR) return rc;
  const uint16_t id = static_cast<uint16_t>(msg_id);
  auto* p = new Pending;
  p->msg_id = id;
  p->resp = resp_c_struct;
  p->resp_len = resp_c_struct_len;
  p->cb = resp_cb;
  p->cb_data = resp_cb_data;
  const uint32_t txn = Register(client, p);
  if (txn == 0) {
    delete p;
    return QMI_SERVICE_ERR;
  }
  // Once entered, the request may be failed and freed by the receiving thread at any time.
  if (!platform::qmi::SendFrame(client->fd, FrameKind::kRequest, id, txn, body.data(),
                                static_cast<uint32_t>(body.size()))) {
    // Erasing decides who owns the entry. 1 means that it was still waiting, so the caller gets
    // the error and no callback comes; 0 means that the receiving thread took it, so the failure
    // is reported through the callback and this call answers success.
    std::lock_guard<std::mutex> lock(client->mutex);
    // Unless the connection's end has already failed it through its callback.
    if (client->pending.erase(txn) == 1) {
      delete p;
      return QMI_CLIENT_TRANSPORT_ERR;
    }
  }
  // The handle is just the transaction number cast to a pointer type and must not be dereferenced.
  if (txn_handle != nullptr) *txn_handle = reinterpret_cast<qmi_txn_handle>(static_cast<uintptr_t>(txn));
  return QMI_NO_ERR;
}

qmi_client_error_type qmi_client_release(qmi_client_type client) {
  if (client == nullptr) return QMI_CLIENT_INVALID_ARG;
  const bool on_receiver = std::this_thread::get_id() == client->receiver_id;
  {
    std::lock_guard<std::mutex> lock(client->mutex);
    // Reached when a callback releases its client twice: the object lives until ReceiveLoop ends.
    if (client->released) return QMI_CLIENT_INVALID_ARG;
    client->released = true;
    client->free_on_exit = on_receiver;
  }
  // Wakes the receiving thread from its blocking read. The descriptor is closed only once that
  // thread has finished with it, so its number cannot be reused under a running read.
  shutdown(client->fd, SHUT_RDWR);
  if (on_receiver) {
    // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
    // program. ReceiveLoop closes and frees the client on its way out.
    client->receiver.detach();
    return QMI_NO_ERR;
  }
  // Once this returns, the failure callbacks have run and nothing else uses the client on that
  // thread.
  client->receiver.join();
  close(client->fd);
  delete client;
  return QMI_NO_ERR;
}

qmi_client_error_type qmi_client_message_decode(qmi_client_type client, qmi_idl_type_of_message_type req_resp_ind,
                                                unsigned int msg_id, const void* msg_buf, unsigned int msg_buf_len,
                                                void* c_struct, unsigned int c_struct_len) {
  // Needs only the service description and takes no lock, so it can be called from inside a
  // callback.
  if (client == nullptr) return QMI_CLIENT_INVALID_ARG;
  if (msg_id > 0xffff) return QMI_IDL_LIB_MESSAGE_ID_NOT_FOUND;
  return qmi_idl_message_decode(client->service, req_resp_ind, static_cast<uint16_t>(msg_id), msg_buf, msg_buf_len,
                                c_struct, c_struct_len);
}

}  // extern "C"
