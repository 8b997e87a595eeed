// Whether a line buffer can be a sliding buffer (full-width rows plus a sliding part that moves
// with the writer), which needs its writer and its reader to walk it in the same rhythm, and the
// row offset of such a buffer.
#ifndef IPU_COMPILER_MAPPING_SLIDING_BUFFER_ANALYZER_H_
#define IPU_COMPILER_MAPPING_SLIDING_BUFFER_ANALYZER_H_

#include <cstdint>

#include "ipu/compiler/representation/pipeline.h"

namespace analysis {

class SlidingBufferAnalyzer {
 public:
  // The dimension of the cursors it compares: x when true, y (rows) when false.
  explicit SlidingBufferAnalyzer(bool is_x) : is_x_(is_x) {}

  // False, with the reason at verbose level 2, when a reader resamples fractionally in x, the access
  // patterns do not match, a reader starts below the image start, the buffer is padded other than
  // by a constant, its writer is a MIPI transfer, or it has several readers.
  bool CanUseSlidingBuffer(const PipelineBuffer* buffer) const;
  // The row offset of the sliding part (0 or negative) for `sb_rows` sliding rows.
  int32_t CalculateFbOffset(const PipelineBuffer* buffer, int32_t sb_rows) const;

 private:
  // Every reader steps through the buffer as the writer does: the same stride in buffer lines, and,
  // synced to the writer, a range that starts no earlier than the writer's previous range and ends
  // no later than its current one.
  bool AccessPatternsMatch(const PipelineBuffer* buffer) const;

  bool is_x_;
};

}  // namespace analysis

#endif  // IPU_COMPILER_MAPPING_SLIDING_BUFFER_ANALYZER_H_
