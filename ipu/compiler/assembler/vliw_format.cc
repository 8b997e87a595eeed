/*
 * Finds where each field of a machine word starts by summing the widths in front of it. LaneFormat
 * offsets count from the lane's own start, so a position in the word is the lane's VliwFormat
 * offset plus the field's offset.
 */
#include "ipu/compiler/assembler/vliw_format.h"

namespace assembler {

// The initializers follow the struct's field order, which lists sources before destinations
// although destinations come first in the word.
LaneFormat LaneFormat::Scalar() { return LaneFormat{2, 5, 2, 3, 6, 4, 16, 12, 8, 4, 4}; }
LaneFormat LaneFormat::Math() { return LaneFormat{2, 4, 2, 2, 6, 4, 16, 10, 0, 0, -1}; }
LaneFormat LaneFormat::Memory() { return LaneFormat{1, 1, 1, 0, 4, 4, 16, 10, 0, 0, -1}; }

int LaneFormat::GetWidth() const {
  return mode_width_ + num_opcodes_ * opcode_width_ + (num_destinations_ + num_sources_) * register_width_;
}

int LaneFormat::GetOpcodeOffset(int i) const { return mode_width_ + i * opcode_width_; }

int LaneFormat::GetDestinationOffset(int i) const {
  return mode_width_ + num_opcodes_ * opcode_width_ + i * register_width_;
}

int LaneFormat::GetSourceOffset(int i) const {
  return mode_width_ + num_opcodes_ * opcode_width_ + (num_destinations_ + i) * register_width_;
}

int LaneFormat::GetMemoryImmediateHighOffset() const {
  // Ends flush with the second opcode field: for the scalar lane 3 + 12 - 8 = 7, so lane bits 7 to
  // 14.
  return mode_width_ + 2 * opcode_width_ - memory_immediate_high_width_;
}

int LaneFormat::GetMemoryImmediateLowOffset() const {
  return mode_width_ + num_opcodes_ * opcode_width_ + (num_destinations_ + num_sources_ - 2) * register_width_;
}

VliwFormat::VliwFormat() : scalar_(LaneFormat::Scalar()), math_(LaneFormat::Math()), memory_(LaneFormat::Memory()) {}

int VliwFormat::GetWidth() const {
  // The defaults give 9 + 43 + 38 + 12 + 16 + 10 = 128, so widening one field must be balanced by
  // another.
  return padding_width_ + scalar_.GetWidth() + math_.GetWidth() + memory_.GetWidth() + immediate_width_ +
         memory_immediate_width_;
}

int VliwFormat::GetScalarOffset() const { return padding_width_; }
int VliwFormat::GetMathOffset() const { return GetScalarOffset() + scalar_.GetWidth(); }
int VliwFormat::GetMemoryOffset() const { return GetMathOffset() + math_.GetWidth(); }
int VliwFormat::GetImmediateOffset() const { return GetMemoryOffset() + memory_.GetWidth(); }
int VliwFormat::GetMemoryImmediateOffset() const { return GetImmediateOffset() + immediate_width_; }
int VliwFormat::GetImmediateWidth() const { return immediate_width_; }

}  // namespace assembler
