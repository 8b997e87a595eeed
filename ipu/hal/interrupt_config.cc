/*
 * Builds the set of interrupts to wait for and keeps the books on those that arrive. Both classes
 * reduce an id to one bit through InterruptIdToMask, so a mask taken from WaitInterrupts can be
 * handed to TriggeredInterrupts::HasAllInterrupts. Entries can be added until the wait set is
 * marked initialised; after that a further add stops at a CHECK. An arrival goes into the lists
 * and the masks together, and a removal updates both but leaves the history alone. An attached
 * InterruptDescription turns units into ids and picks out the stencil processor arrivals.
 */
#include "ipu/hal/interrupt_config.h"

#include <algorithm>

#include "base/logging.h"

namespace ulx_hal {

// The shifted one is 64 bits wide because the higher positions would not fit an int. Id 70 gives
// 70 % 64 = 6 and so the mask 64, the same as id 6.
uint64_t InterruptIdToMask(int32_t interrupt_id) {
  // A negative id has no bit: shifting by its remainder would be undefined.
  CHECK_GE(interrupt_id, 0);
  return uint64_t{1} << (interrupt_id % 64);
}

const InterruptDescription& WaitInterrupts::Description() const {
  CHECK(interrupt_description_ != nullptr);
  return *interrupt_description_;
}

void WaitInterrupts::AddWaitInterrupt(int32_t interrupt_id, int32_t count, bool priority) {
  CHECK(!initialized_);
  // The mask, not the list, decides what counts as a duplicate: after id 2 the mask holds 4, and
  // id 66 maps to 4 as well and is refused. A negative id stops here, before the set has changed.
  const uint64_t listed = interrupts_mask_ & InterruptIdToMask(interrupt_id);
  // Written out so that the unsigned mask compares without a signedness mismatch; the text is that
  // of CHECK_EQ(0, interrupts_mask_ & InterruptIdToMask(interrupt_id)).
  if (listed != 0) {
    base_logging::LogMessageFatal(
        __FILE__, __LINE__,
        base_logging::BuildCheckOpText(0, listed,
                                       "0 == interrupts_mask_ & InterruptIdToMask(interrupt_id)"))
            .stream()
        << "AddWaitInterrupt called for already added interrupt id: " << interrupt_id;
  }
  interrupts_.push_back({interrupt_id, count, priority});
  interrupts_mask_ |= InterruptIdToMask(interrupt_id);
  if (count > 0) required_interrupts_mask_ |= InterruptIdToMask(interrupt_id);
}

// With 16 DMA channels, processor 2 becomes id 16 + 2 - 1 = 17.
void WaitInterrupts::AddStpWaitInterrupt(int32_t stp_id, int32_t count) {
  AddWaitInterrupt(Description().GetStpInterruptId(stp_id), count, true);
}

void WaitInterrupts::AddMipiInputWaitInterrupt(int32_t stream_index) {
  AddWaitInterrupt(Description().GetMipiInputInterruptId(stream_index), 1, true);
}

void WaitInterrupts::AddMipiOutputWaitInterrupt(int32_t stream_index) {
  AddWaitInterrupt(Description().GetMipiOutputInterruptId(stream_index), 1, false);
}

// The attached description stays, so later arrivals are still classified.
void TriggeredInterrupts::Clear() {
  pending_.clear();
  stp_interrupts_.clear();
  history_.clear();
  interrupts_mask_ = 0;
  arrived_mask_ = 0;
  remaining_time_ = absl::ZeroDuration();
}

// The flag is tested first, so without a description no id is looked up. With one,
// GetInterruptType stops on an id outside its numbering.
bool TriggeredInterrupts::IsStpInterrupt(int32_t interrupt_id) const {
  return has_interrupt_description_ &&
         interrupt_description_->GetInterruptType(interrupt_id) ==
             common::hardware::IpuInterruptType::STP_INTERRUPT;
}

void TriggeredInterrupts::AddInterrupt(int32_t interrupt_id, int64_t timestamp_ns, int32_t error,
                                       uint16_t data) {
  const InterruptRecord record{interrupt_id, timestamp_ns, error, data};
  history_.push_back(record);
  pending_.push_back(record);
  if (IsStpInterrupt(interrupt_id)) {
    stp_interrupts_.push_back({record, interrupt_description_->GetStpId(interrupt_id)});
  }
  interrupts_mask_ |= InterruptIdToMask(interrupt_id);
  arrived_mask_ |= InterruptIdToMask(interrupt_id);
}

void TriggeredInterrupts::RemoveInterrupt(int32_t interrupt_id) {
  const uint64_t pending_bit = interrupts_mask_ & InterruptIdToMask(interrupt_id);
  // The text is that of CHECK_NE(0, interrupts_mask_ & InterruptIdToMask(interrupt_id)).
  if (pending_bit == 0) {
    base_logging::LogMessageFatal(
        __FILE__, __LINE__,
        base_logging::BuildCheckOpText(0, pending_bit,
                                       "0 != interrupts_mask_ & InterruptIdToMask(interrupt_id)"))
        .stream();
  }
  auto same_id = [interrupt_id](const InterruptRecord& r) { return r.interrupt_id == interrupt_id; };
  // Ids 64 apart share a bit, so a set bit does not prove that a record with exactly this id
  // exists; hence the test against end().
  auto pending = std::find_if(pending_.begin(), pending_.end(), same_id);
  if (pending != pending_.end()) pending_.erase(pending);
  interrupts_mask_ &= ~InterruptIdToMask(interrupt_id);
  arrived_mask_ &= ~InterruptIdToMask(interrupt_id);
  if (IsStpInterrupt(interrupt_id)) {
    // Both lists are in arrival order, so under an unchanged description the first match here is
    // the same arrival that just left pending_.
    auto stp = std::find_if(stp_interrupts_.begin(), stp_interrupts_.end(),
                            [interrupt_id](const StpInterruptRecord& r) {
                              return r.interrupt.interrupt_id == interrupt_id;
                            });
    if (stp != stp_interrupts_.end()) stp_interrupts_.erase(stp);
  }
}

bool TriggeredInterrupts::HasInterrupt(int32_t interrupt_id) const {
  return (interrupts_mask_ & InterruptIdToMask(interrupt_id)) != 0;
}

// A mask of 0 asks for nothing and gives true.
bool TriggeredInterrupts::HasAllInterrupts(uint64_t mask) const {
  return (interrupts_mask_ & mask) == mask;
}

void TriggeredInterrupts::Log() const {
  for (const InterruptRecord& r : pending_) {
    // The second loop prints these with their processor number, so printing them here would list
    // them twice.
    if (IsStpInterrupt(r.interrupt_id)) continue;
    LOG(INFO) << "Interrupt Id: " << r.interrupt_id << " Timestamp (ns): " << r.timestamp_ns
              << " Error: " << r.error << " Payload: " << r.data;
  }
  for (const StpInterruptRecord& s : stp_interrupts_) {
    const InterruptRecord& r = s.interrupt;
    LOG(INFO) << "STP Id: " << s.stp_id << " (Interrupt Id: " << r.interrupt_id << ")"
              << " Timestamp (ns): " << r.timestamp_ns << " Error: " << r.error
              << " Payload: " << r.data;
  }
}

}  // namespace ulx_hal
