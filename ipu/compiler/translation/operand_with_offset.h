// Decompositions of an operand's value through the address arithmetic that produces it: a base and
// a constant offset, an affine form (base * scale + offset), and a symbolic offset (base + offset
// + added symbols - subtracted symbols). Each is a small value that the caller owns; only the
// materialising operations change the program.
#ifndef IPU_COMPILER_TRANSLATION_OPERAND_WITH_OFFSET_H_
#define IPU_COMPILER_TRANSLATION_OPERAND_WITH_OFFSET_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"

class Program;

namespace translation {

// value = base + offset; without a base the value is the constant offset.
struct OperandWithOffset {
  Operand* base = nullptr;
  int64_t offset = 0;

  // The value as one operand: the base itself, a new add of the base and the offset with
  // `modifiers` placed before `position`, or a new constant.
  Operand* Materialize(const InstructionModifiers& modifiers, Instruction* position) const;
  // Whether the value is known to be a multiple of `alignment` (> 0), through the base's entry of
  // its program's alignment table (a missing entry is added as (1, 0)).
  bool IsAligned(int64_t alignment) const;

  // A strict weak order: the same base by offset; different bases by their printed forms, and
  // bases that print alike by operand id.
  bool operator<(const OperandWithOffset& other) const;
  bool operator==(const OperandWithOffset& other) const { return base == other.base && offset == other.offset; }
  bool operator!=(const OperandWithOffset& other) const { return !(*this == other); }
};

// value = base * scale + offset; without a base (scale 0) the value is the constant offset.
struct AffineForm {
  Operand* base = nullptr;
  int64_t scale = 0;
  int64_t offset = 0;

  // The same strict weak order as OperandWithOffset's, with the scale compared before the offset.
  bool operator<(const AffineForm& other) const;
  bool operator==(const AffineForm& other) const {
    return base == other.base && scale == other.scale && offset == other.offset;
  }
  bool operator!=(const AffineForm& other) const { return !(*this == other); }
};

// The base's text, "*" and the scale when it is not 1, "+", the offset ("t7*4+3"); without a base
// only the offset.
std::ostream& operator<<(std::ostream& os, const AffineForm& form);

// value = base + offset + sum(added) - sum(subtracted); a symbol name never stands in both maps.
struct SymbolicOffset {
  Operand* base = nullptr;
  int64_t offset = 0;
  std::multimap<std::string, Operand*> added;
  std::multimap<std::string, Operand*> subtracted;

  // A constant (a symbol with a known value included) with consumers changes the offset; any other
  // symbol cancels one subtracted (added) entry of its name or is added (subtracted). Anything
  // else is fatal.
  void AddSymbol(Operand* symbol);
  void SubtractSymbol(Operand* symbol);
  // The value as one operand, computed before `position`.
  Operand* Materialize(Instruction* position) const;
  // Same base: offset, map sizes, then the names in order; otherwise the bases' printed forms.
  // Bases that print alike are ordered by operand id.
  bool operator<(const SymbolicOffset& other) const;
};

OperandWithOffset GetOperandWithOffset(Operand* operand);
// The operand must have a producer or a consumer, through which its program is found.
AffineForm GetAffineForm(Operand* operand);
// Constants are read in `program`'s constant context.
AffineForm GetAffineForm(Operand* operand, Program* program);
// The chain is followed only inside the block of `position` when one is given.
SymbolicOffset GetSymbolicOffset(Operand* operand, const Instruction* position);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_OPERAND_WITH_OFFSET_H_
