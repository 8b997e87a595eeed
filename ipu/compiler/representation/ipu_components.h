// The IPU resources that pipeline nodes are mapped to: compute nodes (stencil processors), storage
// nodes (line-buffer pools) and DMA nodes. A pipeline node keeps one IPU-node pointer per slice; an
// IPU node lists the stages and buffer slices mapped to it, and a storage node records the line
// buffer and base address it gave each buffer slice.
#ifndef IPU_COMPILER_REPRESENTATION_IPU_COMPONENTS_H_
#define IPU_COMPILER_REPRESENTATION_IPU_COMPONENTS_H_

#include <cstdint>
#include <map>
#include <string>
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
class IpuConnection;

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

  bool operator==(const LineBufferAllocation& o) const { return lb_id == o.lb_id && base_address == o.base_address; }
};

// One IPU resource. The virtual interface below is in the order the mappers rely on.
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
  // The resources of the mapped stages (DMA channels) and buffer slices (line buffers).
  virtual void AllocateStageResources() = 0;
  virtual void AllocateBufferResources() = 0;
  // Stops the program when an allocation exceeds what the hardware offers.
  virtual void ValidateResources() = 0;
  // The node's usage text.
  virtual std::string ToString() const = 0;
  // Clears the pipeline side of every mapping recorded here, then the lists.
  virtual void UnmapAll();
  virtual void MapStage(PipelineStage* stage);
  // The slice must exist ("slice_id < num_slices()").
  virtual void MapBufferSlice(PipelineBuffer* buffer, int32_t slice_id);
  virtual bool CanMapStage(PipelineStage* stage) const;
  virtual bool CanMapBufferSlice(PipelineBuffer* buffer, int32_t slice_id) const;
  virtual bool HasFreeLineBuffer(PipelineBuffer* buffer) const;
  virtual bool HasFreeMemory(PipelineBuffer* buffer, int32_t slice_id) const;
  virtual bool LbpSpanningSupported() const;
  // The kind and id, then the mapped stages or buffer slices.
  virtual std::string ToDetailedString() const;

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
  const std::vector<IpuConnection*>& input_connections() const { return input_connections_; }
  const std::vector<IpuConnection*>& output_connections() const { return output_connections_; }
  void AddInputConnection(IpuConnection* connection) { input_connections_.push_back(connection); }
  void AddOutputConnection(IpuConnection* connection) { output_connections_.push_back(connection); }
  const std::vector<PipelineStage*>& mapped_stages() const { return mapped_stages_; }
  const std::vector<BufferSlice>& mapped_slices() const { return mapped_slices_; }

 protected:
  IpuNodeType kind_;
  int32_t id_;
  int32_t noc_id_;
  std::vector<IpuConnection*> input_connections_;
  std::vector<IpuConnection*> output_connections_;
  std::vector<PipelineStage*> mapped_stages_;
  std::vector<BufferSlice> mapped_slices_;
};

// A directed link between a storage node and a compute or DMA node, with its NoC distance.
class IpuConnection {
 public:
  IpuConnection(IpuNode* producer, IpuNode* consumer, int32_t distance)
      : producer_(producer), consumer_(consumer), distance_(distance) {}
  virtual ~IpuConnection();

  IpuNode* producer() const { return producer_; }
  IpuNode* consumer() const { return consumer_; }
  int32_t distance() const { return distance_; }

 private:
  IpuNode* producer_;
  IpuNode* consumer_;
  int32_t distance_;
};

class ComputeNode : public IpuNode {
 public:
  ComputeNode(int32_t stp_id, int32_t noc_id, const StencilProcessorDescription& stp_desc);
  ComputeNode* AsComputeNode() override;
  void AllocateStageResources() override;
  // Compute nodes hold no buffers ("Unimplemented code ").
  void AllocateBufferResources() override;
  void ValidateResources() override;
  std::string ToString() const override;
  bool LbpSpanningSupported() const override;
  const StencilProcessorDescription& stp_desc() const { return stp_desc_; }

