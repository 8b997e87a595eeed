/*
 * Reads and edits the paired operand lists of block starts and ends, which find each other only
 * through the handle register they share. Pairs are matched by position, so the editing functions
 * append to or erase from inputs and outputs together, and imports are added to and removed from
 * the start before the end. The import walks climb from a consumer to the producer's block using
 * these edits, while cleanup and consumer search read the operands' consumer lists to see where a
 * value is really used.
 */
#include "ipu/compiler/translation/block_util.h"

#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

Instruction* GetBlockEnd(const Instruction* block_start) {
  if (block_start == nullptr) return nullptr;
  const Operand* handle = block_start->Output(0);
  CHECK_EQ(handle->RegisterType(), OPERAND_REGISTER_Handle);
  // A handle that nothing reads yet gives null, so a start whose end is not linked has no end
  // here.
  return handle->consumers_.empty() ? nullptr : handle->consumers_.front();
}

Instruction* GetBlockStart(const Instruction* block_end) {
  if (block_end == nullptr) return nullptr;
  const Operand* handle = block_end->Input(0);
  CHECK_EQ(handle->RegisterType(), OPERAND_REGISTER_Handle);
  return handle->producer_;
}

bool IsBlockInstruction(const Instruction* instruction) {
  return instruction->IsBlockStart() || instruction->IsBlockEnd();
}

bool IsBlockPlaceholder(const Operand* operand) {
  return (operand->Type() == OPERAND_TYPE_CONSTANT && operand->ConstantType() == OPERAND_CONSTANT_Null) ||
         (operand->Type() == OPERAND_TYPE_DEPENDENCY && operand->DependencyType() == OPERAND_DEPENDENCY_Null);
}

int GetBlockImportIndex(const Instruction* block) {
  switch (block->Opcode()) {
    case OPCODE_loop:
    case OPCODE_endloop:
      return 4;
    case OPCODE_block_start:
    case OPCODE_block_end:
      return 2;
    default:
      // Any opcode that is not one of the six block opcodes stops here, so callers must have
      // established that they hold a block instruction.
      CHECK(block->Opcode() == OPCODE_if || block->Opcode() == OPCODE_endif);
      return 2;
  }
}

int GetBlockExportIndex(const Instruction* block) { return GetBlockImportIndex(block); }

Operand* GetBlockHandle(const Instruction* block) {
  return block->IsBlockStart() ? block->Output(0) : block->Input(0);
}

Operand* GetBlockInputForOutput(const Instruction* block, const Operand* output) {
  const int index = block->GetOutputIndex(output);
  if (index < 0) return nullptr;
  return block->Input(index);
}

void AddBlockOperandPair(Instruction* block_start, Operand* input, Operand* output) {
  CHECK(block_start->IsBlockStart() || block_start->IsBlockEnd());
  // Both indices are equal for a given opcode, so this compares the list lengths: a block_start
  // with 4 inputs and 3 outputs gives 2 against 1 and stops. Appending to uneven lists would put
  // the new input and output at different positions.
  CHECK(block_start->Inputs().size() - GetBlockImportIndex(block_start) ==
        block_start->Outputs().size() - GetBlockExportIndex(block_start))
      << block_start->ToString();
  block_start->AddOutput(output);
  block_start->AddInput(input);
}

void CompleteBlockEnd(Instruction* block_start, Instruction* block_end) {
  const size_t pairs = block_start->Outputs().size();
  // Missing pairs are filled by position from the end's current length, so only trailing ones can
  // be supplied. With 6 start outputs and 5 end inputs, k is 5 and start output 5 is appended, or
  // start input 5 if that output is a placeholder.
  while (block_end->Inputs().size() < pairs) {
    const int k = static_cast<int>(block_end->Inputs().size());
    Operand* inside = block_start->Output(k);
    block_end->AddInput(IsBlockPlaceholder(inside) ? block_start->Input(k) : inside);
  }
  while (block_end->Outputs().size() < block_end->Inputs().size()) {
    block_end->AddOutput(CreateConstantOperand(OPERAND_CONSTANT_Null, 0));
  }
}

bool EndHandsOnAtAnotherPair(const Instruction* block_end, int index, const Operand* value) {
  // The scan begins at the import index, so the handle and a loop's control operands never count
  // as a value handed on.
  for (int j = GetBlockImportIndex(block_end); j < static_cast<int>(block_end->Inputs().size()); ++j) {
    if (j != index && block_end->Input(j) == value) return true;
  }
  return false;
}

void AddBlockInput(Instruction* block, Operand* operand) {
  if (block->HasInput(operand)) return;
  CHECK(block->IsBlockStart() || block->IsBlockEnd());
  block->AddInput(operand);
  Operand* placeholder = operand->IsData() ? CreateConstantOperand(OPERAND_CONSTANT_Null, 0)
                                           : CreateDependency(OPERAND_DEPENDENCY_Null);
  // The label keeps the import's printed name on an operand that otherwise says nothing about
  // which value it stands for.
  placeholder->set_label(operand->ToString());
  block->AddOutput(placeholder);
}

