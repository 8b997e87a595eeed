// Enumerations of the IR: opcodes, instruction traits, modifier bits and the modifier record, and
// the operand type codes.
#ifndef IPU_COMPILER_REPRESENTATION_ISA_ENUMS_H_
#define IPU_COMPILER_REPRESENTATION_ISA_ENUMS_H_

#include <cstdint>
#include <ostream>
#include <string>

enum InstructionOpcode : int32_t {
  OPCODE_NONE = 0,
  OPCODE_FUSED = 1,
  OPCODE_BUNDLED = 2,
  OPCODE_VLIW = 3,
#define ISA_OPCODE(mnemonic, Base, Meta) OPCODE_##mnemonic,
#include "ipu/compiler/representation/isa.def"
  OPCODE_LAST,
};
static_assert(OPCODE_LAST == 179, "the instruction set has 179 opcodes");

constexpr int kNumOpcodes = OPCODE_LAST;

// The mnemonic of an opcode ("NONE", "Fused", "Bundled", "VLIW", "nop", ...); null outside 0..178.
const char* OpcodeName(int opcode);

// Trait bits of the per-opcode word that `Instruction::Meta` returns.
enum InstructionMeta : int32_t {
  META_COMMUTATIVE = 0x1,
  META_BIT1 = 0x2,
  META_SIDE_EFFECTS = 0x4,
  META_ACCESS = 0x8,
  META_SHIFT_OUTPUT = 0x10,
  META_FLOATING_POINT = 0x20,
  META_BIT6 = 0x40,
  META_ACCUMULATE = 0x80,
  META_BUNDLE = 0x100,
  META_BLOCK_START = 0x200,
  META_BLOCK_END = 0x400,
  META_BIT11 = 0x800,
  META_LINE_BUFFER = 0x1000,
  META_BIT13 = 0x2000,
  META_SCALAR = 0x4000,
  META_MULTIPLY = 0x8000,
  META_PREDICATE_OUTPUT = 0x10000,
  META_WIDE = 0x20000,
  META_READS_MEMORY = 0x40000,
  META_WRITES_MEMORY = 0x80000,
  META_BIT20 = 0x100000,
  META_INVERTED_CARRY = 0x200000,
};

// The trait word of an opcode as its class fixes it; 0 for opcodes 0 to 3 and outside the table.
int32_t OpcodeMeta(int opcode);

enum InstructionModifier : int32_t {
  INSTRUCTION_MODIFIER_sat = 0,
  INSTRUCTION_MODIFIER_s = 1,
  INSTRUCTION_MODIFIER_pk = 2,
  INSTRUCTION_MODIFIER_ci = 3,
  INSTRUCTION_MODIFIER_co = 4,
  INSTRUCTION_MODIFIER_ov = 5,
  INSTRUCTION_MODIFIER_b8 = 6,
  INSTRUCTION_MODIFIER_b16 = 7,
  INSTRUCTION_MODIFIER_b32 = 8,
  INSTRUCTION_MODIFIER_b64 = 9,
  INSTRUCTION_MODIFIER_f0 = 10,
  INSTRUCTION_MODIFIER_f1 = 11,
  INSTRUCTION_MODIFIER_f2 = 12,
  INSTRUCTION_MODIFIER_f4 = 13,
  INSTRUCTION_MODIFIER_f8 = 14,
  INSTRUCTION_MODIFIER_f12 = 15,
  INSTRUCTION_MODIFIER_f16 = 16,
  INSTRUCTION_MODIFIER_fp = 17,
  INSTRUCTION_MODIFIER_rtn = 18,
  INSTRUCTION_MODIFIER_nh = 19,
  INSTRUCTION_MODIFIER_phys = 20,
  INSTRUCTION_MODIFIER_chk = 21,
  INSTRUCTION_MODIFIER_nb = 22,
  INSTRUCTION_MODIFIER_raw = 23,
  INSTRUCTION_MODIFIER_flip_x = 24,
  INSTRUCTION_MODIFIER_flip_y = 25,
  INSTRUCTION_MODIFIER_shared = 26,
  INSTRUCTION_MODIFIER_LAST = 27,
};

// The printed name of a modifier bit ("sat", "s", ... "shared"); null outside 0..26.
const char* InstructionModifierName(int modifier);

// The modifier bits of an instruction and the fields derived from them.
class InstructionModifiers {
 public:
  InstructionModifiers() = default;

  bool Has(int modifier) const;
  // Set or clear one bit without re-deriving; `Instruction::AddModifier` and
  // `RemoveModifier` re-derive after every change.
  void Set(int modifier);
  void Clear(int modifier);
  uint32_t bits() const { return bits_; }
  bool empty() const { return bits_ == 0; }

