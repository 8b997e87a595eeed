// Builders of new instructions: an instruction of an opcode from the opcode factory, with
// modifiers, the given inputs and fresh output registers of the right kind; ready-made modifier
// records; constant folding of free-standing instruction trees. Builders never insert what they
// make into a program.
#ifndef IPU_COMPILER_REPRESENTATION_INSTRUCTION_BUILDER_H_
#define IPU_COMPILER_REPRESENTATION_INSTRUCTION_BUILDER_H_

#include <ostream>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/sheet_generator_registers.h"

// An empty bit set with width 16 and execution in the halo.
InstructionModifiers DefaultModifiers();
InstructionModifiers SignedB16Modifiers();
InstructionModifiers UnsignedB16Modifiers();
InstructionModifiers SignedB32Modifiers();

// Adds one fresh output register (a second one when `second`): Predicate and Temp requests become
// their scalar kinds for scalar outputs and Shift for a vector Temp that may shift; other kinds
// stay.
void AddOutputOperands(Instruction* inst, int register_type, bool scalar, bool shift_allowed, bool second);
// Null inputs are skipped. A Predicate output for predicate-output opcodes, else Temp (Shift when
// the inputs allow); a second one for wide opcodes; scalar when every given input is.
Instruction* BuildInstruction(int opcode, const InstructionModifiers& modifiers, Operand* in0 = nullptr,
                              Operand* in1 = nullptr, Operand* in2 = nullptr, Operand* in3 = nullptr);
// Outputs of the given kind, always vector and never shift.
Instruction* BuildVectorInstruction(int register_type, int opcode, const InstructionModifiers& modifiers,
                                    Operand* in0 = nullptr, Operand* in1 = nullptr, Operand* in2 = nullptr,
                                    Operand* in3 = nullptr);
// Outputs of the given kind; memory accesses that are not scalar opcodes always get vector outputs;
// a second output for wide opcodes.
Instruction* BuildInstructionWithType(int register_type, int opcode, const InstructionModifiers& modifiers,
                                      Operand* in0, Operand* in1 = nullptr, Operand* in2 = nullptr,
                                      Operand* in3 = nullptr);

#define IR_BUILDER_GIVEN(Name, mnemonic)                                                                           \
  Instruction* Create##Name(const InstructionModifiers& modifiers, Operand* in0, Operand* in1 = nullptr, \
                            Operand* in2 = nullptr, Operand* in3 = nullptr);
#define IR_BUILDER_DEFAULT(Name, mnemonic) \
  Instruction* Create##Name(Operand* in0, Operand* in1 = nullptr, Operand* in2 = nullptr, Operand* in3 = nullptr);
#define IR_BUILDER_BOTH(Name, mnemonic) IR_BUILDER_GIVEN(Name, mnemonic) IR_BUILDER_DEFAULT(Name, mnemonic)
#include "ipu/compiler/representation/instruction_builder.def"
#undef IR_BUILDER_GIVEN
#undef IR_BUILDER_DEFAULT
#undef IR_BUILDER_BOTH

// The operand itself, or, when its producer is a free-standing instruction with one output whose
// inputs fold to constants, a Constant operand holding its value, evaluated in the constant
// context of `context`'s program. The producer then writes the constant.
Operand* FoldConstantOperand(const Instruction* context, Operand* op);

// OPERAND_REGISTER_ and the kind name for types 0 to 17; nothing for others.
void PrintOperandRegisterType(std::ostream& os, int register_type);

// The input index of an I/O start's first trailing input: 7 + the number of sheet-generator register
// words (22 with padding support, else 20 with line-buffer-pool spanning, else 17).
int32_t StartIoTrailingInputIndex(const SheetGeneratorRegisters& registers);
// The same for the register words a stencil-processor description implies.
template <typename StencilProcessorDescription>
int32_t StartIoTrailingInputIndex(const StencilProcessorDescription& description) {
  return StartIoTrailingInputIndex(SheetGeneratorRegisters(description));
}

#endif  // IPU_COMPILER_REPRESENTATION_INSTRUCTION_BUILDER_H_
