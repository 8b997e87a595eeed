// Register allocation of the back end: every register operand of the managed register files gets a
// register number of its file, by one backward linear scan. A value becomes live at its last use and
// gives its register back at its definition; constraints tie the names of related operands
// together; when no suitable register is free a live value is moved with a copy or spilled to a
// memory slot. Every read of a register is ordered before the next write of that register by a
// resource dependence, so that later schedulers keep the reuse safe.
#ifndef IPU_COMPILER_BACK_END_REGISTER_ALLOCATION_H_
#define IPU_COMPILER_BACK_END_REGISTER_ALLOCATION_H_

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ipu/compiler/back_end/conflict_graph.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/instruction_scheduler.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

class RegisterAllocator {
 public:
  // Conflict policies of a register file: what to do when a needed register holds a live value.
  enum ConflictPolicy {
    kMoveOrSpill = 0,  // move the occupant to another register, else spill it
    kFatal = 1,        // the allocation fails
    kMustMove = 2,     // the occupant must move to another register
    kGiveUp = 3,       // the attempt fails without change
  };

  struct RegisterState {
    Operand* operand_ = nullptr;          // the live value in the register
    Instruction* last_writer_ = nullptr;  // defined the last value released from it
    std::vector<Instruction*> blocks_;    // block starts the current value is imported into or exported from
  };

  // Live operands ordered by id (then address), so that every walk over them is the same each run.
  struct ById {
    bool operator()(const Operand* a, const Operand* b) const {
      return a->id() != b->id() ? a->id() < b->id() : a < b;
    }
  };

  struct RegisterTypeState {
    ~RegisterTypeState();
    std::list<int> available_regs_;
    std::map<Operand*, int, ById> live_operands_;
    std::vector<RegisterState> register_state_;
    int num_registers_ = 0;
    bool rotate_free_list_ = true;
    int conflict_policy_ = kMoveOrSpill;
    int register_type_ = 0;
    int spill_type_ = 0;
    int retype_type_ = 0;
  };

  // Names of the operands and instructions in a description of the scan's state (ScanState).
  struct ScanLabels {
    std::function<std::string(const Operand*)> operand;
    std::function<std::string(const Instruction*)> instruction;
    int epoch = 0;
  };

  class Constraint;
  // One top-level resolution of a constrained name.
  struct ConstraintState {
    explicit ConstraintState(RegisterAllocator* allocator) : allocator_(allocator) {}
    RegisterAllocator* allocator_;
    int vector_count_ = 1;
    int vector_position_ = 0;
    // The members of the vector of `vector_count_` registers (null while there is none).
    const std::vector<Operand*>* vector_members_ = nullptr;
    std::set<const Operand*> operands_;
    std::set<const Constraint*> constraints_;
  };

  class Constraint {
   public:
    explicit Constraint(Instruction* instruction) : instruction_(instruction) {}
    virtual ~Constraint() = default;
    // The register name the constraint requires of `operand`, or -1.
    virtual int GetName(ConstraintState* state, const Operand* operand) = 0;
    virtual std::string ToString() const = 0;
    // Appends to `out` what the constraint's answers depend on: its members, named by `labels`, and
    // what it remembers between resolutions.
    virtual void AppendScanState(const ScanLabels& labels, std::string* out) const = 0;
    Instruction* instruction() const { return instruction_; }

   protected:
    std::string InstructionText() const;
    Instruction* instruction_;
  };

  // Where a live value is stored and filled again around an instruction.
  struct SplitPoints {
    Instruction* spill_after = nullptr;
    Instruction* fill_before = nullptr;
  };

  RegisterAllocator(const StencilProcessorDescription& description, Program* program);
  virtual ~RegisterAllocator();
  RegisterAllocator(const RegisterAllocator&) = delete;
  RegisterAllocator& operator=(const RegisterAllocator&) = delete;

