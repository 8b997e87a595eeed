// The IR toolkit of the compiler passes: operand and instruction creators, and the editing
// operations that keep producer and consumer links consistent.
//
// Everything the creators return is detached: an operand has no producer and no consumer and is in
// no program registry; an instruction is in no program list.
#ifndef IPU_COMPILER_TRANSLATION_TRANSLATOR_UTIL_H_
#define IPU_COMPILER_TRANSLATION_TRANSLATOR_UTIL_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"

class Program;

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

// ---------------------------------------------------------------------------------------------
// Input edits. To release an operand is to offer it to `Operand::DeleteIfUnused` with the program
// named: it is destroyed (after leaving that program's registry) once nothing produces, consumes
// or holds it.

// Puts `operand` into input slot `index` of `instruction` and gives it a consumer entry. With
// `drop_old_use` the old input loses one entry of the instruction; the old input is then released.
// Block starts follow the import rules of the block model: an operand imported at another slot
// already drops this slot's pair, from the start and from its end, when the pair is a pure import
// (placeholders inside and after, the end reading the outside value); otherwise the slot imports a
// `set` copy of the operand, linked into the program before the block. A block end's slots are
// edited like any instruction's: two of its pairs may hand on one value.
void SetInput(Instruction* instruction, int index, Operand* operand, bool drop_old_use);
// SetInput with the old use dropped.
void ReplaceInput(Instruction* instruction, int index, Operand* operand);
// Import slot `index` of the block start reads a `set` copy of its input instead, made right
// before the block (with the width of the input's producer); returns the copy.
Operand* ImportACopy(Instruction* block_start, int index);
// ReplaceInput of every input slot holding `old_operand`; true when there was one.
bool ReplaceInputOperand(Instruction* instruction, Operand* old_operand, Operand* new_operand);
// Removes the slot's entry from the input's consumers (other slots holding the operand keep
// theirs) and erases the slot; the operand is not released.
void RemoveInput(Instruction* instruction, int index);
// Erases the first slot holding `operand` with its entry in the operand's consumers and releases
// the operand.
void RemoveInputOperand(Instruction* instruction, Operand* operand);
// The index of the first input slot holding `operand`, or -1.
int GetInputIndex(const Instruction* instruction, const Operand* operand);

// ---------------------------------------------------------------------------------------------
// Output edits.

// Output slot `index` receives `operand`, produced by the instruction; the old output loses its
// producer and is released. The operand's former producer is not edited.
void SetOutput(Instruction* instruction, int index, Operand* operand);
// Output slot `index` receives `operand`, produced by the instruction; the old output takes the
// operand's former producer (possibly none) and is returned for the caller to place.
Operand* SwapOutput(Instruction* instruction, int index, Operand* operand);
// Exchanges output i of `a` and output j of `b`; returns the operand now in b's slot j.
Operand* SwapOutputs(Instruction* a, int i, Instruction* b, int j);
// Takes output i from `from_inst` and gives it to `to_inst`: appended when j is -1, else into slot
// j, whose operand must be unused and is released.
void MoveOutput(Instruction* from_inst, int i, Instruction* to_inst, int j);
// Clears the producer of output `index` and erases the slot; nothing is released.
void RemoveOutput(Instruction* instruction, int index);
// Every output slot holding `old_output` receives `new_output`; `old_output` (never a constant)
// loses its producer and is released. True when a slot changed.
bool ReplaceOutputOperand(Instruction* instruction, Operand* old_output, Operand* new_output);

// ---------------------------------------------------------------------------------------------
// Re-targeting uses.

// Every use of `old_operand` becomes a use of `new_operand`; `old_operand` is then released (a
// shared operand without producer leaves the registry of the program that used it).
void ReplaceOperand(Operand* old_operand, Operand* new_operand);
// Only the uses by consumers for which `predicate` holds; `old_operand` is not released.
void ReplaceOperandIf(Operand* old_operand, Operand* new_operand,
                      const std::function<bool(const Instruction*)>& predicate);
