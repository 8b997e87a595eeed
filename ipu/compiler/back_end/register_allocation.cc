#include "ipu/compiler/back_end/register_allocation.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>

#include "base/logging.h"
#include "ipu/compiler/machine_specific/machine_specific_util.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/sheet_generator_registers.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/instruction_cluster.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/mem_imm_util.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

namespace {

constexpr int64_t kRuledOut = ConflictGraph::kCoInputWeight;
// The cost of a register that a live value's vector group names for a member not reached yet: high
// enough that any other free register wins, low enough that the register can still be taken when
// there is no other.
constexpr int64_t kReservedWeight = ConflictGraph::kCoInputWeight / 10;
constexpr int kMaxVectorMembers = 65535;

bool HasMeta(const Instruction* instruction, int32_t meta) {
  return instruction != nullptr && (OpcodeMeta(instruction->Opcode()) & meta) != 0;
}

// The reuse trait: a value such an instruction defines gives its register back at once.
bool HasReuseTrait(const Instruction* instruction) { return HasMeta(instruction, META_BIT6); }

bool IsMemorySlot(const Operand* operand) { return (operand->Meta() & OPERAND_SRAM) != 0; }

bool IsMmovFill(const Instruction* instruction) {
  return instruction != nullptr && instruction->Opcode() == OPCODE_mmov && !instruction->Inputs().empty() &&
         IsMemorySlot(instruction->Input(0));
}

bool IsMmovStore(const Instruction* instruction) {
  return instruction != nullptr && instruction->Opcode() == OPCODE_mmov && !instruction->Outputs().empty() &&
         IsMemorySlot(instruction->Output(0));
}

// A register operand standing for the same value as `value` (it takes the value's id).
Operand* CreateReplacement(const Operand* value) {
  Operand* replacement = CreateRegisterOperand(value->RegisterType(), -1);
  replacement->set_id(value->id());
  return replacement;
}

Instruction* CreateMove(int opcode, Operand* input, Operand* output, const InstructionModifiers* modifiers,
                        int32_t group_id) {
  Instruction* move = CreateInstruction(opcode, nullptr);
  if (modifiers != nullptr) move->set_modifiers(*modifiers);
  move->set_group_id(group_id);
  move->AddInput(input);
  move->AddOutput(output);
  return move;
}

// The latest of the value's producer and its consumers positioned before `instruction`.
Instruction* LatestReferenceBefore(const Operand* value, const Instruction* instruction) {
  Instruction* latest = nullptr;
  for (Instruction* consumer : value->consumers_) {
    if (consumer->position() < instruction->position() && (latest == nullptr || consumer->position() > latest->position())) {
      latest = consumer;
    }
  }
  if (latest == nullptr) latest = value->producer_;
  return latest;
}

// The value's consumer, other than `instruction`, with the smallest position not below its position.
Instruction* FirstUseAtOrAfter(const Operand* value, const Instruction* instruction) {
  Instruction* first = nullptr;
  for (Instruction* consumer : value->consumers_) {
    if (consumer == instruction || consumer->position() < instruction->position()) continue;
    if (first == nullptr || consumer->position() < first->position()) first = consumer;
  }
  return first;
}

// A register output of `producer` replaced by `replacement`, keeping the old operand alive for
// the caller (it still has consumers, or is about to get a new producer).
void ReplaceOutputKeeping(Instruction* producer, Operand* old_output, Operand* replacement) {
  old_output->Hold();
  ReplaceOutputOperand(producer, old_output, replacement);
  old_output->Unhold();
}

// Whether input `index` of `instruction` is data and a register.
bool IsDataRegister(const Operand* operand) { return operand->IsRegister() && operand->IsData(); }

bool IsBlockInstructionOpcode(const Instruction* instruction) {
  return instruction != nullptr && (instruction->IsBlockStart() || instruction->IsBlockEnd());
}

// Whether no instruction after `from` up to and including `to` writes a register of `register_type`
// (and none of them is a block instruction). Going backward such instructions end no live range of
// the file, so every value live at `to` is live right after `from` as well.
bool DefinesNothingBetween(const Program& program, const Instruction* from, const Instruction* to,
                           int register_type) {
  for (const Instruction* inst = program.Next(from); inst != nullptr; inst = program.Next(inst)) {
    if (IsBlockInstructionOpcode(inst)) return false;
    for (const Operand* output : inst->Outputs()) {
      if (output->IsRegister() && output->RegisterType() == register_type) return false;
    }
    if (inst == to) return true;
  }
  return false;
}

// Whether a store of `value` may go right before its reference `latest` instead of after it: a
// plain instruction that reads the value, which holds its register there anyway.
bool StorableBeforeReader(const Operand* value, const Instruction* latest) {
  return latest != value->producer_ && value->consumers_.count(const_cast<Instruction*>(latest)) != 0 &&
         !IsBlockInstructionOpcode(latest);
}

}  // namespace


// ---------------------------------------------------------------------------------------------
// Constraints

std::string RegisterAllocator::Constraint::InstructionText() const {
  return instruction_ == nullptr ? std::string() : instruction_->ToString();
}

int EquivalenceConstraint::GetName(RegisterAllocator::ConstraintState* state, const Operand*) {
  int group_base = -1;
  for (const OperandRef& ref : operands_) {
    const int constraint_name = state->allocator_->GetConstrainedName(state, ref.Get());
    if (constraint_name == -1) continue;
    if (group_base == -1) group_base = constraint_name;
    CHECK(group_base == constraint_name) << group_base << " " << constraint_name << " " << ToString();
  }
  return group_base;
}

std::string EquivalenceConstraint::ToString() const {
  std::string text = "Equivalent(";
  for (const OperandRef& ref : operands_) text += ref.Get()->ToString() + " ";
  return text + ")" + InstructionText();
}

int PredicateNamingConstraint::GetName(RegisterAllocator::ConstraintState* state, const Operand* operand) {
  int pred_name = state->allocator_->GetConstrainedName(state, predicate_);
  int reg_name = state->allocator_->GetConstrainedName(state, register_);
  const int predicate_name_offset = register_->RegisterType() == OPERAND_REGISTER_Shift ? 0 : predicate_name_offset_;
  if (pred_name == -1 && reg_name == -1) return -1;
  if (reg_name == -1) {
    reg_name = pred_name - predicate_name_offset;
  } else if (pred_name == -1) {
    pred_name = reg_name + predicate_name_offset;
  } else {
    CHECK(pred_name == reg_name + predicate_name_offset) << ToString();
  }
  return operand == register_ ? reg_name : pred_name;
}

void EquivalenceConstraint::AppendScanState(const RegisterAllocator::ScanLabels& labels, std::string* out) const {
  *out += "E";
  for (const OperandRef& ref : operands_) {
    const size_t size = ref.is_output ? ref.instruction->Outputs().size() : ref.instruction->Inputs().size();
    *out += " " + labels.instruction(ref.instruction) + (ref.is_output ? ">" : "<") + std::to_string(ref.index) + "=" +
            (ref.index >= 0 && static_cast<size_t>(ref.index) < size ? labels.operand(ref.Get()) : std::string("-"));
  }
}

std::string PredicateNamingConstraint::ToString() const {
  return "Predicate(" + predicate_->ToString() + "<-" + register_->ToString() + ")" + InstructionText();
}

void PredicateNamingConstraint::AppendScanState(const RegisterAllocator::ScanLabels& labels, std::string* out) const {
  *out +=
      "P" + std::to_string(predicate_name_offset_) + " " + labels.operand(predicate_) + " " + labels.operand(register_);
}

int VectorConstraint::GetName(RegisterAllocator::ConstraintState* state, const Operand* operand) {
  int operand_index = -1;
  for (size_t i = 0; i < operands_.size(); ++i) {
    if (operands_[i]->id() == operand->id()) {
      operand_index = static_cast<int>(i);
      break;
    }
  }
  if (operand_index == -1) LOG(FATAL) << "Unreachable code";
  const int members = static_cast<int>(operands_.size());
  if (stride_ == 1 && state->vector_count_ < members) {
    state->vector_count_ = members;
    state->vector_position_ = operand_index;
    state->vector_members_ = &operands_;
  }
  if (base_ == -1) {
    if (base_epoch_ == state->allocator_->epoch()) return -1;
    base_epoch_ = state->allocator_->epoch();
    for (int j = 0; j < members; ++j) {
      const int constraint_name = state->allocator_->GetConstrainedName(state, operands_[j]);
      if (constraint_name == -1) continue;
      CHECK(constraint_name >= j * stride_) << constraint_name << " " << ToString();
      base_ = constraint_name - j * stride_;
      break;
    }
    if (base_ == -1) return -1;
  }
  const int vector_base = base_;
  CHECK(vector_base + operand_index >= 0) << ToString();
  return vector_base + operand_index * stride_;
}

void VectorConstraint::AppendScanState(const RegisterAllocator::ScanLabels& labels, std::string* out) const {
  // The base found, or whether the last search for one was made at the present epoch.
  *out += "V" + std::to_string(stride_) + "/" + std::to_string(base_) + "/" +
          (base_epoch_ == labels.epoch ? "now" : "before");
  for (const Operand* operand : operands_) *out += " " + labels.operand(operand);
}

std::string VectorConstraint::ToString() const {
  std::string text = "Vector(";
  for (const Operand* operand : operands_) text += operand->ToString() + " ";
  return text + ")" + InstructionText();
}

void RegisterAllocator::AddConstraint(Constraint* constraint, const std::vector<const Operand*>& indexed_under) {
  constraints_.emplace_back(constraint);
  std::set<int32_t> ids;
  for (const Operand* operand : indexed_under) {
    if (ids.insert(operand->id()).second) constraints_by_operand_.emplace(operand->id(), constraint);
  }
}

