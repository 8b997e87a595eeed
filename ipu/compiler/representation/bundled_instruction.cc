/*
 * Builds and executes a pair of instructions issued as one. While the bundle is open, an added
 * operand enters the bundle's own list and is also routed to a member, the first one until it is
 * full. Finalize rebuilds the bundle's lists from members that have inputs; operands added
 * afterwards stay on the bundle alone. Execution runs either through Execute at one lane, or
 * through ExecuteLanes, where BundleLanes resolves operands once and picks a loop order. Each
 * order must let the second member see what the first wrote at the same lane.
 */
#include "ipu/compiler/representation/bundled_instruction.h"

#include <algorithm>

#include "base/logging.h"
#include "ipu/compiler/representation/execution_support.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/processor.h"
#include "ipu/compiler/translation/translator_util.h"

namespace {

// Inputs the first member takes before further inputs go to the second.
size_t FirstMemberCapacity(const Instruction* inst) {
  const int32_t opcode = inst->Opcode();
  if (opcode == OPCODE_sel || opcode == OPCODE_satu) return 3;
  if (opcode == OPCODE_dsel) return 4;
  // With a carry-in the third input still belongs to the first member; otherwise it already goes
  // to the second.
  return inst->modifiers().carry_in_ ? 3 : 2;
}

bool HasDataInput(const Instruction* inst, size_t index) {
  return inst->Inputs().size() > index && inst->Inputs()[index]->IsData();
}

}  // namespace

// slots_ stays empty until Finalize fills it, so Slots() lists no members before then.
BundledInstruction::BundledInstruction(Instruction* inst_a, Instruction* inst_b)
    : Instruction(OPCODE_BUNDLED, 0, inst_a), inst_a_(inst_a), inst_b_(inst_b), name_(inst_a->Name() + "&" + inst_b->Name()) {}

// Deletes the current members only; one swapped out by ReplaceSlot is no longer reached from here.
BundledInstruction::~BundledInstruction() {
  delete inst_a_;
  delete inst_b_;
}

void BundledInstruction::Execute(const ExecutionContext& context) {
  context.processor_->ExecuteInLane(context, inst_a_);
  context.processor_->ExecuteInLane(context, inst_b_);
}

namespace {

// An arithmetic instruction whose lanes ArithmeticInstruction::Execute executes, or null.
ArithmeticInstruction* PlainArithmetic(Instruction* member) {
  auto* arithmetic = dynamic_cast<ArithmeticInstruction*>(member);
  // A cast to a base class also accepts derived classes, so these two kinds are ruled out by casts
  // of their own.
  if (arithmetic == nullptr || dynamic_cast<VectorArithmeticInstruction*>(member) != nullptr ||
      dynamic_cast<WideArithmeticInstruction*>(member) != nullptr) {
    return nullptr;
  }
  return arithmetic;
}

}  // namespace

bool BundleLanes::Resolve(BundledInstruction* bundle, Processor* processor, int32_t columns, int32_t rows,
                          int64_t* scratch, size_t scratch_lanes) {
  ArithmeticInstruction* first = PlainArithmetic(bundle->inst_a());
  ArithmeticInstruction* second = PlainArithmetic(bundle->inst_b());
  if (first == nullptr || second == nullptr) return false;
  processor_ = processor;
  if (!first_.Resolve(first, processor, columns, rows) || !second_.Resolve(second, processor, columns, rows)) {
    return false;
  }
  // Members whose lanes each write their own element and cannot stop: the second reads at a lane
  // only what the first wrote at that lane, so each may run over all lanes in turn.
  if (first_.Independent() && second_.Independent()) {
    mode_ = Mode::kOneAfterTheOther;
    return true;
  }
  // Set before the tests below, so that their early successful returns leave the pair running lane
  // by lane.
  mode_ = Mode::kLaneByLane;
  int64_t* passed = first_.SharedResult();
  // The lane array needs a shared result that the first member does not read back, since such a
  // read would depend on the previous lane. The lanes must also fit: with 1024 entries, 32 x 32
  // fits and 33 x 32 does not. Testing for positive counts first keeps negatives out of the size_t
  // cast, and casting before multiplying avoids 32-bit overflow.
  if (passed == nullptr || columns <= 0 || rows <= 0 || static_cast<size_t>(columns) * rows > scratch_lanes ||
      first_.Reads(passed) || !second_.Independent()) {
    return true;
  }
  first_.RedirectResult(passed, scratch, columns);
  // Asked again because each lane now writes its own scratch entry. If the answer is still no,
  // resolving afresh drops the redirection, and mode_ is still kLaneByLane.
  if (!first_.Independent()) {
    // The first member's lanes can stop the loop: lane by lane, through the register itself.
    return first_.Resolve(first, processor, columns, rows);
  }
  second_.RedirectSource(passed, scratch, columns);
  mode_ = Mode::kThroughLaneArray;
  passed_ = passed;
  // Lanes are stored row by row: with 4 columns and 3 rows this is entry 3 + 2 * 4 = 11, the last
  // of 12.
  last_lane_ = scratch + (columns - 1) + static_cast<size_t>(rows - 1) * columns;
  return true;
}

