// Turns the structured loop and if blocks into the machine form: a block_start / block_end pair
// whose second input is a branch predicate, with the counter arithmetic, comparisons and vbranch
// instructions in front of them.
#ifndef IPU_COMPILER_TRANSLATION_LOWER_LOOPS_H_
#define IPU_COMPILER_TRANSLATION_LOWER_LOOPS_H_

#include <map>
#include <vector>

#include "ipu/compiler/translation/base_translation.h"

class Instruction;
class Operand;
class Program;

namespace translation {

class LowerLoops : public BaseTranslation {
 public:
  explicit LowerLoops(Program* program);
  ~LowerLoops() override;

  void Translate() override;

  // Each replaces one block instruction by its block_start or block_end.
  void LowerLoop(Instruction* loop);
  void LowerEndloop(Instruction* endloop);
  void LowerIf(Instruction* if_instruction);
  void LowerEndif(Instruction* endif);
  // A block_start (block_end) that takes inst's place, handle, imports and exports, branching on
  // `predicate`.
  Instruction* MakeBlockStart(Instruction* inst, Operand* predicate);
  Instruction* MakeBlockEnd(Instruction* inst, Operand* predicate);

 private:
  // A vbranch of `condition` with inst's modifiers, placed before inst; returns its output.
  Operand* InsertBranch(Instruction* inst, Operand* condition);
  void ReleaseRemoved();
  Instruction* MakeBlock(Instruction* inst, int opcode, Operand* first_input, Operand* predicate);

  // Replaced block starts and their block_starts.
  std::map<const Instruction*, Instruction*> replaced_;
  // The replaced block starts, unlinked but not yet destroyed.
  std::vector<Instruction*> removed_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_LOWER_LOOPS_H_
