#include "ipu/compiler/translation/translator_util.h"

#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/bundled_instruction.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/bounds_inference.h"

namespace translation {
namespace {

// The next fresh index of each register type (1 to 16) and of each dependency kind (1 to 5).
int64_t register_counters[OPERAND_REGISTER_LAST] = {
    0,
    kFirstFreshRegisterIndex, kFirstFreshRegisterIndex, kFirstFreshRegisterIndex, kFirstFreshRegisterIndex,
    kFirstFreshRegisterIndex, kFirstFreshRegisterIndex, kFirstFreshRegisterIndex, kFirstFreshRegisterIndex,
    kFirstFreshRegisterIndex, kFirstFreshRegisterIndex, kFirstFreshRegisterIndex, kFirstFreshRegisterIndex,
    kFirstFreshRegisterIndex, kFirstFreshRegisterIndex, kFirstFreshRegisterIndex, kFirstFreshRegisterIndex,
};
int64_t dependency_counters[OPERAND_DEPENDENCY_Resource + 1] = {0, 0, 0, 0, 0, 0};

bool IsCopyOpcode(int opcode) {
  return opcode == OPCODE_copy || opcode == OPCODE_mov || opcode == OPCODE_mmov || opcode == OPCODE_set;
}

// The modifier record with exactly the size flag of `width` (8, 16, 32 or 64 bits).
InstructionModifiers WithWidth(InstructionModifiers modifiers, int width) {
  for (int flag : {INSTRUCTION_MODIFIER_b8, INSTRUCTION_MODIFIER_b16, INSTRUCTION_MODIFIER_b32,
                   INSTRUCTION_MODIFIER_b64}) {
    modifiers.Clear(flag);
  }
  switch (width) {
    case 8: modifiers.Set(INSTRUCTION_MODIFIER_b8); break;
    case 16: modifiers.Set(INSTRUCTION_MODIFIER_b16); break;
    case 32: modifiers.Set(INSTRUCTION_MODIFIER_b32); break;
    case 64: modifiers.Set(INSTRUCTION_MODIFIER_b64); break;
    default: LOG(FATAL) << "Unreachable code " << "width " << width;
  }
  modifiers.Update();
  return modifiers;
}

// A fresh register for a scalar (ScalarTemp) or vector (Temp) value.
Operand* FreshTempFor(const Operand* operand) { return CreateTempOrScalarTemp(operand->IsScalar()); }

// Calls `edit(slot)` for every input slot of `instruction` that holds `operand`, in order. The edit
// may erase the slot (the block rule of SetInput does).
template <typename Edit>
bool ForEachSlotHolding(Instruction* instruction, const Operand* operand, Edit edit) {
  bool any = false;
  for (size_t slot = 0; slot < instruction->Inputs().size();) {
    if (instruction->Inputs()[slot] != operand) {
      ++slot;
      continue;
    }
    any = true;
    const size_t inputs_before = instruction->Inputs().size();
    edit(static_cast<int>(slot));
    if (instruction->Inputs().size() == inputs_before) ++slot;
  }
  return any;
}

// The program in whose registry an operand without producer is shared: that of its first consumer.
Program* ProgramOf(const Operand* operand) {
  if (operand->producer_ != nullptr) return operand->producer_->program_;
  if (!operand->consumers_.empty()) return operand->consumers_.front()->program_;
  return nullptr;
}

// Places `inst` and its unplaced producers before `position` (see InsertBefore).
void Place(Instruction* position, Instruction* inst, int32_t group_id) {
  if (inst == nullptr || inst->program_ != nullptr) return;
  position->program_->InsertBefore(position, inst);
  inst->block_head_ = position->block_head_;
  inst->set_group_id(group_id);
  for (size_t i = 0; i < inst->Inputs().size(); ++i) Place(inst, inst->Input(static_cast<int>(i))->producer_, group_id);
}

// Puts `operand` into input slot `index` with a consumer entry; the old input loses one entry when
// `drop_old_use` is set and is then offered for deletion.
void SetPlainInput(Instruction* instruction, int index, Operand* operand, bool drop_old_use) {
  Operand* old_operand = instruction->Input(index);
  instruction->input_operands_[index] = operand;
  operand->consumers_.push_back(instruction);
  if (drop_old_use) old_operand->consumers_.RemoveFirst(instruction);
  old_operand->DeleteIfUnused(instruction->program_);
}

// The block import rules of SetInput; true when they completed the edit.
bool SetBlockInput(Instruction* block, int index, Operand* operand, bool drop_old_use) {
  Operand* current = block->Input(index);
  if (current == operand) return true;
  if (!block->HasInput(operand)) return false;
  // The operand is imported at another slot already.
  const int paired_output = index - GetBlockImportIndex(block) + GetBlockExportIndex(block);
  Operand* output = block->Output(paired_output);
  if (output->IsRegister()) {
    // The export carries a value of its own, so this slot keeps its pair and imports a copy of the
    // operand, made right before the block.
    CHECK(block->program_ != nullptr) << "A block outside a program cannot import a copy: " << block;
    Instruction* copy = CreateInstruction(OPCODE_set, block);
    const int register_type = current->IsRegister() ? current->RegisterType() : output->RegisterType();
    if (operand->producer_ != nullptr) {
      copy->set_modifiers(operand->producer_->modifiers());
    } else {
      // A value without producer (a constant or a symbol) has no width of its own.
      InstructionModifiers modifiers;
      modifiers.UpdateWithDefaultWidth();
      copy->set_modifiers(modifiers);
    }
    copy->AddInput(operand);
    copy->AddOutput(CreateRegisterOperand(register_type, -1));
    SetPlainInput(block, index, copy->Output(0), drop_old_use);
    block->program_->InsertBefore(block, copy);
    return true;
  }
  // The pair is a placeholder: it goes away.
  if (drop_old_use) current->consumers_.Remove(block);
  block->input_operands_.erase(block->input_operands_.begin() + index);
  if (output->producer_ == block) output->producer_ = nullptr;
  block->output_operands_.erase(block->output_operands_.begin() + paired_output);
  return true;
}

}  // namespace

Operand* CreateRegisterOperand(int register_type, int64_t index) {
  if (register_type <= OPERAND_REGISTER_NONE || register_type >= OPERAND_REGISTER_LAST) {
    LOG(FATAL) << "Unreachable code ";
  }
  if (index == -1) index = register_counters[register_type]++;
  switch (register_type) {
    case OPERAND_REGISTER_Temp: return new TempOperand(index);
    case OPERAND_REGISTER_Shift: return new ShiftOperand(index);
    case OPERAND_REGISTER_Predicate: return new PredicateOperand(index);
    case OPERAND_REGISTER_ScalarTemp: return new ScalarTempOperand(index);
    case OPERAND_REGISTER_ScalarPredicate: return new ScalarPredicateOperand(index);
    case OPERAND_REGISTER_Broadcast: return new BroadcastOperand(index);
    case OPERAND_REGISTER_Bypass: return new BypassOperand(index);
    case OPERAND_REGISTER_PredicateBypass: return new PredicateBypassOperand(index);
    case OPERAND_REGISTER_Interlock: return new InterlockOperand(index);
    case OPERAND_REGISTER_Spill: return new SpillOperand(index);
    case OPERAND_REGISTER_ScalarSpill: return new ScalarSpillOperand(index);
    case OPERAND_REGISTER_ScalarConst: return new ScalarConstOperand(index);
    case OPERAND_REGISTER_Sheet: return new SheetOperand(index);
    case OPERAND_REGISTER_SheetGenerator: return new SheetGeneratorOperand(index);
    case OPERAND_REGISTER_Handle: return new HandleOperand(index);
    case OPERAND_REGISTER_Vote: return new VoteOperand(index);
  }
  return nullptr;
}

Operand* CreateTempOperand(int64_t index) { return CreateRegisterOperand(OPERAND_REGISTER_Temp, index); }
Operand* CreateShiftOperand(int64_t index) { return CreateRegisterOperand(OPERAND_REGISTER_Shift, index); }
Operand* CreatePredicateOperand(int64_t index) { return CreateRegisterOperand(OPERAND_REGISTER_Predicate, index); }
Operand* CreateScalarTempOperand(int64_t index) { return CreateRegisterOperand(OPERAND_REGISTER_ScalarTemp, index); }
Operand* CreateScalarPredicateOperand(int64_t index) {
  return CreateRegisterOperand(OPERAND_REGISTER_ScalarPredicate, index);
}
Operand* CreateInterlockOperand(int64_t index) { return CreateRegisterOperand(OPERAND_REGISTER_Interlock, index); }
Operand* CreateSpillOperand(int64_t index) { return CreateRegisterOperand(OPERAND_REGISTER_Spill, index); }
Operand* CreateScalarSpillOperand(int64_t index) { return CreateRegisterOperand(OPERAND_REGISTER_ScalarSpill, index); }
Operand* CreateSheetOperand(int64_t index) { return CreateRegisterOperand(OPERAND_REGISTER_Sheet, index); }
Operand* CreateSheetGeneratorOperand(int64_t index) {
  return CreateRegisterOperand(OPERAND_REGISTER_SheetGenerator, index);
}
Operand* CreateHandleOperand(int64_t index) { return CreateRegisterOperand(OPERAND_REGISTER_Handle, index); }

Operand* CreateTempOrScalarTemp(bool scalar) {
  return CreateRegisterOperand(scalar ? OPERAND_REGISTER_ScalarTemp : OPERAND_REGISTER_Temp, -1);
}

Operand* CreatePredicateOrScalarPredicate(bool scalar) {
  return CreateRegisterOperand(scalar ? OPERAND_REGISTER_ScalarPredicate : OPERAND_REGISTER_Predicate, -1);
}

Operand* CreateConstantOperand(int constant_type, int64_t value) {
  switch (constant_type) {
    case OPERAND_CONSTANT_Null: return new NullOperand(value);
    case OPERAND_CONSTANT_PredicateNull: return new PredicateNullOperand(value);
    case OPERAND_CONSTANT_Constant: return new ConstantOperand(value);
    case OPERAND_CONSTANT_PredicateConstant: return new PredicateConstantOperand(value);
    case OPERAND_CONSTANT_ScalarPredicateConstant: return new ScalarPredicateConstantOperand(value);
    case OPERAND_CONSTANT_MemImm: return new MemImmOperand(value);
    case OPERAND_CONSTANT_Zero: return new ZeroOperand(value);
    case OPERAND_CONSTANT_SourceEncoded: return new SourceEncodedOperand(value);
    case OPERAND_CONSTANT_InternalConstant: return new InternalConstantOperand(value);
  }
  LOG(FATAL) << "Unreachable code ";
  return nullptr;
}

Operand* CreateDependency(int dependency_type) {
  if (dependency_type < OPERAND_DEPENDENCY_Generic || dependency_type > OPERAND_DEPENDENCY_Resource) {
    LOG(FATAL) << "Unreachable code ";
  }
  const int64_t number = dependency_counters[dependency_type]++;
  switch (dependency_type) {
    case OPERAND_DEPENDENCY_Generic: return new GenericDependency(number);
    case OPERAND_DEPENDENCY_Null: return new NullDependency(number);
    case OPERAND_DEPENDENCY_LocalMemory: return new LocalMemoryDependency(number);
    case OPERAND_DEPENDENCY_GlobalMemory: return new GlobalMemoryDependency(number);
    case OPERAND_DEPENDENCY_Resource: return new ResourceDependency(number);
  }
  return nullptr;
}

Operand* CreateRegisterForMemoryOperand(const Operand* operand) {
  CHECK(operand->Meta() & OPERAND_SRAM);
  switch (operand->RegisterType()) {
    case OPERAND_REGISTER_Spill: return CreateRegisterOperand(OPERAND_REGISTER_Temp, -1);
    case OPERAND_REGISTER_ScalarSpill: return CreateRegisterOperand(OPERAND_REGISTER_ScalarTemp, -1);
    case OPERAND_REGISTER_Sheet: return CreateRegisterOperand(OPERAND_REGISTER_Shift, -1);
  }
  LOG(FATAL) << "Unreachable code ";
  return nullptr;
}

Operand* CreateSimilarRegisterOperand(const Operand* operand) {
  if (operand->Meta() & OPERAND_SRAM) return CreateRegisterForMemoryOperand(operand);
  return CreateRegisterOperand(operand->RegisterType(), -1);
}

Instruction* CreateInstruction(const Instruction* context, int opcode) {
  switch (opcode) {
#define ISA_OPCODE(mnemonic, Base, Meta) \
  case OPCODE_##mnemonic:                \
    return new mnemonic##Instruction(context);
#include "ipu/compiler/representation/isa.def"
    default:
      return nullptr;
  }
}

Instruction* CreateInstruction(int opcode, const Instruction* context) { return CreateInstruction(context, opcode); }

Instruction* CloneInstruction(const Instruction* source) {
  Instruction* copy = CreateInstruction(source, source->Opcode());
  CHECK(copy != nullptr) << "Cannot clone " << source;
  copy->set_modifiers(source->modifiers());
  for (Operand* input : source->Inputs()) copy->AddInput(input);
  for (Operand* output : source->Outputs()) {
    if (output->IsRegister()) copy->AddOutput(CreateRegisterOperand(output->RegisterType(), -1));
  }
  return copy;
}

int AtomicToArithmeticOpcode(int opcode) {
  switch (opcode) {
    case OPCODE_aadd: return OPCODE_add;
    case OPCODE_aaddfp: return OPCODE_addfp;
    default: return OPCODE_NONE;
  }
}

void SetInput(Instruction* instruction, int index, Operand* operand, bool drop_old_use) {
  if (IsBlockInstruction(instruction) && SetBlockInput(instruction, index, operand, drop_old_use)) return;
  SetPlainInput(instruction, index, operand, drop_old_use);
}

void ReplaceInput(Instruction* instruction, int index, Operand* operand) { SetInput(instruction, index, operand, true); }

bool ReplaceInputOperand(Instruction* instruction, Operand* old_operand, Operand* new_operand) {
  if (old_operand == new_operand) return instruction->HasInput(old_operand);
  return ForEachSlotHolding(instruction, old_operand,
                            [&](int slot) { SetInput(instruction, slot, new_operand, true); });
}

void RemoveInput(Instruction* instruction, int index) {
  Operand* input = instruction->Input(index);
  input->consumers_.Remove(instruction);
  instruction->input_operands_.erase(instruction->input_operands_.begin() + index);
}

void RemoveInputOperand(Instruction* instruction, Operand* operand) {
  const int index = GetInputIndex(instruction, operand);
  CHECK_GE(index, 0);
  operand->consumers_.Remove(instruction);
  instruction->input_operands_.erase(instruction->input_operands_.begin() + index);
  operand->DeleteIfUnused(instruction->program_);
}

int GetInputIndex(const Instruction* inst, const Operand* operand) {
  CHECK(inst != nullptr);
  const std::vector<Operand*>& inputs = inst->Inputs();
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i] == operand) return static_cast<int>(i);
  }
  return -1;
}

