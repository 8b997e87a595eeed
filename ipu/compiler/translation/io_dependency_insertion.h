// Ordering of I/O operations as dependency operands, and the merging of neighbouring constant
// loads into two-element loads.
#ifndef IPU_COMPILER_TRANSLATION_IO_DEPENDENCY_INSERTION_H_
#define IPU_COMPILER_TRANSLATION_IO_DEPENDENCY_INSERTION_H_

#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {

// Turns memory barriers into `memdep` nodes and connects the accesses of one buffer in program
// order. Four rules run in this order: full barriers (`membarall`), buffer barriers (`membar`)
// with the order of line-buffer writes, local-memory order (`load`/`store`), and sheet-access
// order (resource dependencies from the last access that sets start/io flags). Safe to run again:
// rules 1 to 3 add nothing twice; rule 4 adds its resource dependencies once more.
class IODependencyInsertion : public BaseTranslation {
 public:
  using BaseTranslation::BaseTranslation;
  void Translate() override;

 private:
  void InsertFullBarriers();
  void InsertBufferBarriers();
  void InsertLocalMemoryOrder();
  void InsertSheetAccessOrder();
};

// Merges groups of `ldu` (into `ldw`) or `vldu` loads whose addresses differ only in the low
// bits below the width: same block, base, aligned offset, signedness and (for `vldu`) data inputs.
class LoadVectorization : public BaseTranslation {
 public:
  LoadVectorization(Program* program, int width) : BaseTranslation(program), width_(width) {}
  void Translate() override;

 private:
  const int width_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_IO_DEPENDENCY_INSERTION_H_
