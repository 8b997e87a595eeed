/*
 * Shortens lifetimes in three steps. A worklist of block handles is drained first: each pair is
 * turned into a pure import if possible and then removed if nothing inside reads it, and every
 * removal queues the neighbouring blocks it may have unlocked. Next, values imported by several
 * pairs of one block are reduced to a single import. Last, the placeholders collected from removed
 * pairs are freed, and the program is marked as split.
 */
#include "ipu/compiler/translation/lifetime_splitting.h"

#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
void LifetimeSplitting::Translate() {
  for (Instruction* inst : program_->instructions()) {
    if (inst->IsBlockStart()) worklist_.insert(GetBlockHandle(inst));
  }
  while (!worklist_.empty()) {
    Operand* handle = *worklist_.begin();
    worklist_.erase(worklist_.begin());
    Instruction* block_start = handle->producer();
    CHECK(block_start != nullptr && block_start->IsBlockStart()) << handle->ToString();
    int index = GetBlockImportIndex(block_start);
    // The bound is read anew on each turn because removing a pair shortens the output list.
    while (index < static_cast<int>(block_start->Outputs().size())) {
      if (BypassBlockOperandPair(handle, block_start, index) && RemoveBlockOperandPair(handle, block_start, index)) {
        continue;  // the later pairs moved down by one
      }
      ++index;
    }
  }
  // This waits until the worklist is empty, since bypassing creates pure imports and so can add
  // duplicates to merge.
  for (Instruction* inst : program_->instructions()) {
    if (inst->IsBlockStart()) ImportEachValueOnce(GetBlockHandle(inst), inst);
  }
  worklist_.clear();  // what the removals queued needs nothing more
  // Placeholders of removed pairs that no instruction lists any more go with their pairs.
  std::set<const Operand*> referenced;
  for (const Instruction* inst : program_->instructions()) {
    referenced.insert(inst->Inputs().begin(), inst->Inputs().end());
    referenced.insert(inst->Outputs().begin(), inst->Outputs().end());
  }
  for (Operand* placeholder : removed_placeholders_) {
    if (referenced.count(placeholder) == 0) placeholder->DeleteIfUnused(program_);
  }
  removed_placeholders_.clear();
  program_->set_has_split_lifetimes();
}

// Pair k links output k of a block instruction to its input k, so the walk goes from a block end's
// output to its input, on to the start's output if that is what the end hands back, and out
// through the start's input. These blocks are queued because the value may have lost its last use
// after them. An output without an input at the same index ends the walk.
void LifetimeSplitting::AddProducerBlocks(Operand* operand) {
  while (operand->producer() != nullptr && IsBlockInstruction(operand->producer())) {
    Instruction* producer = operand->producer();
    worklist_.insert(GetBlockHandle(producer));
    const int index = producer->GetOutputIndex(operand);
    if (index < 0 || index >= static_cast<int>(producer->Inputs().size())) return;
    operand = producer->Input(index);
  }
}

// An enclosing block that imports the same value may have kept it just for the pair now going
// away, so it has to be examined again.
void LifetimeSplitting::AddConsumerBlocks(const Operand* handle, const Operand* operand) {
  for (Instruction* consumer : operand->consumers()) {
    if (!IsBlockInstruction(consumer)) continue;
    Operand* consumer_handle = GetBlockHandle(consumer);
    if (consumer_handle != handle) worklist_.insert(consumer_handle);
  }
}

