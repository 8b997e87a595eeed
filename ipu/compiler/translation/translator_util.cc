/*
 * Creates operands and instructions, edits the graph they form, answers questions about it,
 * verifies it and rewrites programs. The graph is linked both ways: an instruction lists its
 * inputs and outputs, and an operand names its producer and holds one consumer entry for each slot
 * that reads it, so edits here update both sides. Block starts and ends keep matching columns,
 * which is why their inputs go through rules of their own. New instructions are built unplaced and
 * enter a program together with their unplaced producers. Range replacements compare stored
 * position numbers, which must match the program order when they run.
 */
#include "ipu/compiler/translation/translator_util.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/compiler/representation/bundled_instruction.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/bounds_inference.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/translator.h"

namespace translation {
namespace {

// The next fresh index of each register type (1 to 16) and of each dependency kind (1 to 5), shared
// by the graphs compiled on several threads at once.
std::atomic<int64_t> register_counters[OPERAND_REGISTER_LAST] = {
    0,
    kFirstFreshRegisterIndex, kFirstFreshRegisterIndex, kFirstFreshRegisterIndex, kFirstFreshRegisterIndex,
    kFirstFreshRegisterIndex, kFirstFreshRegisterIndex, kFirstFreshRegisterIndex, kFirstFreshRegisterIndex,
    kFirstFreshRegisterIndex, kFirstFreshRegisterIndex, kFirstFreshRegisterIndex, kFirstFreshRegisterIndex,
    kFirstFreshRegisterIndex, kFirstFreshRegisterIndex, kFirstFreshRegisterIndex, kFirstFreshRegisterIndex,
};
// Each kind counts for itself from 0, and entry 0 belongs to no kind that CreateDependency
// accepts.
std::atomic<int64_t> dependency_counters[OPERAND_DEPENDENCY_Resource + 1] = {0, 0, 0, 0, 0, 0};

// These four opcodes count as plain copies for FollowCopies, SkipMoves and IsCopyInstruction.
// Adding one here changes all three.
bool IsCopyOpcode(int opcode) {
  return opcode == OPCODE_copy || opcode == OPCODE_mov || opcode == OPCODE_mmov || opcode == OPCODE_set;
}

// The modifier record with exactly the size flag of `width` (8, 16, 32 or 64 bits).
InstructionModifiers WithWidth(InstructionModifiers modifiers, int width) {
  // All four size flags are cleared before one is set, so a record that was 16 bits wide and
  // becomes 32 does not end up with both flags. Other flags are kept.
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
  // The slot count is read again on each round because an edit may shorten the list.
  for (size_t slot = 0; slot < instruction->Inputs().size();) {
    if (instruction->Inputs()[slot] != operand) {
      ++slot;
      continue;
    }
    any = true;
    const size_t inputs_before = instruction->Inputs().size();
    edit(static_cast<int>(slot));
    // After an erase the next input has moved into this slot, so the index stays. With inputs x,
    // a, b and slot 1 erased, b is now at slot 1 and would be skipped by an increment.
    if (instruction->Inputs().size() == inputs_before) ++slot;
  }
  return any;
}

// The program in whose registry an operand without producer is shared: that of its first consumer.
Program* ProgramOf(const Operand* operand) {
  // The producer's program wins. The result is null for an operand without producer and consumers,
  // and also when the instruction asked lies outside a program.
  if (operand->producer_ != nullptr) return operand->producer_->program_;
  if (!operand->consumers_.empty()) return operand->consumers_.front()->program_;
  return nullptr;
}

// Places `inst` and its unplaced producers before `position` (see InsertBefore).
void Place(Instruction* position, Instruction* inst, int32_t group_id) {
  // The recursion ends at a missing producer and at an instruction that already belongs to a
  // program, so placed producers stay where they are.
  if (inst == nullptr || inst->program_ != nullptr) return;
  // The instruction goes in first and its producers then go before it. If c reads b and b reads a,
  // placing c before p gives c p, then b c p, then a b c p, so each definition precedes its
  // reader.
  position->program_->InsertBefore(position, inst);
  // The new instruction joins the block of the position. If the position is itself a block start,
  // that is the block around it, not the one it opens.
  inst->block_head_ = position->block_head_;
  inst->set_group_id(group_id);
  for (size_t i = 0; i < inst->Inputs().size(); ++i) Place(inst, inst->Input(static_cast<int>(i))->producer_, group_id);
}

// Puts `operand` into input slot `index` with a consumer entry; the old input loses one entry when
// `drop_old_use` is set and is then offered for deletion.
// A fused instruction's members read copies of its inputs: the first member inputs 0 to 1 (0 to 2
// for a select), the second the bypass and the inputs after it. The member's copy of input `index`
// takes the new operand too, so that no member keeps an operand the edit may release.
void SetFusedMemberInput(Instruction* fused, int index, Operand* old_operand, Operand* operand) {
  const std::vector<Instruction*>& members = fused->Slots();
  if (members.size() != 2) return;
  std::vector<Operand*>& first = members[0]->input_operands_;
  // Inputs below this count belong to the first member under the same index; the rest are looked
  // up from the bypass on.
  const int first_count = members[0]->Opcode() == OPCODE_sel ? 3 : 2;
  if (index < first_count) {
    if (index < static_cast<int>(first.size()) && first[index] == old_operand) first[index] = operand;
    return;
  }
  std::vector<Operand*>& second = members[1]->input_operands_;
  if (second.empty()) return;
  const std::vector<Operand*>& inputs = fused->Inputs();
  // The bypass links the two numberings. With fused inputs a, b, bypass, c the second member reads
  // bypass, c; index 3 is one past the bypass and maps to its slot 1.
  const auto bypass = std::find(inputs.begin(), inputs.end(), second[0]);
  if (bypass == inputs.end()) return;
  const int position = index - static_cast<int>(bypass - inputs.begin());
  // Position 0 is the bypass itself and is not replaced here. The comparison with the old operand
  // leaves a member alone whose copy does not match the fused input.
  if (position > 0 && position < static_cast<int>(second.size()) && second[position] == old_operand) {
    second[position] = operand;
  }
}

void SetPlainInput(Instruction* instruction, int index, Operand* operand, bool drop_old_use) {
  Operand* old_operand = instruction->Input(index);
  instruction->input_operands_[index] = operand;
  if (instruction->Opcode() == OPCODE_FUSED) SetFusedMemberInput(instruction, index, old_operand, operand);
  // The new use is recorded before the old one is dropped. When both operands are the same object,
  // its list of uses therefore does not run empty in between.
  operand->consumers_.push_back(instruction);
  // Without this removal the old entry remains, and the caller has to clear it, as ReplaceOperand
  // and ReplaceOperandIf do.
  if (drop_old_use) old_operand->consumers_.RemoveFirst(instruction);
  old_operand->DeleteIfUnused(instruction->program_);
}

// Slot `index` of `block` reads a `set` copy of `operand`, made right before the block.
Operand* ImportCopy(Instruction* block, int index, Operand* operand, bool drop_old_use) {
  CHECK(block->program_ != nullptr) << "A block outside a program cannot import a copy: " << block;
  Operand* current = block->Input(index);
  // Converts an input index to its output index by the distance from the first import. With a
  // first import of 2 and a first export of 1, input 4 pairs with output 3.
  Operand* output = block->Output(index - GetBlockImportIndex(block) + GetBlockExportIndex(block));
  Instruction* copy = CreateInstruction(OPCODE_set, block);
  // The copy must have the register type of the slot. A slot that holds no register, such as a
  // constant, takes the type from its paired output.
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
  // The index -1 asks for a fresh register, so the copy is a value distinct from the operand and
  // the block can import both.
  copy->AddOutput(CreateRegisterOperand(register_type, -1));
  // The copy already reads the operand when the block's slot gives up its old input. ImportACopy
  // relies on this order, as there the operand and the old input are the same.
  SetPlainInput(block, index, copy->Output(0), drop_old_use);
  block->program_->InsertBefore(block, copy);
  return copy->Output(0);
}

// The block import rules of SetInput; true when they completed the edit. They are a block start's:
// a start imports each value once. A block end's inputs are the values its pairs hand on (a loop's
// next values), and two pairs may hand on one value, so an end's slots take plain edits.
bool SetBlockInput(Instruction* block, int index, Operand* operand, bool drop_old_use) {
  // False hands the edit back to SetInput, which then does it as a plain one.
  if (!block->IsBlockStart()) return false;
  Operand* current = block->Input(index);
  if (current == operand) return true;
  // A value that the start does not import yet can simply take the slot, because no duplicate
  // arises.
  if (!block->HasInput(operand)) return false;
  // The operand is imported at another slot already.
  const int paired_output = index - GetBlockImportIndex(block) + GetBlockExportIndex(block);
  Operand* output = block->Output(paired_output);
  // A pure import's pair at the end reads the outside value (this one, or the operand when an
  // earlier edit of the same replacement reached the end first) and hands nothing on; an end that
  // does not list the pair hands the value on unchanged.
  Instruction* block_end = GetBlockEnd(block);
  // The end has to list both halves of the pair before they are read, since the block may still be
  // under construction and the end shorter than the start.
  const bool end_lists_pair = block_end != nullptr && index < static_cast<int>(block_end->Inputs().size()) &&
                              paired_output < static_cast<int>(block_end->Outputs().size());
  const bool end_pair_is_pure =
      !end_lists_pair || ((block_end->Input(index) == current || block_end->Input(index) == operand) &&
                          IsBlockPlaceholder(block_end->Output(paired_output)));
  // Dropping the pair would lose the value it carries. If a loop start imports a and b with an
  // inner register for each, replacing a by b keeps both columns, and the first one reads a new
  // copy of b.
  if (output->IsRegister() || !end_pair_is_pure) {
    // The pair carries a value of its own (inside, or after the block), so this slot keeps its
    // pair and imports a copy of the operand, made right before the block.
    ImportCopy(block, index, operand, drop_old_use);
    return true;
  }
  // The pair is a pure import: it goes from the start and from the end, so that the two keep
  // their pairs in step.
  if (drop_old_use) current->consumers_.RemoveFirst(block);
  // The start now has one input and one output fewer, so all later columns move down by one.
  // ForEachSlotHolding notices this by the changed number of inputs.
  block->input_operands_.erase(block->input_operands_.begin() + index);
  if (output->producer_ == block) output->producer_ = nullptr;
  block->output_operands_.erase(block->output_operands_.begin() + paired_output);
  // The same column leaves the end, and its input loses one consumer entry for the slot that
  // disappears.
  if (end_lists_pair) {
    Operand* end_input = block_end->Input(index);
    Operand* after = block_end->Output(paired_output);
    end_input->consumers_.RemoveFirst(block_end);
    block_end->input_operands_.erase(block_end->input_operands_.begin() + index);
    if (after->producer_ == block_end) after->producer_ = nullptr;
    block_end->output_operands_.erase(block_end->output_operands_.begin() + paired_output);
  }
  return true;
}

}  // namespace

Operand* CreateRegisterOperand(int register_type, int64_t index) {
  // Refuses types outside the table before the counter array is indexed with them.
  if (register_type <= OPERAND_REGISTER_NONE || register_type >= OPERAND_REGISTER_LAST) {
    LOG(FATAL) << "Unreachable code ";
  }
  // The atomic increment gives each caller a different index, also across threads. An explicit
  // index is used as it is and does not move the counter.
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

// Each call makes a new object, so two constants with the same value are different operands.
// Compare them with AreOperandsEqual or AreValuesEqual, not by address.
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
  // The range check above protects this index into the counters. Numbers are distinct within a
  // kind only.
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

// Gives the register type that takes the value of a memory operand: Temp for Spill, ScalarTemp for
// ScalarSpill and Shift for Sheet. An operand that is not in memory is a fatal check.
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

// A memory operand maps to the register type it loads into; other registers keep their own type.
// Either way the index is fresh, so the result does not alias the operand.
Operand* CreateSimilarRegisterOperand(const Operand* operand) {
  if (operand->Meta() & OPERAND_SRAM) return CreateRegisterForMemoryOperand(operand);
  return CreateRegisterOperand(operand->RegisterType(), -1);
}

// The included list expands to one case for each opcode, so a new row there is enough to make its
// class available. An opcode without a row gives null, which callers with an arbitrary opcode have
// to check.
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

// The clone reads the same input operands as the source but writes fresh registers of the same
// types. Outputs that are not registers are left out, so the clone can have fewer outputs than the
// source, and output indices need not agree.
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

// Only the two atomic additions have a counterpart here. The result OPCODE_NONE tells the caller
// that there is none.
int AtomicToArithmeticOpcode(int opcode) {
  switch (opcode) {
    case OPCODE_aadd: return OPCODE_add;
    case OPCODE_aaddfp: return OPCODE_addfp;
    default: return OPCODE_NONE;
  }
}

void SetInput(Instruction* instruction, int index, Operand* operand, bool drop_old_use) {
  // Block instructions try the import rules first. When those return true the edit is complete,
  // and the slot may even be gone, so the index must not be reused without looking again.
  if (IsBlockInstruction(instruction) && SetBlockInput(instruction, index, operand, drop_old_use)) return;
  SetPlainInput(instruction, index, operand, drop_old_use);
}

void ReplaceInput(Instruction* instruction, int index, Operand* operand) { SetInput(instruction, index, operand, true); }

Operand* ImportACopy(Instruction* block_start, int index) {
  CHECK(block_start->IsBlockStart()) << block_start;
  // Passes the slot's own input as the value to copy, so the block reads the same value through a
  // register of its own.
  return ImportCopy(block_start, index, block_start->Input(index), true);
}

bool ReplaceInputOperand(Instruction* instruction, Operand* old_operand, Operand* new_operand) {
  // Nothing to edit when both are the same operand, but the result still tells whether the
  // instruction reads it.
  if (old_operand == new_operand) return instruction->HasInput(old_operand);
  return ForEachSlotHolding(instruction, old_operand,
                            [&](int slot) { SetInput(instruction, slot, new_operand, true); });
}

// Only unlinks the slot: the operand is not offered for deletion here, unlike in
// RemoveInputOperand, so the caller may go on using it. Later inputs move down by one.
void RemoveInput(Instruction* instruction, int index) {
  Operand* input = instruction->Input(index);
  // One entry a slot: another slot of the instruction holding the operand keeps its own.
  input->consumers_.RemoveFirst(instruction);
  instruction->input_operands_.erase(instruction->input_operands_.begin() + index);
}

// Removes the first slot that holds the operand and then offers the operand for deletion, so the
// caller must not rely on the pointer afterwards. An operand that is not an input is a fatal
// check.
void RemoveInputOperand(Instruction* instruction, Operand* operand) {
  const int index = GetInputIndex(instruction, operand);
  CHECK_GE(index, 0);
  operand->consumers_.RemoveFirst(instruction);
  instruction->input_operands_.erase(instruction->input_operands_.begin() + index);
  operand->DeleteIfUnused(instruction->program_);
}

// Returns the first matching slot or -1. An instruction that reads one operand twice is reported
// by its lower index.
int GetInputIndex(const Instruction* inst, const Operand* operand) {
  CHECK(inst != nullptr);
  const std::vector<Operand*>& inputs = inst->Inputs();
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i] == operand) return static_cast<int>(i);
  }
  return -1;
}

