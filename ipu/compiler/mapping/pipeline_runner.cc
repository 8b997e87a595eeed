/*
 * Replays the line buffer accesses of the stages in small steps to find how many lines each buffer
 * has to hold. BuildPipelineRunner gives each stage its ordered accesses and each buffer its
 * cursors; PipelineRunner::Run then lets the stages take turns. Stages meet in the BufferRunner
 * positions: a write moves the write position and lets readers on, a read moves that reader's
 * position and releases lines to the writer. When a whole pass advances nothing, a dependency
 * graph groups the waiting stages and one of them proceeds under a looser write policy. Granted
 * write starts raise min_required_lines, the main result.
 */
#include "ipu/compiler/mapping/pipeline_runner.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <utility>

#include "base/logging.h"
#include "ipu/compiler/analysis/buffer_access_utils.h"
#include "ipu/compiler/mapping/buffer_sizing_messages.h"

namespace mapping {
namespace {

using analysis::BUFFER_READ_FINISH;
using analysis::BUFFER_READ_START;
using analysis::BUFFER_WRITE_FINISH;
using analysis::BUFFER_WRITE_START;

bool IsLineBuffer(const PipelineBuffer* buffer) {
  return buffer->kind() == PipelineBuffer::INPUT_OUTPUT || buffer->kind() == PipelineBuffer::ACCUMULATOR;
}

// Picks the side of the region that the simulation runs along. Both ends are inclusive, which is
// why the position just past the image is last + 1 throughout this code.
base::Range RangeOf(const base::ImageRegion& region, bool x_dimension) {
  return x_dimension ? base::Range(static_cast<int32_t>(region.left), static_cast<int32_t>(region.right))
                     : base::Range(static_cast<int32_t>(region.top), static_cast<int32_t>(region.bottom));
}

// The length of the common part of two ranges; 0 when they do not meet.
int32_t IntersectionLength(const base::Range& a, const base::Range& b) {
  // Without this test, disjoint ranges would produce a range whose last lies below its first.
  if (!a.DoesIntersect(b)) return 0;
  return base::Range(std::max(a.first, b.first), std::min(a.last, b.last)).GetLength();
}

// Widens the range to cover one more value, so a statistic ends up holding the smallest and
// largest value seen.
void Unite(base::Range* range, int32_t value) { range->Union(base::Range(value, value)); }

// a / b rounded towards plus infinity; b > 0.
int64_t DivideRoundUp(int64_t a, int64_t b) {
  // C++ division truncates towards zero, so a negative quotient is already rounded up and only a
  // positive one with a remainder needs the extra 1: 7 / 2 gives 3 and becomes 4, while -7 / 2
  // stays -3.
  const int64_t q = a / b;
  return (a % b != 0 && a > 0) ? q + 1 : q;
}

std::string Text(const BufferRunner& runner) {
  std::ostringstream os;
  os << runner;
  return os.str();
}

std::string Text(const StageRunner::Access& access) {
  std::ostringstream os;
  os << access;
  return os.str();
}

}  // namespace

// --- BufferRunner ---

BufferRunner::BufferRunner(PipelineBuffer* buffer, bool sliding_buffer_candidate, bool x_dimension)
    : buffer_(buffer), image_range_(RangeOf(buffer->image_region(), x_dimension)) {
  buffer_stats_.sliding_buffer_candidate = sliding_buffer_candidate;
}

// The write position is the first image line not yet written, so it starts at the first line of
// the image. write_lines must be taken here, before any Write() advances the cursor.
void BufferRunner::SetWriteCursor(std::unique_ptr<StageCursor> cursor) {
  CHECK(write_cursor_ == nullptr) << Text(*this);
  write_cursor_ = std::move(cursor);
  write_position_ = image_range_.first;
  buffer_stats_.write_lines = write_cursor_->buffer_range().GetLength();
}

// The statistics are updated for each cursor passed in, even if its index is already taken and the
// cursor is then dropped. They have to come before the move, which empties `cursor`. A reader
// position is the first line that reader may still need.
void BufferRunner::AddReadCursor(std::unique_ptr<StageCursor> cursor, int32_t index) {
  Unite(&buffer_stats_.reuse_lines, IntersectionLength(cursor->buffer_range(), cursor->PeekNext()));
  Unite(&buffer_stats_.read_lines, cursor->buffer_range().GetLength());
  if (read_cursors_.count(index) == 0) read_cursors_[index] = std::move(cursor);
  if (reader_positions_.count(index) == 0) reader_positions_[index] = image_range_.first;
}

StageCursor* BufferRunner::read_cursor(int32_t index) const {
  const auto it = read_cursors_.find(index);
  CHECK(it != read_cursors_.end()) << "No read cursor " << index << " for " << Text(*this);
  return it->second.get();
}

bool BufferRunner::IsWriterStage(const PipelineStage* stage) const {
  return write_cursor_ != nullptr && write_cursor_->stage() == stage;
}

bool BufferRunner::CanRead(int32_t index) const {
  const StageCursor* reader = read_cursor(index);
  // A stage that reads the buffer it writes would otherwise wait for itself.
  if (IsWriterStage(reader->stage())) return true;
  // The range lies wholly before the image, so no written line is needed.
  if (reader->buffer_range().last < image_range_.first) return true;
  if (write_position_ > Clamp(reader->buffer_range().last)) return true;
  VLOG(3) << messages::kCannotRead << index << ": " << Text(*this);
  return false;
}

int64_t BufferRunner::RequiredLines() const {
  int64_t m = std::numeric_limits<int32_t>::max();
  for (const auto& entry : reader_positions_) m = std::min<int64_t>(m, entry.second);
  const int32_t last = write_cursor_->buffer_range().last;
  const int64_t e = last >= image_range_.first ? int64_t{Clamp(last)} + 1 : int64_t{image_range_.first};
  return e - m;
}

// The checks run from unconditional grants to the policy tests, and the buffer may grow even under
// the normal policy. This only answers the question; the caller must record a granted write with
// UpdateMinRequiredLines().
bool BufferRunner::CanWrite(int32_t policy) const {
  if (read_cursors_.size() == 1 && IsWriterStage(read_cursors_.begin()->second->stage())) return true;
  if (policy == kForcedWrite) {
    VLOG(3) << messages::kForceWrite << Text(*this);
    return true;
  }
  const base::Range& write_range = write_cursor_->buffer_range();
  // Such a write touches no image line and so cannot overwrite anything still needed.
  if (!write_range.DoesIntersect(image_range_)) return true;
  // The buffer is already known to need this many lines, so the write costs nothing extra.
  if (RequiredLines() <= buffer_stats_.min_required_lines) return true;
  // No image line has been written so far, hence there is none to overwrite.
  if (write_position_ == image_range_.first) return true;
  bool any = false;
  bool all = true;
  for (const auto& entry : read_cursors_) {
    if (IsWriterStage(entry.second->stage())) continue;
    if (Clamp(entry.second->buffer_range().last) >= write_range.first) {
      any = true;  // waiting for this write
    } else if (reader_positions_.at(entry.first) > image_range_.last) {
      any = true;  // finished
    } else {
      all = false;
    }
  }
  // No reader can free lines without this write, so holding back would gain nothing and the buffer
  // has to grow.
  if (policy == kNormalWrite && all) return true;
  if (policy == kRelaxedWrite && any) {
    VLOG(3) << messages::kForceWrite << Text(*this);
    return true;
  }
  VLOG(3) << messages::kCannotWrite << Text(*this);
  return false;
}

// Nothing here sets the flag back. From now on SlidingBufferCheck passes for this buffer, so its
// writer is no longer held up by readers waiting elsewhere.
void BufferRunner::DisableSlidingBuffer() {
  VLOG(3) << messages::kRunnerDisablingSlidingBuffer << buffer_->label() << messages::kRunnerDisablingOpen
          << buffer_->name() << messages::kRunnerDisablingClose;
  CHECK(buffer_stats_.sliding_buffer_candidate);
  buffer_stats_.sliding_buffer_disabled = true;
}

// Call after CanWrite() has agreed and before Write() moves the cursor, because RequiredLines()
// looks at the current write range. The value only grows, which lets later writes of the same span
// pass CanWrite() at once.
void BufferRunner::UpdateMinRequiredLines() {
  const int64_t lines = RequiredLines();
  if (lines > buffer_stats_.min_required_lines) {
    buffer_stats_.min_required_lines = static_cast<int32_t>(lines);
    VLOG(3) << messages::kCanWrite << Text(*this) << messages::kMinRequiredLinesBecomes
            << buffer_stats_.min_required_lines;
  } else {
    VLOG(3) << messages::kCanWrite << Text(*this);
  }
}

void BufferRunner::RecordReadStats(int32_t index) {
  const StageCursor* reader = read_cursor(index);
  const base::Range& read_range = reader->buffer_range();
  // Write() has already moved the cursor on, so the lines produced last are the previous range. A
  // stage reading its own buffer is compared with the range it is about to write.
  const base::Range write_range =
      IsWriterStage(reader->stage()) ? write_cursor_->buffer_range() : write_cursor_->PeekPrevious();
  // Reads that reach over the image border are left out, as part of their range is never written.
  if (!image_range_.DoesInclude(read_range)) return;
  // Read range 4..8 and latest write 7..8: two lines come from the current step and the other
  // three from earlier ones.
  const int32_t from_current = IntersectionLength(read_range, write_range);
  const int32_t from_previous = read_range.GetLength() - from_current;
  Unite(&buffer_stats_.lines_from_current, from_current);
  Unite(&buffer_stats_.lines_from_prev, from_previous);
  VLOG(3) << messages::kCanRead << Text(*this) << messages::kFromCurrent << from_current << messages::kFromPrevious
          << from_previous;
}

void BufferRunner::Read(int32_t index) {
  VLOG(3) << messages::kRead << index << messages::kReadSeparator << Text(*this);
  // Must precede Advance(), because the position is worked out from the range just read and the
  // one after it.
  UpdateReaderPosition(index);
  read_cursor(index)->Advance();
}

void BufferRunner::UpdateReaderPosition(int32_t index) {
  const StageCursor* reader = read_cursor(index);
  const int32_t u = std::min(reader->buffer_range().last, reader->PeekNext().first - 1);
  // If the next range still begins at or before the first image line, nothing is released. At the
  // far end the clamp stops the position at one past the image.
  reader_positions_[index] = u < image_range_.first ? image_range_.first : Clamp(u) + 1;
}

// The position is set from the range being finished, so it has to be updated before the cursor
// advances. A range that ends before the image leaves it at the first image line.
void BufferRunner::Write() {
  VLOG(3) << messages::kWrite << Text(*this);
  const int32_t last = write_cursor_->buffer_range().last;
  write_position_ = last < image_range_.first ? image_range_.first : Clamp(last) + 1;
  write_cursor_->Advance();
}

std::ostream& operator<<(std::ostream& os, const BufferRunner& runner) {
  os << runner.buffer()->label() << ": wr(" << runner.write_position() << ")";
  if (runner.write_cursor() != nullptr) {
    os << "(" << runner.write_cursor()->buffer_range().first << ":" << runner.write_cursor()->buffer_range().last
       << ")";
  }
  os << ", ";
  for (const auto& entry : runner.read_cursors()) {
    const auto position = runner.reader_positions().find(entry.first);
    os << "rd" << entry.first << "(" << (position == runner.reader_positions().end() ? 0 : position->second) << ")("
       << entry.second->buffer_range().first << ":" << entry.second->buffer_range().last << "), ";
  }
  return os;
}

// --- StageRunner ---

bool StageRunner::Access::IsRead() const { return type == BUFFER_READ_START || type == BUFFER_READ_FINISH; }

// A missing read cursor stops the program inside read_cursor(), whereas a missing write cursor
// comes back as null; AddAccess checks for that.
StageCursor* StageRunner::Access::cursor() const {
  return IsRead() ? buffer_runner->read_cursor(reader_index) : buffer_runner->write_cursor();
}

std::ostream& operator<<(std::ostream& os, const StageRunner::Access& access) {
  os << access.buffer_runner->buffer()->label();
  switch (access.type) {
    case BUFFER_READ_START:
      os << messages::kReadStart << access.reader_index;
      break;
    case BUFFER_READ_FINISH:
      os << messages::kReadFinish << access.reader_index;
      break;
    case BUFFER_WRITE_START:
      os << messages::kWriteStart;
      break;
    case BUFFER_WRITE_FINISH:
      os << messages::kWriteFinish;
      break;
  }
  const StageCursor* cursor = access.cursor();
  os << ", ";
  if (cursor != nullptr) os << *cursor;
  return os;
}

StageRunner::StageRunner(PipelineRunner* runner, PipelineStage* stage, bool x_dimension)
    : runner_(runner), stage_(stage), stage_range_(RangeOf(stage->image_region(), x_dimension)) {}

// The cursor must already be installed, since its iteration, position and stride give the stage's
// iteration span. A stage that gets no access keeps the initial limits, with current above
// maximum, and so counts as finished; its empty access list is then never indexed.
void StageRunner::AddAccess(BufferRunner* buffer_runner, analysis::BufferAccessType type, int32_t reader_index) {
  Access access{buffer_runner, type, reader_index};
  const StageCursor* cursor = access.cursor();
  CHECK(cursor != nullptr) << "No write cursor for " << Text(*buffer_runner);
  VLOG(3) << messages::kAddingAccess << Text(access);
  accesses_.push_back(access);
  current_iteration_ = std::min(current_iteration_, cursor->iteration());
  // Counts the steps until the cursor's position reaches the end of the stage. With the stage
  // ending at 15, the position ending at 1 and stride 2, that is (15 - 1) / 2 = 7 steps, so a
  // cursor at iteration 0 gives a maximum of 7. A stride of 0 never moves and adds no steps.
  const int64_t steps =
      cursor->stride() == 0 ? 0 : DivideRoundUp(int64_t{stage_range_.last} - cursor->position().last, cursor->stride());
  max_iteration_ = static_cast<int32_t>(std::max<int64_t>(max_iteration_, cursor->iteration() + steps));
}

void StageRunner::NextAccess() {
  ++access_index_;
  if (access_index_ == static_cast<int32_t>(accesses_.size())) {
    access_index_ = 0;
    ++current_iteration_;
  }
}

// Moves the positions one past the image. Waiting readers then pass CanRead(), and a finished
// reader no longer holds lines in RequiredLines() and counts as finished in CanWrite().
void StageRunner::Finish() {
  for (const Access& access : accesses_) {
    BufferRunner* buffer_runner = access.buffer_runner;
    const int32_t end = buffer_runner->image_range().last + 1;
    if (access.type == BUFFER_WRITE_FINISH) buffer_runner->set_write_position(end);
    if (access.type == BUFFER_READ_FINISH) buffer_runner->set_reader_position(access.reader_index, end);
  }
}

// A blocked access stays current, so the next call tries it again. As finish accesses always
// succeed, a stage can only be stopped at a read start or a write start, which
// BuildDependencyGraph relies on.
bool StageRunner::Run(int32_t policy) {
  VLOG(3) << messages::kRunningStage << stage_->name() << messages::kCurIter << current_iteration_
          << messages::kMaxIter << max_iteration_ << messages::kCurPos << access_index_ << messages::kWritePolicy
          << policy;
  const int32_t start = access_index_;
  bool advanced = false;
  while (true) {
    const Access& access = accesses_[static_cast<size_t>(access_index_)];
    const int32_t access_iteration = access.cursor()->iteration();
    CHECK(access_iteration >= current_iteration_);
    // This access belongs to a later iteration than the stage has reached, so it is stepped over
    // until the stage catches up.
    if (access_iteration > current_iteration_) {
      NextAccess();
      continue;
    }
    // Reports progress made before the block, so the caller does not mistake a partly completed
    // round for a standstill.
    if (!ProcessAccess(access, policy)) return advanced;
    advanced = true;
    NextAccess();
    if (IsFinished()) {
      Finish();
      return true;
    }
    // A looser policy covers a single access; after it the caller returns to normal rounds, which
    // keeps buffer growth small.
    if (policy > kNormalWrite) return true;
    if (access_index_ == start) return true;
  }
}

// Start accesses test whether the stage may go on and can block it. Finish accesses move positions
// and cursors and cannot fail.
bool StageRunner::ProcessAccess(const Access& access, int32_t policy) {
  BufferRunner* buffer_runner = access.buffer_runner;
  switch (access.type) {
    case BUFFER_READ_START:
      if (!buffer_runner->CanRead(access.reader_index)) return false;
      buffer_runner->RecordReadStats(access.reader_index);
      return true;
    case BUFFER_READ_FINISH:
      buffer_runner->Read(access.reader_index);
      return true;
    case BUFFER_WRITE_START: {
      // Below the forced policy, a failed check holds the writer back and keeps the candidate
      // alive. The forced policy gives up the sliding buffer instead, and CanWrite() then agrees
      // as well.
      if (!SlidingBufferCheck(buffer_runner)) {
        if (policy < kForcedWrite) return false;
        buffer_runner->DisableSlidingBuffer();
      }
      if (!buffer_runner->CanWrite(policy)) return false;
      // Has to follow CanWrite(), which compares the need with the old minimum; raising it first
      // would let every write through.
      buffer_runner->UpdateMinRequiredLines();
      return true;
    }
    case BUFFER_WRITE_FINISH:
      buffer_runner->Write();
      return true;
  }
  return false;
}

bool StageRunner::SlidingBufferCheck(const BufferRunner* buffer_runner) const {
  const BufferStats& stats = buffer_runner->buffer_stats();
  if (!stats.sliding_buffer_candidate || stats.sliding_buffer_disabled) return true;
  const PipelineBuffer* buffer = buffer_runner->buffer();
  const PipelineStage* writer = buffer->GetUniqueWriter();
  for (const PipelineStage* reader : buffer->readers()) {
    if (reader == writer) continue;
    const StageRunner* reader_runner = runner_->FindStageRunner(reader);
    // Readers without a runner or already finished cannot be held up, so they do not count.
    if (reader_runner == nullptr || reader_runner->IsFinished()) continue;
    const Access& reader_access = reader_runner->current_access();
    const PipelineBuffer* waiting_for = reader_access.buffer_runner->buffer();
    // This reader is stopped at a buffer that some other stage fills, so it would not keep step
    // with the writer.
    if (waiting_for->GetUniqueWriter() != writer) {
      VLOG(3) << messages::kSlidingBufferCheckFailed << buffer->label() << messages::kSlidingBufferCheckReader
              << reader->label() << messages::kSlidingBufferCheckWaitingFor << waiting_for->label();
      return false;
    }
    // A reader at a write would be at a buffer it writes itself, whose writer is not `writer`, and
    // would have failed the test above.
    CHECK(reader_access.IsRead());
  }
  return true;
}

// --- PipelineRunner ---

PipelineRunner::PipelineRunner(Pipeline* pipeline, bool x_dimension) : pipeline_(pipeline), x_dimension_(x_dimension) {}

StageRunner* PipelineRunner::FindStageRunner(const PipelineStage* stage) const {
  const auto it = stage_runners_.find(stage);
  return it == stage_runners_.end() ? nullptr : it->second.get();
}

BufferRunner* PipelineRunner::FindBufferRunner(const PipelineBuffer* buffer) const {
  const auto it = buffer_map_.find(buffer);
  return it == buffer_map_.end() ? nullptr : it->second.get();
}

const BufferStats& PipelineRunner::GetBufferStats(const PipelineBuffer* buffer) const {
  CHECK(buffer_map_.count(buffer));
  return buffer_map_.at(buffer)->buffer_stats();
}

std::list<PipelineStage*> PipelineRunner::TargetStages() const {
  std::list<PipelineStage*> targets;
  for (PipelineStage* stage : pipeline_->topological_order()) {
    if (FindStageRunner(stage) != nullptr) targets.push_back(stage);
  }
  return targets;
}

bool PipelineRunner::IsDone(const std::list<PipelineStage*>& targets) const {
  for (const PipelineStage* stage : targets) {
    // Input transfers may have lines left that nobody needs. Once all other stages are finished
    // there is no reader left for them, so they must not keep the simulation running.
    if (stage->IsInputDmaStage()) continue;
    if (!FindStageRunner(stage)->IsFinished()) return false;
  }
  return true;
}

// If the write needs 9 lines and the buffer is known to need 6, the excess is 3. Run() uses this
// to pick the write that enlarges its buffer least.
int64_t PipelineRunner::Excess(const PipelineStage* stage) const {
  const StageRunner* stage_runner = FindStageRunner(stage);
  if (stage_runner->IsFinished()) return 0;
  const StageRunner::Access& access = stage_runner->current_access();
  if (!access.IsWrite()) return 0;
  const BufferRunner* buffer_runner = access.buffer_runner;
  return std::max<int64_t>(0, buffer_runner->RequiredLines() - buffer_runner->buffer_stats().min_required_lines);
}

void PipelineRunner::Run() {
  VLOG(2) << messages::kRunningPipelineRunner;
  const std::list<PipelineStage*> targets = TargetStages();
  for (const PipelineStage* stage : targets) VLOG(3) << messages::kAddingTargetStage << stage->name();
  while (!IsDone(targets)) {
    // Normal passes repeat for as long as any stage advances; everything below handles a
    // standstill.
    if (RunStages(targets, kNormalWrite)) continue;
    std::unique_ptr<analysis::Graph<PipelineStage*>> graph = BuildDependencyGraph(targets);
    VLOG(3) << messages::kNoStageAdvanced << graph->ToString([](const PipelineStage* s) { return s->label(); });
    const std::list<std::list<PipelineStage*>> scc_list = graph->GetStronglyConnectedComponents();
    CHECK(!scc_list.empty());
    for (const auto& scc : scc_list) {
      std::string text = messages::kScc;
      for (const PipelineStage* stage : scc) text += " " + stage->label();
      VLOG(3) << text;
    }
    bool advanced = false;
    // The relaxed policy is tried on all components before any write is forced. A forced write
    // start always goes through, so the deadlock check below fails only when each unfinished stage
    // is waiting at a read.
    for (int32_t policy : {kRelaxedWrite, kForcedWrite}) {
      for (const auto& scc : scc_list) {
        std::vector<std::pair<int64_t, PipelineStage*>> ordered;
        for (PipelineStage* stage : scc) ordered.emplace_back(Excess(stage), stage);
        // Smallest growth goes first, and the stable sort keeps the component's order among
        // equals. Stages at a read have excess 0 and come early, but they stay blocked because the
        // policy does not affect reads.
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::list<PipelineStage*> stages;
        for (const auto& entry : ordered) stages.push_back(entry.second);
        if (RunStages(stages, policy)) {
          advanced = true;
          break;
        }
      }
      if (advanced) break;
    }
    CHECK(advanced) << messages::kDeadlock;
  }
}

// Under the normal policy the pass continues through all stages, so a later stage can use lines an
// earlier one has just written.
bool PipelineRunner::RunStages(const std::list<PipelineStage*>& stages, int32_t policy) {
  VLOG(3) << messages::kRunningPipeline << policy;
  bool advanced = false;
  for (const PipelineStage* stage : stages) {
    StageRunner* stage_runner = FindStageRunner(stage);
    if (stage_runner->IsFinished()) continue;
    if (stage_runner->Run(policy)) {
      if (policy > kNormalWrite) return true;
      advanced = true;
    }
  }
  return advanced;
}

// Valid only when a normal pass has advanced nothing, because each unfinished stage must then be
// stopped at a start access.
std::unique_ptr<analysis::Graph<PipelineStage*>> PipelineRunner::BuildDependencyGraph(
    const std::list<PipelineStage*>& stages) {
  VLOG(3) << messages::kBuildDependencyGraph;
  auto graph = std::make_unique<analysis::Graph<PipelineStage*>>(stages);
  for (PipelineStage* stage : stages) {
    const StageRunner* stage_runner = FindStageRunner(stage);
    if (stage_runner->IsFinished()) continue;
    const StageRunner::Access& current_access = stage_runner->current_access();
    CHECK(current_access.type == BUFFER_READ_START || current_access.type == BUFFER_WRITE_START);
    const BufferRunner* buffer_runner = current_access.buffer_runner;
    if (current_access.type == BUFFER_READ_START) {
      PipelineStage* writer = FindStageRunner(buffer_runner->write_cursor()->stage())->stage();
      VLOG(3) << messages::kReaderToWriterEdge << stage->label() << " -> " << writer->label();
      graph->AddEdge(stage, writer);
      continue;
    }
    for (const auto& entry : buffer_runner->reader_positions()) {
      PipelineStage* reader = FindStageRunner(buffer_runner->read_cursor(entry.first)->stage())->stage();
      // A reader able to read is not waiting for this writer but still holds lines it wants to
      // overwrite, so the writer depends on it. A reader unable to read already waits for the
      // writer and gets an edge back only if the sliding-buffer check fails.
      if (buffer_runner->CanRead(entry.first)) {
        VLOG(3) << messages::kWriterToReaderEdge << stage->label() << " -> " << reader->label();
        graph->AddEdge(stage, reader);
      } else if (!stage_runner->SlidingBufferCheck(buffer_runner)) {
        VLOG(3) << messages::kWriterToReaderEdgeSb << stage->label() << " -> " << reader->label();
        graph->AddEdge(stage, reader);
      }
    }
  }
  return graph;
}

// The order of the steps matters: stage and buffer runners must exist before the access lists are
// replayed, and each cursor must be installed before AddAccess looks it up.
std::unique_ptr<PipelineRunner> BuildPipelineRunner(Pipeline* pipeline, const std::set<PipelineBuffer*>& candidates,
                                                    bool x_dimension) {
  VLOG(2) << messages::kBuildPipelineRunner << x_dimension;
  std::unique_ptr<PipelineRunner> runner(new PipelineRunner(pipeline, x_dimension));
  std::vector<PipelineStage*> stages;
  for (PipelineStage* stage : pipeline->topological_order()) {
    // Stages with no line buffer on either side take no part in the simulation and get no runner.
    if (!stage->HasInOutOrAccumInput() && !stage->HasInOutOrAccumOutput()) continue;
    stages.push_back(stage);
    runner->stage_runners_[stage] = std::make_unique<StageRunner>(runner.get(), stage, x_dimension);
  }
  for (PipelineBuffer* buffer : pipeline->buffers()) {
    if (!IsLineBuffer(buffer)) continue;
    runner->buffer_map_[buffer] = std::make_unique<BufferRunner>(buffer, candidates.count(buffer) > 0, x_dimension);
  }
  for (PipelineStage* stage : stages) {
    VLOG(3) << messages::kInitializeAccessMap << stage->label();
    StageRunner* stage_runner = runner->FindStageRunner(stage);
    for (const analysis::BufferAccessPair& pair : analysis::GetBufferAccessList(stage, x_dimension)) {
      BufferRunner* buffer_runner = runner->FindBufferRunner(pair.buffer);
      // Accesses to buffers of other kinds, such as tables, have no runner and are not simulated.
      if (buffer_runner == nullptr) continue;
      int32_t reader_index = 0;
      if (pair.type == BUFFER_READ_START || pair.type == BUFFER_READ_FINISH) {
        // The index depends only on the buffer and the stage, so repeated reads of one buffer by
        // one stage share a cursor. A read finish finds the cursor that its start created.
        reader_index = pair.buffer->GetReaderIndex(stage);
      }
      if (pair.type == BUFFER_READ_START) {
        buffer_runner->AddReadCursor(StageCursor::CreateReadCursor(x_dimension, stage, pair.buffer, false),
                                     reader_index);
      } else if (pair.type == BUFFER_WRITE_START) {
        buffer_runner->SetWriteCursor(StageCursor::CreateWriteCursor(x_dimension, stage, pair.buffer, false));
      }
      stage_runner->AddAccess(buffer_runner, pair.type, reader_index);
    }
  }
  // A line buffer needs both a writer and a reader, or neither. RequiredLines() takes its minimum
  // over the readers, and RecordReadStats() and the dependency graph use the write cursor without
  // a null test, so a half-connected buffer stops the program here.
  for (PipelineBuffer* buffer : pipeline->buffers()) {
    const BufferRunner* buffer_runner = runner->FindBufferRunner(buffer);
    if (buffer_runner == nullptr) continue;
    if (buffer_runner->write_cursor() != nullptr) {
      CHECK(buffer_runner->read_cursors_.size() > 0) << Text(*buffer_runner);
    } else {
      CHECK(buffer_runner->read_cursors_.size() == 0) << Text(*buffer_runner);
    }
  }
  return runner;
}

}  // namespace mapping
