/*
 * Answers what kind of I/O access an instruction is and which buffers it touches, and builds new
 * accesses together with their stalls. The buffer queries follow input 0 through copies to a
 * constant, or to a select whose leaves are the possible buffers; several of them accept a stall
 * and step back to its access first. The builders differ in what they leave to the caller: some
 * insert what they create, others return an instruction that is not yet in the program.
 * OperandGroup treats a list of registers as an indexable array and builds the moves that read or
 * write an element chosen by index.
 */
#include "ipu/compiler/translation/io_instruction_util.h"

#include <memory>
#include <sstream>
#include <string>

#include "base/logging.h"
#include "ipu/compiler/representation/processor.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/select_tree_optimization.h"
#include "ipu/compiler/translation/translator_util.h"

namespace {

// A stall stands for the access it waits for.
const Instruction* SkipStall(const Instruction* inst) {
  while (inst != nullptr && inst->Opcode() == OPCODE_stall) inst = inst->Input(0)->producer();
  // The result is null when a stall's first input has no producer, so callers that use it directly
  // need a stall fed by an access.
  return inst;
}

// The value is read in the context of the instruction's program, so the instruction must already
// belong to one.
int64_t ReadInConstantContext(const Instruction* inst, const Operand* op) {
  Program* program = inst->program();
  CHECK(program != nullptr);
  return op->Read(program->ConstantContext());
}

Operand* NewConstant(int constant_type, int64_t value) { return translation::CreateConstantOperand(constant_type, value); }

// The default of an I/O operand entry; null where the entry is required.
Operand* DefaultIoOperand(int entry) {
  switch (entry) {
    case 3:
    case 8:
    case 9:
    case 12:
    case 13:
      return NewConstant(OPERAND_CONSTANT_Constant, 0);
    // The one default that is 1; the three flags after it default to 0, which makes an access that
    // starts nothing.
    case 4:
      return NewConstant(OPERAND_CONSTANT_ScalarPredicateConstant, 1);
    case 5:
    case 6:
    case 7:
      return NewConstant(OPERAND_CONSTANT_ScalarPredicateConstant, 0);
    // Reached for entries 0, 1, 2, 10 and 11, which the caller has to supply.
    default:
      return nullptr;
  }
}

}  // namespace

// Accumulating instructions are recognised by their trait, so they need no list of opcodes here.
bool IsHighLevelLineBufferAccess(const Instruction* inst) {
  return (inst->Meta() & META_ACCUMULATE) != 0 || inst->Opcode() == OPCODE_input || inst->Opcode() == OPCODE_output;
}

bool IsLowLevelLineBufferAccess(const Instruction* inst) { return inst->IsLineBufferAccess(); }

// Wider than the local-memory ordering in IODependencyInsertion, which links `load` and `store`
// but not `ldc` or `lut`.
bool IsLocalRAMAccess(const Instruction* inst) {
  const int32_t opcode = inst->Opcode();
  return opcode == OPCODE_load || opcode == OPCODE_store || opcode == OPCODE_ldc || opcode == OPCODE_lut;
}

bool IsSheetTransfer(const Instruction* inst) {
  switch (inst->Opcode()) {
    case OPCODE_ldvec:
    case OPCODE_stvec:
    case OPCODE_ldsheet:
    case OPCODE_stsheet:
    case OPCODE_consume:
    case OPCODE_commit:
      return true;
    default:
      return false;
  }
}

// The digits stand for inputs 5, 6 and 7: the first is not the constant 0, the other two are. A
// flag computed at run time therefore passes for input 5 but fails for 6 and 7.
bool IsSheetTransferFlags100(const Instruction* inst) {
  return IsSheetTransfer(inst) && !inst->IsConstantInt(5, 0) && inst->IsConstantInt(6, 0) && inst->IsConstantInt(7, 0);
}