 private:
  StencilProcessorDescription stp_desc_;
};

// One line-buffer pool: the slices mapped to it, their total size, and the line buffer and base
// address each slice was given.
class StorageNode : public IpuNode {
 public:
  StorageNode(int32_t lbp_id, const LbpDescription& lbp_desc);
  StorageNode* AsStorageNode() override;
  void AllocateStageResources() override;
  // Gives every mapped slice a line-buffer id (written into its buffer's preferred mapping) and a
  // base address, and orders the mapped slices by line-buffer id.
  void AllocateBufferResources() override;
  // Full-buffer rows within the pool's limit and the total size within the pool.
  void ValidateResources() override;
  // As ValidateResources, but a limit exceeded gives false with the fatal check's text in `error`.
  bool TryValidateResources(std::string* error) const;
  // The usage table.
  std::string ToString() const override;
  void UnmapAll() override;
  void MapBufferSlice(PipelineBuffer* buffer, int32_t slice_id) override;
  bool CanMapBufferSlice(PipelineBuffer* buffer, int32_t slice_id) const override;
  // A buffer with more readers than one line buffer serves takes two chained line buffers.
  bool HasFreeLineBuffer(PipelineBuffer* buffer) const override;
  bool HasFreeMemory(PipelineBuffer* buffer, int32_t slice_id) const override;
  std::string ToDetailedString() const override;

  // Takes out the first mapped slice of the buffer, which must be `slice_id`.
  void UnmapBufferSlice(PipelineBuffer* buffer, int32_t slice_id);
  // Chained (even-odd) line buffers first, then single ones; kept ids stay.
  void AssignLineBufferIds();
  // The ids AssignLineBufferIds would give, slices ordered by id, checked as AllocateBufferResources
  // then checks them: false with the fatal check's text in `error` when a kept id is out of range or
  // taken twice, when the pool runs out of ids, or when base addresses named for the buffers do not
  // rise with their ids. `by_hand` tells whether the fault is in ids or addresses the pipeline names.
  // With `unplaced_ids_free`, ids of buffers not yet placed in a pool count as not given (the
  // mappers clear them before allocating); else every id a buffer has is kept.
  bool PlanLineBufferIds(std::vector<std::pair<BufferSlice, int32_t>>* plan, std::string* error,
                         bool* by_hand, bool unplaced_ids_free = false) const;

  const LbpDescription& lbp_desc() const { return lbp_desc_; }
  int32_t used_buffer_size() const { return used_buffer_size_; }
  int32_t pool_size_bytes() const { return lbp_desc_.size_kbytes * 1024; }

  // The allocation of a buffer slice; the slice must be allocated here.
  int32_t GetLineBufferId(PipelineBuffer* buffer, int32_t slice_id) const;
  int32_t GetLineBufferBaseAddress(PipelineBuffer* buffer, int32_t slice_id) const;
  int32_t GetBaseAddress(PipelineBuffer* buffer, int32_t slice_id) const {
    return GetLineBufferBaseAddress(buffer, slice_id);
  }
  // Filled by AllocateBufferResources.
  std::map<BufferSlice, LineBufferAllocation>& allocation_map() { return allocation_map_; }
  const std::map<BufferSlice, LineBufferAllocation>& allocation_map() const { return allocation_map_; }

 private:
  const LineBufferAllocation& GetAllocation(PipelineBuffer* buffer, int32_t slice_id) const;

  LbpDescription lbp_desc_;
  int32_t used_buffer_size_ = 0;
  std::map<BufferSlice, LineBufferAllocation> allocation_map_;
};

// The channels a device allocated to a graph: core (general) DMA channels, MIPI DMA channels
// (inputs, then outputs) and MIPI interrupts.
struct DmaResources {
  std::vector<int32_t> core_dma_channels;
  std::vector<int32_t> mipi_dma_channels;
  std::vector<int32_t> mipi_interrupts;
};

