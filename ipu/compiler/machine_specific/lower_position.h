// Replaces the vector lane-position operands ("x", "y", "lx", "ly") by registers read with
// `rdstat`, one read per block: "x" and "y" add the traversal origin to the lane coordinate.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_LOWER_POSITION_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_LOWER_POSITION_H_

#include <map>
#include <utility>

#include "ipu/compiler/translation/base_translation.h"

class Instruction;
class Operand;
class Program;

namespace translation {

class LowerPosition : public BaseTranslation {
 public:
  explicit LowerPosition(Program* program);

  void Translate() override;

 private:
  // The operand that carries `position` inside the block of `inst`, made before `inst` on first use.
  Operand* PositionInBlock(Instruction* inst, Operand* position);

  // (block head, position operand) -> the register that holds it in that block.
  std::map<std::pair<const Instruction*, const Operand*>, Operand*> cache_;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_LOWER_POSITION_H_
