// The command processor: serves the IPU command protocol on channel 0 of one link port.
//
// A client sends batches of commands (ipu::CommandMessages), each naming one of 32 queues. Every
// queue runs on its own worker thread, executes its batches in arrival order and its commands in
// batch order, and keeps one status per command until a CTRL_FLUSH_STATUSES of that queue sends them
// all back as one ipu::CommandStatusMessages (with the data of a preceding BUFFER_READ as the
// message's payload). Command ids must rise strictly within a queue, from 1 on.
//
// Threads: the main thread runs Run (open the port, wait while the link is up, clean up, reopen);
// the link's receiving thread calls OnReceive, which only parses and enqueues; one worker per
// queue executes. Locks, never nested: the queue mutex (pending batches and stop flags of all
// queues), the buffer mutex (the buffer map) and the HAL mutex (the hardware abstraction and every
// command that uses it, held for the whole of an interrupt wait).
//
// Ownership: the processor owns the link, the hardware setup, the buffer allocator, the buffers
// (named by handles that survive reconnections) and, from IPU_INIT to IPU_CLEANUP or the end of a
// connection, the hardware abstraction. Queues live for one connection.
#ifndef IPU_COMMAND_PROCESSOR_COMMAND_PROCESSOR_H_
#define IPU_COMMAND_PROCESSOR_COMMAND_PROCESSOR_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "host_sw/command/proto/command.pb.h"
#include "ipu/command/buffer_allocator/buffer_allocator.h"
#include "ipu/command/thread/thread.h"
#include "ipu/link/comm.h"

class HalInterface;
class IpuHardwareSetup;
namespace ulx_hal {
struct DmaChannelConfig;
}  // namespace ulx_hal

namespace ipu {

// The processor's virtual timer: a free-running count and its frequency in Hz. On aarch64 these are
// the architectural virtual count and frequency registers; elsewhere CLOCK_MONOTONIC in
// nanoseconds, at 1 GHz.
struct VirtualCounter {
  uint64_t (*read_count)();
  uint64_t (*read_frequency)();

  static VirtualCounter System();
};

// count * 10^9 / frequency, truncated, without intermediate overflow. The frequency must not be 0.
// A result beyond the int64 range saturates at its largest value.
int64_t CounterToNanoseconds(uint64_t count, uint64_t frequency);

class CommandProcessor : public oskel::MessageHandler {
 public:
  static constexpr int kNumQueues = 32;
  static constexpr int32_t kChannel = 0;
  static constexpr int32_t kDefaultPort = 13;
  // What one client can make the processor hold. A queue keeps at most kMaxUnflushedStatuses
  // statuses of executed commands between two flushes; once it holds that many, the next command
  // other than a flush is answered ERROR_FAILED without being executed, and those after it, up to
  // the flush, are neither executed nor answered. At most kMaxBuffers buffers of at most
  // kMaxBufferBytes bytes together are allocated at a time (they outlive connections); an allocation
  // beyond either is answered ERROR_FAILED.
  static constexpr int kMaxUnflushedStatuses = 4096;
  static constexpr size_t kMaxBuffers = 256;
  static constexpr uint64_t kMaxBufferBytes = uint64_t{256} << 20;
  // An interrupt wait blocks in the device for at most this long at a time, so that it ends soon
  // after the link goes down, whatever its own time-out.
  static constexpr int64_t kDefaultWaitSliceNs = 50'000'000;

  // Takes ownership of the three objects; no hardware abstraction exists until IPU_INIT.
  CommandProcessor(std::unique_ptr<oskel::Comm> comm, std::unique_ptr<IpuHardwareSetup> setup,
                   std::unique_ptr<oskel::BufferAllocator> buffer_allocator);
  // Stops every queue (each first executes what it still holds), then destroys the allocator, the
  // buffer map, the setup, the hardware abstraction and the link.
  ~CommandProcessor() override;
  CommandProcessor(const CommandProcessor&) = delete;
  CommandProcessor& operator=(const CommandProcessor&) = delete;

  // Accepts one batch on the link's receiving thread: parses it and appends it to its queue,
  // creating the queue on first use. A batch that does not parse, or that names a queue above 31,
  // is logged at ERROR and dropped, its payload cancelled. A batch of control and buffer commands
  // only (none waits for the hardware abstraction or an interrupt) for a queue that is idle runs
  // here at once, saving the hand-over to the worker; its order among the queue's batches is kept.
  void OnReceive(std::unique_ptr<oskel::Message> message, oskel::Comm* comm) override;

  // The run loop: iterations 0 to `max_iterations` (so 0 runs one; 0xffffffff never ends). Each
  // opens the port (retrying with back-off while the link refuses it), receives until the link
  // goes down, closes it, stops every queue and releases the hardware abstraction.
  void Run(uint32_t max_iterations);

