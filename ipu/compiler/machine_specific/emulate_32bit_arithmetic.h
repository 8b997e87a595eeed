// Emulation of 32-bit integer arithmetic on the stencil processor's 16-bit registers: every 32-bit
// integer value is carried by two 16-bit operands (low and high half), and every 32-bit integer
// instruction is rewritten into 16-bit and two-register `w` instructions working on those pairs.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_32BIT_ARITHMETIC_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_32BIT_ARITHMETIC_H_

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {

// The two 16-bit halves of one 32-bit value. The operands belong to the program.
struct OperandPair {
  // Bits 16..31 (carries the sign of a signed value); null for a result complete in 16 bits.
  Operand* hi_ = nullptr;
  // Bits 0..15; the predicate of a comparison result.
  Operand* lo_ = nullptr;
  // `hi_` only repeats the sign (signed) or zero (unsigned) extension of `lo_`.
  bool is_16bit_ = false;
  bool is_signed_ = false;
  bool is_constant_ = false;
  // Made from a 16-bit operand or a constant, not by emulating a 32-bit instruction.
  bool is_promoted_ = false;
  int64_t constant_ = 0;

  OperandPair() = default;
  // The outputs 0 of two new, not yet placed instructions (either may be null). `lo` may have a
  // second, predicate output (a carry or borrow).
  OperandPair(Instruction* hi, Instruction* lo, bool is_signed, bool is_16bit);
  // The constant pair of `value`: high half value >> 16, low half the low 16 bits extended by
  // signedness.
  static OperandPair Constant(int64_t value, bool is_signed);

  bool IsValid() const { return lo_ != nullptr || hi_ != nullptr; }
  bool IsEmpty() const { return !IsValid(); }
  // Requires `lo_`: true when `lo_` is scalar and `hi_` absent or scalar.
  bool IsScalar() const;
};

// A routine building the 16-bit sequence of one 32-bit instruction from the pairs of its first and
// second data input; it creates instructions without placing them.
using EmulationFunction = std::function<OperandPair(Instruction*, const OperandPair&, const OperandPair&)>;

// True when an instruction of the program has width 32 or is an `unpack`.
bool Has32bitInstructions(const Program* program);

// The high half of the 16-bit value `x` for instruction `inst`: for a signed instruction a shift
// right by 15 placed before `inst` at once, otherwise Zero.
Operand* MakeHighHalf(Instruction* inst, Operand* x);

// The building blocks of the per-opcode sequences (they build, never place).
OperandPair EmulateWideOperation(int wide_opcode, Instruction* inst, const OperandPair& a, const OperandPair& b);
OperandPair BuildWideMultiply(int wide_opcode, const InstructionModifiers& modifiers, Operand* x, Operand* y,
                              const OperandPair& c);
OperandPair EmulateMultiplyAccumulate(Instruction* inst, int wide_opcode, const OperandPair& a, const OperandPair& b,
                                      const OperandPair& c);
OperandPair EmulateMulWide(Instruction* inst, const OperandPair& a, const OperandPair& b);
OperandPair EmulateRemWide(Instruction* inst, const OperandPair& a, const OperandPair& b);
OperandPair EmulateShl(Instruction* inst, const OperandPair& a, const OperandPair& b);
OperandPair EmulateShlWide(Instruction* inst, const OperandPair& a, const OperandPair& b);
OperandPair EmulateShlExtended(Instruction* inst, const OperandPair& a, const OperandPair& b);
OperandPair EmulateShr(Instruction* inst, const OperandPair& a, const OperandPair& b);
OperandPair EmulateShrExtended(Instruction* inst, const OperandPair& a, const OperandPair& b);
OperandPair EmulateClzWide(Instruction* inst, const OperandPair& a, const OperandPair& b);
OperandPair EmulateBitwise(int opcode, Instruction* inst, const OperandPair& a, const OperandPair& b);
OperandPair EmulateMove(int opcode, Instruction* inst, const OperandPair& a, const OperandPair& b);
OperandPair EmulateLaneAccess(int opcode, Instruction* inst, const OperandPair& a, const OperandPair& b,
                              const OperandPair& c);
OperandPair EmulateRdnxyi(Instruction* inst, const OperandPair& a, const OperandPair& b, const OperandPair& c);
OperandPair EmulateBroadcast(Instruction* inst, const OperandPair& a);

class Emulate32bitArithmetic : public BaseTranslation {
 public:
  Emulate32bitArithmetic(Program* program, bool use_extended_isa);
  ~Emulate32bitArithmetic() override;

  void Translate() override;

 private:
  void InitializeEmulationTable();
  void EmulateInstruction(Instruction* inst);
  OperandPair GetOperandPair(Operand* x, Instruction* inst);
  OperandPair PromoteOperand(bool is_signed, Operand* x);
  void InsertPairProducers(Instruction* inst, const OperandPair& pair);
  void SetOperandPair(Operand* x, const OperandPair& pair);
  void SplitBlockOperands(Instruction* block);
  // A loop carries a value in one width: a column whose start is 32 bits and whose next value 16
  // (or the other way round) is widened where it is 16 bits, by its producer's signedness, so
  // that the loop's start and end split the same columns.
  void WidenLoopColumns(Instruction* block);
  // Whether the block's import `x` is split into its halves.
  bool IsSplitImport(const Operand* x) const;
  // Gives the 16-bit `x` a pair of its own that blocks carry, made before `position`.
  void WidenForBlock(Operand* x, Instruction* position);
  void NarrowInput(Instruction* inst, int input_index);
  void EmulateConversion(Instruction* inst, Instruction* next);
  void EmulateDump(Instruction* inst);
  void HandlePack(Instruction* inst);
  void HandleUnpack(Instruction* inst);
  // Keeps the operands of an instruction about to be removed alive until the end of the run, when
  // those left without producer and consumers are released.
  void HoldOperands(const Instruction* inst);
  // Holds both halves of a pair that no operand map records, so that an unread half is deleted.
  void HoldPair(const OperandPair& pair);
  void Hold(Operand* op);
  void ReleaseHeldOperands();

  bool use_extended_isa_;
  std::map<int, EmulationFunction> emulation_table_;
  // Pairs by operand id, so that two runs over one text give the same program.
  std::map<int32_t, OperandPair> operand_pairs_;
  std::set<int> conversion_opcodes_;
  std::set<Operand*> held_;
  // By loop start: which of its columns (from its first import) were split.
  std::map<const Instruction*, std::vector<bool>> split_loop_columns_;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_32BIT_ARITHMETIC_H_
