/*
 * Splits each 32-bit integer buffer access into two 16-bit accesses, the low half at twice the old
 * address and the high half one element later. Translate walks the program once and picks a
 * rewrite by opcode. Loads and stores are finished on the spot, with a pack after the two loads or
 * an unpack before the two stores. Sheet and ldvec accesses record their half registers in
 * split_outputs_, and the stall that follows looks them up, so an access must come before its
 * stall in the list. Replaced operands stay held until the walk ends, because they are the keys of
 * that map.
 */
#include "ipu/compiler/machine_specific/emulate_32bit_io.h"

#include <vector>

#include "base/logging.h"
#include "ipu/compiler/machine_specific/lowering_util.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// A flag input of a sheet access that is off.
Operand* FlagFalse() { return CreateConstantOperand(OPERAND_CONSTANT_ScalarPredicateConstant, 0); }

// A new register of the operand's kind.
Operand* NewLike(const Operand* x) { return CreateRegisterOperand(x->RegisterType(), -1); }

// Either the instruction's own modifier or its opcode's meta flag is enough. Translate leaves such
// accesses at 32 bits.
bool IsFloatingPoint(const Instruction* inst) {
  return inst->modifiers().floating_point_ || (inst->Meta() & META_FLOATING_POINT) != 0;
}

// The first copy of a sheet access does not raise the access's flags (inputs 5, 6 and 7): whatever
// they trigger happens once, with the second access.
bool IsFlagInput(int index) { return index >= 5 && index <= 7; }

// The access's dependency inputs reach both copies: copied to the first, moved to the second.
void GiveDependencyInputs(Instruction* inst, Instruction* copy, int j) {
  // Callers run j = 0 first: the move for j = 1 takes the inputs away from the instruction,
  // leaving nothing to copy afterwards.
  if (j == 0) {
    CopyNonDataInputs(inst, copy, false);
  } else {
    MoveNonDataInputs(inst, copy);
  }
}

// `count` packs with the instruction's modifiers that take over its data outputs in order.
std::vector<Instruction*> PackOutputs(Instruction* inst, int count) {
  // Index 0 is right on each turn because the move takes that output away and the next one slides
  // into its place. The packs are still outside the program and have no inputs; the caller adds
  // the halves, low before high, and inserts the packs after the copies.
  std::vector<Instruction*> packs;
  for (int m = 0; m < count; ++m) {
    Instruction* pack = CreateInstruction(inst, OPCODE_pack);
    pack->set_modifiers(inst->modifiers());
    MoveOutput(inst, 0, pack, -1);
    packs.push_back(pack);
  }
  return packs;
}

std::vector<Operand*> DataOutputs(const Instruction* inst) {
  std::vector<Operand*> outputs;
  for (Operand* output : inst->Outputs()) {
    if (output->IsData()) outputs.push_back(output);
  }
  return outputs;
}

}  // namespace

Emulate32bitIO::Emulate32bitIO(Program* program) : BaseTranslation(program) {}

Emulate32bitIO::~Emulate32bitIO() = default;

// The copy starts without operands and outside the program. Modifiers such as raw are not carried
// over here, so a caller that needs one sets it again, as EmulateStore does.
Instruction* Emulate32bitIO::MakeCopy(Instruction* inst) const {
  Instruction* copy = CreateInstruction(inst, inst->Opcode());
  InstructionModifiers m = copy->modifiers();
  m.UpdateWithDefaultWidth();
  m.SetWidth(16);
  copy->set_modifiers(m);
  if (copy->modifiers().width() != 16) LOG(FATAL) << "Check failed: this->width() == width ";
  return copy;
}

// Builds copy j with the address doubled and offset: address 5 with offset 1 becomes 11. Inputs
// keep their positions, which the instruction's meaning depends on, so a flag that is switched off
// is replaced by a false constant and not dropped.
Instruction* Emulate32bitIO::MakeSheetCopy(Instruction* inst, int j, int address_index, int64_t offset) const {
  Instruction* copy = MakeCopy(inst);
  for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
    Operand* input = inst->Input(i);
    if (i == address_index) {
      copy->AddInput(InsertScaleAndOffset(inst, input, 2, offset, 16, false));
    } else if (j == 0 && IsFlagInput(i)) {
      copy->AddInput(FlagFalse());
    } else {
      copy->AddInput(input);
    }
  }
  return copy;
}

