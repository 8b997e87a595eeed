/*
 * Answers questions about a pipeline and derives the symbol values that its stage programs use.
 * The deadlock check turns the mapped nodes of stages and buffers into paths over the NoC and
 * looks for a cycle among the channels. Small predicates classify stages and buffers by their DMA
 * operation, padding or program records. One collector works out the range, update-bound and
 * padding symbols of a compute stage; its callers take the values, or just the names while sizes
 * may still be unknown. The stage graph and the alignment map hold raw stage pointers, so the
 * pipeline must outlive them.
 */
#include "ipu/compiler/representation/pipeline_helpers.h"

#include <sstream>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/ipu_components.h"
#include "ipu/compiler/representation/line_buffer_mapping.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/hal/common.h"
#include "ipu/hal/hardware_setup.h"
#include "ipu/hal/ipu_types.h"
#include "ipu/hal/symbol_names.h"

namespace mapping {

std::unique_ptr<analysis::Graph<PipelineStage*>> CreateStageGraph(const Pipeline* pipeline) {
  auto graph = std::make_unique<analysis::Graph<PipelineStage*>>(pipeline->stages());
  for (PipelineStage* stage : pipeline->stages()) {
    // Edges run from producer to consumer. A stage without consumers is still in the graph,
    // because the nodes come from the full stage list above.
    for (PipelineStage* consumer : stage->GetConsumerStages()) graph->AddEdge(stage, consumer);
  }
  return graph;
}

namespace {

// The NoC node of slice 0 of a pipeline node, or -1 when it is not mapped (a buffer without slices
// to map has no slot at all).
int32_t GetNocId(const PipelineNode* node) {
  // The empty test must come first, since slot 0 can be asked about only when there is one.
  if (node->ipu_nodes().empty() || !node->HasMappedIpuNode(0)) return -1;
  return node->GetMappedIpuNode(0)->noc_id();
}

// The channel-dependency graph of one deadlock check; owns its channels.
class NocChannelGraph {
 public:
  explicit NocChannelGraph(const NocDescription& noc) {
    for (const NocChannel& channel : CreateNocChannels(noc)) {
      // Each channel lives in its own heap allocation, so the pointer given to the graph stays
      // valid when ownership moves into the map on the next lines.
      auto owned = std::make_unique<NocChannel>(channel);
      graph_.AddNode(owned.get());
      channels_.emplace(std::make_pair(channel.from, channel.to), std::move(owned));
    }
  }

  // Each link of the path from `from` to `to` waits for the next one.
  void AddNocChannelDependencies(const NocDescription& noc, int32_t from, int32_t to) {
    // An id of -1 marks an unmapped end. Such a connection has no path yet and adds nothing, so a
    // partly mapped pipeline is checked on its mapped connections alone.
    if (from < 0 || to < 0) return;
    const std::vector<NocHop> path = noc.GetNocPath(from, to);
    VLOG(3) << "Calculating path from node " << from << " to node " << to;
    // A path of one link has nothing to wait for. With the links 1->2, 2->3 and 3->4, the loop
    // below adds two edges: from 1->2 to 2->3, and from 2->3 to 3->4.
    if (path.size() < 2) {
      VLOG(3) << "  No channel dependencies on this path";
      return;
    }
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      const NocHop& p = path[i];
      const NocHop& q = path[i + 1];
      VLOG(3) << "  Channel dependency between " << p.first << "->" << p.second << " and " << q.first << "->"
              << q.second;
      graph_.AddEdge(Find(p), Find(q));
    }
  }

  // Each component that the graph reports is taken as a cycle of channels waiting for one another.
  bool HasCycle() const { return !graph_.GetStronglyConnectedComponents().empty(); }

 private:
  NocChannel* Find(const NocHop& hop) const {
    auto it = channels_.find(hop);
    // Paths may use only links between neighbours in the clockwise list, as CreateNocChannels()
    // makes no others; a different hop is fatal.
    CHECK(it != channels_.end()) << "No NoC channel " << hop.first << "->" << hop.second;
    return it->second.get();
  }

  analysis::Graph<NocChannel*> graph_;
  std::map<std::pair<int32_t, int32_t>, std::unique_ptr<NocChannel>> channels_;
};

}  // namespace

