// Memory dependency insertion (phase "memory_dependency"): generic dependencies that keep the sheet
// accesses of one buffer in the order of their traversal iterations, and the loads and stores of
// each memory family in program order, so that later scheduling cannot reorder them.
#ifndef IPU_COMPILER_TRANSLATION_MEMORY_DEPENDENCY_INSERTION_H_
#define IPU_COMPILER_TRANSLATION_MEMORY_DEPENDENCY_INSERTION_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ipu/compiler/analysis/traversal_loop_info.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {

class MemoryDependencyInsertion : public BaseTranslation {
 public:
  explicit MemoryDependencyInsertion(Program* program);
  ~MemoryDependencyInsertion() override;

  void Translate() override;

  // `group` holds sheet accesses of one buffer and side in program order, the accesses of one
  // iteration adjacent: every access of an iteration waits for every access of the iteration seen
  // before it. An iteration that comes back after another is fatal.
  void OrderIterations(const std::vector<Instruction*>& group);
  // The same over accesses given with their iterations.
  static void OrderIterations(const std::vector<std::pair<Instruction*, int32_t>>& group);
  // Family 1 (ldu, ldw / stu, stw) and family 2 (ldpm, ldp, lddm, ldd / stpm, stp, stdm, stia):
  // a load waits for the family's last store; a store waits for every earlier load of its family
  // in the program and for the family's last store.
  void OrderMemoryAccesses();

 private:
  std::unique_ptr<analysis::TraversalLoopInfo> loop_info_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_MEMORY_DEPENDENCY_INSERTION_H_
