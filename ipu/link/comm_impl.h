// One service on the link: the transport, the handler table and the receiving thread.
#ifndef IPU_LINK_COMM_IMPL_H_
#define IPU_LINK_COMM_IMPL_H_

#include <atomic>
#include <cstdint>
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

  // The id of the last successful Open (14 before the first).
  int32_t service_id() const { return service_id_; }

 private:
  void ReceiveLoop();
  int ReceiveOneMessage();

  std::unique_ptr<OskelCommNative> transport_;
  absl::Mutex handler_mutex_;
  std::unordered_map<int32_t, MessageHandler*> handlers_ ABSL_GUARDED_BY(handler_mutex_);
  std::thread receiving_thread_;
  int32_t service_id_ = 14;
  // Serialises starting and joining the receiving thread between the threads that may do so.
  std::mutex thread_mutex_;
  // The receiving thread's id while it may run, so that it can recognise itself.
  std::atomic<std::thread::id> receiving_thread_id_{};
};

}  // namespace oskel

#endif  // IPU_LINK_COMM_IMPL_H_
