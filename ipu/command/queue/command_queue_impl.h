// The command queue client over an issuer: the queue with its factories and the command handle.
#ifndef IPU_COMMAND_QUEUE_COMMAND_QUEUE_IMPL_H_
#define IPU_COMMAND_QUEUE_COMMAND_QUEUE_IMPL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "ipu/command/queue/command_queue.h"

namespace ipu {

// Splits issuing work into two roles: a queue whose factories each build one kind of command, and
// a handle through which that command is submitted, waited on and queried. A factory describes the
// work in a CommandState, which the handle holds through a shared pointer, so the state can
// outlive the handle when something else keeps a reference. Queue and handle refer to the issuer,
// and the handle to its queue, through raw pointers that keep neither alive. The handle stores a
// queue pointer before the queue class is defined, hence the forward declaration.
class CommandQueueImpl;

// Copying is deleted and no move is declared, so one object stays the handle for its command and
// is passed around by pointer.
class CommandImpl : public CommandInterface {
 public:
  CommandImpl(CommandQueueImpl* queue, CommandIssuerInterface* issuer,
              std::shared_ptr<CommandState> state);
  ~CommandImpl() override;
  CommandImpl(const CommandImpl&) = delete;
  CommandImpl& operator=(const CommandImpl&) = delete;

  // A callback set before Submit is already in place however quickly the command finishes.
  void SetStatusCallback(StatusFunction callback) override;
  bool Submit() override;
  // When the wait gives up, the command's outputs are detached (see CommandState).
  bool Wait(absl::Duration timeout) override;
  int GetStatus() override;
  CommandQueueInterface* GetQueue() override;

  // Returns a reference to the member, valid only while this handle lives; copy the shared pointer
  // to keep the state longer.
  const std::shared_ptr<CommandState>& state() const { return state_; }

 private:
  // Must still exist whenever the handle uses it, since a raw pointer does not extend the queue's
  // life.
  CommandQueueImpl* queue_;
  CommandIssuerInterface* issuer_;
  std::shared_ptr<CommandState> state_;
};

class CommandQueueImpl : public CommandQueueInterface {
 public:
  CommandQueueImpl(CommandIssuerInterface* issuer, uint32_t queue_id);
  ~CommandQueueImpl() override;
  CommandQueueImpl(const CommandQueueImpl&) = delete;
  CommandQueueImpl& operator=(const CommandQueueImpl&) = delete;