std::vector<NocChannel> CreateNocChannels(const NocDescription& noc) {
  const std::vector<int32_t>& clockwise_ids = noc.clockwise_ids();
  // The list has to hold one entry more than there are nodes, because the loop below also reads
  // entry i + 1; at() throws if it is too short.
  CHECK(!clockwise_ids.empty()) << "InitializeClockwiseIds() was not called";
  std::vector<NocChannel> channels;
  auto add = [&channels](int32_t from, int32_t to) {
    // Duplicates do occur in a small ring: with two nodes and the ids 0, 1, 0, the second round
    // yields 1->0 and 0->1 again, and two channels remain instead of four.
    for (const NocChannel& channel : channels) {
      if (channel.from == from && channel.to == to) return;
    }
    channels.push_back(NocChannel{std::to_string(from) + "->" + std::to_string(to), from, to});
  };
  for (int32_t i = 0; i < noc.num_noc_nodes(); ++i) {
    const int32_t a = clockwise_ids.at(static_cast<size_t>(i));
    const int32_t b = clockwise_ids.at(static_cast<size_t>(i) + 1);
    add(a, b);
    add(b, a);
  }
  return channels;
}

bool CanProduceNocDeadlock(const Pipeline* pipeline, const IpuDescription& ipu_desc) {
  VLOG(3) << "Checking if current mapping can produce deadlock in NoC";
  // For other ISA versions the answer is false without a look at the mapping, and the topological
  // order is not required either.
  if (ipu_desc.isa_version != proto::HardwareConfig::OSKEL) return false;
  const NocDescription& noc = *ipu_desc.noc_desc;
  NocChannelGraph channels(noc);

  const std::vector<PipelineStage*>& stages = pipeline->topological_order();
  CHECK(!stages.empty()) << "Pipeline has not yet been built in topological order";
  for (const PipelineStage* stage : stages) {
    const int32_t h = GetNocId(stage);
    for (const PipelineBuffer* buffer : stage->output_buffers()) {
      const int32_t g = GetNocId(buffer);
      // The way from a stage to its buffer and the ways from the buffer to its readers are entered
      // as separate paths. No edge joins the last link before a buffer to the first link after it,
      // so the storage node breaks the chain of waiting.
      channels.AddNocChannelDependencies(noc, h, g);
      for (const PipelineStage* reader : buffer->readers()) {
        channels.AddNocChannelDependencies(noc, g, GetNocId(reader));
      }
    }
  }

  if (!channels.HasCycle()) {
    VLOG(3) << "Current mapping is guaranteed to be deadlock-free!";
    return false;
  }
  VLOG(3) << "Current mapping is NOT deadlock-free!";
  return true;
}

bool HasGlobalReductions(const PipelineStage* stage) {
  if (stage->IsDmaStage()) return false;
  size_t num_global_reductions = 0;
  for (const PipelineBuffer* buffer : stage->output_buffers()) {
    if (buffer->kind() != PipelineBuffer::ACCUMULATOR) continue;
    const InputOutputBuffer* record = buffer->GetWriterProgramBuffer(stage);
    // Both divisors must exceed 255, so 256 by 256 counts while 256 by 255 does not.
    if (record->divisor_x_ > 255 && record->divisor_y_ > 255) ++num_global_reductions;
  }
  if (num_global_reductions == 0) return false;
  // It is all or nothing: a stage with one global reduction may have no other kind of output, and
  // a mixture is fatal. A stage without any returns false above and never reaches this check.
  CHECK(num_global_reductions == stage->output_buffers().size()) << "stage: " << stage->name();
  return true;
}

namespace {

bool IsGatherDma(const PipelineStage* stage, int32_t type) {
  if (!stage->IsDmaStage()) return false;
  const DmaOperation* operation = stage->dma_operation();
  // The buffer test excludes DMA operations without an attached buffer, even when their gather
  // mode is set.
  return operation->buffer != nullptr && operation->gather_mode && operation->gather_channel_info.type == type;
}

}  // namespace

bool IsGatherCoordinateStage(const PipelineStage* stage) {
  // The coordinate side is recognized by having no outputs and the data side below by having no
  // inputs. Their channel types differ as well, so a stage cannot be both.
  return stage->IsDmaStage() && stage->output_buffers().empty() &&
         IsGatherDma(stage, GatherChannelInfo::kGatherCoordinate);
}

bool IsGatherDataStage(const PipelineStage* stage) {
  return stage->IsDmaStage() && stage->input_buffers().empty() && IsGatherDma(stage, GatherChannelInfo::kGatherData);
}

