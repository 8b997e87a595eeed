/*
 * Builds each command as a shared CommandState: a factory sets the type, fills the matching
 * message body from the host arguments and, where the caller expects data back, installs a
 * completion that copies the status body into the caller's memory. The resulting handle passes
 * that state to the issuer on Submit, and the issuer fills in the command id, the error and,
 * through RunWithOutputs, the outputs. One mutex in the state decides between a delivery and a
 * caller that gives up, so an output is either stored before the detaching or not at all. The
 * order for a caller is create, Submit, Flush, Wait, GetStatus; a CTRL_FLUSH_STATUSES has to
 * follow the command in the queue before its status comes back, which SyncQueue arranges.
 */
#include "ipu/command/queue/command_queue_impl.h"

#include <cstring>
#include <limits>
#include <utility>

#include "base/logging.h"

namespace ipu {

using Status = CommandStatusMessage;

// ---------------------------------------------------------------------------------------------
// CommandState

bool CommandState::RunWithOutputs(absl::FunctionRef<void()> deliver) {
  // The lock stays held while `deliver` runs, which is what makes DetachOutputs wait for a
  // delivery in progress. absl::Mutex is not reentrant, so `deliver` must not call back into
  // DetachOutputs, outputs_dropped or outputs_detached of the same state, nor destroy its handle
  // or ask it for GetStatus: each would deadlock.
  absl::MutexLock lock(&outputs_mutex_);
  if (outputs_detached_) {
    // Only a command that had something to store counts as dropped. A late status for a plain
    // command, such as STP_START, loses nothing, so its real error stays visible through
    // GetStatus.
    if (had_outputs_) outputs_dropped_ = true;
    return false;
  }
  deliver();
  return true;
}

void CommandState::DetachOutputs() {
  absl::MutexLock lock(&outputs_mutex_);
  // Must stay ahead of the lines below: both the handle's Wait and its destructor may detach, and
  // a second pass would see the cleared members and reset had_outputs_ to false, hiding a later
  // drop from GetStatus.
  if (outputs_detached_) return;
  outputs_detached_ = true;
  // Taken before the two members are cleared, since afterwards nothing tells whether the command
  // had outputs. A completion covers the outputs carried in the status body, the read destination
  // those of a BUFFER_READ.
  had_outputs_ = completion != nullptr || read_destination != nullptr;
  completion = nullptr;
  read_destination = nullptr;
}

// Takes the lock because the flag is set by the delivering side, possibly on another thread than
// the one that asks.
bool CommandState::outputs_dropped() {
  absl::MutexLock lock(&outputs_mutex_);
  return outputs_dropped_;
}

// Once true the answer is final, because nothing sets the flag back. A false answer may be out of
// date as soon as the lock is released, so code that wants to write outputs must go through
// RunWithOutputs instead of testing this first.
bool CommandState::outputs_detached() {
  absl::MutexLock lock(&outputs_mutex_);
  return outputs_detached_;
}

// ---------------------------------------------------------------------------------------------
// CommandImpl

CommandImpl::CommandImpl(CommandQueueImpl* queue, CommandIssuerInterface* issuer,
                         std::shared_ptr<CommandState> state)
    : queue_(queue), issuer_(issuer), state_(std::move(state)) {}

// Uses only the state and the issuer, not the queue pointer. It can block for as long as a
// delivery that is already running takes.
CommandImpl::~CommandImpl() {
  // Nobody can ask for the outputs any more; a status that comes later must not write them.
  state_->DetachOutputs();
  // Comes after the detaching, because the issuer may still hold the state and receive its status
  // later. The handle's own reference keeps the state alive until this destructor is done,
  // whatever the issuer does with its own.
  issuer_->Release(state_);
}

// Stored without a lock, so it belongs before Submit: from then on the issuer shares the state and
// may read the callback at any moment.
void CommandImpl::SetStatusCallback(StatusFunction callback) {
  state_->status_callback = std::move(callback);
}

// Puts the command in the queue's pending batch; a Flush is still needed to send it. The issuer
// writes the cmd_id into the shared state here, and Wait reads it from there, so a Wait before
// Submit would have no valid id to ask for.
bool CommandImpl::Submit() { return issuer_->Submit(queue_->queue_id(), state_); }

bool CommandImpl::Wait(absl::Duration timeout) {
  // True means only that the status has been delivered, not that the command succeeded; GetStatus
  // tells that. The outputs stay attached in this case, since the delivery is already over.
  if (issuer_->Wait(queue_->queue_id(), state_->command.cmd_id(), timeout)) return true;
  // The caller stops waiting and may release its outputs: detach them before the issuer can
  // deliver. A delivery already in progress finishes first.
  state_->DetachOutputs();
  // The detaching is permanent. A second Wait on the same command may still return true once the
  // status comes, but the outputs were not stored by that late delivery.
  return false;
}

int CommandImpl::GetStatus() {
  // Has to be tested before the error. Example: a BUFFER_ALLOC times out in Wait, then its status
  // arrives with ERROR_NONE; the error alone would give 0 although the handle was not written, so
  // the dropped flag turns the answer into 4.
  if (state_->outputs_dropped()) return 4;
  // A size mismatch in a RAM read is recorded as ERROR_INVALID and gives 1. ERROR_INTERNAL from
  // MissingBody, and the initial ERROR_UNKNOWN of a command whose status has not arrived, both end
  // in the default, 4.
  switch (state_->error.load()) {
    case Status::ERROR_NONE:
      return 0;
    case Status::ERROR_INVALID:
      return 1;
    case Status::ERROR_FAILED:
      return 2;
    case Status::ERROR_TIMEOUT:
      return 3;
    default:
      return 4;
  }
}

// The pointer is borrowed: handles do not keep their queue alive, so Submit, Wait and the use of
// this result need the queue to exist still.
CommandQueueInterface* CommandImpl::GetQueue() { return queue_; }

// ---------------------------------------------------------------------------------------------
// Creation and the finishing operations

std::unique_ptr<CommandQueueInterface> CreateCommandQueue(CommandIssuerInterface* issuer) {
  // Checked here because the queue and its commands use the pointer later without a test.
  CHECK(issuer != nullptr);
  uint32_t queue_id = 0;
  if (!issuer->AllocateQueue(&queue_id)) {
    LOG(ERROR) << "CommandQueueImpl AllocateQueue failed.";
    return nullptr;
  }
  // From here on the queue object owns the id and gives it back in its destructor. On the failure
  // path above there is no id to return.
  return std::make_unique<CommandQueueImpl>(issuer, queue_id);
}

// Works as a barrier: statuses of commands submitted earlier to this queue come back with the
// execution of this flush. The result speaks for the flush only, so a true here says nothing about
// the success of those earlier commands; ask each one's GetStatus.
bool SyncQueue(CommandQueueInterface* queue, absl::Duration timeout) {
  CommandPtr flush = queue->CreateCtrlFlushStatuses();
  flush->Submit();
  // Without this the flush command would stay in the pending batch and the Wait below would run
  // into its time-out. When nothing could be sent, the function returns at once instead of waiting
  // for a status that cannot be expected.
  if (!queue->Flush()) return false;
  return flush->Wait(timeout);
}

// The command goes in ahead of the CTRL_FLUSH_STATUSES that SyncQueue adds, so that flush covers
// it. Other commands still pending in the queue are sent along with it.
bool SubmitAndWait(CommandInterface* command, absl::Duration timeout) {
  command->Submit();
  if (!SyncQueue(command->GetQueue(), timeout)) {
    // The caller gives up on the command too: a zero wait detaches its outputs unless its status
    // has arrived already.
    command->Wait(absl::ZeroDuration());
    // False even when the zero wait found the status: the sync as a whole failed. The outputs may
    // then be filled, and GetStatus can still be asked for the command's own result.
    return false;
  }
  // The sync has succeeded, so the command's status has come back and its error is final. A plain
  // read is enough, with no further wait on the command.
  return command->GetStatus() == 0;
}

// No CTRL_FLUSH_STATUSES is added, so the status comes only after a later one, for instance from
// SyncQueue. Until then GetStatus returns 4, and the handle has to be kept if the outputs are
// wanted, because destroying it detaches them.
bool SubmitAndFlush(CommandInterface* command) {
  command->Submit();
  return command->GetQueue()->Flush();
}

// ---------------------------------------------------------------------------------------------
// Enumerations: host values travel as value + 1, so that 0 means not set.

namespace {

// The cast relies on both enumerations listing their values in the same order. Host value 0
// travels as 1 and 4 as 5; a 5 ends the program, so a new host block needs both a wire value and a
// wider range here.
CommandMessage::PmonBlock ToPmonBlock(proto::PerformanceMonitorBlock block) {
  const int value = static_cast<int>(block);
  if (value < 0 || value > 4) LOG(FATAL) << "Unimplemented code ";
  return static_cast<CommandMessage::PmonBlock>(value + 1);
}

// Same shift for the seven modes: 0 becomes 1 and 6 becomes 7. The bounds test guards the cast,
// which by itself would accept a number with no name on the wire.
CommandMessage::PmonMode ToPmonMode(proto::PerformanceMonitorMode mode) {
  const int value = static_cast<int>(mode);
  if (value < 0 || value > 6) LOG(FATAL) << "Unimplemented code ";
  return static_cast<CommandMessage::PmonMode>(value + 1);
}

// Used for both ends of a DMA channel. The four host terminals 0 to 3 travel as 1 to 4.
CommandMessage::DmaSetup::Terminal ToTerminal(ulx_hal::DmaChannelTerminal terminal) {
  const int value = static_cast<int>(terminal);
  if (value < 0 || value > 3) LOG(FATAL) << "Unreachable code ";
  return static_cast<CommandMessage::DmaSetup::Terminal>(value + 1);
}

// Layout and RGBA packing: values 0 to 2; encoding: 0 to 4.
int ValuePlusOne(int value, int max) {
  // `max` is inclusive: with max 2, a value of 2 gives 3 and a value of 3 ends the program. It
  // works on plain integers so that several enumerations can share it; the caller casts the result
  // to the wire type.
  if (value < 0 || value > max) LOG(FATAL) << "Unreachable code ";
  return value + 1;
}

// Mapped name by name instead of by adding one, so it does not depend on the numeric values of
// either enumeration. A swizzle other than these two ends the program, and since LOG(FATAL) does
// not return, the default needs no return value.
CommandMessage::DmaSetup::BufferDesc::Swizzle ToSwizzle(BufferSwizzle swizzle) {
  switch (swizzle) {
    case BUFFER_SWIZZLE_DISABLED:
      return CommandMessage::DmaSetup::BufferDesc::SWIZZLE_DISABLED;
    case BUFFER_SWIZZLE_BIG_ENDIAN:
      return CommandMessage::DmaSetup::BufferDesc::SWIZZLE_BIG_ENDIAN;
    default:
      LOG(FATAL) << "Unreachable code ";
  }
}

// Padding methods 0 to 4 travel as 1 to 5, under the same rule of matching order as the other
// shifted enumerations.
CommandMessage::LbSetup::Padding::Method ToPaddingMethod(PaddingMode mode) {
  const int value = static_cast<int>(mode);
  if (value < 0 || value > 4) LOG(FATAL) << "Unimplemented code ";
  return static_cast<CommandMessage::LbSetup::Padding::Method>(value + 1);
}

// Named cases again, so renumbering either side does no harm; an added host mode needs its own
// case or it ends the program.
CommandMessage::LbSetup::AddressMode ToAddressMode(LinebufferAddrMode mode) {
  switch (mode) {
    case LinebufferAddrMode::kAbstract:
      return CommandMessage::LbSetup::ADDRESS_MODE_ABSTRACT;
    case LinebufferAddrMode::kPhysical:
      return CommandMessage::LbSetup::ADDRESS_MODE_PHYSICAL;
    default:
      LOG(FATAL) << "Unimplemented code ";
  }
}

// Shared by the commands that address a single counter: write config, read value and write value.
// Only the block is shifted by one and range-checked; core and counter ids travel as given, so 0
// is sent as 0.
void FillPmonId(proto::PerformanceMonitorBlock block, int32_t core_id, int32_t counter_id,
                CommandMessage::PmonId* id) {
  id->set_block(ToPmonBlock(block));
  id->set_core_id(core_id);
  id->set_counter_id(counter_id);
}

// CreatePmonWriteConfig uses this once for the `dec` and once for the `inc` operation. The fields
// go over unchanged.
void FillPmonOp(const proto::PerformanceMonitorOp& op, CommandMessage::PmonOp* out) {
  out->set_inv(op.inv());
  out->set_sel(op.sel());
  out->set_match(op.match());
  out->set_mask(op.mask());
}

// Records a status without the expected body.
bool MissingBody(CommandState* state, const char* text) {
  // Returns false so that a completion can end with it directly; the completions are lambdas
  // without a declared return type, so every return in them has to be a bool. Called before any
  // output is written, it leaves the caller's memory as it was.
  LOG(ERROR) << text;
  state->error = Status::ERROR_INTERNAL;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CommandQueueImpl

CommandQueueImpl::CommandQueueImpl(CommandIssuerInterface* issuer, uint32_t queue_id)
    : issuer_(issuer), queue_id_(queue_id) {}

// Only the id is given back here; commands still waiting in the batch are not flushed. Since the
// id may be reused, handles of this queue should not be submitted or waited on any more.
CommandQueueImpl::~CommandQueueImpl() { issuer_->ReleaseQueue(queue_id_); }

bool CommandQueueImpl::Flush() { return issuer_->Flush(queue_id_); }

// Creates the state with its type and no body. The factory must then fill the body that belongs to
// that type, as nothing here ties the two together.
std::shared_ptr<CommandState> CommandQueueImpl::NewState(CommandMessage::Type type) {
  auto state = std::make_shared<CommandState>();
  state->command.set_type(type);
  return state;
}

// The handle takes over the factory's reference, and the issuer adds its own on Submit. An
// unsubmitted command therefore costs nothing beyond its state and goes away with the handle.
CommandPtr CommandQueueImpl::MakeCommand(std::shared_ptr<CommandState> state) {
  return std::make_unique<CommandImpl>(this, issuer_, std::move(state));
}

// Consists of its type alone, with no body and no completion, so detaching it after a failed Wait
// loses nothing.
CommandPtr CommandQueueImpl::CreateCtrlFlushStatuses() {
  return MakeCommand(NewState(CommandMessage::CTRL_FLUSH_STATUSES));
}

// The path is copied into the message, so the caller's string may go away as soon as this returns.
CommandPtr CommandQueueImpl::CreateIpuInit(const std::string& cfg_or_dev_path) {
  auto state = NewState(CommandMessage::IPU_INIT);
  state->command.mutable_ipu_init()->set_cfg_or_dev_path(cfg_or_dev_path);
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateIpuCleanup() {
  return MakeCommand(NewState(CommandMessage::IPU_CLEANUP));
}

// `hardware_config` is written when the status is delivered, not here, and must not be null.
CommandPtr CommandQueueImpl::CreateIpuGetHwConfig(proto::HardwareConfig* hardware_config) {
  auto state = NewState(CommandMessage::IPU_GET_HW_CONFIG);
  // The completion gets a plain pointer, not the shared_ptr: the state owns the completion, and a
  // completion that owned the state in turn would keep both alive for good. The plain pointer is
  // valid whenever the completion runs, because the completion lives inside that same state.
  CommandState* raw = state.get();
  state->completion = [raw, hardware_config](const Status& status) {
    if (!status.has_ipu_get_hw_config()) {
      return MissingBody(raw, "IpuGetHwConfig status missing ipu_get_hw_config field");
    }
    // CopyFrom clears the target first, so nothing from an earlier configuration survives in it.
    hardware_config->CopyFrom(status.ipu_get_hw_config());
    return true;
  };
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateIpuReset() {
  return MakeCommand(NewState(CommandMessage::IPU_RESET));
}

// `timeout_ns` travels in the message as part of the request and is independent of the time-out
// given to Wait. The caller picks both, and a Wait shorter than this one can give up while the
// request is still pending.
CommandPtr CommandQueueImpl::CreateIpuAcquireResources(uint64_t stp_id_mask, uint64_t lbp_id_mask,
                                                       uint64_t dma_chan_id_mask,
                                                       uint64_t irq_id_mask, uint64_t timeout_ns) {
  auto state = NewState(CommandMessage::IPU_ACQUIRE_RESOURCES);
  auto* body = state->command.mutable_ipu_acquire_resources();
  body->set_stp_id_mask(stp_id_mask);
  body->set_lbp_id_mask(lbp_id_mask);
  body->set_dma_chan_id_mask(dma_chan_id_mask);
  body->set_irq_id_mask(irq_id_mask);
  body->set_timeout_ns(timeout_ns);
  return MakeCommand(std::move(state));
}

// `handle` is filled only when the status is delivered. The other buffer factories take the handle
// by value, so they can be called with it only after a successful wait for this command; a buffer
// cannot be allocated and used in the same unsynced batch.
CommandPtr CommandQueueImpl::CreateBufferAlloc(uint64_t size, uint64_t alignment, int32_t* handle) {
  auto state = NewState(CommandMessage::BUFFER_ALLOC);
  auto* body = state->command.mutable_buf_alloc();
  body->set_size(static_cast<uint32_t>(size));
  body->set_align(static_cast<uint32_t>(alignment));
  CommandState* raw = state.get();
  state->completion = [raw, handle](const Status& status) {
    if (!status.has_buf_alloc())
      return MissingBody(raw, "BufferAlloc status missing buf_alloc field");
    *handle = status.buf_alloc().handle();
    return true;
  };
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateBufferFree(int32_t handle) {
  auto state = NewState(CommandMessage::BUFFER_FREE);
  state->command.mutable_buf_free()->set_handle(handle);
  return MakeCommand(std::move(state));
}

// Has no completion: the bytes do not come through the status body here, but are put by the issuer
// at read_destination, inside RunWithOutputs. Detaching clears that pointer, which is how a read
// that was given up is kept away from the caller's memory.
CommandPtr CommandQueueImpl::CreateBufferRead(int32_t handle, uint64_t offset, void* destination,
                                              uint64_t size) {
  auto state = NewState(CommandMessage::BUFFER_READ);
  auto* body = state->command.mutable_buf_read();
  body->set_handle(handle);
  body->set_size(size);
  body->set_offset(static_cast<int32_t>(offset));
  state->read_destination = destination;
  state->read_size = size;
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateBufferWrite(int32_t handle, uint64_t offset, const void* source,
                                               uint64_t size) {
  auto state = NewState(CommandMessage::BUFFER_WRITE);
  auto* body = state->command.mutable_buf_write();
  body->set_handle(handle);
  body->set_size(size);
  body->set_offset(static_cast<int32_t>(offset));
  // Only the pointer is kept, and DetachOutputs does not clear it. The source bytes must stay
  // valid and unchanged until the issuer has no more use for them, unlike the RAM writes below,
  // which copy their data at creation.
  state->write_source = source;
  state->write_size = size;
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateDmaAcquire(int32_t chan_id) {
  auto state = NewState(CommandMessage::DMA_ACQUIRE);
  state->command.mutable_dma_acquire()->set_chan_id(chan_id);
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateDmaRelease(int32_t chan_id) {
  auto state = NewState(CommandMessage::DMA_RELEASE);
  state->command.mutable_dma_release()->set_chan_id(chan_id);
  return MakeCommand(std::move(state));
}

// Ties a channel to an interrupt by their ids; the binding happens when the command executes, so
// it has to be submitted ahead of the commands that rely on it.
CommandPtr CommandQueueImpl::CreateDmaBindIrq(int32_t chan_id, int32_t irq_id) {
  auto state = NewState(CommandMessage::DMA_BIND_IRQ);
  auto* body = state->command.mutable_dma_bind_irq();
  body->set_chan_id(chan_id);
  body->set_irq_id(irq_id);
  return MakeCommand(std::move(state));
}

// LOG(FATAL) does not return, which is why there is no return value.
CommandPtr CommandQueueImpl::UnnamedFactory0() { LOG(FATAL) << "Unimplemented code "; }

// Copies the whole channel configuration into the message field by field, so `config` may be
// changed or released after the call. A field added to DmaChannelConfig or BufferDescription does
// not reach the far side until it is also copied here.
CommandPtr CommandQueueImpl::CreateDmaSetup(int32_t chan_id,
                                            const ulx_hal::DmaChannelConfig& config,
                                            bool auto_start, bool notify_on_done) {
  auto state = NewState(CommandMessage::DMA_SETUP);
  auto* body = state->command.mutable_dma_setup();
  body->set_chan_id(chan_id);
  // An out-of-range terminal ends the program here, at creation, instead of coming back as a
  // failed status.
  body->set_src_terminal(ToTerminal(config.source_terminal));
  body->set_dst_terminal(ToTerminal(config.destination_terminal));

  const LinebufferAddress& address = config.lb_address;
  auto* lb_addr = body->mutable_lb_addr();
  lb_addr->set_base_pool(address.pool_id);
  lb_addr->set_lb_id(address.lb_id);
  lb_addr->set_ptr_id(address.ptr_id);
  lb_addr->set_slice_id_width(address.slice_id_width);
  lb_addr->set_slice_id_lsb(address.slice_id_lsb);
  lb_addr->set_x_abstract_min(static_cast<int32_t>(address.x_abstract_min));
  lb_addr->set_x_abstract_max(static_cast<int32_t>(address.x_abstract_max));

  using BufferDesc = CommandMessage::DmaSetup::BufferDesc;
  const BufferDescription& buffer = config.buffer_description;
  auto* desc = body->mutable_buf_desc();
  desc->set_width(buffer.width_);
  desc->set_height(buffer.height_);
  desc->set_planes(buffer.planes_);
  desc->set_components_per_plane(buffer.components_per_plane_);
  // A layout of 0 is sent as 1, which the receiver can tell from a field that was not set. RGBA
  // packing follows the same bounds, while encoding allows values up to 4 and so travels as 1 to
  // 5.
  desc->set_layout(static_cast<BufferDesc::Layout>(ValuePlusOne(buffer.layout_, 2)));
  desc->set_is_raw_packing(buffer.is_raw_packing_);
  desc->set_rgba_packing(
      static_cast<BufferDesc::RgbaPacking>(ValuePlusOne(buffer.rgba_packing_, 2)));
  desc->set_encoding(static_cast<BufferDesc::Encoding>(ValuePlusOne(buffer.encoding_, 4)));
  desc->set_base_address(buffer.base_address_);
  desc->set_bits_per_component(buffer.bits_per_component_);
  desc->set_pixelgroup_size_in_pixels(buffer.pixelgroup_size_in_pixels_);
  desc->set_pixelgroup_stride_in_bits(buffer.pixelgroup_stride_in_bits_);
  desc->set_row_stride_in_bytes(buffer.row_stride_in_bytes_);
  desc->set_plane_stride_in_bytes(buffer.plane_stride_in_bytes_);
  desc->set_swizzle(ToSwizzle(buffer.swizzle_));
  desc->set_manually_configured(buffer.manually_configured);
  // The far side finds the memory through share_fd; the description's memory space is not sent.
  ValuePlusOne(buffer.memory_space_, 2);
  // The ValuePlusOne call just above matters only for its check: a memory space outside 0 to 2
  // ends the program although its result is discarded.
  desc->set_memory_space(BufferDesc::MEMORY_SPACE_NONE);
  desc->set_shareable(buffer.shareable_);
  desc->set_share_fd(buffer.share_fd_);
  desc->set_share_offset_bytes(buffer.share_offset_bytes_);
  // These three allocation fields are the same for every DMA_SETUP; nothing from the configuration
  // or the arguments reaches them.
  desc->set_alloc_host_dram(false);
  desc->set_alloc_alignment(8);
  desc->set_alloc_address_base(4096);

  body->mutable_lb_offset()->set_x(config.lb_offset.x);
  body->mutable_lb_offset()->set_y(config.lb_offset.y);
  body->mutable_image_offset()->set_x(config.image_offset.x);
  body->mutable_image_offset()->set_y(config.image_offset.y);
  body->mutable_sheet_size()->set_x(config.sheet_size.x);
  body->mutable_sheet_size()->set_y(config.sheet_size.y);
  body->set_stripe_height(config.stripe_height);
  body->set_gather_mode(config.gather_mode);
  body->set_length_in_bytes(config.length_in_bytes);
  body->set_noc_outstanding(config.noc_outstanding);
  body->set_retry_interval(config.retry_interval);
  body->set_noc_terminal_index(config.noc_terminal_index);
  // The last two flags come from the call's arguments, not from the configuration, so one
  // DmaChannelConfig can serve for setups that differ only in them.
  body->set_auto_start(auto_start);
  body->set_notify_on_done(notify_on_done);
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateDmaStart(int32_t chan_id) {
  auto state = NewState(CommandMessage::DMA_START);
  state->command.mutable_dma_start()->set_chan_id(chan_id);
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateIrqAcquire(int32_t irq_id) {
  auto state = NewState(CommandMessage::IRQ_ACQUIRE);
  state->command.mutable_irq_acquire()->set_irq_id(irq_id);
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateIrqRelease(int32_t irq_id) {
  auto state = NewState(CommandMessage::IRQ_RELEASE);
  state->command.mutable_irq_release()->set_irq_id(irq_id);
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateIrqAck(uint64_t irq_id_mask) {
  auto state = NewState(CommandMessage::IRQ_ACK);
  // The wire field is signed, and the cast keeps the bit pattern: a mask with only bit 63 set is
  // sent as the smallest int64_t, and casting back to uint64_t restores it.
  state->command.mutable_irq_ack()->set_irq_id_mask(static_cast<int64_t>(irq_id_mask));
  return MakeCommand(std::move(state));
}

// Two time-outs are at work: the one inside `wait_interrupts` is sent along for the interrupt wait
// itself, while the one given to the handle's Wait limits how long the host waits for the status.
CommandPtr CommandQueueImpl::CreateIrqWait(const ulx_hal::WaitInterrupts& wait_interrupts,
                                           ulx_hal::TriggeredInterrupts* triggered_interrupts) {
  auto state = NewState(CommandMessage::IRQ_WAIT);
  auto* body = state->command.mutable_irq_wait();
  const absl::Duration timeout = wait_interrupts.timeout();
  // An infinite wait has no nanosecond count, so the largest int64_t stands for it on the wire. A
  // finite time-out is converted directly: 5 ms becomes 5000000.
  body->set_timeout_ns(timeout == absl::InfiniteDuration() ? std::numeric_limits<int64_t>::max()
                                                           : absl::ToInt64Nanoseconds(timeout));
  for (const ulx_hal::WaitInterrupts::Entry& entry : wait_interrupts.interrupts()) {
    auto* irq = body->add_irqs();
    irq->set_irq_id(entry.interrupt_id);
    // The count itself is not sent, only whether it is above zero: counts of 1 and 3 both travel
    // as required, a count of 0 as not required.
    irq->set_required(entry.count > 0);
    irq->set_priority(entry.priority);
  }
  // Without a completion a status lacking the irq_wait body is not turned into ERROR_INTERNAL, and
  // the command has no outputs to drop, so after a failed Wait a late status still shows its own
  // error.
  if (triggered_interrupts != nullptr) {
    CommandState* raw = state.get();
    state->completion = [raw, triggered_interrupts](const Status& status) {
      if (!status.has_irq_wait()) return MissingBody(raw, "IrqWait status missing irq_wait field");
      // Interrupts are added to whatever the caller's object already holds; it is not cleared
      // first. An empty list adds nothing and still counts as a good status.
      for (const Status::IrqWait::Irq& irq : status.irq_wait().irqs()) {
        triggered_interrupts->AddInterrupt(irq.irq_id(), irq.timestamp(), irq.error(),
                                           static_cast<uint16_t>(irq.data()));
      }
      return true;
    };
  }
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateLbpAcquire(int32_t lbp_id) {
  auto state = NewState(CommandMessage::LBP_ACQUIRE);
  state->command.mutable_lbp_acquire()->set_lbp_id(lbp_id);
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateLbpRelease(int32_t lbp_id) {
  auto state = NewState(CommandMessage::LBP_RELEASE);
  state->command.mutable_lbp_release()->set_lbp_id(lbp_id);
  return MakeCommand(std::move(state));
}

// Like the DMA setup, a full copy of the configuration: `config` is not needed after the call, and
// a new field of LinebufferConfig has to be copied here to take effect.
CommandPtr CommandQueueImpl::CreateLbSetup(int32_t lbp_id, int32_t lb_id,
                                           const LinebufferConfig& config) {
  auto state = NewState(CommandMessage::LB_SETUP);
  auto* body = state->command.mutable_lb_setup();
  body->set_lbp_id(lbp_id);
  body->set_lb_id(lb_id);
  body->set_image_width(config.image_width);
  body->set_image_height(config.image_height);
  body->set_num_components(config.num_components);
  body->mutable_image_offset()->set_x(config.image_offset.x);
  body->mutable_image_offset()->set_y(config.image_offset.y);
  body->mutable_image_offset()->set_z(config.image_offset.z);
  body->set_num_consumers(config.num_consumers);
  body->set_fb_rows(config.fb_rows);
  body->set_num_reuse_rows(config.num_reuse_rows);
  body->set_fb_base_addr(config.fb_base_addr);
  body->set_sb_enable(config.sb_enable);
  body->set_sb_rows(config.sb_rows);
  body->set_sb_cols(config.sb_cols);
  body->set_fb_offset(config.fb_offset);
  body->set_sb_base_addr(config.sb_base_addr);
  auto* padding = body->mutable_padding();
  // The padding method and, further down, the address mode are the converted enumerations in this
  // message; an unknown value of either ends the program before a command exists.
  padding->set_method(ToPaddingMethod(config.padding.method));
  padding->set_value_or_period(config.padding.value_or_period);
  auto* region = padding->mutable_region();
  region->set_left(config.padding.padding_region.left);
  region->set_right(config.padding.padding_region.right);
  region->set_top(config.padding.padding_region.top);
  region->set_bottom(config.padding.padding_region.bottom);
  body->set_enable_chaining(config.enable_chaining);
  body->set_addr_mode(ToAddressMode(config.addr_mode));
  return MakeCommand(std::move(state));
}

// As in the other acquire and release factories, nothing is acquired by this call and the id's
// range is not checked here. The outcome is known only from GetStatus once the status has come
// back.
CommandPtr CommandQueueImpl::CreateStpAcquire(int32_t stp_id) {
  auto state = NewState(CommandMessage::STP_ACQUIRE);
  state->command.mutable_stp_acquire()->set_stp_id(stp_id);
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateStpRelease(int32_t stp_id) {
  auto state = NewState(CommandMessage::STP_RELEASE);
  state->command.mutable_stp_release()->set_stp_id(stp_id);
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateStpBindIrq(int32_t stp_id, int32_t irq_id) {
  auto state = NewState(CommandMessage::STP_BIND_IRQ);
  auto* body = state->command.mutable_stp_bind_irq();
  body->set_stp_id(stp_id);
  body->set_irq_id(irq_id);
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateStpUnbindIrq(int32_t stp_id) {
  auto state = NewState(CommandMessage::STP_UNBIND_IRQ);
  state->command.mutable_stp_unbind_irq()->set_stp_id(stp_id);
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateStpStart(int32_t stp_id) {
  auto state = NewState(CommandMessage::STP_START);
  state->command.mutable_stp_start()->set_stp_id(stp_id);
  return MakeCommand(std::move(state));
}

// `processor_state` is a snapshot from the time the command executed, and it is written at
// delivery, so it must outlive the wait. The parameter is named apart from `state`, which is the
// command's own record here.
CommandPtr CommandQueueImpl::CreateStpGetState(int32_t stp_id, ProcessorState* processor_state) {
  auto state = NewState(CommandMessage::STP_GET_STATE);
  state->command.mutable_stp_get_state()->set_stp_id(stp_id);
  CommandState* raw = state.get();
  state->completion = [raw, processor_state](const Status& status) {
    if (!status.has_stp_get_state()) {
      return MissingBody(raw, "StpGetState status missing stp_get_state field");
    }
    // Runs only after the body check above, so the three fields are stored together or not at all.
    processor_state->enabled = status.stp_get_state().enabled();
    processor_state->stalled = status.stp_get_state().stalled();
    processor_state->pc = status.stp_get_state().pc();
    return true;
  };
  return MakeCommand(std::move(state));
}

// Gives both masks from one status, where CreateStpGetState asks about a single processor. Neither
// pointer may be null, since the completion writes through both.
CommandPtr CommandQueueImpl::CreateStpGetAllState(uint64_t* enabled_mask, uint64_t* stalled_mask) {
  auto state = NewState(CommandMessage::STP_GET_ALL_STATE);
  CommandState* raw = state.get();
  state->completion = [raw, enabled_mask, stalled_mask](const Status& status) {
    if (!status.has_stp_get_all_state()) {
      return MissingBody(raw, "StpGetAllState status missing stp_get_all_state field");
    }
    *enabled_mask = status.stp_get_all_state().enabled_mask();
    *stalled_mask = status.stp_get_all_state().stalled_mask();
    return true;
  };
  return MakeCommand(std::move(state));
}

// The name is copied into the message, so the string need not live on after the call.
CommandPtr CommandQueueImpl::CreateStpSetProgramName(int32_t stp_id,
                                                     const std::string& program_name) {
  auto state = NewState(CommandMessage::STP_SET_PROGRAM_NAME);
  auto* body = state->command.mutable_stp_set_program_name();
  body->set_stp_id(stp_id);
  body->set_program_name(program_name);
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateStpReset(int32_t stp_id) {
  auto state = NewState(CommandMessage::STP_RESET);
  state->command.mutable_stp_reset()->set_stp_id(stp_id);
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateStpResetAll() {
  return MakeCommand(NewState(CommandMessage::STP_RESET_ALL));
}

CommandPtr CommandQueueImpl::CreateStpResumeOrStart(int32_t stp_id) {
  auto state = NewState(CommandMessage::STP_RESUME_OR_START);
  state->command.mutable_stp_resume_or_start()->set_stp_id(stp_id);
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateStpWaitAll() {
  return MakeCommand(NewState(CommandMessage::STP_WAIT_ALL));
}

// Common part of the three STP memory writes. They share the stp_write_ram body, and the type
// alone tells which memory is meant, so a caller must pass one of the STP_WRITE types.
CommandPtr CommandQueueImpl::CreateStpWriteRam(int32_t stp_id, int32_t offset, const void* data,
                                               uint64_t size, CommandMessage::Type type) {
  auto state = NewState(type);
  auto* body = state->command.mutable_stp_write_ram();
  body->set_stp_id(stp_id);
  body->set_offset(offset);
  // Copies `size` bytes into the message, zero bytes included, so the caller may reuse or free
  // `data` right after the factory returns, long before the command is sent.
  body->set_data(static_cast<const char*>(data), size);
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateStpWriteScram(int32_t stp_id, int32_t offset, const void* data,
                                                 uint64_t size) {
  return CreateStpWriteRam(stp_id, offset, data, size, CommandMessage::STP_WRITE_SCRAM);
}

CommandPtr CommandQueueImpl::CreateStpWriteSdram(int32_t stp_id, int32_t offset, const void* data,
                                                 uint64_t size) {
  return CreateStpWriteRam(stp_id, offset, data, size, CommandMessage::STP_WRITE_SDRAM);
}

CommandPtr CommandQueueImpl::CreateStpWriteIram(int32_t stp_id, int32_t offset, const void* data,
                                                uint64_t size) {
  return CreateStpWriteRam(stp_id, offset, data, size, CommandMessage::STP_WRITE_IRAM);
}

CommandPtr CommandQueueImpl::CreatePmonAcquire(proto::PerformanceMonitorBlock block) {
  auto state = NewState(CommandMessage::PMON_ACQUIRE);
  state->command.mutable_pmon_acquire()->set_block(ToPmonBlock(block));
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreatePmonRelease(proto::PerformanceMonitorBlock block) {
  auto state = NewState(CommandMessage::PMON_RELEASE);
  state->command.mutable_pmon_release()->set_block(ToPmonBlock(block));
  return MakeCommand(std::move(state));
}

// `config` is copied, its mode shifted by one and its two operations converted by the same helper.
// A block or mode out of range ends the program here.
CommandPtr CommandQueueImpl::CreatePmonWriteConfig(proto::PerformanceMonitorBlock block,
                                                   int32_t core_id, int32_t counter_id,
                                                   const proto::PerformanceMonitorConfig& config) {
  auto state = NewState(CommandMessage::PMON_WRITE_CONFIG);
  auto* body = state->command.mutable_pmon_write_config();
  FillPmonId(block, core_id, counter_id, body->mutable_id());
  body->set_mode(ToPmonMode(config.mode()));
  body->set_label(config.label());
  FillPmonOp(config.dec(), body->mutable_dec());
  FillPmonOp(config.inc(), body->mutable_inc());
  body->set_threshold(config.threshold());
  return MakeCommand(std::move(state));
}

// Fills `value` from the status; it is the counterpart of CreatePmonWriteVal, which sends the same
// five fields the other way.
CommandPtr CommandQueueImpl::CreatePmonReadVal(proto::PerformanceMonitorBlock block,
                                               int32_t core_id, int32_t counter_id,
                                               PerformanceMonitorValue* value) {
  auto state = NewState(CommandMessage::PMON_READ_VAL);
  FillPmonId(block, core_id, counter_id, state->command.mutable_pmon_read_val()->mutable_id());
  CommandState* raw = state.get();
  state->completion = [raw, value](const Status& status) {
    if (!status.has_pmon_read_val()) {
      return MissingBody(raw, "CreatePmonReadVal status missing pmon_read_val field");
    }
    // The nested message needs its own check: protobuf returns a default message for an absent
    // one, so without it a missing value would reach the caller as a counter that reads zero.
    if (!status.pmon_read_val().has_pmon_val()) {
      return MissingBody(raw, "CreatePmonReadVal status missing pmon_val field");
    }
    const CommandMessage::PmonVal& val = status.pmon_read_val().pmon_val();
    value->count = val.count();
    value->accumulator = val.accumulator();
    value->count_overflow = val.count_overflow();
    value->accumulator_overflow = val.accumulator_overflow();
    value->accumulator_underflow = val.accumulator_underflow();
    return true;
  };
  return MakeCommand(std::move(state));
}

// `value` is copied into the message at creation, so later changes to it have no effect on this
// command.
CommandPtr CommandQueueImpl::CreatePmonWriteVal(proto::PerformanceMonitorBlock block,
                                                int32_t core_id, int32_t counter_id,
                                                const PerformanceMonitorValue& value) {
  auto state = NewState(CommandMessage::PMON_WRITE_VAL);
  auto* body = state->command.mutable_pmon_write_val();
  FillPmonId(block, core_id, counter_id, body->mutable_id());
  auto* val = body->mutable_value();
  val->set_count(value.count);
  val->set_accumulator(value.accumulator);
  val->set_count_overflow(value.count_overflow);
  val->set_accumulator_overflow(value.accumulator_overflow);
  val->set_accumulator_underflow(value.accumulator_underflow);
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreatePmonEnable(proto::PerformanceMonitorBlock block, int32_t core_id,
                                              bool enable, int32_t channel_id_0,
                                              int32_t channel_id_1, int32_t rd_pointer) {
  auto state = NewState(CommandMessage::PMON_ENABLE);
  auto* body = state->command.mutable_pmon_enable();
  // Only the block goes through the shift by one. The channel ids and the read pointer are sent
  // exactly as given, without a range check.
  body->set_block(ToPmonBlock(block));
  body->set_core_id(core_id);
  body->set_enable(enable);
  body->set_channel_id_0(channel_id_0);
  body->set_channel_id_1(channel_id_1);
  body->set_rd_pointer(rd_pointer);
  return MakeCommand(std::move(state));
}

// Uses a message body of its own, separate from the STP writes, but follows the same rule: the
// data is copied now and the caller's buffer is free after the call.
CommandPtr CommandQueueImpl::CreateLbpWriteRam(int32_t lbp_id, int32_t offset, const void* data,
                                               uint64_t size) {
  auto state = NewState(CommandMessage::LBP_WRITE_RAM);
  auto* body = state->command.mutable_lbp_write_ram();
  body->set_lbp_id(lbp_id);
  body->set_offset(offset);
  body->set_data(static_cast<const char*>(data), size);
  return MakeCommand(std::move(state));
}

// Common part of the three STP memory reads, with the type telling the memories apart as for the
// writes. `*size` is read twice, now for the request and again at delivery for the comparison, so
// the variable must stay valid and unchanged until the command has finished. It is an input only;
// the completion does not write it.
CommandPtr CommandQueueImpl::CreateStpReadRam(int32_t stp_id, uint64_t offset, void* destination,
                                              uint64_t* size, CommandMessage::Type type) {
  auto state = NewState(type);
  auto* body = state->command.mutable_stp_read_ram();
  body->set_stp_id(stp_id);
  body->set_size(static_cast<int32_t>(*size));
  body->set_offset(static_cast<int32_t>(offset));
  CommandState* raw = state.get();
  state->completion = [raw, destination, size](const Status& status) {
    if (!status.has_stp_read_ram()) {
      return MissingBody(raw, "StpReadRam status missing stp_read_ram field");
    }
    const std::string& data = status.stp_read_ram().data();
    // A partial answer is refused as a whole. With *size 64 and 60 bytes returned, nothing is
    // copied and ERROR_INVALID is recorded, which GetStatus reports as 1. The test also keeps the
    // memcpy below from writing past the caller's buffer.
    if (data.size() != *size) {
      raw->error = Status::ERROR_INVALID;
      return false;
    }
    // memcpy requires valid pointers even for a length of zero; skipping the empty case lets a
    // read of zero bytes come with a null destination.
    if (!data.empty()) memcpy(destination, data.data(), data.size());
    return true;
  };
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateStpReadScram(int32_t stp_id, uint64_t offset, void* destination,
                                                uint64_t* size) {
  return CreateStpReadRam(stp_id, offset, destination, size, CommandMessage::STP_READ_SCRAM);
}

CommandPtr CommandQueueImpl::CreateStpReadSdram(int32_t stp_id, uint64_t offset, void* destination,
                                                uint64_t* size) {
  return CreateStpReadRam(stp_id, offset, destination, size, CommandMessage::STP_READ_SDRAM);
}

CommandPtr CommandQueueImpl::CreateStpReadIram(int32_t stp_id, uint64_t offset, void* destination,
                                               uint64_t* size) {
  return CreateStpReadRam(stp_id, offset, destination, size, CommandMessage::STP_READ_IRAM);
}

// Keeps the contract of CreateStpReadRam, including the second look at `*size` on delivery, but
// has its own request and status bodies, so a change to one of the two completions has to be
// repeated in the other.
CommandPtr CommandQueueImpl::CreateLbpReadRam(int32_t lbp_id, uint64_t offset, void* destination,
                                              uint64_t* size) {
  auto state = NewState(CommandMessage::LBP_READ_RAM);
  auto* body = state->command.mutable_lbp_read_ram();
  body->set_lbp_id(lbp_id);
  body->set_size(static_cast<int32_t>(*size));
  body->set_offset(static_cast<int32_t>(offset));
  CommandState* raw = state.get();
  state->completion = [raw, destination, size](const Status& status) {
    if (!status.has_lbp_read_ram()) {
      return MissingBody(raw, "LbpReadRam status missing lbp_read_ram field");
    }
    const std::string& data = status.lbp_read_ram().data();
    if (data.size() != *size) {
      raw->error = Status::ERROR_INVALID;
      return false;
    }
    if (!data.empty()) memcpy(destination, data.data(), data.size());
    return true;
  };
  return MakeCommand(std::move(state));
}

CommandPtr CommandQueueImpl::CreateCtrlGetTimestamp(int64_t* timestamp_ns) {
  auto state = NewState(CommandMessage::CTRL_GET_TIMESTAMP);
  CommandState* raw = state.get();
  // The completion is installed even for a null pointer, unlike in CreateIrqWait: the check for
  // the body still runs, so the status can be tested for its timestamp without storing it. It also
  // means the command counts as having outputs, and after a failed Wait a late status makes
  // GetStatus return 4.
  state->completion = [raw, timestamp_ns](const Status& status) {
    if (!status.has_ctrl_get_timestamp()) {
      return MissingBody(raw, "CtrlGetTimestamp status missing ctrl_get_timestamp field");
    }
    if (timestamp_ns != nullptr) *timestamp_ns = status.ctrl_get_timestamp().timestamp_ns();
    return true;
  };
  return MakeCommand(std::move(state));
}

}  // namespace ipu
