// Builders that place what they build: an instruction of an opcode with its inputs and one output,
// linked before a position (with its unplaced producers), for passes that emit straight-line code.
#ifndef IPU_COMPILER_TRANSLATION_PLACED_BUILDERS_H_
#define IPU_COMPILER_TRANSLATION_PLACED_BUILDERS_H_

#include <initializer_list>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"

namespace translation {

// A new instruction with `modifiers`, `inputs` and one output, placed before `position`: `output`
// when given, else a fresh register (a predicate for predicate producers, scalar when every input
// is). Returns the output.
Operand* EmitBefore(Instruction* position, int opcode, std::initializer_list<Operand*> inputs,
                    const InstructionModifiers& modifiers, Operand* output = nullptr);
// The same without an output (stores, outputs); returns the instruction.
Instruction* EmitSinkBefore(Instruction* position, int opcode, std::initializer_list<Operand*> inputs,
                            const InstructionModifiers& modifiers);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_PLACED_BUILDERS_H_
