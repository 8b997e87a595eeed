/*
 * Answers mapping questions about a pipeline whose stages and buffers are already connected, and
 * checks or adjusts that pipeline. The need of a DMA stage for mapping follows from the need of
 * its buffers, which in turn depends on their kind, their writer and how the readers' programs
 * declare them. The verification compares the graph with the buffer records of the programs and
 * stops the process on a mismatch, whereas bad padding overrides come back as an error text. Plane
 * ranges are derived from the writer where possible and from the readers otherwise, then stored on
 * the buffers.
 */
#include "ipu/compiler/mapping/pipeline_utils.h"

#include <utility>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/text_helpers.h"

namespace mapping {

namespace {

// Both ends are inclusive, so 0..3 is 4 planes. An empty range such as 0..-1 gives 0 and is
// accepted; anything shorter is fatal.
int64_t GetNumPlanes(const InputOutputBuffer& buffer) {
  const int64_t length = buffer.max_z_ - buffer.min_z_ + 1;
  CHECK_GE(length, 0);
  return length;
}

// A DMA-written buffer whose every reader preloads it into core memory; one streaming reader needs
// the line buffer.
bool IsPreloadedForEveryReader(const PipelineBuffer* buffer) {
  // The caller must have made sure that there is a writer. A buffer nobody reads counts as not
  // preloaded, so it keeps its need for mapping.
  if (buffer->readers().empty() || !buffer->GetUniqueWriter()->IsDmaStage()) return false;
  bool all = true;
  bool any = false;
  // The loop does not stop at the first streaming reader: it has to see all of them to notice a
  // disagreement, and to check that each one is a compute stage.
  for (const PipelineStage* reader : buffer->readers()) {
    CHECK(reader->IsComputeStage());
    const bool preload = buffer->GetReaderProgramBuffer(reader)->preload_;
    all = all && preload;
    any = any || preload;
  }
  if (any && !all) VLOG(1) << "Readers disagree on preloading buffer " << buffer->name() << "; it is streamed";
  return all;
}

}  // namespace

// Tells whether the buffer needs storage assigned by the mapping. The answer uses the programs'
// buffer records, so readers must already be connected.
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
      // Without a writer nothing fills the buffer through the pipeline, so no mapping is needed.
      // The writer test must come first, because the preload test asks for the unique writer.
      return !buffer->writers().empty() && !IsPreloadedForEveryReader(buffer);
    case PipelineBuffer::LOCAL:
      for (PipelineStage* reader : buffer->readers()) {
        const InputOutputBuffer* record = buffer->GetReaderProgramBuffer(reader);
        // A local buffer needs mapping when it has no core memory and a non-zero size. A scale of
        // 1 by 1 with planes 0..3 gives 4 and needs it; a zero in any factor means there is
        // nothing to store.
        if (record->core_memory_size_ == 0 && record->scale_x_ * GetNumPlanes(*record) * record->scale_y_ > 0) {
          return true;
        }
      }
      return false;
    case PipelineBuffer::INSTRUCTIONS:
      return false;
  }
  LOG(FATAL) << "Unreachable code ";
  return false;
}

// Compute and MIPI stages need mapping unconditionally. For the others the answer depends on
// whether they consume data from another stage or only feed it in.
bool DoesStageRequireMapping(const PipelineStage* stage) {
  if (stage->IsComputeStage() || stage->IsMipiDmaStage()) return true;
  if (!stage->GetProducerStages().empty()) {
    // Combined stages return before the buffer check, because a buffer handed over directly
    // between them needs no mapping and would fail it.
    if (!stage->combined_stages().empty()) return true;
    for (PipelineBuffer* buffer : stage->input_buffers()) CHECK(DoesRequireMapping(buffer));
    return true;
  }
  bool first = true;
  bool require_line_buffer = false;
  for (PipelineBuffer* buffer : stage->output_buffers()) {
    // The first output sets the answer and the rest must agree, since one stage cannot be both
    // mapped and unmapped. A stage without outputs yields false.
    if (first) {
      require_line_buffer = DoesRequireMapping(buffer);
      first = false;
    } else {
      CHECK(require_line_buffer == DoesRequireMapping(buffer));
    }
  }
  return require_line_buffer;
}

// Checks that a stage really uses the named buffer. A DMA stage has no program record, so only the
// name is compared and `type` is ignored; a compute stage must declare the buffer with exactly
// this type.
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
  const InputOutputBuffer* buffer = stage->program()->GetIOBufferWithName(buffer_name);
  CHECK(buffer != nullptr);
  CHECK(buffer->type_ == type) << "Buffer type mismatch for " << buffer_name;
}