  // Stops and destroys every queue: each first executes the batches it still holds. An interrupt
  // wait in progress, or one that starts meanwhile, ends at once (ERROR_FAILED), and its queue
  // drops the commands it still holds: the statuses could not reach the client anyway.
  void StopQueues();
  // Under the HAL mutex: shuts the hardware abstraction down and destroys it, if one exists.
  void ReleaseHal();

  void set_port(int32_t port) { port_ = port; }
  int32_t port() const { return port_; }

  // For tests: the virtual timer read by CTRL_GET_TIMESTAMP, and the first and longest pauses
  // between attempts to open the port.
  void SetVirtualCounterForTesting(VirtualCounter counter) { counter_ = counter; }
  void SetOpenBackoffForTesting(int64_t first_ms, int64_t max_ms) {
    open_backoff_first_ms_ = first_ms;
    open_backoff_max_ms_ = max_ms;
  }
  void SetWaitSliceForTesting(int64_t ns) { wait_slice_ns_ = ns; }

 private:
  // One received batch: the link message (with the payload it may carry) and its parsed commands.
  // Destroying a batch whose payload was neither received nor cancelled cancels it, so that the
  // link does not hold it for ever.
  class Batch {
   public:
    Batch(std::unique_ptr<oskel::Message> message, std::unique_ptr<CommandMessages> commands,
          oskel::Comm* comm)
        : message_(std::move(message)), commands_(std::move(commands)), comm_(comm) {}
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    const oskel::Message& message() const { return *message_; }
    const CommandMessages& commands() const { return *commands_; }
    // The bytes of the payload that can still be received: none once a receive was attempted.
    uint64_t AvailablePayloadSize() const {
      return payload_taken_ ? 0 : message_->GetPayloadSize();
    }
    // Receives the payload into `buffer`; afterwards no payload is available any more.
    int ReceivePayload(oskel::HardwareBuffer* buffer);

   private:
    std::unique_ptr<oskel::Message> message_;
    std::unique_ptr<CommandMessages> commands_;
    oskel::Comm* comm_;
    bool payload_taken_ = false;
  };

  // The worker of one queue and what it keeps between batches.
  class Queue : public Thread {
   public:
    Queue(uint32_t queue_id, CommandProcessor* processor);
    ~Queue() override;
    void Run() override;

    uint32_t queue_id() const { return queue_id_; }

   private:
    friend class CommandProcessor;

    // Guarded by the processor's queue mutex. `executing_`: a batch of the queue is executing, on
    // the worker or on the receiving thread; the fields below belong to whichever executes it.
    bool stop_ = false;
    bool executing_ = false;
    std::deque<std::unique_ptr<Batch>> pending_batches_;
    // Touched only by the thread that executes the queue's current batch.
    const uint32_t queue_id_;
    uint64_t last_cmd_id_ = 0;
    CommandProcessor* const processor_;
    CommandStatusMessages pending_statuses_;
    // Set when the statuses reached the limit: the commands up to the next flush are dropped.
    bool over_status_limit_ = false;
    // Set when a wait ended because the link went down: everything the queue still holds is dropped.
    bool abandoned_ = false;
    oskel::HardwareBuffer* pending_payload_ = nullptr;
    std::shared_ptr<oskel::Buffer> pending_payload_owner_;
  };

  void ProcessBatch(Queue* queue, Batch* batch);
  void Dispatch(const CommandMessage& cmd, Queue* queue, Batch* batch,
                CommandStatusMessages* statuses);

  // Control commands. A flush whose id does not rise still sends the statuses, its own with
  // `error` ERROR_INVALID.
  void ProcessCtrlFlushStatuses(const CommandMessage& cmd, Queue* queue,
                                CommandStatusMessages* statuses,
                                CommandStatusMessage::Error error = CommandStatusMessage::ERROR_NONE);
  void ProcessCtrlGetTimestamp(const CommandMessage& cmd, CommandStatusMessages* statuses);

