/*
 * Greedy list scheduling that tries to keep few values live: each ready instruction gets a score
 * and the lowest one wins. Pick compares the scores, which Score derives from the per-type live
 * counts and the unit counters without changing them. ScheduleInstruction then updates both for
 * the placed instruction, so the next scores depend on what has been placed so far. The direction
 * comes from the parent scheduler and flips both the sign of the count updates and the scoring
 * rules.
 */
#include "ipu/compiler/translation/working_set_scheduler.h"

#include "base/logging.h"

namespace translation {

int32_t WorkingSetScheduler::OperandCost(const Operand* operand) {
  if (!operand->IsRegister()) return 0;
  switch (operand->RegisterType()) {
    case OPERAND_REGISTER_NONE:
      return 0;
    case OPERAND_REGISTER_Temp:
    case OPERAND_REGISTER_Shift:
      return kVectorWeight;
    case OPERAND_REGISTER_ScalarTemp:
    case OPERAND_REGISTER_ScalarPredicate:
    case OPERAND_REGISTER_Interlock:
    case OPERAND_REGISTER_ScalarSpill:
    case OPERAND_REGISTER_Sheet:
      return 1;
    default:
      return operand->IsScalar() ? 1 : kVectorWeight;
  }
}

int WorkingSetScheduler::UnitClassOf(const Instruction* instruction) {
  // This test comes first, so a scalar instruction with this bit set counts as memory, not scalar.
  if ((instruction->Meta() & 0x8) != 0) return kMemoryUnit;
  return instruction->IsScalar() ? kScalarUnit : kVectorUnit;
}

int32_t WorkingSetScheduler::LiveCount(const Operand* operand) const {
  // The type indexes live_, which has OPERAND_REGISTER_LAST entries, so anything outside that
  // range must be turned away first.
  if (!operand->IsRegister() || operand->RegisterType() <= OPERAND_REGISTER_NONE ||
      operand->RegisterType() >= OPERAND_REGISTER_LAST) {
    return 0;
  }
  const auto& live = live_[operand->RegisterType()];
  auto it = live.find(operand);
  return it == live.end() ? 0 : it->second;
}

bool WorkingSetScheduler::IsLive(const Operand* operand) const { return LiveCount(operand) != 0; }

void WorkingSetScheduler::UpdateLiveCount(Operand* operand, int32_t delta) {
  if (!operand->IsRegister() || operand->RegisterType() <= OPERAND_REGISTER_NONE ||
      operand->RegisterType() >= OPERAND_REGISTER_LAST) {
    return;
  }
  auto& live = live_[operand->RegisterType()];
  // The count can go negative: top-down, reading a value whose definition was never counted takes
  // it from 0 to -1. It then counts as live but never matches the last-use test in Score.
  const int32_t count = (live.count(operand) != 0 ? live[operand] : 0) + delta;
  if (count == 0) {
    // Erasing at zero keeps the map's size equal to the number of live values, which Score
    // compares with the register file.
    live.erase(operand);
  } else {
    live[operand] = count;
  }
}

int32_t WorkingSetScheduler::Score(const Instruction* instruction) const {
  int32_t score = 0;
  if (parent_->reverse()) {
    // Inputs past this limit don't affect the score, though ScheduleInstruction still counts them
    // as live.
    const size_t inputs = instruction->Opcode() == OPCODE_vldu ? 2 : 5;
    for (size_t i = 0; i < inputs && i < instruction->Inputs().size(); ++i) {
      const Operand* input = instruction->Input(static_cast<int>(i));
      if (!input->IsData()) score -= 1;
      if (input->IsRegister() && input->RegisterType() != OPERAND_REGISTER_NONE && !IsLive(input)) {
        score += OperandCost(input);
      }
    }
    for (const Operand* output : instruction->Outputs()) {
      int32_t cost = OperandCost(output);
      if (cost == 0) continue;
      const int type = output->RegisterType();
      if (type != OPERAND_REGISTER_Temp && type != OPERAND_REGISTER_Shift && type != OPERAND_REGISTER_ScalarTemp &&
          static_cast<int64_t>(live_[type].size()) > parent_->stp_desc().number_of_register_[type] / 2) {
        cost = kVectorWeight;
      }
      score -= 2 * cost;
    }
    if (instruction->Opcode() == OPCODE_loop || instruction->Opcode() == OPCODE_endloop) score += 10 * kVectorWeight;
  } else {
    for (const Operand* input : instruction->Inputs()) {
      // A count of 1 means this read is the last one pending, so the value's register is freed.
      if (LiveCount(input) == 1) score -= OperandCost(input);
    }
    for (const Operand* output : instruction->Outputs()) {
      score += OperandCost(output) * static_cast<int32_t>(output->consumers().size());
    }
  }
  // After two vector instructions the vector counter is 16, so a scalar result with one reader (1
  // + 0) beats an unread vector result (0 + 16).
  if (slot_aware_) score += unit_counters_[UnitClassOf(instruction)];
  return score;
}

Instruction* WorkingSetScheduler::Pick() {
  if (ready_.empty()) PromoteDelayed();
  // With nothing ready and nothing delayed no instruction can ever become ready in this block.
  if (ready_.empty()) parent_->ReportFailure();
  const bool bottom_up = parent_->reverse();
  Instruction* chosen = nullptr;
  int32_t chosen_score = 0;
  for (Instruction* candidate : ready_) {
    const int32_t score = Score(candidate);
    if (chosen == nullptr || score < chosen_score) {
      chosen = candidate;
      chosen_score = score;
      continue;
    }
    if (score != chosen_score) continue;
    // Positions decide ties, so the order of ready_ doesn't matter.
    const bool wins = bottom_up ? candidate->position() >= chosen->position()
                                : candidate->position() < chosen->position();
    if (wins) chosen = candidate;
  }
  return chosen;
}

BlockScheduler::Scheduled WorkingSetScheduler::ScheduleInstruction(Instruction* instruction) {
  const bool bottom_up = parent_->reverse();
  for (Operand* output : instruction->Outputs()) {
    UpdateLiveCount(output, static_cast<int32_t>(output->consumers().size()) * (bottom_up ? -1 : 1));
  }
  for (Operand* input : instruction->Inputs()) UpdateLiveCount(input, bottom_up ? 1 : -1);
  const int unit = UnitClassOf(instruction);
  for (int k = 0; k < 3; ++k) {
    // A class at 16 or more takes the other branch and drops by 4, even when it was just used. A
    // run of one class goes 8, 16, 12, 20, 16, so counters stay between 0 and 20.
    if (k == unit && unit_counters_[k] < 16) {
      unit_counters_[k] += 8;
    } else if (unit_counters_[k] >= 4) {
      unit_counters_[k] -= 4;
    }
  }
  return BlockScheduler::ScheduleInstruction(instruction);
}

void MinimizeLiveness(const StencilProcessorDescription& description, const TranslatorOptions& options,
                      Program* program, bool bottom_up) {
  // Clone copies only the slot-aware flag, so each clone starts with empty live counts and zero
  // counters.
  WorkingSetScheduler prototype(options.use_slot_aware_scheduler_);
  InstructionScheduler scheduler(description, options, program, bottom_up, &prototype);
  scheduler.Schedule();
}

}  // namespace translation
