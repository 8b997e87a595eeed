/*
 * Joins a producer and its sole consumer into one bundle whose members hand the intermediate value
 * over through a bypass operand. Finalize builds the fused operand lists, and DistributeOperands
 * then cuts the members' lists out of them, so the members hold a derived view. When neither
 * member has inputs yet, Finalize leaves early and RemoveDependencies puts the bypass in later.
 */
#include "ipu/compiler/representation/fused_instruction.h"

#include <algorithm>

#include "base/logging.h"
#include "ipu/compiler/representation/operand.h"

namespace {

void AppendOnce(std::vector<Operand*>* list, Operand* op) {
  if (std::find(list->begin(), list->end(), op) == list->end()) list->push_back(op);
}

}  // namespace

FusedInstruction::FusedInstruction(Instruction* producer, Instruction* consumer)
    : BundledInstruction(producer, consumer) {
  opcode_ = OPCODE_FUSED;
  Finalize();
}

Instruction* FusedInstruction::AddOutput(Operand* op) {
  Instruction::AddOutput(op);
  // Finalize leaves finalized_ false when neither member has inputs, so outputs added afterwards
  // must still reach the second member.
  if (!finalized_) inst_b_->output_operands_.push_back(op);
  return this;
}

void FusedInstruction::RemoveDependencies() {
  // This has to run first: DistributeOperands hands whatever still follows the bypass to the
  // second member.
  Instruction::RemoveDependencies();
  if (bypass_ == nullptr) {
    bypass_ = new BypassOperand(0);
    bypass_->consumers_.push_back(this);
    // Inputs x, y, z become x, y, bypass, z. The null output put in front moves the result to
    // index 1, where DistributeOperands reads it.
    input_operands_.insert(input_operands_.begin() + std::min<size_t>(2, input_operands_.size()), bypass_);
    Operand* null_output = new NullOperand();
    output_operands_.insert(output_operands_.begin(), null_output);
  }
  DistributeOperands();
}

void FusedInstruction::Finalize() {
  CHECK(!finalized_);
  slots_ = {inst_a_, inst_b_};
  if (inst_a_->Inputs().empty() && inst_b_->Inputs().empty()) {
    modifiers_ = inst_b_->modifiers();
    inst_a_->set_modifiers(modifiers_);
    return;
  }
  CHECK(CanBeFused(inst_a_, inst_b_)) << inst_a_ << " " << inst_b_;
  DetachOwnOperands();
  // The bypassed value is always input 0 of the second member.
  std::vector<Operand*>& b = inst_b_->input_operands_;
  // A commutative consumer may read the bypassed value as input 1.
  if (b.size() > 1 && b[1] == inst_a_->Output(0)) std::swap(b[0], b[1]);
  const std::vector<Operand*>& a = inst_a_->Inputs();

  std::vector<Operand*> inputs;
  // An add of x and y feeding a mul with z gives x, y, bypass, z. A null operand fills the second
  // place of a one-input producer, so the bypass keeps its position.
  inputs.push_back(a[0]);
  inputs.push_back(a.size() > 1 && a[1]->IsData() ? a[1] : new NullOperand());
  if (inst_a_->Opcode() == OPCODE_sel) inputs.push_back(a[2]);
  if (inst_a_->Opcode() == OPCODE_satu) inputs.push_back(new NullOperand());
  bypass_ = new BypassOperand(0);
  inputs.push_back(bypass_);
  if (b.size() > 1) inputs.push_back(b[1]);
  if (inst_b_->Opcode() == OPCODE_sel) inputs.push_back(b[2]);
  for (Operand* input : inputs) {
    RegisterAsConsumer(input);
    input_operands_.push_back(input);
  }
  inst_a_->Output(0)->consumers_.clear();
  Operand* result = inst_b_->Output(0);
  result->producer_ = this;
  output_operands_ = {new NullOperand(), result};
  modifiers_ = inst_a_->modifiers();

  // Collected before DistributeOperands overwrites the members' lists and appended after it,
  // because the second member takes everything behind the bypass.
  std::vector<Operand*> non_data_inputs;
  std::vector<Operand*> non_data_outputs;
  for (Instruction* member : {inst_a_, inst_b_}) {
    for (Operand* input : member->Inputs()) {
      if (!input->IsData()) AppendOnce(&non_data_inputs, input);
    }
    for (Operand* output : member->Outputs()) {
      if (!output->IsData()) AppendOnce(&non_data_outputs, output);
    }
  }
  DistributeOperands();
  for (Operand* input : non_data_inputs) {
    RegisterAsConsumer(input);
    input_operands_.push_back(input);
  }
  for (Operand* output : non_data_outputs) {
    if (output->producer_ != nullptr) output->producer_ = this;
    output_operands_.push_back(output);
  }
  finalized_ = true;
}

void FusedInstruction::DistributeOperands() {
  const bool a_is_sel = inst_a_->Opcode() == OPCODE_sel;
  inst_a_->output_operands_ = {bypass_};
  inst_a_->input_operands_.assign(input_operands_.begin(), input_operands_.begin() + (a_is_sel ? 3 : 2));
  inst_b_->output_operands_ = {output_operands_[1]};
  // The second member reads the bypass, then what follows it among the fused inputs.
  auto bypass = std::find(input_operands_.begin(), input_operands_.end(), bypass_);
  CHECK(bypass != input_operands_.end());
  inst_b_->input_operands_ = {bypass_};
  inst_b_->input_operands_.insert(inst_b_->input_operands_.end(), bypass + 1, input_operands_.end());
}

bool CanBeFused(const Instruction* producer, const Instruction* consumer) {
  if (!CanBeBundled(producer, consumer)) return false;
  if (consumer->Opcode() == OPCODE_sel) {
    if ((producer->Meta() & META_PREDICATE_OUTPUT) == 0) return false;
    if (producer->Inputs().empty() || consumer->Inputs().size() < 2 ||
        producer->Input(0) != consumer->Input(1)) {
      return false;
    }
  }
  if (producer->modifiers().width_ != consumer->modifiers().width_) return false;
  if (producer->Outputs().size() != 1 || producer->Output(0)->consumers_.size() != 1) return false;
  // A producer whose single consumer is another instruction stops here instead of giving false.
  CHECK(consumer == *producer->Output(0)->consumers_.begin());
  // Either input will do here, since Finalize swaps the bypassed value into input 0.
  if ((consumer->Meta() & META_COMMUTATIVE) != 0) return true;
  return !consumer->Inputs().empty() && consumer->Input(0) == producer->Output(0);
}
