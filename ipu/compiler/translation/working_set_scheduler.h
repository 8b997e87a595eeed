// Working-set scheduling: a list-scheduling strategy that picks, among the ready instructions, the
// one that grows the set of live values least, and MinimizeLiveness, which reorders every block of
// a program with it.
#ifndef IPU_COMPILER_TRANSLATION_WORKING_SET_SCHEDULER_H_
#define IPU_COMPILER_TRANSLATION_WORKING_SET_SCHEDULER_H_

#include <cstdint>
#include <map>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/instruction_scheduler.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

class WorkingSetScheduler : public BlockScheduler {
 public:
  // Weight of a vector value against a scalar one.
  static constexpr int32_t kVectorWeight = 16;
  // Unit classes: scalar, vector and memory-like instructions.
  enum UnitClass { kScalarUnit = 0, kVectorUnit = 1, kMemoryUnit = 2 };

  explicit WorkingSetScheduler(bool slot_aware) : slot_aware_(slot_aware) {}

  BlockScheduler* Clone() const override { return new WorkingSetScheduler(slot_aware_); }
  // The ready instruction of lowest score; ties go to program order.
  Instruction* Pick() override;
  // Updates the live counts and unit counters, then does the base's bookkeeping.
  Scheduled ScheduleInstruction(Instruction* instruction) override;

  // What choosing the instruction now would cost (lower is better).
  int32_t Score(const Instruction* instruction) const;
  // The number of pending uses of the value (0: not live).
  int32_t LiveCount(const Operand* operand) const;
  int32_t unit_counter(int unit) const { return unit_counters_[unit]; }
  bool slot_aware() const { return slot_aware_; }

  static int32_t OperandCost(const Operand* operand);
  static int UnitClassOf(const Instruction* instruction);

 private:
  void UpdateLiveCount(Operand* operand, int32_t delta);
  bool IsLive(const Operand* operand) const;

  // One map per register type, from value to its count of pending uses; only nonzero counts.
  std::map<const Operand*, int32_t> live_[OPERAND_REGISTER_LAST];
  int32_t unit_counters_[3] = {0, 0, 0};
  const bool slot_aware_;
};

// Reorders each block of the program with a WorkingSetScheduler (slot awareness from the
// options), bottom-up when `bottom_up` is set.
void MinimizeLiveness(const StencilProcessorDescription& description, const TranslatorOptions& options,
                      Program* program, bool bottom_up);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_WORKING_SET_SCHEDULER_H_