// Replaces one output without redirecting the readers of the old one. Constants serve as
// placeholders in block columns and get no producer, so one is set only for other operands.
void SetOutput(Instruction* instruction, int index, Operand* operand) {
  Operand* old_output = instruction->Output(index);
  if (old_output == operand) {
    if (!operand->IsConstant()) operand->producer_ = instruction;
    return;
  }
  instruction->output_operands_[index] = operand;
  if (!operand->IsConstant()) operand->producer_ = instruction;
  // The link is cleared only when it points here, because the old output may already have been
  // given to another producer.
  if (old_output->producer_ == instruction) old_output->producer_ = nullptr;
  old_output->DeleteIfUnused(instruction->program_);
}

// The displaced output inherits the operand's former producer link, but that producer's own output
// list is not changed here. The caller gets the displaced output back and has to put it in place.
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
  // Read before the links are rewritten, since the next lines overwrite the producer of from_b.
  // Unlike SwapOutput, this exchange updates the output lists of both instructions.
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
  // The operand is detached from its old producer before it is attached to the new one. The erase
  // moves later outputs of the source down by one.
  if (output->producer_ == from_inst) output->producer_ = nullptr;
  from_inst->output_operands_.erase(from_inst->output_operands_.begin() + i);
  if (j == -1) {
    to_inst->AddOutput(output);
    return;
  }
  Operand* old_output = to_inst->Output(j);
  // An output that is to be overwritten must have no readers, because they would be left with a
  // value nobody produces.
  CHECK(old_output->consumers_.empty());
  if (old_output->producer_ == to_inst) old_output->producer_ = nullptr;
  to_inst->output_operands_[j] = output;
  if (!output->IsConstant()) output->producer_ = to_inst;
  if (old_output != output) old_output->DeleteIfUnused(to_inst->program_);
}

// Unlinks the output without deleting it or touching its readers. Later outputs move down by one.
void RemoveOutput(Instruction* instruction, int index) {
  Operand* output = instruction->Output(index);
  if (output->producer_ == instruction) output->producer_ = nullptr;
  instruction->output_operands_.erase(instruction->output_operands_.begin() + index);
}

