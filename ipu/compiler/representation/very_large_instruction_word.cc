/*
 * Bundles instructions into one word that stands in the operand graph in their place. AddSlot and
 * AddSlotFront rewire an instruction's operands to the word through TransferOperands before
 * storing it, whereas ReplaceSlot and InsertSlotBefore touch only the slot list. The slots keep
 * operand lists of their own, so execution, printing and comparison go through them, and
 * destruction has to undo the links of both the slots and the word.
 */
#include "ipu/compiler/representation/very_large_instruction_word.h"

#include <algorithm>
#include <iomanip>

#include "base/logging.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/processor.h"

namespace {

constexpr int kSlotTextWidth = 25;

}  // namespace

VeryLargeInstructionWord::VeryLargeInstructionWord() : Instruction(OPCODE_VLIW, 0, nullptr) {}

VeryLargeInstructionWord::~VeryLargeInstructionWord() {
  for (Instruction* slot : slots_) {
    // The slot's own lists still name operands after TransferOperands, so it lets go of them
    // before the code below may free them.
    slot->DisconnectOperands();
    delete slot;
  }
  slots_.clear();
  // Detach everything first: an operand may be both an input and an output, or an input twice.
  std::vector<Operand*> released;
  for (Operand* output : output_operands_) {
    if (output->producer_ == this) output->producer_ = nullptr;
    // Listed once, since DeleteIfUnused may free the operand and a second call would then touch
    // freed memory.
    if (std::find(released.begin(), released.end(), output) == released.end()) released.push_back(output);
  }
  for (Operand* input : input_operands_) {
    input->consumers_.Remove(this);
    if (std::find(released.begin(), released.end(), input) == released.end()) released.push_back(input);
  }
  output_operands_.clear();
  input_operands_.clear();
  for (Operand* operand : released) operand->DeleteIfUnused(program_);
}

void VeryLargeInstructionWord::Execute(const ExecutionContext& context) {
  for (Instruction* slot : slots_) context.processor_->ExecuteInstruction(slot);
}

bool VeryLargeInstructionWord::IsScalar() const { return true; }

bool VeryLargeInstructionWord::IsEquivalent(const Instruction* other) const {
  if (modifiers().bits() != other->modifiers().bits() || Meta() != other->Meta()) return false;
  const auto* word = dynamic_cast<const VeryLargeInstructionWord*>(other);
  if (word == nullptr || word->slots_.size() != slots_.size()) return false;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]->IsEquivalent(word->slots_[i])) return false;
  }
  return true;
}

void VeryLargeInstructionWord::Print(std::ostream& os) const {
  const std::ios_base::fmtflags flags = os.flags();
  const char fill = os.fill();
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (i != 0) os << " | ";
    // The width holds for one insertion, so it is set again for each slot; a text longer than 25
    // characters is printed in full.
    os << std::setw(kSlotTextWidth) << std::setfill(' ') << std::left << slots_[i]->ToString();
  }
  os.flags(flags);
  os.fill(fill);
}

const std::vector<Instruction*>& VeryLargeInstructionWord::Slots() const { return slots_; }

void VeryLargeInstructionWord::ReplaceSlot(Instruction* old_slot, Instruction* new_slot) {
  auto it = std::find(slots_.begin(), slots_.end(), old_slot);
  CHECK(it != slots_.end());
  *it = new_slot;
  delete old_slot;
}

void VeryLargeInstructionWord::InsertSlotBefore(Instruction* position, Instruction* new_slot) {
  auto it = std::find(slots_.begin(), slots_.end(), position);
  CHECK(it != slots_.end());
  slots_.insert(it, new_slot);
}

void VeryLargeInstructionWord::RemoveDependencies() {
  for (Instruction* slot : slots_) slot->RemoveDependencies();
  Instruction::RemoveDependencies();
}

void VeryLargeInstructionWord::AddSlot(Instruction* inst) {
  TransferOperands(inst);
  slots_.push_back(inst);
}

void VeryLargeInstructionWord::AddSlotFront(Instruction* inst) {
  // The operands still go to the end of the word's lists, whose order is therefore that of adding,
  // not that of the slots.
  TransferOperands(inst);
  slots_.insert(slots_.begin(), inst);
}

void VeryLargeInstructionWord::TransferOperands(Instruction* inst) {
  for (Operand* input : inst->Inputs()) {
    input_operands_.push_back(input);
    // One entry goes and one comes per use: an instruction that reads the same operand twice
    // leaves two entries for the word.
    input->consumers_.RemoveFirst(inst);
    input->consumers_.push_back(this);
  }
  for (Operand* output : inst->Outputs()) {
    output_operands_.push_back(output);
    output->producer_ = this;
  }
  inst->position_ = position_;
}
