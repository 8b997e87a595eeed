#include "ipu/compiler/translation/instruction_priority.h"

#include <algorithm>

#include "base/logging.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

bool InstructionPriority::IsInsideBlock(const Instruction* inst) const {
  return block_ == nullptr || inst == block_ || IsSurroundingOrSameBlock(block_, inst->block_head());
}

int InstructionPriority::EdgeLatency(const Instruction* producer, const Instruction* consumer) const {
  CHECK(IsInsideBlock(producer));
  CHECK(IsInsideBlock(consumer));
  if (producer->IsLineBufferAccess() && consumer->Opcode() == OPCODE_stall) {
    return latency_estimator_->GetLatency(producer);
  }
  return 1;
}

void InstructionPriority::SetAsap(Instruction* inst, int time) {
  auto it = asap_times_.find(inst);
  if (it != asap_times_.end() && it->second >= time) return;
  asap_times_[inst] = time;
  for (Operand* output : inst->Outputs()) {
    if (output->producer() != inst) continue;
    for (Instruction* consumer : output->consumers()) {
      if (!IsInsideBlock(consumer)) continue;
      CHECK(inst->position_ < consumer->position_);
      SetAsap(consumer, time + EdgeLatency(inst, consumer));
    }
  }
}

void InstructionPriority::SetAlap(Instruction* inst, int time) {
  auto it = alap_times_.find(inst);
  if (it != alap_times_.end() && it->second <= time) return;
  alap_times_[inst] = time;
  for (Operand* input : inst->Inputs()) {
    Instruction* producer = input->producer();
    if (producer == nullptr || !IsInsideBlock(producer)) continue;
    CHECK(producer->position_ < inst->position_);
    SetAlap(producer, time - EdgeLatency(producer, inst));
  }
}

void InstructionPriority::Calculate() {
  UpdateInstructionPositions(program_);
  for (Instruction* inst : program_->instructions()) {
    if (!IsInsideBlock(inst)) continue;
    bool root = true;
    for (const Operand* input : inst->Inputs()) {
      if (input->producer() != nullptr && IsInsideBlock(input->producer())) root = false;
    }
    if (root) SetAsap(inst, 0);
  }
  int latest = 0;
  for (const auto& entry : asap_times_) latest = std::max(latest, entry.second);
  for (Instruction* inst : program_->instructions()) {
    if (!IsInsideBlock(inst)) continue;
    bool leaf = true;
    for (const Operand* output : inst->Outputs()) {
      if (output->producer() != inst) continue;
      for (const Instruction* consumer : output->consumers()) {
        if (IsInsideBlock(consumer)) leaf = false;
      }
    }
    if (leaf) SetAlap(inst, latest);
  }
}

int InstructionPriority::GetAsapTime(const Instruction* inst) const {
  CHECK(IsInsideBlock(inst));
  CHECK(asap_times_.find(inst) != asap_times_.end());
  return asap_times_.at(inst);
}

int InstructionPriority::GetAlapTime(const Instruction* inst) const {
  CHECK(IsInsideBlock(inst));
  CHECK(alap_times_.find(inst) != alap_times_.end());
  return alap_times_.at(inst);
}

}  // namespace translation
