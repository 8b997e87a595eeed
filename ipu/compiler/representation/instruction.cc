/*
 * Implements the behaviour shared by the whole instruction hierarchy: identity, the two-way links
 * between instructions and operands, printing, constant lookup and dead-code queries. Adding an
 * operand records it here and also marks the instruction as its consumer or producer, so the
 * removal methods must undo both sides. Family overrides then adapt the scalar test for arithmetic
 * and loads, and the operand order for stores. Stores keep their addresses as inputs but print
 * them left of the arrow, which relies on data inputs preceding the others and the stored value
 * being the last of them.
 */
#include "ipu/compiler/representation/instruction.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sstream>

#include "base/logging.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/processor.h"
#include "ipu/compiler/representation/program.h"

namespace {

// Every instruction of every class draws its id from this counter; ids are never reused (graphs may
// be compiled on several threads at once).
std::atomic<int32_t> next_instruction_id{0};

// Writes the operands' texts joined by ", ", after `prefix`; nothing for an empty list.
void PrintOperandList(const std::vector<Operand*>& operands, const std::string& prefix, std::ostream& os) {
  if (operands.empty()) return;
  os << prefix;
  for (size_t i = 0; i < operands.size(); ++i) {
    if (i != 0) os << ", ";
    os << operands[i]->ToString();
  }
}

// Operands are matched by position and printed text, not by pointer, so two distinct operands that
// print alike count as equal, while the same operands in another order do not.
bool SameTexts(const std::vector<Operand*>& a, const std::vector<Operand*>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i]->ToString() != b[i]->ToString()) return false;
  }
  return true;
}

int64_t ExtendBits(int64_t value, int width, bool is_signed) {
  return ArithmeticInstruction::ExtendBits(value, width, is_signed);
}

}  // namespace

// Without a context the program and block head stay null and the group id stays -1, so the creator
// has to set them.
Instruction::Instruction(int32_t opcode, int32_t meta, const Instruction* context)
    : id_(next_instruction_id++), opcode_(opcode), meta_(meta) {
  if (context != nullptr) {
    program_ = context->program_;
    block_head_ = context->block_head_;
    group_id_ = context->group_id();
  }
}

// Operands hold raw pointers to their producer and consumers, and nothing here clears them. Detach
// the operands before destroying an instruction that others still reach through them.
Instruction::~Instruction() {
  CHECK_GE(id_, 0);
  // A volatile store: the compiler must not drop it as a store to a dying object, or a second
  // destruction would go unnoticed.
  *const_cast<volatile int32_t*>(&id_) = -1;
}

// Reads the counter without reserving the id; with several threads creating instructions, another
// one may take it first.
int32_t Instruction::PeekNextId() { return next_instruction_id; }

bool Instruction::IsScalar() const { return (meta_ & META_SCALAR) != 0; }

bool Instruction::IsFloatingPoint() const { return modifiers_.floating_point_ || (meta_ & META_FLOATING_POINT) != 0; }

int32_t Instruction::Meta() const { return meta_; }

int32_t Instruction::Opcode() const { return opcode_; }

const InstructionModifiers& Instruction::modifiers() const { return modifiers_; }

// Stores the modifiers exactly as given; unlike AddModifier and RemoveModifier it does not run
// Update on them.
void Instruction::set_modifiers(const InstructionModifiers& modifiers) { modifiers_ = modifiers; }

// Id, group, program, block head and annotations are left out of the comparison. `other` must not
// be null.
bool Instruction::IsEquivalent(const Instruction* other) const {
  return opcode_ == other->opcode_ && modifiers_.bits() == other->modifiers_.bits() && meta_ == other->meta_ &&
         SameTexts(input_operands_, other->input_operands_) && SameTexts(output_operands_, other->output_operands_);
}

std::string Instruction::Name() const {
  const char* name = OpcodeName(opcode_);
  return name != nullptr ? name : "";
}

Instruction* Instruction::AddInput(Operand* op) {
  CHECK(op->producer_ != this);
  // A data operand may be read twice, as in adding a value to itself, but a dependency-like
  // operand may be listed only once. Block starts and block ends are exempt and may repeat them.
  if (!IsBlockStart() && !IsBlockEnd() && !op->IsData()) {
    CHECK(!HasInput(op));
  }
  op->consumers_.push_back(this);
  input_operands_.push_back(op);
  return this;
}

// An operand has one producer. If `op` already has one, even this instruction, a clone is stored
// instead, so callers that need the operand actually written must fetch it from the outputs rather
// than keep using `op`. Constants are shared as they are and never get a producer.
Instruction* Instruction::AddOutput(Operand* op) {
  if (!op->IsConstant()) {
    if (op->producer_ != nullptr) op = op->CloneInto(program_);
    op->producer_ = this;
  }
  output_operands_.push_back(op);
  return this;
}