// Input 0 must be the constant index of the buffer. Counting the buffer in 16-bit elements is what
// makes doubled addresses correct: old element 5 now occupies elements 10 and 11. Repeating this
// for another access to the same buffer changes nothing.
void Emulate32bitIO::NarrowBuffer(Instruction* inst) {
  program_->GetIOBuffer(inst->ReadConstantInput(0)).element_width_ = 16;
}

// Moves the access's dependency outputs to one memdep, so that whoever waited for the single
// access now waits for both copies. Returns null if there are none. The caller connects the copies
// with OrderBefore and inserts the memdep after them.
Instruction* Emulate32bitIO::CollectDependencies(Instruction* inst) {
  bool has_dependency = false;
  for (const Operand* output : inst->Outputs()) has_dependency = has_dependency || !output->IsData();
  if (!has_dependency) return nullptr;
  Instruction* memdep = CreateInstruction(inst, OPCODE_memdep);
  MoveNonDataOutputs(inst, memdep);
  return memdep;
}

// Makes the memdep wait for this instruction through a fresh dependency of the same type as the
// memdep's first output. That output exists, since CollectDependencies creates a memdep just when
// it has something to move.
void Emulate32bitIO::OrderBefore(Instruction* access, Instruction* memdep) {
  if (memdep == nullptr) return;
  Operand* dependency = CreateDependency(memdep->Output(0)->DependencyType());
  access->AddOutput(dependency);
  memdep->AddInput(dependency);
}

void Emulate32bitIO::RecordHalf(Operand* value, int half, Operand* replacement) {
  // Kept until the end of the run: the value loses its producer now and its consumer when the
  // stall that waits for it is rewritten.
  Hold(value);
  // Half 0 is the low half and half 1 the high one, the order in which pack reads them.
  split_outputs_[value][half] = replacement;
}

// The set ensures one hold per operand even if it is met several times, which matches the single
// Unhold at the end.
void Emulate32bitIO::Hold(Operand* op) {
  if (op != nullptr && held_.insert(op).second) op->Hold();
}

// Call this last in a rewrite: until then the old instruction marks where the new ones are
// inserted and supplies their operands. Its operands are held first so that the removal does not
// free values that a later stall still looks up.
void Emulate32bitIO::RemoveAccess(Instruction* inst) {
  for (Operand* op : inst->Inputs()) Hold(op);
  for (Operand* op : inst->Outputs()) Hold(op);
  RemoveInstruction(inst, false);
}

// The map goes first because its keys may be freed below. The holds are then dropped before the
// operands that the program no longer lists are released.
void Emulate32bitIO::ReleaseHeldOperands() {
  split_outputs_.clear();
  for (Operand* op : held_) op->Unhold();
  ReleaseUnlistedOperands(held_, program_);
  held_.clear();
}

// Stops the compiler if a stall names a value that no earlier ldsheet, ldvec or stsheet has split.
Operand* Emulate32bitIO::SplitHalf(Operand* value, int half) const {
  auto found = split_outputs_.find(value);
  CHECK(found != split_outputs_.end()) << "No split access for " << value->ToString();
  return found->second[half];
}

