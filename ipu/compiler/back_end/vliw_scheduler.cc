#include "ipu/compiler/back_end/vliw_scheduler.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/logging.h"
#include "ipu/compiler/machine_specific/machine_specific_util.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/very_large_instruction_word.h"
#include "ipu/compiler/translation/latency_estimator.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// The memory-unit trait: load, store, I/O, status, vote, dump, assert and shift operations.
constexpr int32_t kMemoryUnitTrait = META_ACCESS;
// Opcodes that never reach a slot.
constexpr int32_t kPseudoTrait = META_BIT11;
// Opcodes that do not use the word's shared immediate field.
constexpr int32_t kImmediateExemptTrait = META_BIT20;

bool IsResourceDependency(const Operand* operand) {
  return operand->Type() == OPERAND_TYPE_DEPENDENCY && operand->DependencyType() == OPERAND_DEPENDENCY_Resource;
}

bool AllOperandsScalar(const Instruction* instruction) {
  for (const Operand* input : instruction->Inputs()) {
    if (!input->IsScalar()) return false;
  }
  for (const Operand* output : instruction->Outputs()) {
    if (!output->IsScalar()) return false;
  }
  return true;
}

}  // namespace

VLIWBlockScheduler::VLIWBlockScheduler(bool ignore_immediate_constraints, bool ignore_port_constraints,
                                       bool early_release, int memory_slot_config)
    : num_slots_(memory_slot_config != 0 ? 4 : 3),
      ignore_immediate_constraints_(ignore_immediate_constraints),
      ignore_port_constraints_(ignore_port_constraints),
      early_release_(early_release),
      memory_slot_config_(memory_slot_config) {
  CHECK(parent_ == nullptr || parent_->reverse());
  slot_queues_.resize(static_cast<size_t>(num_slots_));
  current_slot_ = num_slots_ - 1;
}

VLIWBlockScheduler::~VLIWBlockScheduler() {
  // A pseudo-instruction's operands go with it once nothing else uses them: an order between two
  // pseudo-instructions (say two defs) has no end left when both are gone.
  for (Instruction* pseudo : removed_pseudo_) {
    std::vector<Operand*> operands = pseudo->Inputs();
    const std::vector<Operand*>& outputs = pseudo->Outputs();
    operands.insert(operands.end(), outputs.begin(), outputs.end());
    std::sort(operands.begin(), operands.end());
    operands.erase(std::unique(operands.begin(), operands.end()), operands.end());
    pseudo->DisconnectOperands();
    Program* program = pseudo->program();
    delete pseudo;
    for (Operand* operand : operands) operand->DeleteIfUnused(program);
  }
}

BlockScheduler* VLIWBlockScheduler::Clone() const {
  // The prototype knows its scheduler: a forward run stops here, before any block is packed.
  CHECK(parent_ == nullptr || parent_->reverse());
  return new VLIWBlockScheduler(ignore_immediate_constraints_, ignore_port_constraints_, early_release_,
                                memory_slot_config_);
}

bool VLIWBlockScheduler::IsPseudoInstruction(const Instruction* instruction) {
  // The barrier and dependency opcodes carry no pseudo trait in the opcode table, but only order
  // other instructions.
  const int32_t opcode = instruction->Opcode();
  return (instruction->Meta() & kPseudoTrait) != 0 || opcode == OPCODE_membar || opcode == OPCODE_membarall ||
         opcode == OPCODE_memdep;
}

int VLIWBlockScheduler::SlotOf(const Instruction* instruction) const {
  const bool memory_unit = (instruction->Meta() & kMemoryUnitTrait) != 0;
  if (AllOperandsScalar(instruction) && !memory_unit) return 0;
  if (instruction->IsScalar() && !instruction->IsVote()) return 0;
  if (!memory_unit) return 1;
  switch (memory_slot_config_) {
    case 0:
      return 2;
    case 1:
      return IsShiftInstruction(instruction) ? 3 : 2;
    case 2:
      return IsYShiftInstruction(instruction) ? 3 : 2;
    case 3:
      return IsYShiftInstruction(instruction) ? 2 : 3;
    default:
      LOG(FATAL) << "Unimplemented code " << "Invalid memory slot configuration";
      __builtin_unreachable();
  }
}

bool VLIWBlockScheduler::AddToReady(Instruction* instruction) {
  const int32_t opcode = instruction->Opcode();
  const bool front = opcode == OPCODE_vbranch || opcode == OPCODE_voteand || opcode == OPCODE_snop;
  if (!BlockScheduler::AddToReady(instruction)) return false;
  if (IsDebugOutputOn()) printf("Adding to ready list %s\n", instruction->ToString().c_str());
  if (IsPseudoInstruction(instruction)) {
    pseudo_ready_.push_back(instruction);
    return true;
  }
  std::list<Instruction*>& queue = slot_queues_[static_cast<size_t>(SlotOf(instruction))];
  if (front) {
    queue.push_front(instruction);
  } else {
    queue.push_back(instruction);
  }
  return true;
}

