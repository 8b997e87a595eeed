/*
 * Reorders a program by taking one ready instruction at a time, then installs the new order.
 * Schedule() files the instructions with their blocks' strategies, seeds the ready lists and
 * loops: PickNext asks the current block's strategy, ScheduleInstruction appends the choice,
 * raises resolved_counts_ and offers the neighbours this has freed through UpdateReady,
 * AddReadyInstructions and AddToReady. Instructions that bear latency may first wait in delayed_
 * until cycle_ reaches their time. current_block_ follows block starts and ends, which keeps a
 * block's instructions together. Backward, inputs and outputs trade places, and so do block start
 * and end.
 */
#include "ipu/compiler/translation/instruction_scheduler.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <set>

#include "base/logging.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

bool IsInterlock(const Operand* operand) {
  return operand->IsRegister() && operand->RegisterType() == OPERAND_REGISTER_Interlock;
}

bool IsBlockLoad(const Instruction* instruction) {
  return instruction->Opcode() == OPCODE_ldsheet || instruction->Opcode() == OPCODE_ldvec;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Block strategies

void BlockScheduler::PromoteDelayed() {
  if (delayed_.empty()) return;
  bool moved = false;
  // Keys are absolute cycles, so due entries sit at the front of the map; one call may release
  // several.
  while (!delayed_.empty() && delayed_.begin()->first <= parent_->cycle()) {
    Instruction* due = delayed_.begin()->second;
    delayed_.erase(delayed_.begin());
    AddToReady(due);
    moved = true;
  }
  if (moved) return;
  const int64_t interlocks = parent_->stp_desc().number_of_register_[OPERAND_REGISTER_Interlock];
  // Forcing helps when registers run out: a stall forward, or a transfer writing an interlock
  // backward, gives its register back once scheduled. Its operands are resolved already, so going
  // early gives up hidden latency, not correct order.
  if (interlocks_in_use_ < interlocks && !ready_.empty()) return;
  // Nothing is due: force one transfer in. Forward a load goes first, backward anything else; then
  // the earliest position forward and the latest backward.
  const bool forward = !parent_->reverse();
  // delayed_ still has an entry here: had the loop above emptied it, moved would be true.
  auto chosen = delayed_.begin();
  for (auto it = delayed_.begin(); it != delayed_.end(); ++it) {
    const bool it_load = IsBlockLoad(it->second);
    const bool chosen_load = IsBlockLoad(chosen->second);
    if (it_load != chosen_load) {
      // The kinds differ, so the newcomer wins forward when it is the load and backward when it is
      // not.
      if (it_load == forward) chosen = it;
      continue;
    }
    const int32_t it_position = it->second->position();
    const int32_t chosen_position = chosen->second->position();
    if (forward ? it_position < chosen_position : it_position > chosen_position) chosen = it;
  }
  Instruction* forced = chosen->second;
  delayed_.erase(chosen);
  AddToReady(forced);
  CHECK(!ready_.empty());
}

bool BlockScheduler::IsDone() const { return remaining_.empty() && ready_.empty() && delayed_.empty(); }

bool BlockScheduler::AddToReady(Instruction* instruction) {
  // The result matters to overrides: StableScheduler adds to its own index only when this returns
  // true.
  if (std::find(ready_.begin(), ready_.end(), instruction) != ready_.end()) return false;
  ready_.push_back(instruction);
  return true;
}

bool BlockScheduler::AddDelayed(Instruction* instruction, int delay) {
  // Goes through the virtual AddToReady, so a derived strategy's index learns of the instruction
  // too.
  if (delay == 0) return AddToReady(instruction);
  for (const auto& entry : delayed_) {
    if (entry.second == instruction) return false;
  }
  // The upper bound as hint puts the entry behind those due at the same cycle, so equal times are
  // promoted in the order they were added.
  delayed_.emplace_hint(delayed_.upper_bound(parent_->cycle() + delay), parent_->cycle() + delay, instruction);
  return true;
}

// Drops the instruction from ready_ here because Pick may leave it there, as StableScheduler's
// does. The returned operands are the outputs forward and the inputs backward, which the parent
// then counts as resolved.
BlockScheduler::Scheduled BlockScheduler::ScheduleInstruction(Instruction* instruction) {
  ready_.remove(instruction);
  remaining_.erase(instruction);
  const bool forward = !parent_->reverse();
  const std::vector<Operand*>& taken = forward ? instruction->Outputs() : instruction->Inputs();
  const std::vector<Operand*>& freed = forward ? instruction->Inputs() : instruction->Outputs();
  // An interlock is held from the first of its two ends to be scheduled until the other. Backward,
  // `stall.b16 <- interlock1` raises the count from 0 to 1 and the transfer that writes interlock1
  // brings it back to 0.
  for (const Operand* operand : taken) interlocks_in_use_ += IsInterlock(operand) ? 1 : 0;
  for (const Operand* operand : freed) interlocks_in_use_ -= IsInterlock(operand) ? 1 : 0;
  return {instruction, forward ? instruction->Outputs() : instruction->Inputs()};
}

void BlockScheduler::AddInstruction(Instruction* instruction) { remaining_.insert(instruction); }

bool BlockScheduler::Contains(const Instruction* instruction) const {
  return remaining_.count(const_cast<Instruction*>(instruction)) != 0;
}

bool BlockScheduler::IsBlockFinished(bool verbose) const {
  // The one left is the closing instruction, since IsReady holds it back until this is true. An
  // empty strategy answers false.
  if (remaining_.size() == 1) return true;
  if (verbose && remaining_.size() > 1) {
    printf("%ld instructions left in block\n", static_cast<long>(remaining_.size()));
    for (const Instruction* left : remaining_) printf("%s, ", left->ToString().c_str());
    printf("\n");
  }
  return false;
}

Instruction* StableScheduler::Pick() {
  // ReportFailure does not return, so the iterator below points at a real entry.
  if (by_position_.empty()) parent_->ReportFailure();
  auto it = parent_->reverse() ? std::prev(by_position_.end()) : by_position_.begin();
  Instruction* picked = it->second;
  // Only the index entry goes here; BlockScheduler::ScheduleInstruction removes the instruction
  // from ready_.
  by_position_.erase(it);
  return picked;
}

bool StableScheduler::AddToReady(Instruction* instruction) {
  if (!BlockScheduler::AddToReady(instruction)) return false;
  by_position_.emplace(instruction->position(), instruction);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The scheduler

InstructionScheduler::InstructionScheduler(const StencilProcessorDescription& description,
                                           const TranslatorOptions& options, Program* program, bool reverse,
                                           BlockScheduler* prototype)
    : stp_desc_(description),
      options_(options),
      latency_estimator_(std::make_unique<StaticLatencyEstimator>(stp_desc_)),
      program_(program),
      reverse_(reverse),
      prototype_(prototype),
      estimated_ipc_(options.estimated_ipc_) {
  // Clones get their parent in GetBlockScheduler; this sets it for the prototype itself.
  prototype_->parent_ = this;
}

InstructionScheduler::~InstructionScheduler() {
  // Finished strategies were deleted along the way; those left here belong to a schedule that
  // stopped early.
  for (auto& entry : block_schedulers_) delete entry.second;
}

// The instruction that opens a block in this direction counts with the enclosing block, the one
// that closes it with the block itself. For a top-level loop L with body B and end E: forward L
// maps to null, B and E to L; backward E maps to null, B and L to L.
Instruction* InstructionScheduler::BlockOf(const Instruction* instruction) const {
  if (!reverse_) return instruction->block_head();
  if (instruction->IsBlockStart()) return const_cast<Instruction*>(instruction);
  if (instruction->IsBlockEnd()) return instruction->block_head()->block_head();
  return instruction->block_head();
}

BlockScheduler* InstructionScheduler::GetBlockScheduler(Instruction* block) {
  auto it = block_schedulers_.find(block);
  if (it != block_schedulers_.end()) return it->second;
  BlockScheduler* strategy = prototype_->Clone();
  strategy->parent_ = this;
  strategy->block_ = block;
  block_schedulers_.emplace(block, strategy);
  return strategy;
}

void InstructionScheduler::Schedule() {
  // Positions must be fresh before the first AddInstruction: remaining_ is ordered by them, and so
  // are the picks.
  UpdateInstructionPositions(program_);
  resolved_counts_.clear();
  scheduled_.clear();
  const std::vector<Instruction*> instructions(program_->instructions().begin(), program_->instructions().end());
  // Every instruction is filed before the first IsReady call, because a closing instruction's
  // readiness depends on how many are left in its block.
  for (Instruction* instruction : instructions) GetBlockScheduler(BlockOf(instruction))->AddInstruction(instruction);
  std::vector<Instruction*> ready;
  for (Instruction* instruction : instructions) {
    if (IsReady(instruction, false, nullptr)) ready.push_back(instruction);
  }
  AddReadyInstructions(ready);
  while (!IsDone()) {
    Instruction* next = PickNext();
    // Returning before SetInstructions leaves the program in its old order.
    if (refused_) return;
    if (next != nullptr) ScheduleInstruction(next);
  }
  Program::InstructionList list(scheduled_.begin(), scheduled_.end());
  // Backward, scheduled_ holds the last instruction first.
  if (reverse_) list.reverse();
  program_->SetInstructions(list);
}

Instruction* InstructionScheduler::PickNext() {
  // Ready instructions of other blocks wait in their own strategies until current_block_ reaches
  // them.
  BlockScheduler* strategy = GetBlockScheduler(current_block_);
  strategy->PromoteDelayed();
  return strategy->Pick();
}

bool InstructionScheduler::IsDone() {
  for (auto it = block_schedulers_.begin(); it != block_schedulers_.end();) {
    if (!it->second->IsDone()) return false;
    // Stops at the first unfinished strategy; finished ones met before it are released, so a later
    // GetBlockScheduler for such a block would make a new, empty one.
    delete it->second;
    it = block_schedulers_.erase(it);
  }
  return true;
}

bool InstructionScheduler::IsReady(Instruction* instruction, bool verbose, Operand** blocking) {
  if (blocking != nullptr) *blocking = nullptr;
  if (!reverse_) {
    for (Operand* input : instruction->Inputs()) {
      // Constants and values without a producer have nothing to wait for.
      if (input->IsConstant() || input->producer() == nullptr) continue;
      const int count = resolved_counts_.count(input) != 0 ? resolved_counts_.at(input) : 0;
      if (count == 1) continue;
      if (verbose) {
        std::cout << "Input " << input->ToString() << " not ready (producer " << input->producer()->ToString()
                  << ") resolved_count " << count << std::endl;
      }
      if (blocking != nullptr) *blocking = input;
      return false;
    }
    // Resolved inputs are not enough for a block end: leaving while body instructions remain would
    // put them outside the block.
    if (instruction->IsBlockEnd()) return GetBlockScheduler(BlockOf(instruction))->IsBlockFinished(verbose);
    return true;
  }
  for (Operand* output : instruction->Outputs()) {
    const int count = resolved_counts_.count(output) != 0 ? resolved_counts_.at(output) : 0;
    const size_t consumers = output->consumers().size();
    // An output with two consumers blocks at count 1 and passes at 2; one without consumers passes
    // at 0 of 0.
    if (count >= static_cast<int>(consumers)) continue;
    if (verbose) {
      std::cout << "Output " << output->ToString() << " not ready. " << count << " out of " << consumers
                << " resolved" << std::endl;
      for (Instruction* consumer : output->consumers()) {
        if (scheduled_.count(consumer) != 0) continue;
        std::cerr << "  unresolved: " << consumer->ToString() << std::endl;
        if (consumer->program() != instruction->program()) {
          LOG(FATAL) << "Check failed: consumer->get_program() == inst->get_program() "
                     << "One of this operand's consumers hasn't been added to the program";
        }
        bool missing_instruction = false;
        for (const Operand* input : consumer->Inputs()) {
          const Instruction* producer = input->producer();
          if (producer == nullptr || program_->Contains(producer)) continue;
          if (!missing_instruction) {
            std::cerr << "    the following instructions were consumed but their producers are not in the program:\n";
          }
          missing_instruction = true;
          std::cerr << "    " << producer->ToString() << std::endl;
        }
        CHECK(!missing_instruction);
      }
    }
    if (blocking != nullptr) *blocking = output;
    return false;
  }
  // Backward the block start closes the block, so it waits for the rest of the block.
  if (instruction->IsBlockStart()) return GetBlockScheduler(instruction)->IsBlockFinished(verbose);
  return true;
}

void InstructionScheduler::AddReadyInstructions(std::vector<Instruction*> instructions) {
  // By default candidates are added in scheduling direction: ascending positions forward,
  // descending backward. A strategy with ReverseReadyOrder flips both.
  const bool descending = prototype_->ReverseReadyOrder() != reverse_;
  std::stable_sort(instructions.begin(), instructions.end(), [descending](const Instruction* a, const Instruction* b) {
    return descending ? a->position() > b->position() : a->position() < b->position();
  });
  for (Instruction* instruction : instructions) AddToReady(instruction);
}

void InstructionScheduler::AddToReady(Instruction* instruction) {
  // The closing instruction can be offered again after it has been scheduled, so this check is
  // needed.
  if (scheduled_.count(instruction) != 0) return;
  BlockScheduler* strategy = GetBlockScheduler(BlockOf(instruction));
  const bool bears_latency =
      reverse_ ? instruction->IsLineBufferAccess() : instruction->Opcode() == OPCODE_stall;
  if (options_.hide_memory_latency_ != 0 && bears_latency) {
    // The delay counts instructions, as cycle_ advances by one for each. Backward with latency 10
    // and 2 instructions per cycle, a stall scheduled at cycle 1 moves the cycle to 2, the
    // transfer is due at 22, and cycles 2 to 21 fit 20 instructions between them.
    strategy->AddDelayed(instruction, latency_estimator_->GetLatency(instruction) * estimated_ipc_);
  } else {
    strategy->AddToReady(instruction);
  }
}

void InstructionScheduler::ScheduleInstruction(Instruction* instruction) {
  Instruction* block = BlockOf(instruction);
  BlockScheduler* strategy = GetBlockScheduler(block);
  const BlockScheduler::Scheduled scheduled = strategy->ScheduleInstruction(instruction);
  // A strategy may return null to append nothing; then the cycle stands still, but the operands
  // still resolve.
  if (scheduled.first != nullptr) {
    scheduled_.push_back(scheduled.first);
    AdvanceCycle();
  }
  // Counts must rise before UpdateReady, which reads them through IsReady.
  for (Operand* operand : scheduled.second) ++resolved_counts_[operand];
  UpdateReady(scheduled.second);
  // The head of a block start is the enclosing block, and the head of a block end is its start.
  // Forward a start enters and an end leaves; backward it is the other way round.
  if (instruction->IsBlockStart()) current_block_ = reverse_ ? instruction->block_head() : instruction;
  if (instruction->IsBlockEnd()) {
    current_block_ = reverse_ ? instruction->block_head() : instruction->block_head()->block_head();
  }
  Instruction* closing = reverse_ ? current_block_ : (current_block_ != nullptr ? GetBlockEnd(current_block_) : nullptr);
  // The last body instruction may share no operand with the closing one, so UpdateReady alone
  // could miss it; it is therefore tried after each step.
  if (closing != nullptr && IsReady(closing, false, nullptr)) AddToReady(closing);
  auto it = block_schedulers_.find(block);
  if (it != block_schedulers_.end() && it->second->IsDone()) {
    // `strategy` may dangle from here on.
    delete it->second;
    block_schedulers_.erase(it);
  }
}

// Offers the neighbours again without raising resolved_counts_, so only those already ready are
// added.
void InstructionScheduler::ResolveOperandsOf(Instruction* instruction) {
  UpdateReady(reverse_ ? instruction->Inputs() : instruction->Outputs());
}

void InstructionScheduler::UpdateReady(const std::vector<Operand*>& operands) {
  std::vector<Instruction*> candidates;
  // A neighbour may be reached through several operands. The set removes repeats while the vector
  // keeps first-seen order, independent of pointer values.
  std::set<Instruction*> seen;
  for (const Operand* operand : operands) {
    if (reverse_) {
      Instruction* producer = operand->producer();
      if (producer != nullptr && seen.insert(producer).second) candidates.push_back(producer);
    } else {
      for (Instruction* consumer : operand->consumers()) {
        if (seen.insert(consumer).second) candidates.push_back(consumer);
      }
    }
  }
  std::vector<Instruction*> ready;
  for (Instruction* candidate : candidates) {
    if (IsReady(candidate, false, nullptr)) ready.push_back(candidate);
  }
  AddReadyInstructions(ready);
}

void InstructionScheduler::Fail(const std::string& detail) {
  if (refusal_ == nullptr) ReportFailure();
  const size_t left = program_->instructions().size() - scheduled_.size();
  *refusal_ = "program " + program_->name() + ": not all instructions were scheduled in " +
              (reverse_ ? "backward" : "forward") + " scheduling (" + std::to_string(left) + " left): " + detail;
  // Schedule() tests this right after PickNext, so a strategy that fails inside Pick can return
  // null.
  refused_ = true;
}

void InstructionScheduler::ReportFailure() {
  std::cerr << "ERROR!! Not all instructions were scheduled in " << (reverse_ ? "backward" : "forward")
            << " scheduling" << std::endl;
  for (Instruction* instruction : program_->instructions()) {
    auto it = block_schedulers_.find(BlockOf(instruction));
    if (it == block_schedulers_.end() || !it->second->Contains(instruction)) continue;
    if (IsReady(instruction, false, nullptr)) continue;
    std::cerr << instruction->ToString() << " ";
    // Asked a second time only for the printed reasons.
    const bool ready = IsReady(instruction, true, nullptr);
    std::cerr << (ready ? "ready" : "not ready") << std::endl;
  }
  std::cerr << "Already scheduled:" << std::endl;
  for (const Instruction* instruction : scheduled_) std::cerr << instruction->ToString() << std::endl;
  std::cerr << "Resolved operands: " << std::endl;
  for (const auto& entry : resolved_counts_) std::cerr << entry.first->ToString() << ": " << entry.second << std::endl;
  if (reverse_ && !scheduled_.empty()) {
    const Instruction* last = *std::prev(scheduled_.end());
    for (const Operand* input : last->Inputs()) {
      Instruction* instruction = input->producer();
      if (instruction == nullptr) continue;
      std::cerr << "Tracing " << instruction->ToString() << std::endl;
      std::set<Instruction*> visited;
      // Follows what blocks what until the trace runs out or meets an instruction again. If a
      // waits for b and b for a, it prints a, then b, and ends with "Loop: a".
      while (instruction != nullptr && visited.insert(instruction).second) {
        std::cerr << instruction->position() << ": " << instruction->ToString() << std::endl;
        Operand* blocking = nullptr;
        if (!IsReady(instruction, false, &blocking)) {
          Instruction* next = instruction;
          if (blocking != nullptr) {
            for (Instruction* consumer : blocking->consumers()) {
              if (!IsReady(consumer, false, nullptr)) next = consumer;
            }
          }
          instruction = next;
        } else {
          // A ready instruction is held up by its block not having been entered, which backward
          // happens at the block's end; the trace goes on there and stops at the top level.
          Instruction* block = instruction->IsBlockEnd() ? instruction->block_head()->block_head()
                                                         : instruction->block_head();
          instruction = block != nullptr ? GetBlockEnd(block) : nullptr;
        }
      }
      if (instruction != nullptr) std::cerr << "Loop: " << instruction->ToString() << std::endl;
    }
  }
  CHECK(false);
  __builtin_unreachable();
}

void ScheduleProgram(const StencilProcessorDescription& description, const TranslatorOptions& options,
                     Program* program) {
  // Declared before the scheduler, which keeps a pointer to it, so it is destroyed after it.
  StableScheduler prototype;
  InstructionScheduler scheduler(description, options, program, true, &prototype);
  if (options.hide_memory_latency_ >= 3) {
    // Needs the scheduler's address, hence set after construction and before Schedule().
    scheduler.set_latency_estimator(std::make_unique<StatefulLatencyEstimator>(description, &scheduler));
  }
  scheduler.Schedule();
}

}  // namespace translation