bool ReplaceOutputOperand(Instruction* instruction, Operand* old_output, Operand* new_output) {
  CHECK(!old_output->IsConstant());
  // With identical operands the result only says whether the instruction writes it.
  if (old_output == new_output) return instruction->GetOutputIndex(old_output) >= 0;
  bool changed = false;
  // Every matching slot is changed, so an instruction that lists the output twice does not keep
  // the old one in the second place.
  for (Operand*& slot : instruction->output_operands_) {
    if (slot != old_output) continue;
    slot = new_output;
    if (!new_output->IsConstant()) new_output->producer_ = instruction;
    changed = true;
  }
  if (changed) {
    // A fused instruction's members write copies of its outputs (as they read copies of its
    // inputs, see SetFusedMemberInput): the member's copy takes the new operand too, so that no
    // member keeps the operand this edit may release.
    if (instruction->Opcode() == OPCODE_FUSED) {
      for (Instruction* member : instruction->Slots()) {
        for (Operand*& output : member->output_operands_) {
          if (output == old_output) output = new_output;
        }
      }
    }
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
  // The consumers are copied because the edits below can change the list. An instruction that
  // reads the operand in two slots appears twice; the first visit replaces both and the second
  // finds nothing left.
  const std::vector<Instruction*> consumers(old_operand->consumers_.begin(), old_operand->consumers_.end());
  for (Instruction* consumer : consumers) {
    ForEachSlotHolding(consumer, old_operand, [&](int slot) { SetInput(consumer, slot, new_operand, false); });
  }
  // The edits above ran without dropping old uses, so all entries are cleared together here, and
  // only then is the operand offered for deletion.
  old_operand->consumers_.clear();
  old_operand->DeleteIfUnused(program);
}

void ReplaceOperandIf(Operand* old_operand, Operand* new_operand,
                      const std::function<bool(const Instruction*)>& predicate) {
  // Replacing an operand by itself would erase consumer entries that are still needed.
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
    // Each visit erases its own entry and continues with the one after it. A consumer with two
    // slots has both replaced on the first visit, and its second entry is erased on the next. The
    // old operand is not deleted here, even when no reader remains.
    it = consumers.Erase(it);
  }
}

void ReplaceOperandAfter(Operand* old_operand, Operand* new_operand, const Instruction* position) {
  // Strictly later readers change; the instruction at the position keeps the old operand. The
  // stored numbers must follow the current program order, see UpdateInstructionPositions.
  const int32_t after = position->position_;
  ReplaceOperandIf(old_operand, new_operand,
                   [after](const Instruction* consumer) { return consumer->position_ > after; });
}

void ReplaceOperandBefore(Operand* old_operand, Operand* new_operand, const Instruction* position) {
  // Strictly earlier readers change, and the instruction at the position keeps the old operand.
  const int32_t before = position->position_;
  ReplaceOperandIf(old_operand, new_operand,
                   [before](const Instruction* consumer) { return consumer->position_ < before; });
}

void ReplaceOperandBetween(Operand* old_operand, Operand* new_operand, const Instruction* first,
                           const Instruction* last) {
  const int32_t low = first->position_;
  const int32_t high = last->position_;
  ReplaceOperandIf(old_operand, new_operand, [low, high](const Instruction* consumer) {
    // The lower end is excluded and the upper end included. With positions 4 and 9, readers at 5
    // to 9 change and the one at 4 does not, so a block start can be passed as the lower end
    // without losing its own import.
    return consumer->position_ > low && consumer->position_ <= high;
  });
}

void MoveNonDataInputs(Instruction* src, Instruction* dst) {
  CHECK(src != nullptr);
  CHECK(dst != nullptr);
  // A block instruction would need a paired column for each added input, so nothing is moved to
  // one and the source keeps its dependencies.
  if (IsBlockInstruction(dst)) return;
  std::vector<Operand*> kept;
  for (Operand* input : src->Inputs()) {
    if (input->IsData()) {
      kept.push_back(input);
      continue;
    }
    input->consumers_.Remove(src);
    // A dependency that the destination already reads is not added a second time; the source gives
    // it up in both cases.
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
    // The link to the source is cut before the destination adopts the output. Readers keep the
    // same operand, so they now wait for the destination.
    output->producer_ = nullptr;
    dst->AddOutput(output);
  }
  src->output_operands_ = kept;
}

// Unlike MoveNonDataInputs, the source keeps its inputs. Null dependencies and inputs the
// destination already has are skipped.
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
    // The filter passes on only orderings that concern the destination. A memory access without
    // META_LINE_BUFFER takes local memory dependencies and drops global ones; a line buffer
    // access, input, output or stall does the reverse. Other kinds pass in both cases.
    if (memory_filter) {
      if (input->DependencyType() == OPERAND_DEPENDENCY_LocalMemory &&
          !(accesses_memory && !is_sheet_access && !is_io_or_stall)) {
        continue;
      }
      if (input->DependencyType() == OPERAND_DEPENDENCY_GlobalMemory && !(is_sheet_access || is_io_or_stall)) {
        continue;
      }
    }
    // A start needs a whole column, not just an input, so the import helper is used. A block end
    // is not a valid destination.
    if (dst->IsBlockStart()) {
      AddBlockImport(dst, input);
    } else {
      CHECK(!dst->IsBlockEnd());
      dst->AddInput(input);
    }
  }
}

