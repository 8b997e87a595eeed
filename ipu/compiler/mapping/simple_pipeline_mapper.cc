/*
 * Places a pipeline on an IPU target: stages on compute and DMA nodes first, then a starting
 * storage pool for the buffers that need one. That order matters, because the pool for a kernel's
 * output is found through the compute node its writer was given. Steps that can fail return a
 * MappingStatus, and the first failure ends the run before line buffers are allocated. MapPipeline
 * turns that status into a fatal log, while TryMapPipeline hands it to the caller.
 */
#include "ipu/compiler/mapping/simple_pipeline_mapper.h"

#include "base/logging.h"
#include "ipu/compiler/mapping/ipu_target.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_utils.h"

namespace mapping {

void SimplePipelineMapper::MapPipeline() {
  const MappingStatus status = TryMapPipeline();
  if (!status.ok()) LOG(FATAL) << status.FatalText();
}

MappingStatus SimplePipelineMapper::TryMapPipeline() {
  // This precondition ends the program instead of returning a status, even for callers of
  // TryMapPipeline.
  CHECK(!pipeline_->IsMapped()) << "Mapped pipelines should go through the manual mapper";
  PrepareForMapping();
  const MappingStatus readers = CheckBufferReaders();
  if (!readers.ok()) return readers;
  const MappingStatus spanning = CheckSpanningBuffersFit();
  if (!spanning.ok()) return spanning;
  MappingStatus status = MapStages();
  if (!status.ok()) return status;
  status = MapBuffers();
  if (!status.ok()) return status;
  status = CheckBuffersPlaced();
  if (!status.ok()) return status;
  status = CheckLineBufferAllocation();
  if (!status.ok()) return status;
  AllocateLineBuffers();
  RecordMappedStpIds();
  return status;
}

// Compute stages take nodes in list order, one each, and DMA stages do not use one up: for load,
// k1, k2, store, k1 gets the first node and k2 the second.
MappingStatus SimplePipelineMapper::MapStages() {
  auto compute_nodes_iter = std::begin(ipu_target_->compute_nodes());
  for (PipelineStage* stage : pipeline_->topological_order()) {
    if (stage->IsComputeStage()) {
      // Tested before the iterator is dereferenced, so a third compute stage on a two-node target
      // returns an error instead of reading past the end.
      if (compute_nodes_iter == std::end(ipu_target_->compute_nodes())) {
        return {MappingStatus::kResourcesExhausted, "compute_nodes_iter != std::end(ipu_target_->compute_nodes())",
                "Number of pipeline compute stages is greater than the number of compute nodes in ipu_target list"};
      }
      MapComputeStage(stage, *compute_nodes_iter);
      ++compute_nodes_iter;
    } else if (stage->IsDmaStage()) {
      MapDmaStage(stage);
    } else {
      LOG(FATAL) << "Unreachable code ";
    }
  }
  return {};
}

// The pool is looked up before the slice width is tested, so even a buffer of width 31 fails the
// mapping when no pool is found for its writer.
MappingStatus SimplePipelineMapper::MapBuffers() {
  for (PipelineBuffer* buffer : pipeline_->buffers()) {
    if (!DoesRequireMapping(buffer)) continue;
    PipelineStage* writer = buffer->GetUniqueWriter();
    StorageNode* storage_node = nullptr;
    // A buffer goes in the pool beside its writer; a device allocated without that pool cannot take
    // the pipeline as this mapper places it.
    if (writer->IsDmaStage()) {
      storage_node = ipu_target_->GetPairedStorageNode(ipu_target_->GetDmaNode(0));
      // The emptiness test keeps front() from being called on an empty list, which would be
      // undefined behaviour.
      if (storage_node == nullptr && !ipu_target_->compute_nodes().empty()) {
        storage_node = ipu_target_->GetPairedStorageNode(ipu_target_->compute_nodes().front());
      }
      if (storage_node == nullptr) {
        return {MappingStatus::kResourcesExhausted, "storage_node != nullptr", ""};
      }
    } else {
      ComputeNode* compute_node = writer->GetMappedComputeNode();
      storage_node = ipu_target_->GetPairedStorageNode(compute_node);
      if (storage_node == nullptr) {
        return {MappingStatus::kResourcesExhausted, "storage_node != nullptr",
                "compute_storage_node is NULL for " + compute_node->ToDetailedString()};
      }
    }
    // A buffer without slices to map (width 31) has no pool to start from.
    if (buffer->preferred_mapping().address.slice_id_width == 31) continue;
    const int32_t base = ipu_target_->ipu_desc().noc_desc->GetBasePoolId(
        storage_node->GetStorageNodeId(), buffer->num_slices(), ipu_target_->GetNumStorageNodes());
    MapBuffer(buffer, base);
  }
  return {};
}

}  // namespace mapping
