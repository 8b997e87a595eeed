#include "ipu/compiler/translation/block_util.h"

#include "base/logging.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

Instruction* GetBlockEnd(const Instruction* block_start) {
  if (block_start == nullptr) return nullptr;
  const Operand* handle = block_start->Output(0);
  CHECK_EQ(handle->RegisterType(), OPERAND_REGISTER_Handle);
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

int GetBlockImportIndex(const Instruction* block) {
  switch (block->Opcode()) {
    case OPCODE_loop:
    case OPCODE_endloop:
      return 4;
    case OPCODE_block_start:
    case OPCODE_block_end:
      return 2;
    default:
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
  CHECK(block_start->Inputs().size() - GetBlockImportIndex(block_start) ==
        block_start->Outputs().size() - GetBlockExportIndex(block_start))
      << block_start->ToString();
  block_start->AddOutput(output);
  block_start->AddInput(input);
}

void AddBlockInput(Instruction* block, Operand* operand) {
  if (block->HasInput(operand)) return;
  CHECK(block->IsBlockStart() || block->IsBlockEnd());
  block->AddInput(operand);
  Operand* placeholder = operand->IsData() ? CreateConstantOperand(OPERAND_CONSTANT_Null, 0)
                                           : CreateDependency(OPERAND_DEPENDENCY_Null);
  placeholder->set_label(operand->ToString());
  block->AddOutput(placeholder);
}

void AddBlockImport(Instruction* block_start, Operand* operand) {
  if (block_start->HasInput(operand)) return;
  AddBlockInput(block_start, operand);
  AddBlockInput(GetBlockEnd(block_start), operand);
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
    Instruction* reached = GetFirstConsumerThroughBlocks(paired);
    if (reached != nullptr) return reached;
  }
  return nullptr;
}

}  // namespace translation
