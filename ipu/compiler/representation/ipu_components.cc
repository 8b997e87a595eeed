/*
 * Keeps track of which pipeline stages and buffer slices sit on each compute, storage and DMA
 * node, and turns those mappings into line buffer ids, base addresses and DMA channel ids. The
 * base node holds the two mapping lists, and the derived nodes add their own bookkeeping and
 * override what differs. Mapping comes first, then allocation, then validation; the allocation
 * getters are fatal for anything not yet allocated. A storage node plans ids, sorts its slices by
 * them and lays the bytes out in that order. A DMA node serves MIPI stages first, then gather
 * pairs, then the remaining stages from one sorted channel list. UnmapAll returns a node to its
 * unmapped state.
 */
#include "ipu/compiler/representation/ipu_components.h"

#include <algorithm>
#include <deque>
#include <sstream>

#include "base/logging.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_utils.h"

namespace mapping {

IpuNode::IpuNode(IpuNodeType kind, int32_t id, int32_t noc_id) : kind_(kind), id_(id), noc_id_(noc_id) {}

IpuNode::~IpuNode() = default;

// The three casts are fatal here, and each derived class overrides only the one that names itself,
// so callers must know the node's kind before casting. The return after the fatal log only
// satisfies the signature.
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

// Tells the stages and buffers about the unmapping before the lists are dropped, since the lists
// are the only record here of whom to tell. The calls run inside loops over these lists, so they
// must not lead back to code that erases from them, such as StorageNode::UnmapBufferSlice.
void IpuNode::UnmapAll() {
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

// The base node accepts any mapping; these permissive answers hold for kinds that do not override
// them. StorageNode replaces the slice, line buffer and memory queries with real limits.
bool IpuNode::CanMapStage(PipelineStage* /*stage*/) const { return true; }

bool IpuNode::CanMapBufferSlice(PipelineBuffer* /*buffer*/, int32_t /*slice_id*/) const { return true; }

bool IpuNode::HasFreeLineBuffer(PipelineBuffer* /*buffer*/) const { return true; }

bool IpuNode::HasFreeMemory(PipelineBuffer* /*buffer*/, int32_t /*slice_id*/) const { return true; }

bool IpuNode::LbpSpanningSupported() const { return false; }

std::string IpuNode::ToDetailedString() const {
  std::ostringstream os;
  switch (kind_) {
    case kDmaNode:
      os << "dma";
      break;
    case kComputeNode:
      os << "stp";
      break;
    case kStorageNode:
      os << "lbp";
      break;
  }
  os << id_ << "\n";
  // DMA and compute nodes carry stages while storage nodes carry slices, so only the list that can
  // be filled for the kind is printed.
  if (IsDmaNode() || IsComputeNode()) {
    os << "  Mapped Stages: ( " << mapped_stages_.size() << " entries)\n";
    for (const PipelineStage* stage : mapped_stages_) os << "    " << stage->ToString() << "\n";
  } else if (IsStorageNode()) {
    os << "  Mapped Buffers: ( " << mapped_slices_.size() << " entries)\n";
    for (const BufferSlice& slice : mapped_slices_) {
      os << "    " << slice.buffer->ToString() << "[" << slice.slice_id << "]\n";
    }
  } else {
    CHECK(false) << "unsupported IpuNode";
  }
  os << "\n";
  return os.str();
}

IpuConnection::~IpuConnection() = default;

ComputeNode::ComputeNode(int32_t stp_id, int32_t noc_id, const StencilProcessorDescription& stp_desc)
    : IpuNode(kComputeNode, stp_id, noc_id), stp_desc_(stp_desc) {}

ComputeNode* ComputeNode::AsComputeNode() { return this; }

void ComputeNode::AllocateStageResources() {}

// Reaching this on a compute node is fatal even with nothing mapped, whereas a DMA node accepts
// the same call as long as it holds no slices.
void ComputeNode::AllocateBufferResources() { LOG(FATAL) << "Unimplemented code "; }

void ComputeNode::ValidateResources() {}

std::string ComputeNode::ToString() const {
  std::ostringstream os;
  os << "Compute node " << id_ << ":\n";
  return os.str();
}

bool ComputeNode::LbpSpanningSupported() const { return stp_desc_.lbp_spanning_supported_; }

// The lbp id serves as both the node id and the noc id, unlike a compute node, which is given the
// two separately.
StorageNode::StorageNode(int32_t lbp_id, const LbpDescription& lbp_desc)
    : IpuNode(kStorageNode, lbp_id, lbp_id), lbp_desc_(lbp_desc) {}

StorageNode* StorageNode::AsStorageNode() { return this; }

// Storage nodes never run stages, so there is nothing to allocate; a stage mapped here by mistake
// stops the program.
void StorageNode::AllocateStageResources() { CHECK(mapped_stages_.empty()); }

// The base call empties the slice list without touching the byte count, so the allocation map and
// used_buffer_size_ must be reset here too. Otherwise HasFreeMemory would go on refusing slices
// for space that is no longer held.
void StorageNode::UnmapAll() {
  IpuNode::UnmapAll();
  allocation_map_.clear();
  used_buffer_size_ = 0;
}

// Adds the slice's bytes to the running total but does not test the limits, so callers ask
// CanMapBufferSlice first. UnmapBufferSlice subtracts the size as it is at that later time, so a
// slice's size must not change while it is mapped or the total drifts.
void StorageNode::MapBufferSlice(PipelineBuffer* buffer, int32_t slice_id) {
  IpuNode::MapBufferSlice(buffer, slice_id);
  used_buffer_size_ += buffer->GetSliceLineBufferSize(slice_id);
}

bool StorageNode::CanMapBufferSlice(PipelineBuffer* buffer, int32_t slice_id) const {
  return HasFreeLineBuffer(buffer) && HasFreeMemory(buffer, slice_id);
}

// A buffer with more readers than one line buffer can serve needs two chained ones, and more than
// twice the limit is fatal. With a limit of 8 readers, 8 take one line buffer, 9 to 16 take a
// chain and 17 fail the check.
bool StorageNode::HasFreeLineBuffer(PipelineBuffer* buffer) const {
  const int32_t num_readers = buffer->GetNumConsumers();
  const int32_t max_num_readers = lbp_desc_.max_num_line_buffer_consumers;
  CHECK_LE(num_readers, max_num_readers * 2);
  const int32_t num_mapped = static_cast<int32_t>(mapped_slices_.size());
  if (num_readers <= max_num_readers) return num_mapped < lbp_desc_.max_num_line_buffers;
  // Two chained line buffers serve the readers.
  CHECK(lbp_desc_.DoesSupportLineBufferChaining());
  // The extra one leaves room for the second half of the chain. With 8 line buffers, 6 mapped
  // slices still admit a chained buffer (7 < 8), but 7 do not (8 < 8).
  return num_mapped + 1 < lbp_desc_.max_num_line_buffers;
}

// The sum is made in 64 bits, so a large slice on a nearly full pool cannot overflow and appear to
// fit. A slice that fills the pool exactly is accepted.
bool StorageNode::HasFreeMemory(PipelineBuffer* buffer, int32_t slice_id) const {
  return static_cast<int64_t>(pool_size_bytes()) >=
         static_cast<int64_t>(used_buffer_size_) + buffer->GetSliceLineBufferSize(slice_id);
}

void StorageNode::UnmapBufferSlice(PipelineBuffer* buffer, int32_t slice_id) {
  for (auto it = mapped_slices_.begin(); it != mapped_slices_.end(); ++it) {
    const BufferSlice slice = *it;
    if (slice.buffer != buffer) continue;
    used_buffer_size_ -= buffer->GetSliceLineBufferSize(slice.slice_id);
    CHECK(slice.slice_id == slice_id);
    // Erasing invalidates the loop iterator, so the method must return at once.
    mapped_slices_.erase(it);
    return;
  }
  LOG(FATAL) << "Unreachable code " << "Cannot find mapped buffer: " << buffer->name() << ", slice " << slice_id;
}

// Stores the planned ids in the buffers' preferred mappings and rebuilds mapped_slices_ in id
// order, the order AllocateBufferResources relies on to place bytes. Once written, an id counts as
// fixed in a later plan, unless that plan is asked to free the ids of buffers with no pool. A plan
// that fails is fatal.
void StorageNode::AssignLineBufferIds() {
  std::vector<std::pair<BufferSlice, int32_t>> plan;
  std::string error;
  bool by_hand = false;
  if (!PlanLineBufferIds(&plan, &error, &by_hand)) LOG(FATAL) << error;
  mapped_slices_.clear();
  for (const auto& [slice, lb_id] : plan) {
    slice.buffer->preferred_mapping().address.lb_id = lb_id;
    mapped_slices_.push_back(slice);
  }
}

// Works out an id for each mapped slice without changing the node or its buffers, so a caller can
// test a mapping and read the reason for failure. Ids already set are reserved first, then the
// rest are filled in from what remains. On failure, by_hand is true if a preset id or base address
// caused it and false if the ids ran out; on success it is left as it was. The plan may be partly
// filled when false is returned.
bool StorageNode::PlanLineBufferIds(std::vector<std::pair<BufferSlice, int32_t>>* plan, std::string* error,
                                    bool* by_hand, bool unplaced_ids_free) const {
  const int32_t max_num_readers = lbp_desc_.max_num_line_buffer_consumers;
  // Chaining doubles the id range, so that a chained buffer can take two neighbouring ids: 4 line
  // buffers give ids 0 to 7 with chaining and 0 to 3 without.
  const int32_t num_ids = lbp_desc_.DoesSupportLineBufferChaining() ? lbp_desc_.max_num_line_buffers * 2
                                                                    : lbp_desc_.max_num_line_buffers;
  std::vector<int32_t> free_ids;
  for (int32_t id = 0; id < num_ids; ++id) free_ids.push_back(id);

  plan->clear();
  std::deque<BufferSlice> pending;
  for (const BufferSlice& slice : mapped_slices_) {
    const LinebufferAccess& address = slice.buffer->preferred_mapping().address;
    // With unplaced_ids_free set, an id on a buffer whose pool_id is -1 is treated as not chosen,
    // so the buffer competes for a free id like the others.
    const int32_t lb_id = unplaced_ids_free && address.pool_id == -1 ? -1 : address.lb_id;
    if (lb_id >= 0) {
      // The id is missing from the free list if it is out of range or an earlier slice has claimed
      // it, so this one test catches both.
      if (std::find(free_ids.begin(), free_ids.end(), lb_id) == free_ids.end()) {
        *by_hand = true;
        *error = "Check failed: std::find(free_ids.begin(), free_ids.end(), lb_id) != free_ids.end() ";
        return false;
      }
      plan->push_back({slice, lb_id});
      free_ids.erase(std::remove(free_ids.begin(), free_ids.end(), lb_id), free_ids.end());
      continue;
    }
    const int32_t num_readers = slice.buffer->GetNumConsumers();
    CHECK(num_readers <= max_num_readers * 2);
    // Buffers that need a chain go to the front of the queue because they need an even id and its
    // successor, and single ids handed out earlier could split such pairs. For plain A, chained B
    // and plain C with ids 0 to 7 free, the queue becomes B, A, C: B takes 0 and 1, A takes 2 and
    // C takes 3.
    if (num_readers > max_num_readers) {
      pending.push_front(slice);
    } else {
      pending.push_back(slice);
    }
  }

  // Runs only after the loop above has withdrawn all preset ids, so an automatic choice cannot
  // take an id that a later slice asks for by hand.
  while (!pending.empty()) {
    const BufferSlice slice = pending.front();
    pending.pop_front();
    int32_t lb_id = -1;
    if (slice.buffer->GetNumConsumers() > max_num_readers) {
      // A chained line buffer takes an even id and the odd one after it.
      for (size_t i = 0; i + 1 < free_ids.size(); ++i) {
        if (free_ids[i] % 2 == 0 && free_ids[i + 1] == free_ids[i] + 1) {
          lb_id = free_ids[i];
          free_ids.erase(free_ids.begin() + static_cast<std::ptrdiff_t>(i),
                         free_ids.begin() + static_cast<std::ptrdiff_t>(i) + 2);
          break;
        }
      }
    } else if (!free_ids.empty()) {
      lb_id = free_ids.front();
      free_ids.erase(free_ids.begin());
    }
    if (lb_id == -1) {
      *by_hand = false;
      *error = "Check failed: lb_id != -1 ";
      return false;
    }
    plan->push_back({slice, lb_id});
  }

  // Base addresses are handed out in plan order, so the sort makes physical order follow id order.
  std::stable_sort(plan->begin(), plan->end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  CHECK(mapped_slices_.size() == plan->size());

  // Buffers placed by hand lie in the pool in the order of their ids, each at its named base
  // address or right after the one before.
  if (plan->empty() || !plan->front().first.buffer->IsAllocated()) return true;
  int64_t allocated_size = 0;
  for (const auto& entry : *plan) {
    const PipelineBuffer* buffer = entry.first.buffer;
    // A mix of allocated and unallocated buffers is not reported here; the walk just ends, and
    // AllocateBufferResources stops on it with its own check.
    if (!buffer->IsAllocated()) break;
    int64_t base = allocated_size;
    const int32_t base_address = buffer->preferred_mapping().base_address;
    if (base_address >= 0) {
      // Going back below the end of the previous buffer would overlap it. If the first buffer
      // takes 100 bytes from 0, a second with base address 128 and size 50 ends at 178, while base
      // address 64 is refused. A negative base address means none was named.
      if (base_address < allocated_size) {
        *by_hand = true;
        *error =
            "Check failed: buffer->preferred_mapping().base_address >= allocated_size Linebuffer IDs should be "
            "organized in the same order they will be physically ordered in if base_addresses are specified.";
        return false;
      }
      base = base_address;
    }
    allocated_size = base + buffer->GetSliceLineBufferSize(entry.first.slice_id);
  }
  return true;
}

// Turns the mapped slices into line buffer ids and base addresses. The ids must be assigned first,
// because that call also sorts mapped_slices_, and both layouts below walk the list in order. The
// first slice decides the mode for the whole node, and a later slice of the other mode is fatal.
void StorageNode::AllocateBufferResources() {
  if (mapped_slices_.empty()) return;
  AssignLineBufferIds();
  if (!mapped_slices_.front().buffer->IsAllocated()) {
    // Without placement by hand the slices are packed with no gaps: sizes 100, 50 and 30 get base
    // addresses 0, 100 and 150.
    int32_t offset = 0;
    for (const BufferSlice& slice : mapped_slices_) {
      CHECK(!slice.buffer->IsAllocated()) << "Manual and Affinity Mapping should not be mixed";
      allocation_map_[slice] = LineBufferAllocation{slice.buffer->preferred_mapping().address.lb_id, offset};
      offset += slice.buffer->GetSliceLineBufferSize(slice.slice_id);
    }
    return;
  }
  int32_t allocated_size = 0;
  for (const BufferSlice& slice : mapped_slices_) {
    PipelineBuffer* buffer = slice.buffer;
    CHECK(buffer->IsAllocated()) << "Manual and Affinity Mapping should not be mixed";
    int32_t base = allocated_size;
    // A named base address may leave a gap, and the next buffer without one starts after this
    // buffer's end rather than in the gap.
    if (buffer->preferred_mapping().base_address >= 0) {
      CHECK(buffer->preferred_mapping().base_address >= allocated_size)
          << "Linebuffer IDs should be organized in the same order they will be physically ordered in if "
             "base_addresses are specified.";
      base = buffer->preferred_mapping().base_address;
    }
    allocation_map_[slice] = LineBufferAllocation{buffer->preferred_mapping().address.lb_id, base};
    allocated_size = base + buffer->GetSliceLineBufferSize(slice.slice_id);
  }
}

void StorageNode::ValidateResources() {
  std::string error;
  if (!TryValidateResources(&error)) LOG(FATAL) << error;
}

// Reports broken limits through the error text so that a mapping can be tried and rejected, while
// ValidateResources makes the same findings fatal. The row limits apply only to input/output and
// accumulator buffers; other kinds count only towards the pool total. A line buffer whose type is
// still unknown is fatal even here, so the type must be set beforehand.
bool StorageNode::TryValidateResources(std::string* error) const {
  int64_t allocated = 0;
  for (const BufferSlice& slice : mapped_slices_) {
    const PipelineBuffer* buffer = slice.buffer;
    if (buffer->kind() == PipelineBuffer::INPUT_OUTPUT || buffer->kind() == PipelineBuffer::ACCUMULATOR) {
      const LineBufferSize& size = buffer->preferred_mapping().mapping;
      switch (size.type) {
        case MAPPING_FULLWIDTH:
          if (size.fb_rows() > lbp_desc_.max_num_line_buffer_fb_rows) {
            *error = "Check failed: size.fb_rows() <= lbp_desc_.max_num_line_buffer_fb_rows ";
            return false;
          }
          if (size.reuse_rows() < 0) {
            *error = "Check failed: size.reuse_rows() >= 0 ";
            return false;
          }
          break;
        case MAPPING_SLIDING:
          if (size.fb_rows() > lbp_desc_.max_num_line_buffer_fb_rows) {
            *error = "Check failed: size.fb_rows() <= lbp_desc_.max_num_line_buffer_fb_rows ";
            return false;
          }
          break;
        case MAPPING_UNKNOWN:
          LOG(FATAL) << "Unreachable code " << "Line buffer type is not set";
          break;
        default:
          break;
      }
    }
    allocated += buffer->GetSliceLineBufferSize(slice.slice_id);
  }
  if (allocated > pool_size_bytes()) {
    std::ostringstream os;
    os << "Allocated buffer size exceeds linebuffer pool size" << ": allocated " << allocated << ", LBP" << id_
       << " size " << pool_size_bytes();
    *error = os.str();
    return false;
  }
  return true;
}

// Needs AllocateBufferResources to have run, because GetLineBufferId is fatal for a slice with no
// allocation. ToDetailedString walks the allocation map instead, so it also works before
// allocation.
std::string StorageNode::ToString() const {
  std::ostringstream os;
  os << "Storage node (lbp id) " << id_ << ":\n";
  int64_t total = 0;
  for (const BufferSlice& slice : mapped_slices_) {
    const PipelineBuffer* buffer = slice.buffer;
    const int32_t size = buffer->GetSliceLineBufferSize(slice.slice_id);
    // Both ends of the component range are included, so first 0 and last 2 give 3, and a last one
    // below first gives 0, which is allowed.
    const int32_t length = buffer->component_range().last - buffer->component_range().first + 1;
    CHECK(length >= 0);
    os << "lb_id: " << GetLineBufferId(slice.buffer, slice.slice_id) << " buffer_id: " << buffer->buffer_id()
       << " slice_id: " << slice.slice_id << " program_buffer_name: " << buffer->name();
    PrintBufferMapping(os, buffer->preferred_mapping().mapping);
    os << " components: " << length << " used_buffer_size (bytes): " << size << "\n";
    total += size;
  }
  os << "Total used buffer size (bytes): " << total << " Total available buffer size (bytes): " << pool_size_bytes()
     << "\n\n";
  return os.str();
}

std::string StorageNode::ToDetailedString() const {
  std::ostringstream os;
  os << IpuNode::ToDetailedString();
  os << "  Allocation Map: ( " << allocation_map_.size() << " entries)\n";
  for (const auto& entry : allocation_map_) {
    const PipelineBuffer* buffer = entry.first.buffer;
    os << "    " << buffer->name() << " slice " << entry.first.slice_id << ": " << "LB_ID: " << entry.second.lb_id
       << " BaseAddr: " << entry.second.base_address << " num_of_readers: " << buffer->GetNumConsumers()
       << " used_buffer_size (bytes): " << buffer->GetSliceLineBufferSize(entry.first.slice_id) << "\n";
  }
  os << "\n";
  return os.str();
}

// The reference points into allocation_map_, so it must not be kept past UnmapAll, which clears
// the map.
const LineBufferAllocation& StorageNode::GetAllocation(PipelineBuffer* buffer, int32_t slice_id) const {
  const BufferSlice slice{buffer, slice_id};
  CHECK(allocation_map_.find(slice) != allocation_map_.end());
  return allocation_map_.at(slice);
}

int32_t StorageNode::GetLineBufferId(PipelineBuffer* buffer, int32_t slice_id) const {
  return GetAllocation(buffer, slice_id).lb_id;
}

int32_t StorageNode::GetLineBufferBaseAddress(PipelineBuffer* buffer, int32_t slice_id) const {
  return GetAllocation(buffer, slice_id).base_address;
}

DmaNode::DmaNode(int32_t dma_id, const DmaDescription& dma_desc, const MipiDescription& mipi_desc,
                 const DmaResources& resources)
    : IpuNode(kDmaNode, dma_id, 0),
      dma_desc_(dma_desc),
      mipi_desc_(mipi_desc),
      allocated_general_channels_(resources.core_dma_channels),
      mipi_channels_(resources.mipi_dma_channels),
      mipi_interrupts_(resources.mipi_interrupts) {
  // The allocation code needs ascending order: pairs are found by comparing neighbours, and
  // channels are handed out from the front. General channels are kept twice, as the full list and
  // as the working copy general_channels_, from which gather stages remove entries.
  std::sort(allocated_general_channels_.begin(), allocated_general_channels_.end());
  std::sort(mipi_channels_.begin(), mipi_channels_.end());
  std::sort(mipi_interrupts_.begin(), mipi_interrupts_.end());
  general_channels_ = allocated_general_channels_;
}

DmaNode* DmaNode::AsDmaNode() { return this; }

void DmaNode::AllocateStageResources() {
  std::string error;
  if (!TryAllocateStageResources(&error)) LOG(FATAL) << error;
}

// Starts from an empty map so that a repeated call does not append to old channels. MIPI stages
// must go first, because they also set the channel of an output stage they feed directly, which
// the general step then expects to find. Running out of gather pairs or general channels returns
// false, while a MIPI problem is fatal. After a false return the map may hold some entries.
bool DmaNode::TryAllocateStageResources(std::string* error) {
  channel_id_map_.clear();
  AllocateMipiChannels();
  return AllocateGeneralChannels(error);
}

// Restores only the working list; the channels already recorded for stages stay in
// channel_id_map_, unlike in UnmapAll.
void DmaNode::ResetChannels() { general_channels_ = allocated_general_channels_; }

void DmaNode::AllocateBufferResources() { CHECK(mapped_slices_.empty()); }

void DmaNode::ValidateResources() {
  for (const auto& entry : channel_id_map_) {
    CHECK(!entry.second.empty());
    // Each stage's channels are added in ascending order, so the last is the largest and checking
    // it against num_channels bounds them all from above.
    const int32_t last_channel_id = entry.second.back();
    CHECK(last_channel_id >= 0);
    CHECK(last_channel_id < dma_desc_.num_channels);
  }
}

std::string DmaNode::ToString() const {
  std::ostringstream os;
  os << "Dma node " << id_ << ":\n\n";
  return os.str();
}

void DmaNode::UnmapAll() {
  IpuNode::UnmapAll();
  channel_id_map_.clear();
  general_channels_ = allocated_general_channels_;
}

bool DmaNode::LbpSpanningSupported() const { return dma_desc_.lbp_spanning_supported; }

std::string DmaNode::ToDetailedString() const {
  std::ostringstream os;
  os << IpuNode::ToDetailedString();
  os << "  Channel ID Map: ( " << channel_id_map_.size() << " entries)\n";
  for (const auto& entry : channel_id_map_) {
    os << "  channel " << "(" << entry.second.front() << ":" << entry.second.back() << ")" << ": " << "dma" << id_
       << "(" << entry.first->name() << ") \n";
  }
  return os.str();
}

// Fatal for a stage that was given no channel, so allocation must have succeeded first.
const std::vector<int32_t>& DmaNode::GetChannelIds(PipelineStage* stage) const {
  CHECK(stage->IsDmaStage());
  CHECK(channel_id_map_.find(stage) != channel_id_map_.end());
  return channel_id_map_.at(stage);
}

int32_t DmaNode::NumberOfChannelsUsed(const PipelineStage* stage) const {
  if (dma_desc_.supports_multiple_linebuffers) return 1;
  // Writers of their own rows of one output: their rows leave one after another on one channel, a
  // set-up per writer's line buffer queued behind the one before.
  if (stage->IsOutputDmaStage() && IsSplitByRows(stage)) return 1;
  // A stage needs a channel for each buffer on its busier side: one input and three outputs take
  // 3.
  return static_cast<int32_t>(std::max(stage->input_buffers().size(), stage->output_buffers().size()));
}

// Outside gather mode any channel will do. In gather mode coordinates need an even channel and
// data an odd one, which is why AllocateGatherChannels works with even-odd pairs.
bool DmaNode::IsLegalChannelFor(const PipelineStage* stage, int32_t channel) const {
  CHECK(stage != nullptr);
  CHECK(stage->IsDmaStage());
  const DmaOperation* dma_op = stage->dma_operation();
  if (!dma_op->gather_mode) return true;
  switch (dma_op->gather_channel_info.type) {
    case GatherChannelInfo::kGatherData:
      return channel % 2 == 1;
    case GatherChannelInfo::kGatherCoordinate:
      return channel % 2 == 0;
    default:
      CHECK(false) << "Gather type can only be kGatherCoordinate or kGatherData!";
  }
  return false;
}

// True when the only consumer is a non-MIPI output stage and is also the only stage combined with
// this one. IsDirectTransferFromMipi asks the matching question from the output side, but there
// the producer must be a MIPI input.
bool DmaNode::IsDirectTransferInput(const PipelineStage* stage) const {
  CHECK(stage->IsInputDmaStage());
  if (stage->combined_stages().size() != 1) return false;
  const std::vector<PipelineStage*> consumers = stage->GetConsumerStages();
  return consumers.size() == 1 && consumers[0]->IsOutputDmaStage() && !consumers[0]->IsMipiDmaStage() &&
         consumers[0] == stage->combined_stages()[0];
}

bool DmaNode::IsDirectTransferFromMipi(const PipelineStage* stage) const {
  CHECK(stage->IsOutputDmaStage());
  if (stage->combined_stages().size() != 1) return false;
  const std::vector<PipelineStage*> producers = stage->GetProducerStages();
  return producers.size() == 1 && producers[0]->IsInputDmaStage() && producers[0]->IsMipiDmaStage() &&
         producers[0] == stage->combined_stages()[0];
}

namespace {

// The interface at `index`, which must lie inside both the interface count and the interface table.
const MipiInterfaceDescription* FindMipiInterface(const std::vector<MipiInterfaceDescription>& interfaces,
                                                  int32_t num_interfaces, int32_t index) {
  // Checking the table size as well as the declared count prevents a read past the end when the
  // two disagree. The resulting null is fatal in both GetMipiStreamId and AllocateMipiChannels.
  if (index < 0 || index >= num_interfaces || index >= static_cast<int32_t>(interfaces.size())) return nullptr;
  return &interfaces[static_cast<size_t>(index)];
}

int32_t GetMipiStreamId(const MipiInterfaceDescription* interface, int32_t dma_channel_id, const char* direction) {
  if (interface != nullptr) {
    // The offset within the interface's channels is also the offset within its streams. With first
    // channel 8, 4 streams and first stream 2, channel 10 gives stream 4, while channel 12 has
    // offset 4 and is fatal.
    const int32_t d = dma_channel_id - interface->first_dma_channel_id;
    if (d >= 0 && d < interface->num_streams) return interface->first_stream_id + d;
  }
  LOG(FATAL) << "Unreachable code " << "dma_channel_id: " << dma_channel_id << " was not within range of mipi "
             << direction << " streams";
  return -1;
}

}  // namespace

int32_t DmaNode::GetMipiInputStreamId(int32_t interface_index, int32_t dma_channel_id) const {
  return GetMipiStreamId(
      FindMipiInterface(mipi_desc_.input_interfaces, mipi_desc_.num_mipi_input_interfaces, interface_index),
      dma_channel_id, "input");
}

int32_t DmaNode::GetMipiOutputStreamId(int32_t interface_index, int32_t dma_channel_id) const {
  return GetMipiStreamId(
      FindMipiInterface(mipi_desc_.output_interfaces, mipi_desc_.num_mipi_output_interfaces, interface_index),
      dma_channel_id, "output");
}

// Gives each MIPI stage the lowest channel that lies in its interface's range, belongs to this
// node's MIPI channels and is not yet used in this pass. A stage that finds none is fatal.
void DmaNode::AllocateMipiChannels() {
  std::vector<int32_t> used;
  for (PipelineStage* stage : mapped_stages_) {
    CHECK(stage->IsDmaStage());
    if (!stage->IsMipiDmaStage()) continue;
    CHECK(1 == NumberOfChannelsUsed(stage));
    const MipiInterfaceDescription* interface = nullptr;
    const int32_t index = stage->GetMipiInterfaceIndex();
    if (stage->IsInputDmaStage()) {
      interface = FindMipiInterface(mipi_desc_.input_interfaces, mipi_desc_.num_mipi_input_interfaces, index);
    } else {
      CHECK(stage->IsInputDmaStage() || stage->IsOutputDmaStage());
      interface = FindMipiInterface(mipi_desc_.output_interfaces, mipi_desc_.num_mipi_output_interfaces, index);
    }
    CHECK(interface != nullptr) << "MIPI interface index " << index << " out of range: " << stage->ToString();
    bool assigned_this_stage = false;
    for (int32_t ch = interface->first_dma_channel_id;
         ch < interface->first_dma_channel_id + interface->num_streams; ++ch) {
      if (std::find(mipi_channels_.begin(), mipi_channels_.end(), ch) == mipi_channels_.end()) continue;
      if (std::find(used.begin(), used.end(), ch) != used.end()) continue;
      channel_id_map_[stage].push_back(ch);
      used.push_back(ch);
      assigned_this_stage = true;
      break;
    }
    CHECK(assigned_this_stage) << stage->ToString();
    // In a direct transfer the output stage shares the input's channel instead of taking its own.
    // It must have no entry yet, or the assignment would overwrite a channel given earlier. The
    // output is not a MIPI stage, so this loop passes over it, and AllocateGeneralChannels later
    // skips it because of this entry.
    if (stage->IsInputDmaStage() && !stage->combined_stages().empty()) {
      const std::vector<PipelineStage*> consumers = stage->GetConsumerStages();
      CHECK(!consumers.empty());
      PipelineStage* consumer = consumers.front();
      CHECK(!consumer->IsMipiDmaStage()) << "Cannot do direct transfer from"
                                         << "mipi input to mipi output; input stage: " << stage->ToString();
      CHECK(channel_id_map_.find(consumer) == std::end(channel_id_map_));
      channel_id_map_[consumer] = channel_id_map_[stage];
    }
  }
}

// Groups gather stages by fifo id, with the coordinate stage first and the data stage second.
// Indexing the map creates an empty pair on first use, so a non-null slot means a second stage
// claims the same role, which is fatal.
std::map<int32_t, DmaNode::GatherFifo> DmaNode::CollectGatherFifos() const {
  std::map<int32_t, GatherFifo> gather_fifos;
  for (PipelineStage* stage : mapped_stages_) {
    CHECK(stage->IsDmaStage());
    const DmaOperation* dma_op = stage->dma_operation();
    if (!dma_op->gather_mode) continue;
    CHECK(NumberOfChannelsUsed(stage) == 1) << "only one channel is allowed in gather mode!";
    if (dma_op->gather_channel_info.type == GatherChannelInfo::kGatherCoordinate) {
      CHECK(gather_fifos[dma_op->gather_channel_info.fifo_id].first == nullptr)
          << "gather_fifo can have only one unique coordinate channel!";
      gather_fifos[dma_op->gather_channel_info.fifo_id].first = stage;
    } else if (dma_op->gather_channel_info.type == GatherChannelInfo::kGatherData) {
      CHECK(gather_fifos[dma_op->gather_channel_info.fifo_id].second == nullptr)
          << "gather_fifo can have only one unique data channel!";
      gather_fifos[dma_op->gather_channel_info.fifo_id].second = stage;
    }
  }
  // Stages may arrive in any order, so a missing half can only be detected once all of them have
  // been seen.
  for (const auto& entry : gather_fifos) {
    const GatherFifo& fifo = entry.second;
    CHECK(fifo.first != nullptr &&
          fifo.first->dma_operation()->gather_channel_info.type == GatherChannelInfo::kGatherCoordinate)
        << "Gather Stages must be paired (coordinate stage, image data stage)!";
    CHECK(fifo.second != nullptr &&
          fifo.second->dma_operation()->gather_channel_info.type == GatherChannelInfo::kGatherData)
        << "Gather Stages must be paired (coordinate stage, image data stage)!";
  }
  return gather_fifos;
}

// For channels 0, 1, 3, 4, 6, 7 the pairs are (0,1) and (6,7): 3 is odd and cannot start a pair,
// and 4 is followed by 6. The list must be sorted, or neighbouring numbers could be missed.
std::vector<std::pair<int32_t, int32_t>> DmaNode::FindEvenOddChannelPairs() const {
  CHECK(std::is_sorted(std::begin(general_channels_), std::end(general_channels_)));
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (size_t i = 0; i < general_channels_.size(); ++i) {
    const int32_t channel = general_channels_[i];
    if (channel % 2 != 0) continue;
    if (i + 1 < general_channels_.size() && general_channels_[i + 1] == channel + 1) {
      pairs.emplace_back(channel, channel + 1);
      ++i;
    }
  }
  return pairs;
}

bool DmaNode::AllocateGatherChannels(std::string* error) {
  const std::map<int32_t, GatherFifo> gather_fifos = CollectGatherFifos();
  const std::vector<std::pair<int32_t, int32_t>> dma_channel_pairs = FindEvenOddChannelPairs();
  // Tested before any channel is taken, so a failure here leaves the working list and the map as
  // they were.
  if (gather_fifos.size() > dma_channel_pairs.size()) {
    *error = "Check failed: gather_fifos.size() <= dma_channel_pairs.size() Not enough DMA channel pairs (even-odd) "
             "for all DMA gather stages!";
    return false;
  }
  auto channel_pair = dma_channel_pairs.begin();
  // The map iterates in ascending fifo id, so the lowest fifo gets the lowest pair whatever order
  // the stages were mapped in.
  for (const auto& entry : gather_fifos) {
    const GatherFifo& fifo = entry.second;
    CHECK(IsLegalChannelFor(fifo.first, channel_pair->first));
    channel_id_map_[fifo.first].push_back(channel_pair->first);
    CHECK(IsLegalChannelFor(fifo.second, channel_pair->second));
    channel_id_map_[fifo.second].push_back(channel_pair->second);
    // Taken from the working list only: the device's list stays whole for the next compilation.
    for (const int32_t channel : {channel_pair->first, channel_pair->second}) {
      general_channels_.erase(std::remove(general_channels_.begin(), general_channels_.end(), channel),
                              general_channels_.end());
    }
    ++channel_pair;
  }
  return true;
}

bool DmaNode::AllocateGeneralChannels(std::string* error) {
  // Starts again from the full list, so pairs removed by an earlier allocation are available once
  // more.
  general_channels_ = allocated_general_channels_;
  if (!AllocateGatherChannels(error)) return false;
  CHECK(std::is_sorted(std::begin(general_channels_), std::end(general_channels_)));
  // Must be taken after the gather step, whose erasures would invalidate it. The single iterator
  // moves on across all stages, so no channel is handed out twice even though this loop does not
  // remove them from the list.
  auto channel_iter = general_channels_.begin();
  for (PipelineStage* stage : mapped_stages_) {
    CHECK(stage->IsDmaStage());
    // MIPI and gather stages already have their channels, and a stage that skips configuration is
    // given none here.
    if (stage->IsMipiDmaStage() || stage->dma_operation()->gather_mode || stage->IsSkipConfigureDmaStage()) continue;
    if (stage->IsOutputDmaStage() && IsDirectTransferFromMipi(stage)) {
      CHECK(1 == channel_id_map_.at(stage).size());
      continue;
    }
    const int32_t channels_used = NumberOfChannelsUsed(stage);
    CHECK(channels_used > 0);
    int32_t count = 0;
    while (channel_iter != general_channels_.end() && count < channels_used) {
      CHECK(IsLegalChannelFor(stage, *channel_iter));
      channel_id_map_[stage].push_back(*channel_iter);
      ++channel_iter;
      ++count;
    }
    // The list ran out partway through a stage. With 3, 4, 6, 7 free, a stage needing 3 takes 3, 4
    // and 6, and the next one needing 2 gets only 7, so the count is 1 and allocation fails.
    if (channels_used != count) {
      std::ostringstream os;
      os << "Check failed: channels_used == count DmaNode is out of allocated general channels. Stage "
         << stage->ToString() << " requires " << channels_used
         << " channels. Total allocated channels size: " << general_channels_.size();
      *error = os.str();
      return false;
    }
  }
  return true;
}

}  // namespace mapping