  CommandPtr CreateCtrlFlushStatuses() override;
  CommandPtr CreateIpuInit(const std::string& cfg_or_dev_path) override;
  CommandPtr CreateIpuCleanup() override;
  CommandPtr CreateIpuGetHwConfig(proto::HardwareConfig* hardware_config) override;
  CommandPtr CreateIpuReset() override;
  // The resource sets are bit masks, not ids: ids 0 and 3 together are 0x9, and 64 bits cover ids
  // 0 to 63. timeout_ns is a plain nanosecond count carried by the command, so 5 ms is 5000000; it
  // is separate from the absl::Duration that limits Wait.
  CommandPtr CreateIpuAcquireResources(uint64_t stp_id_mask, uint64_t lbp_id_mask,
                                       uint64_t dma_chan_id_mask, uint64_t irq_id_mask,
                                       uint64_t timeout_ns) override;
  // The result arrives through the pointer rather than the return value, which is the command
  // itself, so *handle is not meaningful until the command has completed.
  CommandPtr CreateBufferAlloc(uint64_t size, uint64_t alignment, int32_t* handle) override;
  CommandPtr CreateBufferFree(int32_t handle) override;
  CommandPtr CreateBufferRead(int32_t handle, uint64_t offset, void* destination,
                              uint64_t size) override;
  CommandPtr CreateBufferWrite(int32_t handle, uint64_t offset, const void* source,
                               uint64_t size) override;
  CommandPtr CreateDmaAcquire(int32_t chan_id) override;
  CommandPtr CreateDmaRelease(int32_t chan_id) override;
  CommandPtr CreateDmaBindIrq(int32_t chan_id, int32_t irq_id) override;
  CommandPtr UnnamedFactory0() override;
  // The two flags are adjacent bools, so swapping them still compiles.
  CommandPtr CreateDmaSetup(int32_t chan_id, const ulx_hal::DmaChannelConfig& config,
                            bool auto_start, bool notify_on_done) override;
  CommandPtr CreateDmaStart(int32_t chan_id) override;
  CommandPtr CreateIrqAcquire(int32_t irq_id) override;
  CommandPtr CreateIrqRelease(int32_t irq_id) override;
  // Takes a mask where the acquire and release factories take an id: interrupt 3 is passed here as
  // 0x8, while a plain 3 would select interrupts 0 and 1.
  CommandPtr CreateIrqAck(uint64_t irq_id_mask) override;
  CommandPtr CreateIrqWait(const ulx_hal::WaitInterrupts& wait_interrupts,
                           ulx_hal::TriggeredInterrupts* triggered_interrupts) override;
  CommandPtr CreateLbpAcquire(int32_t lbp_id) override;
  CommandPtr CreateLbpRelease(int32_t lbp_id) override;
  CommandPtr CreateLbSetup(int32_t lbp_id, int32_t lb_id, const LinebufferConfig& config) override;
  CommandPtr CreateStpAcquire(int32_t stp_id) override;
  CommandPtr CreateStpRelease(int32_t stp_id) override;
  CommandPtr CreateStpBindIrq(int32_t stp_id, int32_t irq_id) override;
  CommandPtr CreateStpUnbindIrq(int32_t stp_id) override;
  CommandPtr CreateStpStart(int32_t stp_id) override;
  CommandPtr CreateStpGetState(int32_t stp_id, ProcessorState* state) override;
  CommandPtr CreateStpGetAllState(uint64_t* enabled_mask, uint64_t* stalled_mask) override;
  CommandPtr CreateStpSetProgramName(int32_t stp_id, const std::string& program_name) override;
  CommandPtr CreateStpReset(int32_t stp_id) override;
  CommandPtr CreateStpResetAll() override;
  CommandPtr CreateStpResumeOrStart(int32_t stp_id) override;
  CommandPtr CreateStpWaitAll() override;
  CommandPtr CreateStpWriteScram(int32_t stp_id, int32_t offset, const void* data,
                                 uint64_t size) override;
  CommandPtr CreatePmonAcquire(proto::PerformanceMonitorBlock block) override;
  CommandPtr CreatePmonRelease(proto::PerformanceMonitorBlock block) override;
  CommandPtr CreatePmonWriteConfig(proto::PerformanceMonitorBlock block, int32_t core_id,
                                   int32_t counter_id,
                                   const proto::PerformanceMonitorConfig& config) override;
  CommandPtr CreatePmonReadVal(proto::PerformanceMonitorBlock block, int32_t core_id,
                               int32_t counter_id, PerformanceMonitorValue* value) override;
  CommandPtr CreatePmonWriteVal(proto::PerformanceMonitorBlock block, int32_t core_id,
                                int32_t counter_id, const PerformanceMonitorValue& value) override;
  // The enable flag lets one factory serve both directions. A bool converts silently to int32_t
  // and back, so misordered arguments compile.
  CommandPtr CreatePmonEnable(proto::PerformanceMonitorBlock block, int32_t core_id, bool enable,
                              int32_t channel_id_0, int32_t channel_id_1,
                              int32_t rd_pointer) override;
  CommandPtr CreateStpWriteSdram(int32_t stp_id, int32_t offset, const void* data,
                                 uint64_t size) override;
  CommandPtr CreateStpWriteIram(int32_t stp_id, int32_t offset, const void* data,
                                uint64_t size) override;
  CommandPtr CreateLbpWriteRam(int32_t lbp_id, int32_t offset, const void* data,
                               uint64_t size) override;
  // Here size is a pointer, unlike the by-value size of the writes, and offset is unsigned 64-bit
  // where the writes take int32_t, whose largest value is 2147483647.
  CommandPtr CreateStpReadScram(int32_t stp_id, uint64_t offset, void* destination,
                                uint64_t* size) override;
  CommandPtr CreateStpReadSdram(int32_t stp_id, uint64_t offset, void* destination,
                                uint64_t* size) override;
  CommandPtr CreateStpReadIram(int32_t stp_id, uint64_t offset, void* destination,
                               uint64_t* size) override;
  CommandPtr CreateLbpReadRam(int32_t lbp_id, uint64_t offset, void* destination,
                              uint64_t* size) override;
  CommandPtr CreateCtrlGetTimestamp(int64_t* timestamp_ns) override;

  bool Flush() override;

  uint32_t queue_id() const { return queue_id_; }

 private:
  // A new state of `type` and its handle.
  std::shared_ptr<CommandState> NewState(CommandMessage::Type type);
  // Second half of building a command: a factory can fill in the state from NewState before it is
  // wrapped here. Taking the shared pointer by value lets the caller move its reference in.
  CommandPtr MakeCommand(std::shared_ptr<CommandState> state);
  // The three stencil-processor memory writes and reads share one operation each.
  CommandPtr CreateStpWriteRam(int32_t stp_id, int32_t offset, const void* data, uint64_t size,
                               CommandMessage::Type type);
  // The type argument is what tells the scram, sdram and iram variants apart, since the other
  // parameters are identical; each public factory has to pass its own.
  CommandPtr CreateStpReadRam(int32_t stp_id, uint64_t offset, void* destination, uint64_t* size,
                              CommandMessage::Type type);

  // Supplied by the creator of the queue and held without ownership, so it has to outlive the
  // queue's use of it.
  CommandIssuerInterface* issuer_;
  uint32_t queue_id_;
};

}  // namespace ipu

#endif  // IPU_COMMAND_QUEUE_COMMAND_QUEUE_IMPL_H_
