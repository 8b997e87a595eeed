// Test support: a command processor on the server side of the link that answers batches as the
// command processor's revision of the command protocol does, for the commands that need no IPU.
//
// It reads and writes the protocol at the wire level (field numbers and wire types), with no
// generated message classes of either revision, so that what the queue client receives are the
// bytes the command processor's revision would send.
//
// - Batches on channel 0; queue ids 0 to 31 (a higher id is logged and dropped); command ids must
//   rise strictly within a queue from 1 on (ERROR_INVALID otherwise).
// - CTRL_FLUSH_STATUSES appends its own status and sends every pending status of its queue, with
// the
//   pending read payload. CTRL_GET_TIMESTAMP answers the monotonic clock in nanoseconds.
//   IPU_GET_HW_CONFIG answers the hardware description given to the constructor.
// - BUFFER_ALLOC, BUFFER_FREE, BUFFER_READ and BUFFER_WRITE work on heap buffers named by handles
//   from 3 on; a read or write always covers the whole buffer (its offset is not used, its size
//   must be the buffer's); a write's bytes are the batch's payload; a second read before the flush
//   is refused (ERROR_INVALID); a payload nobody received is cancelled.
// - The commands that need the IPU are answered ERROR_INVALID, as by a processor whose IPU was
// never
//   initialised; types the command processor does not execute (among them 401, 601, 701, 603, 604,
//   718, 720 to 723) are answered ERROR_INVALID with "Received command with invalid Type: id = ".
#ifndef IPU_COMMAND_QUEUE_TESTING_FAKE_COMMAND_PROCESSOR_H_
#define IPU_COMMAND_QUEUE_TESTING_FAKE_COMMAND_PROCESSOR_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "ipu/link/comm.h"
#include "ipu/link/hardware_buffer_impl.h"

namespace ipu_testing {

class FakeCommandProcessor {
 public:
  // One received batch, as decoded.
  struct Batch {
    uint32_t q_id = 0;
    std::vector<std::pair<uint64_t, uint32_t>> commands;  // cmd_id, type
    uint64_t payload_size = 0;
  };

  // Serves `service_id`; `hardware_config` are the bytes of the IPU_GET_HW_CONFIG status body.
  // Null when the service cannot be opened.
  static std::unique_ptr<FakeCommandProcessor> Start(int32_t service_id,
                                                     std::string hardware_config);
  ~FakeCommandProcessor();

  // While held, batches are kept; Resume executes them in arrival order on the caller's thread.
  void Hold();
  void Resume();
  // Allocations fail (ERROR_FAILED) while set.
  void FailAllocations(bool fail);

  std::vector<Batch> batches();
  // The bodies of the status batches sent, as bytes.
  std::vector<std::string> sent_status_batches();
  // The bytes of a live buffer; false when the handle names none.
  bool BufferBytes(int32_t handle, std::vector<uint8_t>* bytes);
  size_t buffer_count();

 private:
  class Receiver : public oskel::MessageHandler {
   public:
    explicit Receiver(FakeCommandProcessor* processor) : processor_(processor) {}
    void OnReceive(std::unique_ptr<oskel::Message> message, oskel::Comm* comm) override;

   private:
    FakeCommandProcessor* processor_;
  };

  struct Command;
  struct QueueState {
    uint64_t last_cmd_id = 0;
    std::vector<std::string> statuses;  // encoded CommandStatusMessage
    std::shared_ptr<oskel::HardwareBufferImpl> pending_read;
  };
  using Buffer = std::shared_ptr<oskel::HardwareBufferImpl>;

  explicit FakeCommandProcessor(std::string hardware_config);
  void OnReceive(std::unique_ptr<oskel::Message> message);
  void Execute(const oskel::Message& message) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Appends the status of one command; `body` is (field number, bytes) or field 0 for none.
  void Run(const Command& command, const oskel::Message& message, uint32_t q_id, QueueState* queue,
           bool* payload_received) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void FlushStatuses(uint32_t q_id, QueueState* queue) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  Buffer FindBuffer(int32_t handle) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  const std::string hardware_config_;
  absl::Mutex mutex_;
  bool holding_ ABSL_GUARDED_BY(mutex_) = false;
  bool fail_allocations_ ABSL_GUARDED_BY(mutex_) = false;
  std::deque<std::unique_ptr<oskel::Message>> held_ ABSL_GUARDED_BY(mutex_);
  std::map<uint32_t, QueueState> queues_ ABSL_GUARDED_BY(mutex_);
  std::map<int32_t, Buffer> buffers_ ABSL_GUARDED_BY(mutex_);
  int32_t next_handle_ ABSL_GUARDED_BY(mutex_) = 3;
  std::vector<Batch> batches_ ABSL_GUARDED_BY(mutex_);
  std::vector<std::string> sent_ ABSL_GUARDED_BY(mutex_);
  Receiver receiver_{this};
  std::unique_ptr<oskel::Comm> comm_;
};

}  // namespace ipu_testing

#endif  // IPU_COMMAND_QUEUE_TESTING_FAKE_COMMAND_PROCESSOR_H_
