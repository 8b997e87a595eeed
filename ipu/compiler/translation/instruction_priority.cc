/*
 * Times the instructions of a block, or of the whole program, by longest weighted paths over their
 * operand dependences. Calculate drives it: it refreshes positions, seeds roots with 0 and relaxes
 * forward, then seeds leaves with the largest time found and relaxes backward. The two getters
 * read the resulting maps, so Calculate has to run first. The gap between an instruction's two
 * times is its slack.
 */
#include "ipu/compiler/translation/instruction_priority.h"

#include <algorithm>

#include "base/logging.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

// With a null `block_` everything counts as inside; otherwise the block start itself does too,
// along with instructions nested deeper.
bool InstructionPriority::IsInsideBlock(const Instruction* inst) const {
  return block_ == nullptr || inst == block_ || IsSurroundingOrSameBlock(block_, inst->block_head());
}

int InstructionPriority::EdgeLatency(const Instruction* producer, const Instruction* consumer) const {
  CHECK(IsInsideBlock(producer));
  CHECK(IsInsideBlock(consumer));
  // Only a stall reading a line buffer access waits out the estimated latency; any other edge
  // costs one step.
  if (producer->IsLineBufferAccess() && consumer->Opcode() == OPCODE_stall) {
    return latency_estimator_->GetLatency(producer);
  }
  return 1;
}

// Every dependence edge runs forward in program order (checked), so one walk in program order
// relaxes each edge once, after all edges into its producer: the longest weighted path from a root,
// as a depth-first relaxation would find it, without its exponential revisits.
void InstructionPriority::SetAsapTimes() {
  for (Instruction* inst : program_->instructions()) {
    if (!IsInsideBlock(inst)) continue;
    auto it = asap_times_.find(inst);
    if (it == asap_times_.end()) continue;  // only roots and what they reach are timed
    // Final by now, since the walk has already passed all producers of `inst`.
    const int time = it->second;
    for (Operand* output : inst->Outputs()) {
      if (output->producer() != inst) continue;
      for (Instruction* consumer : output->consumers()) {
        if (!IsInsideBlock(consumer)) continue;
        // A backward edge would raise a time the walk has already propagated, leaving later
        // readers too low.
        CHECK(inst->position_ < consumer->position_);
        const int reached = time + EdgeLatency(inst, consumer);
        auto entry = asap_times_.find(consumer);
        if (entry == asap_times_.end()) {
          asap_times_.emplace(consumer, reached);
        } else if (entry->second < reached) {
          entry->second = reached;
        }
      }
    }
  }
}

// The mirror image: one walk against program order from the leaves.
void InstructionPriority::SetAlapTimes() {
  const Program::InstructionList& list = program_->instructions();
  for (auto rit = list.rbegin(); rit != list.rend(); ++rit) {
    Instruction* inst = *rit;
    if (!IsInsideBlock(inst)) continue;
    auto it = alap_times_.find(inst);
    if (it == alap_times_.end()) continue;
    const int time = it->second;
    for (Operand* input : inst->Inputs()) {
      Instruction* producer = input->producer();
      if (producer == nullptr || !IsInsideBlock(producer)) continue;
      CHECK(producer->position_ < inst->position_);
      // The tightest reader wins: with unit edges to readers at 5 and 3, the producer gets min(4,
      // 2) = 2.
      const int reached = time - EdgeLatency(producer, inst);
      auto entry = alap_times_.find(producer);
      if (entry == alap_times_.end()) {
        alap_times_.emplace(producer, reached);
      } else if (entry->second > reached) {
        entry->second = reached;
      }
    }
  }
}

void InstructionPriority::Calculate() {
  // Both walks check their edges against `position_`, so it must be current before they start.
  UpdateInstructionPositions(program_);
  for (Instruction* inst : program_->instructions()) {
    if (!IsInsideBlock(inst)) continue;
    bool root = true;
    for (const Operand* input : inst->Inputs()) {
      // Values made outside the block don't delay a reader, which can still be a root.
      if (input->producer() != nullptr && IsInsideBlock(input->producer())) root = false;
    }
    if (root) asap_times_[inst] = 0;
  }
  SetAsapTimes();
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
    // Leaves share the overall end, even one whose own earliest time is smaller.
    if (leaf) alap_times_[inst] = latest;
  }
  SetAlapTimes();
}

int InstructionPriority::GetAsapTime(const Instruction* inst) const {
  CHECK(IsInsideBlock(inst));
  // Fails for an instruction that has not been timed, rather than returning a default.
  CHECK(asap_times_.find(inst) != asap_times_.end());
  return asap_times_.at(inst);
}

int InstructionPriority::GetAlapTime(const Instruction* inst) const {
  CHECK(IsInsideBlock(inst));
  CHECK(alap_times_.find(inst) != alap_times_.end());
  return alap_times_.at(inst);
}

}  // namespace translation
