// Moves input 1 of a `sel` into a register of the select's own kind when it is a constant, or a
// scalar for a vector select: the machine's select reads that input from a register of its lanes.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_LOWER_SELECT_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_LOWER_SELECT_H_

#include "ipu/compiler/translation/base_translation.h"

class Program;

namespace translation {

class LowerSelect : public BaseTranslation {
 public:
  explicit LowerSelect(Program* program);

  void Translate() override;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_LOWER_SELECT_H_