void RemoveNonDataOutputs(Instruction* instruction) {
  // The index advances only past data outputs, because an erased output is followed by the next
  // one at the same index.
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

// Returns the number of instructions removed, this one included. In a chain a, b, c where each is
// read only by the next, removing c with dead producers gives 3, provided a and b count as dead.
int RemoveInstruction(Instruction* instruction, bool remove_dead_producers, bool ignore_non_data) {
  int count = 1;
  const std::vector<Operand*> inputs = instruction->Inputs();
  for (Operand* input : inputs) {
    // The use is dropped before the producer is examined, so this instruction no longer counts as
    // a reader when the producer is tested for being dead.
    input->consumers_.RemoveFirst(instruction);
    if (!remove_dead_producers) continue;
    Instruction* producer = input->producer_;
    // Producers that are not in a program are left alone, and so is an instruction that produces
    // its own input.
    if (producer == nullptr || producer == instruction || producer->program_ == nullptr) continue;
    if (!producer->IsDeadCode(ignore_non_data)) continue;
    MoveNonDataOutputs(producer, instruction);
    count += RemoveInstruction(producer, true, ignore_non_data);
  }
  for (Operand* output : instruction->Outputs()) {
    // Outputs may still have readers, so they are detached and not deleted.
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
  // Dependencies go to the new instruction even when move_outputs is false, unless it is a block
  // instruction. The outputs left on the old one are then detached.
  MoveNonDataInputs(old_inst, new_inst);
  MoveNonDataOutputs(old_inst, new_inst);
  for (Operand* input : old_inst->Inputs()) input->consumers_.Remove(old_inst);
  for (Operand* output : old_inst->Outputs()) {
    if (output->producer_ == old_inst) output->producer_ = nullptr;
  }
  Program* program = old_inst->program_;
  if (program != nullptr) {
    // An unplaced replacement takes over the program and block of the old instruction before the
    // exchange. One that is already placed keeps its own block.
    if (new_inst->program_ == nullptr) {
      new_inst->program_ = program;
      new_inst->block_head_ = old_inst->block_head_;
    }
    program->Replace(old_inst, new_inst);
  }
  // A pinned instruction is kept for the pass that pinned it, as RemoveInstruction keeps it.
  if (!old_inst->IsPinned()) delete old_inst;
}

// Places unplaced producers of the instruction as well, and all of them get the group of the
// position. An instruction that already belongs to a program is not moved.
Instruction* InsertBefore(Instruction* position, Instruction* instruction) {
  Place(position, instruction, position->group_id());
  return instruction;
}

// For an operand without producer nothing is placed and the result is null.
Instruction* InsertProducerBefore(Instruction* position, Operand* operand) {
  Place(position, operand->producer_, position->group_id());
  return operand->producer_;
}

void PropagateModifiers(const InstructionModifiers& modifiers, Instruction* instruction) {
  if (instruction == nullptr) return;
  // An instruction with modifiers of its own is kept, and the walk ends there, so its producers do
  // not change either.
  if (instruction->modifiers().bits() != 0) return;
  instruction->set_modifiers(modifiers);
  for (Operand* input : instruction->Inputs()) {
    Instruction* producer = input->producer_;
    // Only producers that are still unplaced are followed. Instructions in the program keep their
    // modifiers.
    if (producer != nullptr && producer->program_ == nullptr) PropagateModifiers(modifiers, producer);
  }
}

// Numbers the instructions from 0 in program order. The replacements before, after and between,
// and the threading of definitions through blocks, compare these numbers, so call this after
// changes to the order and before them.
void UpdateInstructionPositions(Program* program) {
  int32_t position = 0;
  for (Instruction* inst : program->instructions()) inst->position_ = position++;
}

Operand* InsertMove(Instruction* position, Operand* from, Operand* to, int opcode) {
  // The operands can overrule the requested opcode. Memory on either side needs mmov and is tested
  // first; otherwise a shift register as the destination needs copy.
  if ((from->Meta() & OPERAND_SRAM) || (to->Meta() & OPERAND_SRAM)) {
    opcode = OPCODE_mmov;
  } else if (to->Meta() & OPERAND_SHIFT) {
    opcode = OPCODE_copy;
  }
  Instruction* move = CreateInstruction(position, opcode);
  move->AddInput(from);
  move->AddOutput(to);
  // Width and sign come from the instruction that computed the value, found through block columns.
  // Without such an instruction the new move keeps the modifiers it was created with.
  if (Instruction* producer = GetNonBlockProducer(from)) move->set_modifiers(producer->modifiers());
  position->program_->InsertBefore(position, move);
  return to;
}

Operand* CopyToScalar(Instruction* position, Operand* operand) {
  // A null operand is passed through and no move is inserted.
  if (operand->ConstantType() == OPERAND_CONSTANT_Null) return operand;
  // A register is copied to a fresh one of its own type, and a value that is not a register goes
  // to a scalar temp. The requested set can still become mmov or copy in InsertMove.
  Operand* copy = operand->IsRegister() ? CreateRegisterOperand(operand->RegisterType(), -1)
                                        : CreateScalarTempOperand(-1);
  return InsertMove(position, operand, copy, OPCODE_set);
}

Operand* InsertScaleAndOffset(Instruction* position, Operand* operand, int64_t scale, int64_t offset, int width,
                              bool force) {
  // A null operand counts as 0, so only the offset remains whatever the scale is.
  if (operand->ConstantType() == OPERAND_CONSTANT_Null) {
    return CreateConstantOperand(OPERAND_CONSTANT_Constant, offset);
  }
  Program* program = position->program_;
  if (operand->IsConstant()) {
    // Constants are computed at once and no instruction is inserted. Scale 4, value -3 and offset
    // 2 give -10. The unsigned form makes an overflow wrap around where the signed one would be
    // undefined.
    const int64_t value = operand->Read(program->ConstantContext());
    // Two's complement arithmetic, as the instruction would compute it.
    const uint64_t result = static_cast<uint64_t>(scale) * static_cast<uint64_t>(value) + static_cast<uint64_t>(offset);
    return CreateConstantOperand(OPERAND_CONSTANT_Constant, static_cast<int64_t>(result));
  }
  // The identity returns the operand itself, so callers cannot count on a new register unless they
  // pass force, which makes a mov below.
  if (scale == 1 && offset == 0 && !force) return operand;

  // Scale 3 with offset 5 stays a mad, scale 3 with offset 0 becomes a mul, and scale 1 with
  // offset 5 an add. The constant inputs added further down follow the same tests, so their number
  // fits the opcode.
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

  // The result is computed in the width and sign of the operand's producer. A position must come
  // out signed, since it can be negative.
  if (operand->producer_ != nullptr) {
    address_inst->set_modifiers(operand->producer_->modifiers());
    if (operand->IsPosition()) CHECK(address_inst->is_signed());
  } else if (operand->IsPosition() || operand->IsSymbol()) {
    // Positions and symbols without a producer have nothing to inherit, so the sign is set here.
    address_inst->AddModifier(INSTRUCTION_MODIFIER_s);
    if (width != -1) address_inst->set_modifiers(WithWidth(address_inst->modifiers(), width));
  }

  if (operand->IsRegister()) {
    // A width given by the caller is used without looking at the bounds; otherwise the width grows
    // until the result fits.
    if (width != -1) {
      address_inst->set_modifiers(WithWidth(address_inst->modifiers(), width));
    } else {
      const Bounds value = program->bounds()[operand->id()];
      // Bounds 0 to 255 with scale 2 and offset -10 become -10 to 500. That does not fit signed 8
      // bits, so the width doubles to 16, where it does. Growth beyond 32 bits is a fatal check.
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

  // The order is operand, scale, offset, and a factor of 1 or an offset of 0 is left out, in step
  // with the opcode chosen above.
  if (scale != 1) address_inst->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, scale));
  if (offset != 0) address_inst->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, offset));

  // The bounds of the new result are recorded so that a later call that scales this result can
  // read them to choose its width.
  BoundsInference(program).InferOperandBounds(result);
  program->InsertBefore(position, address_inst);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Queries

bool AreOperandsEqual(Program* program, Operand* a, Operand* b) {
  if (a == b) return true;
  // Constants have to agree in type as well as in value, and symbols are compared by their text.
  // Registers are equal only when they are the same operand.
  if (a->IsConstant() && b->IsConstant() && a->ConstantType() == b->ConstantType()) {
    const ExecutionContext context = program->ConstantContext();
    if (a->Read(context) == b->Read(context)) return true;
  }
  return a->IsSymbol() && b->IsSymbol() && a->ToString() == b->ToString();
}

bool AreValuesEqual(Program* program, Operand* a, Operand* b) {
  // Compares numbers only, so constants of different types with the same value are equal. Operands
  // that are not constants give false, even when both are the same one.
  if (!a->IsConstant() || !b->IsConstant()) return false;
  const ExecutionContext context = program->ConstantContext();
  return a->Read(context) == b->Read(context);
}

int64_t ReadConstant(const Operand* op) {
  CHECK(op->IsConstant());
  // The program, and with it the evaluation context, is found through the first consumer, so the
  // constant must already be the input of some instruction.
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
  // The relation is strict: a block does not surround itself, and nothing surrounds the program
  // level.
  if (inner == outer || inner == nullptr) return false;
  for (const Instruction* block = inner->block_head_; block != nullptr; block = block->block_head_) {
    if (block == outer) return true;
  }
  // A null outer block stands for the program level, which surrounds every instruction given. The
  // walk above stops at null and so cannot find it.
  return outer == nullptr;
}

bool IsSurroundingOrSameBlock(const Instruction* outer, const Instruction* inner) {
  if (inner == outer) return true;
  return IsSurroundingBlock(outer, inner);
}

Instruction* GetProducerBlock(const Operand* op) {
  CHECK(op->producer_ != nullptr) << "No producer for " << op->ToString();
  Instruction* producer = op->producer_;
  // The outputs of a block start are visible inside the block it opens, so the start itself is the
  // block.
  if (producer->IsBlockStart()) return producer;
  // The outputs of a block end are values handed out, so they belong to the block around the pair.
  // For a loop at program level this is null.
  if (producer->IsBlockEnd()) return GetBlockStart(producer)->block_head_;
  return producer->block_head_;
}

bool HasPlaceholderExport(const Instruction* inst, int input_index) {
  CHECK(inst->IsBlockStart() || inst->IsBlockEnd());
  // The same shift between import and export numbering as in ImportCopy. An output that is not a
  // register is only a placeholder.
  const int output_index = input_index - GetBlockImportIndex(inst) + GetBlockExportIndex(inst);
  return !inst->Output(output_index)->IsRegister();
}

Instruction* GetNonBlockProducer(const Operand* operand) {
  while (operand->producer_ != nullptr) {
    Instruction* producer = operand->producer_;
    if (!IsBlockInstruction(producer)) return producer;
    // Output and input of a block instruction share a column, so the walk crosses it at the same
    // index. From a block end it leads to the value inside, and from a start to the value that
    // enters, not to one carried round a loop.
    operand = producer->Input(producer->GetOutputIndex(operand));
  }
  return nullptr;
}

Operand* FollowCopies(Operand* operand) {
  // Stops at the first producer that is not a copy and does not cross block columns. The result
  // may be in a different kind of register than the operand.
  while (operand->producer_ != nullptr && IsCopyOpcode(operand->producer_->Opcode()) &&
         !operand->producer_->Inputs().empty()) {
    operand = operand->producer_->Input(0);
  }
  return operand;
}

Instruction* SkipMoves(Instruction* instruction) {
  // Goes forward only while the copied value has a single reader. With several readers there is no
  // one instruction to continue to, so the copy itself is returned.
  while (IsCopyOpcode(instruction->Opcode()) && !instruction->Outputs().empty() &&
         instruction->Output(0)->consumers_.size() == 1) {
    instruction = instruction->Output(0)->consumers_.front();
  }
  return instruction;
}

bool IsSignedOperand(const Operand* operand) {
  if (Instruction* producer = GetNonBlockProducer(operand)) return producer->is_signed();
  // No computing instruction stands behind the value, so the walk through the columns is repeated
  // to reach the outermost operand. Its first reader then decides the sign, and it must have a
  // reader.
  while (operand->producer_ != nullptr) {
    Instruction* block = operand->producer_;
    operand = block->Input(block->GetOutputIndex(operand));
  }
  CHECK(!operand->consumers_.empty());
  return operand->consumers_.front()->is_signed();
}

bool ReachesOpcode(const Operand* operand, int opcode, int depth) {
  // The depth counts readers along the path and bounds the recursion. Depth 1 looks at direct
  // readers only, and depth 0 finds nothing.
  if (depth == 0) return false;
  for (const Instruction* consumer : operand->consumers_) {
    // All direct readers are tested before one is followed further, so a near match ends the
    // search without deeper recursion.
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
  // Walks backwards from the instruction, which is not examined itself, so the nearest earlier
  // match is returned.
  for (const Instruction* earlier = program->Previous(instruction); earlier != nullptr;
       earlier = program->Previous(earlier)) {
    for (Operand* output : earlier->Outputs()) {
      // All bits of the mask must be present in the operand, not just one of them.
      if ((output->Meta() & meta_mask) != meta_mask || output->Index() != index) continue;
      // Placeholders (constants) of block columns are never produced, so they define nothing.
      if (output->producer_ == nullptr) continue;
      // A definition inside a block that does not enclose the instruction is not visible there, so
      // the search goes on to earlier ones.
      if (IsSurroundingOrSameBlock(GetProducerBlock(output), instruction)) return output;
    }
  }
  return nullptr;
}

Operand* FindReachingDefinition(const Program* program, int64_t index, const Instruction* instruction) {
  // Scalar positions are the operands that carry both of these bits.
  return FindReachingDefinitionByMeta(program, OPERAND_SCALAR | OPERAND_POSITION, index, instruction);
}

Instruction* FindProducingSlotInstruction(const Operand* op) {
  const Instruction* vliw = op->producer_;
  CHECK(vliw != nullptr);
  CHECK_EQ(vliw->Opcode(), OPCODE_VLIW);
  // The wide instruction lists the outputs of its slots as its own, so the slot is found by asking
  // each one for the operand. The result is null when none lists it.
  for (Instruction* slot : vliw->Slots()) {
    if (slot->GetOutputIndex(op) >= 0) return slot;
  }
  return nullptr;
}

Instruction* FindBundledProducer(const Instruction* bundle, const Operand* op) {
  CHECK_EQ(bundle->Opcode(), OPCODE_BUNDLED);
  // Output i of a bundle comes from its member i, so the output index selects the member directly.
  // An unknown operand gives -1 and therefore null.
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
    // Buffers are matched by the printed form of input 0. The plane must be a constant input, and
    // several accesses to one plane give one entry.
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
  // Only the first reader of the interlock is examined.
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
  // For rdnxyi the direction is encoded in constant input 1: bit 8 set gives true. The value 0x100
  // qualifies and 0x0ff does not.
  return (instruction->ReadConstantInput(1) & 0x100) != 0;
}

}  // namespace translation

// ---------------------------------------------------------------------------------------------
// The program verifier

namespace translation {
namespace {

// The name of a block operand in the column listing: its label (placeholders), else its text.
std::string ColumnName(const Instruction* inst, bool input, size_t index) {
  const std::vector<Operand*>& operands = input ? inst->Inputs() : inst->Outputs();
  // The listing runs to the longer of the two columns, so the shorter one has to answer for
  // indices it does not have.
  if (index >= operands.size()) return "<missing>";
  const Operand* operand = operands[index];
  return operand->label().empty() ? operand->ToString() : operand->label();
}

// Values cross block boundaries only through imports: checks one input of `inst`, whose
// enclosing block on the verifier's stack is `block_head`.
void VerifyImport(const Instruction* inst, const Instruction* block_head, Operand* direct_input) {
  Operand* operand = direct_input;
  while (operand->producer_ != nullptr) {
    // The walk stops as soon as the value lives in the reader's block or in one around it. Until
    // then each step goes from a reload back to the value that was spilled.
    const Instruction* producer_block = GetProducerBlock(operand);
    if (producer_block == block_head || IsSurroundingBlock(producer_block, block_head)) break;
    // Only a reloaded spill may come from a block that does not enclose the reader.
    Operand* next = GetSpillReloadSource(operand);
    CHECK(next) << "direct_input: " << direct_input << "\ninst: " << inst << "\ninput: " << operand
                << "\nproducer: " << operand->producer_ << "\n";
    operand = next;
  }
  Operand* input = operand;
  // Values without producer, such as constants and symbols, and positions may be read in a block
  // without being imported.
  if (input->producer_ == nullptr || input->IsPosition()) return;
  const Instruction* producer_block = GetProducerBlock(input);
  // Every block between the reader and the producer has to list the value. For a value made at
  // program level and read two loops deep, both loop starts are checked.
  for (const Instruction* block = inst->block_head_; block != nullptr && block != producer_block;
       block = block->block_head_) {
    if (block == input->producer_) continue;
    CHECK(block->HasInput(input)) << "Instruction: " << inst << "\nMissing import " << input << " in " << block
                                  << "\n";
  }
}

void VerifyBlockStart(const Instruction* inst) {
  // Start and end must agree in their number of data inputs and outputs, as the columns are
  // matched by index further down.
  CHECK_EQ(inst->GetNumDataOutputs(), inst->GetNumDataInputs()) << inst;
  const Instruction* block_end = GetBlockEnd(inst);
  CHECK(block_end != nullptr);
  CHECK(block_end->IsBlockEnd());
  CHECK_EQ(block_end->GetNumDataOutputs(), block_end->GetNumDataInputs());
  CHECK_EQ(block_end->GetNumDataInputs(), inst->GetNumDataInputs());
  const size_t import_index = static_cast<size_t>(GetBlockImportIndex(inst));
  // The counts compared above cover data only, so the full lists can still differ. The columns
  // that disagree are then logged by name to help find the cause.
  if (inst->Inputs().size() != inst->Outputs().size()) {
    const size_t count = std::max(inst->Inputs().size(), inst->Outputs().size());
    for (size_t j = import_index; j < count; ++j) {
      const std::string import = ColumnName(inst, true, j);
      const std::string export_name = ColumnName(inst, false, j);
      if (import != export_name) LOG(ERROR) << j << ":" << import << ":" << export_name;
    }
  }
  for (int i = static_cast<int>(import_index); i < static_cast<int>(inst->Inputs().size()); ++i) {
    if (!IsBlockPlaceholder(inst->Output(i))) {
      // Types are compared along each column: entering with inside, and at the end inside with
      // handed out. Placeholders hold no value and are exempt, but the inputs of start and end
      // must agree for every import.
      CHECK_EQ(inst->Input(i)->RegisterType(), inst->Output(i)->RegisterType());
      CHECK_EQ(block_end->Input(i)->RegisterType(), block_end->Output(i)->RegisterType())
          << "Index " << i << " " << block_end->Input(i) << " " << block_end;
    }
    CHECK_EQ(inst->Input(i)->RegisterType(), block_end->Input(i)->RegisterType());
  }
  std::set<const Operand*> inputs_;
  for (const Operand* import : inst->Inputs()) {
    if (!import->IsRegister()) continue;
    // Open: a loop into which one value enters as several carried values stops here.
    CHECK(inputs_.count(import) == 0);
    inputs_.insert(import);
  }
}

}  // namespace

// Recognises a value stored to memory by one mmov and loaded back by another, and returns what was
// stored. A shape that differs in any step gives null, and so does a stored value that is itself
// in memory.
Operand* GetSpillReloadSource(const Operand* operand) {
  const Instruction* reload = operand->producer_;
  if (reload == nullptr || reload->Opcode() != OPCODE_mmov || reload->Inputs().empty()) return nullptr;
  const Operand* slot = reload->Input(0);
  if ((slot->Meta() & OPERAND_SRAM) == 0) return nullptr;
  const Instruction* spill = slot->producer_;
  if (spill == nullptr || spill->Opcode() != OPCODE_mmov || spill->Inputs().empty()) return nullptr;
  Operand* source = spill->Input(0);
  return (source->Meta() & OPERAND_SRAM) == 0 ? source : nullptr;
}

void VerifyProgram(const Program* program, bool allow_halo_compute) {
  // Programs in their final form are not checked at all.
  if (program->IsOptionSet("__option_final_pisa")) return;
  // Imports are checked only for programs of this type whose lifetimes are already split; before
  // that, values may be read across blocks directly.
  const bool check_imports = program->has_split_lifetimes() && program->Type() == PROGRAM_VISA;
  // The enclosing block of the instruction being checked; the program level first.
  std::vector<const Instruction*> block_heads = {nullptr};
  for (Instruction* inst : program->instructions()) {
    if (inst->program_ != program) {
      LOG(FATAL) << "Check failed: inst->get_program() == program " << "Wrong program in " << inst;
    }
    CHECK_GE(inst->id(), 0);
    CHECK(!inst->IsPinned());
    // The stored iterator must lead back to the instruction, since insertion and removal depend on
    // it.
    if (inst != *inst->program_iterator_) LOG(FATAL) << "Check failed: inst == *inst->program_iterator() ";
    for (Operand* input : inst->Inputs()) {
      CHECK(input != nullptr) << "NULL input in " << inst;
      CHECK(!input->consumers_.empty());
      // Links are checked from both ends: an input has to list this instruction among its
      // consumers, and an output has to name it as its producer.
      CHECK(input->consumers_.count(inst) > 0) << "Missing consumer for input " << input << " in " << inst;
      CHECK_GE(input->id(), 0) << "Invalid id. Deleted operand?";
      // A bypass exists only inside a composite instruction, so it may be read by those three
      // opcodes alone and needs no producer.
      if (input->RegisterType() == OPERAND_REGISTER_Bypass) {
        CHECK(inst->Opcode() == OPCODE_BUNDLED || inst->Opcode() == OPCODE_FUSED || inst->Opcode() == OPCODE_VLIW);
      } else {
        CHECK(!input->IsRegister() || input->producer_ != nullptr)
            << "\ninput register '" << input << "' has no producer\n" << inst;
      }
    }
    for (Operand* output : inst->Outputs()) {
      CHECK(output != nullptr) << "NULL output in " << inst;
      CHECK_GE(output->id(), 0) << "Invalid id. Deleted operand?";
      // Constants fill empty block columns and positions are given by the hardware, so neither
      // must have a producer.
      if (output->IsConstant() || output->IsPosition()) continue;
      CHECK(output->producer_ != nullptr) << "NULL producer in output " << output << " of " << inst;
      CHECK(output->producer_ == inst) << "Incorrect producer " << output->producer_ << " for " << "output " << output
                                       << " of " << inst;
      for (const Instruction* consumer : output->consumers_) {
        if (consumer->program_ == nullptr) {
          LOG(FATAL) << "Check failed: consumer->get_program() != nullptr " << "Instruction " << consumer
                     << " is not part of the " << "program, but is a consumer of " << inst;
        }
      }
    }
    if (check_imports) {
      const Instruction* block_head = block_heads.back();
      for (Operand* input : inst->Inputs()) {
        if (input->producer_ != nullptr) VerifyImport(inst, block_head, input);
      }
      // Compared before the stack changes, so a block start belongs to the block around it while a
      // block end belongs to the start it closes.
      CHECK(inst->block_head() == block_head) << inst;
      if (inst->IsBlockStart()) block_heads.push_back(inst);
      if (inst->IsBlockEnd() && block_heads.size() > 1) block_heads.pop_back();
    }
    if (inst->IsBlockStart()) VerifyBlockStart(inst);
    if (!allow_halo_compute && (inst->Meta() & META_BUNDLE) != 0 && (inst->Meta() & META_SHIFT_OUTPUT) == 0 &&
        !inst->Inputs().empty()) {
      bool has_halo = true;
      // The flag survives only if every data operand is of the shift class. One data operand in an
      // ordinary register is enough to make the instruction acceptable.
      for (const Operand* input : inst->Inputs()) has_halo &= !input->IsData() || input->IsShiftClass();
      for (const Operand* output : inst->Outputs()) has_halo &= !output->IsData() || output->IsShiftClass();
      CHECK(!has_halo) << "Attempt to compute on halo " << inst;
    }
    if (HasDynamicBufferId(inst)) {
      const std::vector<InputOutputBuffer*> buffers = GetAccessedBufferRecords(inst);
      const InputOutputBuffer* first_buffer = buffers.front();
      // The buffer is chosen at run time, so all candidates must be configured like the first for
      // one instruction to serve them.
      for (const InputOutputBuffer* buffer : buffers) CHECK(buffer->HasSameConfigurations(*first_buffer));
    }
  }
}

}  // namespace translation

// ---------------------------------------------------------------------------------------------
// Dependencies and block construction

namespace translation {
namespace {

Operand* LabelledNullDependency(const std::string& label) {
  // The placeholder has number 0 and does not draw from the counters. Its label, not its number,
  // ties it to the dependency of its column.
  Operand* placeholder = new NullDependency(0);
  placeholder->set_label(label);
  return placeholder;
}

Operand* NewNull() { return CreateConstantOperand(OPERAND_CONSTANT_Null, 0); }

// The enclosing block starts of `inst`, innermost first; a block start counts as inside itself.
std::vector<Instruction*> EnclosingBlocks(Instruction* inst) {
  std::vector<Instruction*> chain;
  for (Instruction* block = inst->IsBlockStart() ? inst : inst->block_head(); block != nullptr;
       block = block->block_head()) {
    chain.push_back(block);
  }
  return chain;
}

}  // namespace

Operand* InsertDependency(int kind, Instruction* producer, Instruction* consumer) {
  if (producer == nullptr || consumer == nullptr) return nullptr;
  // Lifts the producer out until its level contains the consumer. With the producer in one loop
  // and the consumer in another at program level, the producer becomes the first loop's start.
  while (producer->block_head() != consumer->block_head() &&
         !IsSurroundingBlock(producer->block_head(), consumer->block_head())) {
    producer = producer->block_head();
  }
  // The consumer is then lifted to the same level, in the example to the second loop's start. If
  // both ends lead to the same block, no dependency is made and the result is null.
  const Instruction* level = producer->block_head();
  while (consumer->block_head() != level) consumer = consumer->block_head();
  return InsertDependencyAtSameLevel(kind, producer, consumer);
}

Operand* InsertGenericDependency(Instruction* producer, Instruction* consumer) {
  return InsertDependency(OPERAND_DEPENDENCY_Generic, producer, consumer);
}

// Open: assumes both ends at one level; an end inside an inner block is not lifted out.
Operand* InsertDependencyAtSameLevel(int kind, Instruction* producer, Instruction* consumer) {
  CHECK(producer);
  CHECK(consumer);
  if (producer == consumer) return nullptr;
  // Waiting for a block means waiting for its end, so the dependency leaves there.
  if (producer->IsBlockStart()) producer = GetBlockEnd(producer);
  Operand* dependency = nullptr;
  // An output of the same kind is shared among consumers, so a second call for the same producer
  // adds only an input.
  for (Operand* output : producer->Outputs()) {
    if (output->Type() == OPERAND_TYPE_DEPENDENCY && output->DependencyType() == kind) {
      dependency = output;
      break;
    }
  }
  if (dependency == nullptr) {
    dependency = CreateDependency(kind);
    producer->AddOutput(dependency);
    if (producer->IsBlockEnd()) {
      // The export needs its import, and the block start a pair of its own.
      const std::string label = dependency->ToString();
      producer->AddInput(LabelledNullDependency(label));
      Instruction* block_start = GetBlockStart(producer);
      block_start->AddInput(LabelledNullDependency(label));
      block_start->AddOutput(LabelledNullDependency(label));
    }
  }
  // A repeated call for the same pair adds nothing and returns the existing dependency.
  if (!consumer->HasInput(dependency)) {
    consumer->AddInput(dependency);
    if (consumer->IsBlockStart()) {
      const std::string label = dependency->ToString();
      consumer->AddOutput(LabelledNullDependency(label));
      Instruction* block_end = GetBlockEnd(consumer);
      // The end gets a column too, even though nothing leaves the block through it, so that start
      // and end keep equal lengths.
      block_end->AddInput(LabelledNullDependency(label));
      block_end->AddOutput(LabelledNullDependency(label));
    }
  }
  return dependency;
}

void InsertDependencyThroughBlocks(int kind, Instruction* producer, Instruction* consumer) {
  if (producer->block_head() != consumer->block_head()) {
    // The value must be visible where it is read: the producer's block has to be the consumer's
    // own or one around it.
    CHECK(IsSurroundingOrSameBlock(producer->block_head(), consumer->block_head()));
  }
  Operand* dependency = InsertDependencyAtSameLevel(kind, producer, consumer);
  if (dependency == nullptr) return;
  // Each block between the two levels gets the dependency as an import, from the consumer's block
  // outwards, and the producer's own block is left out.
  for (Instruction* block = consumer->block_head(); block != nullptr && block != producer->block_head();
       block = block->block_head()) {
    AddBlockImport(block, dependency);
  }
}

void InsertResourceDependency(Instruction* producer, Instruction* consumer) {
  while (true) {
    // Lifting can make the two ends meet or run out of blocks; then there is nothing left to
    // order.
    if (producer == consumer || producer == nullptr || consumer == nullptr) return;
    Instruction* producer_block =
        producer->IsBlockEnd() ? GetBlockStart(producer)->block_head() : producer->block_head();
    Instruction* consumer_block = consumer->block_head();
    if (producer_block == consumer_block) break;
    if (IsSurroundingBlock(consumer_block, producer_block)) {
      producer = GetBlockEnd(producer_block);
    } else if (IsSurroundingBlock(producer_block, consumer_block)) {
      // The consumer is inside, so its block start waits in its place and the whole block comes
      // after the producer.
      consumer = consumer_block;
    } else {
      // Neither block contains the other, so both ends move out by one level and the comparison
      // starts again.
      producer = GetBlockEnd(producer_block);
      consumer = consumer_block;
    }
  }
  CHECK(!consumer->IsBlockEnd()) << "Values cannot be produced in a loop and used after.";
  if (producer->IsBlockStart()) CHECK(false) << "Unimplemented case for adding dependency between instructions.";
  Operand* dependency = nullptr;
  if (producer->IsBlockEnd()) {
    // Around the block: the producer of the block start's input 1 (when there is one) feeds a
    // memdep before the block, whose order enters the block and reaches a memdep at its top; that
    // one's order travels to the block end and leaves it for the consumer.
    Instruction* block_start = GetBlockStart(producer);
    Program* program = block_start->program();
    Instruction* source = block_start->Input(1)->producer();
    Instruction* before = CreateInstruction(OPCODE_memdep, source != nullptr ? source : block_start);
    Instruction* top = CreateInstruction(OPCODE_memdep, producer);
    program->InsertBefore(block_start, before);
    program->InsertAfter(block_start, top);
    // The first memdep stays outside the block and the second belongs to it, although both stand
    // next to the block start.
    before->set_block_head(block_start->block_head());
    top->set_block_head(block_start);
    // Without a producer of input 1 there is nothing to order the first memdep after: the
    // chain starts at it.
    if (source != nullptr) {
      dependency = CreateDependency(OPERAND_DEPENDENCY_Resource);
      source->AddOutput(dependency);
      before->AddInput(dependency);
    }
    Operand* entering = CreateDependency(OPERAND_DEPENDENCY_Resource);
    before->AddOutput(entering);
    Operand* inside = CreateDependency(OPERAND_DEPENDENCY_Resource);
    // Joins the order outside with the one inside through a full column of the start. The matching
    // column of the end is added below, and the finished chain is source, memdep, start, memdep,
    // end, consumer.
    AddBlockOperandPair(block_start, entering, inside);
    top->AddInput(inside);
    Operand* carried = CreateDependency(OPERAND_DEPENDENCY_Resource);
    top->AddOutput(carried);
    dependency = CreateDependency(OPERAND_DEPENDENCY_Resource);
    AddBlockOperandPair(producer, carried, dependency);
  } else {
    dependency = CreateDependency(OPERAND_DEPENDENCY_Resource);
    producer->AddOutput(dependency);
  }
  if (consumer->IsBlockStart()) {
    // A start takes the dependency as a full column, so its end stays in step.
    AddBlockImport(consumer, dependency);
  } else {
    consumer->AddInput(dependency);
  }
  if (IsDebugOutputOn()) {
    printf("Added resource dependency from %s to %s\n", producer->ToString().c_str(), consumer->ToString().c_str());
  }
}

void ConnectBlockHandle(Instruction* block_start, Instruction* block_end) {
  Instruction* producer = block_start;
  Instruction* consumer = block_end;
  CHECK(producer != nullptr && consumer != nullptr && producer != consumer);
  Operand* handle = CreateHandleOperand(-1);
  handle->producer_ = producer;
  // The handle goes to the front, so every existing column of both instructions moves up by one.
  // Indices taken before this call are no longer valid after it.
  producer->output_operands_.insert(producer->output_operands_.begin(), handle);
  handle->consumers_.push_back(consumer);
  consumer->input_operands_.insert(consumer->input_operands_.begin(), handle);
  // The end gets a null output to match its handle, and the start gets a null input below. Column
  // 0 then reads null to handle at the start and handle to null at the end.
  consumer->output_operands_.insert(consumer->output_operands_.begin(), NewNull());
  Operand* null_input = NewNull();
  null_input->consumers_.push_back(producer);
  producer->input_operands_.insert(producer->input_operands_.begin(), null_input);
}

void AttachEndloop(Instruction* loop, Instruction* endloop) {
  // Read before the handle is inserted, so output 0 is still the loop variable and inputs 1 and 2
  // are the loop's other operands.
  Operand* variable = loop->Output(0);
  Operand* final_value = nullptr;
  if (variable->IsPosition()) {
    final_value = variable->CloneInto(loop->program());
  } else {
    // A second operand for the same register: type and index are taken over, so inside and after
    // the loop the same register is meant, while each operand has a single producer.
    final_value = CreateRegisterOperand(variable->RegisterType(), variable->Index());
  }
  endloop->AddOutput(final_value);
  // Readers after the loop switch to the final value. This compares positions, so the endloop must
  // be in the program and numbered. It runs before the endloop gets the variable as its own input.
  ReplaceOperandAfter(variable, final_value, endloop);
  endloop->AddInput(variable)->AddInput(loop->Input(1))->AddInput(loop->Input(2));
  loop->AddOutput(NewNull())->AddOutput(NewNull());
  endloop->AddOutput(NewNull())->AddOutput(NewNull());
  // Comes last because it shifts the columns. The result is the handle, the variable and the two
  // remaining operands, in the same order on both instructions.
  ConnectBlockHandle(loop, endloop);
}

void AttachEndif(Instruction* if_instruction, Instruction* endif) {
  // The condition is input 0 only until the handle is put in front. Afterwards it is input 1,
  // where FindIfByCondition looks for it.
  endif->AddInput(if_instruction->Input(0));
  if_instruction->AddOutput(NewNull());
  endif->AddOutput(NewNull());
  ConnectBlockHandle(if_instruction, endif);
}

Instruction* InsertIf(Instruction* position, Operand* condition) {
  Program* program = position->program();
  CHECK(program != nullptr);
  Instruction* if_instruction = CreateInstruction(OPCODE_if, position);
  Instruction* endif = CreateInstruction(OPCODE_endif, position);
  Operand* handle = CreateHandleOperand(-1);
  // The handle column is added before the condition, which gives the same layout as AttachEndif
  // without inserting at the front.
  AddBlockOperandPair(if_instruction, NewNull(), handle);
  AddBlockOperandPair(endif, handle, NewNull());
  AddBlockOperandPair(if_instruction, condition, NewNull());
  AddBlockOperandPair(endif, condition, NewNull());
  program->InsertBefore(position, if_instruction);
  // Both go before the position, in this order, so the new block is empty and the position comes
  // after it. The caller fills the block.
  program->InsertBefore(position, endif);
  if_instruction->set_block_head(position->block_head());
  endif->set_block_head(if_instruction);
  return if_instruction;
}

Instruction* FindIfByCondition(const Program* program, const std::string& name) {
  for (Instruction* inst : program->instructions()) {
    // The size test guards the read of input 1. The condition is compared by its printed form, and
    // the first match in program order wins.
    if (inst->Opcode() == OPCODE_if && inst->Inputs().size() > 1 && inst->Input(1)->ToString() == name) return inst;
  }
  return nullptr;
}

Instruction* FindOrInsertIf(Program* program, Instruction* position, const std::string& name) {
  Instruction* found = FindIfByCondition(program, name);
  // An existing block is returned wherever it stands; the position matters only when a new one has
  // to be made.
  if (found != nullptr) return found;
  return InsertIf(position, new SymbolOperand(name));
}

Operand* ImportIntoBlock(Instruction* block, Operand* operand) {
  CHECK(block != nullptr);
  CHECK(block->IsBlockStart());
  Instruction* block_end = GetBlockEnd(block);
  Program* program = block->program();
  Operand* inside = nullptr;
  const int index = GetInputIndex(block, operand);
  if (index >= 0) {
    Operand* output = block->Output(index);
    // The value already has an inner register in this block, so that one is reused and no column
    // is added.
    if (!IsBlockPlaceholder(output)) {
      // Columns before the first import are not imports, so their operand is used inside the block
      // as it is.
      inside = output;
    } else if (index < GetBlockImportIndex(block)) {
      inside = operand;
    } else {
      // The column exists but only as a placeholder. It is turned into a carried value by giving
      // both the start and the end a real output.
      inside = operand->CloneInto(program);
      SetOutput(block, index, inside);
      SetOutput(block_end, index, inside->CloneInto(program));
    }
  } else {
    inside = operand->CloneInto(program);
    block->AddInput(operand)->AddOutput(inside);
    // The end hands the inner value on by default. A definition inside the block can later replace
    // this input, as ThreadDefinitionsThroughBlocks does.
    block_end->AddInput(inside)->AddOutput(inside->CloneInto(program));
  }
  // Readers inside the block switch to the inner value. The start is excluded by the open lower
  // end of the range, and the end is left out by stopping at the instruction before it.
  ReplaceOperandBetween(operand, inside, block, program->Previous(block_end));
  return inside;
}

void ThreadDefinitionsThroughBlocks(const std::vector<Operand*>& definitions) {
  struct Event {
    Instruction* inst;
    Operand* operand;
    bool is_definition;
  };
  // Definitions and reads of one variable become a single list in program order, which is then
  // walked once while the current value is carried along.
  std::vector<Event> events;
  for (Operand* definition : definitions) {
    events.push_back({definition->producer(), definition, true});
    for (Instruction* consumer : definition->consumers()) events.push_back({consumer, definition, false});
  }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    if (a.inst->position() != b.inst->position()) return a.inst->position() < b.inst->position();
    // At the same instruction the read sorts before the definition, so an instruction that updates
    // the variable reads the previous value.
    return !a.is_definition && b.is_definition;
  });
  if (events.empty()) return;
  // The walk starts from the earliest event, which serves as the first definition and is not
  // processed itself.
  Event current = events.front();
  Operand* value = current.operand;
  // The blocks around the place where the current value lives: those of the current definition
  // until the value has been handed out of them.
  std::vector<Instruction*> value_blocks = EnclosingBlocks(current.inst);
  // Block start -> the slot at which it reads the variable.
  std::map<Instruction*, int> import_slots;
  const auto IsNull = [](const Operand* operand) { return IsBlockPlaceholder(operand); };
  for (size_t e = 1; e < events.size(); ++e) {
    const Event& event = events[e];
    // Skips an event equal to the current one, so the definition just taken is not handled a
    // second time.
    if (event.inst == current.inst && event.operand == current.operand && event.is_definition == current.is_definition) {
      continue;
    }
    std::vector<Instruction*> definition_chain = value_blocks;
    std::vector<Instruction*> event_chain = EnclosingBlocks(event.inst);
    std::vector<Instruction*> common;
    // Both chains list the innermost block first, so shared blocks are at the back. What remains
    // in the first chain has to be left and what remains in the second has to be entered. From
    // loops A and B to A and C, A is common, B is left and C entered.
    while (!definition_chain.empty() && !event_chain.empty() && definition_chain.back() == event_chain.back()) {
      common.insert(common.begin(), definition_chain.back());
      definition_chain.pop_back();
      event_chain.pop_back();
    }
    for (Instruction* block : definition_chain) {
      auto slot = import_slots.find(block);
      CHECK(slot != import_slots.end()) << "The variable never entered " << block;
      Instruction* block_end = GetBlockEnd(block);
      // Leaving a block goes through the column by which the variable entered. The end now hands
      // on the current value, and the walk continues with the end's output.
      SetInput(block_end, slot->second, value, true);
      Operand* out = block_end->Output(slot->second);
      CHECK(!IsNull(out));
      value = out;
    }
    // Blocks are entered from the outermost inwards, because an inner block imports the value as
    // the outer one provides it.
    for (auto it = event_chain.rbegin(); it != event_chain.rend(); ++it) {
      Instruction* block = *it;
      Operand* outside = value;
      if (event.is_definition) {
        // A definition in the block means a changed value has to leave it later, so the column
        // gets real outputs. A mere read needs only the import.
        value = ImportIntoBlock(block, value);
      } else {
        AddBlockImport(block, value);
      }
      // Looked up by the value before the import, since the start reads that one. This is the slot
      // the block's end uses when the value leaves.
      import_slots[block] = GetInputIndex(block, outside);
    }
    if (event.is_definition) {
      current = event;
      value = event.operand;
      value_blocks = EnclosingBlocks(event.inst);
      continue;
    }
    // Handed out of the definition's blocks, the value now lives at the common level.
    value_blocks = common;
    for (size_t slot = 0; slot < event.inst->Inputs().size(); ++slot) {
      // All slots that read this definition are changed, as the instruction may use it more than
      // once.
      if (event.inst->Input(static_cast<int>(slot)) == event.operand) {
        SetInput(event.inst, static_cast<int>(slot), value, true);
      }
    }
  }
}

}  // namespace translation