void RegisterAllocator::CollectConstraints(Instruction* inst) {
  const int opcode = inst->Opcode();
  const int num_inputs = static_cast<int>(inst->Inputs().size());
  const int num_outputs = static_cast<int>(inst->Outputs().size());
  const auto pairing = [&](int first_output, int first_input) {
    for (int k = 0; first_output + k < num_outputs; ++k) {
      Operand* output = inst->Output(first_output + k);
      if (first_input + k >= num_inputs) break;
      Operand* input = inst->Input(first_input + k);
      if (!IsDataRegister(output) || !IsDataRegister(input)) continue;
      AddConstraint(new EquivalenceConstraint(inst, {{inst, true, first_output + k}, {inst, false, first_input + k}}),
                    {output, input});
    }
  };
  const auto vector = [&](const std::vector<Operand*>& list, int first, int stride) {
    std::vector<Operand*> members;
    for (int i = first; i < static_cast<int>(list.size()) && static_cast<int>(members.size()) < kMaxVectorMembers; ++i) {
      if (IsDataRegister(list[i])) members.push_back(list[i]);
    }
    if (members.size() < 2) return;
    const std::vector<const Operand*> indexed(members.begin(), members.end());
    AddConstraint(new VectorConstraint(inst, members, stride), indexed);
  };
  const auto predicate_naming = [&](Operand* predicate, Operand* reg) {
    if (!predicate->IsRegister() || !reg->IsRegister()) return;
    const int offset = predicate->IsScalar() ? 0 : static_cast<int>(stp_desc_.number_of_register_[OPERAND_REGISTER_Shift]);
    AddConstraint(new PredicateNamingConstraint(inst, offset, predicate, reg), {predicate});
  };
  const auto constant_stride = [&](int index) {
    return index < num_inputs && inst->Input(index)->IsConstant() ? static_cast<int>(inst->ReadConstantInput(index)) : 1;
  };

  if (inst->IsBlockStart()) {
    Instruction* end = GetBlockEnd(inst);
    // Every data input: the loop counter as well as the imports.
    for (int i = 0; i < num_inputs; ++i) {
      if (!IsDataRegister(inst->Input(i))) continue;
      std::vector<EquivalenceConstraint::OperandRef> refs = {{inst, false, i}};
      std::vector<const Operand*> indexed = {inst->Input(i)};
      const auto add = [&](Instruction* block, bool output) {
        const int size = static_cast<int>(output ? block->Outputs().size() : block->Inputs().size());
        if (block == nullptr || i >= size) return;
        Operand* operand = output ? block->Output(i) : block->Input(i);
        if (!IsDataRegister(operand)) return;
        refs.push_back({block, output, i});
        indexed.push_back(operand);
      };
      add(inst, true);
      if (end != nullptr) {
        add(end, false);
        add(end, true);
      }
      if (refs.size() >= 2) AddConstraint(new EquivalenceConstraint(inst, refs), indexed);
    }
  }
  switch (opcode) {
    case OPCODE_stall:
      pairing(0, 1);
      break;
    case OPCODE_ldpm:
    case OPCODE_lddm:
      pairing(0, 0);
      break;
    case OPCODE_vstpm:
      pairing(0, 4);
      vector(inst->Outputs(), 0, constant_stride(3));
      break;
    case OPCODE_vldpm:
    case OPCODE_vlddm:
      vector(inst->Inputs(), 4, constant_stride(3));
      break;
    case OPCODE_vldu:
      vector(inst->Inputs(), 2, constant_stride(1));
      break;
    case OPCODE_declvec:
      vector(inst->Inputs(), 0, 1);
      break;
    case OPCODE_ldsheet:
      vector(inst->Outputs(), 1, 1);
      pairing(1, 14);
      break;
    case OPCODE_stsheet:
      vector(inst->Inputs(), 14, 1);
      break;
    case OPCODE_rdnxyi:
      if (inst->GetNumDataInputs() > 2) pairing(0, 2);
      break;
    default:
      break;
  }
  if (IsPredicateInput(inst, 0)) predicate_naming(inst->Input(0), inst->Input(1));
  if (HasPredicateSecondOutput(inst)) predicate_naming(inst->Output(1), inst->Output(0));
  if (opcode == OPCODE_startio) {
    if (num_inputs > 6) {
      predicate_naming(inst->Input(4), inst->Input(1));
      predicate_naming(inst->Input(5), inst->Input(2));
      predicate_naming(inst->Input(6), inst->Input(3));
    }
    const int words = SheetGeneratorRegisters(stp_desc_).NumWords();
    bool data_output = false;
    for (const Operand* output : inst->Outputs()) data_output = data_output || IsDataRegister(output);
    if (data_output) {
      vector(inst->Outputs(), 1, 1);
      pairing(1, 7 + words);
    }
    if (num_inputs > 7 + words) vector(inst->Inputs(), 7 + words, 1);
  }
  if (opcode == OPCODE_makehalo && num_outputs > 0 && num_inputs > 1 && IsDataRegister(inst->Output(0)) &&
      IsDataRegister(inst->Input(1))) {
    AddConstraint(new EquivalenceConstraint(inst, {{inst, true, 0}, {inst, false, 1}}), {inst->Output(0), inst->Input(1)});
  }
}

bool RegisterAllocator::IsManaged(const Operand* operand) const {
  return operand->IsRegister() && type_state_.count(operand->RegisterType()) != 0;
}

bool RegisterAllocator::IsHandled(const Operand* operand) const {
  if (!IsManaged(operand)) return true;
  if (current_instruction_ != nullptr && operand->producer_ != nullptr &&
      operand->producer_->position() >= current_instruction_->position()) {
    return true;
  }
  const auto it = type_state_.find(operand->RegisterType());
  return it->second.live_operands_.count(const_cast<Operand*>(operand)) != 0;
}

int RegisterAllocator::GetConstrainedName(ConstraintState* state, const Operand* operand) {
  if (!operand->IsRegister()) return -1;
  if (IsHandled(operand)) return static_cast<int>(operand->Index());
  if (!state->operands_.insert(operand).second) return -1;
  int name = -1;
  const auto range = constraints_by_operand_.equal_range(operand->id());
  for (auto it = range.first; it != range.second; ++it) {
    Constraint* constraint = it->second;
    if (!state->constraints_.insert(constraint).second) continue;
    const int constraint_name = constraint->GetName(state, operand);
    if (constraint_name == -1) continue;
    if (name == -1) name = constraint_name;
    CHECK(constraint_name == name) << constraint_name << " " << name << " " << constraint->ToString();
  }
  return name;
}

// ---------------------------------------------------------------------------------------------
// Register files

RegisterAllocator::RegisterTypeState::~RegisterTypeState() { CHECK(live_operands_.empty()); }

RegisterAllocator::RegisterAllocator(const StencilProcessorDescription& description, Program* program)
    : stp_desc_(description), program_(program) {}

RegisterAllocator::~RegisterAllocator() = default;

void RegisterAllocator::AddRegisterType(int register_type, int count, bool rotate_free_list, int conflict_policy,
                                        int spill_type, int retype_type) {
  CHECK(count >= 0) << count;
  RegisterTypeState& state = type_state_[register_type];
  state.available_regs_.clear();
  for (int r = 0; r < count; ++r) state.available_regs_.push_back(r);
  state.register_state_.assign(static_cast<size_t>(count), RegisterState());
  state.num_registers_ = count;
  state.rotate_free_list_ = rotate_free_list;
  state.conflict_policy_ = conflict_policy;
  state.register_type_ = register_type;
  state.spill_type_ = spill_type;
  state.retype_type_ = retype_type;
}

RegisterAllocator::RegisterTypeState* RegisterAllocator::GetState(int register_type) {
  const auto it = type_state_.find(register_type);
  return it == type_state_.end() ? nullptr : &it->second;
}

void RegisterAllocator::AllocateRegister(RegisterTypeState* state, Operand* op, int reg) {
  if (reg == -1) {
    CHECK(!state->available_regs_.empty());
    reg = state->available_regs_.front();
    state->available_regs_.pop_front();
    VLOG(3) << "    Allocating any free register: reg = " << reg;
  } else {
    state->available_regs_.remove(reg);
    VLOG(3) << "    Allocating specific register: reg = " << reg;
  }
  CHECK(state->live_operands_.count(op) == 0) << op->ToString();
  CHECK(state->register_state_.at(reg).operand_ == nullptr) << reg << " " << op->ToString();
  state->live_operands_[op] = reg;
  RegisterState& entry = state->register_state_.at(reg);
  entry.operand_ = op;
  if (op->producer_ != nullptr && op->producer_->IsBlockEnd()) {
    entry.blocks_.push_back(GetBlockStart(op->producer_));
  } else {
    for (Instruction* consumer : op->consumers_) {
      if (consumer->IsBlockStart()) entry.blocks_.push_back(consumer);
    }
  }
  op->SetIndex(reg);
}

void RegisterAllocator::FreeRegister(RegisterTypeState* state, Operand* op) {
  const auto lit = state->live_operands_.find(op);
  CHECK(lit != state->live_operands_.end()) << op->ToString();
  const int reg = lit->second;
  RegisterState& entry = state->register_state_.at(reg);
  entry.last_writer_ = op->producer_;
  if (!entry.blocks_.empty() && op->consumers_.count(entry.blocks_.back()) != 0) entry.blocks_.pop_back();
  if (HasReuseTrait(op->producer_) || (!state->rotate_free_list_ && entry.blocks_.empty())) {
    VLOG(3) << "    Returning register to front " << reg;
    state->available_regs_.push_front(reg);
  } else {
    VLOG(3) << "    Returning register to back " << reg;
    state->available_regs_.push_back(reg);
  }
  entry.operand_ = nullptr;
  state->live_operands_.erase(lit);
}

void RegisterAllocator::RenumberIfDirty() {
  if (positions_dirty_ == 0) return;
  UpdateInstructionPositions(program_);
  positions_dirty_ = 0;
}

// ---------------------------------------------------------------------------------------------
// The run

