// The compiler's model of the IPU resources one device allocated to a graph: a compute node per
// stencil processor, a storage node per line-buffer pool, one DMA node, and a directed connection
// with its network-on-chip distance between every storage node and every compute or DMA node.
#ifndef IPU_COMPILER_MAPPING_IPU_TARGET_H_
#define IPU_COMPILER_MAPPING_IPU_TARGET_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ipu/compiler/representation/ipu_components.h"
#include "ipu/hal/hardware_setup.h"

namespace mapping {

// What the device allocated: stencil processors and line-buffer pools by id, and the DMA channels
// and MIPI interrupts.
struct IpuResources {
  std::vector<int32_t> stp_ids;
  std::vector<int32_t> lbp_ids;
  DmaResources dma;
};

class IpuTarget {
 public:
  explicit IpuTarget(const IpuDescription& ipu_desc);
  virtual ~IpuTarget();
  IpuTarget(const IpuTarget&) = delete;
  IpuTarget& operator=(const IpuTarget&) = delete;

  virtual int32_t GetNumComputeNodes() const;
  virtual int32_t GetNumStorageNodes() const;
  // The general channels the DMA node has left.
  virtual int32_t GetNumDmaChannels(int32_t dma_node_id) const;

  // The first node of that kind with the id, or null.
  ComputeNode* GetComputeNode(int32_t compute_node_id) const;
  StorageNode* GetStorageNode(int32_t storage_node_id) const;
  DmaNode* GetDmaNode(int32_t dma_node_id) const;
  // The pool beside a stencil processor (the same id), beside the DMA engine (pool 0), or beside the
  // node a compute or DMA stage is mapped to; null when the device did not allocate that pool.
  StorageNode* GetPairedStorageNode(const ComputeNode* compute_node) const;
  StorageNode* GetPairedStorageNode(const DmaNode* dma_node) const;
  StorageNode* GetPairedStorageNode(const PipelineStage* stage) const;
  // The NoC distance between two nodes plus 1; 0 for a node and itself.
  int32_t GetDistance(const IpuNode* a, const IpuNode* b) const;
  // A link storage <-> compute or storage <-> DMA, in either direction.
  IpuConnection* AddConnection(IpuNode* producer, IpuNode* consumer, int32_t distance);
  void BuildConnections();

  void UnmapAll();
  // After the DMA channels are assigned: every DMA node's working channel list is the device's list
  // again (a gather allocation takes its pairs from it), the assignments stay. The storage nodes
  // keep their line-buffer allocations, which the compiled graph's line-buffer set-up reads; they go
  // with UnmapAll.
  void ResetDmaNodes();
  // Stops the program when a node's allocation exceeds what the hardware offers.
  void ValidateResources();
  // As ValidateResources, but a line-buffer pool beyond its rows or its size gives false with the
  // fatal check's text in `error` (the mappers that place buffers without testing capacity leave
  // that to this check).
  bool TryValidateResources(std::string* error);
  // Every node's usage text.
  std::string UsageToString() const;
  // The mapped compute and storage nodes and the DMA node, in detail.
  std::string ToString() const;

  const IpuDescription& ipu_desc() const { return ipu_desc_; }
  const std::vector<ComputeNode*>& compute_nodes() const { return compute_nodes_; }
  const std::vector<StorageNode*>& storage_nodes() const { return storage_nodes_; }
  const std::vector<DmaNode*>& dma_nodes() const { return dma_nodes_; }
  const std::vector<std::unique_ptr<IpuNode>>& nodes() const { return nodes_; }
  const std::vector<std::unique_ptr<IpuConnection>>& connections() const { return connections_; }
  bool supports_multiple_linebuffers() const { return supports_multiple_linebuffers_; }

 private:
  friend std::unique_ptr<IpuTarget> CreateIpuTarget(const IpuDescription&, const DmaDescription&,
                                                    const IpuResources&, std::string*);

  IpuDescription ipu_desc_;
  std::vector<ComputeNode*> compute_nodes_;
  std::vector<StorageNode*> storage_nodes_;
  std::vector<DmaNode*> dma_nodes_;
  std::vector<std::unique_ptr<IpuNode>> nodes_;
  std::vector<std::unique_ptr<IpuConnection>> connections_;
  bool supports_multiple_linebuffers_ = false;
};

// A target for the device's allocation. The allocation comes from the device: an id outside the
// description's counts (stencil processors from 1, pools, DMA channels, interrupts), a negative id, or
// a MIPI interface whose index lies outside its interface table gives null and a message naming the
// bad value in `error`.
std::unique_ptr<IpuTarget> CreateIpuTarget(const IpuDescription& ipu_desc, const DmaDescription& dma_desc,
                                           const IpuResources& resources, std::string* error);

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_IPU_TARGET_H_
