// Helpers the input emulations share.
#ifndef IPU_COMPILER_TRANSLATION_INPUT_EMULATION_UTIL_H_
#define IPU_COMPILER_TRANSLATION_INPUT_EMULATION_UTIL_H_

class Instruction;
class Operand;
class Program;

namespace translation {

// The index of the instruction's first data output; an instruction without one is fatal.
int DataOutputIndex(const Instruction* inst);
// The operand, which must be scalar: buffer ids, planes and sheet origins name one place for the
// whole array ("operand->IsScalar()").
Operand* RequireScalar(Operand* operand);
// Removes the rewritten instruction and releases the operands that it alone referred to.
void RemoveRewritten(Program* program, Instruction* inst);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_INPUT_EMULATION_UTIL_H_