namespace {

// A LUT, constant or block-constant buffer: written only by DMA, read as `type`.
void VerifyPreloadedBuffer(PipelineBuffer* buffer, int32_t type) {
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

// Stages are checked before buffers on purpose: the buffer pass reads the DMA operation of a stage
// without testing it, relying on the first loop having found it non-null.
void VerifyStageBuffers(const Pipeline* pipeline) {
  for (PipelineStage* stage : pipeline->stages()) {
    const bool has_output = !stage->output_buffers().empty();
    if (stage->IsDmaStage()) {
      CHECK(stage->dma_operation() != nullptr);
      // A DMA stage works in one direction only. With input buffers it must have no outputs, and
      // without them it must have at least one.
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
        if (!buffer->writers().empty()) VerifyBufferType(buffer->GetUniqueWriter(), buffer->name(), IO_OUTPUT);
        for (PipelineStage* reader : buffer->readers()) VerifyBufferType(reader, buffer->name(), IO_INPUT);
        break;
      case PipelineBuffer::ACCUMULATOR: {
        PipelineStage* kernel_stage = buffer->writers().empty() ? nullptr : buffer->GetUniqueWriter();
        // An accumulator must have a writer, unlike an input/output buffer, which may lack one.
        // The writing stage may read its own accumulator, and that case is skipped below because
        // its type there is IO_ACCUMULATOR and not IO_INPUT.
        CHECK(kernel_stage);
        VerifyBufferType(kernel_stage, buffer->name(), IO_ACCUMULATOR);
        for (PipelineStage* reader : buffer->readers()) {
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
  // The result starts from defaults, so the old method and value are dropped; only the mirror
  // methods carry over the padding region of `current`. An unknown token leaves the defaults
  // behind.
  if (token == "none") {
    padding->method = PADDING_NO_PAD;
  } else if (token == "zero") {
    padding->method = PADDING_CONSTANT;
  } else if (token == "repeat") {
    padding->method = PADDING_PERIODIC;
    // "repeat" is periodic padding with a period of 1, while "repeat_image" leaves the period at
    // its default.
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
    return false;
  }
  return true;
}

}  // namespace

// Works in two phases, collecting and then applying, so an error in a late stage leaves the
// pipeline untouched. An override that matches no buffer is not an error.
bool ApplyPaddingMethodOverrides(Pipeline* pipeline, std::string* error) {
  // Every value is checked before any buffer changes.
  std::vector<std::pair<PipelineBuffer*, PaddingParameter>> overrides;
  for (PipelineStage* stage : pipeline->compute_stages()) {
    const ProgramProperties& properties = stage->program()->properties();
    if (!properties.HasStringProperty(kEnforcePaddingMethodOption)) continue;
    for (const std::string& value : properties.GetStringProperty(kEnforcePaddingMethodOption)) {
      std::vector<std::string> parts;
      // Empty tokens are dropped, so "__in:zero" and "__in::zero" both give two parts, while
      // "__in" alone is rejected.
      for (const std::string& token : SplitString(value, ':', false)) {
        if (!token.empty()) parts.push_back(token);
      }
      if (parts.size() != 2) {
        *error = std::string("tokens.size() == 2 fails for ") + kEnforcePaddingMethodOption + "=\"" + value + "\"";
        return false;
      }
      PaddingParameter padding;
      // The method is checked before looking for buffers, so a misspelt one is reported even if no
      // input matches. It also means the result of the second call below needs no test.
      if (!MakeOverridePadding(parts[1], PaddingParameter(), &padding)) {
        *error = "Invalid padding method option: " + parts[1] + " in " + kEnforcePaddingMethodOption + "=\"" +
                 value + "\"";
        return false;
      }
      for (PipelineBuffer* buffer : stage->input_buffers()) {
        // The first part is a prefix: "__in" selects the inputs "__in" and "__in2" of this stage
        // alike.
        if (buffer->name().compare(0, parts[0].size(), parts[0]) != 0) continue;
        // A later value for the same buffer sees the padding an earlier one gave it.
        const PaddingParameter* current = &buffer->padding();
        // The search runs to the end so that the latest entry wins. After "none" and then
        // "mirror_image" on one buffer, the region comes from the "none" entry, which holds the
        // default, and not from the buffer.
        for (const auto& entry : overrides) {
          if (entry.first == buffer) current = &entry.second;
        }
        MakeOverridePadding(parts[1], *current, &padding);
        overrides.emplace_back(buffer, padding);
      }
    }
  }
  // Entries are applied in the order collected, so the last override of a buffer is the one that
  // stays.
  for (const auto& entry : overrides) entry.first->SetPadding(entry.second);
  return true;
}

DmaTransferInfo MakeDmaTransferInfo(const DmaOperation& dma_operation, int32_t id) {
  // Exactly one of the two names must be set. It fixes the direction: an output name means the
  // transfer feeds the pipeline.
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
  // The bounds are inclusive, hence the -1: origin 8 with width 4 covers 8..11.
  info.image_region = base::ImageRegion(dma_operation.origin_x, dma_operation.origin_x + width - 1,
                                        dma_operation.origin_y, dma_operation.origin_y + height - 1);
  info.id = id;
  return info;
}

// Finds the planes a buffer carries, trying the most exact source first: the program of a compute
// writer, then the image description of a DMA writer, then what the readers declare. A missing
// writer is fatal.
base::Range GetBufferPlaneRange(const PipelineBuffer* buffer, bool double_32bit) {
  const PipelineStage* writer = buffer->GetUniqueWriter();
  CHECK(writer != nullptr);
  if (writer->IsComputeStage()) return buffer->GetWriterProgramBuffer(writer)->GetPlaneRange();
  CHECK(writer->IsDmaStage());
  const BufferDescription* dma_desc = writer->dma_operation()->buffer.get();
  if (dma_desc != nullptr) {
    if (buffer->kind() == PipelineBuffer::CONSTANTS) CHECK(dma_desc->planes_ == 1);
    int64_t n = dma_desc->planes_ * dma_desc->components_per_plane_;
    // Each 32-bit component is counted as two here, which is accepted for the linear layout only.
    // Three planes of one component give 0..2, or 0..5 when doubled.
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
    // The first range is taken as it is, and later ones widen it: 0..1 and 0..3 give 0..3. The
    // start at 0 is checked only when a further reader joins.
    if (component_range.IsEmpty()) {
      static_cast<base::Range&>(component_range) = range;
    } else {
      CHECK(component_range.start() == 0);
      component_range.Union(range);
    }
  }
  return component_range;
}

// Covers every buffer of the pipeline, so each of them needs a writer by the time this runs.
void UpdateBufferPlaneRanges(Pipeline* pipeline, bool double_32bit) {
  for (PipelineBuffer* buffer : pipeline->buffers()) {
    buffer->set_component_range(GetBufferPlaneRange(buffer, double_32bit));
  }
}

}  // namespace mapping
