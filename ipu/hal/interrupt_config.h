// The interrupt wait set (what a wait is for) and the record of the interrupts that arrived.
#ifndef IPU_HAL_INTERRUPT_CONFIG_H_
#define IPU_HAL_INTERRUPT_CONFIG_H_

#include <cstdint>
#include <vector>

#include "absl/time/time.h"
#include "ipu/hal/interrupt_description.h"

namespace ulx_hal {

// One bit per interrupt id: 1 shifted left by the id modulo 64. The id must not be negative.
uint64_t InterruptIdToMask(int32_t interrupt_id);

// The interrupts one wait is for. A builder adds the interrupts, fills the time-out and sequence
// number and marks the set initialised; afterwards the set is only read.
class WaitInterrupts {
 public:
  struct Entry {
    int32_t interrupt_id = 0;
    int32_t count = 0;  // above 0: the wait needs this interrupt; 0: listed only
    bool priority = false;
  };

  WaitInterrupts() = default;
  explicit WaitInterrupts(const InterruptDescription* interrupt_description)
      : interrupt_description_(interrupt_description) {}

  void AddWaitInterrupt(int32_t interrupt_id, int32_t count, bool priority);
  // Stencil processor ids count from 1; the set needs an interrupt description.
  void AddStpWaitInterrupt(int32_t stp_id, int32_t count);
  void AddMipiInputWaitInterrupt(int32_t stream_index);
  void AddMipiOutputWaitInterrupt(int32_t stream_index);

  absl::Duration timeout() const { return timeout_; }
  void set_timeout(absl::Duration timeout) { timeout_ = timeout; }
  const InterruptDescription* interrupt_description() const { return interrupt_description_; }
  void set_interrupt_description(const InterruptDescription* description) {
    interrupt_description_ = description;
  }
  const std::vector<Entry>& interrupts() const { return interrupts_; }
  int64_t sequence_number() const { return sequence_number_; }
  void set_sequence_number(int64_t sequence_number) { sequence_number_ = sequence_number; }
  bool initialized() const { return initialized_; }
  void set_initialized(bool initialized) { initialized_ = initialized; }
  // One bit per listed id, and one bit per id that the wait needs.
  uint64_t interrupts_mask() const { return interrupts_mask_; }
  uint64_t required_interrupts_mask() const { return required_interrupts_mask_; }

 private:
  const InterruptDescription& Description() const;

  absl::Duration timeout_ = absl::InfiniteDuration();
  const InterruptDescription* interrupt_description_ = nullptr;
  std::vector<Entry> interrupts_;
  int64_t sequence_number_ = 0;
  bool initialized_ = false;
  uint64_t interrupts_mask_ = 0;
  uint64_t required_interrupts_mask_ = 0;
};

// One interrupt that arrived.
struct InterruptRecord {
  int32_t interrupt_id = 0;
  int64_t timestamp_ns = 0;
  int32_t error = 0;
  uint16_t data = 0;

  bool operator==(const InterruptRecord& o) const {
    return interrupt_id == o.interrupt_id && timestamp_ns == o.timestamp_ns && error == o.error &&
           data == o.data;
  }
};

struct StpInterruptRecord {
  InterruptRecord interrupt;
  int32_t stp_id = 0;

  bool operator==(const StpInterruptRecord& o) const {
    return interrupt == o.interrupt && stp_id == o.stp_id;
  }
};

// The interrupts that arrived and are not consumed yet, with the stencil-processor ones also kept
// by processor, and the history of every arrival since the last Clear.
class TriggeredInterrupts {
 public:
  TriggeredInterrupts() = default;

  // Empties the lists, clears the masks and sets the remaining time to zero.
  void Clear();
  // An id that is pending already is appended again.
  void AddInterrupt(int32_t interrupt_id, int64_t timestamp_ns, int32_t error, uint16_t data);
  // Removes the first pending record of the id; the id must be pending. Its mask bit is cleared
  // even when a second record of the id stays pending.
  void RemoveInterrupt(int32_t interrupt_id);
  bool HasInterrupt(int32_t interrupt_id) const;
  // Every bit of the mask is pending.
  bool HasAllInterrupts(uint64_t mask) const;
  // One INFO line per pending record that is not a stencil-processor interrupt, then one per
  // stencil-processor record.
  void Log() const;

  // Attaches the description that classifies arrivals (null detaches it).
  void SetInterruptDescription(const InterruptDescription* description) {
    interrupt_description_ = description;
    has_interrupt_description_ = description != nullptr;
  }
  absl::Duration remaining_time() const { return remaining_time_; }
  void set_remaining_time(absl::Duration remaining_time) { remaining_time_ = remaining_time; }
  const std::vector<InterruptRecord>& pending() const { return pending_; }
  const std::vector<StpInterruptRecord>& stp_interrupts() const { return stp_interrupts_; }
  const std::vector<InterruptRecord>& history() const { return history_; }
  uint64_t interrupts_mask() const { return interrupts_mask_; }

 private:
  bool IsStpInterrupt(int32_t interrupt_id) const;

  absl::Duration remaining_time_ = absl::ZeroDuration();
  std::vector<InterruptRecord> pending_;
  const InterruptDescription* interrupt_description_ = nullptr;
  bool has_interrupt_description_ = false;
  std::vector<StpInterruptRecord> stp_interrupts_;
  std::vector<InterruptRecord> history_;
  // Two views of the pending ids, always changed together.
  uint64_t interrupts_mask_ = 0;
  uint64_t arrived_mask_ = 0;
};

}  // namespace ulx_hal

#endif  // IPU_HAL_INTERRUPT_CONFIG_H_