// Differs from the 100 form in input 6, so a transfer matches at most one of the two.
bool IsSheetTransferFlags110(const Instruction* inst) {
  return IsSheetTransfer(inst) && !inst->IsConstantInt(5, 0) && !inst->IsConstantInt(6, 0) &&
         inst->IsConstantInt(7, 0);
}

// One flag that is not the constant 0 is enough, so a flag known only at run time counts as
// present. Other kinds of instruction end in a fatal check, because their inputs 5 to 7 are no
// flags.
bool HasLineBufferFlags(const Instruction* inst) {
  CHECK(IsLowLevelLineBufferAccess(inst)) << "Only call with startio related instructions";
  return !(inst->IsConstantInt(5, 0) && inst->IsConstantInt(6, 0) && inst->IsConstantInt(7, 0));
}

// Accepts the access or its stall. Inputs 8 and 9 fall back to 0, while the fallback for 10 and 11
// is left to the caller. The values are narrowed to 32 bits.
std::array<int32_t, 4> GetLineBufferAccessOffsets(const Instruction* inst, int32_t default10, int32_t default11) {
  inst = SkipStall(inst);
  CHECK(inst->IsLineBufferAccess());
  return {static_cast<int32_t>(inst->ReadConstantInputOr(8, 0)), static_cast<int32_t>(inst->ReadConstantInputOr(9, 0)),
          static_cast<int32_t>(inst->ReadConstantInputOr(10, default10)),
          static_cast<int32_t>(inst->ReadConstantInputOr(11, default11))};
}

// For an access with one buffer, or a stall on it. An id chosen by a select has several possible
// values and belongs to GetAccessedBuffers.
int64_t GetBufferIndex(const Instruction* inst) {
  inst = SkipStall(inst);
  CHECK(IsHighLevelLineBufferAccess(inst) || IsLocalRAMAccess(inst) || inst->IsLineBufferAccess()) << inst;
  return ReadInConstantContext(inst, translation::FollowCopies(inst->Input(0)));
}

// The result points at the record held by the program, so the caller does not own it.
InputOutputBuffer* GetInputOutputBuffer(const Instruction* inst) {
  const Instruction* access = SkipStall(inst);
  return &access->program()->GetIOBuffer(GetBufferIndex(access));
}

// Distinguishes three cases: a symbol or plain constant gives false, a `sel` gives true, and
// another producer ends in a fatal check. Stalls are not skipped, so a stall gives false unless
// the caller steps back to the access first.
bool HasDynamicBufferId(const Instruction* inst) {
  if (!IsHighLevelLineBufferAccess(inst) && !inst->IsLineBufferAccess()) return false;
  const int32_t opcode = inst->Opcode();
  // These opcodes are answered before their first input is looked at.
  if (opcode == OPCODE_startio || opcode == OPCODE_commit || opcode == OPCODE_consume) return false;
  const Operand* buffer_id = translation::FollowCopies(inst->Input(0));
  // A buffer symbol, or a plain constant, names one buffer.
  if (buffer_id->IsSymbol() || (buffer_id->IsConstant() && buffer_id->producer_ == nullptr)) return false;
  CHECK(buffer_id->producer_) << "Dynamic buffer id operand has no producer: " << inst;
  CHECK_EQ(buffer_id->producer_->Opcode(), OPCODE_sel)
      << "Dynamic buffer id operand doesn't have sel producer: " << inst << ", producer: " << buffer_id->producer_;
  return true;
}

