// Emulation of 8-bit arithmetic on 16-bit registers: every 8-bit instruction becomes a 16-bit one.
// An 8-bit value lives in a 16-bit operand whose upper byte may hold anything; the pass records
// per value whether the upper byte is a valid extension (sign extension for signed instructions,
// zero extension for unsigned ones) and extends operands only where the result depends on it
// (division, remainder, comparisons, max, min, shr, avg, abs, dump) and where a 16-bit
// instruction reads the value.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_8BIT_ARITHMETIC_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_8BIT_ARITHMETIC_H_

#include <map>
#include <set>
#include <utility>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {

// The 16-bit operand carrying an 8-bit value, and whether its upper byte is a valid extension.
using ByteEntry = std::pair<Operand*, bool>;

// The entry's operand when it is extended; otherwise new, unplaced instructions that extend the
// low byte (signed: shl then arithmetic shr by 8; unsigned: and with 255). The result is extended.
ByteEntry ExtendByte(bool is_signed, const ByteEntry& entry);

class Emulate8bitArithmetic : public BaseTranslation {
 public:
  explicit Emulate8bitArithmetic(Program* program);
  ~Emulate8bitArithmetic() override;

  void Translate() override;

  // The 16-bit replacement of the 8-bit instruction `inst` from up to three input entries (null
  // operands are not read); its instructions are not placed.
  ByteEntry EmulateInstruction(Instruction* inst, const ByteEntry& e0, const ByteEntry& e1, const ByteEntry& e2);
  // The imports of a block that carry 8-bit values pass their 16-bit operands.
  void WidenBlockOperands(Instruction* block);

 private:
  void Emulate(Instruction* inst);
  void ExtendInputs(Instruction* inst);
  ByteEntry InputEntry(Operand* x);
  // Records `entry` for `key` unless it has one; both operands are held until the end of the run.
  void Record(Operand* key, const ByteEntry& entry);

  // Ordered by operand id, so that two runs over one text give the same program.
  std::map<int32_t, ByteEntry> widened_operands_;
  std::set<Operand*> held_;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_8BIT_ARITHMETIC_H_
