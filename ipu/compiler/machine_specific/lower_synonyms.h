// Rewrites instructions that are synonyms of machine instructions once registers are allocated:
// register copies and broadcasts, predicate moves, multiplies and multiply-adds, and `makehalo`.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_LOWER_SYNONYMS_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_LOWER_SYNONYMS_H_

#include "ipu/compiler/translation/base_translation.h"

class Instruction;
class Program;

namespace translation {

class LowerSynonyms : public BaseTranslation {
 public:
  explicit LowerSynonyms(Program* program);

  void Translate() override;

 private:
  // The machine instruction that `inst` stands for, with `inst`'s output 0, or null.
  Instruction* Rewrite(Instruction* inst);
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_LOWER_SYNONYMS_H_