// Gives one index for a fixed id and one per leaf for a selected id. Repeated ids are not filtered
// out here. The instruction must be the access itself, since a stall fails the first check.
std::vector<int64_t> GetAccessedBuffers(const Instruction* inst) {
  CHECK(IsHighLevelLineBufferAccess(inst) || IsLowLevelLineBufferAccess(inst));
  if (HasDynamicBufferId(inst)) {
    // Every leaf of the select tree that chooses the id is a buffer the access may touch.
    std::unique_ptr<translation::SelectTree> tree =
        translation::SelectTree::Create(translation::FollowCopies(inst->Input(0))->producer_);
    std::vector<int64_t> buffers;
    for (const translation::OperandUse& leaf : tree->GetDataInputs()) {
      const Operand* buffer_id = translation::FollowCopies(leaf.first);
      CHECK(buffer_id->IsConstant()) << "Invalid buffer ID: " << buffer_id;
      buffers.push_back(ReadInConstantContext(inst, buffer_id));
    }
    return buffers;
  }
  const Operand* buffer_id = translation::FollowCopies(inst->Input(0));
  CHECK(buffer_id->IsConstant()) << "Invalid buffer ID: " << buffer_id;
  return {ReadInConstantContext(inst, buffer_id)};
}

// Reports as text an id that the other queries would stop on with a fatal check, so a caller can
// refuse the program in an orderly way. The first offending operand decides the message; an empty
// string means that none was found.
std::string UnnamedBufferAccessRefusal(const Program* program) {
  for (const Instruction* inst : program->instructions()) {
    if (!IsHighLevelLineBufferAccess(inst) && !inst->IsLineBufferAccess()) continue;
    const int32_t opcode = inst->Opcode();
    if (opcode == OPCODE_startio || opcode == OPCODE_commit || opcode == OPCODE_consume) continue;
    const Operand* buffer_id = translation::FollowCopies(inst->Input(0));
    std::vector<const Operand*> names = {buffer_id};
    // The result of a `sel` is itself no constant, so its leaves are tested in its place.
    if (buffer_id->producer_ != nullptr && buffer_id->producer_->Opcode() == OPCODE_sel) {
      names.clear();
      for (const translation::OperandUse& leaf :
           translation::SelectTree::Create(buffer_id->producer_)->GetDataInputs()) {
        names.push_back(translation::FollowCopies(leaf.first));
      }
    }
    for (const Operand* name : names) {
      if (name->IsConstant()) continue;
      std::ostringstream os;
      os << "program " << program->name() << " accesses a buffer by an operand that names no buffer of the program ("
         << name->ToString() << " in " << inst->ToString() << "): an access takes a buffer's name or a select among "
         << "the names of buffers it accesses";
      return os.str();
    }
  }
  return "";
}

std::vector<InputOutputBuffer*> GetAccessedBufferRecords(const Instruction* inst) {
  std::vector<InputOutputBuffer*> records;
  for (int64_t index : GetAccessedBuffers(inst)) records.push_back(&inst->program()->GetIOBuffer(index));
  return records;
}

// For a selected id the first candidate stands for them all, which holds only because the others
// must have the same configurations. Use it for questions about configuration, not to tell which
// buffer is accessed.
InputOutputBuffer* GetAccessedBuffer(const Instruction* inst) {
  inst = SkipStall(inst);
  if (!HasDynamicBufferId(inst)) return GetInputOutputBuffer(inst);
  const std::vector<InputOutputBuffer*> records = GetAccessedBufferRecords(inst);
  InputOutputBuffer* first_buffer = records.front();
  for (const InputOutputBuffer* buffer : records) {
    if (buffer != first_buffer) CHECK(buffer->HasSameConfigurations(*first_buffer));
  }
  return first_buffer;
}

Instruction* GetFirstInputProducer(const Instruction* inst) { return inst->Input(0)->producer(); }

// Looks at direct consumers of output 0 and gives null when there are none, so the instruction
// needs at least one output.
Instruction* GetFirstOutputConsumer(const Instruction* inst) {
  const Operand* output = inst->Output(0);
  return output->consumers().empty() ? nullptr : output->consumers().front();
}

// Unlike GetFirstOutputConsumer, this also looks through blocks and insists on a result: a missing
// consumer, or one that is not a stall, is fatal.
Instruction* GetConsumingStall(const Instruction* inst) {
  Instruction* stall = translation::GetFirstConsumerThroughBlocks(inst->Output(0));
  CHECK(stall != nullptr) << inst;
  CHECK_EQ(stall->Opcode(), OPCODE_stall) << inst;
  return stall;
}