void SetOutput(Instruction* instruction, int index, Operand* operand) {
  Operand* old_output = instruction->Output(index);
  if (old_output == operand) {
    if (!operand->IsConstant()) operand->producer_ = instruction;
    return;
  }
  instruction->output_operands_[index] = operand;
  if (!operand->IsConstant()) operand->producer_ = instruction;
  if (old_output->producer_ == instruction) old_output->producer_ = nullptr;
  old_output->DeleteIfUnused(instruction->program_);
}

Operand* SwapOutput(Instruction* instruction, int index, Operand* operand) {
  Operand* old_output = instruction->Output(index);
  Instruction* former_producer = operand->producer_;
  instruction->output_operands_[index] = operand;
  operand->producer_ = instruction;
  old_output->producer_ = former_producer;
  return old_output;
}

Operand* SwapOutputs(Instruction* a, int i, Instruction* b, int j) {
  Operand* from_a = a->Output(i);
  Operand* from_b = b->Output(j);
  Instruction* former_producer = from_b->producer_;
  a->output_operands_[i] = from_b;
  from_b->producer_ = a;
  b->output_operands_[j] = from_a;
  from_a->producer_ = former_producer;
  return from_a;
}

void MoveOutput(Instruction* from_inst, int i, Instruction* to_inst, int j) {
  CHECK(from_inst != nullptr);
  CHECK(to_inst != nullptr);
  Operand* output = from_inst->Output(i);
  if (output->producer_ == from_inst) output->producer_ = nullptr;
  from_inst->output_operands_.erase(from_inst->output_operands_.begin() + i);
  if (j == -1) {
    to_inst->AddOutput(output);
    return;
  }
  Operand* old_output = to_inst->Output(j);
  CHECK(old_output->consumers_.empty());
  if (old_output->producer_ == to_inst) old_output->producer_ = nullptr;
  to_inst->output_operands_[j] = output;
  if (!output->IsConstant()) output->producer_ = to_inst;
  if (old_output != output) old_output->DeleteIfUnused(to_inst->program_);
}

