// Removal of line-buffer stores to program buffers that the program writes and never reads, with
// the stalls that wait for them. Runs once input and output instructions have been translated.
#ifndef IPU_COMPILER_TRANSLATION_DEAD_STORE_ELIMINATION_H_
#define IPU_COMPILER_TRANSLATION_DEAD_STORE_ELIMINATION_H_

#include "ipu/compiler/translation/base_translation.h"

namespace translation {

class DeadStoreElimination : public BaseTranslation {
 public:
  using BaseTranslation::BaseTranslation;
  ~DeadStoreElimination() override = default;
  void Translate() override;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_DEAD_STORE_ELIMINATION_H_