// How the scan ends. Each visit is either an instruction of the program, each passed once, or one
// the scan inserted before its position (the copy that moves a value, the store that spills one).
// So only an unending run of inserted instructions between two of the program's keeps it going.
// The scan is deterministic: standing at an inserted instruction in a state it was in before in
// the same run, it repeats the same steps from there for ever, and the run is refused then, and only
// then (values that a constraint ties to one register while they are live together move each other
// out of the way without end). The state (ScanState) holds everything the rest of the scan reads;
// the instructions and values the scan created are named by where they stand, so that two turns of
// such a loop compare equal. Comparing walks the program, so states are compared only once a run of
// inserted instructions is long (repeat_check_after_); a loop turns on past that point and is
// caught at its next turn. No move budget limits the scan: a run that ends is never refused, however
// many moves it makes.
void RegisterAllocator::Allocate() {
  UpdateInstructionPositions(program_);
  PrepareProgram();
  scan_originals_.clear();
  scan_original_ids_.clear();
  for (const Instruction* inst : program_->instructions()) {
    scan_originals_.insert(inst);
    for (const std::vector<Operand*>* operands : {&inst->Inputs(), &inst->Outputs()}) {
      for (const Operand* operand : *operands) scan_original_ids_.insert(operand->id());
    }
  }
  // The states met in the present run of inserted instructions.
  std::set<std::string> states;
  int inserted_run = 0;
  for (Instruction* inst = program_->instructions().empty() ? nullptr : program_->instructions().back(); inst != nullptr;) {
    Instruction* previous = program_->Previous(inst);
    if (IsDebugOutputOn()) printf("Renaming %s\n", inst->ToString().c_str());
    if (scan_originals_.count(inst) != 0) {
      inserted_run = 0;
      states.clear();
    } else if (++inserted_run > repeat_check_after_ && !states.insert(ScanState(inst)).second) {
      CHECK(refusal_ != nullptr) << program_->name() << ": the registers of its values do not settle at "
                                 << inst->ToString();
      RefuseUnsettled(inst);
      return;
    }
    if (!AllocateInstruction(inst)) {
      if (refusal_ == nullptr || exhausted_type_ == 0) ReportAllocationFailure(inst);
      Refuse(inst);
      return;
    }
    // Instructions inserted before this one were inserted between `previous` and it.
    previous = program_->Previous(inst);
    RenumberIfDirty();
    inst = previous;
  }
  current_instruction_ = nullptr;
  if (optimize_spills_) OptimizeSpills();
}

void RegisterAllocator::PrepareProgram() {
  UpdateInstructionPositions(program_);
  const std::vector<Instruction*> snapshot(program_->instructions().begin(), program_->instructions().end());
  // Export moves: a block carries a value in the register file of its output.
  for (Instruction* block : snapshot) {
    if (!block->IsBlockStart()) continue;
    const int export_index = GetBlockExportIndex(block);
    const int import_index = GetBlockImportIndex(block);
    for (int o = export_index; o < static_cast<int>(block->Outputs().size()); ++o) {
      Operand* output = block->Output(o);
      if (IsBlockPlaceholder(output) || !output->IsRegister()) continue;
      const int i = o - export_index + import_index;
      if (i >= static_cast<int>(block->Inputs().size())) continue;
      Operand* input = block->Input(i);
      if (!input->IsRegister() || input->RegisterType() == output->RegisterType()) continue;
      Operand* moved = CreateRegisterOperand(output->RegisterType(), -1);
      Instruction* producer = input->producer_;
      Instruction* mov = CreateMove(OPCODE_mov, input, moved, producer != nullptr ? &producer->modifiers() : nullptr,
                                    block->group_id());
      program_->InsertBefore(block, mov);
      ReplaceInput(block, i, moved);
    }
  }
  UpdateInstructionPositions(program_);
  // Imports: unread ones go, too many of one file are spilled, a shared carried value gets a copy.
  for (Instruction* block : snapshot) {
    if (!block->IsBlockStart()) continue;
    RemoveUnusedLoopImports(block);
    std::map<int, std::vector<Operand*>> by_type;
    for (int i = GetBlockImportIndex(block); i < static_cast<int>(block->Inputs().size()); ++i) {
      Operand* input = block->Input(i);
      if (!IsManaged(input) || !input->IsData()) continue;
      std::vector<Operand*>& group = by_type[input->RegisterType()];
      if (std::find(group.begin(), group.end(), input) == group.end()) group.push_back(input);
    }
    for (auto& entry : by_type) {
      RegisterTypeState* state = GetState(entry.first);
      if (state->conflict_policy_ == kFatal) continue;
      if (entry.second.size() >= state->available_regs_.size()) {
        SpillLoopImports(state, block, entry.second);
        UpdateInstructionPositions(program_);
      }
    }
    for (int i = GetBlockImportIndex(block); i < static_cast<int>(block->Inputs().size()); ++i) {
      Operand* input = block->Input(i);
      if (!IsManaged(input) || !input->IsData() || IsPureLoopImport(block, i)) continue;
      if (input->consumers_.size() <= 1) continue;
      Operand* copy = CreateRegisterOperand(input->RegisterType(), -1);
      Instruction* producer = input->producer_;
      Instruction* copy_inst = CreateMove(OPCODE_copy, input, copy,
                                          producer != nullptr ? &producer->modifiers() : nullptr, block->group_id());
      program_->InsertBefore(block, copy_inst);
      ReplaceInput(block, i, copy);
    }
    SeparateNextValues(block);
    UpdateInstructionPositions(program_);
  }
  // Outer blocks first: a block's copies before an inner block decide which inner pairs it reaches.
  for (Instruction* block : snapshot) {
    if (block->IsBlockStart()) SeparateNestedPairs(block);
  }
  // A neighbour read that merges into a value writes the value's register (they are paired): a
  // value read by any other instruction is merged from a copy of its own.
  const std::vector<Instruction*> all(program_->instructions().begin(), program_->instructions().end());
  for (Instruction* inst : all) {
    if (inst->Opcode() != OPCODE_rdnxyi || inst->GetNumDataInputs() <= 2) continue;
    Operand* merged = inst->Input(2);
    if (!IsManaged(merged) || !merged->IsData()) continue;
    const bool read_elsewhere = std::any_of(merged->consumers_.begin(), merged->consumers_.end(),
                                            [inst](const Instruction* consumer) { return consumer != inst; });
    if (!read_elsewhere) continue;
    Operand* copy = CreateRegisterOperand(merged->RegisterType(), -1);
    Instruction* producer = GetNonBlockProducer(merged);
    program_->InsertBefore(inst, CreateMove(OPCODE_copy, merged, copy,
                                            producer != nullptr ? &producer->modifiers() : nullptr, inst->group_id()));
    ReplaceInput(inst, 2, copy);
  }
  UpdateInstructionPositions(program_);
  // Outputs nobody reads: dropped where the instruction must write a pair, else ended by an undef.
  for (Instruction* inst : all) {
    Instruction* undef = nullptr;
    for (int o = 0; o < static_cast<int>(inst->Outputs().size()); ++o) {
      Operand* output = inst->Output(o);
      if (!IsManaged(output) || !output->consumers_.empty()) continue;
      if (HasMeta(inst, META_WIDE) || HasMeta(inst, META_MULTIPLY) || inst->Opcode() == OPCODE_vldu) {
        SetOutput(inst, o, CreateConstantOperand(OPERAND_CONSTANT_Null, 0));
        continue;
      }
      if (undef == nullptr) {
        undef = CreateInstruction(OPCODE_undef, nullptr);
        undef->set_group_id(inst->group_id());
        program_->InsertAfter(inst, undef);
      }
      undef->AddInput(output);
    }
  }
  UpdateInstructionPositions(program_);
  for (Instruction* inst : program_->instructions()) CollectConstraints(inst);
  UpdateInstructionPositions(program_);
  std::set<int> types;
  for (const auto& entry : type_state_) types.insert(entry.first);
  conflict_graph_ = ConflictGraph::BuildConflictGraph(program_, types);
}

void RegisterAllocator::SeparateNextValues(Instruction* block) {
  Instruction* end = GetBlockEnd(block);
  if (end == nullptr) return;
  const int first = GetBlockImportIndex(block);
  const int pairs = std::min(static_cast<int>(block->Outputs().size()), static_cast<int>(end->Inputs().size()));
  // A next value that is another pair's inside value, or that several pairs take, would have to
  // be in two registers at once.
  std::vector<int> taken;
  bool crossed = false;
  for (int i = first; i < pairs; ++i) {
    Operand* next = end->Input(i);
    if (!IsManaged(next) || !next->IsData() || next == block->Output(i)) continue;
    taken.push_back(i);
    for (int j = first; j < pairs; ++j) {
      crossed = crossed || (j != i && (next == block->Output(j) || next == end->Input(j)));
    }
  }
  if (!crossed) return;
  // First every next value into a register of no pair, then each into its pair's register: by
  // then the inside values are all read, so no pair's register holds a value still needed.
  std::vector<Operand*> held;
  for (const int i : taken) {
    Operand* next = end->Input(i);
    Instruction* producer = GetNonBlockProducer(next);
    Operand* free = CreateRegisterOperand(next->RegisterType(), -1);
    program_->InsertBefore(end, CreateMove(OPCODE_copy, next, free, producer != nullptr ? &producer->modifiers() : nullptr,
                                           end->group_id()));
    held.push_back(free);
  }
  for (size_t k = 0; k < taken.size(); ++k) {
    Operand* placed = CreateRegisterOperand(held[k]->RegisterType(), -1);
    Instruction* producer = held[k]->producer_;
    program_->InsertBefore(end, CreateMove(OPCODE_copy, held[k], placed, &producer->modifiers(), end->group_id()));
    ReplaceInput(end, taken[k], placed);
  }
}