void RemoveOutput(Instruction* instruction, int index) {
  Operand* output = instruction->Output(index);
  if (output->producer_ == instruction) output->producer_ = nullptr;
  instruction->output_operands_.erase(instruction->output_operands_.begin() + index);
}

bool ReplaceOutputOperand(Instruction* instruction, Operand* old_output, Operand* new_output) {
  CHECK(!old_output->IsConstant());
  if (old_output == new_output) return instruction->GetOutputIndex(old_output) >= 0;
  bool changed = false;
  for (Operand*& slot : instruction->output_operands_) {
    if (slot != old_output) continue;
    slot = new_output;
    if (!new_output->IsConstant()) new_output->producer_ = instruction;
    changed = true;
  }
  if (changed) {
    if (old_output->producer_ == instruction) old_output->producer_ = nullptr;
    // Released once, after the last slot: a second release would touch a destroyed operand.
    old_output->DeleteIfUnused(instruction->program_);
  }
  return changed;
}

void ReplaceOperand(Operand* old_operand, Operand* new_operand) {
  if (old_operand == new_operand) return;
  // A shared operand without producer (a program constant) leaves the registry of the program
  // that uses it.
  Program* program = ProgramOf(old_operand);
  const std::vector<Instruction*> consumers(old_operand->consumers_.begin(), old_operand->consumers_.end());
  for (Instruction* consumer : consumers) {
    ForEachSlotHolding(consumer, old_operand, [&](int slot) { SetInput(consumer, slot, new_operand, false); });
  }
  old_operand->consumers_.clear();
  old_operand->DeleteIfUnused(program);
}

