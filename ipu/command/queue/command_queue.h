// The command queue client: turns calls of the IPU host software into commands of one numbered
// queue of a remote command processor, and the statuses that come back into the results those
// calls asked for.
//
// The client does no transport of its own. An issuer (CommandIssuerInterface), given when the
// queue is created, allocates queue ids, batches the submitted commands, carries them to the
// command processor, and hands each status back to the command it answers.
#ifndef IPU_COMMAND_QUEUE_COMMAND_QUEUE_H_
#define IPU_COMMAND_QUEUE_COMMAND_QUEUE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "host_sw/api/proto/performance_monitor_config.pb.h"
#include "host_sw/command/proto/command.pb.h"
#include "ipu/hal/dma_channel_config.h"
#include "ipu/hal/hal.h"
#include "ipu/hal/interrupt_config.h"
#include "ipu/hal/linebuffer_config.h"
#include "simulator/proto/hardware_config.pb.h"

namespace ipu {

using StatusFunction = std::function<bool(const CommandStatusMessage&)>;

// Everything one command needs from its creation to its status: shared by the command handle and,
// from submission on, by the issuer.
//
// The completion and the read destination reach the caller's memory. They are the command's
// outputs: an issuer touches them only inside RunWithOutputs, and the handle detaches them when its
// Wait gives up or when the handle is destroyed, so that a status arriving later never writes
// memory the caller may have released. Such a command then reports status 4, whatever the status
// said, since its results never reached the caller. The status callback is the caller's own closure
// and is not detached: whatever it captures must stay valid while the issuer holds the state.
struct CommandState {
  // For the issuer; the client leaves it 0.
  int32_t reserved = 0;
  // `type` and the body; the issuer assigns `cmd_id`.
  CommandMessage command;
  StatusFunction status_callback;
  // Copies the status body into the caller's output; false (with `error` set) when it cannot.
  StatusFunction completion;
  // BUFFER_WRITE: the host bytes to send.
  const void* write_source = nullptr;
  uint64_t write_size = 0;
  // BUFFER_READ: the host memory that receives the bytes.
  void* read_destination = nullptr;
  uint64_t read_size = 0;
  // A CommandStatusMessage::Error value: ERROR_UNKNOWN until a status arrives; completions set it
  // on malformed statuses, the issuer from the status.
  std::atomic<int32_t> error{CommandStatusMessage::ERROR_UNKNOWN};

  // Issuer side: runs `deliver` (which may use the completion and the read destination) unless the
  // outputs were detached; returns whether it ran.
  bool RunWithOutputs(absl::FunctionRef<void()> deliver);
  // Handle side: from now on the outputs are never touched. Waits for a delivery in progress.
  void DetachOutputs();
  bool outputs_detached();
  // True when a delivery came after the outputs were detached and so did not store them.
  bool outputs_dropped();

 private:
  absl::Mutex outputs_mutex_;
  bool outputs_detached_ ABSL_GUARDED_BY(outputs_mutex_) = false;
  bool had_outputs_ ABSL_GUARDED_BY(outputs_mutex_) = false;
  bool outputs_dropped_ ABSL_GUARDED_BY(outputs_mutex_) = false;
};

// The transport of the command queues.
class CommandIssuerInterface {
 public:
  virtual ~CommandIssuerInterface() = default;
  // True and a fresh queue id, or false.
  virtual bool AllocateQueue(uint32_t* queue_id) = 0;
  // The id may be reused afterwards.
  virtual void ReleaseQueue(uint32_t queue_id) = 0;
  // Keeps a reference to the state, appends the command to the queue's pending batch and gives it
  // the queue's next cmd_id (ids rise strictly within a queue).
  virtual bool Submit(uint32_t queue_id, const std::shared_ptr<CommandState>& state) = 0;
  // Sends the pending batch; true when it was handed to the link.
  virtual bool Flush(uint32_t queue_id) = 0;
  // Blocks until the status of the command has been delivered (completion run, error set), or the
  // time-out passes (false).
  virtual bool Wait(uint32_t queue_id, uint64_t cmd_id, absl::Duration timeout) = 0;
  // The handle is gone; the issuer drops the state once it no longer needs it.
  virtual void Release(const std::shared_ptr<CommandState>& state) = 0;
};

class CommandQueueInterface;

// One command of a queue.
class CommandInterface {
 public:
  // Releases the command at the issuer.
  virtual ~CommandInterface() = default;
  virtual void SetStatusCallback(StatusFunction callback) = 0;
  virtual bool Submit() = 0;
  virtual bool Wait(absl::Duration timeout) = 0;
  // 0 success, 1 invalid, 2 failed, 3 time-out, 4 anything else (also: no status yet, or results
  // that arrived after they were detached).
  virtual int GetStatus() = 0;
  virtual CommandQueueInterface* GetQueue() = 0;
};

using CommandPtr = std::unique_ptr<CommandInterface>;

// One factory per command type. A factory only builds the command; nothing reaches the issuer
// before Submit. Output pointers must stay valid until the command has finished (its Wait, or a
// wait on a later CTRL_FLUSH_STATUSES of the queue, returned true).
class CommandQueueInterface {
 public:
  // Releases the queue id at the issuer.
  virtual ~CommandQueueInterface() = default;

