/*
 * Records each placement on both sides, in the stage or buffer and in the node, and then turns the
 * placements into line-buffer addresses in the programs. The Check methods change no mapping and
 * return the first failure as a MappingStatus, while the allocation path stops the program through
 * CHECK, so they have to run before it. CheckBufferReaders and CheckSpanningBuffersFit need no
 * placement; CheckBuffersPlaced and CheckLineBufferAllocation read a finished one.
 * AllocateLineBuffers then lets the pools give out line buffers and passes each buffer's pool and
 * id to UpdateProgramBuffers. Buffers whose slice id width is kUnmappedSliceIdWidth are skipped by
 * the placement steps.
 */
#include "ipu/compiler/mapping/pipeline_mapper.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/mapping/affinity_pipeline_mapper.h"
#include "ipu/compiler/mapping/ipu_target.h"
#include "ipu/compiler/mapping/manual_pipeline_mapper.h"
#include "ipu/compiler/mapping/simple_pipeline_mapper.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/hal/ipu_types.h"
#include "ipu/hal/linebuffer_utils.h"
#include "ipu/hal/noc_description.h"

namespace mapping {

// The space after the condition stays even when the message is empty: condition "lb_id != -1" with
// no message gives "Check failed: lb_id != -1 ". Callers that compare the text have to expect it.
std::string MappingStatus::FatalText() const {
  return condition.empty() ? message : "Check failed: " + condition + " " + message;
}

std::string IpuNodeName(const IpuNode* node) {
  // A kind outside the three cases keeps the empty prefix, so the name is then the bare id.
  const char* prefix = "";
  switch (node->kind()) {
    case kDmaNode:
      prefix = "dma";
      break;
    case kComputeNode:
      prefix = "stp";
      break;
    case kStorageNode:
      prefix = "lbp";
      break;
  }
  return prefix + std::to_string(node->id());
}

PipelineMapper::PipelineMapper(Pipeline* pipeline, IpuTarget* ipu_target,
                               const translation::TranslatorOptions& options)
    : pipeline_(pipeline), ipu_target_(ipu_target), options_(options) {}

PipelineMapper::~PipelineMapper() = default;

void PipelineMapper::ClearMapping() {
  for (ComputeNode* node : ipu_target_->compute_nodes()) node->UnmapAll();
  for (StorageNode* node : ipu_target_->storage_nodes()) node->UnmapAll();
}

void PipelineMapper::PrepareForMapping() {
  pipeline_->UpdateTopologicalOrder();
  pipeline_->CombineDmaStages();
}

void PipelineMapper::MapComputeStage(PipelineStage* stage, ComputeNode* compute_node) {
  // Stage and node each keep their own record of the mapping, so both calls are needed; otherwise
  // walking the stages and walking the nodes would give different placements. A stage uses only
  // node slot 0, unlike a buffer, which has a slot per slice.
  stage->MapToIpuNode(compute_node, 0);
  compute_node->MapStage(stage);
}

void PipelineMapper::MapDmaStage(PipelineStage* dma_stage) {
  DmaNode* dma_node = ipu_target_->GetDmaNode(0);
  CHECK(dma_node != nullptr);
  CHECK(dma_stage->IsDmaStage());
  // A stage skipped here stays unmapped, so later code has to ask HasMappedIpuNode before using a
  // DMA stage's node.
  if (!DoesStageRequireMapping(dma_stage)) return;
  dma_stage->MapToIpuNode(dma_node, 0);
  dma_node->MapStage(dma_stage);
}

namespace {

// No slices to map.
constexpr int32_t kUnmappedSliceIdWidth = 31;

// Width 0 is a buffer held whole in one pool; a larger width spreads it, width 1 over 2 pools and
// width 3 over 8. kUnmappedSliceIdWidth is a marker and not a real width, so callers test for it
// before they walk the slices.
int32_t SliceIdWidth(const PipelineBuffer* buffer) { return buffer->preferred_mapping().address.slice_id_width; }

}  // namespace

void PipelineMapper::MapBuffer(PipelineBuffer* buffer, int32_t base_lbp_id) {
  if (SliceIdWidth(buffer) == kUnmappedSliceIdWidth) return;
  for (int32_t i = 0; i < buffer->num_slices(); ++i) {
    // Slices take consecutive ids: base 2 with two slices gives pools 2 and 3. A negative result
    // counts as no pool, and the slice is passed over without an error here; CheckBuffersPlaced is
    // what reports it.
    const int32_t id = OffsetValidId(base_lbp_id, i);
    StorageNode* node = id < 0 ? nullptr : ipu_target_->GetStorageNode(id);
    if (node == nullptr) continue;
    buffer->MapToIpuNode(node, i);
    node->MapBufferSlice(buffer, i);
  }
}

bool PipelineMapper::CanMapBuffer(PipelineBuffer* buffer, int32_t base_lbp_id) const {
  const int32_t width = SliceIdWidth(buffer);
  if (width == kUnmappedSliceIdWidth) return true;
  const int32_t num_slices = buffer->num_slices();
  // A base is usable only when the network's base-pool rule gives back that same id. An id that
  // the rule moves elsewhere is refused here, even if its pools have room.
  if (ipu_target_->ipu_desc().noc_desc->GetBasePoolId(base_lbp_id, num_slices, ipu_target_->GetNumStorageNodes()) !=
      base_lbp_id) {
    return false;
  }
  for (int32_t i = 0; i < num_slices; ++i) {
    // A device allocated without one of the pools cannot hold the buffer from this base.
    StorageNode* storage_node = ipu_target_->GetStorageNode(base_lbp_id + i);
    // This only asks each pool and reserves nothing, so the answer holds until another slice is
    // mapped; MapBuffer has to follow before the next buffer is tried.
    if (storage_node == nullptr || !storage_node->CanMapBufferSlice(buffer, i)) return false;
  }
  return true;
}

MappingStatus PipelineMapper::CheckSpanningBuffersFit() const {
  const NocDescription* noc = ipu_target_->ipu_desc().noc_desc.get();
  const int32_t num_pools = ipu_target_->GetNumStorageNodes();
  for (const PipelineBuffer* buffer : pipeline_->buffers()) {
    // Buffers that take no line buffer are passed over, since their slice count puts no demand on
    // the pools.
    if (!DoesRequireMapping(buffer) || SliceIdWidth(buffer) == kUnmappedSliceIdWidth) continue;
    const int32_t num_slices = buffer->num_slices();
    if (num_slices == 1) continue;
    const std::string spans = "Buffer " + buffer->name() + " spans " + std::to_string(num_slices) + " pools";
    // The ring test comes before the count, so on a ring even two slices are refused however many
    // pools there are.
    if (dynamic_cast<const BidirRingNocDescription*>(noc) != nullptr) {
      return {MappingStatus::kResourcesExhausted, "", spans + "; line buffers cannot span pools on a ring network"};
    }
    // Equality passes: with 5 pools a width of 3 (8 slices) is refused, while a buffer with
    // exactly as many slices as pools is left for the base search to decide.
    if (num_slices > num_pools) {
      return {MappingStatus::kResourcesExhausted, "",
              spans + "; the device has " + std::to_string(num_pools) + " line-buffer pools"};
    }
  }
  return {};
}

MappingStatus PipelineMapper::CheckBuffersPlaced() const {
  for (const PipelineBuffer* buffer : pipeline_->buffers()) {
    if (!DoesRequireMapping(buffer) || SliceIdWidth(buffer) == kUnmappedSliceIdWidth) continue;
    for (int32_t i = 0; i < buffer->num_slices(); ++i) {
      // One missing slice is enough to fail. With pools 0, 1 and 3 and a two-slice buffer based at
      // pool 1, slice 0 is placed but slice 1 needs pool 2, so slice 1 is reported.
      if (buffer->HasMappedIpuNode(i)) continue;
      return {MappingStatus::kResourcesExhausted, "",
              "Buffer " + buffer->name() + " slice " + std::to_string(i) + " has no line-buffer pool on this device"};
    }
  }
  return {};
}

void PipelineMapper::UnmapBuffer(PipelineBuffer* buffer) {
  if (SliceIdWidth(buffer) == kUnmappedSliceIdWidth) return;
  for (int32_t i = 0; i < buffer->num_slices(); ++i) {
    // The pool is looked up through the buffer's own record, so it has to release the slice before
    // the next line clears that record. Every slice is expected to be mapped at this point, since
    // the node is used without a test.
    buffer->GetMappedStorageNode(i)->UnmapBufferSlice(buffer, i);
    buffer->UnmapIpuNode(i);
  }
}

MappingStatus PipelineMapper::CheckBufferReaders() const {
  const LbpDescription& lbp_desc = ipu_target_->ipu_desc().lbp_desc;
  // A chained pair doubles the readers served: 8 consumers per line buffer give a limit of 16 with
  // chaining, so 16 readers pass and 17 are refused.
  const int32_t limit = lbp_desc.max_num_line_buffer_consumers * (lbp_desc.DoesSupportLineBufferChaining() ? 2 : 1);
  for (const PipelineBuffer* buffer : pipeline_->buffers()) {
    if (!DoesRequireMapping(buffer) || buffer->GetNumConsumers() <= limit) continue;
    return {MappingStatus::kResourcesExhausted, "",
            "Buffer " + buffer->name() + " has " + std::to_string(buffer->GetNumConsumers()) +
                " readers; a line buffer of this device serves at most " + std::to_string(limit)};
  }
  return {};
}

MappingStatus PipelineMapper::CheckLineBufferAllocation() const {
  for (const StorageNode* node : ipu_target_->storage_nodes()) {
    std::vector<std::pair<BufferSlice, int32_t>> plan;
    std::string error;
    bool by_hand = false;
    // AllocateLineBuffers clears the ids of buffers not yet in a pool before the pools give theirs.
    if (node->PlanLineBufferIds(&plan, &error, &by_hand, /*unplaced_ids_free=*/true)) continue;
    return {by_hand ? MappingStatus::kInvalidManualMapping : MappingStatus::kResourcesExhausted, "", error};
  }
  for (const StorageNode* node : ipu_target_->storage_nodes()) {
    for (const BufferSlice& slice : node->mapped_slices()) {
      const PipelineBuffer* buffer = slice.buffer;
      // Slice 0 stands for the whole buffer, so a spanning buffer is examined once, at its first
      // pool. Width 0 needs no node that reaches several pools.
      if (slice.slice_id != 0 || SliceIdWidth(buffer) == 0) continue;
      // Writers go before readers, the order UpdateProgramBuffers uses, so the failure reported
      // for a buffer is the one its CHECKs would meet first.
      for (const bool writers : {true, false}) {
        for (const PipelineStage* stage : writers ? buffer->writers() : buffer->readers()) {
          if (!stage->HasMappedIpuNode()) {
            return {MappingStatus::kResourcesExhausted, "stage->HasMappedIpuNode()",
                    "Stage " + stage->label() + " of spanning buffer " + buffer->name() + " is not mapped"};
          }
          if (!stage->GetMappedIpuNode()->LbpSpanningSupported()) {
            // This text repeats the CHECK conditions in UpdateProgramBuffers word for word, so
            // that FatalText reads the same as the fatal check. Change the two together.
            return {MappingStatus::kResourcesExhausted,
                    std::string("(slice_id_width == 0) || ") + (writers ? "writer" : "reader") +
                        "->GetMappedIpuNode()->LbpSpanningSupported()",
                    ""};
          }
        }
      }
    }
  }
  return {};
}

void PipelineMapper::AllocateLineBuffers() {
  for (PipelineBuffer* buffer : pipeline_->buffers()) {
    // An id without a pool is left over from elsewhere and would otherwise be taken as a choice
    // made by hand. A buffer that names its pool keeps its id. This has to run before the pools
    // allocate, because they read these ids.
    if (buffer->preferred_mapping().address.pool_id == -1) buffer->preferred_mapping().address.lb_id = -1;
  }
  std::vector<StorageNode*> storage_nodes = ipu_target_->storage_nodes();
  // Sorts a local copy, so the target's own node order is untouched and the work goes by pool id
  // whatever order the nodes were listed in.
  std::stable_sort(storage_nodes.begin(), storage_nodes.end(), [](const StorageNode* a, const StorageNode* b) {
    return a->GetStorageNodeId() < b->GetStorageNodeId();
  });
  for (StorageNode* node : storage_nodes) node->AllocateBufferResources();
  for (StorageNode* node : storage_nodes) {
    for (const BufferSlice& slice : node->mapped_slices()) {
      // A spanning buffer appears in several pools, but its address is that of its first one: with
      // slices in pools 2 and 3 it records pool 2.
      if (slice.slice_id != 0) continue;
      PipelineBuffer* buffer = slice.buffer;
      const int32_t lb_id = node->GetLineBufferId(buffer, 0);
      UpdateProgramBuffers(buffer, node->GetStorageNodeId(), lb_id);
      // From here on the buffer names a pool, which is how a pipeline counts as mapped by hand
      // when CreatePipelineMapper looks at it. A failed attempt must therefore return before this
      // step, or the automatic mappers could no longer take the pipeline.
      buffer->preferred_mapping().address.pool_id = node->GetStorageNodeId();
      buffer->preferred_mapping().address.lb_id = lb_id;
    }
  }
}

namespace {

// The address and size record a stage's program keeps for the buffer.
// Writes the address through the stage's program, which also defines the sheet-generator symbols of
// the address when the program does its I/O through the sheet generator.
void WriteProgramBuffer(const PipelineBuffer* buffer, const LinebufferAddress& address, Program* program,
                        InputOutputBuffer* record) {
  LinebufferAccess access;
  access.pool_id = address.pool_id;
  access.lb_id = address.lb_id;
  access.ptr_id = address.ptr_id;
  access.slice_id_width = address.slice_id_width;
  access.slice_id_lsb = address.slice_id_lsb;
  access.reserved = 0;
  const LineBufferSize& size = buffer->preferred_mapping().mapping;
  // Constants have no image region to bound them, so the limits are opened to the full 32-bit
  // range. Other buffers take their region's edges, and an invalid region stops the program.
  if (size.type == MAPPING_CONSTANT) {
    access.x_abstract_min = std::numeric_limits<int32_t>::min();
    access.x_abstract_max = std::numeric_limits<int32_t>::max();
    access.y_abstract_min = std::numeric_limits<int32_t>::min();
    access.y_abstract_max = std::numeric_limits<int32_t>::max();
  } else {
    const base::ImageRegion& region = buffer->image_region();
    CHECK(buffer->image_region().IsValid());
    access.x_abstract_min = region.left;
    access.x_abstract_max = region.right;
    access.y_abstract_min = region.top;
    access.y_abstract_max = region.bottom;
  }
  // The address goes through the program rather than straight into the record, so that symbols
  // derived from it are defined too. The size is not part of the access and is stored separately.
  program->SetLineBufferAddress(record, access);
  record->line_buffer_mapping_.mapping = size;
}

LinebufferAddress MakeAddress(const PipelineBuffer* buffer, int32_t lbp_id, int32_t lb_id, int32_t ptr_id) {
  LinebufferAddress address;
  address.pool_id = lbp_id;
  address.lb_id = lb_id;
  address.ptr_id = ptr_id;
  address.slice_id_width = buffer->preferred_mapping().address.slice_id_width;
  address.slice_id_lsb = buffer->preferred_mapping().address.slice_id_lsb;
  return address;
}

// A buffer spread over several pools needs stages whose nodes reach every pool; such a stage must be
// mapped.
void CheckMappedForSpanning(const PipelineBuffer* buffer, const PipelineStage* stage) {
  // Runs before the callers ask the stage for its node, which gives a readable message in place of
  // a failed lookup. With width 0 an unmapped stage is allowed.
  if (SliceIdWidth(buffer) == 0) return;
  CHECK(stage->HasMappedIpuNode()) << "Stage " << stage->label() << " of spanning buffer " << buffer->name()
                                   << " is not mapped";
}

}  // namespace

void PipelineMapper::UpdateProgramBuffers(PipelineBuffer* buffer, int32_t lbp_id, int32_t lb_id) {
  const int32_t slice_id_width = SliceIdWidth(buffer);
  for (PipelineStage* writer : buffer->writers()) {
    CheckMappedForSpanning(buffer, writer);
    // The width test comes first, so for a buffer in a single pool the node is not asked for and
    // the writer may be unmapped.
    CHECK((slice_id_width == 0) || writer->GetMappedIpuNode()->LbpSpanningSupported());
    // DMA stages get no program record, but they are skipped only after the checks above, because
    // their node too must reach every pool of a spanning buffer.
    if (writer->IsDmaStage()) continue;
    InputOutputBuffer* record = buffer->GetWriterProgramBuffer(writer);
    // A writer that also reads the buffer, such as an accumulator, uses its own reader index so
    // that it shares one pointer with its reads; a pure writer uses 0.
    const int32_t ptr_id = buffer->HasReader(writer) ? buffer->GetReaderIndex(writer) : 0;
    WriteProgramBuffer(buffer, MakeAddress(buffer, lbp_id, lb_id, ptr_id), writer->program(), record);
  }
  for (PipelineStage* reader : buffer->readers()) {
    CheckMappedForSpanning(buffer, reader);
    CHECK((slice_id_width == 0) || reader->GetMappedIpuNode()->LbpSpanningSupported());
    if (reader->IsDmaStage()) continue;
    InputOutputBuffer* record = buffer->GetReaderProgramBuffer(reader);
    LinebufferAddress address = MakeAddress(buffer, lbp_id, lb_id, buffer->GetReaderIndex(reader));
    // Moves reader indexes beyond one line buffer's consumers onto the chained one. With 2
    // consumers each and line buffer 4, readers 2 and 3 become line buffer 5 with pointers 0 and
    // 1. The buffer's preferred mapping keeps the first id, 4.
    NormalizeLinebufferAddress(ipu_target_->ipu_desc().lbp_desc, &address);
    WriteProgramBuffer(buffer, address, reader->program(), record);
  }
}

void PipelineMapper::RecordMappedStpIds() {
  for (PipelineStage* stage : pipeline_->compute_stages()) {
    CHECK(stage->HasMappedIpuNode());
    // This is the property that names a stage's processor in a mapping by hand, so the stored
    // result can be read back the same way. Every compute stage must be mapped by now.
    stage->program()->SetIntegerProperty(representation::kMappedStpId,
                                         stage->GetMappedComputeNode()->GetComputeNodeId());
  }
}

std::string PipelineMapper::MappingToString() const {
  const NocDescription& noc = *ipu_target_->ipu_desc().noc_desc;
  std::ostringstream os;
  os << "## Mapping Result:\n";
  auto print_buffers = [&](const char* tag, const IpuNode* stage_node, const std::vector<PipelineBuffer*>& buffers) {
    for (const PipelineBuffer* buffer : buffers) {
      // The empty test comes first so that slot 0 is asked about only when the buffer has slots.
      if (buffer->ipu_nodes().empty() || !buffer->HasMappedIpuNode(0)) continue;
      const IpuNode* node = buffer->GetMappedIpuNode(0);
      // Pool and distance are those of slice 0, also for a buffer spread over several pools.
      os << tag << buffer->name() << ": " << IpuNodeName(node) << ", lb" << buffer->preferred_mapping().address.lb_id
         << ", distance " << noc.GetNodeDistance(stage_node->noc_id(), node->noc_id()) << "\n";
    }
  };
  for (const PipelineStage* stage : pipeline_->stages()) {
    if (!stage->HasMappedIpuNode(0)) continue;
    const IpuNode* node = stage->GetMappedIpuNode(0);
    os << "  " << stage->name() << ": " << IpuNodeName(node) << "\n";
    print_buffers("    [input]  ", node, stage->input_buffers());
    print_buffers("    [output] ", node, stage->output_buffers());
  }
  return os.str();
}

std::unique_ptr<PipelineMapper> CreatePipelineMapper(Pipeline* pipeline, IpuTarget* ipu_target,
                                                     const translation::TranslatorOptions& options) {
  // Tested before the options, since a mapping already in the pipeline has to be followed; the
  // simple mapper stops the program on such a pipeline.
  if (pipeline->IsMapped()) {
    VLOG(1) << "Running manual mapper";
    return std::make_unique<ManualPipelineMapper>(pipeline, ipu_target, options);
  }
  // The limit is inclusive: 16 compute nodes still get the affinity mapper, 17 fall through to the
  // simple one.
  if (options.use_affinity_mapper_ && ipu_target->GetNumComputeNodes() <= 16) {
    VLOG(1) << "Running affinity mapper";
    return std::make_unique<AffinityPipelineMapper>(pipeline, ipu_target, options);
  }
  VLOG(1) << "Running simple mapper";
  return std::make_unique<SimplePipelineMapper>(pipeline, ipu_target, options);
}

}  // namespace mapping