void ReplaceOperandIf(Operand* old_operand, Operand* new_operand,
                      const std::function<bool(const Instruction*)>& predicate) {
  if (old_operand == new_operand) return;
  base::IndexedList<Instruction*>& consumers = old_operand->consumers_;
  for (auto it = consumers.begin(); it != consumers.end();) {
    Instruction* consumer = *it;
    if (!predicate(consumer)) {
      ++it;
      continue;
    }
    // SetInput without dropping leaves the entries of `old_operand` alone, so `it` stays valid.
    ForEachSlotHolding(consumer, old_operand, [&](int slot) { SetInput(consumer, slot, new_operand, false); });
    it = consumers.Erase(it);
  }
}

void ReplaceOperandAfter(Operand* old_operand, Operand* new_operand, const Instruction* position) {
  const int32_t after = position->position_;
  ReplaceOperandIf(old_operand, new_operand,
                   [after](const Instruction* consumer) { return consumer->position_ > after; });
}

void ReplaceOperandBefore(Operand* old_operand, Operand* new_operand, const Instruction* position) {
  const int32_t before = position->position_;
  ReplaceOperandIf(old_operand, new_operand,
                   [before](const Instruction* consumer) { return consumer->position_ < before; });
}

void ReplaceOperandBetween(Operand* old_operand, Operand* new_operand, const Instruction* first,
                           const Instruction* last) {
  const int32_t low = first->position_;
  const int32_t high = last->position_;
  ReplaceOperandIf(old_operand, new_operand, [low, high](const Instruction* consumer) {
    return consumer->position_ > low && consumer->position_ <= high;
  });
}

