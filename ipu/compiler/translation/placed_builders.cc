/*
 * Builds an instruction and links it before a given position in one step, so that consecutive
 * calls with the same position emit code in call order.
 */
#include "ipu/compiler/translation/placed_builders.h"

#include "base/logging.h"
#include "ipu/compiler/machine_specific/lowering_builders.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

Operand* EmitBefore(Instruction* position, int opcode, std::initializer_list<Operand*> inputs,
                    const InstructionModifiers& modifiers, Operand* output) {
  // With a given output the instruction is built with none, so that the caller's operand becomes
  // output 0 and is returned.
  Instruction* inst = lowering::Build(opcode, inputs, &modifiers, output == nullptr ? 1 : 0);
  if (output != nullptr) inst->AddOutput(output);
  InsertBefore(position, inst);
  return inst->Output(0);
}

Instruction* EmitSinkBefore(Instruction* position, int opcode, std::initializer_list<Operand*> inputs,
                            const InstructionModifiers& modifiers) {
  Instruction* inst = lowering::Build(opcode, inputs, &modifiers, 0);
  InsertBefore(position, inst);
  return inst;
}

}  // namespace translation