void RegisterAllocator::SeparateNestedPairs(Instruction* block) {
  Instruction* end = GetBlockEnd(block);
  if (end == nullptr) return;
  const auto movable = [&](const Operand* operand) {
    return IsManaged(operand) && operand->IsData() && GetState(operand->RegisterType())->conflict_policy_ == kMoveOrSpill;
  };
  // Whether `value` is still needed once the inner block `inner` starts, other than as its input
  // `index`: read inside it or after it, or read by it at another pair (as an import, say).
  const auto needed_beside = [](const Operand* value, const Instruction* inner, int index) {
    for (const Instruction* consumer : value->consumers_) {
      if (consumer->position() > inner->position()) return true;
    }
    for (int k = 0; k < static_cast<int>(inner->Inputs().size()); ++k) {
      if (k != index && inner->Input(k) == value) return true;
    }
    return false;
  };
  // Whether two values of the block's body are live at once, from definition to last read in list
  // order (a value that dies where the other is defined is not).
  const auto live_together = [](const Operand* a, const Operand* b) {
    const auto range = [](const Operand* value) {
      int32_t first = value->producer_ != nullptr ? value->producer_->position() : -1;
      int32_t last = first;
      for (const Instruction* consumer : value->consumers_) last = std::max(last, consumer->position());
      return std::make_pair(first, last);
    };
    const auto [a_first, a_last] = range(a);
    const auto [b_first, b_last] = range(b);
    return a != b && a_first < b_last && b_first < a_last;
  };
  // Input `index` of `at` replaced by a copy made right before it.
  const auto copy_before = [&](Instruction* at, int index) {
    Operand* value = at->Input(index);
    Instruction* producer = GetNonBlockProducer(value);
    Operand* copy = CreateRegisterOperand(value->RegisterType(), -1);
    program_->InsertBefore(at, CreateMove(OPCODE_copy, value, copy, producer != nullptr ? &producer->modifiers() : nullptr,
                                          at->group_id()));
    ReplaceInput(at, index, copy);
    UpdateInstructionPositions(program_);
  };
  const int pairs = std::min(static_cast<int>(block->Outputs().size()), static_cast<int>(end->Inputs().size()));
  std::vector<int> separated_next;
  for (int i = GetBlockImportIndex(block); i < pairs; ++i) {
    Operand* inside = block->Output(i);
    if (!movable(inside) || !movable(end->Input(i))) continue;
    // The inside value carried into an inner block: the pair takes the inner pair's register, which
    // the inner block holds while it runs and its value after the block holds until its last read.
    // Neither the inside value (read inside or after the inner block, or by it at another pair) nor
    // the next value (unless it is that value after the block) may be live then.
    std::vector<Instruction*> inner_starts;
    for (Instruction* consumer : inside->consumers_) {
      if (consumer != block && consumer->IsBlockStart()) inner_starts.push_back(consumer);
    }
    std::sort(inner_starts.begin(), inner_starts.end(),
              [](const Instruction* a, const Instruction* b) { return a->position() < b->position(); });
    for (Instruction* inner : inner_starts) {
      const Instruction* inner_end = GetBlockEnd(inner);
      const int carried = std::min(static_cast<int>(inner->Inputs().size()), static_cast<int>(inner->Outputs().size()));
      for (int j = GetBlockImportIndex(inner); j < carried; ++j) {
        if (inner->Input(j) != inside || IsBlockPlaceholder(inner->Output(j))) continue;
        const Operand* next = end->Input(i);
        const Operand* after = inner_end != nullptr && j < static_cast<int>(inner_end->Outputs().size())
                                   ? inner_end->Output(j)
                                   : nullptr;
        if (needed_beside(inside, inner, j) || after == nullptr || live_together(next, after)) {
          copy_before(inner, j);
          // The input was the value's import too: what reads it inside now needs one of its own.
          ImportIntoConsumerBlocks(inside);
          UpdateInstructionPositions(program_);
        }
        break;
      }
    }
    // The next value an inner block's result: the pair takes the inner pair's register while the
    // inner block runs, where only the inside value carried into that same pair may have it, and
    // from the inner pair's value before the block on.
    Operand* next = end->Input(i);
    Instruction* inner_end = next->producer_;
    if (inner_end == nullptr || inner_end == end || !inner_end->IsBlockEnd()) continue;
    Instruction* inner = GetBlockStart(inner_end);
    if (inner == nullptr || inner->block_head() != block) continue;
    const int j = inner_end->GetOutputIndex(next);
    const Operand* before = j < static_cast<int>(inner->Inputs().size()) ? inner->Input(j) : nullptr;
    if (needed_beside(inside, inner, j) || before == nullptr || live_together(inside, before)) {
      separated_next.push_back(i);
    }
  }
  if (separated_next.size() == 1) copy_before(end, separated_next.front());
  if (separated_next.size() < 2) return;
  // Next values that come out of the inner block in one another's registers (values that rotate
  // through it): first each into a register of no pair, then each into its pair's register, as for
  // next values that rotate at one loop.
  for (const int i : separated_next) copy_before(end, i);
  for (const int i : separated_next) copy_before(end, i);
}

bool RegisterAllocator::AllocateInstruction(Instruction* inst) {
  VLOG(3) << "Renaming instruction: " << inst->ToString();
  current_instruction_ = inst;
  held_beside_ = 0;
  // A failed attempt leaves the register files as they were. Only the files of the instruction's
  // operands (and those their values spill or move to) can change: the others are not copied, since
  // a spill-slot file of a thousand entries copied for every instruction dominated the scan.
  std::set<int> touched;
  // Adds a managed file; false when it is not managed or already there.
  const auto touch = [&](int type) { return type_state_.count(type) != 0 && touched.insert(type).second; };
  for (const std::vector<Operand*>* operands : {&inst->Inputs(), &inst->Outputs()}) {
    for (const Operand* operand : *operands) {
      if (!IsManaged(operand) || !touch(operand->RegisterType())) continue;
      const RegisterTypeState& state = type_state_.at(operand->RegisterType());
      touch(state.spill_type_);
      touch(state.retype_type_);
    }
  }
  std::map<int, RegisterTypeState> saved;
  for (const int type : touched) {
    const RegisterTypeState& state = type_state_.at(type);
    RegisterTypeState& copy = saved[type];
    copy.available_regs_ = state.available_regs_;
    copy.live_operands_ = state.live_operands_;
    copy.register_state_ = state.register_state_;
  }
  const auto restore = [&]() {
    for (auto& entry : saved) {
      RegisterTypeState& state = type_state_.at(entry.first);
      state.available_regs_.swap(entry.second.available_regs_);
      state.live_operands_.swap(entry.second.live_operands_);
      state.register_state_.swap(entry.second.register_state_);
      for (const auto& live : state.live_operands_) live.first->SetIndex(live.second);
      entry.second.live_operands_.clear();
    }
  };
  const auto finish_saved = [&]() {
    for (auto& entry : saved) entry.second.live_operands_.clear();
  };

  for (Operand* output : inst->Outputs()) {
    if (!IsManaged(output)) continue;
    RegisterTypeState* state = GetState(output->RegisterType());
    CHECK(!output->consumers_.empty()) << "Missing consumers for " << output->ToString() << " in " << inst->ToString();
    CHECK(state->live_operands_.count(output) > 0) << inst->ToString();
    FreeRegister(state, output);
  }
  std::vector<int> deferred;
  for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
    Operand* input = inst->Input(i);
    if (!IsManaged(input)) continue;
    RegisterTypeState* state = GetState(input->RegisterType());
    if (state->live_operands_.count(input) != 0) continue;
    ConstraintState resolution(this);
    const int name = GetConstrainedName(&resolution, input);
    if (name == -1) {
      deferred.push_back(i);
      continue;
    }
    if (!RenameOperand(state, inst, i, name)) {
      if (IsDebugOutputOn()) printf("Failed to rename constrained operand %s\n", input->ToString().c_str());
      restore();
      return false;
    }
  }
  for (const int i : deferred) {
    Operand* input = inst->Input(i);
    RegisterTypeState* state = GetState(input->RegisterType());
    if (state->live_operands_.count(input) != 0) continue;
    ConstraintState resolution(this);
    int reg = GetConstrainedName(&resolution, input);
    if (reg == -1) {
      if (TryRetype(state, input)) {
        input = inst->Input(i);
        state = GetState(input->RegisterType());
      }
      const auto choose = [&]() {
        if (state->available_regs_.empty()) return -1;
        if (resolution.vector_count_ >= 2) {
          return ChooseVectorBase(input, state, resolution.vector_count_, resolution.vector_position_, 1,
                                  resolution.vector_members_);
        }
        return ChooseCheapestRegister(input, state);
      };
      reg = choose();
      // Every free slot of a file of fixed slots may be one that a value live beside this one must
      // have: the value goes to the other file when it can.
      if (reg == -1 && state->conflict_policy_ == kFatal && !state->available_regs_.empty()) {
        if (TryRetype(state, input, true)) {
          input = inst->Input(i);
          state = GetState(input->RegisterType());
          reg = choose();
        }
        if (reg == -1 && state->conflict_policy_ == kFatal && resolution.vector_count_ < 2) {
          held_beside_ = static_cast<int>(state->available_regs_.size());
          held_for_ = input->ToString();
        }
      }
      if (reg == -1) {
        Operand* candidate = state->live_operands_.empty() ? nullptr : ChooseSpillCandidate(state, inst);
        if (candidate == nullptr) {
          if (state->conflict_policy_ == kGiveUp) {
            restore();
            return false;
          }
          if (refusal_ != nullptr && state->conflict_policy_ == kFatal) {
            exhausted_type_ = state->register_type_;
            restore();
            return false;
          }
          ReportAllocationFailure(inst);
        }
        reg = state->live_operands_.at(candidate);
      }
    }
    if (!RenameOperand(state, inst, i, reg)) {
      if (IsDebugOutputOn()) printf("Failed to rename unconstrained operand %s\n", input->ToString().c_str());
      restore();
      return false;
    }
  }
  finish_saved();
  // A copy: each dependency inserted below adds an input to `inst`, which may move its list.
  const std::vector<Operand*> inputs = inst->Inputs();
  for (Operand* input : inputs) {
    if (!IsManaged(input)) continue;
    RegisterTypeState* state = GetState(input->RegisterType());
    const auto it = state->live_operands_.find(input);
    if (it == state->live_operands_.end()) continue;
    Instruction* last_writer = state->register_state_.at(it->second).last_writer_;
    if (last_writer != nullptr && last_writer != inst) InsertDependency(OPERAND_DEPENDENCY_Resource, inst, last_writer);
  }
  return true;
}

std::vector<int64_t> RegisterAllocator::ComputeCosts(const Operand* operand, const RegisterTypeState& state) {
  std::vector<int64_t> costs = ComputeConflictCosts(operand, state);
  AddReservationCosts(state, &costs);
  return costs;
}

std::vector<const Operand*> RegisterAllocator::EquivalentValues(const Operand* operand) const {
  std::vector<const Operand*> values = {operand};
  std::set<const Constraint*> seen;
  for (size_t k = 0; k < values.size(); ++k) {
    const auto range = constraints_by_operand_.equal_range(values[k]->id());
    for (auto it = range.first; it != range.second; ++it) {
      const auto* equivalence = dynamic_cast<const EquivalenceConstraint*>(it->second);
      if (equivalence == nullptr || !seen.insert(equivalence).second) continue;
      for (const EquivalenceConstraint::OperandRef& ref : equivalence->operands()) {
        const Operand* member = ref.Get();
        if (!member->IsRegister() || IsHandled(member)) continue;
        const auto id = member->id();
        if (std::none_of(values.begin(), values.end(), [id](const Operand* v) { return v->id() == id; })) {
          values.push_back(member);
        }
      }
    }
  }
  return values;
}