void MoveNonDataInputs(Instruction* src, Instruction* dst) {
  CHECK(src != nullptr);
  CHECK(dst != nullptr);
  if (IsBlockInstruction(dst)) return;
  std::vector<Operand*> kept;
  for (Operand* input : src->Inputs()) {
    if (input->IsData()) {
      kept.push_back(input);
      continue;
    }
    input->consumers_.Remove(src);
    if (!dst->HasInput(input)) dst->AddInput(input);
  }
  src->input_operands_ = kept;
}

void MoveNonDataOutputs(Instruction* src, Instruction* dst) {
  CHECK(src != nullptr);
  CHECK(dst != nullptr);
  if (IsBlockInstruction(dst)) return;
  std::vector<Operand*> kept;
  for (Operand* output : src->Outputs()) {
    if (output->IsData()) {
      kept.push_back(output);
      continue;
    }
    output->producer_ = nullptr;
    dst->AddOutput(output);
  }
  src->output_operands_ = kept;
}

void CopyNonDataInputs(Instruction* src, Instruction* dst, bool memory_filter) {
  CHECK(src != nullptr);
  CHECK(dst != nullptr);
  const int32_t dst_meta = dst->Meta();
  const int32_t dst_opcode = dst->Opcode();
  const bool is_io_or_stall = dst_opcode == OPCODE_input || dst_opcode == OPCODE_output || dst_opcode == OPCODE_stall;
  const bool is_sheet_access = (dst_meta & META_LINE_BUFFER) != 0;
  const bool accesses_memory = (dst_meta & (META_READS_MEMORY | META_WRITES_MEMORY)) != 0;
  const std::vector<Operand*> inputs = src->Inputs();
  for (Operand* input : inputs) {
    if (input->IsData()) continue;
    if (dst->HasInput(input) || input->DependencyType() == OPERAND_DEPENDENCY_Null) continue;
    if (memory_filter) {
      if (input->DependencyType() == OPERAND_DEPENDENCY_LocalMemory &&
          !(accesses_memory && !is_sheet_access && !is_io_or_stall)) {
        continue;
      }
      if (input->DependencyType() == OPERAND_DEPENDENCY_GlobalMemory && !(is_sheet_access || is_io_or_stall)) {
        continue;
      }
    }
    if (dst->IsBlockStart()) {
      AddBlockImport(dst, input);
    } else {
      CHECK(!dst->IsBlockEnd());
      dst->AddInput(input);
    }
  }
}

void RemoveNonDataOutputs(Instruction* instruction) {
  for (size_t i = 0; i < instruction->Outputs().size();) {
    Operand* output = instruction->Outputs()[i];
    if (output->IsData()) {
      ++i;
      continue;
    }
    while (!output->consumers_.empty()) {
      Instruction* user = output->consumers_.front();
      output->consumers_.Remove(user);
      const int slot = GetInputIndex(user, output);
      if (slot >= 0) user->input_operands_.erase(user->input_operands_.begin() + slot);
      output->DeleteIfUnused(user->program_);
    }
    instruction->output_operands_.erase(instruction->output_operands_.begin() + i);
    // Destroyed through the release rule, so that a registered dependency leaves the registry.
    output->producer_ = nullptr;
    output->DeleteIfUnused(instruction->program_);
  }
}

