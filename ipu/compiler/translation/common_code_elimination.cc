/*
 * Merges repeated computations in one forward walk over the program. An instruction that passes
 * the filters is looked up in the hash table; if an equivalent one is found, readers of the later
 * result are pointed at the earlier one, otherwise the instruction is entered as a candidate.
 * Hashes only narrow the search, and a recursive structural comparison decides. Positions must be
 * current before the first lookup, because the cached pairs and the predicate window are built on
 * them.
 */
#include "ipu/compiler/translation/common_code_elimination.h"

#include <algorithm>
#include <functional>
#include <string>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// `bits` must lie between 1 and 63, since 0 would shift by 64, which is undefined.
uint64_t Rotl(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

bool IsCommutative(const Instruction* inst) { return (inst->Meta() & META_COMMUTATIVE) != 0; }

// Bits 0 to 26: the modifier bits that change what an instruction computes.
constexpr uint32_t kComparedModifierBits = (uint32_t{1} << 27) - 1;

}  // namespace

int32_t InstructionHashTable::IdOf(const Instruction* instruction) { return instruction->id(); }

uint64_t InstructionHashTable::HashOperand(const Operand* operand) {
  const Instruction* producer = operand->producer();
  if (producer != nullptr && producer->Outputs().size() == 1) return Hash(producer);
  return std::hash<std::string>()(operand->ToString());
}

// The memo is keyed by id and not refreshed when inputs change, so a changed instruction keeps its
// old hash until Forget.
uint64_t InstructionHashTable::Hash(const Instruction* instruction) {
  auto memo = hash_memo_.find(instruction->id());
  if (memo != hash_memo_.end()) return memo->second;
  uint64_t h = 0;
  // Inputs from 2 upward do not enter a commutative hash; instructions differing only there
  // collide and AreEquivalent separates them.
  if (IsCommutative(instruction) && instruction->Inputs().size() >= 2) {
    const uint64_t a = HashOperand(instruction->Input(0));
    const uint64_t b = HashOperand(instruction->Input(1));
    // Ordering by size makes the swap invisible: input hashes 5 and 9 give 9 ^ 20 = 29 either way.
    h = std::max(a, b) ^ Rotl(std::min(a, b), 2);
  } else {
    // Here order counts: hashes 5 then 9 give 29, but 9 then 5 give 5 ^ 36 = 33.
    for (const Operand* input : instruction->Inputs()) h = HashOperand(input) ^ Rotl(h, 2);
  }
  const uint64_t k = static_cast<uint64_t>(instruction->modifiers().bits()) ^
                     Rotl(static_cast<uint64_t>(static_cast<int64_t>(instruction->Opcode())), 2);
  const uint64_t hash = h ^ Rotl(k, 2);
  hash_memo_[instruction->id()] = hash;
  return hash;
}

bool InstructionHashTable::AreOperandsEquivalent(const Operand* x, const Operand* y) {
  if (x == y) return true;
  // A placeholder equals only itself, even when the other one prints the same text.
  if (x->Type() == OPERAND_TYPE_PLACEHOLDER || y->Type() == OPERAND_TYPE_PLACEHOLDER) return false;
  if (x->producer() != nullptr) {
    // The output index must agree too, or two different results of equivalent multi-output
    // producers would pass as one value.
    return y->producer() != nullptr && x->producer()->GetOutputIndex(x) == y->producer()->GetOutputIndex(y) &&
           AreEquivalent(x->producer(), y->producer());
  }
  return y->producer() == nullptr && x->ToString() == y->ToString();
}

bool InstructionHashTable::AreEquivalent(const Instruction* a, const Instruction* b) {
  if (a == b) return true;
  // The later position goes first, so a pair at positions 3 and 7 has one key whichever way it is
  // asked.
  const auto key = a->position() >= b->position() ? std::make_pair(a, b) : std::make_pair(b, a);
  if (equivalent_pairs_.count(key) != 0) return true;
  if (a->Opcode() != b->Opcode()) return false;
  if ((a->modifiers().bits() & kComparedModifierBits) != (b->modifiers().bits() & kComparedModifierBits)) {
    return false;
  }
  // Equal totals also make it valid to index both input lists with the same `i` below.
  if (a->GetNumDataInputs() != b->GetNumDataInputs() || a->Inputs().size() != b->Inputs().size()) return false;
  size_t first_in_place = 0;
  if (IsCommutative(a) && a->GetNumDataInputs() >= 2) {
    const bool in_order = AreOperandsEquivalent(a->Input(0), b->Input(0)) &&
                          AreOperandsEquivalent(a->Input(1), b->Input(1));
    if (!in_order && !(AreOperandsEquivalent(a->Input(0), b->Input(1)) &&
                       AreOperandsEquivalent(a->Input(1), b->Input(0)))) {
      return false;
    }
    first_in_place = 2;
  }
  for (size_t i = first_in_place; i < a->Inputs().size(); ++i) {
    if (!AreOperandsEquivalent(a->Inputs()[i], b->Inputs()[i])) return false;
  }
  // Only successes are cached; a failed comparison is worked out again when asked again.
  equivalent_pairs_.insert(key);
  return true;
}

Instruction* InstructionHashTable::FindEquivalent(const Instruction* instruction, int32_t predicate_window) {
  const auto range = entries_.equal_range(Hash(instruction));
  const bool predicate = !instruction->Outputs().empty() && instruction->Output(0)->IsPredicate();
  for (auto it = range.first; it != range.second; ++it) {
    Instruction* candidate = it->second;
    // With a window of 32, positions 40 and 8 may share a predicate, while 41 and 8 may not.
    if (predicate && instruction->position() - candidate->position() > predicate_window) continue;
    if (candidate->block_head() == instruction->block_head() && AreEquivalent(instruction, candidate)) {
      return candidate;
    }
  }
  return nullptr;
}

void InstructionHashTable::Insert(Instruction* instruction) { entries_.emplace(Hash(instruction), instruction); }

void InstructionHashTable::Remove(const Instruction* instruction) {
  // Hash memoises its result, so Forget has to come after this call.
  entries_.erase(Hash(instruction));
  Forget(instruction);
}

CommonCodeElimination::CommonCodeElimination(Program* program, bool skip_sram_results)
    : BaseTranslation(program), skip_sram_results_(skip_sram_results) {}

void CommonCodeElimination::Translate() {
  UpdateInstructionPositions(program_);
  for (auto it = program_->instructions().begin(); it != program_->instructions().end();) {
    Instruction* inst = *it++;
    // Instructions skipped here or below are not inserted either, so they cannot serve as
    // candidates for later ones.
    if (inst->HasSideEffects() || inst->Outputs().size() != 1) continue;
    Operand* result = inst->Output(0);
    if (HasNonNullBlockStartUse(result)) continue;
    if (skip_sram_results_ && (result->Meta() & OPERAND_SRAM) != 0) continue;
    Instruction* equivalent = table_.FindEquivalent(inst, predicate_window_);
    if (equivalent != nullptr) {
      ReplaceOperand(result, equivalent->Output(0));
      // The duplicate is not inserted, so a third copy is matched against the first.
      table_.Forget(inst);
    } else {
      table_.Insert(inst);
    }
  }
  // Merged duplicates are still in the list with unread results until this removes them.
  DeadCodeElimination(program_).Translate();
}

}  // namespace translation
