#include "ipu/compiler/translation/scalarize.h"

#include <algorithm>
#include <set>
#include <string>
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

bool Scalarize::DefinedBefore(const Operand* operand, const Instruction* inst) const {
  if (operand->IsConstant()) return true;
  const Instruction* producer = operand->producer();
  if (producer == nullptr) return !operand->IsRegister();
  // Positions are those the walk started from; instructions it inserted produce no lanes.
  return producer->program_ == program_ && producer->position_ < inst->position_;
}

bool Scalarize::ReadableAtALane(const Operand* value, int depth, std::set<const Instruction*>* seen) const {
  if (value->IsScalar() || value->IsPosition()) return true;
  const Instruction* producer = value->producer();
  if (producer == nullptr) return !value->IsRegister();
  if (producer->Opcode() == OPCODE_input) return true;
  if (IsFixed(producer) || producer->IsBlockStart() || producer->IsBlockEnd() || depth >= kMaxRecomputedDepth) {
    return false;
  }
  // A producer met again was found readable: the first failure ends the query.
  if (!seen->insert(producer).second) return true;
  for (const Operand* input : producer->Inputs()) {
    if (!ReadableAtALane(input, depth + 1, seen)) return false;
  }
  return true;
}

void Scalarize::ScalarizeInputs(Instruction* inst) {
  if (IsFixed(inst)) return;
  // The scalar broadcasts reading the instruction, all at one lane: its inputs are read at that
  // same lane of theirs.
  std::vector<Instruction*> broadcasts;
  bool vector_readers = false;
  for (const Operand* output : inst->Outputs()) {
    for (Instruction* consumer : output->consumers()) {
      if (!IsScalarBroadcast(consumer)) {
        vector_readers = true;
        continue;
      }
      for (int k : {BROADCAST_INPUT_X, BROADCAST_INPUT_Y}) {
        if (!broadcasts.empty() && !AreOperandsEqual(program_, broadcasts[0]->Input(k), consumer->Input(k))) return;
      }
      if (std::find(broadcasts.begin(), broadcasts.end(), consumer) == broadcasts.end()) broadcasts.push_back(consumer);
    }
  }
  if (broadcasts.empty()) return;
  const Instruction* lane = broadcasts[0];
  for (int k : {BROADCAST_INPUT_X, BROADCAST_INPUT_Y}) {
    if (!DefinedBefore(lane->Input(k), inst)) return;
  }
  // Only a computation that ends in values the scalar unit can read at a lane (loads, positions,
  // scalars) moves there: a lane of a loop's vector, say, stays a broadcast of the vector.
  std::set<const Instruction*> seen;
  for (const Operand* input : inst->Inputs()) {
    if (!ReadableAtALane(input, 1, &seen)) return;
  }
  if (vector_readers) {
    // The vector result stays for its other readers; a copy of the computation, visited next,
    // serves the broadcasts.
    if (inst->Outputs().size() != 1 || !inst->Output(0)->IsRegister()) return;
    Instruction* copy = CloneInstruction(inst);
    program_->InsertBefore(inst, copy);
    copy->position_ = inst->position_;
    for (Instruction* broadcast : broadcasts) ReplaceInputOperand(broadcast, inst->Output(0), copy->Output(0));
    return;
  }
  for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
    Operand* value = inst->Input(i);
    if (value->IsScalar()) continue;
    Instruction* broadcast = CreateInstruction(OPCODE_broadcast);
    broadcast->set_modifiers(value->producer() != nullptr ? value->producer()->modifiers() : inst->modifiers());
    broadcast->AddInput(value);
    broadcast->AddInput(lane->Input(BROADCAST_INPUT_X));
    broadcast->AddInput(lane->Input(BROADCAST_INPUT_Y));
    for (int64_t constant : {1, 1}) {
      broadcast->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, constant));
    }
    broadcast->AddOutput(CreateScalarTempOperand(-1));
    program_->InsertBefore(inst, broadcast);
    broadcast->position_ = inst->position_;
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
    // The lane and stride operands are the broadcast's alone once it is gone (those made for the
    // broadcasts of a computation moved to the scalar unit are new): they are released with it.
    const std::vector<Operand*> operands(inst->Inputs().begin() + 1, inst->Inputs().end());
    ReplaceInstruction(inst, mov, true);
    ReleaseUnused(program_, operands);
    return;
  }
  if (!data->IsPosition()) return;
  // The position of the lane read: the position of lane (0, 0) (or 0 for a lane coordinate) plus
  // the lane along the position's axis.
  const int index = data->Index();
  if (index != 0 && index != 1 && index != 3 && index != 4) LOG(FATAL) << "Check failed: false " << "Unreachable.";
  Operand* lane = inst->Input(index == 0 || index == 3 ? BROADCAST_INPUT_X : BROADCAST_INPUT_Y);
  const bool lane_zero = lane->IsConstant() && ReadConstant(lane) == 0;
  Operand* replacement = nullptr;
  if (index == 3 || index == 4) {
    replacement = lane_zero ? CreateConstantOperand(OPERAND_CONSTANT_Constant, 0) : lane;
  } else if (lane_zero) {
    replacement = new ScalarPositionOperand(index);
  } else {
    Instruction* add = CreateInstruction(inst, OPCODE_add);
    add->set_modifiers(inst->modifiers());
    add->AddInput(new ScalarPositionOperand(index));
    add->AddInput(lane);
    add->AddOutput(CreateScalarTempOperand(-1));
    program_->InsertBefore(inst, add);
    replacement = add->Output(0);
  }
  ReplaceOperand(inst->Output(0), replacement);
  RemoveInstructionAndRelease(inst, true);
}

void Scalarize::Translate() {
  refused_ = false;
  if (refusal_ != nullptr && !is_block_aligned_) {
    // Only broadcasts of vectors walk up (a position's is read as it is).
    for (const Instruction* inst : program_->instructions()) {
      if (!IsScalarBroadcast(inst) || inst->Input(0)->IsPosition()) continue;
      const std::pair<int32_t, int32_t> stride = program_->GetTraversalStride();
      *refusal_ = "program " + program_->name() + " broadcasts a lane of a vector to a scalar, which needs its " +
                  "start address aligned to its traversal stride (" + std::to_string(stride.first) + ", " +
                  std::to_string(stride.second) + "): the __start_address_alignment properties do not give that";
      refused_ = true;
      return;
    }
  }
  UpdateInstructionPositions(program_);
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
