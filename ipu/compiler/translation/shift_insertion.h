// Shift insertion (phase "insert_shifts"): `input` loads of one buffer whose positions lie within
// one halo are loaded once (the anchor) and every other position is derived from the anchor by
// `shift`s. Shift optimisation (phase "optimize_shifts"): shift distances taken modulo the shift
// periods, the smallest distance common to all shifts of a loaded sheet moved into the load's own
// shift inputs, and shifts of one value that share a row or a column chained one after the other.
#ifndef IPU_COMPILER_TRANSLATION_SHIFT_INSERTION_H_
#define IPU_COMPILER_TRANSLATION_SHIFT_INSERTION_H_

#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "base/logging.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/sheet_repository.h"
#include "ipu/hal/hardware_setup.h"

class Instruction;
class Operand;

namespace translation {

// Removes `inst` and, recursively, the producers it leaves without consumers (not block
// instructions, nothing with side effects), and frees the operands only they referred to.
void RemoveWithDeadProducers(Program* program, Instruction* inst);

class ShiftInsertion : public BaseTranslation {
 public:
  // One grouped load: its key (subsampling phase folded into the plane) and the load.
  using Member = std::pair<AccessKey, Instruction*>;
  struct MemberOrder {
    bool operator()(const Member& a, const Member& b) const { return a.first < b.first; }
  };
  // Equal keys keep their insertion (program) order.
  using Group = std::multiset<Member, MemberOrder>;

  ShiftInsertion(Program* program, const StencilProcessorDescription& description);
  ~ShiftInsertion() override;

  // Groups the loads, replaces every group of two or more by an anchor and shifts, and reschedules
  // the program when any group was formed.
  void Translate() override;

  // Loads whose x and y offsets are both constants are left alone when set.
  bool skip_constant_positions() const { return skip_constant_positions_; }
  void set_skip_constant_positions(bool skip) { skip_constant_positions_ = skip; }

  // The key of a load with the buffer's subsampling phase folded in: plane offset dx * dy * offset
  // + phase, x and y offsets divided by the divisors.
  AccessKey FoldedKey(Instruction* input) const;

  const std::map<AccessKey, Group>& groups() const { return groups_; }

 private:
  // Creates the anchor of a group before its first member and rewrites every member.
  void ReplaceGroup(const AccessKey& group_key, const Group& group);

  StencilProcessorDescription stp_desc_;
  SheetRepository repository_;
  bool skip_constant_positions_ = false;
  std::map<AccessKey, Group> groups_;
};

class ShiftOptimization : public BaseTranslation {
 public:
  ShiftOptimization(Program* program, const StencilProcessorDescription& description);
  ~ShiftOptimization() override;

  void Translate() override;

  // Moves the smallest distance of all shifts of a loaded sheet into the load (`shift` reads the
  // result of a stall).
  void FoldShiftIntoLoad(Instruction* shift);
  // Takes (ax, ay) from the shift's distances, modulo its periods.
  void SubtractShift(Instruction* shift, int64_t ax, int64_t ay);
  // Re-bases every constant shift of `value` that shares a row or a column with the shift before
  // it (in program order) on that shift's result.
  void ChainShifts(Operand* value);

  // The periods of a shift: the array plus the halo when it shifts a shift-class value.
  std::pair<int64_t, int64_t> Periods(const Instruction* shift) const;
  // The distances of a shift with constant distances, modulo its periods.
  std::pair<int64_t, int64_t> NormalizedAmounts(const Instruction* shift) const;

 private:
  StencilProcessorDescription stp_desc_;
};

}  // namespace translation

// Writes the operand's printed form ("nullptr" for none) into a log message.
base_logging::LogMessage& operator<<(base_logging::LogMessage& message, const Operand* operand);

#endif  // IPU_COMPILER_TRANSLATION_SHIFT_INSERTION_H_
