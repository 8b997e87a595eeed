/*
 * Runs two passes over a program's instruction list. The narrowing pass reads the program's value
 * bounds, which must be filled in beforehand, and changes only the width modifier of the
 * instructions that pass its checks. The address pass reduces an address to base, scale and
 * offset, builds one instruction for that form and keeps it in a cache keyed by block and form, so
 * that later accesses in the same block can read it. Address chains left without readers are
 * removed on the way.
 */
#include "ipu/compiler/translation/bit_width_optimization.h"

#include <cstdio>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/bounds.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

// ---------------------------------------------------------------------------------------------
// Bit widths

bool BitWidthOptimization::IsCandidate(const Instruction* instruction) {
  const int opcode = instruction->Opcode();
  return instruction->modifiers().width() == 32 && instruction->modifiers().precision_ == 0 &&
         !instruction->IsFloatingPoint() && opcode != OPCODE_store && opcode != OPCODE_input &&
         opcode != OPCODE_output;
}

// An operand without a bounds entry counts as not fitting, so an unknown value keeps its
// instruction at 32 bits.
bool BitWidthOptimization::Fits(const Operand* operand, const Bounds& range) const {
  auto it = program_->bounds().find(operand->id());
  return it != program_->bounds().end() && it->second.IsSubsetOf(range);
}

bool BitWidthOptimization::InputsFit(const Instruction* instruction, const Bounds& range) const {
  // For a block instruction only the operands before the first import are checked here; carried
  // values are checked from the instruction that produces them, in OutputsFit.
  const int count = IsBlockInstruction(instruction) ? GetBlockImportIndex(instruction)
                                                    : static_cast<int>(instruction->Inputs().size());
  for (int i = 0; i < count && i < static_cast<int>(instruction->Inputs().size()); ++i) {
    const Operand* input = instruction->Input(i);
    if (input->IsData() && !Fits(input, range)) return false;
  }
  return true;
}

bool BitWidthOptimization::OutputsFit(const Instruction* instruction, const Bounds& range) const {
  const int count = IsBlockInstruction(instruction) ? GetBlockExportIndex(instruction)
                                                    : static_cast<int>(instruction->Outputs().size());
  for (int i = 0; i < count && i < static_cast<int>(instruction->Outputs().size()); ++i) {
    const Operand* output = instruction->Output(i);
    if (!output->IsData()) continue;
    if (!Fits(output, range)) return false;
    // A value carried through a block must fit on both sides of the block's gates.
    for (const Instruction* consumer : output->consumers()) {
      if (!consumer->IsBlockStart() && !consumer->IsBlockEnd()) continue;
      // A carried value has the same index in all four operand lists of the block's start and end.
      // For a value at loop input 4, the loop's input and output 4 and the endloop's input and
      // output 4 must all fit.
      const int index = GetInputIndex(consumer, output);
      const Instruction* block_start = consumer->IsBlockEnd() ? GetBlockStart(consumer) : consumer;
      const Instruction* block_end = GetBlockEnd(block_start);
      for (const Instruction* block : {block_start, block_end}) {
        // The start and end may have lists of different lengths, so each list is checked before it
        // is indexed.
        if (index < static_cast<int>(block->Inputs().size())) {
          const Operand* input = block->Input(index);
          if (input->IsData() && !Fits(input, range)) return false;
        }
        if (index < static_cast<int>(block->Outputs().size())) {
          const Operand* paired = block->Output(index);
          if (paired->IsData() && !Fits(paired, range)) return false;
        }
      }
    }
  }
  return true;
}

