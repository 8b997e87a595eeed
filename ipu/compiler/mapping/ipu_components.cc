/*
 * Keeps the node side of a mapping: which stages and buffer slices sit on an IPU node. Mapping
 * appends to these lists without touching the stage's or buffer's own node pointer, while
 * unmapping calls back into those objects, so they must still be alive then. A storage node adds a
 * table of allocations, filled through its accessor and read by the line-buffer getters.
 */
#include "ipu/compiler/mapping/ipu_components.h"

#include "base/logging.h"
#include "ipu/compiler/representation/pipeline.h"

namespace mapping {

IpuNode::IpuNode(IpuNodeType kind, int32_t id, int32_t noc_id) : kind_(kind), id_(id), noc_id_(noc_id) {}

IpuNode::~IpuNode() = default;

ComputeNode* IpuNode::AsComputeNode() {
  LOG(FATAL) << "Unreachable code ";
  return nullptr;
}

StorageNode* IpuNode::AsStorageNode() {
  LOG(FATAL) << "Unreachable code ";
  return nullptr;
}

DmaNode* IpuNode::AsDmaNode() {
  LOG(FATAL) << "Unreachable code ";
  return nullptr;
}

void IpuNode::UnmapAll() {
  // A stage is released at slice 0, a buffer at the exact slice recorded with it.
  for (PipelineStage* stage : mapped_stages_) stage->UnmapIpuNode(0);
  for (const BufferSlice& slice : mapped_slices_) slice.buffer->UnmapIpuNode(slice.slice_id);
  mapped_stages_.clear();
  mapped_slices_.clear();
}

void IpuNode::MapStage(PipelineStage* stage) { mapped_stages_.push_back(stage); }

void IpuNode::MapBufferSlice(PipelineBuffer* buffer, int32_t slice_id) {
  CHECK_LT(slice_id, buffer->num_slices());
  mapped_slices_.push_back(BufferSlice{buffer, slice_id});
}

ComputeNode::ComputeNode(int32_t stp_id, int32_t noc_id, const StencilProcessorDescription& stp_desc)
    : IpuNode(kComputeNode, stp_id, noc_id), stp_desc_(stp_desc) {}

ComputeNode* ComputeNode::AsComputeNode() { return this; }

StorageNode::StorageNode(int32_t lbp_id, const LbpDescription& lbp_desc)
    : IpuNode(kStorageNode, lbp_id, lbp_id), lbp_desc_(lbp_desc) {}

StorageNode* StorageNode::AsStorageNode() { return this; }

void StorageNode::UnmapAll() {
  // The allocations go together with the slices, or the table would still describe slices no
  // longer mapped here.
  IpuNode::UnmapAll();
  allocation_map_.clear();
}

const LineBufferAllocation& StorageNode::GetAllocation(PipelineBuffer* buffer, int32_t slice_id) const {
  const BufferSlice slice{buffer, slice_id};
  // The key is buffer pointer plus slice id, so an entry for slice 0 does not serve slice 1 of the
  // same buffer.
  CHECK(allocation_map_.find(slice) != allocation_map_.end());
  return allocation_map_.at(slice);
}

int32_t StorageNode::GetLineBufferId(PipelineBuffer* buffer, int32_t slice_id) const {
  return GetAllocation(buffer, slice_id).lb_id;
}

int32_t StorageNode::GetLineBufferBaseAddress(PipelineBuffer* buffer, int32_t slice_id) const {
  return GetAllocation(buffer, slice_id).base_address;
}

DmaNode::DmaNode(int32_t dma_id, const DmaDescription& dma_desc) : IpuNode(kDmaNode, dma_id, 0), dma_desc_(dma_desc) {}

DmaNode* DmaNode::AsDmaNode() { return this; }

}  // namespace mapping
