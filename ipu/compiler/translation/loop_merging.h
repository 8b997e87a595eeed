// Loop and block merging: consecutive sibling loops over the same range become one loop whose body
// is the first body followed by the second, and consecutive ifs on equivalent conditions become one
// if, so the stencil processor runs less control flow and the scheduler can interleave the bodies.
#ifndef IPU_COMPILER_TRANSLATION_LOOP_MERGING_H_
#define IPU_COMPILER_TRANSLATION_LOOP_MERGING_H_

#include <memory>
#include <vector>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/common_code_elimination.h"
#include "ipu/compiler/translation/dependency_analysis.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

class LoopMerging : public BaseTranslation {
 public:
  // One node of the block tree: a block start (null for the program level) and its child blocks
  // in program order.
  struct BlockNode {
    Instruction* block = nullptr;
    std::vector<std::unique_ptr<BlockNode>> children;
  };

  // `description` is the one the program is rescheduled for after a merge.
  LoopMerging(Program* program, const StencilProcessorDescription& description);
  ~LoopMerging() override;

  // Builds the block tree, merges siblings at every depth and, when anything merged, reschedules
  // the program.
  void Translate() override;

  // Merges runs of mergeable siblings among the node's children into the first of each run, then
  // recurses into the remaining children; true when anything merged at any depth.
  bool MergeSiblings(BlockNode* node);
  // Same block head, equal end and step, equal starts (through copies), `b` independent of `a`,
  // and imports that can be matched by operand.
  bool CanMergeLoops(Instruction* a, Instruction* b);
  // Same block head, equivalent conditions, no output of `a` that `b` reads read by anything else,
  // and imports that can be matched by operand.
  bool CanMergeIfs(Instruction* a, Instruction* b);
  // Moves the body of `b` to the end of `a`'s body, joins their imports and exports, and removes
  // `b` and its block end.
  void MergeBlocks(Instruction* a, Instruction* b);

 private:
  // Whether every import of `b` that `a` also imports can be joined soundly (see the source).
  bool ImportsMatch(Instruction* a, Instruction* b) const;

  StencilProcessorDescription description_;
  DependencyAnalysis dependencies_;
  CommonCodeElimination equivalence_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_LOOP_MERGING_H_