// Builds the access and the stall that waits for it, linked by a new interlock as output 0 of the
// access and input 0 of the stall. SkipStall and GetConsumingStall rely on these positions.
std::pair<Instruction*, Instruction*> CreateIOInstructionWithStall(Instruction* anchor, int opcode,
                                                                  const InstructionModifiers& modifiers,
                                                                  const IoOperands& operands) {
  Instruction* io = translation::CreateInstruction(opcode, anchor);
  Instruction* stall = translation::CreateInstruction(OPCODE_stall, anchor);
  // The short form ends after the flags, at entry 7, and so has no offsets or later entries.
  const int entries = opcode == OPCODE_commit || opcode == OPCODE_consume ? 8 : 14;
  for (int entry = 0; entry < entries; ++entry) {
    Operand* op = operands.operands[entry];
    if (op == nullptr) op = DefaultIoOperand(entry);
    // An entry that has no default and was not supplied stops here.
    CHECK(op != nullptr);
    io->AddInput(op);
  }
  Operand* interlock = translation::CreateInterlockOperand(-1);
  io->AddOutput(interlock);
  stall->AddInput(interlock);
  // The extras come after the fixed entries, so inputs such as the flags at 5 to 7 keep their
  // positions. The stall receives them as well.
  for (Operand* extra : operands.extra_operands) {
    io->AddInput(extra);
    stall->AddInput(extra);
  }
  for (int32_t i = 0; i < operands.output_count; ++i) {
    Operand* loaded = translation::CreateRegisterOperand(operands.output_register_type, -1);
    io->AddOutput(loaded);
    stall->AddInput(loaded);
    // The stall passes the loaded register on under the same index. Users should take the stall's
    // output, because reading the access's output directly would skip the wait.
    stall->AddOutput(translation::CreateRegisterOperand(operands.output_register_type, loaded->Index()));
  }
  // Both go directly before the anchor, so this order of calls gives access, stall, anchor.
  anchor->program()->InsertBefore(anchor, io);
  anchor->program()->InsertBefore(anchor, stall);
  io->set_modifiers(modifiers);
  stall->set_modifiers(modifiers);
  return {io, stall};
}

// The stall is returned without being inserted, and no modifiers are set on it. The interlock goes
// after the outputs the instruction already has, so it is output 0 only if there were none.
Instruction* AppendStall(Instruction* inst) {
  Operand* interlock = translation::CreateInterlockOperand(-1);
  inst->AddOutput(interlock);
  Instruction* stall = translation::CreateInstruction(OPCODE_stall);
  stall->set_group_id(inst->group_id());
  stall->AddInput(interlock);
  return stall;
}

// Links `count` instructions through their first input, beginning with the constant 0. For a count
// of 3 the second inputs are 1, 2 and 4. The first two are inserted before the anchor; the last is
// returned for the caller to finish. A count below 1 gives null.
Instruction* CreatePartitionChain(int32_t count, Instruction* anchor, int opcode, Operand* op,
                                  const std::vector<Operand*>& extra_operands) {
  if (count < 1) return nullptr;
  Operand* chained = NewConstant(OPERAND_CONSTANT_Constant, 0);
  for (int32_t i = 0; i < count; ++i) {
    Instruction* inst = translation::CreateInstruction(opcode, anchor);
    inst->AddInput(chained);
    // The one is 64 bits wide so that a step past 31 does not shift it out.
    inst->AddInput(NewConstant(OPERAND_CONSTANT_Constant, int64_t{1} << i));
    inst->AddInput(op);
    for (Operand* extra : extra_operands) inst->AddInput(extra);
    inst->set_modifiers(anchor->modifiers());
    // The last instruction leaves before it gets an output or a place in the program, so the
    // caller supplies both.
    if (i == count - 1) return inst;
    chained = translation::CreateRegisterOperand(op->RegisterType(), -1);
    inst->AddOutput(chained);
    anchor->program()->InsertBefore(anchor, inst);
  }
  return nullptr;
}