// ---------------------------------------------------------------------------------------------
// Program rewrites

namespace translation {

Instruction* CreateInstructionWithInputs(int opcode, const InstructionModifiers& modifiers,
                                         const std::vector<Operand*>& inputs) {
  Instruction* inst = CreateInstruction(opcode);
  CHECK(inst != nullptr) << "No instruction for opcode " << opcode;
  inst->set_modifiers(modifiers);
  // One input that is not scalar makes the result a vector value. Without inputs the result is
  // scalar.
  bool scalar = true;
  for (Operand* input : inputs) {
    inst->AddInput(input);
    scalar = scalar && input->IsScalar();
  }
  const bool predicate = (OpcodeMeta(opcode) & META_PREDICATE_OUTPUT) != 0;
  // The opcode decides between a predicate and a temp, so the caller gets an unplaced instruction
  // with exactly one fresh output at index 0.
  inst->AddOutput(predicate ? CreatePredicateOrScalarPredicate(scalar) : CreateTempOrScalarTemp(scalar));
  return inst;
}

void RemoveTerminate(Program* program) {
  CHECK(!program->instructions().empty());
  Instruction* terminate = program->instructions().back();
  // Stops when the program does not end in terminate. The producers of its inputs stay in the
  // program.
  CHECK_EQ(terminate->Opcode(), OPCODE_terminate);
  RemoveInstruction(terminate, false);
}

void ReplacePositionOperands(Program* program, bool initialise) {
  // A stack with the current definitions of positions 0 and 1, one entry for each open block and
  // the program level at the bottom.
  std::vector<std::vector<Operand*>> definitions(1, std::vector<Operand*>(2, nullptr));
  // The index (0 or 1) of a scalar position operand, or -1.
  const auto position_index = [](const Operand* op) -> int {
    if (!op->IsPosition() || !op->IsScalar()) return -1;
    return op->Index() == 0 || op->Index() == 1 ? static_cast<int>(op->Index()) : -1;
  };
  if (initialise && !program->instructions().empty()) {
    Instruction* first = program->instructions().front();
    for (int index = 0; index < 2; ++index) {
      // Both positions start as 0, so reads before the first definition find a value. Without
      // initialise such a read is a fatal check below.
      Instruction* mov = CreateInstruction(OPCODE_mov);
      mov->set_modifiers(SignedB16Modifiers());
      mov->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, 0));
      mov->AddOutput(CreateScalarTempOperand(-1));
      InsertBefore(first, mov);
      definitions.back()[index] = mov->Output(0);
    }
  }
  for (auto it = program->instructions().begin(); it != program->instructions().end();) {
    // The iterator moves on before the instruction is edited, so changes around it do not disturb
    // the walk.
    Instruction* inst = *it++;
    for (size_t slot = 0; slot < inst->Inputs().size(); ++slot) {
      const int index = position_index(inst->Inputs()[slot]);
      if (index >= 0) {
        Operand* new_input = definitions.back()[index];
        CHECK(new_input != nullptr) << "No definition of scalar position " << index << " for " << inst->ToString();
        Instruction* producer_block = GetProducerBlock(new_input);
        if (producer_block != inst->block_head()) {
          CHECK(IsSurroundingOrSameBlock(GetProducerBlock(new_input), inst->block_head()));
          // A definition from further out has to be imported by each block on the way to the
          // reader. The check above makes sure the walk meets the defining block.
          for (Instruction* block = inst->block_head(); block != producer_block; block = block->block_head()) {
            AddBlockImport(block, new_input);
          }
        }
        SetInput(inst, static_cast<int>(slot), new_input, true);
      }
    }
    // A new block starts with the definitions around it. This comes after the inputs were replaced
    // and before the outputs, because a start reads outside its block and writes inside it.
    if (inst->IsBlockStart()) definitions.push_back(definitions.back());
    // The end's inputs were replaced with the inner definitions, and the pop before its outputs
    // makes them define the outer level. What was defined only inside the block is forgotten.
    if (inst->IsBlockEnd() && definitions.size() > 1) definitions.pop_back();
    for (size_t slot = 0; slot < inst->Outputs().size(); ++slot) {
      const int index = position_index(inst->Outputs()[slot]);
      if (index >= 0) {
        // Readers are not redirected here. They still name the position, and the walk gives each
        // one the definition current at its place.
        Operand* fresh = CreateScalarTempOperand(-1);
        SetOutput(inst, static_cast<int>(slot), fresh);
        definitions.back()[index] = fresh;
      }
    }
  }
}