int RemoveInstruction(Instruction* instruction, bool remove_dead_producers, bool ignore_non_data) {
  int count = 1;
  const std::vector<Operand*> inputs = instruction->Inputs();
  for (Operand* input : inputs) {
    input->consumers_.RemoveFirst(instruction);
    if (!remove_dead_producers) continue;
    Instruction* producer = input->producer_;
    if (producer == nullptr || producer == instruction || producer->program_ == nullptr) continue;
    if (!producer->IsDeadCode(ignore_non_data)) continue;
    MoveNonDataOutputs(producer, instruction);
    count += RemoveInstruction(producer, true, ignore_non_data);
  }
  for (Operand* output : instruction->Outputs()) {
    if (output->producer_ == instruction) output->producer_ = nullptr;
  }
  if (instruction->program_ != nullptr) instruction->program_->Remove(instruction);
  // A pinned instruction stays allocated, unlinked, for the pass that holds it.
  if (!instruction->IsPinned()) delete instruction;
  return count;
}

void ReplaceInstruction(Instruction* old_inst, Instruction* new_inst, bool move_outputs) {
  if (move_outputs) {
    while (!old_inst->Outputs().empty()) MoveOutput(old_inst, 0, new_inst, -1);
  }
  MoveNonDataInputs(old_inst, new_inst);
  MoveNonDataOutputs(old_inst, new_inst);
  for (Operand* input : old_inst->Inputs()) input->consumers_.Remove(old_inst);
  for (Operand* output : old_inst->Outputs()) {
    if (output->producer_ == old_inst) output->producer_ = nullptr;
  }
  Program* program = old_inst->program_;
  if (program != nullptr) {
    if (new_inst->program_ == nullptr) {
      new_inst->program_ = program;
      new_inst->block_head_ = old_inst->block_head_;
    }
    program->Replace(old_inst, new_inst);
  }
  // A pinned instruction is kept for the pass that pinned it, as RemoveInstruction keeps it.
  if (!old_inst->IsPinned()) delete old_inst;
}

Instruction* InsertBefore(Instruction* position, Instruction* instruction) {
  Place(position, instruction, position->group_id());
  return instruction;
}

Instruction* InsertProducerBefore(Instruction* position, Operand* operand) {
  Place(position, operand->producer_, position->group_id());
  return operand->producer_;
}

void PropagateModifiers(const InstructionModifiers& modifiers, Instruction* instruction) {
  if (instruction == nullptr) return;
  if (instruction->modifiers().bits() != 0) return;
  instruction->set_modifiers(modifiers);
  for (Operand* input : instruction->Inputs()) {
    Instruction* producer = input->producer_;
    if (producer != nullptr && producer->program_ == nullptr) PropagateModifiers(modifiers, producer);
  }
}

void UpdateInstructionPositions(Program* program) {
  int32_t position = 0;
  for (Instruction* inst : program->instructions()) inst->position_ = position++;
}

Operand* InsertMove(Instruction* position, Operand* from, Operand* to, int opcode) {
  if ((from->Meta() & OPERAND_SRAM) || (to->Meta() & OPERAND_SRAM)) {
    opcode = OPCODE_mmov;
  } else if (to->Meta() & OPERAND_SHIFT) {
    opcode = OPCODE_copy;
  }
  Instruction* move = CreateInstruction(position, opcode);
  move->AddInput(from);
  move->AddOutput(to);
  if (Instruction* producer = GetNonBlockProducer(from)) move->set_modifiers(producer->modifiers());
  position->program_->InsertBefore(position, move);
  return to;
}

Operand* CopyToScalar(Instruction* position, Operand* operand) {
  if (operand->ConstantType() == OPERAND_CONSTANT_Null) return operand;
  Operand* copy = operand->IsRegister() ? CreateRegisterOperand(operand->RegisterType(), -1)
                                        : CreateScalarTempOperand(-1);
  return InsertMove(position, operand, copy, OPCODE_set);
}