  // Declares one register file.
  void AddRegisterType(int register_type, int count, bool rotate_free_list, int conflict_policy, int spill_type,
                       int retype_type);
  // The whole run; a failure is fatal, except with a refusal set (below).
  virtual void Allocate();
  // Allocates one instruction at the scan position; undoes itself and returns false on failure.
  bool AllocateInstruction(Instruction* instruction);

  void set_retype_registers(bool retype) { retype_registers_ = retype; }
  void set_optimize_spills(bool optimize) { optimize_spills_ = optimize; }
  // With a refusal set, a file of fixed slots (conflict policy kFatal) that has no slot left for a
  // value ends the run without a fatal: `refusal` receives why, the values are released, the
  // program is left half allocated (its caller discards it) and refused() holds.
  void set_refusal(std::string* refusal) { refusal_ = refusal; }
  bool refused() const { return refused_; }
  // How many instructions inserted by the scan it visits one after another before it compares its
  // states (see Allocate); 0 compares from the first.
  void set_repeat_check_after(int visits) { repeat_check_after_ = visits; }

  // --- Preparation and constraints ---
  void PrepareProgram();
  // Gives a loop end's next values copies of their own when one of them is another pair's inside
  // value or stands at several pairs (carried values that rotate), so that every value names one
  // register.
  void SeparateNextValues(Instruction* block_start);
  // Gives a pair of the block a copy of its own where the pair would otherwise share one register
  // with a pair of a block nested in it while a value of either is live beside the other: the
  // inside value carried into an inner block and still read beside it (an import of the inner
  // block, say) or with a next value live beside the inner pair's value after the block, or a next
  // value that is an inner block's result while the inside value is read inside or after that
  // block or beside the inner pair's value before it. The inner block's carried value, or the
  // block's next value, is then a copy made right before the block instruction (next values that
  // rotate through the inner block go through registers of no pair first).
  void SeparateNestedPairs(Instruction* block_start);
  void CollectConstraints(Instruction* instruction);
  int GetConstrainedName(ConstraintState* state, const Operand* operand);
  const std::vector<std::unique_ptr<Constraint>>& constraints() const { return constraints_; }

  // --- Register choice ---
  int ChooseCheapestRegister(const Operand* operand, RegisterTypeState* state);
  // A base for the vector of `count` registers in which `operand` is at `position`. With its
  // `members` (in order), each other member's conflicts price the register it would take as well.
  int ChooseVectorBase(const Operand* operand, RegisterTypeState* state, int count, int position, int stride,
                       const std::vector<Operand*>* members = nullptr);
  Operand* ChooseSpillCandidate(RegisterTypeState* state, const Instruction* instruction);
  [[noreturn]] void ReportAllocationFailure(Instruction* instruction);
  // The ERROR lines of a failure: the program, the instruction and each file's free and live counts.
  void LogAllocationFailure(const Instruction* instruction);
  // Ends a run with a refusal (set_refusal) for `instruction`, whose attempt failed on a full slot file.
  void Refuse(Instruction* instruction);
  // Ends a run with a refusal for `instruction` when moving live values out of the way does not
  // settle (the scan came back to a state it was in).
  void RefuseUnsettled(Instruction* instruction);
  // Everything the rest of the scan reads, the scan standing at `instruction`, with operands and
  // instructions the scan created named by where they stand (see Allocate).
  std::string ScanState(const Instruction* instruction) const;
  // The release of a refused run: every live value freed, the run marked refused.
  void ReleaseAfterRefusal();

  // --- Renaming, spilling, loop imports, retyping ---
  bool RenameOperand(RegisterTypeState* state, Instruction* instruction, int input_index, int reg);
  bool RenameConflictingOperand(RegisterTypeState* state, Instruction* instruction, Operand* conflicting);
  Operand* SpillConflictingOperand(RegisterTypeState* state, Instruction* instruction, Operand* conflicting);
  SplitPoints FindSplitPoints(Instruction* instruction, Operand* value);
  void SpillLoopImports(RegisterTypeState* state, Instruction* block, const std::vector<Operand*>& imports);
  void SpillPureLoopImport(RegisterTypeState* state, Instruction* block, Operand* input);
  void SpillLoopImport(RegisterTypeState* state, Instruction* block, Operand* input);
  // Moves an unconstrained plain value to the file's retype file. Unless `needed`, only when that
  // spreads the values better (the other file has more free registers, written longer ago).
  bool TryRetype(RegisterTypeState* state, Operand* operand, bool needed = false);
  void OptimizeSpills();

