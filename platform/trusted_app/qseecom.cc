/*
 * Runs application sessions for a client, either against a secure world in this process or over a
 * socket to another one. Starting a session creates a sealed memfd, maps it as the shared buffer
 * and picks one of the two routes, which the session then keeps until shutdown. Commands turn the
 * caller's pointers into offsets in that buffer, then go to the session's serving thread or out as
 * one request packet. Both routes end in the same convention: the result is returned, and errno is
 * set when it is nonzero.
 */
#include "platform/trusted_app/qseecom.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/trusted_app/remote.h"
#include "platform/trusted_app/secure_world.h"

namespace {

using platform::trusted_app::SecureWorld;
using platform::trusted_app::SendResult;
using platform::trusted_app::Session;

// One command handed from the caller to the thread that serves the session.
struct Job {
  // Request offset, request length, answer offset and answer length, as Offsets() fills them.
  uint32_t args[4];
  std::vector<std::pair<int, uint32_t>> ion_fds;
  SendResult result;
  // Guarded by LocalSession's mutex_; once it is true the caller may read the result and drop the
  // job.
  bool done = false;
};

// A session of this process's secure world, served on a thread of its own so that the caller's
// locks are held across a real thread switch, as with the real driver.
class LocalSession {
 public:
  LocalSession(std::shared_ptr<SecureWorld> world, std::unique_ptr<Session> session)
      : world_(std::move(world)), session_(std::move(session)), thread_([this] { Serve(); }) {}
  // The flag is set under the mutex so that Serve() cannot miss the wake-up between testing its
  // condition and going to sleep. The join must finish before the members the thread uses are
  // destroyed.
  ~LocalSession() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    posted_.notify_all();
    thread_.join();
  }

  // Posts the job and blocks until the thread has served it, so the job may live on the caller's
  // stack. send_mutex_ stays held throughout, because job_ has room for one job only; a second
  // caller waits here, while mutex_ is released during the wait.
  SendResult Send(Job* job) {
    std::lock_guard<std::mutex> one_at_a_time(send_mutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = job;
    posted_.notify_all();
    done_.wait(lock, [job] { return job->done; });
    return job->result;
  }

  // Moves the session out, so no Send() may run during or after this call. The thread keeps
  // waiting idly until the destructor stops it.
  SendResult Shutdown() { return world_->Shutdown(std::move(session_)); }

 private:
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      posted_.wait(lock, [this] { return stop_ || job_ != nullptr; });
      if (stop_) return;
      Job* job = job_;
      // Cleared before the work starts, or the next round would serve the same job again.
      job_ = nullptr;
      // The application runs without mutex_ held; the caller is asleep on done_ and leaves the job
      // alone until done is set.
      lock.unlock();
      job->result = session_->Send(job->args[0], job->args[1], job->args[2], job->args[3], job->ion_fds);
      lock.lock();
      // Set with the lock held again. After the lock is next released the caller may return and
      // the job be gone, so nothing may touch it beyond this point.
      job->done = true;
      done_.notify_all();
    }
  }

  std::shared_ptr<SecureWorld> world_;
  std::unique_ptr<Session> session_;
  std::mutex send_mutex_;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::condition_variable done_;
  Job* job_ = nullptr;
  bool stop_ = false;
  // Declared last: members are initialised in order of declaration, and the thread uses the
  // mutexes, conditions and flags above as soon as it starts.
  std::thread thread_;
};

// Owns everything behind one handle. The handle is embedded and its session field points back to
// this object, so the object must stay at one address for as long as the caller holds the handle.
struct ClientSession {
  QSEECom_handle handle{};
  uint32_t size = 0;
  // Length of the mapping, which is size rounded up to whole pages; munmap needs this one, while
  // bounds are checked against size.
  size_t mapped = 0;
  int memfd = -1;
  std::unique_ptr<LocalSession> local;
  int socket = -1;
  std::mutex remote_mutex;  // one exchange at a time on the connection

  ~ClientSession() {
    // The serving thread must end first, since an application may still use the buffer that is
    // unmapped below.
    local.reset();
    if (socket >= 0) close(socket);
    if (handle.ion_sbuffer != nullptr) munmap(handle.ion_sbuffer, mapped);
    if (memfd >= 0) close(memfd);
  }
};

