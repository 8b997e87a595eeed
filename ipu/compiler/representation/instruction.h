// Instructions of the IR: one operation with an opcode, a trait word, modifiers and ordered input
// and output operands. One class exists per opcode (the mnemonic followed by Instruction), derived
// from the family bases that share the per-lane execution.
#ifndef IPU_COMPILER_REPRESENTATION_INSTRUCTION_H_
#define IPU_COMPILER_REPRESENTATION_INSTRUCTION_H_

#include <cstdint>
#include <list>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/lane_math.h"

class Operand;
class Processor;
class Program;
struct ExecutionContext;

class Instruction {
 public:
  using InstructionList = std::list<Instruction*>;

  // A new instruction of `opcode` with the trait word `meta`. With a context instruction it takes
  // the context's program, block head and group id; it is never linked into a program here.
  Instruction(int32_t opcode, int32_t meta, const Instruction* context);
  virtual ~Instruction();
  Instruction(const Instruction&) = delete;
  Instruction& operator=(const Instruction&) = delete;

  virtual void Execute(const ExecutionContext& context) = 0;
  // Executes the instruction at every lane x < columns (outer), y < rows (inner) of `processor`
  // as Execute does lane by lane, with its operands resolved once for all lanes: the same values,
  // writes and faults in the same order. False, having executed nothing, for an instruction
  // without such a loop or with an operand it cannot resolve; the caller then executes it lane by
  // lane.
  virtual bool ExecuteLanes(Processor* processor, int32_t columns, int32_t rows);
  virtual bool IsScalar() const;
  virtual bool IsFloatingPoint() const;
  virtual int32_t Meta() const;
  virtual int32_t Opcode() const;
  virtual const InstructionModifiers& modifiers() const;
  virtual void set_modifiers(const InstructionModifiers& modifiers);
  // Same opcode, modifier bits and trait word, and inputs and outputs that print alike.
  virtual bool IsEquivalent(const Instruction* other) const;
  virtual std::string Name() const;
  virtual Instruction* AddInput(Operand* op);
  virtual Instruction* AddOutput(Operand* op);
  virtual int32_t group_id() const;
  virtual void set_group_id(int32_t group_id);
  virtual std::string ModifiersToString() const;
  virtual void Print(std::ostream& os) const;
  virtual void PrintOpcode(std::ostream& os) const;
  virtual void PrintOutputs(const std::string& prefix, std::ostream& os) const;
  virtual void PrintInputs(const std::string& prefix, std::ostream& os) const;
  virtual std::string ToString() const;
  virtual void AddModifier(int modifier);
  virtual void RemoveModifier(int modifier);
  virtual bool HasModifier(int modifier) const;
  virtual bool HasSideEffects() const;
  virtual bool HasAccessTrait() const;
  virtual bool InputsAllowShiftOutput() const;
  virtual bool OutputsAllowShiftOutput() const;
  // Writes 0 to every output that is data and not constant.
  virtual void ClearOutputs(const ExecutionContext& context);
  virtual bool IsArithmetic() const;
  // The slot instructions of a word or bundle; empty for every other instruction.
  virtual const std::vector<Instruction*>& Slots() const;
  virtual void ReplaceSlot(Instruction* old_slot, Instruction* new_slot);
  virtual void InsertSlotBefore(Instruction* position, Instruction* new_slot);
  // Outputs lose this producer, inputs lose this consumer, and the input list is emptied.
  virtual void DisconnectOperands();
  // Detaches every dependency input and output and offers it for deletion.
  virtual void RemoveDependencies();
  virtual int64_t ExtendToWidth(int64_t value, int width) const;
  // `value` narrowed to `width` bits and extended again by signedness; with saturation (widths 8,
  // 16 and 32 only) clamped to the width's range first.
  int64_t FitToWidth(int64_t value, int width) const {
    if (!modifiers_.saturate_) return lane_math::Extend(value, width, modifiers_.signed_);
    return SaturateToWidth(value, width);
  }
  // The wait step of stall and stalli on the interlock register `index`.
  void StallCheck(const ExecutionContext& context, int64_t index);
  // The number of data outputs and of data inputs.
  int GetNumDataOutputs() const;
  int GetNumDataInputs() const;