void BundleLanes::Run(int32_t columns, int32_t rows) const {
  switch (mode_) {
    case Mode::kOneAfterTheOther:
      first_.Run(columns, rows);
      second_.Run(columns, rows);
      return;
    case Mode::kThroughLaneArray:
      // Without this return, the copy at the end would change the shared register even on a halted
      // processor.
      if (processor_->stalled() || processor_->invalid_program()) return;
      // Fills the scratch entry of every lane before the second member reads any; the register
      // then receives the last lane's value, as a lane-by-lane run would leave it.
      first_.Run(columns, rows);
      second_.Run(columns, rows);
      *passed_ = *last_lane_;
      return;
    case Mode::kLaneByLane:
      execution::ForEachLane(processor_, columns, rows, [&](int32_t x, int32_t y) {
        first_.Lane(x, y);
        // Keeps the second member from executing at a lane where the first halted the processor;
        // the return leaves only the lambda.
        if (processor_->stalled() || processor_->invalid_program()) return;
        second_.Lane(x, y);
      });
      return;
  }
}

// The lanes keep pointers into the stack array, so both live only for this call. On false no lane
// has run, and the caller can still execute the bundle another way.
bool BundledInstruction::ExecuteLanes(Processor* processor, int32_t columns, int32_t rows) {
  constexpr size_t kScratchLanes = 1024;
  int64_t scratch[kScratchLanes];
  BundleLanes lanes;
  if (!lanes.Resolve(this, processor, columns, rows, scratch, kScratchLanes)) return false;
  lanes.Run(columns, rows);
  return true;
}

// Non-data outputs are ignored, and a bundle without data outputs counts as scalar.
bool BundledInstruction::IsScalar() const {
  for (const Operand* output : output_operands_) {
    if (output->IsData() && !output->IsScalar()) return false;
  }
  return true;
}

void BundledInstruction::set_modifiers(const InstructionModifiers& modifiers) {
  CHECK(!finalized_);
  Instruction::set_modifiers(modifiers);
  inst_a_->set_modifiers(modifiers);
  inst_b_->set_modifiers(modifiers);
}

std::string BundledInstruction::Name() const { return name_; }

// An open bundle pushes straight into the member's list instead of calling the member's AddInput.
// With a first member of capacity 2, the third input goes to the second member.
Instruction* BundledInstruction::AddInput(Operand* op) {
  Instruction::AddInput(op);
  if (finalized_) return this;
  if (inst_a_->Inputs().size() < FirstMemberCapacity(inst_a_)) {
    inst_a_->input_operands_.push_back(op);
    return this;
  }
  const int register_type = op->RegisterType();
  if (register_type == OPERAND_REGISTER_Bypass || register_type == OPERAND_REGISTER_PredicateBypass) {
    opcode_ = OPCODE_FUSED;
    // The output of the first member that now travels through the bypass.
    const int idx = BypassSourceIndex(register_type);
    CHECK_GE(idx, 0) << "No output to bypass";
    // A temporary destination is simply replaced by the bypass. Any other destination is still
    // needed, so a TeeOperand combines it with the bypass.
    Operand* written = inst_a_->output_operands_[idx];
    inst_a_->output_operands_[idx] =
        written->RegisterType() == OPERAND_REGISTER_Temp ? op : static_cast<Operand*>(new TeeOperand(op, written));
  }
  inst_b_->input_operands_.push_back(op);
  return this;
}

// With outputs {predicate, data}, Bypass yields 1 and PredicateBypass 0. With a lone predicate,
// Bypass falls back to 0; with a lone data output, PredicateBypass yields -1.
int BundledInstruction::BypassSourceIndex(int register_type) const {
  const std::vector<Operand*>& outputs = inst_a_->Outputs();
  for (size_t i = 0; i < outputs.size(); ++i) {
    const bool predicate = outputs[i]->IsPredicate();
    if (register_type == OPERAND_REGISTER_Bypass ? !predicate : predicate) return static_cast<int>(i);
  }
  if (register_type == OPERAND_REGISTER_Bypass && !outputs.empty()) return 0;
  return -1;
}

// Mirrors the branches of AddInput, whose CHECK is fatal where this returns false; the two must
// change together.
bool BundledInstruction::CanAddInput(const Operand* op) const {
  if (finalized_ || inst_a_->Inputs().size() < FirstMemberCapacity(inst_a_)) return true;
  const int register_type = op->RegisterType();
  if (register_type != OPERAND_REGISTER_Bypass && register_type != OPERAND_REGISTER_PredicateBypass) return true;
  return BypassSourceIndex(register_type) >= 0;
}