// What a failing start hands out when the secure world says it does: a handle of no session.
QSEECom_handle stray_handle{};

int Fail(int error) {
  errno = error;
  return -1;
}

// Leaves errno alone on success.
int Report(const SendResult& result) {
  if (result.result != 0) errno = result.error;
  return result.result;
}

// Request and answer regions as offsets into the shared buffer.
bool Offsets(const ClientSession& session, const void* send_buf, uint32_t sbuf_len,
             const void* resp_buf, uint32_t rbuf_len, uint32_t* args) {
  const auto base = reinterpret_cast<uintptr_t>(session.handle.ion_sbuffer);
  const auto send = reinterpret_cast<uintptr_t>(send_buf);
  const auto resp = reinterpret_cast<uintptr_t>(resp_buf);
  // The subtractions below are unsigned, so a pointer before the buffer would wrap to a huge
  // offset.
  if (send < base || resp < base) return false;
  const uint64_t send_offset = send - base;
  const uint64_t resp_offset = resp - base;
  // A region may end exactly at the end of the buffer: with size 128, offset 64 and length 64
  // pass, length 65 does not.
  if (send_offset + sbuf_len > session.size || resp_offset + rbuf_len > session.size) return false;
  args[0] = static_cast<uint32_t>(send_offset);
  args[1] = sbuf_len;
  args[2] = static_cast<uint32_t>(resp_offset);
  args[3] = rbuf_len;
  return true;
}

// Sends one request and waits for its reply, holding the connection's mutex so that concurrent
// callers cannot take each other's replies. The reply payload is stored even when the result
// reports a failure, because a failed start carries its handle flag there; it stays untouched if
// no complete reply arrives.
int RemoteCall(ClientSession* session, const platform::trusted_app::WireRequest& request,
               const void* payload, size_t payload_size, const std::vector<int>& fds,
               std::vector<uint8_t>* reply_payload = nullptr) {
  std::lock_guard<std::mutex> lock(session->remote_mutex);
  std::vector<uint8_t> data;
  std::vector<int> received;
  if (!platform::trusted_app::SendPacket(session->socket, &request, sizeof(request), payload,
                                         payload_size, fds)) {
    return -1;
  }
  bool ok = platform::trusted_app::ReceivePacket(session->socket, &data, &received);
  // Saved because the close calls may overwrite it.
  int error = errno;
  for (int fd : received) close(fd);
  // An errno of 0 means that the peer ended the connection, which the caller sees as EPIPE.
  if (!ok) return Fail(error == 0 ? EPIPE : error);
  if (data.size() < sizeof(platform::trusted_app::WireReply)) return Fail(EPROTO);
  platform::trusted_app::WireReply reply;
  memcpy(&reply, data.data(), sizeof(reply));
  if (reply_payload != nullptr) reply_payload->assign(data.begin() + sizeof(reply), data.end());
  return Report({reply.result, reply.error});
}

int SendCommand(QSEECom_handle* handle, void* send_buf, uint32_t sbuf_len, void* resp_buf,
                uint32_t rbuf_len, QSEECom_ion_fd_info* ifd_data) {
  if (handle == nullptr || handle->session == nullptr) return Fail(EINVAL);
  auto* session = static_cast<ClientSession*>(handle->session);
  Job job;
  if (!Offsets(*session, send_buf, sbuf_len, resp_buf, rbuf_len, job.args)) return Fail(EINVAL);
  if (ifd_data != nullptr) {
    for (const QSEECom_ion_fd_data& entry : ifd_data->data) {
      if (entry.fd > 0) job.ion_fds.emplace_back(entry.fd, entry.cmd_buf_offset);
    }
  }
  if (session->local) return Report(session->local->Send(&job));
  platform::trusted_app::WireRequest request{};
  request.op = platform::trusted_app::kWireSend;
  memcpy(request.args, job.args, sizeof(job.args));
  std::vector<int> fds;
  for (const auto& [fd, offset] : job.ion_fds) {
    // Unused entries were skipped above, so offsets and descriptors are packed in the same order
    // and the server can pair them by index.
    request.fd_offsets[request.fd_count++] = offset;
    fds.push_back(fd);
  }
  return RemoteCall(session, request, nullptr, 0, fds);
}

}  // namespace