  Operand* Input(int index) const {
    if (static_cast<size_t>(index) >= input_operands_.size()) CheckInputIndex(index);
    return input_operands_[index];
  }
  Operand* Output(int index) const {
    if (static_cast<size_t>(index) >= output_operands_.size()) CheckOutputIndex(index);
    return output_operands_[index];
  }
  const std::vector<Operand*>& Inputs() const { return input_operands_; }
  const std::vector<Operand*>& Outputs() const { return output_operands_; }
  bool HasInput(const Operand* op) const;
  // The index of the first output slot holding `op`, or -1.
  int GetOutputIndex(const Operand* op) const;
  // Clears the producer of `op`, erases its first output slot and offers it for deletion.
  void RemoveOutput(Operand* op);

  Program* program() const { return program_; }
  void set_program(Program* program) { program_ = program; }
  Instruction* block_head() const { return block_head_; }
  void set_block_head(Instruction* block_head) { block_head_ = block_head; }
  int32_t id() const { return id_; }
  int32_t position() const { return position_; }
  bool IsBlockStart() const { return (meta_ & META_BLOCK_START) != 0; }
  bool IsBlockEnd() const { return (meta_ & META_BLOCK_END) != 0; }
  bool IsLineBufferAccess() const { return (meta_ & META_LINE_BUFFER) != 0; }
  // The reads-memory and writes-memory traits.
  bool IsLoad() const { return (meta_ & META_READS_MEMORY) != 0; }
  bool IsStore() const { return (meta_ & META_WRITES_MEMORY) != 0; }
  bool IsPinned() const { return pin_count_ > 0; }
  bool is_signed() const { return modifiers().is_signed(); }
  // Opcode classes: voteand and voteor; stu and stw; ldu and ldw; the stores stpm, stp, stdm and
  // stia; the loads ldpm, ldp, lddm and ldd.
  bool IsVote() const;
  bool IsStuOrStw() const;
  bool IsLduOrLdw() const;
  bool IsStpOrStd() const;
  bool IsLdpOrLdd() const;
  void Pin() { ++pin_count_; }
  void Unpin() { --pin_count_; }

  // The value of input `index` in the program's constant context; the input must be constant data.
  int64_t ReadConstantInput(int index) const;
  int64_t ReadConstantInputOr(int index, int64_t fallback) const;
  // Input `index` is constant data whose value equals `value`, both taken at the instruction's width.
  bool IsConstantInt(int index, int64_t value) const;
  // No side effects, not a block end, and no output has a consumer (with `ignore_non_data`, only
  // data outputs count).
  bool IsDeadCode(bool ignore_non_data) const;

  std::map<std::string, std::string>& annotations() { return annotations_; }
  const std::map<std::string, std::string>& annotations() const { return annotations_; }

  // The id the next instruction will receive.
  static int32_t PeekNextId();

  int32_t position_ = 0;
  int32_t id_;
  int32_t opcode_;
  int32_t meta_;
  InstructionModifiers modifiers_;
  std::vector<Operand*> input_operands_;
  std::vector<Operand*> output_operands_;
  Program* program_ = nullptr;
  Instruction* block_head_ = nullptr;
  int32_t group_id_ = -1;
  int32_t pin_count_ = 0;
  InstructionList::iterator program_iterator_{};

 protected:
  // The number of data inputs; every data input must come before every non-data input.
  size_t CountLeadingDataInputs() const;

 private:
  // The failures of Input and Output for an index past the operands, and the saturating FitToWidth.
  [[noreturn]] void CheckInputIndex(int index) const;
  [[noreturn]] void CheckOutputIndex(int index) const;
  int64_t SaturateToWidth(int64_t value, int width) const;