bool IsGatherStage(const PipelineStage* stage) { return IsGatherCoordinateStage(stage) || IsGatherDataStage(stage); }

std::string MakeInternalNodeName(bool is_input, const std::string& name) {
  // No separator is added before the name: an input called "a" becomes "__ulx_internal_node_ina".
  return std::string("__ulx_internal_node") + (is_input ? "_in" : "_out") + name;
}

bool HasSelfReadPaddedOutput(const PipelineStage* stage) {
  for (const PipelineBuffer* buffer : stage->output_buffers()) {
    // The comparison depends on the order of the padding enumeration: methods declared after
    // PADDING_CONSTANT count, so reordering or inserting values there changes the result.
    if (buffer->IsReadByWriter() && buffer->padding().method > PADDING_CONSTANT) return true;
  }
  return false;
}

std::map<PipelineStage*, StartAddressAlignment> CollectStartAddressAlignments(const Pipeline* pipeline) {
  // The map is ordered by stage address, which can differ between runs, so its iteration order
  // should not decide any output. Stages without an alignment have no entry.
  std::map<PipelineStage*, StartAddressAlignment> alignments;
  for (PipelineStage* stage : pipeline->compute_stages()) {
    CHECK(!stage->IsDmaStage());
    const Program* program = stage->program();
    if (program->HasStartAddressAlignment()) alignments.emplace(stage, program->GetStartAddressAlignment());
  }
  return alignments;
}

bool HasFlaggedProgramBuffer(const PipelineBuffer* buffer) {
  for (const PipelineStage* writer : buffer->writers()) {
    // The kind of stage is tested first because DMA stages have no program record to look up; a
    // single flagged record on either side is enough.
    if (writer->IsComputeStage() && buffer->GetWriterProgramBuffer(writer)->configured_) return true;
  }
  for (const PipelineStage* reader : buffer->readers()) {
    if (reader->IsComputeStage() && buffer->GetReaderProgramBuffer(reader)->configured_) return true;
  }
  return false;
}

namespace {

// A coordinate pair with named members, as the corner checks of the stage symbols read them.
struct Coord {
  int64_t x;
  int64_t y;
};

// The coordinate mappings of a reader's program buffer in Coord form.
class CoordMapper {
 public:
  // The record is borrowed, not copied, so a mapper must not outlive the program that holds it.
  explicit CoordMapper(const InputOutputBuffer* record) : record_(record) {}
  Coord MapExecutionToBufferCoord(int64_t x, int64_t y) const {
    const std::pair<int32_t, int32_t> c = record_->MapExecutionToBufferCoord(x, y);
    return {c.first, c.second};
  }
  Coord MapBufferToExecutionCoord(int64_t x, int64_t y) const {
    const std::pair<int64_t, int64_t> c = record_->MapBufferToExecutionCoord(x, y);
    return {c.first, c.second};
  }

 private:
  const InputOutputBuffer* record_;
};

std::string LineBufferSizeText(const LineBufferSize& size) {
  std::ostringstream os;
  PrintBufferMapping(os, size);
  return os.str();
}

// The row of the buffer from which its line buffer may be updated; false when the size does not
// give one.
bool UpdateBoundRow(const PipelineBuffer* input, int64_t* row) {
  // For a full-width size the row is the region's top plus the reused rows: top 10 with 2 reused
  // rows gives 12. A sliding size also adds its row offset. On a false return the output is left
  // untouched.
  const LineBufferSize& size = input->preferred_mapping().mapping;
  const int64_t top = input->image_region().top;
  if (size.IsFullWidthBufferSize() && size.fb_rows() >= 1) {
    *row = top + size.reuse_rows();
    return true;
  }
  if (size.IsSlidingBufferSize() && size.sb_cols() >= 1 && size.sb_rows() + size.fb_rows() >= 1) {
    *row = top + size.fb_offset() + size.reuse_rows();
    return true;
  }
  if (size.IsConstantBufferSize() && size.num_entries() >= 1) {
    // A constant size with entries is fatal here even when the caller collects names only, since
    // the buffers passed in are never constants.
    LOG(FATAL) << "Invalid line buffer size: " << LineBufferSizeText(size);
  }
  return false;
}

// The last execution coordinate that maps to the same buffer coordinate as `c` (scale 1).
int64_t LastOfSameBufferCoord(int64_t c, int64_t offset, int64_t divisor) {
  // With offset 0 and divisor 4, the coordinates 4 to 7 share buffer coordinate 1, and each of
  // them yields 7; for 5 that is 5 + 3 - 1. Rounding toward minus infinity keeps the remainder
  // between 0 and 3 for negative coordinates too, so -1 yields -1 and not a coordinate of the next
  // group.
  return c + divisor - 1 - base::remainder_round_minus_inf(offset + c, divisor);
}

}  // namespace