extern "C" {

// Every early return lets the unique_ptr undo what was built so far. Only success releases the
// session, whose ownership then rests in the caller's handle until QSEECom_shutdown_app takes it
// back.
int QSEECom_start_app(QSEECom_handle** handle, const char* path, const char* fname, uint32_t sb_size) {
  if (handle == nullptr || path == nullptr || fname == nullptr || sb_size == 0 ||
      sb_size > platform::trusted_app::kMaxSharedBufferSize) {
    return Fail(EINVAL);
  }
  auto session = std::make_unique<ClientSession>();
  session->size = sb_size;
  const long page = sysconf(_SC_PAGESIZE);
  // With 4096-byte pages, 5000 becomes (5000 + 4095) / 4096 * 4096 = 8192.
  session->mapped = (sb_size + page - 1) / page * page;
  // The size is sealed, so that the secure world's mapping can never lose its pages.
  session->memfd = memfd_create("qseecom-shared-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (session->memfd < 0) return -1;
  // The length must be set before sealing, since F_SEAL_GROW would refuse the change afterwards.
  if (ftruncate(session->memfd, static_cast<off_t>(session->mapped)) != 0 ||
      fcntl(session->memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return -1;
  }
  void* buffer = mmap(nullptr, session->mapped, PROT_READ | PROT_WRITE, MAP_SHARED, session->memfd, 0);
  if (buffer == MAP_FAILED) return -1;
  session->handle.ion_sbuffer = static_cast<unsigned char*>(buffer);
  session->handle.session = session.get();

  if (auto world = platform::trusted_app::InProcessSecureWorld()) {
    SendResult result;
    bool return_handle = false;
    auto started = world->Start(path, fname, session->handle.ion_sbuffer, sb_size, &result, &return_handle);
    if (!started) {
      // Its session is null, so sending or shutting down with it fails with EINVAL.
      if (return_handle) *handle = &stray_handle;
      return Report(result);
    }
    session->local = std::make_unique<LocalSession>(std::move(world), std::move(started));
  } else {
    session->socket = platform::trusted_app::ConnectTrustedAppd();
    if (session->socket < 0) return -1;
    platform::trusted_app::WireRequest request{};
    request.op = platform::trusted_app::kWireStart;
    request.args[0] = sb_size;
    // Only the first string needs a terminator, as the packet length ends the second: "/a" and "b"
    // travel as 4 bytes.
    std::string payload = std::string(path) + '\0' + fname;
    request.payload_length = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> reply;
    int result = RemoteCall(session.get(), request, payload.data(), payload.size(), {session->memfd}, &reply);
    if (result != 0) {
      int error = errno;
      if (reply.size() == 1 && reply[0] == 1) *handle = &stray_handle;
      session.reset();
      errno = error;
      return result;
    }
  }
  *handle = &session.release()->handle;
  return 0;
}

// The session is freed and the caller's handle cleared whatever the secure world answers, so a
// failed shutdown cannot be retried.
int QSEECom_shutdown_app(QSEECom_handle** handle) {
  if (handle == nullptr || *handle == nullptr || (*handle)->session == nullptr) return Fail(EINVAL);
  std::unique_ptr<ClientSession> session(static_cast<ClientSession*>((*handle)->session));
  *handle = nullptr;
  int result;
  if (session->local) {
    result = Report(session->local->Shutdown());
  } else {
    platform::trusted_app::WireRequest request{};
    request.op = platform::trusted_app::kWireShutdown;
    result = RemoteCall(session.get(), request, nullptr, 0, {});
  }
  // Tearing down the session may change errno, so the value that belongs to the result is put back
  // afterwards.
  int error = errno;
  session.reset();
  errno = error;
  return result;
}

int QSEECom_send_cmd(QSEECom_handle* handle, void* send_buf, uint32_t sbuf_len, void* resp_buf,
                     uint32_t rbuf_len) {
  return SendCommand(handle, send_buf, sbuf_len, resp_buf, rbuf_len, nullptr);
}

int QSEECom_send_modified_cmd(QSEECom_handle* handle, void* send_buf, uint32_t sbuf_len,
                              void* resp_buf, uint32_t rbuf_len, QSEECom_ion_fd_info* ifd_data) {
  return SendCommand(handle, send_buf, sbuf_len, resp_buf, rbuf_len, ifd_data);
}

}  // extern "C"