  std::map<std::string, std::string> annotations_;
};

std::ostream& operator<<(std::ostream& os, const Instruction& instruction);
std::ostream& operator<<(std::ostream& os, const Instruction* instruction);

// Copies inputs to outputs pairwise until either list ends; only register outputs receive a value.
// A vector input is copied at every lane (with the halo for shift-class inputs), a scalar once.
void CopyInputsToOutputs(const ExecutionContext& context, const std::vector<Operand*>& inputs,
                         const std::vector<Operand*>& outputs);

// Plain arithmetic: up to three operand values and a carry in, one result.
class ArithmeticInstruction : public Instruction {
 public:
  using Instruction::Instruction;
  void Execute(const ExecutionContext& context) override;
  bool ExecuteLanes(Processor* processor, int32_t columns, int32_t rows) override;
  bool IsScalar() const override;
  bool IsArithmetic() const override;
  // The low `width` bits of `value`, sign-extended when signed, else zero-extended.
  int64_t ExtendToWidth(int64_t value, int width) const final { return ExtendBits(value, width, modifiers_.signed_); }
  static int64_t ExtendBits(int64_t value, int width, bool is_signed) {
    if (width >= 64) return value;
    const int shift = 64 - width;
    if (is_signed) return static_cast<int64_t>(static_cast<uint64_t>(value) << shift) >> shift;
    return static_cast<int64_t>(static_cast<uint64_t>(value) & (~uint64_t{0} >> shift));
  }
  // The lane formula of the opcode.
  virtual int64_t ComputeLane(const ExecutionContext& context, int64_t a, int64_t b, int64_t c, int64_t carry) = 0;
  // The product of b and c (or the sum of the products of their halves with pk) plus or minus the
  // accumulator d, with precision, rounding and saturation.
  int64_t MultiplyAccumulate(const ExecutionContext& context, bool subtract, int64_t b, int64_t c, int64_t d);

 protected:
  // The width the lane formula works at: the instruction's width here, half of it for the packed
  // pairs and twice it for the wide family.
  virtual int LaneWidth() const;
};

// Two half-width lanes in one value.
class VectorArithmeticInstruction : public ArithmeticInstruction {
 public:
  using ArithmeticInstruction::ArithmeticInstruction;
  void Execute(const ExecutionContext& context) override;
  bool ExecuteLanes(Processor* processor, int32_t columns, int32_t rows) override;

 protected:
  int LaneWidth() const override;
};

// A double-width result over two outputs.
class WideArithmeticInstruction : public ArithmeticInstruction {
 public:
  using ArithmeticInstruction::ArithmeticInstruction;
  void Execute(const ExecutionContext& context) override;
  bool ExecuteLanes(Processor* processor, int32_t columns, int32_t rows) override;

 protected:
  int LaneWidth() const override;
};

// Two full-width multiply-accumulates from half-width sources.
class WideVectorArithmeticInstruction : public WideArithmeticInstruction {
 public:
  using WideArithmeticInstruction::WideArithmeticInstruction;
  void Execute(const ExecutionContext& context) override;
  bool ExecuteLanes(Processor* processor, int32_t columns, int32_t rows) override;
};

// Loads and stores that address a buffer by grid carry these inputs first.
enum GridInput {
  GRID_BUFFER_ID = 0,
  GRID_X_COORD = 1,
  GRID_Y_COORD = 5,
  GRID_Z_COORD = 9,
};
// Offsets of the three values that follow each grid coordinate.
enum GridCoordinateField {
  GRID_COORD_SCALE = 1,
  GRID_COORD_OFFSET = 2,
  GRID_COORD_DIVISOR = 3,
};

