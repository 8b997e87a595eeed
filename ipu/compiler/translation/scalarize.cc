#include "ipu/compiler/translation/scalarize.h"

#include <vector>

#include "base/logging.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/move_elimination.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

bool IsScalarBroadcast(const Instruction* inst) {
  return inst->Opcode() == OPCODE_broadcast && !inst->Outputs().empty() && inst->Output(0)->IsScalar();
}

// Instructions the passes never move to the scalar unit.
bool IsFixed(const Instruction* inst) {
  return (inst->Meta() & (META_SIDE_EFFECTS | META_ACCESS)) != 0 || inst->IsScalar();
}

}  // namespace

Scalarize::Scalarize(Program* program) : BaseTranslation(program) {
  if (program->HasStartAddressAlignment()) {
    const StartAddressAlignment alignment = program->GetStartAddressAlignment();
    const std::pair<int32_t, int32_t> stride = program->GetTraversalStride();
    is_block_aligned_ = alignment.x_factor % stride.first == 0 && alignment.x_offset % stride.first == 0 &&
                        alignment.y_factor % stride.second == 0 && alignment.y_offset % stride.second == 0;
  }
}

void Scalarize::CheckBroadcastAlignment(const Instruction* inst) const {
  if (!IsScalarBroadcast(inst)) return;
  const bool is_scalar_pos = inst->Input(0)->IsPosition();
  if (is_scalar_pos || is_block_aligned_) return;
  const std::pair<int32_t, int32_t> stride = program_->GetTraversalStride();
  LOG(FATAL) << "Check failed: is_scalar_pos || is_block_aligned_ " << "IpuScalarize requires kernel "
             << program_->name() << "to be aligned to stride " << stride.first << "," << stride.second
             << ". Add appropriate align_bounds().";
}

void Scalarize::ScalarizeInputs(Instruction* inst) {
  if (IsFixed(inst)) return;
  for (const Operand* output : inst->Outputs()) {
    for (const Instruction* consumer : output->consumers()) {
      if (!IsScalarBroadcast(consumer)) return;
    }
  }
  for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
    Operand* value = inst->Input(i);
    if (value->IsScalar()) continue;
    Instruction* broadcast = CreateInstruction(OPCODE_broadcast);
    broadcast->set_modifiers(value->producer() != nullptr ? value->producer()->modifiers() : inst->modifiers());
    broadcast->AddInput(value);
    for (int64_t constant : {0, 0, 1, 1}) {
      broadcast->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, constant));
    }
    broadcast->AddOutput(CreateScalarTempOperand(-1));
    program_->InsertBefore(inst, broadcast);
    SetInput(inst, i, broadcast->Output(0), true);
  }
}

void Scalarize::MakeScalar(Instruction* inst) {
  if (IsFixed(inst)) return;
  for (const Operand* input : inst->Inputs()) {
    if (!input->IsScalar()) return;
  }
  for (const Operand* output : inst->Outputs()) {
    for (const Instruction* consumer : output->consumers()) {
      if (consumer->IsBlockStart() || consumer->IsBlockEnd()) return;
    }
  }
  for (int i = 0; i < static_cast<int>(inst->Outputs().size()); ++i) {
    Operand* output = inst->Output(i);
    if (!output->IsRegister() || output->IsScalar()) continue;
    Operand* scalar = output->IsPredicate() ? CreateScalarPredicateOperand(-1) : CreateScalarTempOperand(-1);
    ReplaceOperand(output, scalar);
    SetOutput(inst, i, scalar);
  }
}

void Scalarize::SimplifyBroadcast(Instruction* inst) {
  Operand* data = inst->Input(0);
  if (data->IsScalar()) {
    CHECK(data->producer_ != nullptr);
    Instruction* mov = CreateInstruction(OPCODE_mov);
    mov->set_modifiers(data->producer_->modifiers());
    mov->AddInput(data);
    ReplaceInstruction(inst, mov, true);
    return;
  }
  if (!data->IsPosition()) return;
  Operand* replacement = nullptr;
  switch (data->Index()) {
    case 0:
    case 1:
      replacement = new ScalarPositionOperand(data->Index());
      break;
    case 3:
    case 4:
      replacement = CreateConstantOperand(OPERAND_CONSTANT_Constant, 0);
      break;
    default:
      LOG(FATAL) << "Check failed: false " << "Unreachable.";
  }
  ReplaceOperand(inst->Output(0), replacement);
  RemoveInstructionAndRelease(inst, true);
}

void Scalarize::Translate() {
  const Program::InstructionList& instructions = program_->instructions();
  // Backward: instructions inserted before the current one are visited next.
  if (!instructions.empty()) {
    Instruction* inst = instructions.back();
    while (inst != nullptr) {
      CheckBroadcastAlignment(inst);
      ScalarizeInputs(inst);
      auto it = inst->program_iterator_;
      inst = it == instructions.begin() ? nullptr : *std::prev(it);
    }
  }
  for (auto it = instructions.begin(); it != instructions.end();) {
    Instruction* inst = *it;
    ++it;
    MakeScalar(inst);
    if (IsScalarBroadcast(inst)) SimplifyBroadcast(inst);
  }
  MoveElimination(program_, true, false, true, true).Translate();
}

}  // namespace translation