  // Checks the size and precision rules and re-derives every field from the bits.
  void Update();
  // Sets b16 when no size bit is set, then updates.
  void UpdateWithDefaultWidth();
  // Replaces the size bit by the one of `width` (8, 16, 32 or 64; anything else is fatal) and
  // updates.
  void SetWidth(int64_t width);
  // A dot and the name of every set bit, in increasing bit order.
  std::string ToString() const;

  bool is_signed() const { return signed_; }
  int width() const { return width_; }

  int32_t width_ = 16;
  int32_t precision_ = 0;
  int32_t rounding_ = 0;
  bool signed_ = false;
  bool pack_ = false;
  bool saturate_ = false;
  bool carry_in_ = false;
  bool carry_out_ = false;
  bool overflow_ = false;
  bool floating_point_ = false;
  bool execute_in_halo_ = true;

 private:
  uint32_t bits_ = 0;
};

void PrintModifiers(std::ostream& os, const InstructionModifiers& modifiers);

// Operand type codes (`Operand::Type`).
enum OperandType : int32_t {
  OPERAND_TYPE_NONE = 0,
  OPERAND_TYPE_REGISTER = 1,
  OPERAND_TYPE_CONSTANT = 2,
  OPERAND_TYPE_POSITION = 3,
  OPERAND_TYPE_DEPENDENCY = 4,
  OPERAND_TYPE_PLACEHOLDER = 5,
  OPERAND_TYPE_STRING = 6,
};

// Register types (`Operand::RegisterType`).
enum OperandRegisterType : int32_t {
  OPERAND_REGISTER_NONE = 0,
  OPERAND_REGISTER_Temp = 1,
  OPERAND_REGISTER_Shift = 2,
  OPERAND_REGISTER_Predicate = 3,
  OPERAND_REGISTER_ScalarTemp = 4,
  OPERAND_REGISTER_ScalarPredicate = 5,
  OPERAND_REGISTER_Broadcast = 6,
  OPERAND_REGISTER_Bypass = 7,
  OPERAND_REGISTER_PredicateBypass = 8,
  OPERAND_REGISTER_Interlock = 9,
  OPERAND_REGISTER_Spill = 10,
  OPERAND_REGISTER_ScalarSpill = 11,
  OPERAND_REGISTER_ScalarConst = 12,
  OPERAND_REGISTER_Sheet = 13,
  OPERAND_REGISTER_SheetGenerator = 14,
  OPERAND_REGISTER_Handle = 15,
  OPERAND_REGISTER_Vote = 16,
  OPERAND_REGISTER_LAST = 17,
};

// Constant types (`Operand::ConstantType`).
enum OperandConstantType : int32_t {
  OPERAND_CONSTANT_NONE = 0,
  OPERAND_CONSTANT_Null = 1,
  OPERAND_CONSTANT_PredicateNull = 2,
  OPERAND_CONSTANT_Constant = 3,
  OPERAND_CONSTANT_PredicateConstant = 4,
  OPERAND_CONSTANT_ScalarPredicateConstant = 5,
  OPERAND_CONSTANT_MemImm = 6,
  OPERAND_CONSTANT_Zero = 7,
  OPERAND_CONSTANT_SourceEncoded = 8,
  OPERAND_CONSTANT_InternalConstant = 9,
  OPERAND_CONSTANT_Symbol = 10,
};

// Dependency types (`Operand::DependencyType`).
enum OperandDependencyType : int32_t {
  OPERAND_DEPENDENCY_NONE = 0,
  OPERAND_DEPENDENCY_Generic = 1,
  OPERAND_DEPENDENCY_Null = 2,
  OPERAND_DEPENDENCY_LocalMemory = 3,
  OPERAND_DEPENDENCY_GlobalMemory = 4,
  OPERAND_DEPENDENCY_Resource = 5,
};

// Bits of `Operand::Meta`.
enum OperandMeta : int32_t {
  OPERAND_IMMEDIATE = 0x1,
  OPERAND_SCALAR = 0x2,
  OPERAND_REGISTER = 0x4,
  OPERAND_SHIFT = 0x8,
  OPERAND_PREDICATE = 0x10,
  OPERAND_POSITION = 0x20,
  OPERAND_SRAM = 0x40,
  OPERAND_SPECIAL_REGISTER = 0x80,
};

#endif  // IPU_COMPILER_REPRESENTATION_ISA_ENUMS_H_
