// Select trees: a chain of `sel` instructions of one block whose leaves are loads that differ only
// in buffer and offsets. With scalar predicates the choice is made on the scalar side (buffer and
// offsets selected first) and the value loaded once.
#ifndef IPU_COMPILER_TRANSLATION_SELECT_TREE_OPTIMIZATION_H_
#define IPU_COMPILER_TRANSLATION_SELECT_TREE_OPTIMIZATION_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/instruction_cluster.h"

namespace translation {

class SelectTree : public InstructionCluster {
 public:
  // The tree of `root` (a sel), members sorted by instruction id.
  static std::unique_ptr<SelectTree> Create(Instruction* root);

  // Adds the sel `select` and, through its inputs 1 and 2, the sels of the same block producing them.
  void Add(Instruction* select) override;
  std::string ToString() const override;

  // The one value leaving the tree.
  Operand* GetLiveOut() const;
  // The live-ins that are not predicates.
  std::vector<OperandUse> GetDataInputs() const;
  // Copies of the members computing `result`: predicates are kept, every other live-in (v, u) is
  // replaced by `map(v, u)`.
  std::vector<Instruction*> CloneWithInputs(Operand* result,
                                            const std::function<Operand*(Operand*, Instruction*)>& map) const;

  Instruction* root() const { return root_; }

 private:
  explicit SelectTree(Instruction* root);

  Instruction* root_;
};

class SelectTreeOptimization : public BaseTranslation {
 public:
  using BaseTranslation::BaseTranslation;

  void Translate() override;

  // Whether the rewrite applies; each refusal is logged at verbose level 2.
  bool CanOptimize(const SelectTree& tree) const;
  // One `input` reading scalar selections of the differing operands replaces the tree.
  void OptimizeTree(SelectTree* tree);

  const std::vector<std::unique_ptr<SelectTree>>& trees() const { return trees_; }

 private:
  void CollectTrees();

  std::vector<std::unique_ptr<SelectTree>> trees_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_SELECT_TREE_OPTIMIZATION_H_
