// Lifetime splitting: values stop travelling through blocks that neither change nor read them.
//
// A block pair whose inside value reaches the block end unchanged becomes a pure import (the block
// reads the outside value itself), and an import that nothing inside the block reads is removed.
// Blocks whose pairs change are examined again, until no block changes. Positions must be current.
#ifndef IPU_COMPILER_TRANSLATION_LIFETIME_SPLITTING_H_
#define IPU_COMPILER_TRANSLATION_LIFETIME_SPLITTING_H_

#include <set>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {

class LifetimeSplitting : public BaseTranslation {
 public:
  using BaseTranslation::BaseTranslation;

  // Splits every block of the program and then marks the program's lifetimes as split.
  void Translate() override;

  // Puts the block of every block instruction on the way back from `operand` to its first
  // non-block producer into the worklist.
  void AddProducerBlocks(Operand* operand);
  // Puts the block of every block instruction that reads `operand`, other than `handle`'s.
  void AddConsumerBlocks(const Operand* handle, const Operand* operand);
  // Makes pair `index` of the block a pure import when the block does not change the value (or
  // nothing uses the changed value); false when the pair must stay. A block end that lists fewer
  // pairs than its start is completed first (`CompleteBlockEnd`): the pairs it leaves out become
  // pure imports or go.
  bool BypassBlockOperandPair(Operand* handle, Instruction* block_start, int index);
  // Removes pure import `index` when nothing inside the block reads the value (the block end at
  // another pair included); false otherwise.
  bool RemoveBlockOperandPair(Operand* handle, Instruction* block_start, int index);
  // Leaves each register value imported once by the block start: of two pure imports of a value
  // the later goes; a carried pair starting from a value another pair imports too reads a `set`
  // copy of it (the pure import keeps the value itself).
  void ImportEachValueOnce(Operand* handle, Instruction* block_start);

 private:
  // A fixed total order over handles, so that a program always splits the same way.
  // Takes pair `index` out of the block start and its end.
  void RemovePair(Operand* handle, Instruction* block_start, int index);

  struct ById {
    bool operator()(const Operand* a, const Operand* b) const { return a->id() < b->id(); }
  };

  std::set<Operand*, ById> worklist_;
  // Placeholders taken off removed pairs; freed at the end of Translate unless still in use (a
  // null dependency read from text may stand in several pairs).
  std::set<Operand*> removed_placeholders_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_LIFETIME_SPLITTING_H_
