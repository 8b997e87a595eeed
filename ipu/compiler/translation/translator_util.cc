#include "ipu/compiler/translation/translator_util.h"

#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/block_util.h"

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

int GetInputIndex(const Instruction* inst, const Operand* operand) {
  CHECK(inst != nullptr);
  const std::vector<Operand*>& inputs = inst->Inputs();
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i] == operand) return static_cast<int>(i);
  }
  return -1;
}

void ReplaceOperand(Operand* old_operand, Operand* new_operand) {
  if (old_operand == new_operand) return;
  // A shared operand without producer (a program constant) leaves the registry of the program
  // that uses it.
  Program* program = nullptr;
  if (old_operand->producer_ != nullptr) {
    program = old_operand->producer_->program_;
  } else if (!old_operand->consumers_.empty()) {
    program = old_operand->consumers_.front()->program_;
  }
  const std::vector<Instruction*> consumers(old_operand->consumers_.begin(), old_operand->consumers_.end());
  for (Instruction* consumer : consumers) {
    for (size_t slot = 0; slot < consumer->Inputs().size();) {
      if (consumer->Inputs()[slot] != old_operand) {
        ++slot;
        continue;
      }
      const size_t inputs_before = consumer->Inputs().size();
      SetInput(consumer, static_cast<int>(slot), new_operand, false);
      if (consumer->Inputs().size() == inputs_before) ++slot;
    }
  }
  old_operand->consumers_.clear();
  old_operand->DeleteIfUnused(program);
}

Operand* FollowCopies(Operand* operand) {
  while (operand->producer_ != nullptr && IsCopyOpcode(operand->producer_->Opcode()) &&
         !operand->producer_->Inputs().empty()) {
    operand = operand->producer_->Input(0);
  }
  return operand;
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

}  // namespace translation