bool VLIWBlockScheduler::FitsWord(const Instruction* instruction) const {
  if (!ignore_port_constraints_ && current_slot_ != 0 && (GetResourceMask(instruction) & word_resources_) != 0) {
    return false;
  }
  const bool exempt = ignore_immediate_constraints_ || instruction->IsBlockStart() || instruction->IsBlockEnd() ||
                      (instruction->Meta() & kImmediateExemptTrait) != 0;
  if (!exempt) {
    Program* program = parent_->program();
    Operand* immediate = GetImmediateOperand(instruction);
    if (immediate != nullptr && word_immediate_ != nullptr && !AreOperandsEqual(program, immediate, word_immediate_)) {
      return false;
    }
    Operand* broadcast = GetBroadcastOperand(instruction);
    if (broadcast != nullptr && word_broadcast_ != nullptr && !AreOperandsEqual(program, broadcast, word_broadcast_)) {
      return false;
    }
  }
  // A block end, and a block start too, only into a word that holds nothing else: every slot of a
  // word runs whatever the block instruction in it decides, so a block start sharing its word with
  // the block's first instructions would run them once more when the loop ends or the if is not
  // taken.
  return !(instruction->IsBlockEnd() || instruction->IsBlockStart()) || word_empty_;
}

Instruction* VLIWBlockScheduler::Pick() {
  if (!pseudo_ready_.empty()) {
    Instruction* pseudo = pseudo_ready_.front();
    pseudo_ready_.pop_front();
    return pseudo;
  }
  if (current_slot_ == num_slots_ - 1) {
    bool all_empty = true;
    for (const std::list<Instruction*>& queue : slot_queues_) all_empty = all_empty && queue.empty();
    if (all_empty) parent_->ReportFailure();
  }
  std::list<Instruction*>& queue = slot_queues_[static_cast<size_t>(current_slot_)];
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    Instruction* candidate = *it;
    if (!FitsWord(candidate)) continue;
    word_resources_ |= GetResourceMask(candidate);
    // Exempt instructions do not use the shared field, so they leave it to the others.
    const bool exempt = ignore_immediate_constraints_ || candidate->IsBlockStart() || candidate->IsBlockEnd() ||
                        (candidate->Meta() & kImmediateExemptTrait) != 0;
    if (!exempt) {
      if (Operand* immediate = GetImmediateOperand(candidate)) word_immediate_ = immediate;
      if (Operand* broadcast = GetBroadcastOperand(candidate)) word_broadcast_ = broadcast;
    }
    word_empty_ = false;
    queue.erase(it);
    return candidate;
  }
  Instruction* nop = CreateInstruction(OPCODE_nop);
  nop->set_program(parent_->program());
  nop->set_block_head(block_);
  nop->AddModifier(INSTRUCTION_MODIFIER_b16);
  return nop;
}

void VLIWBlockScheduler::PromoteDelayed() {
  if (current_slot_ == num_slots_ - 1) BlockScheduler::PromoteDelayed();
}

bool VLIWBlockScheduler::IsDone() const { return BlockScheduler::IsDone() && current_slot_ == num_slots_ - 1; }

BlockScheduler::Scheduled VLIWBlockScheduler::ScheduleInstruction(Instruction* instruction) {
  BlockScheduler::ScheduleInstruction(instruction);
  if (IsPseudoInstruction(instruction)) {
    if (IsDebugOutputOn()) printf("Marking pseudo-instruction as scheduled %s\n", instruction->ToString().c_str());
    removed_pseudo_.push_back(instruction);
    return {nullptr, instruction->Inputs()};
  }
  word_.push_front(instruction);
  std::vector<Operand*> released;
  if (early_release_) {
    for (Operand* input : instruction->Inputs()) {
      if (IsResourceDependency(input)) released.push_back(input);
    }
  }
  const int placed_slot = current_slot_--;
  if (placed_slot != 0) return {nullptr, released};

  auto* vliw = new VeryLargeInstructionWord();
  vliw->set_program(parent_->program());
  vliw->set_block_head(block_);
  for (Instruction* slot : word_) vliw->AddSlot(slot);
  word_.clear();
  word_broadcast_ = nullptr;
  word_immediate_ = nullptr;
  word_resources_ = 0;
  word_empty_ = true;
  CHECK(vliw->Slots().size() >= 3);
  CHECK(vliw->Slots().size() <= 4);
  current_slot_ = num_slots_ - 1;
  if (IsDebugOutputOn()) printf("%s scheduled\n", vliw->ToString().c_str());
  // The instruction that completes the word releases its own resource dependences as well.
  std::vector<Operand*> resolved = released;
  for (Operand* input : vliw->Inputs()) {
    if (!early_release_ || !IsResourceDependency(input)) resolved.push_back(input);
  }
  return {vliw, resolved};
}

void VliwifyProgram(const StencilProcessorDescription& description, const TranslatorOptions& options,
                    Program* program) {
  VLIWBlockScheduler prototype(!options.generate_final_pisa_ || options.ignore_immediate_constraints_,
                               !options.generate_final_pisa_ || options.ignore_port_constraints_,
                               options.vliw_early_release_, options.memory_slot_config_);
  VLIWScheduler scheduler(description, options, program, true, &prototype);
  scheduler.set_estimated_ipc(1);
  if (options.hide_memory_latency_ >= 2) {
    scheduler.set_latency_estimator(std::make_unique<StatefulLatencyEstimator>(description, &scheduler));
  }
  scheduler.Schedule();
}

}  // namespace translation
