/*
 * Decides which buffers and stages of a pipeline need line buffer space, checks that stages and
 * buffers agree, and works out the regions, plane ranges and strips used in sizing them. Mapping,
 * shape and verification all rest on the buffer's kind and on the records its stages hold for it.
 * A shape is a snapshot keyed by stage and buffer ids: it is collected from a pipeline, merged
 * with another of the same layout, and applied back. The mapping tables hold final placements,
 * looked up by the same ids. Broken invariants end in a CHECK; padding overrides instead report
 * bad text through a return value and an error string.
 */
#include "ipu/compiler/representation/pipeline_utils.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/line_buffer_mapping.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/text_helpers.h"

namespace mapping {

namespace {

// Plane bounds are inclusive, hence the + 1: 0..3 is 4 planes. An empty range written as max = min
// - 1 gives 0, and anything lower is fatal.
int64_t GetNumPlanes(const InputOutputBuffer& buffer) {
  const int64_t length = buffer.max_z_ - buffer.min_z_ + 1;
  CHECK_GE(length, 0);
  return length;
}

// A DMA-written buffer whose every reader preloads it into core memory; one streaming reader needs
// the line buffer.
bool IsPreloadedForEveryReader(const PipelineBuffer* buffer) {
  // The writer is dereferenced unchecked, so the caller must first rule out a buffer with no
  // writers, as DoesRequireMapping does. A buffer nobody reads doesn't count as preloaded.
  if (buffer->readers().empty() || !buffer->GetUniqueWriter()->IsDmaStage()) return false;
  bool all = true;
  bool any = false;
  for (const PipelineStage* reader : buffer->readers()) {
    // The preload flag sits in the reader's program record, which a DMA reader would not have.
    CHECK(reader->IsComputeStage());
    const bool preload = buffer->GetReaderProgramBuffer(reader)->preload_;
    all = all && preload;
    any = any || preload;
  }
  if (any && !all) VLOG(1) << "Readers disagree on preloading buffer " << buffer->name() << "; it is streamed";
  return all;
}

}  // namespace

// True if the buffer must be given space in a line buffer. HasShapeEntry and
// DoesStageRequireMapping build on this answer, so a change here also alters which buffers a shape
// must contain.
bool DoesRequireMapping(const PipelineBuffer* buffer) {
  switch (buffer->kind()) {
    case PipelineBuffer::INPUT_OUTPUT:
      // Two combined stages hand the data over directly.
      return !buffer->IsCombinedPassThrough();
    case PipelineBuffer::ACCUMULATOR:
    case PipelineBuffer::GROUP_LOCAL:
      return true;
    case PipelineBuffer::LUT:
    case PipelineBuffer::CONSTANTS:
    case PipelineBuffer::BLOCK_CONSTANTS:
      // The writer test comes first because the helper needs a writer. With no DMA filling the
      // buffer there is nothing to stage, so no mapping is needed.
      return !buffer->writers().empty() && !IsPreloadedForEveryReader(buffer);
    case PipelineBuffer::LOCAL:
      for (PipelineStage* reader : buffer->readers()) {
        const InputOutputBuffer* record = buffer->GetReaderProgramBuffer(reader);
        // A local buffer needs mapping once one reader's record has no core memory yet a non-zero
        // volume. Scales of 1 with planes 0..0 give 1 and so true; an empty plane range gives 0
        // and is passed over.
        if (record->core_memory_size_ == 0 && record->scale_x_ * GetNumPlanes(*record) * record->scale_y_ > 0) {
          return true;
        }
      }
      return false;
    case PipelineBuffer::INSTRUCTIONS:
      return false;
  }
  // The switch has no default and each case returns, so this is reached only when kind() holds a
  // value outside the listed ones.
  LOG(FATAL) << "Unreachable code ";
  return false;
}

// For a DMA stage the answer depends on direction: one fed by producer stages needs mapping, while
// one that feeds the pipeline needs it only if its outputs do.
bool DoesStageRequireMapping(const PipelineStage* stage) {
  if (stage->IsComputeStage() || stage->IsMipiDmaStage()) return true;
  if (!stage->GetProducerStages().empty()) {
    // Combined stages may exchange data through a pass-through buffer, for which
    // DoesRequireMapping is false, so the check below must not run for them.
    if (!stage->combined_stages().empty()) return true;
    for (PipelineBuffer* buffer : stage->input_buffers()) CHECK(DoesRequireMapping(buffer));
    return true;
  }
  // The first output sets the answer and the others must match it, since one stage can't be both
  // mapped and unmapped. A stage with no outputs yields false.
  bool first = true;
  bool require_line_buffer = false;
  for (PipelineBuffer* buffer : stage->output_buffers()) {
    if (first) {
      require_line_buffer = DoesRequireMapping(buffer);
      first = false;
    } else {
      CHECK(require_line_buffer == DoesRequireMapping(buffer));
    }
  }
  return require_line_buffer;
}

// A DMA stage has no program record, so `type` is ignored and just the name is compared, on the
// side the stage uses. A compute stage must hold a record of that name with exactly this type.
void VerifyBufferType(PipelineStage* stage, const std::string& buffer_name, int32_t type) {
  if (stage->IsDmaStage()) {
    if (!stage->input_buffers().empty()) {
      CHECK(buffer_name == stage->dma_operation()->input_name);
    } else {
      CHECK(buffer_name == stage->dma_operation()->output_name);
    }
    return;
  }
  CHECK(stage->program());
  // Open: a constant buffer read only by an `ldc` whose value nothing uses has no record and stops here.
  const InputOutputBuffer* buffer = stage->program()->GetIOBufferWithName(buffer_name);
  CHECK(buffer != nullptr);
  CHECK(buffer->type_ == type) << "Buffer type mismatch for " << buffer_name;
}

namespace {

// A LUT, constant or block-constant buffer: written only by DMA, read as `type`.
void VerifyPreloadedBuffer(PipelineBuffer* buffer, int32_t type) {
  // Having no writer is accepted, but a writer that exists must be a DMA stage. Readers are
  // checked either way.
  if (!buffer->writers().empty()) CHECK(buffer->GetUniqueWriter()->IsDmaStage());
  for (PipelineStage* reader : buffer->readers()) VerifyBufferType(reader, buffer->name(), type);
}

// A local or group-local buffer: written and read by the same compute stage.
void VerifyLocalBuffer(PipelineBuffer* buffer, int32_t type) {
  PipelineStage* writer = buffer->GetUniqueWriter();
  PipelineStage* reader = buffer->GetUniqueReader();
  CHECK(writer == reader);
  CHECK(writer->IsComputeStage());
  VerifyBufferType(writer, buffer->name(), type);
}

}  // namespace

// Runs in two passes: first each stage must have buffers on the sides its kind calls for, then
// each buffer's kind must match the record types in its writer and readers. Any mismatch is fatal.
void VerifyStageBuffers(const Pipeline* pipeline) {
  for (PipelineStage* stage : pipeline->stages()) {
    const bool has_output = !stage->output_buffers().empty();
    if (stage->IsDmaStage()) {
      CHECK(stage->dma_operation() != nullptr);
      // Input buffers are what mark a DMA stage as an output transfer, so the presence of inputs
      // rules out outputs and their absence demands one.
      if (!stage->input_buffers().empty()) {
        CHECK(!has_output) << "DMA output stage: " << stage->ToString() << " shouldn't have an output line buffer. "
                           << "It writes output to DRAM.";
      } else {
        CHECK(has_output) << "DMA input stage: " << stage->ToString() << " is missing output line buffers";
      }
    } else if (stage->IsComputeStage()) {
      CHECK(has_output) << "Compute stage: " << stage->ToString() << " is missing output buffers\n"
                        << stage->program()->ToString();
    } else {
      LOG(FATAL) << "Unreachable code ";
    }
  }
  for (PipelineBuffer* buffer : pipeline->buffers()) {
    switch (buffer->kind()) {
      case PipelineBuffer::INPUT_OUTPUT:
        // The same buffer is an output in its writer's program and an input in its readers', so
        // the two sides are checked against different types. A buffer without a writer has just
        // its readers checked.
        if (!buffer->writers().empty()) VerifyBufferType(buffer->GetUniqueWriter(), buffer->name(), IO_OUTPUT);
        for (PipelineStage* reader : buffer->readers()) VerifyBufferType(reader, buffer->name(), IO_INPUT);
        break;
      case PipelineBuffer::ACCUMULATOR: {
        // Unlike the other kinds handled with an empty-writer test, an accumulator must have a
        // writer.
        PipelineStage* kernel_stage = buffer->writers().empty() ? nullptr : buffer->GetUniqueWriter();
        CHECK(kernel_stage);
        VerifyBufferType(kernel_stage, buffer->name(), IO_ACCUMULATOR);
        for (PipelineStage* reader : buffer->readers()) {
          // The accumulating stage may also read its own buffer. Its single record is of
          // accumulator type, so testing it as an input would fail.
          if (reader != kernel_stage) VerifyBufferType(reader, buffer->name(), IO_INPUT);
        }
        break;
      }
      case PipelineBuffer::LUT:
        VerifyPreloadedBuffer(buffer, IO_LUT);
        break;
      case PipelineBuffer::CONSTANTS:
        VerifyPreloadedBuffer(buffer, IO_CONSTANTS);
        break;
      case PipelineBuffer::BLOCK_CONSTANTS:
        VerifyPreloadedBuffer(buffer, IO_BLOCK_CONSTANTS);
        break;
      case PipelineBuffer::LOCAL:
        VerifyLocalBuffer(buffer, IO_LOCAL);
        break;
      case PipelineBuffer::GROUP_LOCAL:
        VerifyLocalBuffer(buffer, IO_GROUP_LOCAL);
        break;
      default:
        break;
    }
  }
}

namespace {

// The padding that an override token gives a buffer with padding `current`; false for an unknown
// token.
bool MakeOverridePadding(const std::string& token, const PaddingParameter& current, PaddingParameter* padding) {
  *padding = PaddingParameter();
  // The result was reset above, so fields a branch doesn't set keep their defaults. Only the
  // mirror methods carry over the current padding region; a "none" or "zero" override drops it.
  if (token == "none") {
    padding->method = PADDING_NO_PAD;
  } else if (token == "zero") {
    padding->method = PADDING_CONSTANT;
  } else if (token == "repeat") {
    padding->method = PADDING_PERIODIC;
    padding->value_or_period = 1;
  } else if (token == "repeat_image") {
    padding->method = PADDING_PERIODIC;
  } else if (token == "mirror_image") {
    padding->method = PADDING_MIRROR_IMAGE;
    padding->padding_region = current.padding_region;
  } else if (token == "mirror_interior") {
    padding->method = PADDING_MIRROR_INTERIOR;
    padding->padding_region = current.padding_region;
  } else {
    // By now `*padding` has been reset, so it must not be used as the old padding after a failure.
    return false;
  }
  return true;
}

}  // namespace

// Each property value has the form prefix:method and affects the input buffers of its own stage
// whose names start with the prefix. On false, `error` is set and the pipeline is unchanged.
bool ApplyPaddingMethodOverrides(Pipeline* pipeline, std::string* error) {
  // Every value is checked before any buffer changes.
  std::vector<std::pair<PipelineBuffer*, PaddingParameter>> overrides;
  // Stages are visited in pipeline order and overrides are gathered across all of them, so a
  // buffer read by two stages can be overridden by both, the later one winning.
  for (PipelineStage* stage : pipeline->compute_stages()) {
    const ProgramProperties& properties = stage->program()->properties();
    if (!properties.HasStringProperty(kEnforcePaddingMethodOption)) continue;
    for (const std::string& value : properties.GetStringProperty(kEnforcePaddingMethodOption)) {
      std::vector<std::string> parts;
      // Empty tokens are dropped before counting: "in::zero" still gives two parts, while ":zero"
      // gives one and is rejected. The prefix is therefore never empty and can't match every
      // buffer by accident.
      for (const std::string& token : SplitString(value, ':', false)) {
        if (!token.empty()) parts.push_back(token);
      }
      if (parts.size() != 2) {
        *error = std::string("tokens.size() == 2 fails for ") + kEnforcePaddingMethodOption + "=\"" + value + "\"";
        return false;
      }
      PaddingParameter padding;
      // This call uses a default padding just to validate the token, so an unknown method is
      // reported even when no buffer matches the prefix.
      if (!MakeOverridePadding(parts[1], PaddingParameter(), &padding)) {
        *error = "Invalid padding method option: " + parts[1] + " in " + kEnforcePaddingMethodOption + "=\"" +
                 value + "\"";
        return false;
      }
      for (PipelineBuffer* buffer : stage->input_buffers()) {
        // This is a prefix match, not equality: "in" selects both "in" and "input". A name shorter
        // than the prefix doesn't match.
        if (buffer->name().compare(0, parts[0].size(), parts[0]) != 0) continue;
        // A later value for the same buffer sees the padding an earlier one gave it.
        const PaddingParameter* current = &buffer->padding();
        // The scan runs to the end so that the latest entry wins. `current` may point into
        // `overrides`, so it has to be used before emplace_back, which can move the elements.
        for (const auto& entry : overrides) {
          if (entry.first == buffer) current = &entry.second;
        }
        MakeOverridePadding(parts[1], *current, &padding);
        overrides.emplace_back(buffer, padding);
      }
    }
  }
  // Entries are applied in the order they were gathered, so the last one for a buffer is what
  // remains.
  for (const auto& entry : overrides) entry.first->SetPadding(entry.second);
  return true;
}

// Exactly one of the two names must be set, and it gives the direction: an output name means that
// the DMA brings data into the pipeline. The operation must already have its buffer description.
DmaTransferInfo MakeDmaTransferInfo(const DmaOperation& dma_operation, int32_t id) {
  if (!dma_operation.input_name.empty()) {
    CHECK(dma_operation.output_name.empty());
  } else {
    CHECK(!dma_operation.output_name.empty());
  }
  CHECK(dma_operation.buffer != nullptr);
  DmaTransferInfo info;
  info.name = dma_operation.name;
  info.is_input_transfer = !dma_operation.output_name.empty();
  const int32_t width = static_cast<int32_t>(dma_operation.buffer->width_);
  const int32_t height = static_cast<int32_t>(dma_operation.buffer->height_);
  // Region bounds are inclusive, hence the - 1: origin 8 with width 64 covers columns 8..71.
  info.image_region = base::ImageRegion(dma_operation.origin_x, dma_operation.origin_x + width - 1,
                                        dma_operation.origin_y, dma_operation.origin_y + height - 1);
  info.id = id;
  return info;
}

DmaShape::DmaShape(const DmaOperation& dma_operation, int32_t stripe_width)
    : info_(MakeDmaTransferInfo(dma_operation, 0)), stripe_width_(stripe_width) {}

// Takes the planes from the most direct source: a compute writer's record, then the DMA buffer
// description, and failing both, the union of what the readers access. A buffer without a writer
// is fatal.
base::Range GetBufferPlaneRange(const PipelineBuffer* buffer, bool double_32bit) {
  const PipelineStage* writer = buffer->GetUniqueWriter();
  CHECK(writer != nullptr);
  if (writer->IsComputeStage()) return buffer->GetWriterProgramBuffer(writer)->GetPlaneRange();
  CHECK(writer->IsDmaStage());
  const BufferDescription* dma_desc = writer->dma_operation()->buffer.get();
  if (dma_desc != nullptr) {
    if (buffer->kind() == PipelineBuffer::CONSTANTS) CHECK(dma_desc->planes_ == 1);
    // With 1 plane of 4 components the range is 0..3. If 32-bit doubling applies, n becomes 8 and
    // the range 0..7; this is accepted for linear layout only.
    int64_t n = dma_desc->planes_ * dma_desc->components_per_plane_;
    if (double_32bit && dma_desc->bits_per_component_ == 32) {
      CHECK(dma_desc->layout_ == BUFFER_LAYOUT_LINEAR)
          << "layout " << dma_desc->layout_ << ", " << dma_desc->planes_ << " planes of "
          << dma_desc->components_per_plane_ << " components, " << dma_desc->bits_per_component_ << " bits";
      n *= 2;
    }
    return base::Range(0, static_cast<int32_t>(n - 1));
  }
  // A plane range with the start() accessor its checks name.
  struct ComponentRange : base::Range {
    int32_t start() const { return first; }
  } component_range;
  for (const PipelineStage* reader : buffer->readers()) {
    const base::Range range = buffer->GetReaderProgramBuffer(reader)->GetPlaneRange();
    CHECK_GE(component_range.GetLength(), 0);
    // The first non-empty reader range is taken as it is, since a union with the empty starting
    // range isn't wanted. With no readers the default range is returned.
    if (component_range.IsEmpty()) {
      static_cast<base::Range&>(component_range) = range;
    } else {
      // Tests the range gathered so far before widening it, so it has no effect with a single
      // reader. Readers of 0..1 and 0..3 give 0..3.
      CHECK(component_range.start() == 0);
      component_range.Union(range);
    }
  }
  return component_range;
}

// Visits each buffer of the pipeline, so all of them must have a writer by this time.
void UpdateBufferPlaneRanges(Pipeline* pipeline, bool double_32bit) {
  for (PipelineBuffer* buffer : pipeline->buffers()) {
    buffer->set_component_range(GetBufferPlaneRange(buffer, double_32bit));
  }
}

namespace {

// The buffers a pipeline shape holds an entry for.
bool HasShapeEntry(const PipelineBuffer* buffer) {
  // Collecting and applying a shape share this test, which keeps their entries in step. A combined
  // pass-through buffer needs no mapping but still gets an entry, because input-output buffers are
  // included by kind.
  return buffer->kind() == PipelineBuffer::INPUT_OUTPUT || buffer->kind() == PipelineBuffer::ACCUMULATOR ||
         DoesRequireMapping(buffer);
}

int32_t LineBufferBytes(const BufferShape& shape) {
  return ComputeLineBufferSize(shape.line_buffer_size, shape.image_region, shape.component_range);
}

}  // namespace

// The shape must cover each stage and each buffer that HasShapeEntry accepts, or this is fatal;
// surplus entries are ignored. Stages and buffers handled before a failing check have already been
// changed.
void PipelineShape::ApplyToPipeline(Pipeline* pipeline, bool with_line_buffer_sizes) const {
  for (PipelineStage* stage : pipeline->stages()) {
    CHECK(stage_shape_map_.count(stage->stage_id()) > 0) << stage->ToString();
    const auto entry = stage_shape_map_.find(stage->stage_id());
    stage->set_image_region(entry->second);
  }
  for (PipelineBuffer* buffer : pipeline->buffers()) {
    if (!HasShapeEntry(buffer)) continue;
    CHECK(buffer_shape_map_.count(buffer->buffer_id()) > 0) << buffer->ToString();
    const auto entry = buffer_shape_map_.find(buffer->buffer_id());
    buffer->set_image_region(entry->second.image_region);
    buffer->set_component_range(entry->second.component_range);
    // When sizes are not requested, the buffer keeps its preferred mapping and takes just the
    // region and planes.
    if (with_line_buffer_sizes) buffer->preferred_mapping().mapping = entry->second.line_buffer_size;
  }
}

// Both shapes must come from the same pipeline layout: each id here must exist in `other`, and ids
// found only there are ignored. Stage regions grow to a bounding box, whereas a buffer takes one
// side's entry whole.
void PipelineShape::Merge(const PipelineShape& other) {
  for (auto& [stage_id, region] : stage_shape_map_) {
    CHECK(other.stage_shape_map_.count(stage_id) > 0);
    const base::ImageRegion& other_region = other.stage_shape_map_.at(stage_id);
    // Invalid regions are kept out of the min and max below, where their bounds would distort the
    // box. Two valid ones with columns 0..31 and 32..63 give 0..63.
    if (!other_region.IsValid()) continue;
    if (!region.IsValid()) {
      region = other_region;
      continue;
    }
    region = base::ImageRegion(std::min(region.left, other_region.left), std::max(region.right, other_region.right),
                               std::min(region.top, other_region.top), std::max(region.bottom, other_region.bottom));
  }
  for (auto& [buffer_id, buffer_shape] : buffer_shape_map_) {
    CHECK(other.buffer_shape_map_.count(buffer_id) > 0);
    const BufferShape& other_shape = other.buffer_shape_map_.at(buffer_id);
    // The entry is replaced as a unit so that region, planes and line buffer size still belong
    // together. On equal byte counts this shape's own entry stays.
    if (LineBufferBytes(other_shape) > LineBufferBytes(buffer_shape)) buffer_shape = other_shape;
  }
}

std::ostream& operator<<(std::ostream& os, const PipelineShape& shape) {
  os << "PipelineShape: " << std::endl;
  for (const auto& [stage_id, region] : shape.stage_shape_map()) {
    os << "  " << stage_id << " : " << region << std::endl;
  }
  for (const auto& [buffer_id, buffer_shape] : shape.buffer_shape_map()) {
    os << "  " << buffer_id << " : " << buffer_shape.image_region << " " << "(" << buffer_shape.component_range.first
       << ":" << buffer_shape.component_range.last << ")" << " ";
    PrintBufferMapping(os, buffer_shape.line_buffer_size);
    os << ", bytes " << LineBufferBytes(buffer_shape) << std::endl;
  }
  return os;
}

// Returning the message rather than its stream lets a log statement go on chaining these
// overloads.
base_logging::LogMessage& operator<<(base_logging::LogMessage& message, const PipelineShape& shape) {
  message.stream() << shape;
  return message;
}

base_logging::LogMessage& operator<<(base_logging::LogMessage& message, const LineBufferSize& size) {
  PrintBufferMapping(message.stream(), size);
  return message;
}

// The counterpart of ApplyToPipeline: applying the result with line buffer sizes puts back the
// regions, plane ranges and mappings held at this moment.
PipelineShape CollectImageRegions(const Pipeline& pipeline) {
  PipelineShape shape;
  for (const PipelineStage* stage : pipeline.stages()) {
    shape.mutable_stage_shape_map()[stage->stage_id()] = stage->image_region();
  }
  for (const PipelineBuffer* buffer : pipeline.buffers()) {
    if (!HasShapeEntry(buffer)) continue;
    shape.mutable_buffer_shape_map()[buffer->buffer_id()] =
        BufferShape{buffer->image_region(), buffer->component_range(), buffer->preferred_mapping().mapping};
  }
  return shape;
}

// emplace doesn't overwrite, so a second mapping for the same stage is dropped and the first
// stays. The other Add methods behave alike.
void PipelineMapping::AddComputeStageMapping(int32_t stage_id, int32_t stp_id) {
  compute_stage_mappings_.emplace(stage_id, stp_id);
}

void PipelineMapping::AddDmaStageMapping(int32_t stage_id, const std::vector<int32_t>& channel_ids) {
  dma_stage_mappings_.emplace(stage_id, channel_ids);
}

// The key pairs buffer and slice, so each slice of a buffer has its own placement and must be
// looked up with the same slice id.
void PipelineMapping::AddBufferMapping(int32_t buffer_id, int32_t slice_id, int32_t lbp_id, int32_t lb_id,
                                       int32_t fb_base_address, int32_t sb_base_address, int32_t allocated_size) {
  buffer_mappings_.emplace(BufferKey(buffer_id, slice_id),
                           BufferMapping{lbp_id, lb_id, fb_base_address, sb_base_address, allocated_size});
}

int32_t PipelineMapping::GetStpId(int32_t stage_id) const {
  const auto entry = compute_stage_mappings_.find(stage_id);
  CHECK(entry != compute_stage_mappings_.end()) << "No compute stage mapping for stage " << stage_id;
  return entry->second;
}

// A missing entry is fatal, so use IsBufferMapped first where a buffer may be unmapped.
const BufferMapping& PipelineMapping::GetBufferMapping(int32_t buffer_id, int32_t slice_id) const {
  const auto entry = buffer_mappings_.find(BufferKey(buffer_id, slice_id));
  CHECK(entry != buffer_mappings_.end()) << "No buffer mapping for buffer " << buffer_id << " slice " << slice_id;
  return entry->second;
}

int32_t PipelineMapping::GetAllocatedSize(int32_t buffer_id, int32_t slice_id) const {
  return GetBufferMapping(buffer_id, slice_id).allocated_size;
}

bool PipelineMapping::IsBufferMapped(int32_t buffer_id, int32_t slice_id) const {
  return buffer_mappings_.count(BufferKey(buffer_id, slice_id)) > 0;
}

// Picks the column multiple on which strips start: about an eighth of the split width, capped by
// the given maximum. The maximum must itself be a positive multiple of the NoC block width.
int ComputeSplitBoundary(const base::ImageRegion& region, int num_splits, int split_width, int max_split_boundary) {
  const int split_boundary = max_split_boundary;
  CHECK(split_width > 0);
  CHECK(split_boundary > 0);
  CHECK(0 == split_boundary % NOC_DATA_BLOCK_WIDTH);
  const int64_t eighth = static_cast<int64_t>(std::ceil(static_cast<float>(split_width) * 0.125f));
  // Small values round to 4 and larger ones to 16: width 100 gives 13, then 16; width 130 gives
  // 17, then 32. As the split width is positive, the candidate can't be 0 when used as a divisor
  // below.
  int64_t candidate = eighth < 16 ? base::round_up_to_multiple(eighth, 4, 0) : base::round_up_to_multiple(eighth, 16, 0);
  candidate = std::min<int64_t>(candidate, split_boundary);
  const int64_t width = region.right - region.left + 1;
  // Checks that the last strip would still start inside the region. Three splits of width 130 on
  // boundary 32 take 160 each, so the third starts at 320: fine for a 400-wide region, but a
  // 300-wide one falls back to the block width.
  if (int64_t{num_splits - 1} * base::round_up_to_multiple(split_width, candidate, 0) < width) {
    return static_cast<int>(candidate);
  }
  return static_cast<int>(NOC_DATA_BLOCK_WIDTH);
}

namespace {

int MinimumSplitWidth(int split_width) { return split_width <= 32 ? 4 : 32; }

}  // namespace

// Cuts the region into `num_splits` strips from left to right and returns exactly that many. For
// columns 0..299, 3 splits, width 130 and boundary 32, the cuts give 0..159, 160..299 and an empty
// 320..299. The caller must ask for enough splits, as the last strip isn't stretched to the
// region's right edge.
std::vector<base::ImageRegion> SplitImageRegionVertically(const base::ImageRegion& region, int num_splits,
                                                          int split_width, int split_boundary, bool replicate) {
  CHECK(num_splits > 0);
  std::vector<base::ImageRegion> sub_regions(static_cast<size_t>(num_splits));
  int64_t start = region.left;
  for (base::ImageRegion& sub_region : sub_regions) {
    // Boundaries are multiples in absolute columns, not counted from the region's left edge. A
    // region starting at 10 with width 130 and boundary 32 gets a first strip of 10..159.
    const int64_t next = base::round_up_to_multiple(start + split_width, split_boundary, 0);
    sub_region = base::ImageRegion(start, std::min(region.right, next - 1), region.top, region.bottom);
    start = next;
  }
  const int min_width = MinimumSplitWidth(split_width);
  if (replicate) {
    // Stays on the last strip that came from the cut, not on replicas, so several empty strips all
    // copy the same columns.
    int last_valid_index = -1;
    for (int i = 0; i < num_splits; ++i) {
      base::ImageRegion& sub_region = sub_regions[static_cast<size_t>(i)];
      if (sub_region.IsValid()) {
        CHECK(last_valid_index == i - 1) << "Only trailing image regions can be invalid.";
        last_valid_index = i;
        continue;
      }
      // A leading invalid strip has nothing to copy from.
      CHECK(last_valid_index >= 0) << "Only trailing image regions can be invalid.";
      const base::ImageRegion& last = sub_regions[static_cast<size_t>(last_valid_index)];
      // The replica is the right end of the last valid strip, at least the minimum width where
      // that strip allows. For 160..299 and a minimum of 32 it starts at 268, giving 268..299.
      const int64_t left = base::round_down_to_multiple(std::max(last.left, last.right - min_width + 1), 4, 0);
      sub_region = base::ImageRegion(left, last.right, last.top, last.bottom);
      // Rounding down to 4 can pass the strip's left edge when that edge isn't a multiple of 4,
      // such as 6 becoming 4. This stops a replica from reaching outside its source.
      CHECK(sub_regions[static_cast<size_t>(i)].left >= sub_regions[static_cast<size_t>(last_valid_index)].left);
    }
  }
  // Runs with or without replication. Without it, the empty 320..299 of the example has width -20
  // and is extended left by 52, which also makes it 268..299.
  ExtendSplitRegion(min_width, &sub_regions);
  if (VLOG_IS_ON(1)) {
    VLOG(1) << "Vertically split regions: region " << region << ", num splits " << num_splits << ", split width "
            << split_width << ", split boundary " << split_boundary << ", replicate " << replicate;
    for (const base::ImageRegion& sub_region : sub_regions) VLOG(1) << "  sub region: " << sub_region;
  }
  return sub_regions;
}

// Widens narrow strips in place by moving just their left edge, so they overlap the strip before
// them while the right edges stay put.
void ExtendSplitRegion(int min_width, std::vector<base::ImageRegion>* regions) {
  if (regions->empty()) return;
  const int64_t first_left = regions->front().left;
  for (base::ImageRegion& region : *regions) {
    const int64_t width = region.right - region.left + 1;
    if (width >= min_width) continue;
    const base::ImageRegion original = region;
    // The move is rounded up to 4 columns, so the result can exceed the minimum: width 10 with
    // minimum 32 lacks 22, moves by 24 and ends up 34 wide.
    const int64_t shortfall = base::round_up_to_multiple(min_width - width, 4, 0);
    // Clamping to the first strip's left edge keeps strips inside the region. The first strip
    // itself therefore can't move and may stay below the minimum.
    region.left = std::max(first_left, region.left - shortfall);
    VLOG(1) << "  Extending split region: original " << original << ", new " << region;
  }
}

// True for a DMA stage with at least two inputs that cover separate rows and with no split width
// set. The stage must have a DMA operation once it has two inputs, since that pointer isn't
// tested.
bool IsSplitByRows(const PipelineStage* stage) {
  const DmaOperation* operation = stage->dma_operation();
  const std::vector<PipelineBuffer*>& inputs = stage->input_buffers();
  if (inputs.size() < 2 || operation->split_width >= 1 || operation->buffer == nullptr) return false;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const base::ImageRegion& a = inputs[i]->image_region();
    if (!a.IsValid()) return false;
    for (size_t j = 0; j < i; ++j) {
      const base::ImageRegion& b = inputs[j]->image_region();
      // Bounds are inclusive, so 0..31 and 32..63 are separate while 0..32 and 32..63 share row
      // 32. Each pair is compared once; columns are not looked at, and gaps between the rows are
      // accepted.
      if (a.top <= b.bottom && b.top <= a.bottom) return false;
    }
  }
  return true;
}

}  // namespace mapping