Operand* InsertScaleAndOffset(Instruction* position, Operand* operand, int64_t scale, int64_t offset, int width,
                              bool force) {
  if (operand->ConstantType() == OPERAND_CONSTANT_Null) {
    return CreateConstantOperand(OPERAND_CONSTANT_Constant, offset);
  }
  Program* program = position->program_;
  if (operand->IsConstant()) {
    const int64_t value = operand->Read(program->ConstantContext());
    // Two's complement arithmetic, as the instruction would compute it.
    const uint64_t result = static_cast<uint64_t>(scale) * static_cast<uint64_t>(value) + static_cast<uint64_t>(offset);
    return CreateConstantOperand(OPERAND_CONSTANT_Constant, static_cast<int64_t>(result));
  }
  if (scale == 1 && offset == 0 && !force) return operand;

  int opcode = OPCODE_mad;
  if (scale == 1 && offset == 0) {
    opcode = OPCODE_mov;
  } else if (scale == 1) {
    opcode = OPCODE_add;
  } else if (offset == 0) {
    opcode = OPCODE_mul;
  }
  Instruction* address_inst = CreateInstruction(position, opcode);
  Operand* result = FreshTempFor(operand);
  address_inst->AddOutput(result);
  address_inst->AddInput(operand);

  if (operand->producer_ != nullptr) {
    address_inst->set_modifiers(operand->producer_->modifiers());
    if (operand->IsPosition()) CHECK(address_inst->is_signed());
  } else if (operand->IsPosition() || operand->IsSymbol()) {
    address_inst->AddModifier(INSTRUCTION_MODIFIER_s);
    if (width != -1) address_inst->set_modifiers(WithWidth(address_inst->modifiers(), width));
  }

  if (operand->IsRegister()) {
    if (width != -1) {
      address_inst->set_modifiers(WithWidth(address_inst->modifiers(), width));
    } else {
      const Bounds value = program->bounds()[operand->id()];
      const Bounds computed = value * Bounds(scale) + Bounds(offset);
      int address_inst_width = address_inst->modifiers().width();
      CHECK_GT(address_inst_width, 0) << "\naddress calculate instruction has invalid width";
      // The whole interval must fit, not only its maximum: a negative result needs the sign room
      // as much as a large one needs the magnitude.
      while (!computed.IsSubsetOf(Bounds::ForType(address_inst_width, address_inst->is_signed(), false))) {
        address_inst_width *= 2;
        CHECK_LE(address_inst_width, 32);
      }
      address_inst->set_modifiers(WithWidth(address_inst->modifiers(), address_inst_width));
    }
  }

  if (scale != 1) address_inst->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, scale));
  if (offset != 0) address_inst->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, offset));

  BoundsInference(program).InferOperandBounds(result);
  program->InsertBefore(position, address_inst);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Queries

bool AreOperandsEqual(Program* program, Operand* a, Operand* b) {
  if (a == b) return true;
  if (a->IsConstant() && b->IsConstant() && a->ConstantType() == b->ConstantType()) {
    const ExecutionContext context = program->ConstantContext();
    if (a->Read(context) == b->Read(context)) return true;
  }
  return a->IsSymbol() && b->IsSymbol() && a->ToString() == b->ToString();
}

bool AreValuesEqual(Program* program, Operand* a, Operand* b) {
  if (!a->IsConstant() || !b->IsConstant()) return false;
  const ExecutionContext context = program->ConstantContext();
  return a->Read(context) == b->Read(context);
}

int64_t ReadConstant(const Operand* op) {
  CHECK(op->IsConstant());
  Program* program = op->consumers_.front()->program_;
  if (program != nullptr) return op->Read(program->ConstantContext());
  // A consumer outside any program: a plain constant still has its value.
  ExecutionContext context;
  context.x = -1;
  context.y = -1;
  return op->Read(context);
}

bool IsSurroundingBlock(const Instruction* outer, const Instruction* inner) {
  CHECK(!outer || outer->IsBlockStart());
  if (inner == outer || inner == nullptr) return false;
  for (const Instruction* block = inner->block_head_; block != nullptr; block = block->block_head_) {
    if (block == outer) return true;
  }
  return outer == nullptr;
}

bool IsSurroundingOrSameBlock(const Instruction* outer, const Instruction* inner) {
  if (inner == outer) return true;
  return IsSurroundingBlock(outer, inner);
}

Instruction* GetProducerBlock(const Operand* op) {
  CHECK(op->producer_ != nullptr) << "No producer for " << op->ToString();
  Instruction* producer = op->producer_;
  if (producer->IsBlockStart()) return producer;
  if (producer->IsBlockEnd()) return GetBlockStart(producer)->block_head_;
  return producer->block_head_;
}

bool HasPlaceholderExport(const Instruction* inst, int input_index) {
  CHECK(inst->IsBlockStart() || inst->IsBlockEnd());
  const int output_index = input_index - GetBlockImportIndex(inst) + GetBlockExportIndex(inst);
  return !inst->Output(output_index)->IsRegister();
}

Instruction* GetNonBlockProducer(const Operand* operand) {
  while (operand->producer_ != nullptr) {
    Instruction* producer = operand->producer_;
    if (!IsBlockInstruction(producer)) return producer;
    operand = producer->Input(producer->GetOutputIndex(operand));
  }
  return nullptr;
}

Operand* FollowCopies(Operand* operand) {
  while (operand->producer_ != nullptr && IsCopyOpcode(operand->producer_->Opcode()) &&
         !operand->producer_->Inputs().empty()) {
    operand = operand->producer_->Input(0);
  }
  return operand;
}