// With collect_name_only, sizes and padding regions may still be unset; the names are then
// complete but the values may be meaningless. With x_only, the vertical symbols are left out
// altogether.
SymbolValues CollectStageSymbolValues(const PipelineStage* stage, bool collect_name_only, bool x_only) {
  CHECK(stage->IsComputeStage());
  const base::ImageRegion& region = stage->image_region();
  const std::string& name = stage->program()->name();
  SymbolValues values;
  values[MakeRangeSymbolName(name, 0, 0)] = region.left;
  // The region's ends are inclusive while the end symbols are exclusive, so columns 0 to 63 give 0
  // and 64.
  values[MakeRangeSymbolName(name, 1, 0)] = region.right + 1;
  if (!x_only) {
    values[MakeRangeSymbolName(name, 0, 1)] = region.top;
    values[MakeRangeSymbolName(name, 1, 1)] = region.bottom + 1;
  }
  for (const PipelineBuffer* input : stage->input_buffers()) {
    if (input->kind() != PipelineBuffer::INPUT_OUTPUT && input->kind() != PipelineBuffer::ACCUMULATOR) continue;
    const InputOutputBuffer* record = input->GetReaderProgramBuffer(stage);
    const CoordMapper mapper(record);
    const CoordMapper* buffer = &mapper;
    const std::string& buffer_name = input->name();
    const base::ImageRegion& buffer_region = input->image_region();

    if (!x_only) {
      int64_t row = 0;
      int64_t bound = 0;
      if (UpdateBoundRow(input, &row)) {
        bound = buffer->MapBufferToExecutionCoord(0, row).y;
      } else {
        // Without a usable line buffer size the bound stays 0, which is acceptable only when the
        // caller wants the names.
        CHECK(collect_name_only);
      }
      values[MakeUpdateBoundSymbolName(name, buffer_name, "top")] = bound;
    }

    const PaddingParameter& padding = input->padding();
    // The remaining symbols describe where reads cross the buffer's edge, and these two padding
    // methods get none.
    if (padding.method == PADDING_NO_PAD || padding.method == PADDING_CONSTANT) continue;
    const base::ImageRegion& padding_region = padding.padding_region;
    const bool simple = padding.method == PADDING_PERIODIC || padding.value_or_period == 0;
    if (!simple && (padding_region.right < padding_region.left || padding_region.bottom < padding_region.top)) {
      // Methods other than periodic, with a nonzero value, need a valid padding region; an
      // inverted one passes only while names are collected.
      CHECK(collect_name_only) << input->ToString();
    }

    const Coord top_left = buffer->MapBufferToExecutionCoord(buffer_region.left, buffer_region.top);
    Coord bottom_right = buffer->MapBufferToExecutionCoord(buffer_region.right, buffer_region.bottom);
    // When scale is 1 and the divisor larger, several execution coordinates read the last buffer
    // column. With divisor 2, offset 0 and last column 31, both 62 and 63 read it, so the end
    // moves to 63 and the "right" symbol becomes 64.
    if (record->scale_x_ == 1) {
      bottom_right.x = LastOfSameBufferCoord(bottom_right.x, record->min_offset_x_, record->divisor_x_);
    }
    if (record->scale_y_ == 1) {
      bottom_right.y = LastOfSameBufferCoord(bottom_right.y, record->min_offset_y_, record->divisor_y_);
    }
    CHECK(buffer->MapExecutionToBufferCoord(bottom_right.x, 0).x <= buffer_region.right);
    CHECK(buffer->MapExecutionToBufferCoord(0, bottom_right.y).y <= buffer_region.bottom);
    // The checks above prove that the corner still reads inside the buffer; these prove that one
    // step further leaves it. Fractional scaling is exempt from the second pair.
    if (!record->IsFractional()) {
      CHECK(buffer->MapExecutionToBufferCoord(bottom_right.x + 1, 0).x > buffer_region.right);
      CHECK(buffer->MapExecutionToBufferCoord(0, bottom_right.y + 1).y > buffer_region.bottom);
    }

    // Left and top are omitted for methods up to PADDING_SYMMETRIC with a nonzero value, unless
    // the method is periodic. This too relies on the order of the enumeration.
    const bool has_start = simple || padding.method > PADDING_SYMMETRIC;
    if (has_start) values[MakeInputSymbolName(name, buffer_name, "left")] = top_left.x;
    values[MakeInputSymbolName(name, buffer_name, "right")] = bottom_right.x + 1;
    if (!x_only) {
      if (has_start) values[MakeInputSymbolName(name, buffer_name, "top")] = top_left.y;
      values[MakeInputSymbolName(name, buffer_name, "bottom")] = bottom_right.y + 1;
    }

    if (padding.method > PADDING_SYMMETRIC) {
      // The region is widened to multiples of 16 before it is mapped, with 15 more columns on the
      // right only. Columns 0 to 69 have width 70, rounded to 80, so the widened region ends at
      // column 95.
      const int64_t width16 = base::round_up_to_multiple(region.right + 1 - region.left, 16, 0);
      const int64_t height16 = base::round_up_to_multiple(region.bottom + 1 - region.top, 16, 0);
      const base::ImageRegion widened(region.left, region.left + width16 + 15, region.top, region.top + height16 - 1);
      const base::ImageRegion mapped = record->MapExecutionToBufferRegion(widened);
      int64_t dx = mapped.right - padding_region.right;
      int64_t dy = mapped.bottom - padding_region.bottom;
      // The lower limit keeps the distance positive when the mapped region ends inside the padding
      // region, so the rounded symbol is at least 16. A distance of 32 stays 32, but
      // PADDING_MIRROR_INTERIOR adds one first and 33 rounds up to 48.
      if (dx < 2) dx = 1;
      if (dy < 2) dy = 1;
      if (padding.method == PADDING_MIRROR_INTERIOR) {
        ++dx;
        ++dy;
      }
      values[MakePaddingSymbolName(name, buffer_name, "right")] = base::round_up_to_multiple(dx, 16, 0);
      values[MakePaddingSymbolName(name, buffer_name, "bottom")] = base::round_up_to_multiple(dy, 16, 0);
    }
  }
  return values;
}