  virtual CommandPtr CreateCtrlFlushStatuses() = 0;
  virtual CommandPtr CreateIpuInit(const std::string& cfg_or_dev_path) = 0;
  virtual CommandPtr CreateIpuCleanup() = 0;
  virtual CommandPtr CreateIpuGetHwConfig(proto::HardwareConfig* hardware_config) = 0;
  virtual CommandPtr CreateIpuReset() = 0;
  virtual CommandPtr CreateIpuAcquireResources(uint64_t stp_id_mask, uint64_t lbp_id_mask,
                                               uint64_t dma_chan_id_mask, uint64_t irq_id_mask,
                                               uint64_t timeout_ns) = 0;
  virtual CommandPtr CreateBufferAlloc(uint64_t size, uint64_t alignment, int32_t* handle) = 0;
  virtual CommandPtr CreateBufferFree(int32_t handle) = 0;
  virtual CommandPtr CreateBufferRead(int32_t handle, uint64_t offset, void* destination,
                                      uint64_t size) = 0;
  virtual CommandPtr CreateBufferWrite(int32_t handle, uint64_t offset, const void* source,
                                       uint64_t size) = 0;
  virtual CommandPtr CreateDmaAcquire(int32_t chan_id) = 0;
  virtual CommandPtr CreateDmaRelease(int32_t chan_id) = 0;
  virtual CommandPtr CreateDmaBindIrq(int32_t chan_id, int32_t irq_id) = 0;
  // A slot with no command behind it: stops the program.
  virtual CommandPtr UnnamedFactory0() = 0;
  virtual CommandPtr CreateDmaSetup(int32_t chan_id, const ulx_hal::DmaChannelConfig& config,
                                    bool auto_start, bool notify_on_done) = 0;
  virtual CommandPtr CreateDmaStart(int32_t chan_id) = 0;
  virtual CommandPtr CreateIrqAcquire(int32_t irq_id) = 0;
  virtual CommandPtr CreateIrqRelease(int32_t irq_id) = 0;
  virtual CommandPtr CreateIrqAck(uint64_t irq_id_mask) = 0;
  // With a null `triggered_interrupts` no completion is installed.
  virtual CommandPtr CreateIrqWait(const ulx_hal::WaitInterrupts& wait_interrupts,
                                   ulx_hal::TriggeredInterrupts* triggered_interrupts) = 0;
  virtual CommandPtr CreateLbpAcquire(int32_t lbp_id) = 0;
  virtual CommandPtr CreateLbpRelease(int32_t lbp_id) = 0;
  virtual CommandPtr CreateLbSetup(int32_t lbp_id, int32_t lb_id,
                                   const LinebufferConfig& config) = 0;
  virtual CommandPtr CreateStpAcquire(int32_t stp_id) = 0;
  virtual CommandPtr CreateStpRelease(int32_t stp_id) = 0;
  virtual CommandPtr CreateStpBindIrq(int32_t stp_id, int32_t irq_id) = 0;
  virtual CommandPtr CreateStpUnbindIrq(int32_t stp_id) = 0;
  virtual CommandPtr CreateStpStart(int32_t stp_id) = 0;
  virtual CommandPtr CreateStpGetState(int32_t stp_id, ProcessorState* state) = 0;
  virtual CommandPtr CreateStpGetAllState(uint64_t* enabled_mask, uint64_t* stalled_mask) = 0;
  virtual CommandPtr CreateStpSetProgramName(int32_t stp_id, const std::string& program_name) = 0;
  virtual CommandPtr CreateStpReset(int32_t stp_id) = 0;
  virtual CommandPtr CreateStpResetAll() = 0;
  virtual CommandPtr CreateStpResumeOrStart(int32_t stp_id) = 0;
  virtual CommandPtr CreateStpWaitAll() = 0;
  virtual CommandPtr CreateStpWriteScram(int32_t stp_id, int32_t offset, const void* data,
                                         uint64_t size) = 0;
  virtual CommandPtr CreatePmonAcquire(proto::PerformanceMonitorBlock block) = 0;
  virtual CommandPtr CreatePmonRelease(proto::PerformanceMonitorBlock block) = 0;
  virtual CommandPtr CreatePmonWriteConfig(proto::PerformanceMonitorBlock block, int32_t core_id,
                                           int32_t counter_id,
                                           const proto::PerformanceMonitorConfig& config) = 0;
  virtual CommandPtr CreatePmonReadVal(proto::PerformanceMonitorBlock block, int32_t core_id,
                                       int32_t counter_id, PerformanceMonitorValue* value) = 0;
  virtual CommandPtr CreatePmonWriteVal(proto::PerformanceMonitorBlock block, int32_t core_id,
                                        int32_t counter_id,
                                        const PerformanceMonitorValue& value) = 0;
  virtual CommandPtr CreatePmonEnable(proto::PerformanceMonitorBlock block, int32_t core_id,
                                      bool enable, int32_t channel_id_0, int32_t channel_id_1,
                                      int32_t rd_pointer) = 0;
  virtual CommandPtr CreateStpWriteSdram(int32_t stp_id, int32_t offset, const void* data,
                                         uint64_t size) = 0;
  virtual CommandPtr CreateStpWriteIram(int32_t stp_id, int32_t offset, const void* data,
                                        uint64_t size) = 0;
  virtual CommandPtr CreateLbpWriteRam(int32_t lbp_id, int32_t offset, const void* data,
                                       uint64_t size) = 0;
  // The reads return exactly *size bytes into `destination`.
  virtual CommandPtr CreateStpReadScram(int32_t stp_id, uint64_t offset, void* destination,
                                        uint64_t* size) = 0;
  virtual CommandPtr CreateStpReadSdram(int32_t stp_id, uint64_t offset, void* destination,
                                        uint64_t* size) = 0;
  virtual CommandPtr CreateStpReadIram(int32_t stp_id, uint64_t offset, void* destination,
                                       uint64_t* size) = 0;
  virtual CommandPtr CreateLbpReadRam(int32_t lbp_id, uint64_t offset, void* destination,
                                      uint64_t* size) = 0;
  // A null `timestamp_ns` keeps the completion but stores nothing.
  virtual CommandPtr CreateCtrlGetTimestamp(int64_t* timestamp_ns) = 0;

  // The issuer's Flush of this queue.
  virtual bool Flush() = 0;
};

// A queue on `issuer` (which must not be null and must outlive it), or null when the issuer
// refuses a queue id.
std::unique_ptr<CommandQueueInterface> CreateCommandQueue(CommandIssuerInterface* issuer);

// Statuses come back only when a CTRL_FLUSH_STATUSES of the queue executes.
//
// Submits a CTRL_FLUSH_STATUSES, flushes the queue and waits for the flush's status.
bool SyncQueue(CommandQueueInterface* queue, absl::Duration timeout);
// Submits `command` and syncs its queue; true when the command succeeded. When the sync fails the
// command's outputs are detached unless its status has arrived already.
bool SubmitAndWait(CommandInterface* command, absl::Duration timeout);
// Submits `command` and flushes its queue; waits for nothing. The flush's result.
bool SubmitAndFlush(CommandInterface* command);

}  // namespace ipu

#endif  // IPU_COMMAND_QUEUE_COMMAND_QUEUE_H_