// The uses by consumers whose position is above (After), below (Before) the position of the given
// instruction, or in (first, last] (Between). Positions must be current (UpdateInstructionPositions).
void ReplaceOperandAfter(Operand* old_operand, Operand* new_operand, const Instruction* position);
void ReplaceOperandBefore(Operand* old_operand, Operand* new_operand, const Instruction* position);
void ReplaceOperandBetween(Operand* old_operand, Operand* new_operand, const Instruction* first,
                           const Instruction* last);

// ---------------------------------------------------------------------------------------------
// Dependency operands.

// Moves the dependency inputs (resp. outputs) of `src` to `dst`; nothing happens when the
// destination is a block instruction.
void MoveNonDataInputs(Instruction* src, Instruction* dst);
void MoveNonDataOutputs(Instruction* src, Instruction* dst);
// Adds the dependency inputs of `src` that `dst` does not read yet (null dependencies never) to
// `dst`: imported into a block start, fatal for a block end. With `memory_filter`, local-memory
// dependencies go only to memory accesses that are not line-buffer accesses, and global-memory
// dependencies only to line-buffer accesses (and input, output and stall).
void CopyNonDataInputs(Instruction* src, Instruction* dst, bool memory_filter);
// Takes every dependency output of the instruction away from its consumers and destroys it.
void RemoveNonDataOutputs(Instruction* instruction);

// ---------------------------------------------------------------------------------------------
// Instructions.

// Unlinks the instruction and its inputs' entries; with `remove_dead_producers`, producers left
// without used outputs (and without side effects) go too, recursively. Outputs lose their producer.
// The instruction is destroyed unless pinned. Returns the number of instructions removed.
int RemoveInstruction(Instruction* instruction, bool remove_dead_producers = false,
                      bool ignore_non_data = false);
// `new_inst` takes the place of `old_inst` (with its outputs when `move_outputs` is set, its
// dependency operands always); `old_inst` is destroyed unless pinned.
void ReplaceInstruction(Instruction* old_inst, Instruction* new_inst, bool move_outputs);
// Places the instruction, and recursively the not yet placed producers of its inputs, before
// `position` in its program, block and group; producers end up before their users.
Instruction* InsertBefore(Instruction* position, Instruction* instruction);
// InsertBefore of the operand's producer.
Instruction* InsertProducerBefore(Instruction* position, Operand* operand);
// Gives `modifiers` to the instruction, and to its not yet placed producers, when it has no
// modifier flag of its own.
void PropagateModifiers(const InstructionModifiers& modifiers, Instruction* instruction);
// Numbers the instructions 0, 1, 2, ... in list order.
void UpdateInstructionPositions(Program* program);

// ---------------------------------------------------------------------------------------------
// Composite edits.

// Moves `from` into `to` (which has no producer) before `position`: mmov for an SRAM operand,
// copy into a shift-class register, else `opcode`. Returns `to`.
Operand* InsertMove(Instruction* position, Operand* from, Operand* to, int opcode);
// A copy of the operand in a fresh register of its own kind (a ScalarTemp for a non-register),
// made before `position`; a Null constant is returned as it is.
Operand* CopyToScalar(Instruction* position, Operand* operand);
// operand * scale + offset, computed before `position` (constants are folded into a new constant).
// Width -1 chooses the width from the operand's bounds: doubled from the instruction's width until
// the result's interval fits, at most 32 bits.
Operand* InsertScaleAndOffset(Instruction* position, Operand* operand, int64_t scale, int64_t offset, int width,
                              bool force);

// ---------------------------------------------------------------------------------------------
// Queries.

// The same operand; constants of one kind with equal values; or symbols of one name.
bool AreOperandsEqual(Program* program, Operand* a, Operand* b);
// Both constants with equal values (of any constant kinds).
bool AreValuesEqual(Program* program, Operand* a, Operand* b);
// The constant's value, read in the program of its first consumer.
int64_t ReadConstant(const Operand* op);

