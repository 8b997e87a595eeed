// Instruction clusters: an ordered set of instructions of one block that a pass treats as a unit
// (listed, sorted, asked for the values flowing in and out, copied through an operand map).
#ifndef IPU_COMPILER_TRANSLATION_INSTRUCTION_CLUSTER_H_
#define IPU_COMPILER_TRANSLATION_INSTRUCTION_CLUSTER_H_

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/indexed_list.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"

namespace translation {

struct SymbolicOffset;

using OperandUse = std::pair<Operand*, Instruction*>;

class InstructionCluster {
 public:
  // `loop` is the block start whose body holds the members, or null for the top level; copies made
  // by a ClusterCloner are placed in `copy_block`.
  InstructionCluster(Instruction* loop, Program* program, Instruction* copy_block);
  virtual ~InstructionCluster();

  // Appends `inst` unless it is a member already.
  virtual void Add(Instruction* inst);
  // The header line and one indented line per member.
  virtual std::string ToString() const;

  bool Contains(const Instruction* inst) const;
  // Adds the producers of `inst` inside `loop` (depth first, producers ahead of readers), then
  // `inst` itself through Add.
  void AddWithProducers(Instruction* loop, Instruction* inst);
  // Stable re-orders by program position and by instruction id.
  void SortByPosition();
  void SortById();
  // (input, member) for every member input whose producer is not a member, and (output, consumer)
  // for every consumer of a member's output that is not a member; in member order.
  std::vector<OperandUse> LiveIns() const;
  std::vector<OperandUse> LiveOuts() const;

  Instruction* loop() const { return loop_; }
  Program* program() const { return program_; }
  Instruction* copy_block() const { return copy_block_; }
  const base::IndexedList<Instruction*>& instructions() const { return instructions_; }
  // Empties the member list.
  void Clear() { instructions_.clear(); }

 protected:
  void SortBy(bool by_position);

  Instruction* loop_;
  Program* program_;
  Instruction* copy_block_;
  base::IndexedList<Instruction*> instructions_;
};

// A cluster that shifts its members by one iteration across the boundary of its loop. Use: construct
// for one loop, TryAdd each candidate, SortByPosition, then Move once.
class InstructionMoveCluster : public InstructionCluster {
 public:
  // `loop` is a block start; copies go to the block around it.
  explicit InstructionMoveCluster(Instruction* loop);

  virtual bool IsHoist() const { return false; }
  virtual bool IsSink() const { return false; }
  // Adds `inst` with what has to move with it; false when something refuses.
  virtual bool Collect(Instruction* inst) = 0;
  virtual void RewriteLiveIns() = 0;
  virtual void RewriteLiveOuts() = 0;
  virtual void Relocate() = 0;

  // Collect, all or nothing: a refusal leaves the member list as it was.
  bool TryAdd(Instruction* inst);
  // Rewrites the values crossing the cluster's edge and relocates the members; once.
  void Move();
  // The loop's counter, or a scalar position operand.
  bool IsInductionOperand(const Operand* operand) const;
  Instruction* insertion_point() const { return insertion_point_; }

 protected:
  // The producer lies in the loop's body or deeper.
  bool IsInsideLoop(const Instruction* producer) const;
  Instruction* endloop() const;
  // `predicate` joined into input 4 of `access` unless that is the constant 0: a constant is
  // replaced, anything else is and-ed with it by a pand before the access.
  void AddAccessPredicate(Instruction* access, Operand* predicate);
  // The members' live-ins whose offset starts from a value of the loop (its own output or a body
  // result) read instead what `shift` makes of that offset, made once for each distinct offset.
  // A non-data live-in is dropped from its member with `drop_non_data` and must not occur without.
  // `rewritten` hears of each member edited, with the producer of the offset's base.
  void RewriteLoopLiveIns(bool drop_non_data, const std::function<Operand*(const SymbolicOffset&)>& shift,
                          const std::function<void(Instruction*, Instruction*)>& rewritten);

  bool has_moved_ = false;
  Instruction* insertion_point_ = nullptr;
};

// Moves loads to the bottom of the loop's body, computing the next iteration's values; a prologue
// copy before the loop computes the first iteration's, and the body's readers take the value
// through a carried register.
class HoistCluster : public InstructionMoveCluster {
 public:
  explicit HoistCluster(Instruction* loop) : InstructionMoveCluster(loop) {}
  bool IsHoist() const override { return true; }
  bool Collect(Instruction* inst) override;
  void RewriteLiveIns() override;
  void RewriteLiveOuts() override;
  void Relocate() override;
  // What the prologue copy reads and writes in place of the members' live values.
  std::map<Operand*, Operand*> MakePrologueMap();
};

// Moves stores to the top of the loop's body, storing the previous iteration's values; an epilogue
// copy after the loop stores the last iteration's, and the first iteration's store is disabled.
class SinkCluster : public InstructionMoveCluster {
 public:
  explicit SinkCluster(Instruction* loop) : InstructionMoveCluster(loop) {}
  bool IsSink() const override { return true; }
  bool Collect(Instruction* inst) override;
  void RewriteLiveIns() override;
  void RewriteLiveOuts() override;
  void Relocate() override;
  // What the epilogue copy reads and writes; `undefs` receives the unlinked undef instructions
  // that take the copy's dead results, to be placed after the copy.
  std::map<Operand*, Operand*> MakeEpilogueMap(std::vector<Instruction*>* undefs);
};

// Copies the members of a cluster through an operand map. The map also records what each copy
// produced, so a later member reading an earlier member's result reads the copy's operand.
class ClusterCloner {
 public:
  ClusterCloner(const InstructionCluster& cluster, const std::map<Operand*, Operand*>& map);

  // One unlinked copy per member, in member order; only data inputs and outputs are copied.
  std::vector<Instruction*> Clone();
  // The operand a copy uses for `operand`. A register without a usable mapping gets a fresh
  // register of its kind, entered in the map (so outside values must be seeded); constants are
  // copied; symbols and other operands are kept.
  Operand* MapOperand(Operand* operand, bool is_output);

  const std::map<Operand*, Operand*>& map() const { return map_; }

 private:
  const InstructionCluster& cluster_;
  std::map<Operand*, Operand*> map_;
};

// Whether input `index` of `block` is a pure import: its block output is a Null placeholder, so the
// body reads the outside operand directly.
bool IsPureLoopImport(const Instruction* block, int index);

// Maps every pure import of `block` to itself unless mapped already.
void SeedPureImports(std::map<Operand*, Operand*>* map, Instruction* block);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_INSTRUCTION_CLUSTER_H_
