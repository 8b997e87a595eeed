/*
 * Walks the program once and swaps vector position inputs for registers. PositionInBlock places
 * the instructions that make a register before its first reader in a block and keeps the result in
 * cache_, so later readers in that block share it. This relies on the walk going forward: the
 * register is then already written when a later reader is reached.
 */
#include "ipu/compiler/machine_specific/lower_position.h"

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// Position indices as printed: x 0, y 1, id 2, lx 3, ly 4.
constexpr int64_t kX = 0;
constexpr int64_t kY = 1;
constexpr int64_t kLaneX = 3;
constexpr int64_t kLaneY = 4;

}  // namespace

LowerPosition::LowerPosition(Program* program) : BaseTranslation(program) {}

void LowerPosition::Translate() {
  auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    ++it;
    for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
      Operand* input = inst->Input(i);
      if (!input->IsPosition() || input->IsScalar()) continue;
      // "id" has no status read: it stays as it is.
      const int64_t index = input->Index();
      if (index != kX && index != kY && index != kLaneX && index != kLaneY) continue;
      ReplaceInput(inst, i, PositionInBlock(inst, input));
    }
  }
}

Operand* LowerPosition::PositionInBlock(Instruction* inst, Operand* position) {
  // The block head is in the key because a register written in one block need not be written on
  // the way into another. x and lx have separate entries, so a block that reads both gets two
  // rdstat instructions.
  const auto key = std::make_pair(static_cast<const Instruction*>(inst->block_head()),
                                  static_cast<const Operand*>(position));
  auto found = cache_.find(key);
  if (found != cache_.end()) return found->second;
  const int64_t index = position->Index();
  // The selector picks the axis: y (1) and ly (4) both give 1, x (0) and lx (3) both give 0.
  const int64_t selector = (index == kX || index == kLaneX) ? 0 : 1;
  Instruction* rdstat = CreateInstruction(inst, OPCODE_rdstat);
  rdstat->set_modifiers(UnsignedB16Modifiers());
  rdstat->AddInput(CreateConstantOperand(OPERAND_CONSTANT_SourceEncoded, selector));
  Operand* lane = CreateTempOrScalarTemp(/*scalar=*/false);
  rdstat->AddOutput(lane);
  program_->InsertBefore(inst, rdstat);
  Operand* result = lane;
  if (index == kX || index == kY) {
    Instruction* add = CreateInstruction(inst, OPCODE_add);
    add->set_modifiers(UnsignedB16Modifiers());
    add->AddInput(program_->GetScalarPositionOperand(static_cast<int>(index)));
    add->AddInput(lane);
    result = CreateTempOrScalarTemp(/*scalar=*/false);
    add->AddOutput(result);
    program_->InsertBefore(inst, add);
  }
  cache_.emplace(key, result);
  return result;
}

}  // namespace translation
