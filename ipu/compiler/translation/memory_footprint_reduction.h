// Memory footprint reduction (phase "memory_footprint_reduction"): an accumulator buffer is written
// with sheet stores and read back by the same kernel. Rows that are written but that no read
// window of any traversal step covers need not be written: every stsheet of the buffer is shrunk
// to the contiguous range of written rows that some read covers (the live write range) by raising
// its skip y and lowering its height. The pipeline recomputes the buffers' access regions before
// and after this pass.
#ifndef IPU_COMPILER_TRANSLATION_MEMORY_FOOTPRINT_REDUCTION_H_
#define IPU_COMPILER_TRANSLATION_MEMORY_FOOTPRINT_REDUCTION_H_

#include <memory>

#include "ipu/compiler/analysis/traversal_loop_info.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/hal/common.h"

namespace translation {

class MemoryFootprintReduction : public BaseTranslation {
 public:
  explicit MemoryFootprintReduction(Program* program);
  ~MemoryFootprintReduction() override;

  void Translate() override;

  // Shrinks the stsheets of one accumulator buffer to its live write range. A buffer whose live
  // range equals its write range is left as it is; so is one whose read rows do not form one run
  // within what is written (empty live range), and one of a program whose traversal stride in y
  // is below 1.
  void ReduceFootprint(InputOutputBuffer* buffer);
  // The written rows of `write_range` that a read window `read_range`, moved by whole traversal
  // strides in y, covers: their hull when they form one run, else the empty range. The stride
  // must be at least 1.
  base::Range LiveWriteRange(const base::Range& write_range, const base::Range& read_range) const;

 private:
  std::unique_ptr<analysis::TraversalLoopInfo> loop_info_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_MEMORY_FOOTPRINT_REDUCTION_H_
