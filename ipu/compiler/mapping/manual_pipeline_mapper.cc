/*
 * Places a pipeline on processors and line-buffer pools that its programs and buffers have already
 * chosen, without searching for alternatives. TryMapPipeline runs the steps in a fixed order:
 * preparation, stages, buffers, placement checks and then line-buffer allocation; the first failed
 * status ends the run and is returned. MapPipeline is the same run with a failure turned into a
 * fatal log message. The compute stages and their nodes are kept in two vectors that match by
 * index.
 */
#include "ipu/compiler/mapping/manual_pipeline_mapper.h"

#include <sstream>

#include "base/logging.h"
#include "ipu/compiler/mapping/ipu_target.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_utils.h"

namespace mapping {

void ManualPipelineMapper::MapPipeline() {
  const MappingStatus status = TryMapPipeline();
  if (!status.ok()) LOG(FATAL) << status.FatalText();
}

MappingStatus ManualPipelineMapper::TryMapPipeline() {
  pipeline_->CheckMappingConsistency();
  PrepareForMapping();
  const MappingStatus readers = CheckBufferReaders();
  if (!readers.ok()) return readers;
  MappingStatus status = MapStagesManually();
  if (!status.ok()) return status;
  for (PipelineBuffer* buffer : pipeline_->buffers()) {
    // The pool is the one already recorded in the buffer's preferred mapping; buffers that need no
    // mapping are passed over.
    if (DoesRequireMapping(buffer)) MapBuffer(buffer, buffer->preferred_mapping().address.pool_id);
  }
  status = CheckBuffersPlaced();
  if (!status.ok()) return status;
  status = CheckLineBufferAllocation();
  if (!status.ok()) return status;
  AllocateLineBuffers();
  RecordMappedStpIds();
  return status;
}

// DMA stages are mapped as they are met, while compute stages are first collected. Every processor
// id is then resolved and checked before the first compute stage is mapped.
MappingStatus ManualPipelineMapper::MapStagesManually() {
  for (PipelineStage* stage : pipeline_->topological_order()) {
    if (stage->IsComputeStage()) {
      compute_stages_.push_back(stage);
    } else if (stage->IsDmaStage()) {
      MapDmaStage(stage);
    } else {
      LOG(FATAL) << "Unimplemented code ";
    }
  }
  if (compute_stages_.empty()) return {};

  for (PipelineStage* stage : compute_stages_) {
    CHECK(!stage->IsDmaStage());
    const int32_t stp = static_cast<int32_t>(
        stage->program()->properties().GetIntegerProperty(representation::kMappedStpId));
    // A negative id is not looked up; it becomes null and so ends in the same error as an id the
    // target does not have.
    ComputeNode* compute_node = stp < 0 ? nullptr : ipu_target_->GetComputeNode(stp);
    if (compute_node == nullptr) {
      return {MappingStatus::kResourcesExhausted, "compute_node != nullptr",
              "An invalid stp id was given when manually mapping kernels. This probably means a hardware config "
              "with too few STPs is being used"};
    }
    if (mapped_nodes_.count(compute_node) != 0) {
      return {MappingStatus::kInvalidManualMapping, "mapped_nodes_.count(compute_node) == 0",
              "Multiple kernels were mapped to the same stp."};
    }
    mapped_nodes_.insert(compute_node);
    stage_nodes_.push_back(compute_node);
  }
  for (size_t i = 0; i < compute_stages_.size(); ++i) {
    PipelineStage* stage = compute_stages_[i];
    ComputeNode* compute_node = stage_nodes_[i];
    // This is asked just before each mapping, so the compute stages earlier in the order are
    // already mapped when a later one is refused.
    if (!compute_node->CanMapStage(stage)) {
      return {MappingStatus::kInvalidManualMapping, "compute_node->CanMapStage(stage)", ""};
    }
    MapComputeStage(stage, compute_node);
  }
  if (VLOG_IS_ON(3)) {
    std::ostringstream os;
    os << "Manual mapping: ";
    for (const ComputeNode* node : stage_nodes_) {
      CHECK(node != nullptr);
      os << IpuNodeName(node) << " ";
    }
    VLOG(3) << os.str();
  }
  return {};
}

}  // namespace mapping