  // The state of a managed register file, or null.
  RegisterTypeState* GetState(int register_type);
  bool IsManaged(const Operand* operand) const;
  Program* program() const { return program_; }
  int epoch() const { return epoch_; }
  ConflictGraph* conflict_graph() const { return conflict_graph_.get(); }
  const StencilProcessorDescription& stp_desc() const { return stp_desc_; }

 protected:
  void AllocateRegister(RegisterTypeState* state, Operand* operand, int reg);
  void FreeRegister(RegisterTypeState* state, Operand* operand);
  // Costs per register of the file for `operand` (weights to still unallocated conflicting values
  // whose constraints already name the register).
  std::vector<int64_t> ComputeCosts(const Operand* operand, const RegisterTypeState& state);
  // The conflict part of those costs alone: the conflicts of the operand and of every value not
  // allocated yet that its equivalences tie to it.
  std::vector<int64_t> ComputeConflictCosts(const Operand* operand, const RegisterTypeState& state);
  // The operand and the values not allocated yet that equivalence constraints tie to it, directly
  // or through one another.
  std::vector<const Operand*> EquivalentValues(const Operand* operand) const;
  // Adds to `costs` the reservation of every register that the vector group of a live value names
  // for a member the backward scan has not reached yet, so that no other value takes the place a
  // group's later member (a vldpm's sheets, a sheet load's destinations) must have.
  void AddReservationCosts(const RegisterTypeState& state, std::vector<int64_t>* costs) const;
  // Whether the backward scan has handled the operand already (then its index is its name).
  bool IsHandled(const Operand* operand) const;
  bool HasConstraint(const Operand* operand) const { return constraints_by_operand_.count(operand->id()) != 0; }
  void AddConstraint(Constraint* constraint, const std::vector<const Operand*>& indexed_under);
  void RenumberIfDirty();

  bool retype_registers_ = false;
  bool optimize_spills_ = false;
  std::string* refusal_ = nullptr;
  bool refused_ = false;
  // The slot file that ran out, while an attempt fails for a refusal.
  int exhausted_type_ = 0;
  // When its free slots were all fixed to values live beside the value that found none: how many,
  // and the value.
  int held_beside_ = 0;
  std::string held_for_;
  // The instructions and operand ids of the program when the scan began.
  std::set<const Instruction*> scan_originals_;
  std::set<int32_t> scan_original_ids_;
  int repeat_check_after_ = 64;
  const StencilProcessorDescription stp_desc_;
  Program* program_;
  std::map<int, RegisterTypeState> type_state_;
  int positions_dirty_ = 0;
  std::multimap<int32_t, Constraint*> constraints_by_operand_;
  std::vector<std::unique_ptr<Constraint>> constraints_;
  Instruction* current_instruction_ = nullptr;
  int epoch_ = 0;
  std::unique_ptr<ConflictGraph> conflict_graph_;

  friend class EquivalenceConstraint;
  friend class PredicateNamingConstraint;
  friend class VectorConstraint;
};

// Every member names the same register.
class EquivalenceConstraint : public RegisterAllocator::Constraint {
 public:
  struct OperandRef {
    Instruction* instruction;
    bool is_output;
    int index;
    Operand* Get() const { return is_output ? instruction->Output(index) : instruction->Input(index); }
  };
  EquivalenceConstraint(Instruction* instruction, std::vector<OperandRef> operands)
      : Constraint(instruction), operands_(std::move(operands)) {}
  int GetName(RegisterAllocator::ConstraintState* state, const Operand* operand) override;
  std::string ToString() const override;
  void AppendScanState(const RegisterAllocator::ScanLabels& labels, std::string* out) const override;
  const std::vector<OperandRef>& operands() const { return operands_; }