void Emulate32bitIO::Translate() {
  program_->SetIntegerProperty(representation::kOptionEmulate32BitIo, 1);
  const Instruction::InstructionList& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    // Step on before rewriting, since the rewrite removes this instruction from the list. The
    // replacements go in before it and are therefore not visited again.
    ++it;
    if (inst->modifiers().width() != 32 || IsFloatingPoint(inst)) continue;
    switch (inst->Opcode()) {
      case OPCODE_load:
      case OPCODE_ldc:
      case OPCODE_lut:
        EmulateLoad(inst, 1);
        break;
      case OPCODE_input:
        EmulateLoad(inst, 9);
        break;
      case OPCODE_store:
        EmulateStore(inst, 1, 2);
        break;
      case OPCODE_output:
        EmulateStore(inst, 9, 10);
        break;
      case OPCODE_ldvec:
        EmulateLdvec(inst);
        break;
      case OPCODE_ldsheet:
        EmulateLdsheet(inst);
        break;
      case OPCODE_stsheet:
        EmulateStsheet(inst);
        break;
      case OPCODE_stall:
        if (inst->Inputs().size() >= 2) {
          // A scalar second input selects the layout that EmulateLdvec produces, where consecutive
          // values are shared out between the copies. Otherwise each copy waits for one half of
          // every value, as after ldsheet and stsheet.
          if (inst->Input(1)->IsScalar()) {
            EmulateScalarStall(inst);
          } else {
            EmulateVectorStall(inst);
          }
        }
        break;
      default:
        break;
    }
  }
  ReleaseHeldOperands();
}

void Emulate32bitIO::EmulateLoad(Instruction* inst, int address_index) {
  NarrowBuffer(inst);
  // The pack takes over the old result and the dependency outputs. As it reads both halves,
  // anything that waits on it waits for both loads, so no memdep is needed.
  Instruction* pack = CreateInstruction(inst, OPCODE_pack);
  pack->set_modifiers(inst->modifiers());
  MoveOutput(inst, 0, pack, -1);
  MoveNonDataOutputs(inst, pack);
  for (int j = 0; j < 2; ++j) {
    Instruction* copy = MakeCopy(inst);
    for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
      Operand* input = inst->Input(i);
      if (!input->IsData()) continue;
      // Address 7 gives 14 for the low half (j = 0) and 15 for the high half (j = 1).
      copy->AddInput(i == address_index ? InsertScaleAndOffset(inst, input, 2, j, 16, false) : input);
    }
    GiveDependencyInputs(inst, copy, j);
    Operand* half = NewLike(pack->Output(0));
    copy->AddOutput(half);
    pack->AddInput(half);
    program_->InsertBefore(inst, copy);
  }
  program_->InsertBefore(inst, pack);
  RemoveAccess(inst);
}

void Emulate32bitIO::EmulateStore(Instruction* inst, int address_index, int value_index) {
  NarrowBuffer(inst);
  const bool raw = inst->modifiers().Has(INSTRUCTION_MODIFIER_raw);
  Operand* value = inst->Input(value_index);
  Instruction* unpack = CreateInstruction(inst, OPCODE_unpack);
  InstructionModifiers m = unpack->modifiers();
  m.UpdateWithDefaultWidth();
  // If the stored value is just 16 bits wide, signedness decides whether its high half is filled
  // with the sign or with zero.
  if (inst->is_signed()) m.Set(INSTRUCTION_MODIFIER_s);
  m.Update();
  unpack->set_modifiers(m);
  unpack->AddInput(value);
  Operand* halves[2];
  for (Operand*& half : halves) {
    // A constant has no register kind to imitate, so its halves go to fresh temporaries.
    half = value->IsConstant() ? CreateTempOperand(-1) : NewLike(value);
    unpack->AddOutput(half);
  }
  program_->InsertBefore(inst, unpack);
  // A store has no result to pack, so a memdep has to gather the two copies for later dependents.
  Instruction* memdep = CollectDependencies(inst);
  for (int j = 0; j < 2; ++j) {
    Instruction* copy = MakeCopy(inst);
    if (raw) {
      InstructionModifiers with_raw = copy->modifiers();
      with_raw.Set(INSTRUCTION_MODIFIER_raw);
      with_raw.Update();
      copy->set_modifiers(with_raw);
    }
    for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
      Operand* input = inst->Input(i);
      if (!input->IsData()) continue;
      if (i == address_index) {
        copy->AddInput(InsertScaleAndOffset(inst, input, 2, j, 16, false));
      } else if (i == value_index) {
        copy->AddInput(halves[j]);
      } else {
        copy->AddInput(input);
      }
    }
    OrderBefore(copy, memdep);
    GiveDependencyInputs(inst, copy, j);
    program_->InsertBefore(inst, copy);
  }
  if (memdep != nullptr) program_->InsertBefore(inst, memdep);
  RemoveAccess(inst);
}

