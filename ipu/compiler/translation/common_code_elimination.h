// Common code elimination: an instruction that computes the same value as an earlier instruction
// of the same block has its uses redirected to the earlier result.
#ifndef IPU_COMPILER_TRANSLATION_COMMON_CODE_ELIMINATION_H_
#define IPU_COMPILER_TRANSLATION_COMMON_CODE_ELIMINATION_H_

#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "ipu/compiler/translation/base_translation.h"

class Instruction;
class Operand;
class Program;

namespace translation {

// Structural hashes of instructions and the equivalence tests behind them.
class InstructionHashTable {
 public:
  // Memoised by instruction id: the inputs' hashes (in either order for commutative
  // instructions), the modifiers and the opcode.
  uint64_t Hash(const Instruction* instruction);
  // The producer's hash for an operand whose producer has one output, else a hash of its text.
  uint64_t HashOperand(const Operand* operand);
  // An earlier candidate of the same block computing the same value, or null. Predicate results
  // are reused only within `predicate_window` positions.
  Instruction* FindEquivalent(const Instruction* instruction, int32_t predicate_window);
  // Same opcode and modifiers, and equivalent inputs (inputs 0 and 1 of a commutative instruction
  // in either order; every other input, dependencies included, in place).
  bool AreEquivalent(const Instruction* a, const Instruction* b);
  bool AreOperandsEquivalent(const Operand* x, const Operand* y);

  // Adds the instruction after every entry of the same hash.
  void Insert(Instruction* instruction);
  // Erases every entry with the instruction's hash, whichever instruction it holds, and the
  // instruction's memoised hash.
  void Remove(const Instruction* instruction);
  void Forget(const Instruction* instruction) { hash_memo_.erase(IdOf(instruction)); }

 private:
  static int32_t IdOf(const Instruction* instruction);

  std::multimap<uint64_t, Instruction*> entries_;
  std::map<int32_t, uint64_t> hash_memo_;
  std::set<std::pair<const Instruction*, const Instruction*>> equivalent_pairs_;
};

class CommonCodeElimination : public BaseTranslation {
 public:
  // The distance, in list positions, over which a predicate result is reused.
  static constexpr int32_t kPredicateWindow = 32;

  // With `skip_sram_results` (the second run), instructions writing a memory operand (spill or
  // sheet) are neither merged nor candidates.
  explicit CommonCodeElimination(Program* program, bool skip_sram_results = false);
  ~CommonCodeElimination() override = default;
  void Translate() override;

  bool AreOperandsEquivalent(const Operand* x, const Operand* y) { return table_.AreOperandsEquivalent(x, y); }
  InstructionHashTable& table() { return table_; }

 private:
  InstructionHashTable table_;
  bool skip_sram_results_;
  int32_t predicate_window_ = kPredicateWindow;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_COMMON_CODE_ELIMINATION_H_