std::vector<int64_t> RegisterAllocator::ComputeConflictCosts(const Operand* operand, const RegisterTypeState& state) {
  std::vector<int64_t> costs(static_cast<size_t>(state.num_registers_), 0);
  if (conflict_graph_ == nullptr) return costs;
  // The values the operand's equivalences tie to it take its register too: their conflicts count
  // as its own (the result of an inner loop meets what is live beside the loop's next value).
  const std::vector<const Operand*> values = EquivalentValues(operand);
  for (const Operand* value : values) {
    if (value->producer_ == nullptr) continue;
    const ConflictGraph::Node node(value);
    if (!conflict_graph_->HasNode(node)) continue;
    for (const ConflictGraph::Node& other_node : conflict_graph_->GetConflicts(node)) {
      const Operand* other = other_node.AsOperand();
      if (IsHandled(other)) continue;
      const auto other_id = other->id();
      if (std::any_of(values.begin(), values.end(), [other_id](const Operand* v) { return v->id() == other_id; })) {
        continue;
      }
      ConstraintState resolution(this);
      const int name = GetConstrainedName(&resolution, other);
      if (name < 0 || name >= state.num_registers_) continue;
      costs[static_cast<size_t>(name)] += conflict_graph_->GetWeight(value, other);
    }
  }
  return costs;
}

void RegisterAllocator::AddReservationCosts(const RegisterTypeState& state, std::vector<int64_t>* costs) const {
  for (const auto& [live, reg] : state.live_operands_) {
    const auto range = constraints_by_operand_.equal_range(live->id());
    for (auto it = range.first; it != range.second; ++it) {
      const auto* vector = dynamic_cast<const VectorConstraint*>(it->second);
      if (vector == nullptr) continue;
      const std::vector<Operand*>& members = vector->operands();
      const auto live_id = live->id();
      const auto at = std::find_if(members.begin(), members.end(),
                                   [live_id](const Operand* member) { return member->id() == live_id; });
      if (at == members.end()) continue;
      const int position = static_cast<int>(at - members.begin());
      for (int j = 0; j < static_cast<int>(members.size()); ++j) {
        if (j == position || IsHandled(members[static_cast<size_t>(j)])) continue;
        const int name = reg + (j - position) * vector->stride();
        if (name >= 0 && name < state.num_registers_) (*costs)[static_cast<size_t>(name)] += kReservedWeight;
      }
    }
  }
}

int RegisterAllocator::ChooseCheapestRegister(const Operand* operand, RegisterTypeState* state) {
  CHECK(!state->available_regs_.empty());
  const std::vector<int64_t> conflicts = ComputeConflictCosts(operand, *state);
  std::vector<int64_t> costs = conflicts;
  AddReservationCosts(*state, &costs);
  // A conflict's cost names the register that a value live beside this one, not reached yet, must
  // have. In a file of fixed slots nothing moves out of the way, so this value there would meet
  // that value and the run would fail later with slots free: such a slot is no choice at all.
  const bool fixed = state->conflict_policy_ == kFatal;
  int min_reg = -1;
  int64_t min_cost = 0;
  for (const int reg : state->available_regs_) {
    if (fixed && conflicts[static_cast<size_t>(reg)] > 0) continue;
    if (min_reg == -1 || costs[static_cast<size_t>(reg)] < min_cost) {
      min_reg = reg;
      min_cost = costs[static_cast<size_t>(reg)];
    }
  }
  if (min_reg == -1) return -1;
  return min_cost < kRuledOut ? min_reg : -1;
}

int RegisterAllocator::ChooseVectorBase(const Operand* operand, RegisterTypeState* state, int count, int position,
                                        int stride, const std::vector<Operand*>* members) {
  const std::vector<int64_t> costs = ComputeCosts(operand, *state);
  std::vector<int64_t> reserved(static_cast<size_t>(state->num_registers_), 0);
  AddReservationCosts(*state, &reserved);
  // The other members take their registers when the scan reaches them, and a value still to be
  // allocated that lives beside one of them may have its register fixed already (a loop-carried
  // value by its block end, say). A base that gives a member such a register would meet that value
  // there: in a file of fixed slots, where nothing moves, the allocation would fail with free slots
  // left. So each member's own conflicts price the register the base gives it.
  std::vector<std::vector<int64_t>> member_costs(static_cast<size_t>(count));
  if (members != nullptr && static_cast<int>(members->size()) == count) {
    for (int k = 0; k < count; ++k) {
      const Operand* member = (*members)[static_cast<size_t>(k)];
      if (k == position || member->id() == operand->id() || IsHandled(member)) continue;
      // A member replaced as its producer's output has no node of its own.
      const Instruction* producer = member->producer_;
      if (producer == nullptr || producer->GetOutputIndex(member) == -1) continue;
      member_costs[static_cast<size_t>(k)] = ComputeConflictCosts(member, *state);
    }
  }
  int64_t best_cost = count;
  int base = 0;
  for (const int r : state->available_regs_) {
    if (r + count * stride > state->num_registers_) continue;
    if (state->register_type_ == OPERAND_REGISTER_ScalarSpill && r % count != 0) continue;
    int64_t cost = 0;
    for (int k = 1; k < count; ++k) cost += state->register_state_.at(r + k * stride).operand_ != nullptr ? 1 : 0;
    // The group's other members avoid registers other groups hold for their own later members.
    for (int k = 0; k < count; ++k) {
      if (k == position) continue;
      const int index = r + k * stride;
      const size_t reg = static_cast<size_t>(index);
      cost += reserved.at(reg) > 0 ? 1 : 0;
      const std::vector<int64_t>& member = member_costs[static_cast<size_t>(k)];
      if (!member.empty()) cost += member.at(reg);
    }
    const int own = r + position;
    cost += costs.at(static_cast<size_t>(own));
    if (cost < best_cost) {
      best_cost = cost;
      base = r;
      if (cost == 0) break;
    }
  }
  if (base + position >= state->num_registers_) return -1;
  if (best_cost >= kRuledOut) return -1;
  for (int k = 0; k < count; ++k) {
    const int reg = base + k * stride;
    const auto it = std::find(state->available_regs_.begin(), state->available_regs_.end(), reg);
    if (it == state->available_regs_.end()) continue;
    state->available_regs_.erase(it);
    state->available_regs_.push_back(reg);
  }
  return base + position;
}

Operand* RegisterAllocator::ChooseSpillCandidate(RegisterTypeState* state, const Instruction* inst) {
  CHECK(!state->live_operands_.empty()) << inst->ToString();
  // With the file full, a value whose store must go right after a reference from which on nothing
  // writes a register of the file (after its definition, say) is stored where the file is as full
  // as here, and the store's own need spills again at that place: two values written by one
  // instruction would take turns without end. Such values go last; the others are taken first.
  const bool full = state->available_regs_.empty();
  Operand* best = nullptr;
  bool best_stalls = false;
  int best_position = 0;
  int best_reg = -1;
  for (const auto& entry : state->live_operands_) {
    Operand* operand = entry.first;
    if (inst->HasInput(operand)) continue;
    const Instruction* latest = LatestReferenceBefore(operand, inst);
    if (latest == nullptr) continue;
    const bool stalls = full && !StorableBeforeReader(operand, latest) &&
                        DefinesNothingBetween(*program_, latest, inst, state->register_type_);
    const int position = latest->position();
    const bool better = best == nullptr || (stalls != best_stalls ? !stalls
                                            : position != best_position ? position < best_position
                                                                        : entry.second > best_reg);
    if (better) {
      best = operand;
      best_stalls = stalls;
      best_position = position;
      best_reg = entry.second;
    }
  }
  return best;
}

void RegisterAllocator::ReportAllocationFailure(Instruction* inst) {
  UpdateInstructionPositions(program_);
  std::ostringstream report;
  report << "Error when allocating " << inst->ToString() << "\n";
  report << "Register state:\n";
  for (const auto& entry : type_state_) {
    report << RegisterTypeName(entry.first) << " Available ";
    for (const int reg : entry.second.available_regs_) report << reg << ",";
    report << " Live ";
    for (const auto& live : entry.second.live_operands_) report << live.first->ToString() << " ";
    report << "\n";
  }
  report << "Not allocated yet\n";
  bool reached = false;
  std::ostringstream after;
  for (const Instruction* other : program_->instructions()) {
    if (other == inst) reached = true;
    (reached ? after : report) << other->ToString() << "\n";
  }
  report << "Already allocated\n" << after.str() << "\n";
  std::cerr << report.str();
  LogAllocationFailure(inst);
  LOG(FATAL) << "Allocation Error!";
  abort();
}

void RegisterAllocator::LogAllocationFailure(const Instruction* inst) {
  LOG(ERROR) << program_->name() << ": Failed to allocate instruction: " << inst->ToString();
  LOG(ERROR) << "Register states:";
  for (const auto& entry : type_state_) {
    LOG(ERROR) << "  " << RegisterTypeName(entry.first) << ": remaining " << entry.second.available_regs_.size()
               << ", allocated " << entry.second.live_operands_.size();
  }
}

void RegisterAllocator::Refuse(Instruction* inst) {
  LogAllocationFailure(inst);
  const RegisterTypeState& state = type_state_.at(exhausted_type_);
  std::ostringstream why;
  why << "program " << program_->name() << " needs more " << RegisterTypeName(exhausted_type_)
      << " slots than the stencil processor has at " << inst->ToString() << " (" << state.live_operands_.size()
      << " of " << state.num_registers_ << " hold live values";
  if (held_beside_ > 0) {
    why << "; " << held_beside_
        << (held_beside_ == 1 ? " free slot is fixed to a value" : " free slots are fixed to values") << " live beside "
        << held_for_;
  }
  why << ")";
  *refusal_ = why.str();
  ReleaseAfterRefusal();
}

void RegisterAllocator::RefuseUnsettled(Instruction* inst) {
  LogAllocationFailure(inst);
  std::ostringstream why;
  why << "program " << program_->name() << ": the registers of its values do not settle at " << inst->ToString()
      << " (each move of a live value out of the way asks for another; a loop's carried values that must meet"
         " in one register at its ends while they are live together, such as values that rotate)";
  *refusal_ = why.str();
  ReleaseAfterRefusal();
}

