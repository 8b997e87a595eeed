// Traversal code insertion: a kernel written for one output position gets the two loops that walk
// the image (y outside, x inside) around its body, with the scalar positions as counters and the
// program's range symbols as bounds and steps; a preamble block runs once before the loops, and
// the first-position test becomes a comparison with the loop start.
#ifndef IPU_COMPILER_TRANSLATION_TRAVERSAL_CODE_INSERTION_H_
#define IPU_COMPILER_TRANSLATION_TRAVERSAL_CODE_INSERTION_H_

#include <cstdint>

#include "ipu/compiler/translation/base_translation.h"

namespace translation {

class TraversalCodeInsertion : public BaseTranslation {
 public:
  explicit TraversalCodeInsertion(Program* program);
  ~TraversalCodeInsertion() override;

  void Translate() override;

  // Wraps the body (after the preamble, up to the last instruction) in a loop over dimension
  // `dimension` (0 x, 1 y) stepping by `stride`.
  void InsertTraversalLoop(int dimension, int32_t stride);
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_TRAVERSAL_CODE_INSERTION_H_
