// The pipeline runner simulates, along y (or x for sliding buffers), how the stages of a pipeline
// read and write their line buffers step by step, and records per line buffer how many lines it
// must hold so that no stage waits forever. Writers and readers run at the pace their traversal
// allows; a writer overwrites only lines every reader has released unless the simulation would
// otherwise deadlock, in which case the least harmful writer goes ahead and its buffer grows.
//
// A runner keeps pointers into the pipeline and its programs; one runner lives for one simulation.
#ifndef IPU_COMPILER_MAPPING_PIPELINE_RUNNER_H_
#define IPU_COMPILER_MAPPING_PIPELINE_RUNNER_H_

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ipu/compiler/analysis/graph.h"
#include "ipu/compiler/analysis/traversal_loop_info.h"
#include "ipu/compiler/mapping/stage_cursor.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/hal/common.h"

namespace mapping {

class PipelineRunner;

// What the simulation learnt about one line buffer.
struct BufferStats {
  // The largest number of buffer lines held at once so far.
  int32_t min_required_lines = 0;
  // The length of the write cursor's first buffer range.
  int32_t write_lines = 0;
  bool sliding_buffer_candidate = false;
  // The simulation gave up the sliding buffer.
  bool sliding_buffer_disabled = false;
  // Smallest and largest value seen of: a reader's range length; the overlap of a reader's range
  // with its next range; the part of a read range the writer's latest step produced; the rest.
  base::Range read_lines;
  base::Range reuse_lines;
  base::Range lines_from_current;
  base::Range lines_from_prev;
};

// Write policies: 0 writes only over lines every reader released, 1 lets a writer go ahead when
// some reader waits for it (or is finished), 2 forces the write.
enum WritePolicy : int32_t {
  kNormalWrite = 0,
  kRelaxedWrite = 1,
  kForcedWrite = 2,
};

// One line buffer of kind INPUT_OUTPUT or ACCUMULATOR: its writer's cursor, its readers' cursors and
// how far each has got.
class BufferRunner {
 public:
  BufferRunner(PipelineBuffer* buffer, bool sliding_buffer_candidate, bool x_dimension);

  // The buffer's one write cursor; the write position starts at the image range.
  void SetWriteCursor(std::unique_ptr<StageCursor> cursor);
  // The read cursor of reader `index` (the first one given stays); widens the read and reuse lines.
  void AddReadCursor(std::unique_ptr<StageCursor> cursor, int32_t index);

  bool CanRead(int32_t index) const;
  bool CanWrite(int32_t policy) const;
  void UpdateMinRequiredLines();
  // The writer goes ahead although a reader of the candidate waits elsewhere: no sliding buffer.
  void DisableSlidingBuffer();
  void RecordReadStats(int32_t index);
  // Releases the lines reader `index` no longer needs and moves its cursor one step.
  void Read(int32_t index);
  // Marks the write range written and moves the write cursor one step.
  void Write();
  void UpdateReaderPosition(int32_t index);

  // E - m: the lines from the slowest reader's position to the end of the current write range.
  int64_t RequiredLines() const;
  // Clamped into the image range.
  int32_t Clamp(int32_t value) const { return image_range_.Clamp(value); }

  PipelineBuffer* buffer() const { return buffer_; }
  const BufferStats& buffer_stats() const { return buffer_stats_; }
  const base::Range& image_range() const { return image_range_; }
  StageCursor* write_cursor() const { return write_cursor_.get(); }
  StageCursor* read_cursor(int32_t index) const;
  const std::map<int32_t, std::unique_ptr<StageCursor>>& read_cursors() const { return read_cursors_; }
  int32_t write_position() const { return write_position_; }
  const std::map<int32_t, int32_t>& reader_positions() const { return reader_positions_; }
  void set_write_position(int32_t position) { write_position_ = position; }
  void set_reader_position(int32_t index, int32_t position) { reader_positions_[index] = position; }

 private:
  friend std::unique_ptr<PipelineRunner> BuildPipelineRunner(Pipeline* pipeline,
                                                             const std::set<PipelineBuffer*>& candidates,
                                                             bool x_dimension);

  bool IsWriterStage(const PipelineStage* stage) const;

  PipelineBuffer* buffer_;  // not owned
  BufferStats buffer_stats_;
  base::Range image_range_;
  std::unique_ptr<StageCursor> write_cursor_;
  std::map<int32_t, std::unique_ptr<StageCursor>> read_cursors_;
  int32_t write_position_ = 0;
  std::map<int32_t, int32_t> reader_positions_;
};

// "buffer<id>: wr(p)(a:b), rd0(p)(a:b), ...".
std::ostream& operator<<(std::ostream& os, const BufferRunner& runner);

// One stage that reads or writes line buffers: its accesses in replay order and how far it got.
class StageRunner {
 public:
  struct Access {
    BufferRunner* buffer_runner = nullptr;
    analysis::BufferAccessType type = analysis::BUFFER_READ_START;
    int32_t reader_index = 0;