void BitWidthOptimization::Translate() {
  // With an empty table no data operand could pass Fits, so the pass stops here instead of quietly
  // narrowing next to nothing.
  CHECK(!program_->bounds().empty());
  for (Instruction* instruction : program_->instructions()) {
    if (!IsCandidate(instruction)) continue;
    // The sign decides the range: -32768 to 32767 if signed, 0 to 65535 if not. A value in -1 to 5
    // therefore blocks an unsigned instruction but not a signed one.
    const Bounds range = Bounds::ForType(16, instruction->is_signed(), false);
    if (!InputsFit(instruction, range) || !OutputsFit(instruction, range)) continue;
    InstructionModifiers modifiers = instruction->modifiers();
    modifiers.SetWidth(16);
    instruction->set_modifiers(modifiers);
    if (IsDebugOutputOn()) printf("Reducing bitwidth: %s\n", instruction->ToString().c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// Addresses

AddressOptimization::AddressInputs AddressOptimization::VirtualAddressInputs() {
  return {{OPCODE_vldpm, {2, true}}};
}

AddressOptimization::AddressInputs AddressOptimization::PhysicalAddressInputs() {
  return {{OPCODE_vldpm, {2, false}}, {OPCODE_ldp, {0, false}}, {OPCODE_stpm, {1, false}}, {OPCODE_ldvec, {1, false}}};
}

AddressOptimization::AddressOptimization(Program* program, const AddressInputs& address_inputs)
    : BaseTranslation(program), address_inputs_(address_inputs) {}

void AddressOptimization::Translate() {
  // Rewriting an address inserts and removes instructions, so the walk uses a copy of the list.
  const std::vector<Instruction*> instructions(program_->instructions().begin(), program_->instructions().end());
  for (Instruction* instruction : instructions) {
    auto range = address_inputs_.equal_range(instruction->Opcode());
    for (auto it = range.first; it != range.second; ++it) {
      const int index = static_cast<int>(it->second.first);
      if (index >= static_cast<int>(instruction->Inputs().size())) continue;
      Instruction* mad = instruction->Input(index)->producer();
      // The mad itself stays; its factor (input 0) and its addend (input 2) are each reduced as
      // separate addresses, and input 1 is untouched.
      if (it->second.second && mad != nullptr && mad->Opcode() == OPCODE_mad) {
        OptimizeAddressInput(mad, 0);
        OptimizeAddressInput(mad, 2);
      } else {
        OptimizeAddressInput(instruction, index);
      }
    }
  }
}

void AddressOptimization::OptimizeAddressInput(Instruction* instruction, int index) {
  Operand* address = instruction->Input(index);
  if (address->IsConstant()) return;
  const AffineForm form = GetAffineForm(address, program_);
  Instruction* producer = address->producer();
  if (form.base == address) return;
  // The producer already reads the base directly, as in t0 + 8, so a new instruction would not
  // shorten the chain.
  if (producer != nullptr && !producer->Inputs().empty() && form.base == producer->Input(0)) return;
  if (form.base != nullptr) {
    // The block head is part of the key, so equal forms in a loop body and outside it get separate
    // instructions.
    const CacheKey key{instruction->block_head(), form};
    auto cached = cache_.find(key);
    if (cached != cache_.end()) {
      ReplaceInput(instruction, index, cached->second->Output(0));
    } else {
      // The canonical instruction takes over the address operand, so it goes where the old chain
      // ended (right after its last instruction): every reader of the address stays after it.
      Instruction* position = producer != nullptr ? program_->Next(producer) : instruction;
      Operand* result = InsertScaleAndOffset(position, form.base, form.scale, form.offset,
                                             instruction->modifiers().width(), true);
      // The cache holds instructions rather than operands, so the result must have a producer.
      Instruction* canonical = result->producer();
      CHECK(canonical != nullptr);
      if (!canonical->is_signed()) canonical->AddModifier(INSTRUCTION_MODIFIER_s);
      cache_[key] = canonical;
      // Every reader of the address now reads the canonical instruction's result.
      if (producer != nullptr) MoveOutput(producer, producer->GetOutputIndex(address), canonical, 0);
    }
  } else {
    // Without a base the whole address is the offset: an add of 2 and 3 becomes the constant 5.
    ReplaceInput(instruction, index, CreateConstantOperand(OPERAND_CONSTANT_Constant, form.offset));
  }
  // After a cache hit other instructions may still read the old address, so its producer goes only
  // once it is dead.
  if (producer != nullptr && producer->program() != nullptr && producer->IsDeadCode(false)) {
    RemoveInstructionAndRelease(producer, true);
  }
}

}  // namespace translation