void SetMetaImageRegionSymbols(Pipeline* pipeline, bool with_stage_symbols) {
  for (PipelineStage* stage : pipeline->compute_stages()) {
    CHECK(!stage->IsDmaStage());
    CHECK(stage->IsComputeStage());
    Program* program = stage->program();
    const base::ImageRegion& region = stage->image_region();
    const std::pair<int32_t, int32_t> step = program->GetTraversalStride();
    SymbolValues values;
    values[MakeRangeSymbolName(program->name(), 2, 0)] = step.first;
    values[MakeRangeSymbolName(program->name(), 2, 1)] = step.second;
    values["__meta_image_region_left"] = region.left;
    // Unlike the range symbols, these keep the inclusive ends: columns 0 to 63 give 63 here, not
    // 64.
    values["__meta_image_region_right"] = region.right;
    values["__meta_image_region_top"] = region.top;
    values["__meta_image_region_bottom"] = region.bottom;
    for (const auto& entry : values) program->AddSymbol(entry.first, entry.second, false);
    if (with_stage_symbols) {
      // Names-only mode is used so that stages whose line buffers have no size yet pass the
      // checks; their update bounds are then entered as 0.
      for (const auto& entry : CollectStageSymbolValues(stage, true, false)) {
        program->AddSymbol(entry.first, entry.second, false);
      }
    }
  }
}

SymbolValues ComputeStageRegionSymbols(const PipelineStage* stage, bool stripe_is_not_first) {
  // A stripe that is not the first gets the horizontal symbols alone. Values are wanted here, so
  // missing line buffer sizes or invalid padding regions can be fatal.
  return CollectStageSymbolValues(stage, false, stripe_is_not_first);
}

void DeclareStageSymbols(Pipeline* pipeline) {
  for (PipelineStage* stage : pipeline->compute_stages()) {
    CHECK(!stage->IsDmaStage());
    for (const auto& entry : CollectStageSymbolValues(stage, true, false)) {
      // The collected values are dropped and 0 is stored for each name, but the collector's corner
      // checks still run, so the buffer regions must already be consistent.
      stage->program()->AddSymbol(entry.first, 0, true);
    }
  }
}

}  // namespace mapping