void Emulate32bitIO::EmulateLdsheet(Instruction* inst) {
  NarrowBuffer(inst);
  Instruction* memdep = CollectDependencies(inst);
  for (int j = 0; j < 2; ++j) {
    Instruction* copy = MakeSheetCopy(inst, j, 3, j);
    // With the dependencies moved away, just data outputs remain here. They are not packed yet,
    // because the values are ready only once the stall has waited for them; EmulateVectorStall
    // does the packing.
    for (Operand* output : inst->Outputs()) {
      Operand* half = NewLike(output);
      copy->AddOutput(half);
      RecordHalf(output, j, half);
    }
    OrderBefore(copy, memdep);
    program_->InsertBefore(inst, copy);
  }
  if (memdep != nullptr) program_->InsertBefore(inst, memdep);
  RemoveAccess(inst);
}

void Emulate32bitIO::EmulateLdvec(Instruction* inst) {
  NarrowBuffer(inst);
  Instruction* memdep = CollectDependencies(inst);
  const std::vector<Operand*> outputs = DataOutputs(inst);
  const int d = static_cast<int>(outputs.size());
  Instruction* copies[2];
  for (int j = 0; j < 2; ++j) {
    // The second copy starts where the first one's elements end. With d = 5 there are four values
    // after output 0, or eight halves: copy 0 reads from 2a, copy 1 from 2a + 4.
    copies[j] = MakeSheetCopy(inst, j, 1, j * (d - 1));
  }
  if (d > 0) {
    // Output 0 is not split like the values: each copy produces its own, and the stall hands half
    // j back to copy j.
    for (int j = 0; j < 2; ++j) {
      Operand* half = NewLike(outputs[0]);
      copies[j]->AddOutput(half);
      RecordHalf(outputs[0], j, half);
    }
  }
  for (int i = 1; i < d; ++i) {
    // Both halves of a value come from the same copy, since they are adjacent in the buffer. With
    // d = 5, values 1 and 2 go to copy 0 and values 3 and 4 to copy 1. EmulateScalarStall must
    // divide its inputs in the same way.
    Instruction* copy = copies[d < 2 ? 0 : (i - 1) / (d / 2)];
    for (int j = 0; j < 2; ++j) {
      Operand* half = NewLike(outputs[i]);
      copy->AddOutput(half);
      RecordHalf(outputs[i], j, half);
    }
  }
  for (Instruction* copy : copies) {
    OrderBefore(copy, memdep);
    program_->InsertBefore(inst, copy);
  }
  if (memdep != nullptr) program_->InsertBefore(inst, memdep);
  RemoveAccess(inst);
}

void Emulate32bitIO::EmulateStsheet(Instruction* inst) {
  NarrowBuffer(inst);
  const int data_inputs = inst->GetNumDataInputs();
  std::map<int, Instruction*> unpacks;
  // Inputs from 14 on are the values to store, and each gets an unpack of its own.
  for (int i = 14; i < data_inputs; ++i) {
    Instruction* unpack = CreateInstruction(inst, OPCODE_unpack);
    InstructionModifiers m = unpack->modifiers();
    m.UpdateWithDefaultWidth();
    unpack->set_modifiers(m);
    unpack->AddInput(inst->Input(i));
    CopyNonDataInputs(inst, unpack, false);
    unpacks[i] = unpack;
  }
  Instruction* memdep = CollectDependencies(inst);
  Instruction* copies[2];
  for (int j = 0; j < 2; ++j) {
    Instruction* copy = MakeCopy(inst);
    for (int i = 0; i < data_inputs; ++i) {
      Operand* input = inst->Input(i);
      if (i == 3) {
        copy->AddInput(InsertScaleAndOffset(inst, input, 2, j, 16, false));
      } else if (i >= 14) {
        Operand* half = NewLike(input);
        // The copies are built low half first, so each unpack gets its outputs in the order low,
        // high. The unpacks are complete only after both turns, and are inserted ahead of the
        // copies that read them.
        unpacks[i]->AddOutput(half);
        RecordHalf(input, j, half);
        copy->AddInput(half);
      } else if (j == 0 && IsFlagInput(i)) {
        copy->AddInput(FlagFalse());
      } else {
        copy->AddInput(input);
      }
    }
    Operand* done = NewLike(inst->Output(0));
    copy->AddOutput(done);
    // The stall that waits for this store looks up the halves of its first output as well as those
    // of the stored values.
    RecordHalf(inst->Output(0), j, done);
    OrderBefore(copy, memdep);
    copies[j] = copy;
  }
  for (const auto& entry : unpacks) program_->InsertBefore(inst, entry.second);
  for (Instruction* copy : copies) program_->InsertBefore(inst, copy);
  if (memdep != nullptr) program_->InsertBefore(inst, memdep);
  RemoveAccess(inst);
}