// A register type of 0 means that none is known yet, and the first operand that has one fixes it.
// Null constants may stand in for entries and are exempt from the type check.
void OperandGroup::Add(Operand* operand) {
  if (register_type_ == 0) register_type_ = operand->RegisterType();
  if (operand->ConstantType() != OPERAND_CONSTANT_Null) CHECK_EQ(register_type_, operand->RegisterType());
  operands_.push_back(operand);
}

// The group moves on to new registers of the same type; instructions built earlier keep the
// operands they were given.
void OperandGroup::Renew() {
  for (Operand*& entry : operands_) entry = translation::CreateRegisterOperand(register_type_, -1);
}

// A constant index is resolved now into a plain move, and `base` and `imm` then play no part.
// Otherwise the element is chosen at run time. The instruction is returned without being inserted,
// and the group must not be empty, since entry 0 shapes the output.
Instruction* OperandGroup::Load(Instruction* anchor, const InstructionModifiers& modifiers, Operand* base,
                                int64_t imm, Operand* index) {
  Instruction* load;
  if (index->IsConstant()) {
    const int64_t value = ReadInConstantContext(anchor, index);
    load = translation::CreateInstruction(OPCODE_mmov);
    // The index counts in units of the stride: with a stride of 4, index 8 selects entry 2. An
    // index past the end makes at() throw.
    load->AddInput(operands_.at(static_cast<size_t>(value / element_stride_)));
    load->AddOutput(translation::CreateSimilarRegisterOperand(operands_.at(0)));
    load->set_modifiers(modifiers);
  } else {
    load = translation::CreateInstruction(OPCODE_vldpm);
    load->AddInput(base);
    load->AddInput(NewConstant(OPERAND_CONSTANT_MemImm, imm));
    load->AddInput(index);
    load->AddInput(NewConstant(OPERAND_CONSTANT_InternalConstant, element_stride_));
    load->AddOutput(translation::CreateSimilarRegisterOperand(operands_.at(0)));
    load->set_modifiers(modifiers);
    // Whichever entry the index picks at run time, its register has to be an input, or nothing
    // would keep its value alive up to this point.
    for (Operand* entry : operands_) load->AddInput(entry);
  }
  load->set_group_id(anchor->group_id());
  return load;
}

Instruction* OperandGroup::LoadFromZero(Instruction* anchor, const InstructionModifiers& modifiers, Operand* index) {
  return Load(anchor, modifiers, NewConstant(OPERAND_CONSTANT_Zero, 0), 255, index);
}

// Models a write to one element as an instruction that reads the whole group and defines the whole
// target, because the element is not known until run time. This is why both groups need the same
// size.
Instruction* OperandGroup::Store(Instruction* anchor, const InstructionModifiers& modifiers, OperandGroup& target,
                                 Operand* address, Operand* value) {
  CHECK_EQ(target.operands_.size(), operands_.size());
  Instruction* store = translation::CreateInstruction(OPCODE_vstpm);
  store->set_group_id(anchor->group_id());
  store->AddInput(NewConstant(OPERAND_CONSTANT_MemImm, 255));
  store->AddInput(address);
  store->AddInput(value);
  store->AddInput(NewConstant(OPERAND_CONSTANT_InternalConstant, element_stride_));
  store->set_modifiers(modifiers);
  for (Operand* entry : operands_) store->AddInput(entry);
  // The old entries are already inputs at this point. Renewing before that would make the store
  // read its own results, and not renewing would define the same operands a second time.
  if (&target == this) Renew();
  for (Operand* entry : target.operands_) store->AddOutput(entry);
  return store;
}

// Afterwards the group holds the registers defined by this store, so loads that should see the new
// value must be built after this call.
Instruction* OperandGroup::StoreInPlace(Instruction* anchor, const InstructionModifiers& modifiers, Operand* address,
                                        Operand* value) {
  return Store(anchor, modifiers, *this, address, value);
}
