// One machine word of a pISA program: the slot instructions issued together. The word takes over
// the operands of its slots, so that the rest of the program sees one producer and one consumer,
// and owns the slots.
#ifndef IPU_COMPILER_REPRESENTATION_VERY_LARGE_INSTRUCTION_WORD_H_
#define IPU_COMPILER_REPRESENTATION_VERY_LARGE_INSTRUCTION_WORD_H_

#include <ostream>
#include <vector>

#include "ipu/compiler/representation/instruction.h"

class VeryLargeInstructionWord : public Instruction {
 public:
  // Opcode VLIW, trait word 0, no context instruction.
  VeryLargeInstructionWord();
  // Deletes the slots, then lets go of the word's operands.
  ~VeryLargeInstructionWord() override;

  // Every slot in order, each over all lanes.
  void Execute(const ExecutionContext& context) override;
  bool IsScalar() const override;
  // The same modifier bits and trait word, and pairwise equivalent slots.
  bool IsEquivalent(const Instruction* other) const override;
  // The slots' texts, each left-aligned in 25 columns, separated by " | ".
  void Print(std::ostream& os) const override;
  const std::vector<Instruction*>& Slots() const override;
  // The slot holding `old_slot` holds `new_slot`; `old_slot` is deleted. Operands do not move.
  void ReplaceSlot(Instruction* old_slot, Instruction* new_slot) override;
  // Inserts `new_slot` before the slot holding `position`. Operands do not move.
  void InsertSlotBefore(Instruction* position, Instruction* new_slot) override;
  void RemoveDependencies() override;

  // TransferOperands, then `inst` becomes the last (first) slot.
  void AddSlot(Instruction* inst);
  void AddSlotFront(Instruction* inst);
  // The word takes `inst`'s inputs (as their consumer in place of `inst`) and outputs (as their
  // producer), and `inst` takes the word's position; `inst` keeps its own operand lists.
  void TransferOperands(Instruction* inst);

 private:
  std::vector<Instruction*> slots_;
};

#endif  // IPU_COMPILER_REPRESENTATION_VERY_LARGE_INSTRUCTION_WORD_H_