bool LifetimeSplitting::BypassBlockOperandPair(Operand* handle, Instruction* block_start, int index) {
  // The block end is expected to be the first consumer of the handle; the other methods here rely
  // on this too.
  Instruction* block_end = handle->consumers().front();
  CompleteBlockEnd(block_start, block_end);
  Operand* inside = block_start->Output(index);
  // A placeholder (a Null value or a null dependency) means the block reads the value itself.
  if (IsBlockPlaceholder(inside)) return true;
  bool used_inside = false;
  for (const Instruction* consumer : inside->consumers()) used_inside |= consumer != block_end;
  const bool passes_through = block_end->Input(index) == inside;
  const bool used_after = IsUsedAfterBlock(block_end, index);
  // A pair handed back unchanged is bypassed even if the body reads it, since those reads can use
  // the outside value. A changed value, such as a counter the body increments and reads, keeps its
  // pair.
  if (!passes_through && (used_inside || used_after)) return false;

  Operand* outside = block_start->Input(index);
  Operand* after = block_end->Output(index);
  AddProducerBlocks(outside);
  ReplaceOperand(inside, outside);
  SetOutput(block_start, index, CreateConstantOperand(OPERAND_CONSTANT_Null, 0));
  if (!IsBlockPlaceholder(after)) {
    ReplaceOperand(after, outside);
    SetOutput(block_end, index, CreateConstantOperand(OPERAND_CONSTANT_Null, 0));
  }
  // A pair accepted because its changed value is unused still has that value at the block end;
  // naming the outside value here makes both ends of the pair agree.
  ReplaceInput(block_end, index, outside);
  return true;
}

bool LifetimeSplitting::RemoveBlockOperandPair(Operand* handle, Instruction* block_start, int index) {
  Instruction* block_end = handle->consumers().front();
  Operand* value = block_start->Input(index);
  // Needs current positions. With the start at 10 and the end at 20, a reader at 15 keeps the
  // import and one at 25 does not. Instructions of nested blocks lie in between as well, so an
  // inner import holds the outer one until it is removed.
  for (const Instruction* consumer : value->consumers()) {
    if (consumer->position() > block_start->position() && consumer->position() < block_end->position()) return false;
  }
  // The end reads the value at another pair too (as a loop's next value): that read is inside.
  if (EndHandsOnAtAnotherPair(block_end, index, value)) return false;
  RemovePair(handle, block_start, index);
  return true;
}

void LifetimeSplitting::RemovePair(Operand* handle, Instruction* block_start, int index) {
  Instruction* block_end = handle->consumers().front();
  Operand* value = block_start->Input(index);
  // Both calls must run before the loop, which takes away the uses they follow and may delete the
  // value itself.
  AddProducerBlocks(value);
  AddConsumerBlocks(handle, value);
  for (Instruction* block : {block_start, block_end}) {
    // Both operands are fetched before the removals, after which the index names the next pair.
    Operand* input = block->Input(index);
    Operand* output = block->Output(index);
    RemoveInput(block, index);
    RemoveOutput(block, index);
    removed_placeholders_.insert(output);
    // Inputs keep exact use counts: a value nothing reads any more goes now.
    input->DeleteIfUnused(program_);
  }
}

void LifetimeSplitting::ImportEachValueOnce(Operand* handle, Instruction* block_start) {
  Instruction* block_end = handle->consumers().front();
  CompleteBlockEnd(block_start, block_end);
  const int first = GetBlockImportIndex(block_start);
  int j = first;
  while (j < static_cast<int>(block_start->Inputs().size())) {
    Operand* value = block_start->Input(j);
    // Finds the first pair that imports the same value; reaching j means there is no earlier one.
    // Values that are not registers may repeat.
    int i = first;
    while (i < j && block_start->Input(i) != value) ++i;
    if (i == j || !value->IsRegister()) {
      ++j;
      continue;
    }
    const auto pure = [&](int k) {
      return IsBlockPlaceholder(block_start->Output(k)) && IsBlockPlaceholder(block_end->Output(k));
    };
    if (pure(i) && pure(j)) {
      RemovePair(handle, block_start, j);  // the later pairs moved down by one
      continue;
    }
    // When one of the two pairs is pure, the carried one gets the copy; when both are carried, the
    // later one does. Say v is carried by pair 2 and purely imported by pairs 3 and 4: at j = 3
    // pair 2 gets the copy, then at j = 4 the search stops at pair 3, both are pure, and pair 4 is
    // removed.
    ImportACopy(block_start, pure(j) ? i : j);
    ++j;
  }
}

}  // namespace translation