Instruction* BundledInstruction::AddOutput(Operand* op) {
  Instruction::AddOutput(op);
  if (finalized_) return this;
  const InstructionModifiers& a = inst_a_->modifiers();
  // Carry-out and overflow share one extra output: with both set, the first member still takes
  // two.
  const size_t outputs_of_a = a.carry_out_ || a.overflow_ ? 2 : 1;
  (inst_a_->Outputs().size() < outputs_of_a ? inst_a_ : inst_b_)->output_operands_.push_back(op);
  return this;
}

void BundledInstruction::PrintOpcode(std::ostream& os) const {
  inst_a_->PrintOpcode(os);
  os << "&";
  inst_b_->PrintOpcode(os);
}

void BundledInstruction::AddModifier(int modifier) {
  CHECK(!finalized_);
  Instruction::AddModifier(modifier);
  inst_a_->AddModifier(modifier);
  inst_b_->AddModifier(modifier);
}

const std::vector<Instruction*>& BundledInstruction::Slots() const { return slots_; }

void BundledInstruction::ReplaceSlot(Instruction* old_slot, Instruction* new_slot) {
  std::replace(slots_.begin(), slots_.end(), old_slot, new_slot);
  if (inst_a_ == old_slot) inst_a_ = new_slot;
  if (inst_b_ == old_slot) inst_b_ = new_slot;
  // The name is cached, so it has to be rebuilt from the new members.
  name_ = inst_a_->Name() + "&" + inst_b_->Name();
}

void BundledInstruction::DetachOwnOperands() {
  for (Operand* input : input_operands_) input->consumers_.Remove(this);
  input_operands_.clear();
  output_operands_.clear();
}

void BundledInstruction::RegisterAsConsumer(Operand* op) {
  op->consumers_.Remove(inst_a_);
  op->consumers_.Remove(inst_b_);
  op->consumers_.push_back(this);
}

void BundledInstruction::Finalize() {
  CHECK(!finalized_);
  slots_ = {inst_a_, inst_b_};
  // Without member inputs there is no layout to build: finalized_ stays false, so operands can
  // still be routed and Finalize may be called again.
  if (inst_a_->Inputs().empty() && inst_b_->Inputs().empty()) {
    inst_a_->modifiers_.UpdateWithDefaultWidth();
    inst_b_->modifiers_.UpdateWithDefaultWidth();
    modifiers_ = inst_b_->modifiers();
    return;
  }
  CHECK(CanBeBundled(inst_a_, inst_b_));
  DetachOwnOperands();
  const std::vector<Operand*>& a = inst_a_->Inputs();
  const std::vector<Operand*>& b = inst_b_->Inputs();
  std::vector<Operand*> inputs;
  inputs.push_back(a[0]);
  // The null operand holds the position so that the second member's inputs start at index 2 or
  // later: one input in the first and two in the second give {a0, null, b0, b1}.
  inputs.push_back(HasDataInput(inst_a_, 1) ? a[1] : new NullOperand());
  if (inst_a_->Opcode() == OPCODE_satu) inputs.push_back(new NullOperand());
  if (HasDataInput(inst_a_, 2)) inputs.push_back(a[2]);
  if (!b.empty()) inputs.push_back(b[0]);
  if (HasDataInput(inst_b_, 1)) inputs.push_back(b[1]);
  if (HasDataInput(inst_b_, 2)) inputs.push_back(b[2]);
  for (Operand* input : inputs) {
    RegisterAsConsumer(input);
    input_operands_.push_back(input);
  }
  for (Instruction* member : {inst_a_, inst_b_}) {
    // Output 0 exists because CanBeBundled refuses members without outputs.
    Operand* output = member->Output(0);
    output->producer_ = this;
    output_operands_.push_back(output);
  }
  modifiers_ = inst_a_->modifiers();
  // Set before the moves below, because from here AddInput and AddOutput no longer route operands
  // back into a member.
  finalized_ = true;
  translation::MoveNonDataInputs(inst_a_, this);
  translation::MoveNonDataOutputs(inst_a_, this);
  translation::MoveNonDataInputs(inst_b_, this);
  translation::MoveNonDataOutputs(inst_b_, this);
}

bool IsBundleCandidate(const Instruction* inst) {
  // The empty check also protects the Output(0) access further down.
  if (inst == nullptr || inst->Outputs().empty() || inst->GetNumDataOutputs() != 1) return false;
  if (inst->HasSideEffects() || inst->OutputsAllowShiftOutput()) return false;
  if ((inst->Meta() & META_BUNDLE) == 0) return false;
  if ((inst->Output(0)->Meta() & OPERAND_SPECIAL_REGISTER) != 0) return false;
  for (const Operand* input : inst->Inputs()) {
    if (input->Type() == OPERAND_TYPE_PLACEHOLDER) return false;
  }
  return true;
}

// Null arguments yield false before IsScalar is reached.
bool CanBeBundled(const Instruction* a, const Instruction* b) {
  return IsBundleCandidate(a) && IsBundleCandidate(b) && a->IsScalar() == b->IsScalar();
}
