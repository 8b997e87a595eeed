// List scheduling of a program, block by block, forward (first to last) or backward (last to
// first). InstructionScheduler owns the dependence bookkeeping, the nesting of blocks and the
// latency delays; a BlockScheduler strategy, one instance per block, decides which ready
// instruction comes next and what scheduling one means.
#ifndef IPU_COMPILER_TRANSLATION_INSTRUCTION_SCHEDULER_H_
#define IPU_COMPILER_TRANSLATION_INSTRUCTION_SCHEDULER_H_

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/indexed_list.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/latency_estimator.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

class InstructionScheduler;

class BlockScheduler {
 public:
  // The instruction to append to the schedule (or null) and the operands it resolves.
  using Scheduled = std::pair<Instruction*, std::vector<Operand*>>;

  virtual ~BlockScheduler() = default;
  // A fresh instance of the same strategy with the same settings and empty state.
  virtual BlockScheduler* Clone() const = 0;
  // Removes and returns the next instruction to schedule.
  virtual Instruction* Pick() = 0;
  // Moves due delayed instructions to the ready list; with none due, forces one when every
  // interlock register is taken or nothing is ready.
  virtual void PromoteDelayed();
  virtual bool IsDone() const;
  // Appends unless present; whether it was added.
  virtual bool AddToReady(Instruction* instruction);
  // Ready at the parent's cycle + `delay` (0: ready now); false when it is delayed already.
  virtual bool AddDelayed(Instruction* instruction, int delay);
  virtual Scheduled ScheduleInstruction(Instruction* instruction);
  virtual void AddInstruction(Instruction* instruction);
  virtual bool Contains(const Instruction* instruction) const;
  // Only the instruction that closes the block is left.
  virtual bool IsBlockFinished(bool verbose) const;
  virtual bool ReverseReadyOrder() const { return false; }

  // Program order (positions do not change while a schedule runs), so lists print alike each run.
  struct ByPosition {
    bool operator()(const Instruction* a, const Instruction* b) const {
      return a->position() != b->position() ? a->position() < b->position() : a->id() < b->id();
    }
  };

  std::list<Instruction*> ready_;
  std::multimap<int, Instruction*> delayed_;
  std::set<Instruction*, ByPosition> remaining_;
  InstructionScheduler* parent_ = nullptr;
  Instruction* block_ = nullptr;
  int interlocks_in_use_ = 0;
};

// Takes the ready instructions in program order: the smallest position forward, the largest
// backward.
class StableScheduler : public BlockScheduler {
 public:
  BlockScheduler* Clone() const override { return new StableScheduler(); }
  Instruction* Pick() override;
  bool AddToReady(Instruction* instruction) override;

 protected:
  std::multimap<int32_t, Instruction*> by_position_;
};

class InstructionScheduler {
 public:
  // Copies the description and options and creates a static latency estimator; `prototype` (owned
  // by the caller) is only cloned, once per block.
  InstructionScheduler(const StencilProcessorDescription& description, const TranslatorOptions& options,
                       Program* program, bool reverse, BlockScheduler* prototype);
  virtual ~InstructionScheduler();
  InstructionScheduler(const InstructionScheduler&) = delete;
  InstructionScheduler& operator=(const InstructionScheduler&) = delete;

  // Schedules every instruction and replaces the program's list with the schedule.
  void Schedule();

  virtual void AdvanceCycle() { ++cycle_; }
  virtual Instruction* PickNext();
  virtual bool IsDone();
  // Whether every value the instruction depends on is resolved (and, for the instruction that
  // closes a block, the block is finished). `blocking`, when given, receives the operand that
  // blocks. `verbose` prints why not, as the failure report does.
  virtual bool IsReady(Instruction* instruction, bool verbose, Operand** blocking);
  virtual void AddReadyInstructions(std::vector<Instruction*> instructions);
  virtual void AddToReady(Instruction* instruction);
  virtual void ScheduleInstruction(Instruction* instruction);
  virtual void ResolveOperandsOf(Instruction* instruction);
  virtual void UpdateReady(const std::vector<Operand*>& operands);

  // The strategy of a block (null: the top level), made on first request.
  BlockScheduler* GetBlockScheduler(Instruction* block);
  // Replaces the estimator; only before scheduling.
  void set_latency_estimator(std::unique_ptr<LatencyEstimator> estimator) { latency_estimator_ = std::move(estimator); }
  LatencyEstimator* latency_estimator() const { return latency_estimator_.get(); }
  bool reverse() const { return reverse_; }
  bool IsScheduled(const Instruction* instruction) const {
    return scheduled_.count(const_cast<Instruction*>(instruction)) != 0;
  }
  int cycle() const { return cycle_; }
  const StencilProcessorDescription& stp_desc() const { return stp_desc_; }
  Program* program() const { return program_; }
  int estimated_ipc() const { return estimated_ipc_; }
  // Instructions per cycle of the latency delays; the VLIW run sets 1 (one word per cycle).
  void set_estimated_ipc(int estimated_ipc) { estimated_ipc_ = estimated_ipc; }
  // Writes what was and was not scheduled and stops the program.
  [[noreturn]] void ReportFailure();
  // With a refusal set, a schedule that cannot go on stops: the refusal receives why (`detail`
  // says what was left waiting), refused() holds and the program keeps its order (half allocated
  // where the strategy assigns registers; its caller discards it). Without one, ReportFailure.
  void set_refusal(std::string* refusal) { refusal_ = refusal; }
  bool refused() const { return refused_; }
  void Fail(const std::string& detail);

 protected:
  // The block whose strategy schedules `instruction` in this direction.
  Instruction* BlockOf(const Instruction* instruction) const;

  const StencilProcessorDescription stp_desc_;
  const TranslatorOptions options_;
  std::unique_ptr<LatencyEstimator> latency_estimator_;
  base::IndexedList<Instruction*> scheduled_;
  Program* program_;
  const bool reverse_;
  std::map<Operand*, int> resolved_counts_;
  std::map<Instruction*, BlockScheduler*> block_schedulers_;
  Instruction* current_block_ = nullptr;
  BlockScheduler* prototype_;
  int cycle_ = 0;
  int estimated_ipc_;
  std::string* refusal_ = nullptr;
  bool refused_ = false;
};

// The scheduler of the VLIW packing: the same engine under its own name.
class VLIWScheduler : public InstructionScheduler {
 public:
  using InstructionScheduler::InstructionScheduler;
};

// Reorders the program backward with a StableScheduler, memory latency hidden as the options say
// (a stateful estimator from hide_memory_latency 3 on).
void ScheduleProgram(const StencilProcessorDescription& description, const TranslatorOptions& options,
                     Program* program);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_INSTRUCTION_SCHEDULER_H_
