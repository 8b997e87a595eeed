// VLIW packing: the block strategy that fills the slots of the stencil processor's words while the
// instruction scheduler walks each block backward. Ready instructions wait in the queue of the slot
// that executes them; a word is filled from its highest slot down to slot 0, keeping its shared
// immediate, broadcast operand and port resources consistent, padding with nops; pseudo
// instructions leave the program.
//
// Slots: 0 scalar, 1 vector ALU, 2 and 3 memory as the memory slot configuration says:
//   configuration 0: every memory-unit instruction in slot 2 (three-slot words);
//   1: shifts in slot 3, other memory-unit instructions in slot 2;
//   2: y-shifts in slot 3, the others in slot 2;
//   3: y-shifts in slot 2, the others in slot 3.
#ifndef IPU_COMPILER_BACK_END_VLIW_SCHEDULER_H_
#define IPU_COMPILER_BACK_END_VLIW_SCHEDULER_H_

#include <cstdint>
#include <list>
#include <vector>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/instruction_scheduler.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

class VLIWBlockScheduler : public BlockScheduler {
 public:
  // Serves backward schedules only.
  VLIWBlockScheduler(bool ignore_immediate_constraints, bool ignore_port_constraints, bool early_release,
                     int memory_slot_config);
  // Destroys the pseudo-instructions taken out of the program.
  ~VLIWBlockScheduler() override;
  VLIWBlockScheduler(const VLIWBlockScheduler&) = delete;
  VLIWBlockScheduler& operator=(const VLIWBlockScheduler&) = delete;

  BlockScheduler* Clone() const override;
  // A ready pseudo-instruction first; otherwise the first instruction of the current slot's queue
  // that fits the word, or a new nop.
  Instruction* Pick() override;
  // Only at the start of a word.
  void PromoteDelayed() override;
  // The base test, and no word half filled.
  bool IsDone() const override;
  bool AddToReady(Instruction* instruction) override;
  // Places the instruction in the word; when slot 0 is placed the word is closed and returned.
  Scheduled ScheduleInstruction(Instruction* instruction) override;

  // The slot whose queue takes `instruction`.
  int SlotOf(const Instruction* instruction) const;
  int num_slots() const { return num_slots_; }

  // Opcodes that never occupy a slot.
  static bool IsPseudoInstruction(const Instruction* instruction);

 private:
  // Whether `instruction` may join the word being filled.
  bool FitsWord(const Instruction* instruction) const;

  std::vector<std::list<Instruction*>> slot_queues_;
  std::list<Instruction*> pseudo_ready_;
  // Most recent first, so the front is the lowest slot placed so far.
  std::list<Instruction*> word_;
  std::vector<Instruction*> removed_pseudo_;
  int current_slot_;
  int num_slots_;
  Operand* word_broadcast_ = nullptr;
  Operand* word_immediate_ = nullptr;
  int64_t word_resources_ = 0;
  bool word_empty_ = true;
  const bool ignore_immediate_constraints_;
  const bool ignore_port_constraints_;
  const bool early_release_;
  const int memory_slot_config_;
};

// The "vliwify" phase: packs every block of the program into VLIW words with a backward
// VLIWScheduler at one word per cycle, latency hidden with the static estimator below
// hide_memory_latency 2 and the stateful one from 2 on. Afterwards every instruction of the program
// is a word.
void VliwifyProgram(const StencilProcessorDescription& description, const TranslatorOptions& options,
                    Program* program);

}  // namespace translation

#endif  // IPU_COMPILER_BACK_END_VLIW_SCHEDULER_H_