Instruction* SkipMoves(Instruction* instruction) {
  while (IsCopyOpcode(instruction->Opcode()) && !instruction->Outputs().empty() &&
         instruction->Output(0)->consumers_.size() == 1) {
    instruction = instruction->Output(0)->consumers_.front();
  }
  return instruction;
}

bool IsSignedOperand(const Operand* operand) {
  if (Instruction* producer = GetNonBlockProducer(operand)) return producer->is_signed();
  while (operand->producer_ != nullptr) {
    Instruction* block = operand->producer_;
    operand = block->Input(block->GetOutputIndex(operand));
  }
  CHECK(!operand->consumers_.empty());
  return operand->consumers_.front()->is_signed();
}

bool ReachesOpcode(const Operand* operand, int opcode, int depth) {
  if (depth == 0) return false;
  for (const Instruction* consumer : operand->consumers_) {
    if (consumer->Opcode() == opcode) return true;
  }
  for (const Instruction* consumer : operand->consumers_) {
    for (const Operand* output : consumer->Outputs()) {
      if (output->IsData() && ReachesOpcode(output, opcode, depth - 1)) return true;
    }
  }
  return false;
}

bool HasShiftWritingConsumer(const Operand* operand) {
  for (const Instruction* consumer : operand->consumers_) {
    if (consumer->Meta() & META_SHIFT_OUTPUT) return true;
  }
  return false;
}

Operand* FindReachingDefinitionByMeta(const Program* program, int meta_mask, int64_t index,
                                      const Instruction* instruction) {
  if (instruction == nullptr || !program->Contains(instruction)) return nullptr;
  for (const Instruction* earlier = program->Previous(instruction); earlier != nullptr;
       earlier = program->Previous(earlier)) {
    for (Operand* output : earlier->Outputs()) {
      if ((output->Meta() & meta_mask) != meta_mask || output->Index() != index) continue;
      // Placeholders (constants) of block columns are never produced, so they define nothing.
      if (output->producer_ == nullptr) continue;
      if (IsSurroundingOrSameBlock(GetProducerBlock(output), instruction)) return output;
    }
  }
  return nullptr;
}

Operand* FindReachingDefinition(const Program* program, int64_t index, const Instruction* instruction) {
  return FindReachingDefinitionByMeta(program, OPERAND_SCALAR | OPERAND_POSITION, index, instruction);
}

Instruction* FindProducingSlotInstruction(const Operand* op) {
  const Instruction* vliw = op->producer_;
  CHECK(vliw != nullptr);
  CHECK_EQ(vliw->Opcode(), OPCODE_VLIW);
  for (Instruction* slot : vliw->Slots()) {
    if (slot->GetOutputIndex(op) >= 0) return slot;
  }
  return nullptr;
}

Instruction* FindBundledProducer(const Instruction* bundle, const Operand* op) {
  CHECK_EQ(bundle->Opcode(), OPCODE_BUNDLED);
  const int index = bundle->GetOutputIndex(op);
  const std::vector<Instruction*>& inner = bundle->Slots();
  if (index < 0 || static_cast<size_t>(index) >= inner.size()) return nullptr;
  return inner[index];
}

std::set<int64_t> FindPlaneIndicesByBufferName(const Program* program, const std::string& buffer_name, bool loads) {
  const int32_t trait = loads ? META_READS_MEMORY : META_WRITES_MEMORY;
  std::set<int64_t> planes;
  for (const Instruction* inst : program->instructions()) {
    if (!(inst->Meta() & trait) || inst->Inputs().empty()) continue;
    if (inst->Input(0)->ToString() != buffer_name) continue;
    planes.insert(inst->ReadConstantInput(GRID_Z_COORD));
  }
  return planes;
}

bool HasUnstalledInterlock(const Instruction* instruction) {
  if (!(instruction->Meta() & META_LINE_BUFFER) || instruction->Outputs().empty()) return false;
  const Operand* output = instruction->Output(0);
  if (output->RegisterType() != OPERAND_REGISTER_Interlock) return false;
  // An interlock that nothing waits for is unstalled too.
  if (output->consumers_.empty()) return true;
  return output->consumers_.front()->Opcode() != OPCODE_stall;
}

bool IsCopyInstruction(const Instruction* instruction) { return IsCopyOpcode(instruction->Opcode()); }

bool IsShiftInstruction(const Instruction* instruction) {
  const int32_t opcode = instruction->Opcode();
  return opcode == OPCODE_rdnx || opcode == OPCODE_rdny || opcode == OPCODE_rdnxyi;
}

bool IsYShiftInstruction(const Instruction* instruction) {
  if (instruction->Opcode() == OPCODE_rdny) return true;
  if (instruction->Opcode() != OPCODE_rdnxyi) return false;
  return (instruction->ReadConstantInput(1) & 0x100) != 0;
}

}  // namespace translation
