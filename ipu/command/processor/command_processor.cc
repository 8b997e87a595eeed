/*
 * Serves command batches that arrive over a link and drives an image processor through a hardware
 * abstraction (HAL). Run opens the port and serves one connection after another; OnReceive sorts
 * batches into queues, each with its own worker thread, and ProcessBatch walks a batch in order
 * and hands its commands to one handler per kind. Handlers append statuses to the queue's pending
 * list, and only a flush command sends that list back, with at most one buffer as payload. The HAL
 * is shared by all queues under hal_mutex_, the buffer table under buffer_mutex_, and the queue
 * states under queue_mutex_.
 */
#include "ipu/command/processor/command_processor.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "ipu/command/profiler/command_profiling.h"
#include "ipu/command/profiler/profiler.h"
#include "ipu/command/profiler/tessarel_profiling.h"
#include "ipu/command/processor/hal_types.h"
#include "ipu/command/processor/hardware_config_helpers.h"

namespace ipu {
namespace {

// Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2000000005. The origin is
// that of the monotonic clock, not the calendar.
uint64_t MonotonicCount() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// Matches the unit of MonotonicCount: with this frequency CounterToNanoseconds multiplies and
// divides by the same number and returns the count unchanged.
uint64_t MonotonicFrequency() { return 1000000000ull; }

#if defined(__aarch64__)
uint64_t ArchitecturalVirtualCount() {
  uint64_t count;
  // The barrier keeps the processor from reading the counter ahead of earlier instructions, and
  // the memory clobber keeps the compiler from moving memory accesses across the read.
  asm volatile("isb; mrs %0, cntvct_el0" : "=r"(count)::"memory");
  return count;
}

uint64_t ArchitecturalCounterFrequency() {
  uint64_t frequency;
  asm volatile("mrs %0, cntfrq_el0" : "=r"(frequency));
  return frequency;
}
#endif

}  // namespace

// The two functions must come from the same source, since CounterToNanoseconds divides the count
// of one by the frequency of the other. On 64-bit Arm that is the architectural virtual counter,
// elsewhere the monotonic clock.
VirtualCounter VirtualCounter::System() {
#if defined(__aarch64__)
  return VirtualCounter{&ArchitecturalVirtualCount, &ArchitecturalCounterFrequency};
#else
  return VirtualCounter{&MonotonicCount, &MonotonicFrequency};
#endif
}

// Converts ticks to nanoseconds, rounding down: 54 ticks at 27000000 Hz give 54 * 1000000000 /
// 27000000 = 2000. The product is formed in 128 bits because 64 bits would overflow from about
// 18.4 thousand million ticks on. A frequency of zero stops the program instead of dividing by it.
int64_t CounterToNanoseconds(uint64_t count, uint64_t frequency) {
  CHECK_NE(frequency, 0u) << "The virtual counter reports no frequency";
  const unsigned __int128 nanoseconds =
      static_cast<unsigned __int128>(count) * 1000000000u / frequency;
  // A low frequency can push the quotient past the signed 64-bit range; the result then stays at
  // the largest value instead of turning negative.
  if (nanoseconds > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(nanoseconds);
}

// Takes over the link, the hardware set-up and the allocator. No port is opened and no hardware
// touched here: the first happens in Run, the second on the first IPU_INIT.
CommandProcessor::CommandProcessor(std::unique_ptr<oskel::Comm> comm,
                                   std::unique_ptr<IpuHardwareSetup> setup,
                                   std::unique_ptr<oskel::BufferAllocator> buffer_allocator)
    : comm_(std::move(comm)),
      hardware_setup_(std::move(setup)),
      buffer_allocator_(std::move(buffer_allocator)) {}

CommandProcessor::~CommandProcessor() {
  // The workers use the buffers, the HAL and the link, so they are joined before any of these goes
  // away.
  StopQueues();
  buffer_allocator_.reset();
  {
    absl::MutexLock lock(&buffer_mutex_);
    buffers_.clear();
  }
  // The hardware abstraction reads the setup's description: it goes first.
  ReleaseHal();
  hardware_setup_.reset();
  // The link goes last: batches and flushes reach it through a plain pointer, and by now no worker
  // is left that could hold one.
  comm_.reset();
}

// ---------------------------------------------------------------------------------------------
// Batches and queues.

CommandProcessor::Batch::~Batch() {
  // A payload that no command took has to be refused explicitly, and doing it in the destructor
  // covers every way a batch can end: refused in OnReceive, rejected by a handler, or simply
  // without a write command. Nothing is cancelled when the message carries no payload or a receive
  // was already tried.
  if (payload_taken_ || message_->GetPayloadSize() == 0) return;
  const int ret = comm_->CancelPayload(*message_);
  if (ret != 0) {
    VLOG(1) << "Cancelling the payload of a command batch failed: " << base_logging::StrError(-ret);
  }
}

int CommandProcessor::Batch::ReceivePayload(oskel::HardwareBuffer* buffer) {
  // Marked before the transfer, so that a receive that fails is not followed by a cancel from the
  // destructor.
  payload_taken_ = true;
  return comm_->ReceivePayload(*message_, buffer);
}

CommandProcessor::Queue::Queue(uint32_t queue_id, CommandProcessor* processor)
    : queue_id_(queue_id), processor_(processor) {
  // Set once for the life of the queue: a flush clears only the list of statuses, so each status
  // batch sent later still carries this id.
  pending_statuses_.set_q_id(queue_id);
}

CommandProcessor::Queue::~Queue() = default;

// The worker loop. Batches run one at a time in order of arrival, and executing_ tells OnReceive,
// which may run a batch of this queue itself, that the queue is taken.
void CommandProcessor::Queue::Run() {
  absl::Mutex& mutex = processor_->queue_mutex_;
  for (;;) {
    std::unique_ptr<Batch> batch;
    {
      absl::MutexLock lock(&mutex);
      // Waiting for executing_ to be false matters because the receiving thread may be running a
      // batch of this queue: starting the next one meanwhile would mix two batches in the same
      // status list. The condition is a plain function with the queue as argument, which the unary
      // plus gets from the lambda.
      mutex.Await(absl::Condition(
          +[](Queue* queue) {
            return !queue->executing_ && (queue->stop_ || !queue->pending_batches_.empty());
          },
          this));
      // The wait can end with an empty list only because stop_ is set. Batches queued before the
      // stop are therefore still taken one by one before the thread leaves.
      if (pending_batches_.empty()) return;
      batch = std::move(pending_batches_.front());
      pending_batches_.pop_front();
      executing_ = true;
    }
    processor_->ProcessBatch(this, batch.get());
    // Destroying the batch may cancel its payload over the link. That is done without the mutex,
    // and before executing_ is cleared, so the payload is settled before the next batch of the
    // queue starts.
    batch.reset();
    absl::MutexLock lock(&mutex);
    executing_ = false;
  }
}

namespace {

// Whether every command of the batch runs without the hardware abstraction and without waiting:
// the control and buffer commands.
bool RunsWithoutWaiting(const CommandMessages& batch) {
  // One command outside the list sends the whole batch to the worker, since a batch is not split.
  // A batch without commands returns true.
  for (const CommandMessage& cmd : batch.cmds()) {
    switch (static_cast<int>(cmd.type())) {
      case CommandMessage::CTRL_FLUSH_STATUSES:
      case CommandMessage::CTRL_GET_TIMESTAMP:
      case CommandMessage::BUFFER_ALLOC:
      case CommandMessage::BUFFER_FREE:
      case CommandMessage::BUFFER_READ:
      case CommandMessage::BUFFER_WRITE:
        break;
      // HAL commands end here because hal_mutex_ may be held for a long time by a wait on another
      // queue. Types without a name here take the same way and are refused later in Dispatch.
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

// Runs on the receiving thread for each message. It finds or creates the queue, then either leaves
// the batch to the worker or, when the queue is idle and no command can block, runs it right here.
void CommandProcessor::OnReceive(std::unique_ptr<oskel::Message> message, oskel::Comm* /*comm*/) {
  auto cmd_msgs = std::make_unique<CommandMessages>();
  if (!message->ToProto(cmd_msgs.get())) {
    // A batch from outside the process: refuse it and keep serving.
    LOG(ERROR) << "Received command batch that does not parse (" << message->GetBodySize()
               << " bytes); dropped.";
    // Built only to be destroyed: the destructor of the batch cancels a payload that came with the
    // message.
    Batch dropped(std::move(message), std::move(cmd_msgs), comm_.get());
    return;
  }
  if (VLOG_IS_ON(1)) {
    VLOG(1) << "\n" << cmd_msgs->DebugString();
  }
  // Read now, because the next statement moves the parsed commands into the batch.
  const uint32_t q_id = cmd_msgs->q_id();
  auto batch = std::make_unique<Batch>(std::move(message), std::move(cmd_msgs), comm_.get());
  // The batch exists already at this point, so returning also cancels its payload. The id is
  // unsigned, which makes the upper bound enough to guard the array index below.
  if (q_id >= kNumQueues) {
    LOG(ERROR) << "Received command batch with invalid queue ID: " << q_id;
    return;
  }
  std::unique_ptr<Queue>& slot = queues_[q_id];
  if (slot == nullptr) {
    // Only the receiving thread creates queues, and StopQueues runs after it has ended.
    slot = std::make_unique<Queue>(q_id, this);
    // StopQueues joins the worker, so the thread must be made joinable before it starts.
    slot->SetJoinable(true);
    slot->Start();
  }
  Queue* queue = slot.get();
  // Worked out before the lock is taken, so that the mutex shared by all queues is not held while
  // the commands are walked.
  const bool runs_here = RunsWithoutWaiting(batch->commands());
  {
    absl::MutexLock lock(&queue_mutex_);
    // Running here is allowed only if nothing of the same queue is running or waiting; otherwise
    // the batch would overtake earlier ones. A lone flush sent after an IRQ_WAIT that still runs
    // is queued behind it, although the flush itself would not wait.
    if (!runs_here || queue->executing_ || !queue->pending_batches_.empty()) {
      queue->pending_batches_.push_back(std::move(batch));
      return;
    }
    // Claims the queue while the lock is held. Until it is cleared the worker stays asleep, and
    // this thread alone touches the queue's statuses and last command id.
    queue->executing_ = true;
  }
  // The queue is idle and the batch never blocks: the worker would only be woken to run it.
  ProcessBatch(queue, batch.get());
  // Same order as in Queue::Run: the payload is settled first, then the queue is released.
  batch.reset();
  absl::MutexLock lock(&queue_mutex_);
  queue->executing_ = false;
}

// Stops and destroys the queues one after another. The caller must make sure that OnReceive can no
// longer run, because the queue slots themselves are read and reset without a lock.
void CommandProcessor::StopQueues() {
  // Ends the waits of the workers: a wait without time-out would otherwise hold the join for ever.
  link_down_.store(true);
  for (std::unique_ptr<Queue>& slot : queues_) {
    if (slot == nullptr) continue;
    {
      // The lock ends with this block, before the join: the worker needs the same mutex to see
      // stop_ and leave.
      absl::MutexLock lock(&queue_mutex_);
      slot->stop_ = true;
    }
    slot->Join();
    // Destroying the queue also drops its unflushed statuses, pending read, last command id and
    // abandoned_ mark, so the next connection starts each queue afresh.
    slot.reset();
  }
  // Cleared only after the last join. Earlier, a worker still in a wait could miss it; if it
  // stayed set, the first IRQ_WAIT of the next connection would fail at once.
  link_down_.store(false);
}

// Runs the commands of one batch in order. The caller must have set executing_, which is what
// gives this thread the queue's fields without a lock. Statuses pile up in the queue across
// batches until a flush sends them, so a batch without a flush gets no answer yet.
void CommandProcessor::ProcessBatch(Queue* queue, Batch* batch) {
  ScopedProfileRecord record(kBatchProfileEvent, "");
  CommandStatusMessages* statuses = &queue->pending_statuses_;
  int dropped = 0;
  for (const CommandMessage& cmd : batch->commands().cmds()) {
    // ProcessIrqWait sets this when the link goes down. Later commands, in this batch and in those
    // still queued, may rely on the interrupt that did not come, so none of them is executed; they
    // are counted for one log line at the end.
    if (queue->abandoned_) {
      ++dropped;
      continue;
    }
    const bool flush = static_cast<int>(cmd.type()) == CommandMessage::CTRL_FLUSH_STATUSES;
    // A flush is exempt, because it is what empties the list. Suppose the limit were 3 with 3
    // statuses held: the next command gets a fourth status saying it failed, and the ones after it
    // get none. Commands refused here do not advance last_cmd_id_.
    if (!flush && (queue->over_status_limit_ || statuses->statuses_size() >= kMaxUnflushedStatuses)) {
      // The client does not flush: refuse the first command beyond the limit, drop the others.
      if (!queue->over_status_limit_) {
        LOG(ERROR) << "Queue " << queue->queue_id() << " holds " << statuses->statuses_size()
                   << " statuses that were never flushed: command id = " << cmd.cmd_id()
                   << " and those after it are not executed until the next flush";
        CommandStatusMessage* status = statuses->add_statuses();
        status->set_cmd_id(cmd.cmd_id());
        status->set_error(CommandStatusMessage::ERROR_FAILED);
        queue->over_status_limit_ = true;
      }
      continue;
    }
    // Ids must rise strictly within a queue but may leave gaps: after 7, id 9 is accepted and a
    // second 9 is refused. Id 0 is refused in every case, since the last id is unsigned. A refused
    // command leaves the last id as it was.
    if (cmd.cmd_id() <= queue->last_cmd_id_) {
      LOG(ERROR) << "Received command with invalid ID: id = " << cmd.cmd_id() << ", expected > "
                 << queue->last_cmd_id_;
      if (flush) {
        // The client waits for this answer: the statuses go back, the flush's own refused.
        ProcessCtrlFlushStatuses(cmd, queue, statuses, CommandStatusMessage::ERROR_INVALID);
        continue;
      }
      CommandStatusMessage* status = statuses->add_statuses();
      status->set_cmd_id(cmd.cmd_id());
      status->set_error(CommandStatusMessage::ERROR_INVALID);
      continue;
    }
    // Recorded before the command runs, so a command that fails has used up its id just as one
    // that succeeds.
    queue->last_cmd_id_ = cmd.cmd_id();
    Dispatch(cmd, queue, batch, statuses);
    if (queue->last_cmd_id_ == std::numeric_limits<uint64_t>::max()) {
      // No id can follow the largest: the ids of the queue start again from 1.
      LOG(WARNING) << "Queue " << queue->queue_id()
                   << " reached the largest command id; ids start again from 1";
      // Without this the comparison above would refuse each later command of the queue.
      queue->last_cmd_id_ = 0;
    }
  }
  if (dropped > 0) {
    LOG(ERROR) << "Queue " << queue->queue_id() << " dropped " << dropped
               << " commands: a wait ended because the link went down";
  }
}

// Picks the handler by type. Each handler adds exactly one status for its command, success or not,
// which keeps the statuses in command order. The queue is passed only to handlers that use its
// pending payload or abandon it, and the batch only to the one that receives its payload.
void CommandProcessor::Dispatch(const CommandMessage& cmd, Queue* queue, Batch* batch,
                                CommandStatusMessages* statuses) {
  // `type` is an open enumeration: numbers this revision does not name arrive unchanged.
  switch (static_cast<int>(cmd.type())) {
    case CommandMessage::CTRL_FLUSH_STATUSES:
      return ProcessCtrlFlushStatuses(cmd, queue, statuses);
    case CommandMessage::CTRL_GET_TIMESTAMP:
      return ProcessCtrlGetTimestamp(cmd, statuses);
    case CommandMessage::IPU_INIT:
      return ProcessIpuInit(cmd, statuses);
    case CommandMessage::IPU_CLEANUP:
      return ProcessIpuCleanup(cmd, statuses);
    case CommandMessage::IPU_GET_HW_CONFIG:
      return ProcessIpuGetHwConfig(cmd, statuses);
    case CommandMessage::IPU_RESET:
      return ProcessIpuReset(cmd, statuses);
    case CommandMessage::IPU_ACQUIRE_RESOURCES:
      return ProcessIpuAcquireResources(cmd, statuses);
    case CommandMessage::IPU_RELEASE_RESOURCES:
      return ProcessIpuReleaseResources(cmd, statuses);
    case CommandMessage::BUFFER_ALLOC:
      return ProcessBufferAlloc(cmd, statuses);
    case CommandMessage::BUFFER_FREE:
      return ProcessBufferFree(cmd, statuses);
    case CommandMessage::BUFFER_READ:
      return ProcessBufferRead(cmd, statuses, queue);
    case CommandMessage::BUFFER_WRITE:
      return ProcessBufferWrite(cmd, statuses, batch);
    case CommandMessage::DMA_ACQUIRE:
      return ProcessDmaAcquire(cmd, statuses);
    case CommandMessage::DMA_BIND_IRQ:
      return ProcessDmaBindIrq(cmd, statuses);
    case CommandMessage::DMA_SETUP:
      return ProcessDmaSetup(cmd, statuses);
    case CommandMessage::DMA_START:
      return ProcessDmaStart(cmd, statuses);
    case CommandMessage::IRQ_ACQUIRE:
      return ProcessIrqAcquire(cmd, statuses);
    case CommandMessage::IRQ_RELEASE:
      return ProcessIrqRelease(cmd, statuses);
    case CommandMessage::IRQ_ACK:
      return ProcessIrqAck(cmd, statuses);
    case CommandMessage::IRQ_WAIT:
      return ProcessIrqWait(cmd, statuses, queue);
    case CommandMessage::LBP_ACQUIRE:
      return ProcessLbpAcquire(cmd, statuses);
    case CommandMessage::LB_SETUP:
      return ProcessLbSetup(cmd, statuses);
    case CommandMessage::STP_ACQUIRE:
      return ProcessStpAcquire(cmd, statuses);
    case CommandMessage::STP_BIND_IRQ:
      return ProcessStpBindIrq(cmd, statuses);
    case CommandMessage::STP_UNBIND_IRQ:
      return ProcessStpUnbindIrq(cmd, statuses);
    case CommandMessage::STP_START:
      return ProcessStpStart(cmd, statuses);
    case CommandMessage::STP_GET_STATE:
      return ProcessStpGetState(cmd, statuses);
    case CommandMessage::STP_GET_ALL_STATE:
      return ProcessStpGetAllState(cmd, statuses);
    case CommandMessage::STP_SET_PROGRAM_NAME:
      return ProcessStpSetProgramName(cmd, statuses);
    case CommandMessage::STP_RESET:
      return ProcessStpReset(cmd, statuses);
    case CommandMessage::STP_RESET_ALL:
      return ProcessStpResetAll(cmd, statuses);
    case CommandMessage::STP_RESUME_OR_START:
      return ProcessStpResumeOrStart(cmd, statuses);
    case CommandMessage::STP_WAIT_ALL:
      return ProcessStpWaitAll(cmd, statuses);
    // Both types share one handler, which tells them apart by the command's type when it chooses
    // the memory.
    case CommandMessage::STP_WRITE_SCRAM:
    case CommandMessage::STP_WRITE_SDRAM:
      return ProcessStpWriteRam(cmd, statuses);
    case CommandMessage::PMON_ACQUIRE:
      return ProcessPmonAcquire(cmd, statuses);
    case CommandMessage::PMON_RELEASE:
      return ProcessPmonRelease(cmd, statuses);
    case CommandMessage::PMON_WRITE_CONFIG:
      return ProcessPmonWriteConfig(cmd, statuses);
    case CommandMessage::PMON_WRITE_VAL:
      return ProcessPmonWriteVal(cmd, statuses);
    case CommandMessage::PMON_READ_VAL:
      return ProcessPmonReadVal(cmd, statuses);
    case CommandMessage::PMON_ENABLE:
      return ProcessPmonEnable(cmd, statuses);
    default: {
      // Open: 603, 604, 718 and 720 to 723 have no handler and end here.
      LOG(ERROR) << "Received command with invalid Type: id = " << cmd.cmd_id();
      CommandStatusMessage* status = statuses->add_statuses();
      status->set_cmd_id(cmd.cmd_id());
      status->set_error(CommandStatusMessage::ERROR_INVALID);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Control commands.

void CommandProcessor::ProcessCtrlFlushStatuses(const CommandMessage& cmd, Queue* queue,
                                                CommandStatusMessages* statuses,
                                                CommandStatusMessage::Error error) {
  // The flush's own status is appended first and so travels as the last one of the batch it sends.
  // The error is a parameter because ProcessBatch also comes here with a flush whose id it
  // refuses.
  CommandStatusMessage* status = statuses->add_statuses();
  status->set_cmd_id(cmd.cmd_id());
  status->set_error(error);
  // Lifted whatever the send brings, since the list is emptied below in both cases and the queue
  // can take commands again.
  queue->over_status_limit_ = false;

  int ret;
  {
    // The inner block limits the profile record to the send itself, and the record is told whether
    // a read payload goes along.
    ReadPayloadSendRecord record(queue->pending_payload_ != nullptr);
    ret = comm_->Send(kChannel, *statuses, queue->pending_payload_, -1);
  }
  if (ret != 0) {
    // The link went down (or refused the message): the statuses cannot reach the client. Drop them
    // so that the worker goes on and the run loop can reconnect.
    LOG(ERROR) << "Sending the statuses of queue " << queue->queue_id() << " failed: "
               << base_logging::StrError(-ret) << "; dropped " << statuses->statuses_size() << " statuses"
               << (queue->pending_payload_ != nullptr ? " and the read payload" : "") << ".";
  }
  // Clears only the repeated field, so the queue id set in the queue's constructor stays in the
  // message.
  statuses->clear_statuses();
  queue->pending_payload_ = nullptr;
  // The plain pointer is dropped before the owner. If the client freed the buffer after reading
  // it, this releases the last reference and with it the memory.
  queue->pending_payload_owner_.reset();
}

void CommandProcessor::ProcessCtrlGetTimestamp(const CommandMessage& cmd,
                                               CommandStatusMessages* statuses) {
  CommandStatusMessage* status = statuses->add_statuses();
  status->set_cmd_id(cmd.cmd_id());
  // The answer counts from the origin of the counter, not from a calendar date, so it is useful
  // for differences and for comparison with the same counter. Conversion and saturation happen in
  // CounterToNanoseconds.
  const uint64_t count = counter_.read_count();
  const uint64_t frequency = counter_.read_frequency();
  status->mutable_ctrl_get_timestamp()->set_timestamp_ns(CounterToNanoseconds(count, frequency));
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

// ---------------------------------------------------------------------------------------------
// Buffer commands.

std::shared_ptr<oskel::Buffer> CommandProcessor::FindBuffer(int32_t handle) {
  // Returns shared ownership rather than a plain pointer: the lock ends on return, and a
  // BUFFER_FREE on another queue may remove the entry right after. The caller's copy keeps the
  // memory alive while it is used. An unknown handle gives null.
  absl::MutexLock lock(&buffer_mutex_);
  auto it = buffers_.find(handle);
  if (it == buffers_.end()) return nullptr;
  return it->second;
}

// Allocates a buffer, enters it in the table under its own id and answers with that id as the
// handle for later commands. A command without its body is answered ERROR_INVALID, unlike most HAL
// commands, which answer ERROR_INTERNAL in that case.
void CommandProcessor::ProcessBufferAlloc(const CommandMessage& cmd,
                                          CommandStatusMessages* statuses) {
  ScopedProfileRecord record(kBufferAllocProfileEvent, "");
  CommandStatusMessage* status = statuses->add_statuses();
  status->set_cmd_id(cmd.cmd_id());
  if (cmd.command_oneof_case() != CommandMessage::kBufAlloc) {
    LOG(ERROR) << "BufferAlloc missing buf_alloc field";
    status->set_error(CommandStatusMessage::ERROR_INVALID);
    return;
  }
  const CommandMessage::BufferAlloc& body = cmd.buf_alloc();
  int32_t handle;
  {
    // Held from the limit test to the insertion, so that two queues allocating together cannot
    // both take the last free share. The test compares the request with the room left instead of
    // adding it up: with a limit of 100 and 90 held, 20 is refused because it exceeds 10, and a
    // huge request cannot overflow a sum. The subtraction is sound because the clause before it
    // has already excluded a used-up budget.
    absl::MutexLock lock(&buffer_mutex_);
    // Buffers outlive the connection that allocated them: bound what clients can leave behind.
    if (buffers_.size() >= kMaxBuffers || buffer_bytes_ >= kMaxBufferBytes ||
        body.size() > kMaxBufferBytes - buffer_bytes_) {
      LOG(ERROR) << "BufferAlloc failed: " << buffers_.size() << " buffers of " << buffer_bytes_
                 << " bytes are allocated; the command processor holds at most " << kMaxBuffers
                 << " buffers of " << kMaxBufferBytes << " bytes together (asked for "
                 << body.size() << " bytes)";
      status->set_error(CommandStatusMessage::ERROR_FAILED);
      return;
    }
    std::unique_ptr<oskel::Buffer> buffer = buffer_allocator_->Allocate(body.size(), body.align());
    if (buffer == nullptr) {
      LOG(ERROR) << "BufferAlloc failed: " << "AllocateBuffer() failed: ";
      status->set_error(CommandStatusMessage::ERROR_FAILED);
      return;
    }
    // Read before the buffer is moved into the table.
    handle = buffer->GetId();
    // Counts the size the buffer reports, not the size asked for. ProcessBufferFree subtracts the
    // same figure, so the total returns to its old value.
    buffer_bytes_ += buffer->GetHardwareBuffer()->GetSize();
    auto pair = buffers_.emplace(handle, std::shared_ptr<oskel::Buffer>(std::move(buffer)));
    // A repeated id would make one handle mean two buffers, so it stops the program.
    CHECK(pair.second) << "Insert hardware buffer into hardware buffer maps failed: "
                       << "handle exists.";
  }
  status->mutable_buf_alloc()->set_handle(handle);
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

// Removes the handle from the table; the memory itself goes when its last user lets go. A read
// waiting for its flush, or a command on another queue that has just looked the buffer up, holds a
// reference of its own.
void CommandProcessor::ProcessBufferFree(const CommandMessage& cmd,
                                         CommandStatusMessages* statuses) {
  ScopedProfileRecord record(kBufferFreeProfileEvent, "");
  CommandStatusMessage* status = statuses->add_statuses();
  status->set_cmd_id(cmd.cmd_id());
  if (cmd.command_oneof_case() != CommandMessage::kBufFree) {
    LOG(ERROR) << "BufferFree missing buf_free field";
    status->set_error(CommandStatusMessage::ERROR_INVALID);
    return;
  }
  const int32_t handle = cmd.buf_free().handle();
  std::shared_ptr<oskel::Buffer> freed;  // destroyed after the lock is released
  {
    absl::MutexLock lock(&buffer_mutex_);
    auto it = buffers_.find(handle);
    if (it == buffers_.end()) {
      LOG(ERROR) << "BufferFree failed: unknown buffer handle: " << handle;
      status->set_error(CommandStatusMessage::ERROR_INVALID);
      return;
    }
    // Ownership leaves the entry before it is erased, so the buffer is still there to be asked for
    // its size on the line after.
    freed = std::move(it->second);
    buffers_.erase(it);
    buffer_bytes_ -= freed->GetHardwareBuffer()->GetSize();
  }
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

// Copies no data: it only notes the buffer as the payload of the queue's next flush. The bytes are
// read when that flush sends them, so a BUFFER_WRITE to the same buffer in between changes what
// the client receives.
void CommandProcessor::ProcessBufferRead(const CommandMessage& cmd,
                                         CommandStatusMessages* statuses, Queue* queue) {
  CommandStatusMessage* status = statuses->add_statuses();
  status->set_cmd_id(cmd.cmd_id());
  if (cmd.command_oneof_case() != CommandMessage::kBufRead) {
    LOG(ERROR) << "BufferRead missing buf_read field";
    status->set_error(CommandStatusMessage::ERROR_INVALID);
    return;
  }
  const CommandMessage::BufferRead& body = cmd.buf_read();
  std::shared_ptr<oskel::Buffer> buffer = FindBuffer(body.handle());
  if (buffer == nullptr) {
    LOG(ERROR) << "BufferRead unknown buffer handle: " << body.handle();
    status->set_error(CommandStatusMessage::ERROR_INVALID);
    return;
  }
  oskel::HardwareBuffer* hardware_buffer = buffer->GetHardwareBuffer();
  // A read covers the whole buffer: there is no offset, and both a smaller and a larger size are
  // refused.
  if (body.size() != hardware_buffer->GetSize()) {
    LOG(ERROR) << "BufferRead size mismatch: size: " << body.size()
               << " vs buf_size: " << hardware_buffer->GetSize();
    status->set_error(CommandStatusMessage::ERROR_INVALID);
    return;
  }
  if (queue->pending_payload_ != nullptr) {
    // A flush carries one payload: keep the first read intact.
    LOG(ERROR) << "BufferRead failed: a read of buffer handle "
               << queue->pending_payload_->GetId() << " is already pending on queue "
               << queue->queue_id() << "; flush the statuses first.";
    status->set_error(CommandStatusMessage::ERROR_INVALID);
    return;
  }
  // The pointer is what the flush sends and the owner keeps it valid. The two are set together
  // here and cleared together in ProcessCtrlFlushStatuses.
  queue->pending_payload_ = hardware_buffer;
  queue->pending_payload_owner_ = std::move(buffer);
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

// Receives the batch's payload straight into the buffer, with no copy in between. The size in the
// command must equal both the payload's and the buffer's, so a write replaces the whole buffer.
// The checks that fail before the transfer leave the payload untaken: a later write of the batch
// can still use it, or else the batch's destructor cancels it.
void CommandProcessor::ProcessBufferWrite(const CommandMessage& cmd,
                                          CommandStatusMessages* statuses, Batch* batch) {
  ScopedProfileRecord record(kBufferWriteProfileEvent, "");
  CommandStatusMessage* status = statuses->add_statuses();
  status->set_cmd_id(cmd.cmd_id());
  if (cmd.command_oneof_case() != CommandMessage::kBufWrite) {
    LOG(ERROR) << "BufferWrite missing buf_write field";
    status->set_error(CommandStatusMessage::ERROR_INVALID);
    return;
  }
  const CommandMessage::BufferWrite& body = cmd.buf_write();
  // A batch carries at most one payload; once received it is not available to a later write.
  const uint64_t payload_size = batch->AvailablePayloadSize();
  if (body.size() != payload_size) {
    LOG(ERROR) << "BufferWrite size mismatch: size: " << body.size()
               << " vs message payload size: " << payload_size;
    status->set_error(CommandStatusMessage::ERROR_INVALID);
    return;
  }
  std::shared_ptr<oskel::Buffer> buffer = FindBuffer(body.handle());
  if (buffer == nullptr) {
    LOG(ERROR) << "BufferWrite unknown buffer handle: " << body.handle();
    status->set_error(CommandStatusMessage::ERROR_INVALID);
    return;
  }
  oskel::HardwareBuffer* hardware_buffer = buffer->GetHardwareBuffer();
  if (body.size() != hardware_buffer->GetSize()) {
    LOG(ERROR) << "BufferWrite size mismatch: size: " << body.size()
               << " vs buf_size: " << hardware_buffer->GetSize();
    status->set_error(CommandStatusMessage::ERROR_INVALID);
    return;
  }
  // From here on the payload counts as taken, even if the transfer fails.
  const int ret = batch->ReceivePayload(hardware_buffer);
  if (ret != 0) {
    // For instance after the link went down: the data are lost, the buffer keeps its old bytes.
    LOG(ERROR) << "BufferWrite failed to receive the message payload: " << base_logging::StrError(-ret)
               << " Command: " << cmd.ShortDebugString();
    status->set_error(CommandStatusMessage::ERROR_FAILED);
    return;
  }
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

// ---------------------------------------------------------------------------------------------
// IPU commands.

namespace {

// " Command: " and the command in the single-line text form, appended to a log line.
std::string CommandText(const CommandMessage& cmd) { return " Command: " + cmd.ShortDebugString(); }

// Called first in the handlers below, before anything can fail, so that a refused command is
// answered too. The pointer refers into the queue's list; the handler fills in the error on each
// of its ways out.
CommandStatusMessage* AppendStatus(const CommandMessage& cmd, CommandStatusMessages* statuses) {
  CommandStatusMessage* status = statuses->add_statuses();
  status->set_cmd_id(cmd.cmd_id());
  return status;
}

}  // namespace

// Brings up the HAL in three steps: configure the hardware, create the HAL, query its
// capabilities. hal_ is set only when all three have worked, and a non-null hal_ is what the other
// HAL commands take as initialized.
void CommandProcessor::ProcessIpuInit(const CommandMessage& cmd, CommandStatusMessages* statuses) {
  CommandStatusMessage* status = AppendStatus(cmd, statuses);
  if (cmd.command_oneof_case() != CommandMessage::kIpuInit) {
    LOG(ERROR) << "IpuInit missing ipu_init field";
    status->set_error(CommandStatusMessage::ERROR_INVALID);
    return;
  }
  // Held through the whole set-up, so that two queues sending IPU_INIT together cannot both find
  // hal_ null.
  absl::MutexLock lock(&hal_mutex_);
  if (hal_ != nullptr) {
    LOG(ERROR) << "IpuInit failed: already initialized." << CommandText(cmd);
    status->set_error(CommandStatusMessage::ERROR_INVALID);
    return;
  }
  // The hardware is configured once in the life of the processor. After an IPU_CLEANUP or a new
  // connection only the HAL is made again, and the path in the later IPU_INIT is not looked at. A
  // configuration that fails leaves the flag false, so the next IPU_INIT tries again.
  if (!hardware_configured_) {
    const int ret = hardware_setup_->ConfigureHardware(cmd.ipu_init().cfg_or_dev_path());
    // Only negative results count as failure here, whereas the HAL calls treat any value other
    // than 0 as one.
    if (ret < 0) {
      LOG(ERROR) << "IpuInit failed to setup hardware." << CommandText(cmd)
                 << " Error: " << base_logging::StrError(-ret);
      status->set_error(CommandStatusMessage::ERROR_FAILED);
      return;
    }
    hardware_configured_ = true;
  }
  // Kept in a local until it has proved usable: a failure below destroys it and leaves hal_ null,
  // so the client may send IPU_INIT again.
  std::unique_ptr<HalInterface> hal = hardware_setup_->CreateHal();
  if (hal == nullptr) {
    LOG(ERROR) << "IpuInit failed to create HAL.";
    status->set_error(CommandStatusMessage::ERROR_FAILED);
    return;
  }
  const int ret = hal->GetCapabilities();
  if (ret != 0) {
    LOG(ERROR) << "IpuInit failed to initialize hardware: " << base_logging::StrError(-ret);
    status->set_error(CommandStatusMessage::ERROR_FAILED);
    return;
  }
  hal_ = std::move(hal);
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

// The caller must hold hal_mutex_. Without a HAL nothing happens. The device hook runs first,
// while the object still exists.
void CommandProcessor::ReleaseHalLocked() {
  if (hal_ == nullptr) return;
  hal_->OnDeviceDelete();
  hal_.reset();
}

void CommandProcessor::ReleaseHal() {
  // For callers that do not hold the mutex: the destructor and the run loop. It cannot be used by
  // ProcessIpuCleanup, which already holds it, because this mutex must not be locked twice by one
  // thread.
  absl::MutexLock lock(&hal_mutex_);
  ReleaseHalLocked();
}

void CommandProcessor::ProcessIpuCleanup(const CommandMessage& cmd,
                                         CommandStatusMessages* statuses) {
  CommandStatusMessage* status = AppendStatus(cmd, statuses);
  absl::MutexLock lock(&hal_mutex_);
  // A cleanup without an earlier IPU_INIT is an error for the client, although ReleaseHalLocked
  // would accept it silently.
  if (hal_ == nullptr) {
    LOG(ERROR) << "IpuCleanup failed: not initialized.";
    status->set_error(CommandStatusMessage::ERROR_INVALID);
    return;
  }
  ReleaseHalLocked();
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

// Works before IPU_INIT too, because the description comes from the hardware set-up and hal_ is
// not consulted. The mutex keeps it apart from an IPU_INIT that is configuring the same set-up on
// another queue.
void CommandProcessor::ProcessIpuGetHwConfig(const CommandMessage& cmd,
                                             CommandStatusMessages* statuses) {
  CommandStatusMessage* status = AppendStatus(cmd, statuses);
  absl::MutexLock lock(&hal_mutex_);
  HardwareConfigToProto(hardware_setup_->hardware_config(), status->mutable_ipu_get_hw_config());
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

// The frame of the commands that make one HAL call under the HAL mutex: the status first, the
// missing-body check, the refusal while no HAL exists, the call, and the error code from its result.
template <typename Call>
void CommandProcessor::RunSimpleHalCommand(const CommandMessage& cmd,
                                           CommandStatusMessages* statuses, const char* name,
                                           int body_case, const char* missing_body_message,
                                           bool failure_with_command, Call call) {
  // With COMMAND_ONEOF_NOT_SET as body_case the command needs no body, and the check is skipped
  // whatever it carries. The error tells the stages apart: ERROR_INTERNAL for a missing body,
  // ERROR_INVALID without a HAL, ERROR_FAILED when the call itself fails.
  CommandStatusMessage* status = AppendStatus(cmd, statuses);
  if (body_case != CommandMessage::COMMAND_ONEOF_NOT_SET && cmd.command_oneof_case() != body_case) {
    LOG(ERROR) << missing_body_message << CommandText(cmd);
    status->set_error(CommandStatusMessage::ERROR_INTERNAL);
    return;
  }
  // Held across the call: commands from different queues reach the HAL one at a time, and no
  // IPU_CLEANUP can delete it meanwhile.
  absl::MutexLock lock(&hal_mutex_);
  if (hal_ == nullptr) {
    LOG(ERROR) << name << " failed: not initialized." << CommandText(cmd);
    status->set_error(CommandStatusMessage::ERROR_INVALID);
    return;
  }
  // The callable must return 0 or a negative errno, since the value is negated for the error text.
  const int ret = call(hal_.get());
  if (ret != 0) {
    LOG(ERROR) << name << " failed: " << base_logging::StrError(-ret)
               << (failure_with_command ? CommandText(cmd) : std::string());
    status->set_error(CommandStatusMessage::ERROR_FAILED);
    return;
  }
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

void CommandProcessor::ProcessIpuReset(const CommandMessage& cmd,
                                       CommandStatusMessages* statuses) {
  // No body belongs to this command, so the message for a missing one is empty and is not used.
  RunSimpleHalCommand(cmd, statuses, "IpuReset", CommandMessage::COMMAND_ONEOF_NOT_SET, "", true,
                      [](HalInterface* hal) { return hal->ResetIpu(); });
}

void CommandProcessor::ProcessIpuAcquireResources(const CommandMessage& cmd,
                                                  CommandStatusMessages* statuses) {
  RunSimpleHalCommand(
      cmd, statuses, "IpuAcquireResources", CommandMessage::kIpuAcquireResources,
      "IpuAcquireResources missing ipu_acquire_resources field", false,
      [&cmd](HalInterface* hal) {
        // The resources come as one mask per kind and are asked for in a single call. The mutex is
        // held while the HAL works on it, so a long time-out also delays the HAL commands of other
        // queues.
        const CommandMessage::IpuAcquireResources& body = cmd.ipu_acquire_resources();
        return hal->AllocateBulkResources(body.stp_id_mask(), body.lbp_id_mask(),
                                          body.dma_chan_id_mask(), body.irq_id_mask(),
                                          static_cast<int64_t>(body.timeout_ns()));
      });
}

void CommandProcessor::ProcessIpuReleaseResources(const CommandMessage& cmd,
                                                  CommandStatusMessages* statuses) {
  // The HAL call takes no masks, so a client cannot give back only a part with this command.
  RunSimpleHalCommand(cmd, statuses, "IpuReleaseResources", CommandMessage::COMMAND_ONEOF_NOT_SET,
                      "", false, [](HalInterface* hal) { return hal->ReleaseBulkResources(); });
}

void CommandProcessor::ProcessDmaAcquire(const CommandMessage& cmd,
                                         CommandStatusMessages* statuses) {
  RunSimpleHalCommand(cmd, statuses, "DmaAcquire", CommandMessage::kDmaAcquire,
                      "DmaAcquire missing dma_acquire field.", true, [&cmd](HalInterface* hal) {
                        return hal->AllocateDmaChannel(cmd.dma_acquire().chan_id());
                      });
}

void CommandProcessor::ProcessDmaBindIrq(const CommandMessage& cmd,
                                         CommandStatusMessages* statuses) {
  RunSimpleHalCommand(cmd, statuses, "DmaBindIrq", CommandMessage::kDmaBindIrq,
                      "DmaBindIrq missing dma_bind_irq field.", true, [&cmd](HalInterface* hal) {
                        // The leading 0 is the same constant that DMA_SETUP and DMA_START pass;
                        // only the channel and the interrupt come from the client.
                        return hal->BindDmaInterrupt(0, cmd.dma_bind_irq().chan_id(),
                                                     cmd.dma_bind_irq().irq_id());
                      });
}

void CommandProcessor::ProcessDmaStart(const CommandMessage& cmd,
                                       CommandStatusMessages* statuses) {
  RunSimpleHalCommand(cmd, statuses, "DmaStart", CommandMessage::kDmaStart,
                      "DmaStart missing dma_start field.", true, [&cmd](HalInterface* hal) {
                        return hal->StartDmaTransfer(0, cmd.dma_start().chan_id());
                      });
}

void CommandProcessor::ProcessIrqAcquire(const CommandMessage& cmd,
                                         CommandStatusMessages* statuses) {
  RunSimpleHalCommand(cmd, statuses, "IrqAcquire", CommandMessage::kIrqAcquire,
                      "IrqAcquire missing irq_acquire field.", true, [&cmd](HalInterface* hal) {
                        return hal->AllocateInterrupt(cmd.irq_acquire().irq_id());
                      });
}

void CommandProcessor::ProcessIrqRelease(const CommandMessage& cmd,
                                         CommandStatusMessages* statuses) {
  RunSimpleHalCommand(cmd, statuses, "IrqRelease", CommandMessage::kIrqRelease,
                      "IrqRelease missing irq_release field.", true, [&cmd](HalInterface* hal) {
                        return hal->ReleaseInterrupt(cmd.irq_release().irq_id());
                      });
}

void CommandProcessor::ProcessIrqAck(const CommandMessage& cmd, CommandStatusMessages* statuses) {
  RunSimpleHalCommand(cmd, statuses, "IrqAck", CommandMessage::kIrqAck,
                      "IrqAck missing irq_ack field.", true, [&cmd](HalInterface* hal) {
                        // One command can acknowledge several interrupts, since the ids travel as
                        // a bit mask.
                        return hal->AcknowledgeInterrupts(
                            static_cast<uint64_t>(cmd.irq_ack().irq_id_mask()));
                      });
}

namespace {

// Protocol enumerations arrive as the HAL's value + 1, 0 meaning not set.
bool ProtoToDmaChannelTerminal(CommandMessage::DmaSetup::Terminal terminal,
                               ulx_hal::DmaChannelTerminal* result) {
  // Not set, and numbers without a name here, end in the default branch. The result is then left
  // unwritten, so the caller must not use it after false.
  switch (terminal) {
    case CommandMessage::DmaSetup::TERMINAL_LBP:
      *result = ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
      return true;
    case CommandMessage::DmaSetup::TERMINAL_STP:
      *result = ulx_hal::DMA_CHANNEL_TERMINAL_STP;
      return true;
    case CommandMessage::DmaSetup::TERMINAL_DRAM:
      *result = ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
      return true;
    case CommandMessage::DmaSetup::TERMINAL_MIPI:
      *result = ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;
      return true;
    default:
      return false;
  }
}

// Converts the memory-side buffer fields that travel as enumerations; the message of the first
// that fails, or null.
const char* ConvertBufferDescEnums(const CommandMessage::DmaSetup::BufferDesc& desc,
                                   BufferDescription* buffer) {
  // Held as int because the wire can bring any number: the range is tested before the cast. The
  // shift by one turns a received 2 into the enumerator with value 1, and 0, meaning not set, is
  // refused.
  const int layout = desc.layout();
  if (layout < 1 || layout > 3) return "DmaSetup ProtoToBufferLayout failed.";
  buffer->layout_ = static_cast<BufferLayout>(layout - 1);
  const int rgba_packing = desc.rgba_packing();
  if (rgba_packing < 1 || rgba_packing > 3) return "DmaSetup ProtoToBufferRGBAPacking failed.";
  buffer->rgba_packing_ = static_cast<BufferRgbaPacking>(rgba_packing - 1);
  const int encoding = desc.encoding();
  if (encoding < 1 || encoding > 5) return "DmaSetup ProtoToBufferEncoding failed.";
  buffer->encoding_ = static_cast<BufferEncoding>(encoding - 1);
  // Converted by name, and anything else, not set included, is refused.
  switch (desc.swizzle()) {
    case CommandMessage::DmaSetup::BufferDesc::SWIZZLE_DISABLED:
      buffer->swizzle_ = BUFFER_SWIZZLE_DISABLED;
      break;
    case CommandMessage::DmaSetup::BufferDesc::SWIZZLE_BIG_ENDIAN:
      buffer->swizzle_ = BUFFER_SWIZZLE_BIG_ENDIAN;
      break;
    default:
      return "DmaSetup ProtoToBufferSwizzle failed.";
  }
  // The exception among these fields: it travels without the shift, so 0 is a real value and a
  // sender that leaves it out gets the memory space numbered 0.
  const int memory_space = desc.memory_space();
  if (memory_space < 0 || memory_space > 2) return "DmaSetup ProtoToBufferMemorySpace failed.";
  buffer->memory_space_ = static_cast<BufferMemorySpace>(memory_space);
  return nullptr;
}

// Whether the bytes [offset, offset + length) lie inside `size` bytes, without overflow.
bool RangeFits(int64_t offset, int64_t length, uint64_t size) {
  // Compares the length with the room behind the offset instead of adding the two. For 120 bytes,
  // offset 100 and length 50 fail because 50 exceeds 20, while offset 120 with length 0 fits.
  // Negative values are refused before the casts, which would turn them into huge ones.
  if (offset < 0 || length < 0) return false;
  const uint64_t begin = static_cast<uint64_t>(offset);
  return begin <= size && static_cast<uint64_t>(length) <= size - begin;
}

}  // namespace

// Tests a converted DMA configuration against the IPU's description and the size of the buffer. It
// stops at the first problem and puts its text into reason; on success reason is left alone. Some
// later checks count on earlier ones, so the order matters.
bool CommandProcessor::CheckDmaChannelConfig(const ulx_hal::DmaChannelConfig& config,
                                             uint64_t buffer_size, std::string* reason) const {
  using ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
  using ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
  using ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;
  using ulx_hal::DMA_CHANNEL_TERMINAL_STP;
  const IpuDescription& ipu_desc = *hardware_setup_->GetIpuDescription();
  const BufferDescription& buffer = config.buffer_description;
  const ulx_hal::DmaChannelTerminal source = config.source_terminal;
  const ulx_hal::DmaChannelTerminal destination = config.destination_terminal;
  // Only decides whether line buffers may span pools, in the slice_id_width check below.
  const bool newer = ipu_desc.hardware_version_major >= 2;

  // The transfers the DMA engine has.
  const bool dram_to_lbp = source == DMA_CHANNEL_TERMINAL_DRAM && destination == DMA_CHANNEL_TERMINAL_LBP;
  const bool dram_to_stp = source == DMA_CHANNEL_TERMINAL_DRAM && destination == DMA_CHANNEL_TERMINAL_STP;
  const bool lbp_to_dram = source == DMA_CHANNEL_TERMINAL_LBP && destination == DMA_CHANNEL_TERMINAL_DRAM;
  const bool mipi_to_lbp = source == DMA_CHANNEL_TERMINAL_MIPI && destination == DMA_CHANNEL_TERMINAL_LBP;
  const bool lbp_to_mipi = source == DMA_CHANNEL_TERMINAL_LBP && destination == DMA_CHANNEL_TERMINAL_MIPI;
  const bool mipi_to_dram = source == DMA_CHANNEL_TERMINAL_MIPI && destination == DMA_CHANNEL_TERMINAL_DRAM;
  // Four terminals make 16 pairs and only these 6 pass. The stencil processors can only be a
  // destination, fed from DRAM, and DRAM to MIPI is refused as well.
  if (!(dram_to_lbp || dram_to_stp || lbp_to_dram || mipi_to_lbp || lbp_to_mipi || mipi_to_dram)) {
    *reason = absl::StrCat("no transfer from ", ulx_hal::DmaChannelTerminalName(source), " to ",
                           ulx_hal::DmaChannelTerminalName(destination));
    return false;
  }
  const bool has_dram = source == DMA_CHANNEL_TERMINAL_DRAM || destination == DMA_CHANNEL_TERMINAL_DRAM;
  // Enough as a test only because the pair has passed the check above: of the six transfers, MIPI
  // to DRAM is the one that touches neither side.
  const bool has_lbp_or_stp = !(mipi_to_dram);
  if (!newer && has_lbp_or_stp && config.lb_address.slice_id_width != 0) {
    *reason = "line buffers spanning pools need a newer IPU";
    return false;
  }
  // For this transfer the y of the line-buffer offset does not give a row but selects the memory.
  // The five accepted values are all multiples of 4, so they also pass the alignment check further
  // down.
  if (dram_to_stp) {
    const int32_t kind = config.lb_offset.y;
    if (kind != 0 && kind != 4 && kind != 8 && kind != 12 && kind != 16) {
      *reason = absl::StrCat("stencil-processor memory ", kind, " does not exist");
      return false;
    }
  }
  // ConvertBufferDescEnums lets three layouts through; the third is refused here.
  if (buffer.layout_ != BUFFER_LAYOUT_LINEAR && buffer.layout_ != BUFFER_LAYOUT_TILED) {
    *reason = "the DMA engine takes linear and tiled layouts only";
    return false;
  }
  // Applies only to buffers known by address. A shareable one is passed by descriptor, and its
  // memory space is not tested.
  if (has_dram && !buffer.shareable_ && buffer.memory_space_ != BUFFER_MEMORY_SPACE_IPU &&
      buffer.memory_space_ != BUFFER_MEMORY_SPACE_HOST) {
    *reason = "a buffer given by address needs the IPU or host memory space";
    return false;
  }
  // Whether offsets must lie on the 4 x 4 grid depends on the IPU itself, the layout, gather mode
  // and MIPI at either end; one of them is enough.
  const bool noc_alignment = ipu_desc.dma_desc.aligned_offsets ||
                             buffer.layout_ == BUFFER_LAYOUT_TILED || config.gather_mode ||
                             source == DMA_CHANNEL_TERMINAL_MIPI ||
                             destination == DMA_CHANNEL_TERMINAL_MIPI;
  // Works for negative offsets too: -4 leaves no remainder and passes, while -3 leaves -3 and is
  // refused.
  if (noc_alignment &&
      (config.image_offset.x % 4 != 0 || config.image_offset.y % 4 != 0 ||
       config.lb_offset.x % 4 != 0 || config.lb_offset.y % 4 != 0)) {
    *reason = "offsets must be multiples of 4";
    return false;
  }
  // The offset counts pixels, so its size in bits decides: x = 4 at 10 bits is 40 bits, exactly 5
  // bytes, and passes, while x = 3 is 30 bits and is refused. The bounds on the bit count come
  // first, and with them the 64-bit product cannot overflow.
  if (buffer.bits_per_component_ < 0 || buffer.bits_per_component_ > 64 ||
      (static_cast<int64_t>(config.image_offset.x) * buffer.bits_per_component_) % 8 != 0) {
    *reason = "the image offset must fall on a byte";
    return false;
  }
  // Zero is refused along with negative values.
  if (config.sheet_size.x <= 0 || config.sheet_size.y <= 0 || config.stripe_height <= 0 ||
      config.retry_interval <= 0) {
    *reason = "sheet size, stripe height and retry interval must be positive";
    return false;
  }
  // The upper bound belongs to the IPU at hand and is itself allowed. Zero is refused, so a sender
  // has to fill this field in.
  if (config.noc_outstanding <= 0 ||
      config.noc_outstanding > ipu_desc.dma_desc.max_noc_outstanding) {
    *reason = absl::StrCat("outstanding NoC requests must be 1 to ",
                           ipu_desc.dma_desc.max_noc_outstanding);
    return false;
  }
  // Transfers between MIPI and the line buffers have no memory side, so the buffer's size plays no
  // part in them.
  if (!has_dram) return true;

  // The DRAM side: `length_in_bytes`, or the bytes the description spans.
  int64_t length = config.length_in_bytes;
  // A length of 0 asks for the whole description: 3 planes at a stride of 1048576 bytes make
  // 3145728. Any other value is taken as it stands, and a negative one is caught by RangeFits
  // below.
  if (length == 0) {
    // A manually configured buffer of one plane goes on and uses its plane stride as the length.
    if (buffer.planes_ > 1 && buffer.manually_configured) {
      *reason = "the size of a manually configured buffer of several planes needs length_in_bytes";
      return false;
    }
    // Must come before the casts below, where a negative number would turn into a very large one.
    if (buffer.planes_ < 0 || buffer.plane_stride_in_bytes_ < 0) {
      *reason = "negative planes or plane stride";
      return false;
    }
    // The stride can take up 63 bits by itself, so the product with the planes may not fit 64
    // bits. It is formed in 128 and narrowed only after the comparison with the largest int64_t.
    const unsigned __int128 span = static_cast<unsigned __int128>(buffer.planes_) *
                                   static_cast<uint64_t>(buffer.plane_stride_in_bytes_);
    if (span > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) {
      *reason = "the buffer description spans more bytes than any buffer holds";
      return false;
    }
    length = static_cast<int64_t>(span);
  }
  // The offset counts against the buffer as well: a transfer as long as the buffer fits only with
  // offset 0.
  if (!RangeFits(buffer.share_offset_bytes_, length, buffer_size)) {
    *reason = absl::StrCat("offset ", buffer.share_offset_bytes_, " and length ", length,
                           " do not fit the buffer of ", buffer_size, " bytes");
    return false;
  }
  return true;
}

// Translates the message into a channel configuration, finds the memory it refers to, checks the
// whole and attaches it to the channel. Translation and lookup need no HAL and run before the
// mutex is taken. Values that cannot be translated give ERROR_INTERNAL; an unknown handle, a
// missing HAL or a refused configuration give ERROR_INVALID.
void CommandProcessor::ProcessDmaSetup(const CommandMessage& cmd,
                                       CommandStatusMessages* statuses) {
  CommandStatusMessage* status = AppendStatus(cmd, statuses);
  // Returns nothing, so that the handler can leave with a single return statement after logging
  // and setting the error.
  auto fail = [&](CommandStatusMessage::Error error, const std::string& message) {
    LOG(ERROR) << message << CommandText(cmd);
    status->set_error(error);
  };
  if (cmd.command_oneof_case() != CommandMessage::kDmaSetup) {
    return fail(CommandStatusMessage::ERROR_INTERNAL, "DmaSetup missing dma_setup field.");
  }
  const CommandMessage::DmaSetup& body = cmd.dma_setup();
  ulx_hal::DmaChannelConfig config;
  if (!ProtoToDmaChannelTerminal(body.src_terminal(), &config.source_terminal) ||
      !ProtoToDmaChannelTerminal(body.dst_terminal(), &config.destination_terminal)) {
    return fail(CommandStatusMessage::ERROR_INTERNAL, "DmaSetup ProtoToDmaChannelTerminal failed.");
  }
  const CommandMessage::DmaSetup::LbAddress& lb_addr = body.lb_addr();
  config.lb_address.pool_id = lb_addr.base_pool();
  config.lb_address.lb_id = lb_addr.lb_id();
  config.lb_address.ptr_id = lb_addr.ptr_id();
  config.lb_address.slice_id_width = lb_addr.slice_id_width();
  config.lb_address.slice_id_lsb = lb_addr.slice_id_lsb();
  config.lb_address.x_abstract_min = lb_addr.x_abstract_min();
  config.lb_address.x_abstract_max = lb_addr.x_abstract_max();
  // The message carries limits for x only. The y limits are opened to the full range, and the
  // value used for padding is fixed at 0.
  config.lb_address.y_abstract_min = std::numeric_limits<int32_t>::min();
  config.lb_address.y_abstract_max = std::numeric_limits<int32_t>::max();
  config.lb_address.value_or_period = 0;
  config.lb_offset = {body.lb_offset().x(), body.lb_offset().y()};
  config.image_offset = {body.image_offset().x(), body.image_offset().y()};
  config.sheet_size = {body.sheet_size().x(), body.sheet_size().y()};
  config.stripe_height = body.stripe_height();
  config.gather_mode = body.gather_mode();
  config.length_in_bytes = body.length_in_bytes();
  config.noc_outstanding = body.noc_outstanding();
  config.retry_interval = body.retry_interval();
  config.noc_terminal_index = body.noc_terminal_index();

  const CommandMessage::DmaSetup::BufferDesc& desc = body.buf_desc();
  BufferDescription& buffer_description = config.buffer_description;
  buffer_description.width_ = desc.width();
  buffer_description.height_ = desc.height();
  buffer_description.planes_ = desc.planes();
  buffer_description.components_per_plane_ = desc.components_per_plane();
  buffer_description.is_raw_packing_ = desc.is_raw_packing();
  buffer_description.bits_per_component_ = desc.bits_per_component();
  buffer_description.pixelgroup_size_in_pixels_ = desc.pixelgroup_size_in_pixels();
  buffer_description.pixelgroup_stride_in_bits_ = desc.pixelgroup_stride_in_bits();
  buffer_description.row_stride_in_bytes_ = desc.row_stride_in_bytes();
  buffer_description.plane_stride_in_bytes_ = desc.plane_stride_in_bytes();
  buffer_description.manually_configured = desc.manually_configured();
  buffer_description.share_offset_bytes_ = desc.share_offset_bytes();
  // A null result means that all the enumerations were converted; otherwise it is the text of the
  // first failure.
  if (const char* message = ConvertBufferDescEnums(desc, &buffer_description)) {
    return fail(CommandStatusMessage::ERROR_INTERNAL, message);
  }

  // Despite its name the field holds a handle given out by BUFFER_ALLOC, and it is looked up in
  // the same table as for reads and writes.
  const int32_t handle = desc.share_fd();
  // The shared reference is held to the end of this function, so a BUFFER_FREE on another queue
  // cannot take the memory away between the checks and the attach call.
  std::shared_ptr<oskel::Buffer> buffer = FindBuffer(handle);
  if (buffer == nullptr) {
    return fail(CommandStatusMessage::ERROR_INVALID,
                "DmaSetup unknown buffer handle: " + std::to_string(handle));
  }
  oskel::HardwareBuffer* hardware_buffer = buffer->GetHardwareBuffer();
  // An ION buffer is described by its handle with the offset in a field of its own. Any other
  // buffer is described by address, with the offset already added. The offset has not been checked
  // at this point; CheckDmaChannelConfig does so before the HAL sees the result.
  if (hardware_buffer->IsIonBuffer()) {
    buffer_description.shareable_ = true;
    buffer_description.share_fd_ = handle;
  } else {
    buffer_description.shareable_ = false;
    buffer_description.base_address_ =
        reinterpret_cast<int64_t>(hardware_buffer->GetBuffer()) + desc.share_offset_bytes();
  }

  absl::MutexLock lock(&hal_mutex_);
  if (hal_ == nullptr) {
    return fail(CommandStatusMessage::ERROR_INVALID, "DmaSetup failed: not initialized.");
  }
  // The HAL stops the program on values it does not accept, and the memory side must lie inside
  // the buffer: refuse such a command here.
  std::string reason;
  // The size comes from the buffer itself, not from the message, so a client cannot claim more
  // memory than the handle stands for.
  if (!CheckDmaChannelConfig(config, hardware_buffer->GetSize(), &reason)) {
    return fail(CommandStatusMessage::ERROR_INVALID, "DmaSetup invalid configuration: " + reason);
  }
  const int ret = hal_->AttachDmaBuffer(0, body.chan_id(), config, body.auto_start(),
                                        body.notify_on_done());
  if (ret != 0) {
    return fail(CommandStatusMessage::ERROR_FAILED, "DmaSetup failed: " + base_logging::StrError(-ret));
  }
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

// Waits for a set of interrupts and answers with the required ones. The ids are checked first,
// then the wait runs in slices so that a lost link is noticed. hal_mutex_ is held throughout, so
// the HAL commands of other queues stand still until the wait is over.
void CommandProcessor::ProcessIrqWait(const CommandMessage& cmd, CommandStatusMessages* statuses,
                                      Queue* queue) {
  ScopedProfileRecord record(kIrqWaitProfileEvent, "");
  CommandStatusMessage* status = AppendStatus(cmd, statuses);
  if (cmd.command_oneof_case() != CommandMessage::kIrqWait) {
    LOG(ERROR) << "IrqWait missing irq_wait field." << CommandText(cmd);
    status->set_error(CommandStatusMessage::ERROR_INTERNAL);
    return;
  }
  const CommandMessage::IrqWait& body = cmd.irq_wait();
  // One counter for all queues and connections of the process. The first wait gets 1, and each
  // slice takes a new number.
  static std::atomic<int64_t> sequence_number{0};

  absl::MutexLock lock(&hal_mutex_);
  if (hal_ == nullptr) {
    LOG(ERROR) << "IrqWait failed: not initialized." << CommandText(cmd);
    status->set_error(CommandStatusMessage::ERROR_INVALID);
    return;
  }
  // The wait set stops the program on a negative or repeated id: refuse those, and ids the IPU
  // does not have, before building it.
  const int32_t num_interrupts = hardware_setup_->GetNumInterrupts();
  // Collects a bit for each id seen, so a repetition shows as a bit that is already set. The range
  // check has to come first, because the mask is made from the id.
  uint64_t listed = 0;
  for (const CommandMessage::IrqWait::Irq& irq : body.irqs()) {
    const int32_t irq_id = irq.irq_id();
    if (irq_id < 0 || irq_id >= num_interrupts) {
      LOG(ERROR) << "IrqWait invalid interrupt id: " << irq_id << " (the IPU has "
                 << num_interrupts << ")" << CommandText(cmd);
      status->set_error(CommandStatusMessage::ERROR_INVALID);
      return;
    }
    const uint64_t bit = ulx_hal::InterruptIdToMask(irq_id);
    if ((listed & bit) != 0) {
      LOG(ERROR) << "IrqWait repeated interrupt id: " << irq_id << CommandText(cmd);
      status->set_error(CommandStatusMessage::ERROR_INVALID);
      return;
    }
    listed |= bit;
  }
  // The wait runs in slices, so that it ends soon after the link goes down even without a
  // time-out. A slice that runs out is followed by one for the interrupts that have not arrived
  // yet, with what is left of the time-out; the device's own answer ends the wait otherwise.
  const bool unlimited = body.timeout_ns() == std::numeric_limits<int64_t>::max();
  // The largest int64_t stands for no time-out: such a wait has no last slice, and this value is
  // not counted down.
  int64_t remaining_ns = body.timeout_ns();
  uint64_t arrived = 0;
  int ret;
  for (;;) {
    // StopQueues sets the flag while a slice may be running, so joining the worker can take about
    // one slice longer. Setting abandoned_ makes ProcessBatch drop all that follows on this queue.
    if (link_down_.load()) {
      LOG(ERROR) << "IrqWait failed: the link went down." << CommandText(cmd);
      status->set_error(CommandStatusMessage::ERROR_FAILED);
      queue->abandoned_ = true;
      return;
    }
    // With a time-out of 250 ms and slices of 100 ms the waits are 100, 100 and 50 ms, and the
    // third is the last. A negative time-out makes a single slice and is passed on as it is.
    const bool last_slice = !unlimited && (remaining_ns < 0 || remaining_ns <= wait_slice_ns_);
    // Built anew for each slice, since its time-out, its sequence number and the interrupts still
    // missing change from one to the next.
    ulx_hal::WaitInterrupts wait_interrupts(hardware_setup_->GetInterruptDescription());
    wait_interrupts.set_timeout(absl::Nanoseconds(last_slice ? remaining_ns : wait_slice_ns_));
    wait_interrupts.set_sequence_number(++sequence_number);
    for (const CommandMessage::IrqWait::Irq& irq : body.irqs()) {
      // Waiting again for an interrupt that an earlier slice already reported could hold the
      // command until it fires a second time.
      if ((arrived & ulx_hal::InterruptIdToMask(irq.irq_id())) != 0) continue;
      wait_interrupts.AddWaitInterrupt(irq.irq_id(), irq.required() ? 1 : 0, irq.priority());
    }
    wait_interrupts.set_initialized(true);
    ulx_hal::TriggeredInterrupts triggered_interrupts;
    ret = hal_->WaitForInterrupts(wait_interrupts, &triggered_interrupts);
    // Running out of time means going on only if it was not the last slice. Success, any other
    // error and the final time-out leave the loop with ret as the answer.
    if (ret != -ETIMEDOUT || last_slice) break;
    // A slice can run out with a part of the interrupts reported. They are remembered here, as the
    // next slice asks only for the rest.
    for (const CommandMessage::IrqWait::Irq& irq : body.irqs()) {
      if (triggered_interrupts.HasInterrupt(irq.irq_id())) {
        arrived |= ulx_hal::InterruptIdToMask(irq.irq_id());
      }
    }
    // Subtracts the nominal slice and not the time measured, so the total can run somewhat past
    // the time-out asked for.
    if (!unlimited) remaining_ns -= wait_slice_ns_;
  }
  if (ret != 0) {
    LOG(ERROR) << "IrqWait failed: " << base_logging::StrError(-ret) << CommandText(cmd);
    status->set_error(CommandStatusMessage::ERROR_FAILED);
    return;
  }
  // The list is built from the request: required interrupts are named, and optional ones are left
  // out even if they arrived.
  for (const CommandMessage::IrqWait::Irq& irq : body.irqs()) {
    if (irq.required()) status->mutable_irq_wait()->add_irqs()->set_irq_id(irq.irq_id());
  }
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

// ---------------------------------------------------------------------------------------------
// Line-buffer, stencil-processor and performance-monitor commands.

bool CommandProcessor::CheckInitialized(const CommandMessage& cmd, CommandStatusMessage* status,
                                        const char* name) {
  // The caller must hold hal_mutex_ and keep it until it has finished with hal_; otherwise an
  // IPU_CLEANUP on another queue could delete the HAL after this check.
  if (hal_ != nullptr) return true;
  LOG(ERROR) << name << " failed: not initialized." << CommandText(cmd);
  status->set_error(CommandStatusMessage::ERROR_INVALID);
  return false;
}

namespace {

// Logs `message` at ERROR and answers `error`.
void Fail(CommandStatusMessage* status, CommandStatusMessage::Error error,
          const std::string& message) {
  // Adds no command text of its own: callers that want the command in the log append it to the
  // message.
  LOG(ERROR) << message;
  status->set_error(error);
}

bool ProtoToPaddingMethod(CommandMessage::LbSetup::Padding::Method method, PaddingMode* result) {
  // The accepted methods are numbered in a row, so two comparisons cover them, and not set, which
  // lies below the first, is refused. The cast then takes off the shift by one.
  if (method < CommandMessage::LbSetup::Padding::METHOD_DONT ||
      method > CommandMessage::LbSetup::Padding::METHOD_MIRROR) {
    return false;
  }
  *result = static_cast<PaddingMode>(method - 1);
  return true;
}

bool ProtoToAddressMode(CommandMessage::LbSetup::AddressMode mode, LinebufferAddrMode* result) {
  // Not set has no default meaning here: the client has to name the mode, and other values leave
  // the result unwritten.
  switch (mode) {
    case CommandMessage::LbSetup::ADDRESS_MODE_ABSTRACT:
      *result = LinebufferAddrMode::kAbstract;
      return true;
    case CommandMessage::LbSetup::ADDRESS_MODE_PHYSICAL:
      *result = LinebufferAddrMode::kPhysical;
      return true;
    default:
      return false;
  }
}

bool ProtoToPmonBlock(CommandMessage::PmonBlock block, proto::PerformanceMonitorBlock* result) {
  // Relies on both enumerations listing the blocks in the same order, one apart. A block added to
  // one of them has to be added at the same place in the other, and this range adjusted.
  if (block < CommandMessage::PMON_BLOCK_BIF || block > CommandMessage::PMON_BLOCK_STP) return false;
  *result = static_cast<proto::PerformanceMonitorBlock>(block - 1);
  return true;
}

bool ProtoToPmonMode(CommandMessage::PmonMode mode, proto::PerformanceMonitorMode* result) {
  // Same shift by one as for the blocks. A mode left out of the message arrives as 0 and is
  // refused rather than read as disabled.
  if (mode < CommandMessage::PMON_MODE_DISABLED || mode > CommandMessage::PMON_MODE_INCREMENT) {
    return false;
  }
  *result = static_cast<proto::PerformanceMonitorMode>(mode - 1);
  return true;
}

// The hardware abstraction stops the program on a line-buffer set-up it does not accept (row counts
// below 0, no columns with the second buffer enabled, values off the network-on-chip's 4 x 4 grid):
// the first such value, or null.
const char* LinebufferConfigProblem(const LinebufferConfig& config) {
  // Signs are tested before alignment, so the message names the more basic problem: -4 rows are
  // reported as negative, 6 rows as not a multiple of 4. The column count may be 0 while the
  // second buffer is off, but it must lie on the grid even then.
  if (config.fb_rows < 0) return "fb_rows is negative";
  if (config.sb_rows < 0) return "sb_rows is negative";
  if (config.sb_enable && config.sb_cols <= 0) return "sb_cols must be positive with sb_enable";
  if (!IsAlignedToNocHeight(config.fb_rows)) return "fb_rows is not a multiple of 4";
  if (!IsAlignedToNocHeight(config.sb_rows)) return "sb_rows is not a multiple of 4";
  if (!IsAlignedToNocHeight(config.fb_offset)) return "fb_offset is not a multiple of 4";
  if (!IsAlignedToNocWidth(config.sb_cols)) return "sb_cols is not a multiple of 4";
  if (config.num_reuse_rows < 0) return "num_reuse_rows is negative";
  if (!IsAlignedToNocWidth(config.image_offset.x)) return "image_offset.x is not a multiple of 4";
  if (!IsAlignedToNocHeight(config.image_offset.y)) return "image_offset.y is not a multiple of 4";
  return nullptr;
}

// Ids that the hardware abstraction's records carry in one byte: a larger id would name another.
bool FitsIdByte(int32_t id) { return id >= 0 && id <= 255; }

}  // namespace

void CommandProcessor::ProcessLbpAcquire(const CommandMessage& cmd,
                                         CommandStatusMessages* statuses) {
  RunSimpleHalCommand(cmd, statuses, "LbpAcquire", CommandMessage::kLbpAcquire,
                      "LbpAcquire missing lbp_acquire field.", true, [&cmd](HalInterface* hal) {
                        // Acquires exactly the pool the client names; whether it is free is for
                        // the HAL to decide, and its refusal comes back as ERROR_FAILED.
                        return hal->AllocateLineBufferPool(cmd.lbp_acquire().lbp_id());
                      });
}

// Copies the message into a line-buffer configuration and passes it to the HAL. Copying and
// converting enumerations need no HAL and are done before the mutex is taken, so a message that
// does not convert is refused with ERROR_INTERNAL even before IPU_INIT.
void CommandProcessor::ProcessLbSetup(const CommandMessage& cmd, CommandStatusMessages* statuses) {
  CommandStatusMessage* status = AppendStatus(cmd, statuses);
  if (cmd.command_oneof_case() != CommandMessage::kLbSetup) {
    return Fail(status, CommandStatusMessage::ERROR_INTERNAL,
                "LbSetup missing lb_setup field." + CommandText(cmd));
  }
  const CommandMessage::LbSetup& body = cmd.lb_setup();
  LinebufferConfig config;
  config.image_width = body.image_width();
  config.image_height = body.image_height();
  config.num_components = body.num_components();
  config.image_offset = {body.image_offset().x(), body.image_offset().y(), body.image_offset().z()};
  config.num_consumers = body.num_consumers();
  config.fb_rows = body.fb_rows();
  config.num_reuse_rows = body.num_reuse_rows();
  config.fb_base_addr = body.fb_base_addr();
  config.sb_enable = body.sb_enable();
  config.sb_rows = body.sb_rows();
  config.sb_cols = body.sb_cols();
  config.fb_offset = body.fb_offset();
  config.sb_base_addr = body.sb_base_addr();
  config.padding.value_or_period = body.padding().value_or_period();
  const CommandMessage::LbSetup::Padding::Region& region = body.padding().region();
  // The region takes left and right first, then top and bottom. All four are plain numbers, so a
  // swapped pair would compile without complaint.
  config.padding.padding_region =
      base::ImageRegion(region.left(), region.right(), region.top(), region.bottom());
  config.enable_chaining = body.enable_chaining();
  if (!ProtoToPaddingMethod(body.padding().method(), &config.padding.method)) {
    return Fail(status, CommandStatusMessage::ERROR_INTERNAL,
                "LbSetup ProtoToPaddingMethod failed." + CommandText(cmd));
  }
  if (!ProtoToAddressMode(body.addr_mode(), &config.addr_mode)) {
    return Fail(status, CommandStatusMessage::ERROR_INTERNAL,
                "LbSetup ProtoToAddressMode failed." + CommandText(cmd));
  }

  absl::MutexLock lock(&hal_mutex_);
  if (!CheckInitialized(cmd, status, "LbSetup")) return;
  // The set-up record holds the pool and line-buffer ids in one byte each.
  if (!FitsIdByte(body.lbp_id()) || !FitsIdByte(body.lb_id())) {
    return Fail(status, CommandStatusMessage::ERROR_INVALID,
                "LbSetup invalid configuration: lbp_id " + std::to_string(body.lbp_id()) +
                    " or lb_id " + std::to_string(body.lb_id()) + " is outside 0 to 255" +
                    CommandText(cmd));
  }
  // Needed before the call below, because the HAL would end the whole process, and with it the
  // service for all queues, over one bad value.
  if (const char* problem = LinebufferConfigProblem(config)) {
    return Fail(status, CommandStatusMessage::ERROR_INVALID,
                std::string("LbSetup invalid configuration: ") + problem + CommandText(cmd));
  }
  const int ret = hal_->SetupLineBuffer(body.lbp_id(), body.lb_id(), config);
  if (ret != 0) {
    return Fail(status, CommandStatusMessage::ERROR_FAILED,
                "LbSetup failed: " + base_logging::StrError(-ret) + CommandText(cmd));
  }
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

void CommandProcessor::ProcessStpAcquire(const CommandMessage& cmd,
                                         CommandStatusMessages* statuses) {
  // The false leaves the command text out of the log line for a failed HAL call; the lines for a
  // missing body or a missing HAL carry it in any case.
  RunSimpleHalCommand(cmd, statuses, "StpAcquire", CommandMessage::kStpAcquire,
                      "StpAcquire missing stp_acquire field", false, [&cmd](HalInterface* hal) {
                        return hal->AllocateProcessor(cmd.stp_acquire().stp_id());
                      });
}

void CommandProcessor::ProcessStpBindIrq(const CommandMessage& cmd,
                                         CommandStatusMessages* statuses) {
  RunSimpleHalCommand(cmd, statuses, "StpBindIrq", CommandMessage::kStpBindIrq,
                      "StpBindIrq missing stp_bind_irq field", false, [&cmd](HalInterface* hal) {
                        // Binding and unbinding use the same HAL call. ProcessStpUnbindIrq passes
                        // -1 in place of the interrupt.
                        return hal->BindStpInterrupt(cmd.stp_bind_irq().stp_id(),
                                                     cmd.stp_bind_irq().irq_id());
                      });
}

void CommandProcessor::ProcessStpUnbindIrq(const CommandMessage& cmd,
                                           CommandStatusMessages* statuses) {
  // The interrupt id of the body is not used: interrupt -1 unbinds whatever is bound.
  RunSimpleHalCommand(cmd, statuses, "StpUnbindIrq", CommandMessage::kStpUnbindIrq,
                      "StpUnbindIrq missing stp_unbind_irq field", false,
                      [&cmd](HalInterface* hal) {
                        return hal->BindStpInterrupt(cmd.stp_unbind_irq().stp_id(), -1);
                      });
}

void CommandProcessor::ProcessStpStart(const CommandMessage& cmd,
                                       CommandStatusMessages* statuses) {
  RunSimpleHalCommand(cmd, statuses, "StpStart", CommandMessage::kStpStart,
                      "StpStart missing stp_start field", false, [&cmd](HalInterface* hal) {
                        // Asks for a start without looking at the processor's state first;
                        // ProcessStpResumeOrStart is the variant that does.
                        return hal->StartProcessor(cmd.stp_start().stp_id());
                      });
}

void CommandProcessor::ProcessStpReset(const CommandMessage& cmd,
                                       CommandStatusMessages* statuses) {
  RunSimpleHalCommand(cmd, statuses, "StpReset", CommandMessage::kStpReset,
                      "StpReset missing stp_reset field", false, [&cmd](HalInterface* hal) {
                        return hal->ResetProcessor(cmd.stp_reset().stp_id());
                      });
}

void CommandProcessor::ProcessStpResetAll(const CommandMessage& cmd,
                                          CommandStatusMessages* statuses) {
  // Like IPU_RESET it needs no body, as there is no processor to name.
  RunSimpleHalCommand(cmd, statuses, "StpResetAll", CommandMessage::COMMAND_ONEOF_NOT_SET, "", false,
                      [](HalInterface* hal) { return hal->ResetAllProcessors(); });
}

void CommandProcessor::ProcessStpGetState(const CommandMessage& cmd,
                                          CommandStatusMessages* statuses) {
  CommandStatusMessage* status = AppendStatus(cmd, statuses);
  if (cmd.command_oneof_case() != CommandMessage::kStpGetState) {
    return Fail(status, CommandStatusMessage::ERROR_INTERNAL,
                "StpGetState missing stp_get_state field" + CommandText(cmd));
  }
  // Filled in under the mutex and copied into the status after the block, so that the HAL is free
  // again while the answer is built. On failure the status carries no state.
  ProcessorState state;
  {
    absl::MutexLock lock(&hal_mutex_);
    if (!CheckInitialized(cmd, status, "StpGetState")) return;
    // The state record holds the processor id in one byte.
    if (!FitsIdByte(cmd.stp_get_state().stp_id())) {
      return Fail(status, CommandStatusMessage::ERROR_INVALID,
                  "StpGetState invalid stp_id: " + std::to_string(cmd.stp_get_state().stp_id()) +
                      CommandText(cmd));
    }
    const int ret = hal_->GetProgramState(cmd.stp_get_state().stp_id(), &state);
    if (ret != 0) {
      return Fail(status, CommandStatusMessage::ERROR_FAILED,
                  "StpGetState failed: " + base_logging::StrError(-ret));
    }
  }
  CommandStatusMessage::StpGetState* result = status->mutable_stp_get_state();
  result->set_enabled(state.enabled);
  result->set_stalled(state.stalled);
  result->set_pc(state.pc);
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

void CommandProcessor::ProcessStpGetAllState(const CommandMessage& cmd,
                                             CommandStatusMessages* statuses) {
  CommandStatusMessage* status = AppendStatus(cmd, statuses);
  uint64_t enabled_mask = 0;
  uint64_t stalled_mask = 0;
  {
    // Both masks come from one call under the mutex, so no command of another queue falls between
    // reading the enabled and the stalled processors.
    absl::MutexLock lock(&hal_mutex_);
    if (!CheckInitialized(cmd, status, "StpGetAllState")) return;
    const int ret = hal_->GetAllProcessorStates(&enabled_mask, &stalled_mask);
    if (ret != 0) {
      return Fail(status, CommandStatusMessage::ERROR_FAILED,
                  "StpGetAllState failed: " + base_logging::StrError(-ret));
    }
  }
  status->mutable_stp_get_all_state()->set_enabled_mask(enabled_mask);
  status->mutable_stp_get_all_state()->set_stalled_mask(stalled_mask);
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

void CommandProcessor::ProcessStpSetProgramName(const CommandMessage& cmd,
                                                CommandStatusMessages* statuses) {
  CommandStatusMessage* status = AppendStatus(cmd, statuses);
  if (cmd.command_oneof_case() != CommandMessage::kStpSetProgramName) {
    return Fail(status, CommandStatusMessage::ERROR_INTERNAL,
                "StpSetProgramName missing stp_set_program_name field" + CommandText(cmd));
  }
  const std::string program_name = cmd.stp_set_program_name().program_name();
  absl::MutexLock lock(&hal_mutex_);
  // Although the outcome of the call is ignored, the command still needs a HAL and is refused
  // before IPU_INIT.
  if (!CheckInitialized(cmd, status, "StpSetProgramName")) return;
  // The name only labels the processor: the result does not change the answer.
  hal_->SetStpProgramName(cmd.stp_set_program_name().stp_id(), program_name);
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

// Brings a processor to run from either resting state. One that is not enabled is started, one
// that is enabled and stalled is resumed, and one already running gives ERROR_FAILED. The mutex is
// held from reading the state to acting on it, so no other queue can change the processor in
// between.
void CommandProcessor::ProcessStpResumeOrStart(const CommandMessage& cmd,
                                               CommandStatusMessages* statuses) {
  CommandStatusMessage* status = AppendStatus(cmd, statuses);
  if (cmd.command_oneof_case() != CommandMessage::kStpResumeOrStart) {
    return Fail(status, CommandStatusMessage::ERROR_INTERNAL,
                "StpResumeOrStart missing stp_resume_or_start field" + CommandText(cmd));
  }
  const int32_t stp_id = cmd.stp_resume_or_start().stp_id();
  absl::MutexLock lock(&hal_mutex_);
  if (!CheckInitialized(cmd, status, "StpResumeOrStart")) return;
  // The id travels as 32 bits but is recorded in one byte, where 256 would turn into 0 and act on
  // another processor.
  if (!FitsIdByte(stp_id)) {
    return Fail(status, CommandStatusMessage::ERROR_INVALID,
                "StpResumeOrStart invalid stp_id: " + std::to_string(stp_id) + CommandText(cmd));
  }
  ProcessorState state;
  // The log text of a failure here names the state query, to tell it from a failed start or resume
  // further down.
  int ret = hal_->GetProgramState(stp_id, &state);
  if (ret != 0) {
    return Fail(status, CommandStatusMessage::ERROR_FAILED,
                "StpResumeOrStart(get_stp_state) failed: " + base_logging::StrError(-ret));
  }
  if (!state.enabled) {
    ret = hal_->StartProcessor(stp_id);
  } else if (state.stalled) {
    ret = hal_->ResumeProcessor(stp_id);
  } else {
    return Fail(status, CommandStatusMessage::ERROR_FAILED,
                "StpResumeOrStart(resume/start) failed: stp is neither disabled nor stalled "
                "(already started)");
  }
  if (ret != 0) {
    return Fail(status, CommandStatusMessage::ERROR_FAILED,
                "StpResumeOrStart(resume/start) failed: " + base_logging::StrError(-ret));
  }
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

void CommandProcessor::ProcessStpWaitAll(const CommandMessage& cmd,
                                         CommandStatusMessages* statuses) {
  CommandStatusMessage* status = AppendStatus(cmd, statuses);
  // Every other queue's HAL command waits until the processors are idle.
  absl::MutexLock lock(&hal_mutex_);
  if (!CheckInitialized(cmd, status, "StpWaitAll")) return;
  // Open: this wait takes no time-out and nothing can cancel it.
  if (!hal_->WaitForAllStpsIdle()) {
    // Saved at once, because building the message and logging it may change errno.
    const int error = errno;
    return Fail(status, CommandStatusMessage::ERROR_FAILED,
                "StpWaitAll failed: " + base_logging::StrError(error));
  }
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

// Writes the bytes of the message into a memory of one stencil processor. The data are described
// as a one-dimensional buffer in host memory, and the HAL does the copying.
void CommandProcessor::ProcessStpWriteRam(const CommandMessage& cmd,
                                          CommandStatusMessages* statuses) {
  CommandStatusMessage* status = AppendStatus(cmd, statuses);
  if (cmd.command_oneof_case() != CommandMessage::kStpWriteRam) {
    return Fail(status, CommandStatusMessage::ERROR_INTERNAL,
                "StpWriteRam missing stp_write_ram field" + CommandText(cmd));
  }
  const CommandMessage::StpWriteRam& body = cmd.stp_write_ram();
  const std::string& data = body.data();
  // The memory takes 16-bit values: a last odd byte would be dropped without notice.
  if (data.size() % 2 != 0) {
    return Fail(status, CommandStatusMessage::ERROR_INVALID,
                "StpWriteRam invalid data: " + std::to_string(data.size()) +
                    " bytes are not a whole number of 16-bit values" + CommandText(cmd));
  }
  // The length counts 16-bit values, not bytes: 10 bytes make 5. An empty string passes the parity
  // check and gives a description of length 0.
  BufferDescription source(DmaBufferLayout::Create1D(static_cast<int64_t>(data.size() / 2), 16));
  source.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
  // Points straight at the bytes inside the command, without a copy. The command belongs to the
  // batch, which lives until all its commands have run.
  source.base_address_ = reinterpret_cast<int64_t>(data.data());
  // SCRAM selects the scalar constant memory. SDRAM, the only other type that Dispatch sends here,
  // selects the scalar data memory.
  const common::hardware::MemoryType memory_type =
      cmd.type() == CommandMessage::STP_WRITE_SCRAM ? common::hardware::STP_SCALAR_CONSTANT_MEMORY
                                                    : common::hardware::STP_SCALAR_DATA_MEMORY;
  const common::hardware::MemoryIdentifier memory(common::hardware::STP_NODE, body.stp_id(),
                                                  memory_type, body.offset());
  absl::MutexLock lock(&hal_mutex_);
  if (!CheckInitialized(cmd, status, "StpWriteRam")) return;
  // Only this call needs the HAL; the two descriptions were built before the mutex was taken,
  // which keeps the time under it short.
  const int ret = hal_->WriteBlobToMemory(source, memory);
  if (ret != 0) {
    return Fail(status, CommandStatusMessage::ERROR_FAILED,
                "StpWriteSram: " + CommandMessage::Type_Name(cmd.type()) +
                    " failed: " + base_logging::StrError(-ret));
  }
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

void CommandProcessor::ProcessPmonAcquire(const CommandMessage& cmd,
                                          CommandStatusMessages* statuses) {
  CommandStatusMessage* status = AppendStatus(cmd, statuses);
  if (cmd.command_oneof_case() != CommandMessage::kPmonAcquire) {
    return Fail(status, CommandStatusMessage::ERROR_INTERNAL,
                "ProcessPmonAcquire missing pmon_acquire field" + CommandText(cmd));
  }
  absl::MutexLock lock(&hal_mutex_);
  if (!CheckInitialized(cmd, status, "ProcessPmonAcquire")) return;
  proto::PerformanceMonitorBlock block;
  // Converted after the check for a HAL, as in release and write-config. Before IPU_INIT a bad
  // block is therefore reported as not initialized, while the value and enable commands look at
  // the block first.
  if (!ProtoToPmonBlock(cmd.pmon_acquire().block(), &block)) {
    return Fail(status, CommandStatusMessage::ERROR_INTERNAL,
                "ProcessPmonAcquire ProtoToPmonBlock failed." + CommandText(cmd));
  }
  const int ret = hal_->PerformanceMonitorAllocate(block);
  if (ret != 0) {
    return Fail(status, CommandStatusMessage::ERROR_FAILED,
                "ProcessPmonAcquire failed: " + base_logging::StrError(-ret) + CommandText(cmd));
  }
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

void CommandProcessor::ProcessPmonRelease(const CommandMessage& cmd,
                                          CommandStatusMessages* statuses) {
  CommandStatusMessage* status = AppendStatus(cmd, statuses);
  if (cmd.command_oneof_case() != CommandMessage::kPmonRelease) {
    return Fail(status, CommandStatusMessage::ERROR_INTERNAL,
                "ProcessPmonRelease missing pmon_release field" + CommandText(cmd));
  }
  absl::MutexLock lock(&hal_mutex_);
  if (!CheckInitialized(cmd, status, "ProcessPmonRelease")) return;
  proto::PerformanceMonitorBlock block;
  if (!ProtoToPmonBlock(cmd.pmon_release().block(), &block)) {
    return Fail(status, CommandStatusMessage::ERROR_INTERNAL,
                "ProcessPmonRelease ProtoToPmonBlock failed." + CommandText(cmd));
  }
  // Whether the block was acquired before is not tracked here; the HAL decides, and a refusal
  // becomes ERROR_FAILED.
  const int ret = hal_->PerformanceMonitorRelease(block);
  if (ret != 0) {
    return Fail(status, CommandStatusMessage::ERROR_FAILED,
                "ProcessPmonRelease failed: " + base_logging::StrError(-ret) + CommandText(cmd));
  }
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

namespace {

// A plain field-by-field copy: these are numbers, so the shift by one of the enumerations does not
// apply.
void ProtoToPmonOp(const CommandMessage::PmonOp& op, proto::PerformanceMonitorOp* result) {
  result->set_inv(op.inv());
  result->set_sel(op.sel());
  result->set_match(op.match());
  result->set_mask(op.mask());
}

}  // namespace

// Sets up one counter from an id, a mode and two operations, one for decrementing and one for
// incrementing. All parts of the body are checked for presence before the mutex is taken.
void CommandProcessor::ProcessPmonWriteConfig(const CommandMessage& cmd,
                                              CommandStatusMessages* statuses) {
  CommandStatusMessage* status = AppendStatus(cmd, statuses);
  auto fail_internal = [&](const char* message) {
    Fail(status, CommandStatusMessage::ERROR_INTERNAL, message + CommandText(cmd));
  };
  if (cmd.command_oneof_case() != CommandMessage::kPmonWriteConfig) {
    return fail_internal("ProcessPmonWriteConfig missing pmon_write_config field");
  }
  const CommandMessage::PmonWriteConfig& body = cmd.pmon_write_config();
  // A sub-message that was left out reads as all defaults. Without these checks a forgotten dec or
  // inc would be written to the hardware as an operation of zeros.
  if (!body.has_id()) return fail_internal("PmonWriteConfig missing id field");
  if (!body.has_dec()) return fail_internal("PmonWriteConfig missing dec field");
  if (!body.has_inc()) return fail_internal("PmonWriteConfig missing inc field");

  absl::MutexLock lock(&hal_mutex_);
  if (!CheckInitialized(cmd, status, "ProcessPmonWriteConfig")) return;
  proto::PerformanceMonitorBlock block;
  if (!ProtoToPmonBlock(body.id().block(), &block)) {
    return fail_internal("ProcessPmonWriteConfig ProtoToPmonBlock failed.");
  }
  proto::PerformanceMonitorMode mode;
  if (!ProtoToPmonMode(body.mode(), &mode)) {
    return fail_internal("ProcessPmonWriteConfig ProtoToPmonMode failed.");
  }
  // Only the counter's own fields: block, cores and channels are zero.
  proto::PerformanceMonitorConfig config;
  // The block fixed here is only a filler. The one the client asked for goes to the call below as
  // its first argument, next to the core and counter ids.
  config.set_block(proto::PERFORMANCE_MONITOR_BIF);
  config.set_core_mask(0);
  config.set_mode(mode);
  ProtoToPmonOp(body.dec(), config.mutable_dec());
  ProtoToPmonOp(body.inc(), config.mutable_inc());
  config.set_label(body.label());
  config.set_threshold(body.threshold());
  // The core and counter ids go through unchecked by this function; a value the HAL refuses with
  // an error code comes back as ERROR_FAILED.
  const int ret =
      hal_->PerformanceMonitorConfigWrite(block, body.id().core_id(), body.id().counter_id(), config);
  if (ret != 0) {
    return Fail(status, CommandStatusMessage::ERROR_FAILED,
                "ProcessPmonWriteConfig failed: " + base_logging::StrError(-ret));
  }
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

void CommandProcessor::ProcessPmonWriteVal(const CommandMessage& cmd,
                                           CommandStatusMessages* statuses) {
  CommandStatusMessage* status = AppendStatus(cmd, statuses);
  auto fail_internal = [&](const char* message) {
    Fail(status, CommandStatusMessage::ERROR_INTERNAL, message + CommandText(cmd));
  };
  // PMON_WRITE_VAL carries the body member pmon_write_val.
  if (cmd.command_oneof_case() != CommandMessage::kPmonWriteVal) {
    return fail_internal("ProcessPmonWriteVal missing pmon_write_val field");
  }
  const CommandMessage::PmonWriteVal& body = cmd.pmon_write_val();
  if (!body.has_id()) return fail_internal("ProcessPmonWriteVal missing id field");
  // Tested for presence because a missing value would read as zero and clear the counter, which a
  // client can still ask for by sending an empty value message.
  if (!body.has_value()) return fail_internal("ProcessPmonWriteVal missing value field");
  proto::PerformanceMonitorBlock block;
  if (!ProtoToPmonBlock(body.id().block(), &block)) {
    return fail_internal("ProcessPmonWriteVal ProtoToPmonBlock failed.");
  }
  // The count and the accumulator are written together with their overflow and underflow marks, so
  // a client can put back a complete value it read with PMON_READ_VAL.
  PerformanceMonitorValue value;
  value.count = body.value().count();
  value.accumulator = body.value().accumulator();
  value.count_overflow = body.value().count_overflow();
  value.accumulator_overflow = body.value().accumulator_overflow();
  value.accumulator_underflow = body.value().accumulator_underflow();

  absl::MutexLock lock(&hal_mutex_);
  if (!CheckInitialized(cmd, status, "ProcessPmonWriteVal")) return;
  const int ret =
      hal_->PerformanceMonitorValueWrite(block, body.id().core_id(), body.id().counter_id(), value);
  if (ret != 0) {
    return Fail(status, CommandStatusMessage::ERROR_FAILED,
                "ProcessPmonWriteVal failed: " + base_logging::StrError(-ret) + CommandText(cmd));
  }
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

void CommandProcessor::ProcessPmonReadVal(const CommandMessage& cmd,
                                          CommandStatusMessages* statuses) {
  CommandStatusMessage* status = AppendStatus(cmd, statuses);
  auto fail_internal = [&](const char* message) {
    Fail(status, CommandStatusMessage::ERROR_INTERNAL, message + CommandText(cmd));
  };
  // PMON_READ_VAL carries the body member pmon_read_val.
  if (cmd.command_oneof_case() != CommandMessage::kPmonReadVal) {
    return fail_internal("ProcessPmonReadVal missing read_val field");
  }
  const CommandMessage::PmonReadVal& body = cmd.pmon_read_val();
  // An id that was left out gets a message of its own here; otherwise it would surface as a block
  // that cannot be converted.
  if (!body.has_id()) return fail_internal("ProcessPmonReadVal missing id field");
  proto::PerformanceMonitorBlock block;
  if (!ProtoToPmonBlock(body.id().block(), &block)) {
    return fail_internal("ProcessPmonReadVal ProtoToPmonBlock failed.");
  }
  // Lives outside the locked block, so the result is copied into the status after the mutex is
  // free.
  PerformanceMonitorValue value;
  {
    absl::MutexLock lock(&hal_mutex_);
    if (!CheckInitialized(cmd, status, "ProcessPmonReadVal")) return;
    const int ret =
        hal_->PerformanceMonitorValueRead(block, body.id().core_id(), body.id().counter_id(), &value);
    if (ret != 0) {
      return Fail(status, CommandStatusMessage::ERROR_FAILED,
                  "ProcessPmonReadVal failed: " + base_logging::StrError(-ret) + CommandText(cmd));
    }
  }
  // Creating the body is left until the read has succeeded, so a failed command is answered with
  // its error alone.
  CommandMessage::PmonVal* result = status->mutable_pmon_read_val()->mutable_pmon_val();
  result->set_count(value.count);
  result->set_accumulator(value.accumulator);
  result->set_count_overflow(value.count_overflow);
  result->set_accumulator_overflow(value.accumulator_overflow);
  result->set_accumulator_underflow(value.accumulator_underflow);
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

// Switches a monitor on or off: the same command does both, depending on the enable field. The
// block is converted before the mutex is taken.
void CommandProcessor::ProcessPmonEnable(const CommandMessage& cmd,
                                         CommandStatusMessages* statuses) {
  CommandStatusMessage* status = AppendStatus(cmd, statuses);
  if (cmd.command_oneof_case() != CommandMessage::kPmonEnable) {
    return Fail(status, CommandStatusMessage::ERROR_INTERNAL,
                "ProcessPmonEnable missing pmon_enable field" + CommandText(cmd));
  }
  const CommandMessage::PmonEnable& body = cmd.pmon_enable();
  proto::PerformanceMonitorBlock block;
  if (!ProtoToPmonBlock(body.block(), &block)) {
    return Fail(status, CommandStatusMessage::ERROR_INTERNAL,
                "ProcessPmonEnable ProtoToPmonBlock failed." + CommandText(cmd));
  }
  absl::MutexLock lock(&hal_mutex_);
  if (!CheckInitialized(cmd, status, "ProcessPmonEnable")) return;
  // The two channel ids and the read pointer are passed on in both cases, also when the monitor is
  // being switched off.
  const int ret = hal_->PerformanceMonitorEnable(block, body.core_id(), body.enable(),
                                                 body.channel_id_0(), body.channel_id_1(),
                                                 body.rd_pointer());
  if (ret != 0) {
    return Fail(status, CommandStatusMessage::ERROR_FAILED,
                "ProcessPmonEnable failed: " + base_logging::StrError(-ret) + CommandText(cmd));
  }
  status->set_error(CommandStatusMessage::ERROR_NONE);
}

// ---------------------------------------------------------------------------------------------
// The run loop.

void CommandProcessor::OpenPort() {
  int64_t pause_ms = open_backoff_first_ms_;
  for (;;) {
    // The second argument is the time to wait, which the client fills with its remaining
    // milliseconds. With 0 here, the pauses are left to this loop.
    const int ret = comm_->Open(port_, 0);
    if (ret == 0) return;
    // The other side may not be up yet, or the port may still be held: wait and try again.
    LOG(ERROR) << "Oskelcomm Open with channel_id: " << port_ << " failed: " << base_logging::StrError(-ret)
               << "; retrying in " << pause_ms << " ms";
    absl::SleepFor(absl::Milliseconds(pause_ms));
    pause_ms = std::min(pause_ms * 2, open_backoff_max_ms_);
  }
}

// Serves connections one after another, one per round. The comparison includes the limit, so
// max_iterations of 0 serves one connection and 2 serves three. The handler is registered once,
// before the first port is opened, and stays for all rounds.
void CommandProcessor::Run(uint32_t max_iterations) {
  comm_->RegisterHandler(kChannel, this);
  // With all bits set the counter can never exceed the limit: the loop does not end.
  for (uint32_t iteration = 0; iteration <= max_iterations; ++iteration) {
    OpenPort();
    const int ret = comm_->StartReceiving();
    // A port that will not open is tried again, but a link that is open and cannot receive stops
    // the program.
    CHECK(ret == 0) << "Oskelcomm StartReceiving Failed: " << base_logging::StrError(-ret);
    // Blocks for the whole connection. After it returns no OnReceive can be running, which
    // StopQueues relies on when it resets the queues.
    comm_->JoinReceiving();
    comm_->Close();
    // The workers must be gone before the HAL is released, or a queued command could still be
    // using it. A flush they run from here on meets a closed link; a failed send is logged and its
    // statuses dropped.
    StopQueues();
    // The next client has to send IPU_INIT again. Buffers and the hardware configuration stay, so
    // handles from an earlier connection remain valid until they are freed.
    ReleaseHal();
  }
}

}  // namespace ipu
