// One service on the link: the transport, the handler table and the receiving thread.
#ifndef IPU_LINK_COMM_IMPL_H_
#define IPU_LINK_COMM_IMPL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "ipu/link/comm.h"
#include "ipu/link/oskel_comm_native.h"

namespace oskel {

class CommImpl : public Comm {
 public:
  // A service on the link device of `type`.
  explicit CommImpl(Comm::Type type);
  // A service over the given transport.
  explicit CommImpl(std::unique_ptr<OskelCommNative> transport);
  ~CommImpl() override;
  CommImpl(const CommImpl&) = delete;
  CommImpl& operator=(const CommImpl&) = delete;

  int Open(int32_t service_id, int64_t timeout_ms) override;
  int Open(int32_t service_id) override;
  int OpenPersistent(int32_t service_id, bool verbose) override;
  void Close() override;
  bool IsConnected() override;
  int StartReceiving() override;
  void JoinReceiving() override;
  int Send(int32_t channel, const HardwareBuffer* payload, int32_t timeout_ms) override;
  int Send(int32_t channel, const void* data, uint64_t size, const HardwareBuffer* payload,
           int32_t timeout_ms) override;
  int Send(int32_t channel, const google::protobuf::MessageLite& proto, const HardwareBuffer* payload,
           int32_t timeout_ms) override;
  int ReceivePayload(const Message& message, HardwareBuffer* buffer) override;
  int CancelPayload(const Message& message) override;
  void RegisterHandler(int32_t channel, MessageHandler* handler) override;
  int ReceiveUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) override;

  // The id of the last successful Open (14 before the first).
  int32_t service_id() const { return service_id_; }

 private:
  void ReceiveLoop();
  // Receives one message and hands it to its handler; `wait_limit_ms` -1 waits without limit.
  int ReceiveOneMessage(int32_t wait_limit_ms);
  // The receiving thread's turn: it waits while another thread holds the turn, while callers wait in
  // ReceiveUntil, and for kLinger after the last of them left. False when the service closed.
  bool TakeTurnForThread();
  // Lets the turn go; `handed_over` when a message may have reached its handler.
  void ReleaseTurn(bool handed_over);

  std::unique_ptr<OskelCommNative> transport_;
  absl::Mutex handler_mutex_;
  std::unordered_map<int32_t, MessageHandler*> handlers_ ABSL_GUARDED_BY(handler_mutex_);
  std::thread receiving_thread_;
  int32_t service_id_ = 14;
  // Serialises starting and joining the receiving thread between the threads that may do so.
  std::mutex thread_mutex_;
  // The receiving thread's id while it may run, so that it can recognise itself.
  std::atomic<std::thread::id> receiving_thread_id_{};

  // Who receives from the transport: one thread at a time holds the turn, from the wait for a message
  // until its handler returned, so that messages reach their handlers in order. A caller waiting for
  // an answer in ReceiveUntil takes the turn when it is free; the receiving thread leaves it to such
  // callers, and for a short while after the last one left, so that a caller that waits again soon
  // (one request after the other) finds the turn free instead of being woken by the receiving thread.
  std::mutex turn_mutex_;
  bool turn_held_ = false;
  int callers_waiting_ = 0;   // callers in ReceiveUntil
  int callers_blocked_ = 0;   // of those, the ones waiting for another thread's hand-over
  uint64_t handed_over_ = 0;  // messages handed to their handlers so far
  std::chrono::steady_clock::time_point linger_until_{};
  std::condition_variable caller_wake_;  // a message was handed over or the turn let go
  std::condition_variable thread_wake_;  // the service closed
};

}  // namespace oskel

#endif  // IPU_LINK_COMM_IMPL_H_
