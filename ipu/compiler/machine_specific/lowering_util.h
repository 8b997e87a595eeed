// Small edits the machine-specific lowerings share.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_LOWERING_UTIL_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_LOWERING_UTIL_H_

#include <set>
#include <vector>

class Instruction;
class Operand;
class Program;

namespace translation {

// Offers each distinct operand of the list once to `Operand::DeleteIfUnused`: what a removed or
// replaced instruction read and nothing else uses goes.
void ReleaseOperands(const std::vector<Operand*>& operands, Program* program);
// Offers each of `candidates` that no instruction of the program lists to `DeleteIfUnused`. A
// constant output (the Null an instruction writes nothing to) has no link to its instruction, so
// it would count as unused while still listed.
void ReleaseUnlistedOperands(const std::set<Operand*>& candidates, Program* program);

// A constant of kind Null (an absent operand).
bool IsNullConstant(const Operand* operand);
// A constant with a value known now: neither a Null nor a late-bound symbol.
bool IsPlainConstant(const Operand* operand);
// An operand that lives in the lanes' RAM (Spill, ScalarSpill, ScalarConst, Sheet).
bool IsSramOperand(const Operand* operand);

// A VLIW word is the consumer and producer of record of its slots' operands (the slots keep their
// own lists): these edits keep both in step.
// `new_slot` (built with its own operand links) takes the place of `old_slot` in `word`.
void ReplaceWordSlot(Instruction* word, Instruction* old_slot, Instruction* new_slot);
// Input `index` of `slot` (a slot of `word`) becomes `operand`.
void SetWordSlotInput(Instruction* word, Instruction* slot, int index, Operand* operand);

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_LOWERING_UTIL_H_