    bool IsRead() const;
    bool IsWrite() const { return !IsRead(); }
    // The write cursor for writes, the reader's read cursor for reads.
    StageCursor* cursor() const;
  };

  StageRunner(PipelineRunner* runner, PipelineStage* stage, bool x_dimension);

  void AddAccess(BufferRunner* buffer_runner, analysis::BufferAccessType type, int32_t reader_index);
  // Processes accesses from the current one on: one with a policy above 0, else one round of them;
  // returns whether anything advanced.
  bool Run(int32_t policy);
  bool ProcessAccess(const Access& access, int32_t policy);
  // Whether this stage may write the sliding-buffer candidate: every other unfinished reader of it
  // waits at a read of a buffer with the same writer.
  bool SlidingBufferCheck(const BufferRunner* buffer_runner) const;

  bool IsFinished() const { return current_iteration_ > max_iteration_ && access_index_ == 0; }
  const Access& current_access() const { return accesses_[static_cast<size_t>(access_index_)]; }
  PipelineStage* stage() const { return stage_; }
  const std::vector<Access>& accesses() const { return accesses_; }
  int32_t access_index() const { return access_index_; }
  int32_t current_iteration() const { return current_iteration_; }
  int32_t max_iteration() const { return max_iteration_; }

 private:
  // Moves to the next access; wrapping to the first starts the next iteration.
  void NextAccess();
  // The end of the stage: every finish access releases its buffer up to the end of the image.
  void Finish();

  PipelineRunner* runner_;  // not owned
  PipelineStage* stage_;    // not owned
  base::Range stage_range_;
  int32_t access_index_ = 0;
  int32_t current_iteration_ = 2147483647;
  int32_t max_iteration_ = -2147483647 - 1;
  std::vector<Access> accesses_;
};

// "buffer<id>:read_start:<i>, <cursor>" and the like.
std::ostream& operator<<(std::ostream& os, const StageRunner::Access& access);

class PipelineRunner {
 public:
  PipelineRunner(Pipeline* pipeline, bool x_dimension);

  // Runs every stage to its end; stops the program on a deadlock no policy breaks.
  void Run();
  // Runs the stages that are not finished in order; with a policy above 0 it stops at the first
  // that advanced.
  bool RunStages(const std::list<PipelineStage*>& stages, int32_t policy);
  // Who waits for whom: a reader at a read start for the writer; a writer at a write start for each
  // reader that can read (or, failing the sliding-buffer check, cannot).
  std::unique_ptr<analysis::Graph<PipelineStage*>> BuildDependencyGraph(const std::list<PipelineStage*>& stages);

  // The statistics of a line buffer ("buffer_map_.count(buffer)").
  const BufferStats& GetBufferStats(const PipelineBuffer* buffer) const;

  Pipeline* pipeline() const { return pipeline_; }
  bool x_dimension() const { return x_dimension_; }
  // Null for a stage (buffer) without a runner.
  StageRunner* FindStageRunner(const PipelineStage* stage) const;
  BufferRunner* FindBufferRunner(const PipelineBuffer* buffer) const;

 private:
  friend std::unique_ptr<PipelineRunner> BuildPipelineRunner(Pipeline* pipeline,
                                                             const std::set<PipelineBuffer*>& candidates,
                                                             bool x_dimension);

  // The stages with a runner, in topological order.
  std::list<PipelineStage*> TargetStages() const;
  bool IsDone(const std::list<PipelineStage*>& targets) const;
  // How far the stage's current write reaches beyond its buffer's required lines; 0 for a read.
  int64_t Excess(const PipelineStage* stage) const;

  Pipeline* pipeline_;  // not owned
  bool x_dimension_;
  std::unordered_map<const PipelineStage*, std::unique_ptr<StageRunner>> stage_runners_;
  std::unordered_map<const PipelineBuffer*, std::unique_ptr<BufferRunner>> buffer_map_;
};

// A runner over the pipeline's line buffers with their cursors and every stage's access list;
// `candidates` are the buffers that may become sliding buffers.
std::unique_ptr<PipelineRunner> BuildPipelineRunner(Pipeline* pipeline, const std::set<PipelineBuffer*>& candidates,
                                                    bool x_dimension);

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_PIPELINE_RUNNER_H_
