/*
 * Runs one service over a transport: it sends messages, and receives them one at a time, handing
 * each to its channel's handler. Receiving is a turn that one thread holds at a time. The
 * receiving thread loops through TakeTurnForThread, ReceiveOneMessage and ReleaseTurn, while a
 * caller of ReceiveUntil takes the same turn on its own thread and has precedence. turn_mutex_
 * guards the turn and its counters, thread_mutex_ the thread object and handler_mutex_ the channel
 * map; the receiving code holds none of them while a handler runs.
 */
#include "ipu/link/comm_impl.h"

#include <errno.h>

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "ipu/link/hardware_buffer_impl.h"
#include "ipu/link/link_wording.h"
#include "ipu/link/message_impl.h"
#include "ipu/link/oskel_comm_pcie.h"
#include "ipu/link/oskel_comm_pcie_ioctl.h"

namespace oskel {
namespace {

// How long the receiving thread leaves the turn to callers after the last one left ReceiveUntil.
constexpr std::chrono::milliseconds kLinger(2);
// The longest wait for a message of a caller in ReceiveUntil, so that it looks at its `done` again
// even when nothing arrives.
constexpr int32_t kCallerWaitSliceMs = 50;

}  // namespace

void FunctionHandler::OnReceive(std::unique_ptr<Message> message, Comm*) { function_(*message); }

std::unique_ptr<Comm> Comm::Create(Type type) { return std::make_unique<CommImpl>(type); }

CommImpl::CommImpl(Comm::Type type)
    : CommImpl(std::make_unique<OskelCommPcie>(std::make_unique<OskelCommPcieIoctlImpl>(), type)) {}

CommImpl::CommImpl(std::unique_ptr<OskelCommNative> transport) : transport_(std::move(transport)) {}

CommImpl::~CommImpl() {
  // Close does nothing on a service that is already closed, so it may leave a finished but
  // unjoined thread, and destroying a joinable std::thread ends the program.
  Close();
  // A receiving thread that ended on its own after the service was closed is collected here too.
  JoinReceiving();
}

int CommImpl::Open(int32_t service_id, int64_t timeout_ms) {
  const int result = transport_->Open(service_id, timeout_ms);
  if (result == 0) service_id_ = service_id;
  return result;
}

int CommImpl::Open(int32_t service_id) { return Open(service_id, 5000); }

// Each round opens, starts the receiving thread and sits in JoinReceiving until that thread ends.
// Close then releases the service, so that the same number can be opened again.
int CommImpl::OpenPersistent(int32_t service_id, bool verbose) {
  for (;;) {
    int result = Open(service_id, 0);
    if (result != 0) {
      if (verbose) {
        LOG(ERROR) << "OpenPersistent" << " open " << wording::kServiceName << " " << service_id
                   << " failed, error " << result;
      }
      return result;
    }
    result = StartReceiving();
    if (result != 0) {
      if (verbose) LOG(ERROR) << "OpenPersistent" << " start receiving failed, error " << result;
      return result;
    }
    JoinReceiving();
    Close();
    if (verbose) {
      LOG(WARNING) << "OpenPersistent" << " " << wording::kServiceName << " " << service_id
                   << " down, reopening...";
    }
  }
}

void CommImpl::Close() {
  if (!IsConnected()) return;
  // The transport closes first: the receiving thread leaves its loop only once it sees the service
  // closed or a receive fails, and the join below waits for that.
  transport_->Close();
  {
    // A receiving thread that leaves the turn to callers sees the service closed.
    std::lock_guard<std::mutex> lock(turn_mutex_);
  }
  // Passing through the mutex first means that a thread which saw the transport open under that
  // lock is by now waiting, so this notification reaches it.
  thread_wake_.notify_all();
  // When a handler closes the service on the receiving thread, this join is skipped and the thread
  // is still running on return; StartReceiving or the destructor collects it later.
  JoinReceiving();
}

bool CommImpl::IsConnected() { return transport_->IsOpen(); }

int CommImpl::StartReceiving() {
  bool zombie;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    // A thread stays joinable after its function has ended, and assigning over a joinable
    // std::thread ends the program. The lock is dropped before JoinReceiving, which takes the same
    // mutex.
    zombie = receiving_thread_.joinable();
  }
  if (zombie) {
    VLOG(1) << "OskelCommImpl: Cleaning up zombie communication thread.";
    JoinReceiving();
  }
  if (!transport_->IsOpen()) {
    VLOG(1) << "OskelCommImpl: Connection refused.";
    return -ECONNREFUSED;
  }
  VLOG(1) << "OskelCommImpl: Starting new communication thread.";
  std::lock_guard<std::mutex> lock(thread_mutex_);
  receiving_thread_ = std::thread(&CommImpl::ReceiveLoop, this);
  // ReceiveLoop stores the same id when it starts, so a handler that runs before this line is
  // recognised too. JoinReceiving cannot clear the id in between, as it needs thread_mutex_.
  receiving_thread_id_.store(receiving_thread_.get_id());
  return 0;
}

