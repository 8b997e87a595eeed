// Queries on single instructions that tell the back end how an instruction may share a VLIW word:
// its one broadcast value, its one immediate value, the lane resources it occupies and whether it
// writes a carry or overflow predicate beside its result.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_MACHINE_SPECIFIC_UTIL_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_MACHINE_SPECIFIC_UTIL_H_

class Instruction;
class Operand;

namespace translation {

// The value a vector instruction takes from outside its lanes: the last of its immediate inputs and
// scalar non-Bypass register inputs, which must all agree. Null for scalar instructions, for
// instructions that never reach a VLIW word and when there is none.
Operand* GetBroadcastOperand(const Instruction* instruction);
// The immediate the instruction encodes: the last of its immediate inputs, which must all agree.
Operand* GetImmediateOperand(const Instruction* instruction);
// The lane resources (bits 1, 2, 4, 8 and 16) the instruction occupies in a word.
int GetResourceMask(const Instruction* instruction);
// Whether output 1 is a carry or overflow predicate (modifier co or ov).
bool HasPredicateSecondOutput(const Instruction* instruction);

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_MACHINE_SPECIFIC_UTIL_H_
