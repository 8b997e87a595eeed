// Emulation of 32-bit memory and I/O accesses on the stencil processor's 16-bit memories: a 32-bit
// element at index i becomes the 16-bit words 2i (low half) and 2i + 1 (high half). Loaded halves
// are joined by `pack`, stored values split by `unpack`; the 32-bit arithmetic emulation later turns
// those into register pairs.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_32BIT_IO_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_32BIT_IO_H_

#include <array>
#include <cstdint>
#include <map>
#include <set>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {

// Sets the program property representation::kOptionEmulate32BitIo, which tells the compiled-application
// builder that the stage's 32-bit buffers are held as pairs of 16-bit words.
class Emulate32bitIO : public BaseTranslation {
 public:
  explicit Emulate32bitIO(Program* program);
  ~Emulate32bitIO() override;

  void Translate() override;

 private:
  void EmulateLoad(Instruction* inst, int address_index);
  void EmulateStore(Instruction* inst, int address_index, int value_index);
  void EmulateLdvec(Instruction* inst);
  void EmulateLdsheet(Instruction* inst);
  void EmulateStsheet(Instruction* inst);
  void EmulateScalarStall(Instruction* inst);
  void EmulateVectorStall(Instruction* inst);

  // A 16-bit copy of the access (default modifiers, width 16), not placed.
  Instruction* MakeCopy(Instruction* inst) const;
  // Copy j of a sheet or vector access: all its inputs, the address at `address_index` scaled by 2
  // plus `offset`, and in the first copy the flags 5 to 7 off. Not placed.
  Instruction* MakeSheetCopy(Instruction* inst, int j, int address_index, int64_t offset) const;
  // The record of the buffer the access addresses is declared with 16-bit elements.
  void NarrowBuffer(Instruction* inst);
  // A memdep that takes over the access's dependency outputs, or null when it has none.
  Instruction* CollectDependencies(Instruction* inst);
  // A new dependency output of `access` that `memdep` waits for (nothing without a memdep).
  static void OrderBefore(Instruction* access, Instruction* memdep);
  // Records the replacement of `value` in copy `half`.
  void RecordHalf(Operand* value, int half, Operand* replacement);
  // Removes the replaced access; its operands are kept until the end of the run, when those left
  // without producer and consumers are released.
  void RemoveAccess(Instruction* inst);
  void Hold(Operand* op);
  void ReleaseHeldOperands();
  // The halves of a value of a split sheet or vector access; the entry must exist.
  Operand* SplitHalf(Operand* value, int half) const;

  // For a value of a split sheet or vector access: the operands that replace it in the first and
  // in the second 16-bit copy.
  std::map<Operand*, std::array<Operand*, 2>> split_outputs_;
  std::set<Operand*> held_;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_EMULATE_32BIT_IO_H_