int32_t Instruction::group_id() const { return group_id_; }

void Instruction::set_group_id(int32_t group_id) { group_id_ = group_id; }

std::string Instruction::ModifiersToString() const { return modifiers_.ToString(); }

// Yields the form "opcode out0, out1 <- in0, in1". The three parts are virtual, so a family can
// change what appears on either side of the arrow without replacing this method.
void Instruction::Print(std::ostream& os) const {
  PrintOpcode(os);
  PrintOutputs(" ", os);
  PrintInputs(" <- ", os);
}

void Instruction::PrintOpcode(std::ostream& os) const { os << Name() << ModifiersToString(); }

void Instruction::PrintOutputs(const std::string& prefix, std::ostream& os) const {
  PrintOperandList(output_operands_, prefix, os);
}

void Instruction::PrintInputs(const std::string& prefix, std::ostream& os) const {
  PrintOperandList(input_operands_, prefix, os);
}

std::string Instruction::ToString() const {
  std::ostringstream os;
  Print(os);
  return os.str();
}

void Instruction::AddModifier(int modifier) {
  modifiers_.Set(modifier);
  modifiers_.Update();
}

void Instruction::RemoveModifier(int modifier) {
  modifiers_.Clear(modifier);
  modifiers_.Update();
}

bool Instruction::HasModifier(int modifier) const { return modifiers_.Has(modifier); }

bool Instruction::HasSideEffects() const { return (meta_ & META_SIDE_EFFECTS) != 0; }

bool Instruction::HasAccessTrait() const { return (meta_ & META_ACCESS) != 0; }

bool Instruction::InputsAllowShiftOutput() const {
  if ((meta_ & META_SHIFT_OUTPUT) == 0) return false;
  // This trait waives the check of the inputs; otherwise one data input that is neither scalar nor
  // shift class is enough to refuse. With no data inputs the answer is true.
  if ((meta_ & META_BIT13) != 0) return true;
  for (const Operand* input : input_operands_) {
    if (input->IsData() && !input->IsScalar() && !input->IsShiftClass()) return false;
  }
  return true;
}

bool Instruction::OutputsAllowShiftOutput() const {
  if ((meta_ & META_SHIFT_OUTPUT) == 0 || !modifiers_.execute_in_halo_) return false;
  for (const Operand* output : output_operands_) {
    // Unlike the input check, this one does not skip non-data outputs, so they must be scalar or
    // shift class too.
    if (!output->IsScalar() && !output->IsShiftClass()) return false;
  }
  return true;
}

void Instruction::ClearOutputs(const ExecutionContext& context) {
  for (Operand* output : output_operands_) {
    if (output->IsData() && !output->IsConstant()) output->Write(context, 0);
  }
}

bool Instruction::IsArithmetic() const { return false; }

const std::vector<Instruction*>& Instruction::Slots() const {
  // Allocated once and never freed, so the returned reference stays valid even while other static
  // objects are being destroyed.
  static const std::vector<Instruction*>* const kNoSlots = new std::vector<Instruction*>();
  return *kNoSlots;
}

// Only instructions that own slots can support slot edits; reaching this base version is a caller
// error and fails the check.
void Instruction::ReplaceSlot(Instruction*, Instruction*) { CHECK(false); }

void Instruction::InsertSlotBefore(Instruction*, Instruction*) { CHECK(false); }

// Operands are only unlinked, not offered for deletion as RemoveDependencies does, and the output
// list itself stays filled.
void Instruction::DisconnectOperands() {
  for (Operand* output : output_operands_) {
    if (output->producer_ == this) output->producer_ = nullptr;
  }
  for (Operand* input : input_operands_) input->consumers_.Remove(this);
  input_operands_.clear();
}