void CommImpl::JoinReceiving() {
  // Checked before thread_mutex_ is taken: another thread may hold that mutex while it joins this
  // one, and waiting for it here would block both.
  if (receiving_thread_id_.load() == std::this_thread::get_id()) {
    LOG(WARNING) << "JoinReceiving" << " Handler thread trying to join itself, ignoring.";
    return;
  }
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (!receiving_thread_.joinable()) return;
  receiving_thread_.join();
  // Thread ids can be reused, so an id left here could make an unrelated later thread look like
  // the receiving one.
  receiving_thread_id_.store(std::thread::id());
}

void CommImpl::ReceiveLoop() {
  receiving_thread_id_.store(std::this_thread::get_id());
  while (IsConnected()) {
    if (!TakeTurnForThread()) return;
    // Waits without limit and keeps the turn meanwhile, so a caller that arrives now waits in
    // ReceiveUntil until a message is handed over. A negative result of any kind ends the loop.
    const int result = ReceiveOneMessage(-1);
    ReleaseTurn(result == 0);
    if (result == 0) continue;
    if (result == -ESHUTDOWN) {
      VLOG(1) << "Receiving thread terminated: connection closed, errno ESHUTDOWN";
    } else {
      LOG(ERROR) << "Receiving thread terminated: receive message error, errno" << result;
    }
    return;
  }
}

bool CommImpl::TakeTurnForThread() {
  std::unique_lock<std::mutex> lock(turn_mutex_);
  for (;;) {
    if (!transport_->IsOpen()) return false;
    const auto now = std::chrono::steady_clock::now();
    // The thread takes the turn only when no caller is in ReceiveUntil and the linger is over.
    // Otherwise it sleeps for 2 ms or to the end of the linger, whichever is later, and looks
    // again.
    if (!turn_held_ && callers_waiting_ == 0 && now >= linger_until_) break;
    // Nobody wakes this thread when a caller leaves: it looks again after the linger.
    thread_wake_.wait_until(lock, std::max(linger_until_, now + kLinger));
  }
  turn_held_ = true;
  return true;
}

// A count of messages, not a flag, tells blocked callers about a hand-over: even if the turn is
// taken again before they wake, the number differs from the one they noted.
void CommImpl::ReleaseTurn(bool handed_over) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(turn_mutex_);
    turn_held_ = false;
    if (handed_over) ++handed_over_;
    wake = callers_blocked_ > 0;
  }
  if (wake) caller_wake_.notify_all();
}