  // IPU commands. Every command that needs the hardware abstraction answers ERROR_INVALID
  // ("... failed: not initialized.") while none exists, without touching the HAL.
  void ProcessIpuInit(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessIpuCleanup(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessIpuGetHwConfig(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessIpuReset(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessIpuAcquireResources(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessIpuReleaseResources(const CommandMessage& cmd, CommandStatusMessages* statuses);

  // Buffer commands.
  void ProcessBufferAlloc(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessBufferFree(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessBufferRead(const CommandMessage& cmd, CommandStatusMessages* statuses,
                         Queue* queue);
  void ProcessBufferWrite(const CommandMessage& cmd, CommandStatusMessages* statuses,
                          Batch* batch);

  // DMA commands.
  void ProcessDmaAcquire(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessDmaBindIrq(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessDmaSetup(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessDmaStart(const CommandMessage& cmd, CommandStatusMessages* statuses);

  // Interrupt commands.
  void ProcessIrqAcquire(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessIrqRelease(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessIrqAck(const CommandMessage& cmd, CommandStatusMessages* statuses);
  // Waits in slices of wait_slice_ns_; ends when the link goes down, marking `queue` abandoned.
  void ProcessIrqWait(const CommandMessage& cmd, CommandStatusMessages* statuses, Queue* queue);

  // Line-buffer commands.
  void ProcessLbpAcquire(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessLbSetup(const CommandMessage& cmd, CommandStatusMessages* statuses);

  // Stencil-processor commands.
  void ProcessStpAcquire(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessStpBindIrq(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessStpUnbindIrq(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessStpStart(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessStpGetState(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessStpGetAllState(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessStpSetProgramName(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessStpReset(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessStpResetAll(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessStpResumeOrStart(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessStpWaitAll(const CommandMessage& cmd, CommandStatusMessages* statuses);
  // STP_WRITE_SCRAM and STP_WRITE_SDRAM: the type names the memory.
  void ProcessStpWriteRam(const CommandMessage& cmd, CommandStatusMessages* statuses);

  // Performance-monitor commands.
  void ProcessPmonAcquire(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessPmonRelease(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessPmonWriteConfig(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessPmonWriteVal(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessPmonReadVal(const CommandMessage& cmd, CommandStatusMessages* statuses);
  void ProcessPmonEnable(const CommandMessage& cmd, CommandStatusMessages* statuses);

  // With the HAL mutex held: whether a hardware abstraction exists; if not, logs "<name> failed:
  // not initialized." with the command and answers ERROR_INVALID.
  bool CheckInitialized(const CommandMessage& cmd, CommandStatusMessage* status, const char* name)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(hal_mutex_);

  // One HAL call under the HAL mutex, in the frame every such command shares: the status, the
  // missing-body check (`body_case` COMMAND_ONEOF_NOT_SET for a command without body), the refusal
  // while no HAL exists, and the error code from the call's result.
  template <typename Call>
  void RunSimpleHalCommand(const CommandMessage& cmd, CommandStatusMessages* statuses,
                           const char* name, int body_case, const char* missing_body_message,
                           bool failure_with_command, Call call);
  // Whether the HAL accepts `config` without stopping the program, and its memory side lies inside
  // the `buffer_size` bytes of the buffer it names; otherwise false with the reason.
  bool CheckDmaChannelConfig(const ulx_hal::DmaChannelConfig& config, uint64_t buffer_size,
                             std::string* reason) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(hal_mutex_);

  // The buffer of `handle`, or null; takes the buffer mutex for the lookup only.
  std::shared_ptr<oskel::Buffer> FindBuffer(int32_t handle);
  // Shuts the hardware abstraction down and destroys it; the HAL mutex is held.
  void ReleaseHalLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(hal_mutex_);
  // Opens the port, retrying with back-off while the link refuses.
  void OpenPort();

  bool hardware_configured_ ABSL_GUARDED_BY(hal_mutex_) = false;
  std::array<std::unique_ptr<Queue>, kNumQueues> queues_;
  absl::Mutex queue_mutex_;
  absl::Mutex buffer_mutex_;
  absl::Mutex hal_mutex_;
  std::unique_ptr<oskel::Comm> comm_;
  std::unique_ptr<HalInterface> hal_ ABSL_GUARDED_BY(hal_mutex_);
  std::unique_ptr<IpuHardwareSetup> hardware_setup_;  // configured and read under the HAL mutex
  absl::flat_hash_map<int32_t, std::shared_ptr<oskel::Buffer>> buffers_
      ABSL_GUARDED_BY(buffer_mutex_);
  // The sizes the allocations in `buffers_` asked for, together.
  uint64_t buffer_bytes_ ABSL_GUARDED_BY(buffer_mutex_) = 0;
  // Set by StopQueues while it stops the queues of a connection that went down.
  std::atomic<bool> link_down_{false};
  int32_t port_ = kDefaultPort;
  std::unique_ptr<oskel::BufferAllocator> buffer_allocator_;

  VirtualCounter counter_ = VirtualCounter::System();
  int64_t open_backoff_first_ms_ = 10;
  int64_t open_backoff_max_ms_ = 2000;
  int64_t wait_slice_ns_ = kDefaultWaitSliceNs;
};

}  // namespace ipu

#endif  // IPU_COMMAND_PROCESSOR_COMMAND_PROCESSOR_H_
