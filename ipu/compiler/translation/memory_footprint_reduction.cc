/*
 * Shrinks the stsheets of accumulator buffers to the rows that are read back. Translate picks the
 * buffers and hands them to ReduceFootprint, which turns the recorded access regions into row
 * ranges, asks LiveWriteRange which written rows are covered, and rewrites two inputs of each
 * store. The access regions must be up to date beforehand, since the result rests on them. Stores
 * are changed only after every one of the buffer has passed its check, so a buffer is reduced as a
 * whole or not at all.
 */
#include "ipu/compiler/translation/memory_footprint_reduction.h"

#include <set>
#include <string>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// Positions in the stsheet input list. The height acts as an exclusive end row counted from the
// top of the sheet, not as a row count: skip 8 with height 16 stores rows 8..15.
constexpr int kInputSkipY = 9;
constexpr int kInputHeight = 11;

// Inverted bounds mean that no row is accessed and become the default empty range, so that empty
// ranges compare equal later.
base::Range RangeY(const BufferAccessRegion& region) {
  if (region.y_high < region.y_low) return base::Range();
  return base::Range(static_cast<int32_t>(region.y_low), static_cast<int32_t>(region.y_high));
}

}  // namespace

MemoryFootprintReduction::MemoryFootprintReduction(Program* program) : BaseTranslation(program) {}
MemoryFootprintReduction::~MemoryFootprintReduction() = default;

void MemoryFootprintReduction::Translate() {
  loop_info_ = analysis::TraversalLoopInfo::Create(program_);
  PipelineStage* stage = nullptr;
  if (program_->pipeline() != nullptr) {
    stage = program_->pipeline()->FindStageByProgram(program_);
    CHECK(stage != nullptr);
  }
  const int64_t num_buffers = static_cast<int64_t>(program_->io_buffers().size());
  for (int64_t i = 0; i < num_buffers; ++i) {
    InputOutputBuffer* buffer = &program_->GetIOBuffer(i);
    if (buffer->type_ != IO_ACCUMULATOR) continue;
    if (stage != nullptr) {
      PipelineBuffer* pipeline_buffer = stage->FindOutputBufferByName(buffer->name_);
      CHECK(pipeline_buffer != nullptr);
      // The read range comes from this program alone; a second reader may need rows that it does
      // not show.
      if (pipeline_buffer->readers().size() > 1) continue;
      CHECK(pipeline_buffer->readers().front() == stage);
    }
    ReduceFootprint(buffer);
  }
}

base::Range MemoryFootprintReduction::LiveWriteRange(const base::Range& write_range,
                                                     const base::Range& read_range) const {
  const int64_t stride = program_->GetTraversalStride().second;
  // The stride is a divisor and the step of the window loop below: 0 would divide by zero or never
  // finish.
  CHECK_GE(stride, 1);
  if (!write_range.IsValid()) return base::Range();
  // Rows start out dead and each window position removes those it covers; erasing a row outside
  // the write range has no effect.
  std::set<int64_t> dead;
  for (int64_t row = write_range.first; row <= write_range.last; ++row) dead.insert(row);
  if (read_range.IsValid()) {
    // Up by whole strides until the window starts above the first written row.
    int64_t first = read_range.first;
    int64_t last = read_range.last;
    // For write 0..15, read 20..40 and stride 16, k is 20 / 16 + 1 = 2 and the window moves to
    // -12..8; the next position, 4..24, covers the rest. Positions further up end earlier, so they
    // add no row.
    if (first >= write_range.first) {
      const int64_t k = (first - write_range.first) / stride + 1;
      first -= k * stride;
      last -= k * stride;
    }
    for (; first <= write_range.last; first += stride, last += stride) {
      for (int64_t row = first; row <= last; ++row) dead.erase(row);
    }
  }
  // highest below lowest stands for no live row found yet.
  int64_t lowest = 0;
  int64_t highest = -1;
  for (int64_t row = write_range.first; row <= write_range.last; ++row) {
    if (dead.count(row) != 0) continue;
    // A live row after a gap ends the search, because one skip and height pair describes a single
    // run. Write 0..9, read 2..3 and stride 4 leave 2, 3, 6 and 7, hence the empty range.
    if (highest < lowest) {
      lowest = row;
    } else if (row != highest + 1) {
      return base::Range();
    }
    highest = row;
  }
  if (highest < lowest) return base::Range();
  return base::Range(static_cast<int32_t>(lowest), static_cast<int32_t>(highest));
}