// Registers as waiting, which keeps the receiving thread off the turn, then repeats until an
// outcome is known. `done` is asked before the clock, so a condition met right at the deadline
// still returns 1.
int CommImpl::ReceiveUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> lock(turn_mutex_);
    ++callers_waiting_;
  }
  int outcome;
  for (;;) {
    if (done()) {
      outcome = 1;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      outcome = 0;
      break;
    }
    {
      std::unique_lock<std::mutex> lock(turn_mutex_);
      if (turn_held_) {
        // Another thread receives: wait until it hands a message over or lets the turn go.
        const uint64_t before = handed_over_;
        ++callers_blocked_;
        // Ends early on a hand-over or a free turn. With 120 ms to the deadline and neither
        // happening, the waits are about 50, 50 and 20 ms, and `done` is asked after each.
        caller_wake_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(kCallerWaitSliceMs)),
                                [&] { return !turn_held_ || handed_over_ != before; });
        --callers_blocked_;
        continue;
      }
      turn_held_ = true;
    }
    // Rounded up, so 0.3 ms left becomes 1 and not 0. The value is never negative, which matters
    // because ReceiveOneMessage takes a negative limit as no limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int result = ReceiveOneMessage(static_cast<int32_t>(std::min<int64_t>(left, kCallerWaitSliceMs)));
    ReleaseTurn(result == 0);
    // -ETIME means only that this slice passed without a message, so the loop asks `done` again.
    if (result == 0 || result == -ETIME) continue;
    outcome = result;
    break;
  }
  std::lock_guard<std::mutex> lock(turn_mutex_);
  --callers_waiting_;
  // Callers often return soon for the next answer; during the linger they find the turn free
  // instead of held by a thread in an unlimited wait.
  linger_until_ = std::chrono::steady_clock::now() + kLinger;
  return outcome;
}

// The caller must hold the turn. Returns 0 when a message was handed over or dropped and receiving
// can go on, and a negative value otherwise; a negative limit waits for as long as it takes.
int CommImpl::ReceiveOneMessage(int32_t wait_limit_ms) {
  if (!transport_->IsOpen()) return -ECONNREFUSED;
  auto message = std::make_unique<MessageImpl>();
  OskelMessage* record = message->mutable_record();
  int result =
      wait_limit_ms < 0 ? transport_->ReceiveMessage(record) : transport_->ReceiveMessageWithin(record, wait_limit_ms);
  if (result == -ETIME && wait_limit_ms >= 0) return result;
  if (result == -ESHUTDOWN) {
    VLOG(1) << "OskelComm closed";
    return result;
  }
  if (result < 0) {
    LOG(ERROR) << "Could not receive message, error " << result;
    return result;
  }
  if (record->message_buf_size == 0) {
    LOG(WARNING) << "Received empty message.";
    if (record->dma_size != 0) transport_->CancelDma(*record);
    return 0;
  }
  if (!message->HasHeader()) {
    // Not a message of this link: nothing of it is read, and a DMA part it announced is let go.
    LOG(ERROR) << "Dropped a message of " << record->message_buf_size << " bytes, shorter than the "
               << kMessageHeaderSize << "-byte header";
    if (record->dma_size != 0) transport_->CancelDma(*record);
    return 0;
  }
  if (message->IsBodyDma()) {
    const uint64_t body_size = message->GetBodySize();
    // This result ends the receiving, while a body that finds no memory costs only its own message
    // and returns 0.
    if (body_size == 0) return -EINVAL;
    auto body = std::make_unique<HardwareBufferImpl>(body_size, 0);
    if (!body->IsValid()) {
      LOG(ERROR) << "Dropped a message on channel " << message->GetChannel()
                 << ": no memory for its body of " << body_size << " bytes";
      transport_->CancelDma(*record);
      return 0;
    }
    CHECK(!body->IsIonBuffer());
    record->dma_buf_type = OSKEL_BUFFER_USER;
    record->dma_buf = body->GetBufferMutable();
    result = transport_->ReceiveDma(*record);
    if (result < 0) return result;
    // The message takes over the memory only after the transfer has succeeded; on failure the
    // local pointer frees it.
    message->AdoptDmaBody(std::move(body));
  }

  const int32_t channel = message->GetChannel();
  MessageHandler* handler = nullptr;
  {
    absl::MutexLock lock(&handler_mutex_);
    auto it = handlers_.find(channel);
    // The lock covers the lookup only, so a handler may itself call RegisterHandler, which takes
    // the same mutex.
    if (it != handlers_.end()) handler = it->second;
  }
  if (handler == nullptr) {
    LOG(ERROR) << "No handler on channel " << channel << " registered";
    // Nobody will take the payload: let the driver drop it rather than hold it.
    if (message->GetPayloadSize() != 0) transport_->CancelDma(*record);
    return -EINVAL;
  }
  // The handler now owns the message. It runs with the turn held, so no further message is
  // received until it returns.
  handler->OnReceive(std::move(message), this);
  return 0;
}