// Whether `outer` (null: the program level, or a block start) encloses `inner`; never itself.
bool IsSurroundingBlock(const Instruction* outer, const Instruction* inner);
bool IsSurroundingOrSameBlock(const Instruction* outer, const Instruction* inner);
// The block start inside which the operand's value lives (null: the program level).
Instruction* GetProducerBlock(const Operand* op);
// Whether the output paired with input `input_index` of a block instruction is not a register.
bool HasPlaceholderExport(const Instruction* inst, int input_index);

// The first producer of the value that is not a block instruction, or null.
Instruction* GetNonBlockProducer(const Operand* operand);
// Follows copy, mov, mmov and set producers back to the operand they copy.
Operand* FollowCopies(Operand* operand);
// Follows copies downstream while their output has exactly one consumer entry.
Instruction* SkipMoves(Instruction* instruction);
// Whether the value is used as signed: by its first non-block producer, or its first consumer.
bool IsSignedOperand(const Operand* operand);
// Whether the operand reaches an instruction of `opcode` through at most `depth` consumers.
bool ReachesOpcode(const Operand* operand, int opcode, int depth);
bool HasShiftWritingConsumer(const Operand* operand);

// The nearest output before `instruction` whose meta word has every bit of `meta_mask` and whose
// index is `index`, defined in the instruction's block or one enclosing it; null when none.
Operand* FindReachingDefinitionByMeta(const Program* program, int meta_mask, int64_t index,
                                      const Instruction* instruction);
// The same for the scalar position registers.
Operand* FindReachingDefinition(const Program* program, int64_t index, const Instruction* instruction);

// The slot of the VLIW word producing `op` that writes it, or null.
Instruction* FindProducingSlotInstruction(const Operand* op);
// The inner instruction of the bundle that produces `op`, or null.
Instruction* FindBundledProducer(const Instruction* bundle, const Operand* op);
// The plane indices of the stores (or, with `loads`, the loads) of the named buffer.
std::set<int64_t> FindPlaneIndicesByBufferName(const Program* program, const std::string& buffer_name,
                                                bool loads);
// A line-buffer access whose interlock output is not waited for by a stall first.
bool HasUnstalledInterlock(const Instruction* instruction);
// Whether no producer stage of `stage` other than `other` depends on `other` (for pipeline stages).
template <typename Stage>
bool HasOnlyDirectPathFrom(const Stage* stage, const Stage* other) {
  for (const Stage* producer : stage->GetProducerStages()) {
    if (producer != other && producer->DependsOn(other)) return false;
  }
  return true;
}
// Whether `b` depends on `a` only directly: no producer of `b` other than `a` depends on `a` (the
// stage merger's test before fusing a producer and its consumer).
template <typename Stage>
bool HasSinglePath(const Stage* a, const Stage* b) {
  return HasOnlyDirectPathFrom(b, a);
}

// Opcode classes.
bool IsCopyInstruction(const Instruction* instruction);
bool IsShiftInstruction(const Instruction* instruction);
// rdny, or rdnxyi whose constant input 1 has bit 0x100.
bool IsYShiftInstruction(const Instruction* instruction);

// ---------------------------------------------------------------------------------------------
// Dependencies and block construction
//
// A dependency is an output of the instruction that must come first and an input of the one that
// must wait; its kind is the dependency type (1 generic, 2 null, 3 local memory, 4 global memory,
// 5 resource). Pairs that carry nothing hold NullDependency placeholders labelled with the text of
// the dependency they stand for.

