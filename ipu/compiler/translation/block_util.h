// The block model: block starts (block_start, loop, if) and their ends (block_end, endloop, endif).
//
// Output 0 of a block start is the block's Handle register; input 0 of the block end is that
// handle. From the import index on, input i and output i of a block instruction form a pair: the
// value outside and the value inside (or after) the block. A pure import has a placeholder as its
// output: a Null operand for data, a null dependency otherwise, labelled with the import's text.
#ifndef IPU_COMPILER_TRANSLATION_BLOCK_UTIL_H_
#define IPU_COMPILER_TRANSLATION_BLOCK_UTIL_H_

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"

class Program;

namespace translation {

// The block end of a block start (the first consumer of its handle); null for null.
Instruction* GetBlockEnd(const Instruction* block_start);
// The block start of a block end (the producer of its handle); null for null.
Instruction* GetBlockStart(const Instruction* block_end);
bool IsBlockInstruction(const Instruction* instruction);
// A Null constant or a null dependency: the output of a pair that carries nothing.
bool IsBlockPlaceholder(const Operand* operand);
// 4 for loop and endloop, 2 for block_start, block_end, if and endif.
int GetBlockImportIndex(const Instruction* block);
int GetBlockExportIndex(const Instruction* block);
// The block's handle: output 0 of a block start, input 0 of any other instruction.
Operand* GetBlockHandle(const Instruction* block);
// The input at the index where `output` is an output of the block instruction; null when it is
// none of its outputs.
Operand* GetBlockInputForOutput(const Instruction* block, const Operand* output);

// Appends a pair to a block instruction: first `output`, then `input`. The block's pairs past the
// import and export indices must already match in number.
void AddBlockOperandPair(Instruction* block, Operand* input, Operand* output);

// Gives the block end the pairs of the block start that it does not list: a value the end leaves
// out is one the block hands on unchanged (its inside value goes round again, or the outside value
// for a pure import; nothing after the block names it: the after value is a Null placeholder).
void CompleteBlockEnd(Instruction* block_start, Instruction* block_end);
// Whether the block end hands `value` on at a pair other than `index` (a loop's next value there):
// the end then reads the value inside the block.
bool EndHandsOnAtAnotherPair(const Instruction* block_end, int index, const Operand* value);

// Adds `operand` as an input of a block instruction with a new placeholder as its output; nothing
// happens when the operand already is an input.
void AddBlockInput(Instruction* block, Operand* operand);
// AddBlockInput on a block start and then on its block end.
void AddBlockImport(Instruction* block_start, Operand* operand);

// Removes the pair where `operand` is an input from the block start and then from its block end.
// The removed operands are released by nothing: the caller owns what it orphans.
void RemoveBlockImport(Instruction* block_start, Operand* operand);
// Releases the two outputs of a pair that RemoveBlockImport took out (either may be the other),
// unless one is the program's shared Null placeholder.
void ReleaseRemovedPlaceholders(Operand* inside, Operand* after, Program* program);
// Removes the pure imports of a block start that nothing inside the block reads (the block end's
// other pairs included).
void RemoveUnusedLoopImports(Instruction* block_start);
// Imports `operand` into every block between its producer's block and `consumer`, innermost
// first; blocks that import it already are passed over. An operand without producer needs none.
void ImportIntoEnclosingBlocks(Operand* operand, Instruction* consumer);
// ImportIntoEnclosingBlocks for each consumer of `operand`, in consumer-list order.
void ImportIntoConsumerBlocks(Operand* operand);

// The first consumer of `operand` that is not a block instruction, following the value through
// block instructions: a register output carries it on inside (or after) the block, a placeholder
// output means the block reads the operand itself. Null when the value reaches no such consumer.
Instruction* GetFirstConsumerThroughBlocks(const Operand* operand);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_BLOCK_UTIL_H_