void AddShiftedBlockConstantBuffers(Program* program) {
  const std::string suffix = representation::kShiftedBlockConstantsSuffix;
  std::vector<InputOutputBuffer> copies;
  for (const InputOutputBuffer& buffer : program->io_buffers()) {
    // Every record is checked, the local copies too: a second run stops here.
    CHECK(!base::ends_with(buffer.name_, representation::kShiftedBlockConstantsSuffix));
    if (buffer.type_ != IO_BLOCK_CONSTANTS) continue;
    InputOutputBuffer copy = buffer;
    copy.type_ = IO_LOCAL;
    copy.name_ = buffer.name_ + suffix;
    copies.push_back(copy);
  }
  // Added after the loop, because growing the program's buffer list while it is being read would
  // disturb the iteration.
  for (const InputOutputBuffer& copy : copies) program->AddIOBuffer(copy);
}

Operand* ScalarPredicateToPredicate(Instruction* position, Operand* scalar_predicate) {
  CHECK(scalar_predicate->IsPredicate());
  CHECK(scalar_predicate->IsScalar());
  // A constant only changes its type, so no instruction is needed.
  if (scalar_predicate->IsConstant()) {
    return CreateConstantOperand(OPERAND_CONSTANT_PredicateConstant,
                                 scalar_predicate->Read(position->program()->ConstantContext()));
  }
  // Goes through a number: the select turns the predicate into 1 or 0, and the comparison with 0
  // turns that back into a predicate that is not scalar.
  Instruction* sel = CreateInstructionWithInputs(
      OPCODE_sel, DefaultModifiers(),
      {scalar_predicate, CreateConstantOperand(OPERAND_CONSTANT_Constant, 1),
       CreateConstantOperand(OPERAND_CONSTANT_Constant, 0)});
  Instruction* sne = CreateInstructionWithInputs(
      OPCODE_sne, DefaultModifiers(), {sel->Output(0), CreateConstantOperand(OPERAND_CONSTANT_Constant, 0)});
  Operand* predicate = CreatePredicateOperand(-1);
  // All inputs of the comparison are scalar or constant and may have produced a scalar predicate,
  // so the output is replaced by the vector kind that is wanted.
  SetOutput(sne, 0, predicate);
  sne->set_group_id(position->group_id());
  sel->set_group_id(position->group_id());
  // The select has no place yet and is inserted before the comparison as its producer.
  InsertBefore(position, sne);
  return predicate;
}

void CollectDependencyProducers(Instruction* instruction, std::vector<Instruction*>* producers, bool detach) {
  for (size_t slot = 0; slot < instruction->Inputs().size();) {
    Operand* input = instruction->Inputs()[slot];
    if (input->IsData()) {
      ++slot;
      continue;
    }
    Instruction* producer = input->producer();
    if (producer != nullptr) {
      // A memdep only passes an order on, so the search continues at its own inputs. These are not
      // detached even when the caller asks for it, because the memdep may serve other readers. A
      // producer reached by two paths is listed twice.
      if (producer->Opcode() == OPCODE_memdep) {
        CollectDependencyProducers(producer, producers, false);
      } else {
        producers->push_back(producer);
      }
    }
    if (detach) {
      // Removes all entries of this instruction at once. If another slot holds the same
      // dependency, its turn finds none left and only the slot is erased.
      while (input->mutable_consumers().RemoveFirst(instruction)) {
      }
      // The index stays where it is, since the next input has moved into this slot. Dependencies
      // without a producer are detached too, although they add nothing to the list.
      instruction->input_operands_.erase(instruction->input_operands_.begin() + static_cast<long>(slot));
    } else {
      ++slot;
    }
  }
}

}  // namespace translation