class DmaNode : public IpuNode {
 public:
  DmaNode(int32_t dma_id, const DmaDescription& dma_desc, const MipiDescription& mipi_desc = MipiDescription(),
          const DmaResources& resources = DmaResources());
  DmaNode* AsDmaNode() override;
  // Stops the program when the device's channels do not serve the mapped stages.
  void AllocateStageResources() override;
  // As AllocateStageResources, but a shortage of channels gives false with the fatal check's text in
  // `error` (the stages allocated so far keep their channels until UnmapAll).
  bool TryAllocateStageResources(std::string* error);
  // The working list of general channels becomes the device's list again; the channels given to
  // the stages stay.
  void ResetChannels();
  void AllocateBufferResources() override;
  void ValidateResources() override;
  std::string ToString() const override;
  void UnmapAll() override;
  bool LbpSpanningSupported() const override;
  std::string ToDetailedString() const override;

  const DmaDescription& dma_desc() const { return dma_desc_; }
  const MipiDescription& mipi_desc() const { return mipi_desc_; }
  const std::vector<int32_t>& allocated_general_channels() const { return allocated_general_channels_; }
  const std::vector<int32_t>& mipi_channels() const { return mipi_channels_; }
  const std::vector<int32_t>& mipi_interrupts() const { return mipi_interrupts_; }
  const std::map<PipelineStage*, std::vector<int32_t>>& channel_id_map() const { return channel_id_map_; }
  // The general channels left after the last gather allocation (the device's list until then).
  const std::vector<int32_t>& general_channels() const { return general_channels_; }

  // The channels of an allocated DMA stage.
  const std::vector<int32_t>& GetChannelIds(PipelineStage* stage) const;
  // 1 when one channel serves several line buffers, or for an output stage split by rows (its
  // writers' rows leave on one channel, one set-up after another); else the larger of the stage's
  // input and output buffer counts.
  int32_t NumberOfChannelsUsed(const PipelineStage* stage) const;
  // A gather coordinate stage needs an even channel, a gather data stage an odd one.
  bool IsLegalChannelFor(const PipelineStage* stage, int32_t channel) const;
  // An input stage combined with the one plain output DMA stage that reads it.
  bool IsDirectTransferInput(const PipelineStage* stage) const;
  // An output stage combined with the one MIPI input stage that feeds it.
  bool IsDirectTransferFromMipi(const PipelineStage* stage) const;
  // The stream a MIPI DMA channel serves on the interface at `interface_index`.
  int32_t GetMipiInputStreamId(int32_t interface_index, int32_t dma_channel_id) const;
  int32_t GetMipiOutputStreamId(int32_t interface_index, int32_t dma_channel_id) const;

  // (coordinate stage, data stage) of one gather FIFO.
  using GatherFifo = std::pair<PipelineStage*, PipelineStage*>;
  void AllocateMipiChannels();
  // Gather pairs first, then one run over the remaining general channels in stage order; false with
  // the failed check's text in `error` when the channels run out.
  bool AllocateGeneralChannels(std::string* error);
  bool AllocateGatherChannels(std::string* error);
  std::map<int32_t, GatherFifo> CollectGatherFifos() const;
  std::vector<std::pair<int32_t, int32_t>> FindEvenOddChannelPairs() const;

 private:
  DmaDescription dma_desc_;
  MipiDescription mipi_desc_;
  std::map<PipelineStage*, std::vector<int32_t>> channel_id_map_;
  // The device's channels, sorted; never shortened by an allocation.
  std::vector<int32_t> allocated_general_channels_;
  std::vector<int32_t> mipi_channels_;
  std::vector<int32_t> mipi_interrupts_;
  // The working copy of the general channels for one allocation.
  std::vector<int32_t> general_channels_;
};

}  // namespace mapping

#endif  // IPU_COMPILER_REPRESENTATION_IPU_COMPONENTS_H_
