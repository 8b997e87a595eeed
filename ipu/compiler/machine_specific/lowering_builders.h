// Small builders the arithmetic lowerings share: operands, modifier records and unplaced
// instructions.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_LOWERING_BUILDERS_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_LOWERING_BUILDERS_H_

#include <cstdint>
#include <initializer_list>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"

namespace translation {
namespace lowering {

Operand* Const(int64_t value);
Operand* Zero();
Operand* Null();

// `b16`, plus `s` when signed.
InstructionModifiers Width16(bool is_signed);
// Unsigned 16-bit (`b16` only) and signed 16-bit modifiers.
const InstructionModifiers& U16();
const InstructionModifiers& S16();
// Unsigned 32-bit (`b32` only) and signed 32-bit modifiers.
const InstructionModifiers& U32();
const InstructionModifiers& S32();
// `modifiers` plus (or less) one modifier.
InstructionModifiers With(InstructionModifiers modifiers, int modifier);
InstructionModifiers Without(InstructionModifiers modifiers, int modifier);

// A new, unplaced instruction (in the context of `context` when given) with the inputs and
// `outputs` fresh registers: predicates for a predicate-producing opcode, scalar when every input
// is. Without modifiers it has none, so that the replaced instruction's modifiers can be
// propagated to it when it is placed.
Instruction* Build(int opcode, std::initializer_list<Operand*> inputs, const InstructionModifiers* modifiers = nullptr,
                   int outputs = 1, const Instruction* context = nullptr);
// Output 0 of Build(...).
Operand* Op(int opcode, std::initializer_list<Operand*> inputs, const InstructionModifiers* modifiers = nullptr);

}  // namespace lowering
}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_LOWERING_BUILDERS_H_
