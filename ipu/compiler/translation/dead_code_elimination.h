// Removal of instructions whose results nobody reads, of sel instructions with a constant
// condition (folded into a mov) and of loops that cannot run.
#ifndef IPU_COMPILER_TRANSLATION_DEAD_CODE_ELIMINATION_H_
#define IPU_COMPILER_TRANSLATION_DEAD_CODE_ELIMINATION_H_

#include <vector>

#include "ipu/compiler/translation/base_translation.h"

class Instruction;
class Operand;
class Program;

namespace translation {

class DeadCodeElimination : public BaseTranslation {
 public:
  using BaseTranslation::BaseTranslation;
  ~DeadCodeElimination() override = default;
  void Translate() override;

 private:
  void RemoveLoop(Instruction* loop);
};

// Removes `instruction` (with `remove_dead_producers`, also the producers left dead, recursively)
// and frees the operands that only the removed instructions referred to: outputs left without
// producer and inputs left without consumer. Block placeholders are shared and never freed.
// With `ignore_non_data`, dependency outputs do not count as uses of a producer.
void RemoveInstructionAndRelease(Instruction* instruction, bool remove_dead_producers = false,
                                 bool ignore_non_data = false);
// Frees every operand of `operands` that nothing produces, reads or holds any more.
void ReleaseUnused(Program* program, const std::vector<Operand*>& operands);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_DEAD_CODE_ELIMINATION_H_