void Instruction::RemoveDependencies() {
  if (modifiers_.empty()) modifiers_.UpdateWithDefaultWidth();

  // Take the dependencies out of the lists first: a block instruction may hold one dependency in
  // several slots, and an operand may be destroyed as soon as its last use is gone.
  std::vector<Operand*> inputs;
  // The partition has to be stable because the remaining operands are addressed by index, and
  // their order carries their meaning.
  auto input_end = std::stable_partition(input_operands_.begin(), input_operands_.end(),
                                         [](const Operand* op) { return op->Type() != OPERAND_TYPE_DEPENDENCY; });
  for (auto it = input_end; it != input_operands_.end(); ++it) {
    if (std::find(inputs.begin(), inputs.end(), *it) == inputs.end()) inputs.push_back(*it);
  }
  input_operands_.erase(input_end, input_operands_.end());

  std::vector<Operand*> outputs;
  auto output_end = std::stable_partition(output_operands_.begin(), output_operands_.end(),
                                          [](const Operand* op) { return op->Type() != OPERAND_TYPE_DEPENDENCY; });
  for (auto it = output_end; it != output_operands_.end(); ++it) {
    if (std::find(outputs.begin(), outputs.end(), *it) == outputs.end()) outputs.push_back(*it);
  }
  output_operands_.erase(output_end, output_operands_.end());

  for (Operand* input : inputs) {
    input->consumers_.Remove(this);
    // An operand that is also one of the outputs is released with the outputs.
    if (std::find(outputs.begin(), outputs.end(), input) == outputs.end()) input->DeleteIfUnused(program_);
  }
  // An operand that was both input and output has already lost its consumer link above. Releasing
  // it there could have left a dangling pointer for this loop.
  for (Operand* output : outputs) {
    if (output->producer_ == this) output->producer_ = nullptr;
    output->DeleteIfUnused(program_);
  }
}

int64_t Instruction::ExtendToWidth(int64_t value, int) const { return value; }

// Input has already found the index out of range; the check repeats the test to report it, and
// abort upholds the noreturn promise. A negative index is caught as well, since -1 cast to size_t
// becomes the largest value.
void Instruction::CheckInputIndex(int index) const {
  CHECK(static_cast<size_t>(index) < input_operands_.size());
  abort();
}

void Instruction::CheckOutputIndex(int index) const {
  CHECK(static_cast<size_t>(index) < output_operands_.size());
  abort();
}

bool Instruction::HasInput(const Operand* op) const {
  return std::find(input_operands_.begin(), input_operands_.end(), op) != input_operands_.end();
}

int Instruction::GetOutputIndex(const Operand* op) const {
  auto it = std::find(output_operands_.begin(), output_operands_.end(), op);
  return it == output_operands_.end() ? -1 : static_cast<int>(it - output_operands_.begin());
}

// `op` must be an output. Later outputs move down one index, and `op` may no longer exist on
// return.
void Instruction::RemoveOutput(Operand* op) {
  const int index = GetOutputIndex(op);
  CHECK(index >= 0);
  if (op->producer_ == this) op->producer_ = nullptr;
  output_operands_.erase(output_operands_.begin() + index);
  op->DeleteIfUnused(program_);
}

int64_t Instruction::ReadConstantInput(int index) const {
  Operand* input = Input(index);
  CHECK(input->IsConstant() && input->IsData());
  ExecutionContext context;
  if (program_ != nullptr) {
    context = program_->ConstantContext();
  } else {
    // With no program to supply a constant context, the read uses a default one with both
    // coordinates set to -1.
    context.x = -1;
    context.y = -1;
  }
  return input->Read(context);
}

// The fallback covers inputs that are not constant data, not a missing input: an index out of
// range still aborts in Input.
int64_t Instruction::ReadConstantInputOr(int index, int64_t fallback) const {
  Operand* input = Input(index);
  if (!input->IsConstant() || !input->IsData()) return fallback;
  return ReadConstantInput(index);
}

bool Instruction::IsConstantInt(int index, int64_t value) const {
  Operand* input = Input(index);
  if (!input->IsConstant() || !input->IsData()) return false;
  const int width = modifiers_.width_;
  const bool is_signed = modifiers_.signed_;
  // Both sides are narrowed the same way, so different spellings of one bit pattern match. At
  // width 16, a constant 65535 equals -1: both become -1 when signed and 65535 when unsigned.
  return ExtendBits(ReadConstantInput(index), width, is_signed) == ExtendBits(value, width, is_signed);
}

bool Instruction::IsVote() const { return Opcode() == OPCODE_voteand || Opcode() == OPCODE_voteor; }
bool Instruction::IsStuOrStw() const { return Opcode() == OPCODE_stu || Opcode() == OPCODE_stw; }
bool Instruction::IsLduOrLdw() const { return Opcode() == OPCODE_ldu || Opcode() == OPCODE_ldw; }
bool Instruction::IsStpOrStd() const {
  const int32_t opcode = Opcode();
  return opcode == OPCODE_stpm || opcode == OPCODE_stp || opcode == OPCODE_stdm || opcode == OPCODE_stia;
}
bool Instruction::IsLdpOrLdd() const {
  const int32_t opcode = Opcode();
  return opcode == OPCODE_ldpm || opcode == OPCODE_ldp || opcode == OPCODE_lddm || opcode == OPCODE_ldd;
}