void Emulate32bitIO::EmulateVectorStall(Instruction* inst) {
  const int d = inst->GetNumDataOutputs();
  Instruction* memdep = CollectDependencies(inst);
  const std::vector<Instruction*> packs = PackOutputs(inst, d);
  for (int j = 0; j < 2; ++j) {
    Instruction* copy = MakeCopy(inst);
    // Copy j takes half j of each data input, while dependency inputs go to both copies unchanged.
    for (Operand* input : inst->Inputs()) copy->AddInput(input->IsData() ? SplitHalf(input, j) : input);
    for (Instruction* pack : packs) {
      Operand* half = NewLike(pack->Output(0));
      copy->AddOutput(half);
      pack->AddInput(half);
    }
    // Without results there are no packs to carry the ordering, so the memdep waits for the stalls
    // themselves. Otherwise it waits for the packs, which already depend on both.
    if (d == 0) OrderBefore(copy, memdep);
    program_->InsertBefore(inst, copy);
  }
  for (Instruction* pack : packs) {
    OrderBefore(pack, memdep);
    program_->InsertBefore(inst, pack);
  }
  if (memdep != nullptr) program_->InsertBefore(inst, memdep);
  RemoveAccess(inst);
}

void Emulate32bitIO::EmulateScalarStall(Instruction* inst) {
  Instruction* memdep = CollectDependencies(inst);
  const int num_data = inst->GetNumDataOutputs();
  CHECK(num_data > 0) << "stvec is not currently supported";
  const int d = num_data;
  const std::vector<Instruction*> packs = PackOutputs(inst, d);
  Instruction* copies[2] = {MakeCopy(inst), MakeCopy(inst)};
  for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
    Operand* input = inst->Input(i);
    if (!input->IsData()) {
      for (Instruction* copy : copies) copy->AddInput(input);
    } else if (i == 0) {
      for (int j = 0; j < 2; ++j) copies[j]->AddInput(SplitHalf(input, j));
    } else {
      // Mirrors the split in EmulateLdvec: with d = 4 results, inputs 1 and 2 go to copy 0 and
      // inputs 3 and 4 to copy 1, each as low then high.
      Instruction* copy = copies[d / 2 == 0 ? 0 : (i - 1) / (d / 2)];
      copy->AddInput(SplitHalf(input, 0));
      copy->AddInput(SplitHalf(input, 1));
    }
  }
  // Counts halves, not values. With d = 4, h runs from 0 to 7: copy 0 yields halves 0 to 3 for
  // packs 0 and 1, and copy 1 yields halves 4 to 7 for packs 2 and 3.
  for (int h = 0; h < 2 * d; ++h) {
    Instruction* pack = packs[h / 2];
    Operand* half = NewLike(pack->Output(0));
    copies[h / d]->AddOutput(half);
    pack->AddInput(half);
  }
  for (Instruction* copy : copies) program_->InsertBefore(inst, copy);
  for (Instruction* pack : packs) {
    OrderBefore(pack, memdep);
    program_->InsertBefore(inst, pack);
  }
  if (memdep != nullptr) program_->InsertBefore(inst, memdep);
  RemoveAccess(inst);
}

}  // namespace translation
