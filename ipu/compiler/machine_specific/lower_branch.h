// Turns every virtual branch of a pISA program cut into VLIW words into a `branch` to the absolute
// index of the word it reaches, found through the handle that links a block's start and end.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_LOWER_BRANCH_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_LOWER_BRANCH_H_

#include "ipu/compiler/translation/base_translation.h"

class Program;

namespace translation {

class LowerBranch : public BaseTranslation {
 public:
  explicit LowerBranch(Program* program);

  void Translate() override;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_LOWER_BRANCH_H_
