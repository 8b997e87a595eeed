// Two instructions issued as one. While open, operands added to the bundle are routed to its
// members; Finalize rebuilds the bundle's operand layout from the members and closes it. A bundle
// owns its two members.
#ifndef IPU_COMPILER_REPRESENTATION_BUNDLED_INSTRUCTION_H_
#define IPU_COMPILER_REPRESENTATION_BUNDLED_INSTRUCTION_H_

#include <ostream>
#include <string>
#include <vector>

#include "ipu/compiler/representation/execution_support.h"
#include "ipu/compiler/representation/instruction.h"

class BundledInstruction : public Instruction {
 public:
  // Opcode Bundled, trait word 0, `inst_a` as context; named "<a>&<b>"; open, without bypass.
  BundledInstruction(Instruction* inst_a, Instruction* inst_b);
  ~BundledInstruction() override;

  // inst_a and then inst_b at the same lane.
  void Execute(const ExecutionContext& context) override;
  // Both members plain arithmetic instructions: inst_a and then inst_b at each lane, their operands
  // resolved once.
  bool ExecuteLanes(Processor* processor, int32_t columns, int32_t rows) override;
  // Every data output is scalar.
  bool IsScalar() const override;
  void set_modifiers(const InstructionModifiers& modifiers) override;
  std::string Name() const override;
  Instruction* AddInput(Operand* op) override;
  Instruction* AddOutput(Operand* op) override;
  void PrintOpcode(std::ostream& os) const override;
  void AddModifier(int modifier) override;
  const std::vector<Instruction*>& Slots() const override;
  // Every slot entry and member equal to `old_slot` becomes `new_slot`; nothing is deleted, so the
  // caller owns `old_slot` afterwards.
  void ReplaceSlot(Instruction* old_slot, Instruction* new_slot) override;
  virtual void Finalize();
  // Whether AddInput takes `op`: a bypass input that an open bundle routes past its full first
  // member needs an output of the first member to feed it.
  bool CanAddInput(const Operand* op) const;

  Instruction* inst_a() const { return inst_a_; }
  Instruction* inst_b() const { return inst_b_; }
  bool finalized() const { return finalized_; }
  Operand* bypass() const { return bypass_; }

 protected:
  // Empties the bundle's operand lists, leaving the consumer lists of its inputs and the producer
  // of its outputs.
  void DetachOwnOperands();
  // Ends the layout: in every input's consumer list both members give way to the bundle.
  void RegisterAsConsumer(Operand* op);
  // The output of `inst_a_` that a bypass input of `register_type` stands for, or -1.
  int BypassSourceIndex(int register_type) const;

  std::vector<Instruction*> slots_;
  Instruction* inst_a_;
  Instruction* inst_b_;
  std::string name_;
  bool finalized_ = false;
  Operand* bypass_ = nullptr;
};

// A bundle of two plain arithmetic members at the lanes of a lane loop, its operands resolved
// once (Resolve), executed as BundledInstruction::Execute executes it lane by lane at every later
// Run while the operands stay where they were found. Members whose lanes each write their own
// elements and cannot stop run one lane loop after the other; a fused pair whose first member
// passes its result through a bypass register that all lanes share does the same through a lane
// array (`scratch`, one entry per lane), the register ending with the last lane's value; any other
// pair runs lane by lane.
class BundleLanes {
 public:
  // False when a member is not plain arithmetic or an operand cannot be resolved. `scratch` (not
  // owned) holds `scratch_lanes` entries.
  bool Resolve(BundledInstruction* bundle, Processor* processor, int32_t columns, int32_t rows, int64_t* scratch,
               size_t scratch_lanes);
  void Run(int32_t columns, int32_t rows) const;

 private:
  enum class Mode { kOneAfterTheOther, kThroughLaneArray, kLaneByLane };
  Processor* processor_ = nullptr;
  execution::ArithmeticLanes first_;
  execution::ArithmeticLanes second_;
  Mode mode_ = Mode::kLaneByLane;
  int64_t* passed_ = nullptr;
  const int64_t* last_lane_ = nullptr;
};

// An instruction that the bundling pass may pair: one data output that is not a special register,
// no side effects, the bundle trait, and no placeholder inputs.
bool IsBundleCandidate(const Instruction* inst);
// Both are bundle candidates of the same scalarity.
bool CanBeBundled(const Instruction* a, const Instruction* b);

#endif  // IPU_COMPILER_REPRESENTATION_BUNDLED_INSTRUCTION_H_