// Makes `consumer` wait for `producer` through a dependency of `kind`, placed at the block level
// where both are visible (a producer inside a block is represented by the block, a consumer by its
// outermost block start below that level). Null, and nothing done, when either is null.
Operand* InsertDependency(int kind, Instruction* producer, Instruction* consumer);
Operand* InsertGenericDependency(Instruction* producer, Instruction* consumer);
// Connects two instructions of one block; reuses the producer's first dependency of the kind.
// A block start producer hands the dependency out at its block end.
Operand* InsertDependencyAtSameLevel(int kind, Instruction* producer, Instruction* consumer);
// Connects `consumer` itself, nested anywhere inside the producer's block, and imports the
// dependency into every block in between.
void InsertDependencyThroughBlocks(int kind, Instruction* producer, Instruction* consumer);
// Adds a resource dependency, routed around blocks (through two memdeps around a block that
// produces it); prints "Added resource dependency from ... to ..." with the debug output on.
void InsertResourceDependency(Instruction* producer, Instruction* consumer);
// Links a block start to its block end through a new Handle register.
void ConnectBlockHandle(Instruction* block_start, Instruction* block_end);
// Completes a loop (inputs start, end, step; output the loop variable) with its endloop; code after
// the endloop reads the variable's final value. Positions must be current.
void AttachEndloop(Instruction* loop, Instruction* endloop);
// Completes an if (input the condition) with its endif.
void AttachEndif(Instruction* if_instruction, Instruction* endif);
// Inserts an empty if block on `condition` before `position`; returns the if.
Instruction* InsertIf(Instruction* position, Operand* condition);
// The first if whose condition prints as `name`, or null.
Instruction* FindIfByCondition(const Program* program, const std::string& name);
// The found if, or a new one before `position` on a new symbol `name` (not entered in the
// program's symbol table).
Instruction* FindOrInsertIf(Program* program, Instruction* position, const std::string& name);
// Makes `operand` available inside the block and returns what the block's body must read; the
// uses inside the block are re-targeted to it. Positions must be current.
Operand* ImportIntoBlock(Instruction* block, Operand* operand);
// Connects every use of a variable to the definition that reaches it, through block imports and
// exports. `definitions` are the definitions of one variable; positions must be current.
void ThreadDefinitionsThroughBlocks(const std::vector<Operand*>& definitions);

// ---------------------------------------------------------------------------------------------
// The program verifier

// Checks the structural invariants of a program between phases and stops the program on the first
// violation: instructions belong to the program and are alive, producer and consumer links agree,
// no deleted operand is referenced, values cross blocks only through imports (once lifetimes are
// split, in a vISA program), block starts and ends have matching columns, and (unless
// `allow_halo_compute`) no plain arithmetic computes on halo data only. Final pISA programs pass.
void VerifyProgram(const Program* program, bool allow_halo_compute);
// For a value reloaded by an mmov from a memory slot that an mmov filled from a register: that
// register value. Null for anything else.
Operand* GetSpillReloadSource(const Operand* operand);

// ---------------------------------------------------------------------------------------------
// Program rewrites

// A new instruction of `opcode` with `modifiers`, the given inputs (consumer entries made) and one
// fresh output: a Predicate (ScalarPredicate) for opcodes with a predicate result, else a Temp
// (ScalarTemp), scalar when every input is. Detached like every creator's result.
Instruction* CreateInstructionWithInputs(int opcode, const InstructionModifiers& modifiers,
                                         const std::vector<Operand*>& inputs);

// Removes the closing terminate (the program's last instruction must be one).
void RemoveTerminate(Program* program);
// Renames every definition of the scalar positions 0 and 1 into a ScalarTemp of its own and
// makes every read use the definition that reaches it, imported into the blocks in between. With
// `initialise` both positions start as 0, defined at the start of the program.
void ReplacePositionOperands(Program* program, bool initialise);
// A local copy named with ".shifted" appended for every block-constant buffer of the program. A
// record already named so (a second run) is fatal.
void AddShiftedBlockConstantBuffers(Program* program);
// A vector predicate with the value of the scalar predicate, computed before `position` (a
// constant needs no instruction).
Operand* ScalarPredicateToPredicate(Instruction* position, Operand* scalar_predicate);
// Appends the producers of the instruction's dependency inputs (looking through memdeps) to
// `producers`; with `detach` the instruction loses its dependency inputs.
void CollectDependencyProducers(Instruction* instruction, std::vector<Instruction*>* producers, bool detach);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_TRANSLATOR_UTIL_H_
