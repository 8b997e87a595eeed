// Fusion and bundling: two back-end passes that let two instructions issue as one.
//
// InstructionFusion merges an instruction with its only consumer into one FusedInstruction, the
// intermediate value travelling through the bypass register. InstructionBundling pairs independent
// instructions into BundledInstructions during a backward list schedule, whose block strategy
// (BundlingBlockScheduler) chooses the partner of each bundle candidate among the ready
// instructions.
#ifndef IPU_COMPILER_BACK_END_INSTRUCTION_BUNDLING_H_
#define IPU_COMPILER_BACK_END_INSTRUCTION_BUNDLING_H_

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/instruction_scheduler.h"
#include "ipu/compiler/translation/translator_options.h"

namespace translation {

// Phase "fuse_instructions".
class InstructionFusion : public BaseTranslation {
 public:
  using BaseTranslation::BaseTranslation;
  // One walk in program order: a bundle candidate whose one output has one consumer of its own
  // block that it can be fused with becomes a fused instruction; the consumer leaves the list.
  void Translate() override;
};

// Pairs a bundle candidate with the ready instruction of the largest position that it can be
// bundled with; the partner is scheduled at the very next step and the pair becomes one bundle.
class BundlingBlockScheduler : public StableScheduler {
 public:
  // `ignore_shared_operands`: pair without comparing immediates or broadcast operands. Serves
  // backward schedules only.
  explicit BundlingBlockScheduler(bool ignore_shared_operands);
  BlockScheduler* Clone() const override;
  Instruction* Pick() override;
  Scheduled ScheduleInstruction(Instruction* instruction) override;

 private:
  // Both missing or equal: the immediate of scalar instructions, the broadcast operand of vector
  // ones.
  bool SharedOperandsAgree(const Instruction* a, const Instruction* b) const;

  Instruction* pending_first_ = nullptr;
  Instruction* pending_second_ = nullptr;
  const bool ignore_shared_operands_;
};

// Phase "instruction_bundling".
class InstructionBundling : public BaseTranslation {
 public:
  InstructionBundling(Program* program, const TranslatorOptions& options)
      : BaseTranslation(program), ignore_shared_operands_(!options.generate_final_pisa_) {}
  // A backward schedule with the bundling strategy; the program's list becomes the schedule.
  void Translate() override;

 private:
  const bool ignore_shared_operands_;
};

}  // namespace translation

#endif  // IPU_COMPILER_BACK_END_INSTRUCTION_BUNDLING_H_
