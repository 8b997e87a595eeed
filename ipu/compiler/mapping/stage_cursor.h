// A stage cursor follows one stage's accesses to one line buffer along x or y of the traversal:
// at each step the execution range the stage covers and the buffer range it reads or writes.
#ifndef IPU_COMPILER_MAPPING_STAGE_CURSOR_H_
#define IPU_COMPILER_MAPPING_STAGE_CURSOR_H_

#include <cstdint>
#include <memory>
#include <ostream>

#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/hal/common.h"

namespace mapping {

class StageCursor {
 public:
  // A cursor at the stage's origin step (a compute writer moved by its buffer's output access
  // iteration in x); with `advance_to_buffer` moved forward until its buffer range reaches the
  // buffer's image region. The stride must be positive.
  static std::unique_ptr<StageCursor> CreateWriteCursor(bool is_x, const PipelineStage* writer,
                                                        const PipelineBuffer* buffer, bool advance_to_buffer);
  static std::unique_ptr<StageCursor> CreateReadCursor(bool is_x, const PipelineStage* reader,
                                                       const PipelineBuffer* buffer, bool advance_to_buffer);

  // Recomputes the buffer range of the current step.
  void Update();
  void Advance();
  void Retreat();
  // The buffer range one step forward (back); the cursor is unchanged.
  base::Range PeekNext() const;
  base::Range PeekPrevious() const;
  // The stride in buffer units.
  int32_t StrideInBuffer() const;
  // Moves to the last step whose buffer range ends at or before the other's end.
  void SyncTo(const StageCursor& other);

  const PipelineStage* stage() const { return stage_; }
  bool is_x() const { return is_x_; }
  int32_t iteration() const { return iteration_; }
  const base::Range& position() const { return position_; }
  const base::Range& buffer_range() const { return buffer_range_; }
  int32_t stride() const { return stride_; }
  bool is_read() const { return is_read_; }
  const InputOutputBuffer* program_buffer() const { return program_buffer_; }

 private:
  StageCursor() = default;
  static std::unique_ptr<StageCursor> Create(bool is_x, bool is_read, const PipelineStage* stage,
                                             const PipelineBuffer* buffer, bool advance_to_buffer);

  const PipelineStage* stage_ = nullptr;
  bool is_x_ = true;
  int32_t iteration_ = 0;
  base::Range position_;
  base::Range buffer_range_;
  int32_t stride_ = 0;
  bool is_read_ = false;
  const InputOutputBuffer* program_buffer_ = nullptr;
};

// "s(a:b),b(c:d)[stride]".
std::ostream& operator<<(std::ostream& os, const StageCursor& cursor);

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_STAGE_CURSOR_H_
