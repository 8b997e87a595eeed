// Loop utilities of the IR toolkit.
#ifndef IPU_COMPILER_TRANSLATION_LOOP_UTIL_H_
#define IPU_COMPILER_TRANSLATION_LOOP_UTIL_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "ipu/compiler/representation/bounds.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"

class Program;

namespace translation {

// A value as target * scale + offset.
struct LinearValueBounds {
  // The operand the value is expressed in (usually a loop's counter).
  const Operand* target = nullptr;
  int32_t scale = 1;
  Bounds offset = Bounds(0, 0);
};

// Whether `operand` can be expressed through the state's target by sums, differences, products
// and left shifts by constants, and multiply-adds with a constant factor; the state then holds
// the scale and the offset gathered. Entries come from the producers' program bounds. A false
// answer leaves the state unchanged.
bool ComputeValueBounds(LinearValueBounds* state, const Operand* operand);

// --- Counted loops ---
//
// Layout of a loop as CreateLoop builds it (and every loop the compiler makes):
//   loop    inputs  [null, counter start (a mov's output), end, step]
//           outputs [handle, counter inside, null, null]
//   endloop inputs  [handle, counter inside, end, step]
//           outputs [null, counter after, null, null]
// The three counters are ScalarTemp registers with the mov's register index.

// Links a mov of `start` into a fresh ScalarTemp (with `modifiers`), then the loop and its endloop,
// before `position` in its block; returns the loop.
Instruction* CreateLoop(Instruction* position, Operand* start, Operand* end, Operand* step,
                        const InstructionModifiers& modifiers);
// CreateLoop with the position's own modifiers.
Instruction* InsertLoop(Instruction* position, Operand* start, Operand* end, Operand* step);
// The loop's start (input 1) and end (input 2), each followed back through copies.
Operand* GetLoopStart(const Instruction* loop);
Operand* GetLoopEnd(const Instruction* loop);

struct ConstantLoopBounds {
  int32_t start = 0;
  int32_t end = 0;
  int32_t step = 0;
};
// A non-null loop whose start, end and step are constants.
bool HasConstantLoopBounds(const Instruction* loop);
ConstantLoopBounds GetConstantLoopBounds(const Instruction* loop);
// A loop whose start and end have single-valued entries in the program's bounds table.
bool HasKnownLoopBounds(const Instruction* instruction);

// The first loop that iterates traversal dimension `dimension`: its counter is the scalar position
// of the dimension, or its step is the program's range-step symbol of the dimension.
Instruction* FindTraversalLoop(const Program* program, int dimension);
// For each ldsheet or stsheet whose input 3 comes from the loop directly around it, that loop.
std::vector<Instruction*> FindSheetAccessLoops(const Program* program);
// Each loop whose counter (not a position) reaches an ldsheet within 5 levels of data consumers.
std::vector<Instruction*> FindSheetLoadLoops(const Program* program);

// --- Values across a block ---
// Output i of a block instruction for its input i.
Operand* GetLoopOutput(const Instruction* loop, const Operand* input);
// Input i of a block instruction for its output i.
Operand* GetLoopInputForOutput(const Instruction* loop, const Operand* output);
// For an operand a block end reads at i: output i of its block start; null when no block end
// reads it.
Operand* GetLoopOutputForEndloopInput(const Operand* op);
// For output i of a block start: input i of its block end.
Operand* GetEndloopInputForLoopOutput(const Operand* op);
// For input i of a block start: output i of its block end (the value after the block).
Operand* GetEndloopOutputForLoopInput(const Instruction* loop, const Operand* op);
// The operand's first consumer, followed across a block start or end to the first consumer of the
// value on the other side.
Instruction* GetConsumerAcrossBlock(const Operand* op);

// Carries a register through a block: (given -> inside) on the block start, (carried -> after) on
// its block end, all of the given register's type and index. Returns {inside, carried}: the body
// reads inside and must produce carried.
std::pair<Operand*, Operand*> AddLoopCarriedRegister(Instruction* block_start, Operand* given);
// The same with the block end's output `given_after.second`.
std::pair<Operand*, Operand*> AddLoopCarriedRegister(Instruction* block_start,
                                                     std::pair<Operand*, Operand*> given_after);

// --- Dependence and invariance ---
// Whether `op`'s value depends on what `instruction` computes (see the rules in the source).
bool DependsOnInstruction(const Instruction* instruction, const Operand* op);
bool IsConsumedBy(const Instruction* instruction, const Operand* op);
// Whether the instruction reads nothing that changes inside its block (with `recursive`, values
// computed in the block from invariant instructions count as invariant) and the block does not
// read back what it computes.
bool IsLoopInvariant(const Instruction* instruction, bool recursive);
// Moves the instruction before its block start, imports its outputs into the block and copies the
// block's dependencies to it. The caller checks invariance.
void HoistOutOfBlock(Instruction* instruction);
// At every index where `op` is an input, the output is a Null constant or a null dependency.
bool HasNullOutputsFor(const Instruction* instruction, const Operand* op);
// The instruction, or the block start around it, whose block head is `block_start`; null if none.
Instruction* GetAncestorInBlock(Instruction* instruction, const Instruction* block_start);
bool IsUsedByBlockStart(const Operand* op);
bool IsUsedByBlockEnd(const Operand* op);
bool IsUsedByBlockInstruction(const Operand* op);
// Some block start (block end) reads `op` at i with an output i that is not a placeholder.
bool HasNonNullBlockStartUse(const Operand* op);
bool HasNonNullBlockEndUse(const Operand* op);
// A block start other than `block_start` lies between it and its block end.
bool ContainsNestedBlock(const Instruction* block_start);
// Removes the data pairs whose values inside and after the block both go unused.
void RemoveUnusedCarriedValues(Instruction* block_start);
// Output `index` of the block end is read after the block (directly, or through enclosing block
// ends that pass it on).
bool IsUsedAfterBlock(const Instruction* block_end, int index);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_LOOP_UTIL_H_
