// Loop pipelining of sheet accesses: a sheet load is issued at the end of the previous iteration
// (and before the loop for the first) and only waited for where it stood; a sheet store is waited
// for at the start of the next iteration (and after the loop for the last). The interlock that
// pairs an access with its stall becomes loop-carried.
#ifndef IPU_COMPILER_TRANSLATION_LOOP_PIPELINING_H_
#define IPU_COMPILER_TRANSLATION_LOOP_PIPELINING_H_

#include <cstdint>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/latency_estimator.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

class LoopPipelining : public BaseTranslation {
 public:
  // `loop` null: the traversal loop of dimension 0 (nothing happens without one). At most
  // `max_accesses` loads and stores are pipelined; none when it is 0 or less.
  LoopPipelining(Program* program, LatencyEstimator* latency_estimator, Instruction* loop, int max_accesses,
                 bool pipeline_loads, bool pipeline_stores, bool predicate_loads);

  // The limit the pipeline gives: the description's interlock registers less 2.
  static int AccessLimit(const StencilProcessorDescription& description);

  // A pipelined load keeps the sheets it loads for the next iteration beside the ones the current
  // iteration reads, so each of its sheets takes two entries while the loop runs. With a limit
  // set, a load is pipelined only while the entries so taken by the loop's pipelined loads stay
  // below it (the sheet entries of the stencil processor); a load of a large scale group is then
  // left where it is rather than pipelined into more sheets than the processor has.
  void set_sheet_entries(int64_t entries) { sheet_entries_ = entries; }
  // The sheets a load writes: its data outputs other than the interlock.
  static int LoadedSheets(const Instruction* load);

  void Translate() override;

  void PipelineLoop(Instruction* loop);
  // Before the loop: a copy of a load at the loop's start value, or a store that never stores.
  Instruction* MakePrologueAccess(Instruction* loop, Instruction* access);
  // A copy of `load` with its in-loop producers before `position`, the loop counter read as
  // `value`; the copy is returned without outputs.
  Instruction* CloneLoadForCounter(Instruction* position, Instruction* load, Operand* value);
  void RewireStall(Instruction* loop, Instruction* access, Instruction* old_stall, Instruction* prologue_access,
                   Instruction* new_stall);
  // Makes the interlock `operand` loop-carried: the old stall waits for the previous iteration's
  // access (or the prologue's), `new_stall` (when given) after the loop for the last one.
  void CarryInterlock(Instruction* old_stall, Operand* operand, Instruction* prologue_access, Instruction* new_stall);

 private:
  // Carries each data output of a pipelined load round the loop: the prologue's copy enters the
  // loop, the end-of-body copy's value goes to the next iteration, and every reader takes the
  // carried value.
  void CarryLoadedData(Instruction* loop, Instruction* prologue_load, Instruction* end_load);
  // A pipelined store's stall now waits at the top of the next iteration; the data it keeps alive
  // until the store has read it was computed in the previous iteration, so each such input of the
  // stall is carried round the loop (undefined on entry, where the prologue stores nothing) rather
  // than read from the iteration's own, later, producer.
  void CarryStoredData(Instruction* loop, Instruction* old_stall);

  LatencyEstimator* latency_estimator_;
  Instruction* loop_;
  int max_accesses_;
  bool pipeline_loads_;
  bool pipeline_stores_;
  bool predicate_loads_;
  int64_t sheet_entries_ = 0;  // 0: no limit
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_LOOP_PIPELINING_H_