void AddBlockImport(Instruction* block_start, Operand* operand) {
  // The start alone decides whether the import exists; when it already has the operand, the end is
  // not looked at.
  if (block_start->HasInput(operand)) return;
  AddBlockInput(block_start, operand);
  AddBlockInput(GetBlockEnd(block_start), operand);
}

void RemoveBlockImport(Instruction* block_start, Operand* operand) {
  Instruction* block_end = GetBlockEnd(block_start);
  // The position is looked up in the start only and then used for both blocks, so their pairs must
  // line up.
  const int index = GetInputIndex(block_start, operand);
  CHECK_GE(index, 0) << operand->ToString() << " is no input of " << block_start->ToString();
  for (Instruction* block : {block_start, block_end}) {
    RemoveInput(block, index);
    RemoveOutput(block, index);
  }
}

void ReleaseRemovedPlaceholders(Operand* inside, Operand* after, Program* program) {
  const auto release = [program](Operand* placeholder) {
    if (program != nullptr && placeholder->IsConstant() && placeholder->ConstantType() == OPERAND_CONSTANT_Null &&
        program->Registry<NullOperand>().Find(placeholder->Index()) == placeholder) {
      return;
    }
    placeholder->DeleteIfUnused(program);
  };
  release(inside);
  // Both arguments may be one operand, and releasing it twice would touch it after it was deleted.
  if (after != inside) release(after);
}

void RemoveUnusedLoopImports(Instruction* block_start) {
  Instruction* block_end = GetBlockEnd(block_start);
  // Going from the last pair to the first keeps the remaining indices valid, because a removal
  // shifts only the pairs behind it.
  for (int i = static_cast<int>(block_start->Inputs().size()) - 1; i >= GetBlockImportIndex(block_start); --i) {
    if (i >= static_cast<int>(block_start->Outputs().size()) || !IsBlockPlaceholder(block_start->Output(i))) continue;
    Operand* input = block_start->Input(i);
    if (!input->IsRegister()) continue;
    bool read_inside = false;
    for (const Instruction* consumer : input->consumers_) {
      // A nested block that imports the value counts as a reader, so the outer import stays as
      // long as the inner one does.
      if (consumer != block_start && consumer != block_end && IsSurroundingBlock(block_start, consumer)) {
        read_inside = true;
      }
    }
    // The end reading the value at another pair (a loop's next value) reads it inside too.
    if (read_inside || EndHandsOnAtAnotherPair(block_end, i, input)) continue;
    // Both outputs are fetched before the removal, since afterwards index i names another pair or
    // none.
    Operand* inside = block_start->Output(i);
    Operand* after = block_end->Output(i);
    RemoveBlockImport(block_start, input);
    ReleaseRemovedPlaceholders(inside, after, block_start->program());
  }
}

void ImportIntoEnclosingBlocks(Operand* operand, Instruction* consumer) {
  CHECK(operand != nullptr);
  CHECK(consumer != nullptr);
  if (operand->producer_ == nullptr) return;
  Instruction* producer_block = GetProducerBlock(operand);
  CHECK(IsSurroundingOrSameBlock(producer_block, consumer)) << operand->ToString() << " " << consumer->ToString();
  // With the producer outside two nested loops and the consumer in the inner one, both loops get
  // the import; a consumer in the producer's own block gets none.
  for (Instruction* block = consumer->block_head(); block != nullptr && block != producer_block;
       block = block->block_head()) {
    AddBlockImport(block, operand);
  }
}

void ImportIntoConsumerBlocks(Operand* operand) {
  // The list is copied because each import makes block instructions new consumers of the operand,
  // changing the list being walked.
  const std::vector<Instruction*> consumers(operand->consumers_.begin(), operand->consumers_.end());
  for (Instruction* consumer : consumers) ImportIntoEnclosingBlocks(operand, consumer);
}

Instruction* GetFirstConsumerThroughBlocks(const Operand* operand) {
  for (Instruction* consumer : operand->consumers_) {
    if (!IsBlockInstruction(consumer)) return consumer;
    const int slot = GetInputIndex(consumer, operand);
    if (slot < 0 || static_cast<size_t>(slot) >= consumer->Outputs().size()) continue;
    const Operand* paired = consumer->Output(slot);
    // A register carries the value on inside (block start) or after (block end) the block. A
    // placeholder means the block reads the operand itself: its next consumer is the one reached.
    if (!paired->IsRegister()) continue;
    // The search goes depth first: a carried value is followed to the end of its path before the
    // operand's next consumer is tried, and a path that reaches nobody does not stop the search.
    Instruction* reached = GetFirstConsumerThroughBlocks(paired);
    if (reached != nullptr) return reached;
  }
  return nullptr;
}

}  // namespace translation