int CommImpl::Send(int32_t channel, const HardwareBuffer* payload, int32_t timeout_ms) {
  if (!IsConnected()) return -ECONNREFUSED;
  MessageImpl message(channel, payload);
  return transport_->Send(message.record(), timeout_ms);
}

int CommImpl::Send(int32_t channel, const void* data, uint64_t size, const HardwareBuffer* payload,
                   int32_t timeout_ms) {
  if (!IsConnected()) return -ECONNREFUSED;
  MessageImpl message(channel, data, size, payload);
  return transport_->Send(message.record(), timeout_ms);
}

int CommImpl::Send(int32_t channel, const google::protobuf::MessageLite& proto,
                   const HardwareBuffer* payload, int32_t timeout_ms) {
  if (!IsConnected()) return -ECONNREFUSED;
  MessageImpl message(channel, proto, payload);
  return transport_->Send(message.record(), timeout_ms);
}

int CommImpl::ReceivePayload(const Message& message, HardwareBuffer* buffer) {
  if (message.GetPayloadSize() == 0) return -EINVAL;
  if (buffer == nullptr) return CancelPayload(message);
  // The sizes must match exactly: a 4096-byte payload is refused for an 8192-byte buffer.
  if (buffer->GetSize() != message.GetPayloadSize() || !buffer->IsValid()) return -EINVAL;
  const MessageImpl* message_impl = dynamic_cast<const MessageImpl*>(&message);
  CHECK(message_impl != nullptr);
  // The destination is filled into a copy, so the caller's const message stays as it was.
  OskelMessage record = message_impl->record();
  if (buffer->IsIonBuffer()) {
    record.dma_buf_type = OSKEL_BUFFER_DMA_BUF;
    record.dma_buf_fd = buffer->GetIonFd();
    record.dma_offset = buffer->GetOffset();
    record.dma_width = buffer->GetWidth();
    record.dma_stride = buffer->GetStride();
  } else {
    record.dma_buf_type = OSKEL_BUFFER_USER;
    record.dma_buf = buffer->GetBufferMutable();
  }
  return transport_->ReceiveDma(record);
}

int CommImpl::CancelPayload(const Message& message) {
  if (message.GetPayloadSize() == 0) return -EINVAL;
  const MessageImpl* message_impl = dynamic_cast<const MessageImpl*>(&message);
  CHECK(message_impl != nullptr);
  return transport_->CancelDma(message_impl->record());
}

void CommImpl::RegisterHandler(int32_t channel, MessageHandler* handler) {
  if (handler == nullptr) {
    LOG(ERROR) << "channel " << channel << " handler is null";
    return;
  }
  absl::MutexLock lock(&handler_mutex_);
  // emplace leaves an existing entry alone and returns its position, through which the handler is
  // then replaced; the last registration wins.
  auto inserted = handlers_.emplace(channel, handler);
  if (!inserted.second) {
    LOG(WARNING) << "Channel " << channel << " already registered and will be overridden.";
    inserted.first->second = handler;
  }
}

}  // namespace oskel