// Input slots of `broadcast` (slot 0 is the source).
enum BroadcastInput {
  BROADCAST_INPUT_X = 1,
  BROADCAST_INPUT_Y = 2,
  BROADCAST_INPUT_SCOPE_X = 3,
  BROADCAST_INPUT_SCOPE_Y = 4,
};

// A data block of the network on chip is 4 by 4 elements.
constexpr int64_t NOC_DATA_BLOCK_WIDTH = 4;
constexpr int64_t NOC_DATA_BLOCK_HEIGHT = 4;

class MemoryInstruction : public Instruction {
 public:
  using Instruction::Instruction;

  // The grid coordinates are positions and the component input exists.
  void CheckGridCoordinates() const;
  // The buffer coordinate of the lane along x (0) or y (1); `group` holds the coordinate, scale,
  // offset and divisor values of that axis.
  int64_t ResolveGridCoordinate(int dimension, const ExecutionContext& context, const int64_t* group) const;
  // The component z of buffer `buffer` as an index into the buffer memories.
  int64_t ComponentIndex(int64_t buffer, int64_t z) const;
};

class LoadInstruction : public MemoryInstruction {
 public:
  using MemoryInstruction::MemoryInstruction;
  void Execute(const ExecutionContext& context) override;
  // ldp only.
  bool ExecuteLanes(Processor* processor, int32_t columns, int32_t rows) override;
  bool IsScalar() const override;
  // The input values, one per input (0 for non-data inputs) -> whether to write output 0, and the
  // value.
  virtual std::pair<bool, int64_t> ComputeLane(const ExecutionContext& context, const int64_t* inputs) = 0;
};

// Stores take the stored value and the address operands as inputs; only dependencies (and the
// result of the accumulating adds daadd and daaddfp) are outputs. They print in assignment order.
class StoreInstruction : public MemoryInstruction {
 public:
  using MemoryInstruction::MemoryInstruction;
  void Execute(const ExecutionContext& context) override;
  // stp and stia only.
  bool ExecuteLanes(Processor* processor, int32_t columns, int32_t rows) override;
  Instruction* AddOutput(Operand* op) override;
  void PrintOutputs(const std::string& prefix, std::ostream& os) const override;
  void PrintInputs(const std::string& prefix, std::ostream& os) const override;
  virtual void ComputeLane(const ExecutionContext& context, const int64_t* addresses, int count, int64_t value) = 0;

 private:
  bool HasResultOutput() const;
};

// What each family's opcode classes implement.
#define ISA_LANE_ArithmeticInstruction \
  int64_t ComputeLane(const ExecutionContext& context, int64_t a, int64_t b, int64_t c, int64_t carry) override;
#define ISA_LANE_VectorArithmeticInstruction ISA_LANE_ArithmeticInstruction
#define ISA_LANE_WideArithmeticInstruction ISA_LANE_ArithmeticInstruction
#define ISA_LANE_WideVectorArithmeticInstruction ISA_LANE_ArithmeticInstruction
#define ISA_LANE_LoadInstruction \
  std::pair<bool, int64_t> ComputeLane(const ExecutionContext& context, const int64_t* inputs) override;
#define ISA_LANE_StoreInstruction \
  void ComputeLane(const ExecutionContext& context, const int64_t* addresses, int count, int64_t value) override;
#define ISA_LANE_Instruction void Execute(const ExecutionContext& context) override;

#define ISA_OPCODE(mnemonic, Base, Meta_)                                        \
  class mnemonic##Instruction : public Base {                                    \
   public:                                                                       \
    static constexpr int32_t kOpcode = OPCODE_##mnemonic;                        \
    static constexpr int32_t kMeta = Meta_;                                      \
    explicit mnemonic##Instruction(const Instruction* context = nullptr)         \
        : Base(OPCODE_##mnemonic, Meta_, context) {}                             \
    ISA_LANE_##Base                                                              \
  };
#include "ipu/compiler/representation/isa.def"

#endif  // IPU_COMPILER_REPRESENTATION_INSTRUCTION_H_
