// Test support: an issuer that carries a queue's commands to a command processor over the
// coprocessor link, as the command protocol describes.
//
// - Queue ids 0 to 31; command ids start at 1 and rise by one per submitted command of a queue.
// - Flush sends the pending commands as ipu.CommandMessages bodies on channel 0. A link message
//   carries at most one payload, so a batch holds at most one BUFFER_WRITE (its bytes are the
//   payload); further writes start new batches. After a BUFFER_READ that the caller did not follow
//   with a CTRL_FLUSH_STATUSES the issuer adds one of its own, so that every status batch returns
//   the bytes of at most one read.
// - Status batches (ipu.CommandStatusMessages on channel 0) are routed to the commands by queue and
//   cmd_id on the link's receiving thread, or on the thread waiting in Wait, which receives them itself
//   while the link lets it (Comm::ReceiveUntil); the bytes of a successful BUFFER_READ, the payload of
//   its status batch, go to the read destination; a payload nobody takes is cancelled.
#ifndef IPU_COMMAND_QUEUE_TESTING_LINK_COMMAND_ISSUER_H_
#define IPU_COMMAND_QUEUE_TESTING_LINK_COMMAND_ISSUER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "ipu/command/queue/command_queue.h"
#include "ipu/link/comm.h"

namespace ipu_testing {

// Caller memory as a link payload or as the destination of one; the memory stays the caller's.
class MemoryBuffer : public oskel::HardwareBuffer {
 public:
  MemoryBuffer(void* memory, uint64_t size) : memory_(memory), size_(size) {}
  bool IsValid() const override { return memory_ != nullptr || size_ == 0; }
  bool IsIonBuffer() const override { return false; }
  void* GetBufferMutable() override { return memory_; }
  const void* GetBuffer() const override { return memory_; }
  int GetIonFd() const override { return -1; }
  uint64_t GetOffset() const override { return 0; }
  uint64_t GetWidth() const override { return size_; }
  uint64_t GetStride() const override { return size_; }
  uint64_t GetSize() const override { return size_; }
  int32_t GetId() const override { return id_; }
  void SetId(int32_t id) override { id_ = id; }

 private:
  void* memory_;
  uint64_t size_;
  int32_t id_ = 0;
};

class LinkCommandIssuer : public ipu::CommandIssuerInterface {
 public:
  static constexpr int32_t kChannel = 0;
  static constexpr uint32_t kQueueCount = 32;

  // The client side of `service_id`, receiving; null when the service cannot be opened.
  static std::unique_ptr<LinkCommandIssuer> Connect(int32_t service_id);
  // Closes the link (its receiving thread ends) and drops every state it holds.
  ~LinkCommandIssuer() override;

  bool AllocateQueue(uint32_t* queue_id) override;
  void ReleaseQueue(uint32_t queue_id) override;
  bool Submit(uint32_t queue_id, const std::shared_ptr<ipu::CommandState>& state) override;
  bool Flush(uint32_t queue_id) override;
  bool Wait(uint32_t queue_id, uint64_t cmd_id, absl::Duration timeout) override;
  void Release(const std::shared_ptr<ipu::CommandState>& state) override;

  // Statuses delivered so far, and waiting until at least `count` were.
  int delivered_count();
  bool WaitForDelivered(int count, absl::Duration timeout);
  // Commands of any queue that the issuer still holds.
  size_t held_count();

 private:
  class Receiver : public oskel::MessageHandler {
   public:
    explicit Receiver(LinkCommandIssuer* issuer) : issuer_(issuer) {}
    void OnReceive(std::unique_ptr<oskel::Message> message, oskel::Comm* comm) override;

   private:
    LinkCommandIssuer* issuer_;
  };

  struct Entry {
    std::shared_ptr<ipu::CommandState> state;
    bool delivered = false;
    bool released = false;  // the handle is gone (always, for the issuer's own flushes)
  };
  struct Queue {
    uint64_t last_cmd_id = 0;
    std::vector<std::shared_ptr<ipu::CommandState>> pending;
    std::map<uint64_t, Entry> commands;
  };

  LinkCommandIssuer();
  uint64_t AddCommand(uint32_t queue_id, Queue* queue, std::shared_ptr<ipu::CommandState> state,
                      bool released) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void OnStatuses(std::unique_ptr<oskel::Message> message, oskel::Comm* comm);

  absl::Mutex mutex_;
  std::map<uint32_t, Queue> queues_ ABSL_GUARDED_BY(mutex_);
  int delivered_count_ ABSL_GUARDED_BY(mutex_) = 0;
  Receiver receiver_{this};
  std::unique_ptr<oskel::Comm> comm_;
};

}  // namespace ipu_testing

#endif  // IPU_COMMAND_QUEUE_TESTING_LINK_COMMAND_ISSUER_H_