std::string RegisterAllocator::ScanState(const Instruction* inst) const {
  // The instructions the rest of the scan can read: those not visited yet (up to `inst`), every
  // instruction of the program (constraints name their operands), and those the scan inserted after
  // its position that a live value or a register's record names. The scan's other insertions behind
  // it (the copies and fills that end moved values) hold only values it is done with.
  std::set<const Instruction*> named;
  for (const auto& [type, state] : type_state_) {
    for (const auto& [operand, reg] : state.live_operands_) {
      if (operand->producer_ != nullptr) named.insert(operand->producer_);
      named.insert(operand->consumers_.begin(), operand->consumers_.end());
    }
    for (const RegisterState& entry : state.register_state_) {
      if (entry.last_writer_ != nullptr) named.insert(entry.last_writer_);
      named.insert(entry.blocks_.begin(), entry.blocks_.end());
    }
  }
  std::vector<const Instruction*> kept;
  std::map<const Instruction*, size_t> order;
  // Whether instructions left out follow a kept one (where the scan inserts after it, they lie
  // between).
  std::set<const Instruction*> followed_by_others;
  bool ahead = true;  // not visited yet
  size_t visited_from = 0;
  for (const Instruction* x : program_->instructions()) {
    if (ahead || scan_originals_.count(x) != 0 || named.count(x) != 0) {
      order[x] = kept.size();
      kept.push_back(x);
    } else if (!kept.empty()) {
      followed_by_others.insert(kept.back());
    }
    if (x == inst) {
      ahead = false;
      visited_from = kept.size();
    }
  }
  // Positions are compared, never read as numbers: each instruction's rank among the kept ones.
  std::vector<int32_t> positions;
  for (const Instruction* x : kept) positions.push_back(x->position());
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  const auto rank = [&](const Instruction* x) {
    return std::lower_bound(positions.begin(), positions.end(), x->position()) - positions.begin();
  };

  std::map<const Operand*, size_t> operand_numbers;
  std::map<int32_t, size_t> new_ids;
  std::vector<int32_t> ids;  // the ids met, in order
  std::set<int32_t> ids_met;
  std::set<const Constraint*> constraints_met;
  std::string text;
  ScanLabels labels;
  labels.epoch = epoch_;
  labels.instruction = [&](const Instruction* x) -> std::string {
    const auto it = order.find(x);
    return it == order.end() ? std::string("i?") : "i" + std::to_string(it->second);
  };
  labels.operand = [&](const Operand* operand) -> std::string {
    const auto [it, added] = operand_numbers.emplace(operand, operand_numbers.size());
    std::string label = "o" + std::to_string(it->second);
    if (!added) return label;
    if (!operand->IsRegister()) return label + "=" + operand->ToString();
    std::string id;
    if (scan_original_ids_.count(operand->id()) != 0) {
      id = std::to_string(operand->id());
      if (ids_met.insert(operand->id()).second) ids.push_back(operand->id());
    } else {
      id = "n" + std::to_string(new_ids.emplace(operand->id(), new_ids.size()).first->second);
    }
    label += "=r" + std::to_string(operand->RegisterType()) + "." + id + "." + std::to_string(operand->Meta()) +
             (operand->IsData() ? "d" : "") + (operand->IsScalar() ? "s" : "") + (operand->IsShiftClass() ? "h" : "");
    const auto state = type_state_.find(operand->RegisterType());
    if (state == type_state_.end()) return label + " x" + std::to_string(operand->Index());
    const auto live = state->second.live_operands_.find(const_cast<Operand*>(operand));
    if (live != state->second.live_operands_.end()) return label + " live" + std::to_string(live->second);
    const Instruction* producer = operand->producer_;
    if (producer != nullptr && producer->position() >= inst->position()) {
      return label + " done" + std::to_string(operand->Index());
    }
    label += " from " + (producer == nullptr ? std::string("-") : labels.instruction(producer));
    // Its conflicts with values the scan has still to reach.
    if (conflict_graph_ != nullptr && producer != nullptr && producer->GetOutputIndex(operand) != -1 &&
        conflict_graph_->HasNode(ConflictGraph::Node(operand))) {
      label += " conflicts";
      for (const ConflictGraph::Node& other : conflict_graph_->GetConflicts(ConflictGraph::Node(operand))) {
        const auto at = order.find(other.producer());
        if (at == order.end() || at->second >= visited_from) continue;
        label += " " + std::to_string(at->second) + "." + std::to_string(other.output_index()) + ":" +
                 std::to_string(conflict_graph_->GetWeight(operand, other.AsOperand()));
      }
    }
    return label;
  };
  const auto append_instruction = [&](const Instruction* x) {
    text += labels.instruction(x) + " @" + std::to_string(rank(x)) + " " + std::to_string(x->Opcode()) + " " +
            x->modifiers().ToString() + "/" + std::to_string(x->modifiers().bits()) + " g" +
            std::to_string(x->group_id()) + " in " +
            (x->block_head() == nullptr ? std::string("-") : labels.instruction(x->block_head())) + " <";
    // Orders between instructions (dependences) are never read by the allocation.
    for (const Operand* input : x->Inputs()) {
      if (input->Type() != OPERAND_TYPE_DEPENDENCY) text += " " + labels.operand(input);
    }
    text += " >";
    for (const Operand* output : x->Outputs()) {
      if (output->Type() != OPERAND_TYPE_DEPENDENCY) text += " " + labels.operand(output);
    }
    text += followed_by_others.count(x) != 0 ? " ...\n" : "\n";
  };
  text += "at " + labels.instruction(inst) + "\n";
  for (const Instruction* x : kept) append_instruction(x);
  for (const auto& [type, state] : type_state_) {
    text += "file " + std::to_string(type) + " free";
    for (const int reg : state.available_regs_) text += " " + std::to_string(reg);
    for (const RegisterState& entry : state.register_state_) {
      text += " [" + (entry.operand_ == nullptr ? std::string("-") : labels.operand(entry.operand_)) + " " +
              (entry.last_writer_ == nullptr ? std::string("-") : labels.instruction(entry.last_writer_));
      for (const Instruction* block : entry.blocks_) text += " " + labels.instruction(block);
      text += "]";
    }
    text += "\n";
  }
  // The constraints of every id met, and of the ids their members bring.
  std::map<const Constraint*, size_t> constraint_numbers;
  for (size_t k = 0; k < constraints_.size(); ++k) constraint_numbers[constraints_[k].get()] = k;
  for (size_t k = 0; k < ids.size(); ++k) {
    const auto range = constraints_by_operand_.equal_range(ids[k]);
    for (auto it = range.first; it != range.second; ++it) {
      if (!constraints_met.insert(it->second).second) continue;
      text += "c" + std::to_string(constraint_numbers.at(it->second)) + " of " + std::to_string(ids[k]) + ": ";
      it->second->AppendScanState(labels, &text);
      text += "\n";
    }
  }
  return text;
}