// An instruction with no outputs counts as dead, so an opcode that matters without producing a
// result must carry the side-effects trait or be a block end.
bool Instruction::IsDeadCode(bool ignore_non_data) const {
  if (HasSideEffects() || IsBlockEnd()) return false;
  for (const Operand* output : output_operands_) {
    if (ignore_non_data && !output->IsData()) continue;
    if (!output->consumers_.empty()) return false;
  }
  return true;
}

size_t Instruction::CountLeadingDataInputs() const {
  bool saw_non_data_operand = false;
  size_t data_inputs = 0;
  for (const Operand* input : input_operands_) {
    if (input->IsDataOperand()) {
      // Inputs of data, data, dependency give 2; data, dependency, data fails here, because store
      // printing finds the stored value by this count.
      CHECK(!saw_non_data_operand);
      ++data_inputs;
    } else {
      saw_non_data_operand = true;
    }
  }
  return data_inputs;
}

std::ostream& operator<<(std::ostream& os, const Instruction& instruction) { return os << instruction.ToString(); }

std::ostream& operator<<(std::ostream& os, const Instruction* instruction) {
  if (instruction == nullptr) return os << "nullptr";
  return os << instruction->ToString();
}

// ---------------------------------------------------------------------------------------------
// Families

bool ArithmeticInstruction::IsScalar() const {
  if ((meta_ & META_SCALAR) != 0) return true;
  bool has_data_output = false;
  for (const Operand* output : output_operands_) has_data_output |= output->IsData();
  // With a data output, the outputs alone decide, so a scalar result computed from vector inputs
  // is scalar. The inputs are consulted only when there is no data output to judge by.
  if (!has_data_output) {
    for (const Operand* input : input_operands_) {
      if (input->IsData() && !input->IsScalar()) return false;
    }
  }
  for (const Operand* output : output_operands_) {
    if (output->IsData() && !output->IsScalar()) return false;
  }
  return true;
}

bool ArithmeticInstruction::IsArithmetic() const { return true; }


bool LoadInstruction::IsScalar() const {
  if ((meta_ & META_SCALAR) != 0) return true;
  // A load without outputs is not scalar, whereas one whose outputs are all non-data passes the
  // loop and is.
  if (output_operands_.empty()) return false;
  for (const Operand* output : output_operands_) {
    if (output->IsData() && !output->IsScalar()) return false;
  }
  return true;
}

bool StoreInstruction::HasResultOutput() const { return opcode_ == OPCODE_daadd || opcode_ == OPCODE_daaddfp; }

Instruction* StoreInstruction::AddOutput(Operand* op) {
  // Callers may pass address operands as outputs; they are filed as inputs. For daadd and daaddfp
  // the result must be the first output added, since once any output exists further data operands
  // become inputs. Addresses must also be added before the stored value, which is taken to be the
  // last data input.
  if (op->IsData() && !(HasResultOutput() && output_operands_.empty())) return Instruction::AddInput(op);
  return Instruction::AddOutput(op);
}

// Prints the result if there is one, then the addresses, then the non-data outputs. A daadd with
// result r and inputs a, b, v gives "r, a, b" here and leaves v to PrintInputs.
void StoreInstruction::PrintOutputs(const std::string& prefix, std::ostream& os) const {
  const size_t data_inputs = CountLeadingDataInputs();
  bool first = true;
  auto item = [&](const Operand* op) {
    os << (first ? prefix : std::string(", ")) << op->ToString();
    first = false;
  };
  size_t next_output = 0;
  if (HasResultOutput() && !output_operands_.empty()) {
    item(output_operands_[0]);
    next_output = 1;
  }
  // Written as i + 1 < data_inputs because data_inputs - 1 would wrap around to a huge unsigned
  // value when there are no data inputs.
  for (size_t i = 0; i + 1 < data_inputs; ++i) item(input_operands_[i]);
  for (size_t i = next_output; i < output_operands_.size(); ++i) {
    const Operand* out = output_operands_[i];
    // AddOutput turns data operands into inputs, so past the result only non-data outputs can
    // remain.
    CHECK(!out->IsData());
    item(out);
  }
}

void StoreInstruction::PrintInputs(const std::string& prefix, std::ostream& os) const {
  const size_t data_inputs = CountLeadingDataInputs();
  if (input_operands_.empty()) return;
  // The stored value is the last data input; the non-data inputs follow it.
  const size_t first = data_inputs == 0 ? 0 : data_inputs - 1;
  os << prefix;
  // For inputs a, b, v, d with d a dependency, three data inputs make `first` 2, and "v, d" is
  // printed. Everything after the stored value must be non-data.
  for (size_t i = first; i < input_operands_.size(); ++i) {
    const Operand* in = input_operands_[i];
    if (i != first) {
      CHECK(!in->IsData());
      os << ", ";
    }
    os << in->ToString();
  }
}
