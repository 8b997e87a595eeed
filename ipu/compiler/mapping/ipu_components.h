// The IPU resources that pipeline nodes are mapped to: compute nodes (stencil processors), storage
// nodes (line-buffer pools) and DMA nodes. A pipeline node keeps one IPU-node pointer per slice; an
// IPU node lists the stages and buffer slices mapped to it, and a storage node records the line
// buffer and base address it gave each buffer slice.
#ifndef IPU_COMPILER_MAPPING_IPU_COMPONENTS_H_
#define IPU_COMPILER_MAPPING_IPU_COMPONENTS_H_

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "ipu/hal/hardware_setup.h"

class PipelineBuffer;
class PipelineStage;

namespace mapping {

enum IpuNodeType : int32_t {
  kDmaNode = 0,
  kComputeNode = 1,
  kStorageNode = 2,
};

class ComputeNode;
class StorageNode;
class DmaNode;

// One slice of a pipeline buffer.
struct BufferSlice {
  PipelineBuffer* buffer = nullptr;
  int32_t slice_id = 0;

  bool operator<(const BufferSlice& o) const {
    return buffer != o.buffer ? std::less<PipelineBuffer*>()(buffer, o.buffer) : slice_id < o.slice_id;
  }
  bool operator==(const BufferSlice& o) const { return buffer == o.buffer && slice_id == o.slice_id; }
};

// The line buffer that a storage node gave one buffer slice.
struct LineBufferAllocation {
  int32_t lb_id = -1;
  int32_t base_address = -1;
};

class IpuNode {
 public:
  IpuNode(IpuNodeType kind, int32_t id, int32_t noc_id);
  virtual ~IpuNode();
  IpuNode(const IpuNode&) = delete;
  IpuNode& operator=(const IpuNode&) = delete;

  // The node as its own class; any other class is fatal ("Unreachable code ").
  virtual ComputeNode* AsComputeNode();
  virtual StorageNode* AsStorageNode();
  virtual DmaNode* AsDmaNode();
  // Clears the pipeline side of every mapping recorded here, then the lists.
  virtual void UnmapAll();
  virtual void MapStage(PipelineStage* stage);
  // The slice must exist ("slice_id < num_slices()").
  virtual void MapBufferSlice(PipelineBuffer* buffer, int32_t slice_id);

  IpuNodeType kind() const { return kind_; }
  bool IsDmaNode() const { return kind_ == kDmaNode; }
  bool IsComputeNode() const { return kind_ == kComputeNode; }
  bool IsStorageNode() const { return kind_ == kStorageNode; }
  // The stencil-processor id, line-buffer-pool id, or 0 for the DMA node.
  int32_t id() const { return id_; }
  int32_t GetComputeNodeId() const { return id_; }
  int32_t GetStorageNodeId() const { return id_; }
  int32_t GetDmaNodeId() const { return id_; }
  int32_t noc_id() const { return noc_id_; }
  const std::vector<PipelineStage*>& mapped_stages() const { return mapped_stages_; }
  const std::vector<BufferSlice>& mapped_slices() const { return mapped_slices_; }

 protected:
  IpuNodeType kind_;
  int32_t id_;
  int32_t noc_id_;
  std::vector<PipelineStage*> mapped_stages_;
  std::vector<BufferSlice> mapped_slices_;
};

class ComputeNode : public IpuNode {
 public:
  ComputeNode(int32_t stp_id, int32_t noc_id, const StencilProcessorDescription& stp_desc);
  ComputeNode* AsComputeNode() override;
  const StencilProcessorDescription& stp_desc() const { return stp_desc_; }

 private:
  StencilProcessorDescription stp_desc_;
};

class StorageNode : public IpuNode {
 public:
  StorageNode(int32_t lbp_id, const LbpDescription& lbp_desc);
  StorageNode* AsStorageNode() override;
  void UnmapAll() override;
  const LbpDescription& lbp_desc() const { return lbp_desc_; }

  // The allocation of a buffer slice; the slice must be allocated here.
  int32_t GetLineBufferId(PipelineBuffer* buffer, int32_t slice_id) const;
  int32_t GetLineBufferBaseAddress(PipelineBuffer* buffer, int32_t slice_id) const;
  // Filled by the line-buffer allocation of the pool.
  std::map<BufferSlice, LineBufferAllocation>& allocation_map() { return allocation_map_; }
  const std::map<BufferSlice, LineBufferAllocation>& allocation_map() const { return allocation_map_; }

 private:
  const LineBufferAllocation& GetAllocation(PipelineBuffer* buffer, int32_t slice_id) const;

  LbpDescription lbp_desc_;
  std::map<BufferSlice, LineBufferAllocation> allocation_map_;
};

class DmaNode : public IpuNode {
 public:
  DmaNode(int32_t dma_id, const DmaDescription& dma_desc);
  DmaNode* AsDmaNode() override;
  const DmaDescription& dma_desc() const { return dma_desc_; }

 private:
  DmaDescription dma_desc_;
};

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_IPU_COMPONENTS_H_