void RegisterAllocator::ReleaseAfterRefusal() {
  refused_ = true;
  for (auto& entry : type_state_) {
    while (!entry.second.live_operands_.empty()) FreeRegister(&entry.second, entry.second.live_operands_.begin()->first);
  }
  current_instruction_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Renaming and spilling

bool RegisterAllocator::RenameOperand(RegisterTypeState* state, Instruction* inst, int input_index, int reg) {
  Operand* input = inst->Input(input_index);
  VLOG(3) << "  renaming operand " << input->ToString() << " to reg " << reg;
  CHECK(reg >= 0 && reg < state->num_registers_) << reg << " " << RegisterTypeName(state->register_type_);
  Operand* conflicting = state->register_state_.at(reg).operand_;
  if (conflicting != nullptr) {
    switch (state->conflict_policy_) {
      case kMoveOrSpill:
        if (!RenameConflictingOperand(state, inst, conflicting)) SpillConflictingOperand(state, inst, conflicting);
        FreeRegister(state, conflicting);
        ++positions_dirty_;
        break;
      case kFatal:
        if (refusal_ != nullptr) {
          exhausted_type_ = state->register_type_;
          return false;
        }
        std::cerr << "Unable to rename " << inst->ToString() << " " << input->ToString() << " to " << reg << "\n";
        ReportAllocationFailure(inst);
      case kMustMove:
        CHECK(RenameConflictingOperand(state, inst, conflicting));
        FreeRegister(state, conflicting);
        break;
      default:
        return false;
    }
  }
  ++epoch_;
  AllocateRegister(state, input, reg);
  return true;
}

bool RegisterAllocator::RenameConflictingOperand(RegisterTypeState* state, Instruction* inst, Operand* conflicting) {
  SplitPoints rename_points;
  rename_points.spill_after = LatestReferenceBefore(conflicting, inst);
  CHECK(rename_points.spill_after != nullptr) << conflicting->ToString();
  Instruction* spill_after = rename_points.spill_after;
  const bool second_copy =
      (conflicting->producer_ != nullptr && spill_after->block_head() != GetProducerBlock(conflicting)) ||
      (HasConstraint(conflicting) && spill_after != conflicting->producer_);
  int chosen = -1;
  for (const int reg : state->available_regs_) {
    if (state->register_state_.at(reg).last_writer_ != inst) {
      chosen = reg;
      break;
    }
  }
  if (chosen == -1) return false;

  Instruction* successor = program_->Next(inst);
  Operand* e = CreateReplacement(conflicting);
  if (successor != nullptr) {
    ReplaceOperandBefore(conflicting, e, successor);
  } else {
    ReplaceOperandIf(conflicting, e, [](const Instruction*) { return true; });
  }
  Instruction* producer = conflicting->producer_;
  if (producer != nullptr) ReplaceOutputKeeping(producer, conflicting, e);
  Instruction* non_block = GetNonBlockProducer(e);
  const InstructionModifiers modifiers = non_block != nullptr ? non_block->modifiers() : InstructionModifiers();
  Instruction* fill = CreateMove(OPCODE_copy, e, conflicting, &modifiers, inst->group_id());
  program_->InsertAfter(inst, fill);
  Operand* carried = e;
  if (second_copy) {
    Operand* h = CreateRegisterOperand(conflicting->RegisterType(), -1);
    Instruction* copy = CreateMove(OPCODE_copy, e, h, &modifiers, spill_after->group_id());
    ReplaceInput(fill, 0, h);
    program_->InsertAfter(spill_after, copy);
    ImportIntoConsumerBlocks(e);
    carried = h;
  }
  AllocateRegister(state, carried, chosen);
  Instruction* last_writer = state->register_state_.at(chosen).last_writer_;
  if (last_writer != nullptr) {
    RegisterTypeState* fill_state = GetState(fill->Input(0)->RegisterType());
    CHECK(fill_state != nullptr);
    InsertGenericDependency(fill, last_writer);
  }
  UpdateInstructionPositions(program_);
  return true;
}

RegisterAllocator::SplitPoints RegisterAllocator::FindSplitPoints(Instruction* inst, Operand* value) {
  SplitPoints split;
  if (value->consumers_.empty()) {
    split.spill_after = value->producer_;
    return split;
  }
  split.spill_after = LatestReferenceBefore(value, inst);
  Instruction* next_use = FirstUseAtOrAfter(value, inst);
  if (next_use == nullptr) return split;
  // The next use's block, or the innermost block around it that also encloses the instruction.
  const Instruction* block = next_use->block_head();
  while (block != nullptr && !IsSurroundingOrSameBlock(block, inst)) block = block->block_head();
  Instruction* ancestor = GetAncestorInBlock(inst, block);
  CHECK(ancestor != nullptr) << inst->ToString();
  split.fill_before = program_->NextAtSameLevel(ancestor);
  CHECK(nullptr != split.fill_before) << inst->ToString() << " " << value->ToString();
  return split;
}

Operand* RegisterAllocator::SpillConflictingOperand(RegisterTypeState* state, Instruction* inst, Operand* conflicting) {
  CHECK(conflicting->consumers_.count(inst) == 0) << inst->ToString() << " " << conflicting->ToString();
  const SplitPoints split_points = FindSplitPoints(inst, conflicting);
  CHECK(split_points.spill_after != inst) << inst->ToString();
  CHECK(split_points.spill_after != nullptr) << conflicting->ToString();
  const int32_t before = inst->position();
  Operand* early = CreateReplacement(conflicting);
  ReplaceOperandIf(conflicting, early, [before](const Instruction* consumer) { return consumer->position() < before; });
  Instruction* producer = conflicting->producer_;
  if (producer != nullptr) ReplaceOutputKeeping(producer, conflicting, early);
  Instruction* non_block = GetNonBlockProducer(early);
  const InstructionModifiers modifiers = non_block != nullptr ? non_block->modifiers() : InstructionModifiers();

  Operand* spill_ram_slot = nullptr;
  Instruction* early_producer = early->producer_;
  if (IsMmovFill(early_producer) && early_producer->Input(0)->producer_ != nullptr &&
      early_producer->Input(0)->producer_->Opcode() == OPCODE_mmov && early->consumers_.empty()) {
    // Filled from a slot a store wrote, and not read since: the value is in memory already.
    spill_ram_slot = early_producer->Input(0);
    if (conflict_graph_ != nullptr) conflict_graph_->RemoveNode(ConflictGraph::Node(early));
    // Its address may come back as an instruction the scan inserts: that one is no original.
    scan_originals_.erase(early_producer);
    RemoveInstruction(early_producer);
    early->DeleteIfUnused(program_);
  } else {
    CHECK(state->spill_type_ != 0) << RegisterTypeName(state->register_type_) << " values cannot be spilled";
    spill_ram_slot = CreateRegisterOperand(state->spill_type_, -1);
    Instruction* store = CreateMove(OPCODE_mmov, early, spill_ram_slot, &modifiers,
                                    early_producer != nullptr ? early_producer->group_id() : 0);
    Instruction* spill_after = split_points.spill_after == producer && producer != nullptr ? producer
                                                                                            : split_points.spill_after;
    // A store right after the value's latest reader needs a register for the value there. When
    // nothing from that reader up to this instruction writes a register of the file, every value
    // holding a register here holds one there too: the file is as full at the store as here, and
    // the store's own need would spill another value to the same place, without end (two Shift
    // registers, and an instruction reading two Shift values and writing a third that all live on).
    // Before that reader the value holds its register anyway, so a store there needs none.
    const bool before_reader = StorableBeforeReader(early, spill_after) &&
                               DefinesNothingBetween(*program_, spill_after, inst, state->register_type_);
    if (before_reader) {
      program_->InsertBefore(spill_after, store);
    } else {
      program_->InsertAfter(spill_after, store);
    }
    // Until the next renumbering the store counts as lying where its anchor lies.
    store->position_ = spill_after->position();
  }
  if (split_points.fill_before != nullptr) {
    Instruction* fill_inst = CreateMove(OPCODE_mmov, spill_ram_slot, conflicting, &modifiers,
                                        split_points.fill_before->group_id());
    program_->InsertBefore(split_points.fill_before, fill_inst);
    fill_inst->position_ = split_points.fill_before->position();
    CHECK(fill_inst->block_head() == spill_ram_slot->producer_->block_head()) << fill_inst->ToString();
  }
  return spill_ram_slot;
}

void RegisterAllocator::SpillLoopImports(RegisterTypeState* state, Instruction* block,
                                         const std::vector<Operand*>& imports) {
  int remaining = static_cast<int>(imports.size());
  const int keep = static_cast<int>(state->available_regs_.size()) - 2;
  for (Operand* input : imports) {
    if (remaining <= keep) break;
    const int index = GetInputIndex(block, input);
    if (index < 0 || !IsPureLoopImport(block, index)) continue;
    SpillPureLoopImport(state, block, input);
    UpdateInstructionPositions(program_);
    --remaining;
  }
  for (Operand* input : imports) {
    if (remaining <= keep) break;
    const int index = GetInputIndex(block, input);
    if (index < 0 || IsPureLoopImport(block, index)) continue;
    SpillLoopImport(state, block, input);
    UpdateInstructionPositions(program_);
    --remaining;
  }
}

void RegisterAllocator::SpillPureLoopImport(RegisterTypeState* state, Instruction* block, Operand* input) {
  CHECK(IsPureLoopImport(block, GetInputIndex(block, input)))
      << "This function should not be called with an input that is modified in the loop.";
  Instruction* block_end = GetBlockEnd(block);
  Instruction* producer = input->producer_;
  Operand* filled = CreateRegisterOperand(input->RegisterType(), -1);
  Instruction* fill = CreateInstruction(OPCODE_mmov, nullptr);
  if (producer != nullptr) {
    fill->set_modifiers(producer->modifiers());
    fill->set_group_id(producer->group_id());
  }
  fill->AddOutput(filled);
  Instruction* first_use = FirstUseAtOrAfter(input, block);
  CHECK(first_use != nullptr) << input->ToString();
  program_->InsertBefore(first_use, fill);
  UpdateInstructionPositions(program_);
  ReplaceOperandBetween(input, filled, block, block_end);
  input->Hold();
  const int index = GetInputIndex(block, input);
  Operand* inside = block->Output(index);
  Operand* after = block_end->Output(index);
  RemoveBlockImport(block, input);
  ReleaseRemovedPlaceholders(inside, after, program_);
  UpdateInstructionPositions(program_);
  Operand* slot = SpillConflictingOperand(state, block, input);
  fill->AddInput(slot);
  AddBlockImport(block, slot);
  input->Unhold();
  input->DeleteIfUnused(program_);
}

void RegisterAllocator::SpillLoopImport(RegisterTypeState* state, Instruction* block, Operand* input) {
  CHECK(!IsPureLoopImport(block, GetInputIndex(block, input))) << "SpillPureLoopImport should have been called instead.";
  CHECK(input->producer_ != nullptr)
      << "RemoveUnusedLoopImports called should remove all stale registers but did not.";
  Instruction* block_end = GetBlockEnd(block);
  Operand* inner = GetLoopOutput(block, input);
  Instruction* inner_use = FirstUseAtOrAfter(inner, block);
  Operand* end_value = GetEndloopInputForLoopOutput(inner);
  const int index = GetInputIndex(block, input);
  Operand* after = block_end->Output(index);
  Instruction* after_use = after->IsRegister() ? FirstUseAtOrAfter(after, block_end) : nullptr;

  Instruction* producer = input->producer_;
  Operand* entry_value = CreateRegisterOperand(input->RegisterType(), -1);
  Instruction* entry_fill = CreateInstruction(OPCODE_mmov, nullptr);
  entry_fill->set_modifiers(producer->modifiers());
  entry_fill->set_group_id(producer->group_id());
  entry_fill->AddOutput(entry_value);
  ReplaceOperandBetween(inner, entry_value, block, block_end);

  // The pair leaves both block instructions; the values are carried in slots instead.
  for (Operand* operand : {input, inner, end_value, after}) operand->Hold();
  for (Instruction* b : {block, block_end}) {
    RemoveInput(b, index);
    RemoveOutput(b, index);
  }
  UpdateInstructionPositions(program_);
  Operand* slot_in = SpillConflictingOperand(state, block, input);
  Operand* f = CreateRegisterOperand(slot_in->RegisterType(), -1);
  entry_fill->AddInput(f);
  if (inner_use != nullptr && inner_use != block_end) {
    program_->InsertBefore(inner_use, entry_fill);
  } else {
    program_->InsertAfter(block, entry_fill);
  }
  AddBlockOperandPair(block, slot_in, f);
  UpdateInstructionPositions(program_);
  // The value of each iteration is stored after its latest reference before the block end.
  Operand* slot_end = SpillConflictingOperand(state, block_end, end_value);
  Operand* h = CreateRegisterOperand(slot_end->RegisterType(), -1);
  if (after_use != nullptr) {
    Operand* exit_value = CreateRegisterOperand(end_value->RegisterType(), -1);
    Instruction* exit_fill = CreateInstruction(OPCODE_mmov, nullptr);
    exit_fill->AddInput(h);
    exit_fill->AddOutput(exit_value);
    UpdateInstructionPositions(program_);
    ReplaceOperandAfter(after, exit_value, block_end);
    program_->InsertBefore(after_use, exit_fill);
  }
  AddBlockOperandPair(block_end, slot_end, h);
  for (Operand* operand : {input, inner, end_value, after}) {
    operand->Unhold();
    operand->DeleteIfUnused(program_);
  }
  UpdateInstructionPositions(program_);
}

bool RegisterAllocator::TryRetype(RegisterTypeState* state, Operand* operand, bool needed) {
  if (!retype_registers_ || state->retype_type_ == 0 || operand->IsShiftClass()) return false;
  const auto it = type_state_.find(state->retype_type_);
  CHECK(it != type_state_.end()) << RegisterTypeName(state->retype_type_);
  RegisterTypeState* other = &it->second;
  if (other->available_regs_.empty()) return false;
  if (!needed && !state->available_regs_.empty()) {
    if (state->available_regs_.size() >= other->available_regs_.size()) return false;
    const Instruction* mine = state->register_state_.at(state->available_regs_.front()).last_writer_;
    if (mine == nullptr) return false;
    const Instruction* theirs = other->register_state_.at(other->available_regs_.front()).last_writer_;
    if (theirs != nullptr && theirs->position() <= mine->position()) return false;
  }
  Instruction* producer = operand->producer_;
  if (producer == nullptr || IsBlockInstructionOpcode(producer)) return false;
  if (producer->Opcode() == OPCODE_rdnxyi && producer->Inputs().size() >= 3) return false;
  if (HasReuseTrait(producer) || HasMeta(producer, META_BIT13)) return false;
  for (const Instruction* consumer : operand->consumers_) {
    if (IsShiftInstruction(consumer) || IsBlockInstructionOpcode(consumer)) return false;
  }
  if (HasConstraint(operand)) return false;
  Operand* retyped = CreateRegisterOperand(state->retype_type_, -1);
  operand->Hold();
  ReplaceOperand(operand, retyped);
  ReplaceOutputOperand(producer, operand, retyped);
  operand->Unhold();
  operand->DeleteIfUnused(program_);
  return true;
}

namespace {

// Puts a def in the place of `inst`, which goes: the def keeps its orders (its non-data inputs and
// outputs) without its data. Gives the def.
Instruction* ReplaceWithDef(Program* program, Instruction* inst) {
  Instruction* def = CreateInstruction(inst, OPCODE_def);
  program->InsertBefore(inst, def);
  MoveNonDataInputs(inst, def);
  MoveNonDataOutputs(inst, def);
  RemoveInstruction(inst);
  return def;
}

}  // namespace

void RegisterAllocator::OptimizeSpills() {
  for (auto it = program_->instructions().begin(); it != program_->instructions().end();) {
    Instruction* store = *it++;
    if (!IsMmovStore(store)) continue;
    Operand* slot = store->Output(0);
    Instruction* fill = store->Input(0)->producer_;
    if (!IsMmovFill(fill) || HasConstraint(slot) || fill->block_head() != store->block_head()) continue;
    Operand* older_slot = fill->Input(0);
    if (!IsMmovStore(older_slot->producer_) || older_slot->RegisterType() != slot->RegisterType()) continue;
    if (conflict_graph_ != nullptr && slot->producer_ != nullptr) {
      const ConflictGraph::Node node(slot);
      if (conflict_graph_->HasNode(node)) conflict_graph_->RemoveNode(node);
    }
    ReplaceOperand(slot, older_slot);
    Operand* filled = store->Input(0);
    filled->Hold();
    Instruction* store_def = ReplaceWithDef(program_, store);
    slot->DeleteIfUnused(program_);
    // A fill that fed only the store writes a register nobody reads now. Every order of a register's
    // reuse hangs on its reads (each read comes before the next write), so such a write would be
    // ordered against no later write of its register and a scheduler could move it past one, into
    // the live range of the next value. The fill goes; a def in its place keeps its orders. The
    // fill's orders (the reads of the register's previous value before it) reached the store's
    // (the store's read before the register's next write) through the filled value, which is gone:
    // the fill's def comes before the store's, so that the register's previous value is still read
    // before its next write.
    if (filled->consumers_.empty()) {
      Instruction* fill_def = ReplaceWithDef(program_, fill);
      InsertResourceDependency(fill_def, store_def);
    }
    filled->Unhold();
    filled->DeleteIfUnused(program_);
  }
}

// ---------------------------------------------------------------------------------------------
// Interlock allocation inside a backward schedule

void SchedulingAllocator::Allocate() {
  takes_interlocks_within_.clear();
  UpdateInstructionPositions(program_);
  PrepareProgram();
  auto strategy = std::make_unique<AllocatingBlockScheduler>(this);
  auto scheduler = std::make_unique<InstructionScheduler>(StencilProcessorDescription(), TranslatorOptions(), program_,
                                                          true, strategy.get());
  scheduler->set_refusal(refusal_);
  scheduler->Schedule();
  if (scheduler->refused()) {
    refused_ = true;
    for (auto& entry : type_state_) {
      while (!entry.second.live_operands_.empty()) {
        FreeRegister(&entry.second, entry.second.live_operands_.begin()->first);
      }
    }
  }
  scheduler.reset();
  strategy.reset();
  current_instruction_ = nullptr;
}

std::vector<Operand*> SchedulingAllocator::NewlyTaken(const Instruction* inst) const {
  std::vector<Operand*> taken;
  for (Operand* input : inst->Inputs()) {
    if (!IsManaged(input)) continue;
    if (type_state_.at(input->RegisterType()).live_operands_.count(input) != 0) continue;
    if (std::find(taken.begin(), taken.end(), input) == taken.end()) taken.push_back(input);
  }
  return taken;
}

int SchedulingAllocator::FreeRegisters(const Operand* operand) const {
  return static_cast<int>(type_state_.at(operand->RegisterType()).available_regs_.size());
}

int SchedulingAllocator::InterlockRegisters() const {
  return static_cast<int>(type_state_.at(OPERAND_REGISTER_Interlock).num_registers_);
}

int SchedulingAllocator::FreeInterlocks() const {
  return static_cast<int>(type_state_.at(OPERAND_REGISTER_Interlock).available_regs_.size());
}

bool SchedulingAllocator::TakesInterlocksWithin(const Instruction* block_end) {
  auto known = takes_interlocks_within_.find(block_end);
  if (known != takes_interlocks_within_.end()) return known->second;
  const Instruction* head = block_end->block_head();
  bool takes = false;
  for (const Instruction* inst = program_->Next(head); inst != nullptr && inst != block_end && !takes;
       inst = program_->Next(inst)) {
    for (const Operand* operand : inst->Inputs()) takes = takes || IsManaged(operand);
    for (const Operand* operand : inst->Outputs()) takes = takes || IsManaged(operand);
  }
  takes_interlocks_within_.emplace(block_end, takes);
  return takes;
}

int AllocatingBlockScheduler::Shortfall(const Instruction* candidate) const {
  const std::vector<Operand*> taken = allocator_->NewlyTaken(candidate);
  // Going backward, a block end opens its block, which is scheduled whole before anything else of
  // this block: the registers held now stay held through it, so a block whose instructions take
  // registers needs one left free besides those its end takes.
  const int block_needs = candidate->IsBlockEnd() && allocator_->TakesInterlocksWithin(candidate) ? 1 : 0;
  if (block_needs > 0) {
    const int free_after = allocator_->FreeInterlocks() - static_cast<int>(taken.size());
    if (free_after < block_needs) return block_needs - free_after;
  }
  if (taken.empty()) return 0;
  // Everything still unscheduled that depends on the producers of the new registers (and so is
  // scheduled before them going backward), and the registers it newly takes besides these.
  std::set<const Instruction*> seen = {candidate};
  std::vector<const Instruction*> pending;
  for (const Operand* operand : taken) {
    const Instruction* producer = operand->producer_;
    // A block instruction is scheduled with its block, not after its consumers alone.
    if (producer == nullptr || IsBlockInstructionOpcode(producer)) continue;
    if (seen.insert(producer).second) pending.push_back(producer);
  }
  std::set<const Operand*> needed;
  // Only the interlock file is allocated while the schedule runs.
  const int free_after = allocator_->FreeRegisters(taken.front()) - static_cast<int>(taken.size());
  while (!pending.empty()) {
    const Instruction* inst = pending.back();
    pending.pop_back();
    for (const Operand* output : inst->Outputs()) {
      for (const Instruction* consumer : output->consumers_) {
        if (parent_->IsScheduled(consumer) || !seen.insert(consumer).second) continue;
        pending.push_back(consumer);
        for (const Operand* other : allocator_->NewlyTaken(consumer)) {
          if (std::find(taken.begin(), taken.end(), other) == taken.end()) needed.insert(other);
        }
      }
    }
  }
  return static_cast<int>(needed.size()) - free_after;
}

Instruction* AllocatingBlockScheduler::Pick() {
  // The ready instruction with the largest position whose registers can be taken and whose new
  // registers leave enough for the transfers their producers wait for. Failing that, the one that
  // leaves the smallest shortfall (then the largest position) whose registers can be taken: taking
  // a register no instruction can give back before it needs another would stop the schedule.
  // A block end put off for want of a register for its block lets only instructions that take
  // none go before it, so that what it would take itself stays free.
  std::vector<std::pair<int, std::multimap<int32_t, Instruction*>::iterator>> short_of_registers;
  bool block_put_off = false;
  for (auto it = by_position_.rbegin(); it != by_position_.rend(); ++it) {
    Instruction* candidate = it->second;
    const int shortfall = Shortfall(candidate);
    if (shortfall > 0) {
      short_of_registers.emplace_back(shortfall, std::next(it).base());
      block_put_off = block_put_off || candidate->IsBlockEnd();
      continue;
    }
    if (block_put_off && !allocator_->NewlyTaken(candidate).empty()) {
      short_of_registers.emplace_back(0, std::next(it).base());
      continue;
    }
    if (allocator_->AllocateInstruction(candidate)) {
      by_position_.erase(std::next(it).base());
      return candidate;
    }
  }
  std::stable_sort(short_of_registers.begin(), short_of_registers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [shortfall, it] : short_of_registers) {
    (void)shortfall;
    Instruction* candidate = it->second;
    if (allocator_->AllocateInstruction(candidate)) {
      by_position_.erase(it);
      return candidate;
    }
  }
  const int interlocks = allocator_->InterlockRegisters();
  std::string detail = "the interlock registers (" + std::to_string(interlocks) + ")";
  if (by_position_.empty()) {
    detail += " are held by transfers whose instructions are not ready";
  } else {
    detail += " cannot take the transfers in flight at " + by_position_.rbegin()->second->ToString();
  }
  parent_->Fail(detail);
  return nullptr;
}

}  // namespace translation