void MemoryFootprintReduction::ReduceFootprint(InputOutputBuffer* buffer) {
  const base::Range write_range = RangeY(buffer->out_access_);
  const base::Range read_range = RangeY(buffer->in_access_);
  // Tested before LiveWriteRange is called, where such a stride is fatal.
  if (program_->GetTraversalStride().second < 1) {
    VLOG(2) << "Skip buffer " << buffer->name_ << ": traversal stride in y below 1";
    return;
  }
  const base::Range live_address_range = LiveWriteRange(write_range, read_range);
  // This comes before the empty test so that a buffer with no written rows, whose live range is
  // empty too, returns without a log line.
  if (live_address_range == write_range) return;
  if (live_address_range.IsEmpty()) {
    VLOG(2) << "Skip buffer " << buffer->name_ << ", write " << write_range << ", read " << read_range
            << ": the read rows do not form one run of written rows";
    return;
  }
  // Every store is checked first: one that cannot be shrunk to the live rows declines the buffer
  // as a whole, which then keeps every row it writes.
  struct Change {
    Instruction* inst;
    int64_t skip_y;
    int64_t height;
  };
  std::vector<Change> changes;
  const int64_t buffer_index = program_->GetIOBufferIndex(*buffer);
  for (Instruction* inst : loop_info_->GetBufferAccessInfo(buffer_index, false).sheet_accesses) {
    if (inst->Opcode() != OPCODE_stsheet) continue;
    // These rows already reflect the store's present skip and height, so the differences are added
    // to those inputs. Rows 0..15 with live rows 4..11 give 4 and 4: skip 0 becomes 4 and height
    // 16 becomes 12.
    const base::Range own = loop_info_->GetIterationInfo(inst).GetRangeY();
    const int64_t top_diff = static_cast<int64_t>(live_address_range.first) - own.first;
    const int64_t bottom_diff = static_cast<int64_t>(own.last) - live_address_range.last;
    const int64_t skip_y = top_diff + inst->ReadConstantInput(kInputSkipY);
    const int64_t height = inst->ReadConstantInput(kInputHeight) - bottom_diff;
    // A negative difference means that live rows lie outside this store, which would have to grow:
    // rows 0..7 against live rows 8..15 give a bottom difference of -8.
    if (top_diff < 0 || bottom_diff < 0 || skip_y >= height) {
      VLOG(2) << "Skip buffer " << buffer->name_ << ", live write " << live_address_range << ": rows " << own
              << " of " << inst->ToString() << " do not hold them";
      return;
    }
    changes.push_back(Change{inst, skip_y, height});
  }
  VLOG(2) << "Processing buffer " << buffer->name_ << ", write " << write_range << ", read " << read_range
          << ", live write " << live_address_range;
  // The inputs are replaced by the program's constant operands rather than edited in place, so
  // other instructions that read the old constants keep their values.
  for (const Change& change : changes) {
    VLOG(2) << "Reduce footprint: skip_y " << change.skip_y << ", height " << change.height
            << ", orig inst: " << change.inst->ToString();
    ReplaceInput(change.inst, kInputSkipY, program_->GetConstantOperand(change.skip_y));
    ReplaceInput(change.inst, kInputHeight, program_->GetConstantOperand(change.height));
  }
}

}  // namespace translation
