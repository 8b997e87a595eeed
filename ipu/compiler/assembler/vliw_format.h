// The layout of one 128-bit VLIW machine word: three lanes (scalar, math, memory) after the padding,
// then the shared immediate and memory-immediate fields. Positions count from the most significant
// bit of the word's bit string.
#ifndef IPU_COMPILER_ASSEMBLER_VLIW_FORMAT_H_
#define IPU_COMPILER_ASSEMBLER_VLIW_FORMAT_H_

namespace assembler {

// One lane: mode bits, opcode fields, destination register fields, source register fields.
struct LaneFormat {
  int num_opcodes_ = 0;
  int num_sources_ = 0;
  int num_destinations_ = 0;
  int mode_width_ = 0;
  int opcode_width_ = 0;
  int register_width_ = 0;
  // Widths in which the lane's immediate and memory-immediate operands are range-checked.
  int immediate_width_ = 0;
  int memory_immediate_width_ = 0;
  // Bits of the lane's own memory immediate placed over its opcode fields and over a register field.
  int memory_immediate_high_width_ = 0;
  int memory_immediate_low_width_ = 0;
  // The source field that carries the word's broadcast value, -1 for none.
  int broadcast_source_ = -1;

  static LaneFormat Scalar();
  static LaneFormat Math();
  static LaneFormat Memory();

  int GetWidth() const;
  int GetOpcodeOffset(int i) const;
  // Register field i counted from the first destination field.
  int GetDestinationOffset(int i) const;
  int GetSourceOffset(int i) const;
  int GetMemoryImmediateHighOffset() const;
  // The second-to-last register field.
  int GetMemoryImmediateLowOffset() const;
};

struct VliwFormat {
  VliwFormat();

  LaneFormat scalar_;
  LaneFormat math_;
  LaneFormat memory_;
  // Lanes; a word carries num_slots_ + 1 slot instructions, the first being the broadcast slot.
  int num_slots_ = 3;
  int immediate_width_ = 16;
  int memory_immediate_width_ = 10;
  int scalar_memory_immediate_width_ = 12;
  int padding_width_ = 9;

  int GetWidth() const;
  int GetScalarOffset() const;
  int GetMathOffset() const;
  int GetMemoryOffset() const;
  int GetImmediateOffset() const;
  int GetMemoryImmediateOffset() const;
  int GetImmediateWidth() const;
};

}  // namespace assembler

#endif  // IPU_COMPILER_ASSEMBLER_VLIW_FORMAT_H_
