/*
 * Splits instructions that touch lane RAM directly, so that a register stands between the memory
 * operand and the operation. One walk over the list picks the operands to split by opcode; a load
 * move goes before the instruction and a store move after it.
 */
#include "ipu/compiler/machine_specific/lower_memory_copy.h"

#include "ipu/compiler/machine_specific/lowering_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// An mmov of `source` into `destination` in the context of `context`, with its modifiers.
Instruction* CreateMemoryMove(const Instruction* context, Operand* source, Operand* destination) {
  Instruction* mmov = CreateInstruction(context, OPCODE_mmov);
  // The move keeps the modifiers of the instruction it serves, so a .b16 operation gets .b16
  // moves.
  mmov->set_modifiers(context->modifiers());
  mmov->AddInput(source);
  mmov->AddOutput(destination);
  return mmov;
}

}  // namespace

LowerMemoryCopy::LowerMemoryCopy(Program* program) : BaseTranslation(program) {}

LowerMemoryCopy::~LowerMemoryCopy() = default;

void LowerMemoryCopy::LoadMemoryInput(Instruction* instruction, int index) {
  Operand* memory = instruction->Input(index);
  // The register kind follows the memory operand: a spill gets a Temp, a sheet a Shift register.
  Operand* fresh = CreateRegisterForMemoryOperand(memory);
  Instruction* load = CreateMemoryMove(instruction, memory, fresh);
  program_->InsertBefore(instruction, load);
  SetInput(instruction, index, fresh, true);
}

void LowerMemoryCopy::StoreMemoryOutput(Instruction* instruction) {
  Operand* memory = instruction->Output(0);
  Operand* fresh = CreateRegisterForMemoryOperand(memory);
  // The memory operand keeps living as the store's output.
  SwapOutput(instruction, 0, fresh);
  Instruction* store = CreateMemoryMove(instruction, fresh, memory);
  program_->InsertAfter(instruction, store);
}

void LowerMemoryCopy::Translate() {
  auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    ++it;
    switch (inst->Opcode()) {
      case OPCODE_mmov:
        // A move with a register at either end stays, which includes the moves this pass creates.
        if (IsSramOperand(inst->Input(0)) && IsSramOperand(inst->Output(0))) LoadMemoryInput(inst, 0);
        break;
      case OPCODE_vldpm:
        // Only the output is split; a memory source such as spill4 remains.
        if (IsSramOperand(inst->Output(0))) StoreMemoryOutput(inst);
        break;
      case OPCODE_rdnx:
      case OPCODE_rdny:
      case OPCODE_rdnxyi:
        // Both splits can apply: `rdnx sheet5 <- sheet2, 1` becomes load, read and store.
        if (IsSramOperand(inst->Input(0))) LoadMemoryInput(inst, 0);
        if (IsSramOperand(inst->Output(0))) StoreMemoryOutput(inst);
        break;
      default:
        break;
    }
  }
}

}  // namespace translation
