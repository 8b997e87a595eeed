// The IR toolkit of the compiler passes: operand and instruction creators, and the editing
// operations that keep producer and consumer links consistent.
//
// Everything the creators return is detached: an operand has no producer and no consumer and is in
// no program registry; an instruction is in no program list.
#ifndef IPU_COMPILER_TRANSLATION_TRANSLATOR_UTIL_H_
#define IPU_COMPILER_TRANSLATION_TRANSLATOR_UTIL_H_

#include <cstdint>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"

namespace translation {

// First index handed out by the fresh-register counters (one per register type).
constexpr int64_t kFirstFreshRegisterIndex = 1000;

// A new register operand of `register_type` (1 to 16; anything else is fatal). Index -1 takes the
// next value of that type's process-wide counter.
Operand* CreateRegisterOperand(int register_type, int64_t index);
Operand* CreateTempOperand(int64_t index);
Operand* CreateShiftOperand(int64_t index);
Operand* CreatePredicateOperand(int64_t index);
Operand* CreateScalarTempOperand(int64_t index);
Operand* CreateScalarPredicateOperand(int64_t index);
Operand* CreateInterlockOperand(int64_t index);
Operand* CreateSpillOperand(int64_t index);
Operand* CreateScalarSpillOperand(int64_t index);
Operand* CreateSheetOperand(int64_t index);
Operand* CreateSheetGeneratorOperand(int64_t index);
Operand* CreateHandleOperand(int64_t index);
// A fresh Temp, or ScalarTemp when `scalar` is set.
Operand* CreateTempOrScalarTemp(bool scalar);
// A fresh Predicate, or ScalarPredicate when `scalar` is set.
Operand* CreatePredicateOrScalarPredicate(bool scalar);

// A new constant operand of `constant_type` (1 to 9; anything else is fatal) holding `value`;
// unlike the program's shared constants it is neither looked up nor registered.
Operand* CreateConstantOperand(int constant_type, int64_t value);

// A new dependency operand of `dependency_type` (1 to 5) with the next number of that kind.
Operand* CreateDependency(int dependency_type);

// A fresh register that can hold an SRAM operand's value: Spill gives Temp, ScalarSpill gives
// ScalarTemp, Sheet gives Shift.
Operand* CreateRegisterForMemoryOperand(const Operand* operand);
// For an SRAM operand the register of CreateRegisterForMemoryOperand; else a fresh register of
// the operand's own register type.
Operand* CreateSimilarRegisterOperand(const Operand* operand);

// A new instruction of the opcode's class with the opcode's trait word; null outside 4 to 178.
// With a context instruction the new one takes its program, block head and group id.
Instruction* CreateInstruction(const Instruction* context, int opcode);
Instruction* CreateInstruction(int opcode, const Instruction* context = nullptr);

// A detached copy: same opcode, context and modifiers, the same inputs, and a fresh register for
// every register output (other outputs are not reproduced).
Instruction* CloneInstruction(const Instruction* source);

// add for aadd, addfp for aaddfp, NONE for every other opcode.
int AtomicToArithmeticOpcode(int opcode);

// Puts `operand` into input slot `index` of `instruction` and gives it a consumer entry. With
// `drop_old_use` the old input loses one entry of the instruction; the old input is then offered
// for deletion. Block instructions follow the import rules of the block model: an operand imported
// at another slot already drops this slot's pair when its export is a placeholder; when the export
// is a register the slot imports a `set` copy of the operand, linked into the program before the block.
void SetInput(Instruction* instruction, int index, Operand* operand, bool drop_old_use);
// SetInput with the old use dropped.
void ReplaceInput(Instruction* instruction, int index, Operand* operand);
// The index of the first input slot holding `operand`, or -1.
int GetInputIndex(const Instruction* instruction, const Operand* operand);

// Every use of `old_operand` becomes a use of `new_operand`; `old_operand` is then offered for
// deletion.
void ReplaceOperand(Operand* old_operand, Operand* new_operand);

// Follows copy, mov, mmov and set producers back to the operand they copy.
Operand* FollowCopies(Operand* operand);

// Moves the dependency inputs (resp. outputs) of `source` to `destination`; nothing happens when
// the destination is a block instruction.
void MoveNonDataInputs(Instruction* source, Instruction* destination);
void MoveNonDataOutputs(Instruction* source, Instruction* destination);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_TRANSLATOR_UTIL_H_
