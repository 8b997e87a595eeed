/*
 * Fusion edits the instruction list directly: it walks a copy of the list, merges a producer with
 * its single consumer and renumbers at the end. Bundling hands a prototype strategy to a backward
 * InstructionScheduler, which works through clones of it. In a clone, ScheduleInstruction holds
 * back a candidate once it finds a partner, Pick then returns that partner, and the next
 * ScheduleInstruction emits both as one bundle. The two pending_ pointers carry the pair between
 * these calls.
 */
#include "ipu/compiler/back_end/instruction_bundling.h"

#include <iterator>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/machine_specific/machine_specific_util.h"
#include "ipu/compiler/representation/bundled_instruction.h"
#include "ipu/compiler/representation/fused_instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {
namespace {

// Whether every input of `consumer` other than `value` is available at `producer`'s place.
bool OtherInputsReadyAt(const Instruction* producer, const Instruction* consumer, const Operand* value) {
  for (const Operand* input : consumer->Inputs()) {
    if (input == value || input->producer() == nullptr) continue;
    // With the producer at 5 and another input made at 6, 6 >= 5 rules the producer's place out;
    // operands without a producer set no limit.
    if (input->producer()->position() >= producer->position()) return false;
  }
  return true;
}

}  // namespace

void InstructionFusion::Translate() {
  UpdateInstructionPositions(program_);
  // Remove and Replace change the list during the walk, so it runs over a copy; Contains then
  // skips instructions an earlier merge took out.
  const std::vector<Instruction*> order(program_->instructions().begin(), program_->instructions().end());
  for (Instruction* producer : order) {
    if (!program_->Contains(producer) || !IsBundleCandidate(producer)) continue;
    // The value disappears in the merge, so a second reader would be left without its input.
    if (producer->Outputs().size() != 1 || producer->Output(0)->consumers().size() != 1) continue;
    Instruction* consumer = producer->Output(0)->consumers().front();
    // A consumer in another block runs a different number of times.
    if (!program_->Contains(consumer) || consumer->block_head() != producer->block_head()) continue;
    if (!CanBeFused(producer, consumer)) continue;
    // The producer's place, unless the consumer reads a value made after it: then the consumer's.
    const bool at_producer = OtherInputsReadyAt(producer, consumer, producer->Output(0));
    Instruction* place = at_producer ? producer : consumer;
    Instruction* other = at_producer ? consumer : producer;
    const int32_t position = place->position();
    // The value that now travels through the bypass: nothing produces or reads it afterwards.
    Operand* intermediate = producer->Output(0);
    auto* fused = new FusedInstruction(producer, consumer);
    program_->Remove(other);
    program_->Replace(place, fused);
    // Positions are renumbered only after the walk, and later OtherInputsReadyAt calls may compare
    // against this instruction.
    fused->position_ = position;
    if (intermediate->producer() == producer && intermediate->consumers().empty()) {
      intermediate->producer_ = nullptr;
      intermediate->DeleteIfUnused(program_);
    }
  }
  UpdateInstructionPositions(program_);
}

BundlingBlockScheduler::BundlingBlockScheduler(bool ignore_shared_operands)
    : ignore_shared_operands_(ignore_shared_operands) {
  CHECK(parent_ == nullptr || parent_->reverse());
}

BlockScheduler* BundlingBlockScheduler::Clone() const {
  // The prototype knows its scheduler: a forward run stops here, before any block is scheduled.
  CHECK(parent_ == nullptr || parent_->reverse());
  return new BundlingBlockScheduler(ignore_shared_operands_);
}

Instruction* BundlingBlockScheduler::Pick() {
  if (pending_first_ != nullptr) return pending_first_;
  return StableScheduler::Pick();
}

bool BundlingBlockScheduler::SharedOperandsAgree(const Instruction* a, const Instruction* b) const {
  Operand* shared_a = a->IsScalar() ? GetImmediateOperand(a) : GetBroadcastOperand(a);
  Operand* shared_b = b->IsScalar() ? GetImmediateOperand(b) : GetBroadcastOperand(b);
  // One missing operand is enough to agree: only two present, unequal ones, such as 1 and 2, keep
  // a pair apart.
  return shared_a == nullptr || shared_b == nullptr || AreOperandsEqual(parent_->program(), shared_a, shared_b);
}

BlockScheduler::Scheduled BundlingBlockScheduler::ScheduleInstruction(Instruction* instruction) {
  BlockScheduler::ScheduleInstruction(instruction);
  if (instruction == pending_first_) {
    auto* bundle = new BundledInstruction(instruction, pending_second_);
    bundle->Finalize();
    pending_first_ = nullptr;
    pending_second_ = nullptr;
    return {bundle, bundle->Inputs()};
  }
  if (IsBundleCandidate(instruction)) {
    for (auto it = by_position_.rbegin(); it != by_position_.rend(); ++it) {
      Instruction* partner = it->second;
      if (!CanBeBundled(partner, instruction)) continue;
      if (!ignore_shared_operands_ && !SharedOperandsAgree(partner, instruction)) continue;
      // The schedule grows backward, so the instruction picked first is the later one and becomes
      // the second member.
      pending_second_ = instruction;
      pending_first_ = partner;
      // A reverse iterator's base() is one element past it, hence the next; the partner must leave
      // the ready map so that it isn't scheduled again alone.
      by_position_.erase(std::next(it).base());
      return {nullptr, {}};
    }
  }
  return {instruction, instruction->Inputs()};
}

void InstructionBundling::Translate() {
  BundlingBlockScheduler prototype(ignore_shared_operands_);
  InstructionScheduler scheduler(StencilProcessorDescription(), TranslatorOptions(), program_, true, &prototype);
  scheduler.Schedule();
}

}  // namespace translation