 private:
  std::vector<OperandRef> operands_;
};

// A vector predicate is named like its data register plus the number of Shift registers (a Shift
// register or a scalar predicate: like the register).
class PredicateNamingConstraint : public RegisterAllocator::Constraint {
 public:
  PredicateNamingConstraint(Instruction* instruction, int predicate_name_offset, Operand* predicate, Operand* reg)
      : Constraint(instruction), predicate_name_offset_(predicate_name_offset), predicate_(predicate), register_(reg) {}
  int GetName(RegisterAllocator::ConstraintState* state, const Operand* operand) override;
  std::string ToString() const override;
  void AppendScanState(const RegisterAllocator::ScanLabels& labels, std::string* out) const override;
  Operand* predicate() const { return predicate_; }

 private:
  int predicate_name_offset_;
  Operand* predicate_;
  Operand* register_;
};

// Members at base, base + stride, base + 2 * stride, ...
class VectorConstraint : public RegisterAllocator::Constraint {
 public:
  VectorConstraint(Instruction* instruction, std::vector<Operand*> operands, int stride)
      : Constraint(instruction), operands_(std::move(operands)), stride_(stride) {}
  int GetName(RegisterAllocator::ConstraintState* state, const Operand* operand) override;
  std::string ToString() const override;
  void AppendScanState(const RegisterAllocator::ScanLabels& labels, std::string* out) const override;
  const std::vector<Operand*>& operands() const { return operands_; }
  int stride() const { return stride_; }
  int base() const { return base_; }

 private:
  std::vector<Operand*> operands_;
  int stride_;
  int base_ = -1;
  int base_epoch_ = -1;
};

// Interlock registers assigned while a backward schedule runs: an instruction is scheduled only
// when its interlock registers can be assigned. With a refusal set, a schedule left with no
// instruction whose registers can be assigned is refused (refused(), the program half allocated).
class SchedulingAllocator : public RegisterAllocator {
 public:
  using RegisterAllocator::RegisterAllocator;
  void Allocate() override;
  // The registers `inst` would newly take: its managed inputs that hold no register yet (going
  // backward, a transfer's register is taken at its stall and given back at the transfer).
  std::vector<Operand*> NewlyTaken(const Instruction* inst) const;
  // Free registers of the file of `operand`.
  int FreeRegisters(const Operand* operand) const;
  // Interlock registers, and those free.
  int InterlockRegisters() const;
  int FreeInterlocks() const;
  // Whether an instruction inside the block that `block_end` closes takes or gives back a register.
  bool TakesInterlocksWithin(const Instruction* block_end);

 private:
  std::map<const Instruction*, bool> takes_interlocks_within_;
};

// The scheduling strategy of the interlock allocation: the ready instruction with the largest
// position whose registers can be allocated.
class AllocatingBlockScheduler : public StableScheduler {
 public:
  explicit AllocatingBlockScheduler(SchedulingAllocator* allocator) : allocator_(allocator) {}
  BlockScheduler* Clone() const override { return new AllocatingBlockScheduler(allocator_); }
  Instruction* Pick() override;

  // How many registers taking `candidate`'s new ones leaves too few: for a block end, whose block
  // is scheduled whole while the registers held now stay held, one for the block when its
  // instructions take any; otherwise the registers that the
  // instructions still to be scheduled before the producers of those registers newly take, less
  // the registers left free after taking them (0 or less: enough). A producer can only be
  // scheduled, and its register given back, once everything that depends on it is, so a register
  // taken for a transfer that waits for another transfer still without a register holds one while
  // that other transfer needs one more.
  int Shortfall(const Instruction* candidate) const;

 private:
  SchedulingAllocator* allocator_;
};

}  // namespace translation

#endif  // IPU_COMPILER_BACK_END_REGISTER_ALLOCATION_H_
