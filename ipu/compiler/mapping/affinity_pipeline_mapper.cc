/*
 * Chooses a compute node for each compute stage and a storage node for each buffer that needs one.
 * TryMapPipeline() drives the work: MapStages() places the DMA stages and searches stage
 * assignments, then each stored assignment is applied and handed to MapBuffers() until one takes
 * all buffers. Both searches are depth-first recursions that place one item per level and undo it
 * before trying the next choice. The stage search works on members that MapStages() must fill
 * first, and the buffer search needs the stages already placed, because its costs are distances
 * from their nodes.
 */
#include "ipu/compiler/mapping/affinity_pipeline_mapper.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <sstream>

#include "base/logging.h"
#include "ipu/compiler/mapping/ipu_target.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_helpers.h"
#include "ipu/compiler/representation/pipeline_utils.h"

namespace mapping {

namespace {

// Costs are kept below INT_MAX, the "nothing stored yet" bound, so that a sum of large terms can
// neither overflow nor be mistaken for that bound.
int32_t ClampCost(int64_t cost) { return static_cast<int32_t>(std::min<int64_t>(cost, INT_MAX - 1)); }

// The DMA affinity passed one stage further: halved in single precision, truncated toward zero.
int64_t HalveAffinity(int64_t value) { return static_cast<int64_t>(static_cast<float>(value) * 0.5f); }

}  // namespace

std::string StageMappingToString(const std::vector<ComputeNode*>& stage_mapping) {
  std::string text;
  for (const ComputeNode* node : stage_mapping) text += node == nullptr ? "null " : IpuNodeName(node) + " ";
  return text;
}

AffinityPipelineMapper::Matrix::Matrix(int32_t width_in, int32_t height_in)
    : width(width_in), height(height_in), values(static_cast<size_t>(width_in) * static_cast<size_t>(height_in), 0) {}

int32_t& AffinityPipelineMapper::Matrix::at(int32_t row, int32_t column) {
  // Both coordinates are checked because values.at() alone would accept a column past the row's
  // end: in a 3x3 table (0,3) has the same offset as (1,0).
  CHECK(row >= 0 && row < height && column >= 0 && column < width) << "Matrix index " << row << "," << column;
  return values.at(static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(column));
}

int32_t AffinityPipelineMapper::Matrix::at(int32_t row, int32_t column) const {
  // The cast only reuses the check and the offset arithmetic; the entry is returned by value, so
  // nothing is written through it.
  return const_cast<Matrix*>(this)->at(row, column);
}

std::string AffinityPipelineMapper::Matrix::ToString() const {
  std::ostringstream os;
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) os << (c == 0 ? "" : " ") << at(r, c);
    os << "\n";
  }
  return os.str();
}

AffinityPipelineMapper::~AffinityPipelineMapper() = default;

// Turns a failure status into a fatal log. A caller that wants to go on after a failed mapping
// uses TryMapPipeline() instead.
void AffinityPipelineMapper::MapPipeline() {
  const MappingStatus status = TryMapPipeline();
  if (!status.ok()) LOG(FATAL) << status.FatalText();
}

MappingStatus AffinityPipelineMapper::TryMapPipeline() {
  // A precondition rather than a reported failure: an already mapped pipeline stops the program
  // here too, not only in MapPipeline().
  CHECK(!pipeline_->IsMapped()) << "Mapped pipelines should go through the manual mapper";
  ClearMapping();
  PrepareForMapping();
  const MappingStatus readers = CheckBufferReaders();
  if (!readers.ok()) return readers;
  const MappingStatus spanning = CheckSpanningBuffersFit();
  if (!spanning.ok()) return spanning;
  if (!MapStages()) return {MappingStatus::kResourcesExhausted, "MapStages()", ""};

  bool success = false;
  // Without compute stages there is no assignment to choose, so the buffers are placed once around
  // the DMA stages that MapStages() has mapped.
  if (target_stages_.empty()) {
    current_stage_mapping_.clear();
    SortBuffersToMap();
    ComputePreferredStorageNodes();
    num_buffer_mapping_failures_ = 0;
    success = MapBuffers(0);
  } else {
    int32_t attempt = 0;
    // The multimap iterates by ascending cost, so the first assignment that succeeds is also the
    // cheapest one whose buffers can be placed by this search.
    for (const auto& entry : stored_stage_mappings_) {
      // A failed attempt has taken back its buffers but not the stages that ApplyStageMapping()
      // placed, so each attempt starts by clearing.
      ClearMapping();
      VLOG(1) << "Try stage mapping: count " << attempt << ", cost " << entry.first << " ["
              << StageMappingToString(entry.second) << "]";
      current_stage_mapping_ = entry.second;
      ApplyStageMapping(entry.second);
      SortBuffersToMap();
      // Pool costs are measured from the nodes of the stages just applied, so this must follow
      // ApplyStageMapping() and be redone for each assignment.
      ComputePreferredStorageNodes();
      // The failure budget belongs to one assignment; carrying it over would cut the next search
      // short from its start.
      num_buffer_mapping_failures_ = 0;
      ++attempt;
      if (MapBuffers(0)) {
        success = true;
        break;
      }
    }
  }
  if (!success) return ReportFailure();

  VLOG(1) << "Affinity mapper succeeded: found a valid mapping.";
  // Checked before AllocateLineBuffers() so that a failure comes back as a status. It ends the
  // mapping: the remaining stored assignments are not tried.
  const MappingStatus allocation = CheckLineBufferAllocation();
  if (!allocation.ok()) return allocation;
  AllocateLineBuffers();
  RecordMappedStpIds();
  VLOG(2) << MappingToString();
  return {};
}

// Works on buffers_to_map_ as the last attempt left it. MapBuffers() takes back whatever it placed
// before it returns false, so the "not mapped" lines cover more than the buffer that caused the
// failure; the size list further down singles out slices larger than a whole pool.
MappingStatus AffinityPipelineMapper::ReportFailure() const {
  for (const PipelineBuffer* buffer : buffers_to_map_) {
    // A buffer without slices to map has no slot to look at.
    if (buffer->ipu_nodes().empty()) continue;
    if (!buffer->HasMappedIpuNode(0)) LOG(ERROR) << "Buffer not mapped: " << buffer->ToString();
  }
  if (has_potential_noc_deadlock_) LOG(ERROR) << "Potential NoC deadlock detected.";
  // Widened to 64 bits before the multiplication. A size of 128 gives 131072 bytes.
  const int64_t pool_size = int64_t{ipu_target_->ipu_desc().lbp_desc.size_kbytes} * 1024;
  LOG(ERROR) << "## Buffers requiring too much space: lbp size " << pool_size << " bytes";
  for (const PipelineBuffer* buffer : buffers_to_map_) {
    if (buffer->preferred_mapping().address.slice_id_width == 31) continue;
    for (int32_t i = 0; i < buffer->num_slices(); ++i) {
      const int32_t size = buffer->GetSliceLineBufferSize(i);
      if (size <= pool_size) continue;
      // A slice larger than a pool cannot have been placed, so finding its buffer mapped would
      // mean the bookkeeping is broken.
      CHECK(!buffer->HasMappedIpuNode());
      LOG(ERROR) << "  " << buffer->label() << "(" << buffer->name() << "): slice id " << i << " requires " << size
                 << " bytes";
    }
  }
  return {MappingStatus::kResourcesExhausted, "", "Affinity mapper failed: couldn't find a valid mapping. "};
}

bool AffinityPipelineMapper::MapStages() {
  target_stages_.clear();
  for (PipelineStage* stage : pipeline_->topological_order()) {
    if (stage->IsComputeStage()) {
      target_stages_.push_back(stage);
    } else if (stage->IsDmaStage()) {
      // DMA stages are placed at once and take no part in the search; only compute stages become
      // search levels.
      MapDmaStage(stage);
    } else {
      LOG(FATAL) << "Unimplemented code";
    }
  }
  if (target_stages_.empty()) return true;
  const int32_t num_stages = static_cast<int32_t>(target_stages_.size());
  // Each stage needs a node of its own. This also ensures that the first SetCandidateNodes() call
  // below supplies a candidate list for every level.
  if (num_stages > ipu_target_->GetNumComputeNodes()) {
    LOG(ERROR) << "Cannot map: there are more stages than available STP cores!" << " num stages " << num_stages
               << ", num STPs " << ipu_target_->GetNumComputeNodes();
    return false;
  }

  // The order of these steps matters: candidate lists need the distance table and the sorted
  // nodes, and the cost bounds need both tables and the final order of target_stages_, since
  // search levels are indices into it.
  ComputeStageAffinityMap();
  ComputeNodeDistanceMap();
  SortTargetStages();
  SortComputeNodes();
  BuildCandidateNodeLists();
  ComputeRemainingCostBounds();

  stage_mapping_.assign(target_stages_.size(), nullptr);
  stored_stage_mappings_.clear();
  // In the first search level i is centred on the i-th node closest to the DMA nodes, which pairs
  // the stages with the most DMA traffic with the nodes nearest to DMA.
  SetCandidateNodes(sorted_compute_nodes_);
  SearchStageMappings(0, 0);

  const int32_t nodes_to_try = options_.affinity_mapper_nodes_to_try_;
  const int32_t max_iterations = options_.affinity_mapper_max_iterations_;
  // Refinement is useful only if the per-level limit really cuts candidates. A limit below 1 means
  // no limit, and one that covers all nodes cuts none. max_iterations includes the first search,
  // so 3 allows at most two refinement rounds.
  if (nodes_to_try >= 1 && ipu_target_->GetNumComputeNodes() > nodes_to_try && max_iterations >= 2) {
    int32_t previous_cost = INT_MAX;
    for (int32_t iteration = 1; iteration < max_iterations && !stored_stage_mappings_.empty(); ++iteration) {
      const int32_t new_cost = stored_stage_mappings_.begin()->first;
      VLOG(2) << "Refinement iteration " << iteration << ": previous cost " << previous_cost << ", new cost "
              << new_cost;
      // Entries of equal cost are inserted behind the existing ones, so an unchanged best cost
      // means the same best assignment, and searching around it again would repeat the last round.
      // The first round always passes, because stored costs stay below INT_MAX.
      if (new_cost >= previous_cost) break;
      // A copy: the search below changes the store.
      const std::vector<ComputeNode*> best = stored_stage_mappings_.begin()->second;
      SetCandidateNodes(best);
      SearchStageMappings(0, 0);
      previous_cost = new_cost;
    }
  }
  CHECK(!stored_stage_mappings_.empty()) << "Could not find a valid mapping.";
  return true;
}

// Fills a symmetric table indexed by stage id, hence sized by the largest id rather than by the
// number of stages. DMA stages get entries too, but the search reads only pairs of compute stages;
// closeness to DMA enters through the sort orders instead.
void AffinityPipelineMapper::ComputeStageAffinityMap() {
  int32_t max_id = -1;
  for (const PipelineStage* stage : pipeline_->stages()) max_id = std::max(max_id, stage->stage_id());
  stage_affinity_map_ = std::make_unique<Matrix>(max_id + 1, max_id + 1);
  Matrix& affinity = *stage_affinity_map_;
  for (const PipelineBuffer* buffer : pipeline_->buffers()) {
    const int64_t elements = buffer->GetElementCount();
    // Rounds up to blocks of 512 elements: 512 gives 1, 513 gives 2, and an empty buffer gives 0.
    const int32_t weight = elements > 0 ? static_cast<int32_t>((elements + 511) / 512) : 0;
    if (buffer->writers().empty()) continue;
    const PipelineStage* writer = buffer->GetUniqueWriter();
    for (const PipelineStage* reader : buffer->readers()) {
      affinity.at(reader->stage_id(), writer->stage_id()) += weight;
      // A stage that reads its own output lands on the diagonal twice. That has no effect on
      // costs, because the search only looks up pairs of different stages.
      affinity.at(writer->stage_id(), reader->stage_id()) += weight;
    }
  }
  VLOG(2) << "** Stage Affinity Map ** " << "\n" << affinity.ToString();
}

void AffinityPipelineMapper::ComputeNodeDistanceMap() {
  int32_t max_id = -1;
  for (const ComputeNode* node : ipu_target_->compute_nodes()) max_id = std::max(max_id, node->GetComputeNodeId());
  node_distance_map_ = std::make_unique<Matrix>(max_id + 1, max_id + 1);
  for (const ComputeNode* a : ipu_target_->compute_nodes()) {
    for (const ComputeNode* b : ipu_target_->compute_nodes()) {
      // Row b, column a holds the distance from a to b. Lookups elsewhere keep this orientation,
      // which would matter if the two directions differed.
      node_distance_map_->at(b->GetComputeNodeId(), a->GetComputeNodeId()) = ipu_target_->GetDistance(a, b);
    }
  }
  VLOG(2) << "** Compute/Dma Node Distance Map ** " << "\n" << node_distance_map_->ToString();
}

void AffinityPipelineMapper::SortTargetStages() {
  // Each DMA transfer of S bytes gives S to the compute stages next to it, S/2 to those one compute
  // stage further, and so on, summed over every path through compute stages. The paths are counted
  // per length in one pass over the topological order instead of being walked one by one (a ladder
  // of forks has exponentially many).
  dma_affinity_map_.clear();
  const std::vector<PipelineStage*>& order = pipeline_->topological_order();
  auto propagate = [&](const PipelineStage* dma_stage, int64_t size, bool downstream) {
    auto neighbours = [downstream](const PipelineStage* stage) {
      return downstream ? stage->GetConsumerStages() : stage->GetProducerStages();
    };
    // paths[stage][k]: the number of paths that reach the stage after k compute stages.
    std::map<const PipelineStage*, std::map<int32_t, int64_t>> paths;
    for (const PipelineStage* next : neighbours(dma_stage)) {
      if (next->IsComputeStage()) paths[next][0] += 1;
    }
    // Relies on the visiting order: when a stage is visited, all stages that lead to it have
    // already added their paths. Downstream that is topological order, upstream its reverse.
    auto visit = [&](PipelineStage* stage) {
      auto it = paths.find(stage);
      if (it == paths.end()) return;
      // The entry is created even if the value adds up to 0, so the check after the propagation
      // asks whether a transfer reaches the stage, not how much.
      int64_t& affinity = dma_affinity_map_[stage];
      for (const auto& by_length : it->second) {
        int64_t value = size;
        // Halving step by step truncates each time: 100 becomes 50, 25, 12, 6. With four paths of
        // length 4, a 100-byte transfer therefore adds 4 * 6 = 24.
        for (int32_t k = 0; k < by_length.first && value != 0; ++k) value = HalveAffinity(value);
        affinity += by_length.second * value;
      }
      for (const PipelineStage* next : neighbours(stage)) {
        if (!next->IsComputeStage()) continue;
        // Adding an entry to paths leaves `it` valid, as std::map insertions do not invalidate
        // iterators.
        for (const auto& by_length : it->second) paths[next][by_length.first + 1] += by_length.second;
      }
    };
    if (downstream) {
      for (PipelineStage* stage : order) visit(stage);
    } else {
      for (auto it = order.rbegin(); it != order.rend(); ++it) visit(*it);
    }
  };
  for (const PipelineStage* stage : pipeline_->dma_stages()) {
    const DmaOperation* operation = stage->dma_operation();
    if (operation->buffer == nullptr) continue;
    // A DMA stage without input buffers brings data in, so its size spreads to consumers; any
    // other spreads to its producers.
    propagate(stage, operation->buffer->ComputeSize(), stage->input_buffers().empty());
  }
  // Every compute stage must be connected to a DMA transfer that has a buffer. The comparator
  // below depends on it, since at() fails on a missing entry.
  for (PipelineStage* stage : target_stages_) CHECK(dma_affinity_map_.count(stage) > 0);
  // Stable, so stages with equal affinity stay in topological order.
  std::stable_sort(target_stages_.begin(), target_stages_.end(), [this](PipelineStage* a, PipelineStage* b) {
    return dma_affinity_map_.at(a) > dma_affinity_map_.at(b);
  });
  if (VLOG_IS_ON(2)) {
    VLOG(2) << "** Sorted target stages **";
    for (const PipelineStage* stage : target_stages_) VLOG(2) << "  " << stage->label();
  }
}

// Orders nodes by the sum of their distances to all DMA nodes, smallest first; ties keep the
// target's own order.
void AffinityPipelineMapper::SortComputeNodes() {
  auto key = [this](const ComputeNode* node) {
    int32_t sum = 0;
    for (const DmaNode* dma : ipu_target_->dma_nodes()) sum += ipu_target_->GetDistance(node, dma);
    return sum;
  };
  sorted_compute_nodes_ = ipu_target_->compute_nodes();
  std::stable_sort(sorted_compute_nodes_.begin(), sorted_compute_nodes_.end(),
                   [&key](const ComputeNode* a, const ComputeNode* b) { return key(a) < key(b); });
  if (VLOG_IS_ON(2)) {
    VLOG(2) << "** Sorted compute nodes **";
    for (const ComputeNode* node : sorted_compute_nodes_) VLOG(2) << "  " << node->ToString();
  }
}

// Prepares, for each node, all nodes ordered by distance to it, so that SetCandidateNodes() only
// has to copy lists between refinement rounds.
void AffinityPipelineMapper::BuildCandidateNodeLists() {
  candidate_nodes_by_node_.clear();
  for (ComputeNode* c : sorted_compute_nodes_) {
    std::vector<ComputeNode*> candidates = sorted_compute_nodes_;
    // Stable, so that equal distances keep the order nearest to the DMA nodes first.
    std::stable_sort(candidates.begin(), candidates.end(), [this, c](const ComputeNode* a, const ComputeNode* b) {
      return node_distance_map_->at(c->GetComputeNodeId(), a->GetComputeNodeId()) <
             node_distance_map_->at(c->GetComputeNodeId(), b->GetComputeNodeId());
    });
    candidate_nodes_by_node_[c] = std::move(candidates);
  }
}

void AffinityPipelineMapper::ComputeRemainingCostBounds() {
  int64_t min_distance = 0;
  bool first = true;
  for (const ComputeNode* a : ipu_target_->compute_nodes()) {
    for (const ComputeNode* b : ipu_target_->compute_nodes()) {
      // Two stages never share a node, so a node's distance to itself must not lower the minimum.
      // With a single node the minimum stays 0 and the bounds cut nothing.
      if (a == b) continue;
      const int64_t distance = node_distance_map_->at(a->GetComputeNodeId(), b->GetComputeNodeId());
      min_distance = first ? distance : std::min(min_distance, distance);
      first = false;
    }
  }
  const size_t n = target_stages_.size();
  remaining_cost_bound_.assign(n + 1, 0);
  // Runs backwards as a suffix sum. If level 1 has affinity 4 to level 0, level 2 has affinity 2
  // to level 1 and none to level 0, and the shortest distance is 1, the bounds are 6, 6, 2, 0.
  for (size_t level = n; level-- > 0;) {
    int64_t affinity = 0;
    for (size_t i = 0; i < level; ++i) {
      affinity += stage_affinity_map_->at(target_stages_[level]->stage_id(), target_stages_[i]->stage_id());
    }
    remaining_cost_bound_[level] = remaining_cost_bound_[level + 1] + affinity * min_distance;
  }
}

void AffinityPipelineMapper::SetCandidateNodes(const std::vector<ComputeNode*>& reference_nodes) {
  // Only ever grows. A refinement passes one node per stage, so lists beyond that may be left from
  // the first search; no level reads them.
  if (candidate_nodes_.size() < reference_nodes.size()) candidate_nodes_.resize(reference_nodes.size());
  for (size_t i = 0; i < reference_nodes.size(); ++i) {
    candidate_nodes_[i] = candidate_nodes_by_node_.at(reference_nodes[i]);
  }
}

void AffinityPipelineMapper::SearchStageMappings(int32_t level, int32_t cost) {
  const std::string indent(static_cast<size_t>(2 * level), ' ');
  // Every complete assignment below this one costs at least the bound more; one that cannot come
  // below the last kept cost would be cut when complete, so the branch ends here.
  if (cost + remaining_cost_bound_.at(static_cast<size_t>(level)) >= GetMaxStoredStageMappingCost()) {
    VLOG(3) << indent << "early return";
    return;
  }
  if (level == static_cast<int32_t>(target_stages_.size())) {
    StoreStageMapping(cost, stage_mapping_);
    VLOG(3) << indent << "Found mapping: cost " << cost << ": " << StageMappingToString(stage_mapping_);
    return;
  }
  PipelineStage* stage = target_stages_[static_cast<size_t>(level)];
  const std::vector<ComputeNode*> candidates = candidate_nodes_.at(static_cast<size_t>(level));
  const int32_t nodes_to_try = options_.affinity_mapper_nodes_to_try_;
  int32_t tried = 0;
  for (ComputeNode* candidate : candidates) {
    // Nodes skipped here do not count towards the limit. Four stages with a limit of 2 on six
    // free, suitable nodes therefore give 2^4 = 16 assignments.
    if (used_compute_nodes_.count(candidate) != 0 || !candidate->CanMapStage(stage)) continue;
    if (nodes_to_try >= 1 && tried >= nodes_to_try) break;
    const int32_t new_cost = ClampCost(int64_t{cost} + ComputeMappingCost(level, candidate));
    VLOG(3) << indent << "Mapping " << stage->label() << " to " << IpuNodeName(candidate) << ", cost " << new_cost;
    stage_mapping_[static_cast<size_t>(level)] = candidate;
    used_compute_nodes_.insert(candidate);
    ++tried;
    SearchStageMappings(level + 1, new_cost);
    // Undone before the next candidate, so siblings see only the choices of earlier levels and
    // both members are back to their entry state on return.
    stage_mapping_[static_cast<size_t>(level)] = nullptr;
    used_compute_nodes_.erase(candidate);
  }
}

// Charges a stage against the stages already placed, so each pair is counted once, at the later of
// its two levels. Needs the slots of all earlier levels to be filled.
int32_t AffinityPipelineMapper::ComputeMappingCost(int32_t level, ComputeNode* candidate) const {
  if (level == 0) return 0;
  const int32_t stage_id = target_stages_[static_cast<size_t>(level)]->stage_id();
  int64_t cost = 0;
  for (int32_t i = 0; i < level; ++i) {
    const ComputeNode* mapped_node = stage_mapping_[static_cast<size_t>(i)];
    CHECK(mapped_node != nullptr);
    const int64_t affinity = stage_affinity_map_->at(stage_id, target_stages_[static_cast<size_t>(i)]->stage_id());
    cost += affinity * node_distance_map_->at(candidate->GetComputeNodeId(), mapped_node->GetComputeNodeId());
  }
  return ClampCost(cost);
}

int32_t AffinityPipelineMapper::GetMaxStoredStageMappingCost() const {
  if (static_cast<int32_t>(stored_stage_mappings_.size()) >= kMaxStoredStageMappings) {
    return stored_stage_mappings_.rbegin()->first;
  }
  return INT_MAX;
}

// The store does not compare assignments, so one found again in a later refinement round takes up
// another entry.
void AffinityPipelineMapper::StoreStageMapping(int32_t cost, const std::vector<ComputeNode*>& stage_mapping) {
  CHECK(cost < GetMaxStoredStageMappingCost());
  // A multimap inserts after the entries of equal cost.
  stored_stage_mappings_.emplace(cost, stage_mapping);
  if (static_cast<int32_t>(stored_stage_mappings_.size()) > kMaxStoredStageMappings) {
    // The new entry is cheaper than the previous last one, so it is never the one removed here;
    // among equal costs the most recently stored goes first.
    stored_stage_mappings_.erase(std::prev(stored_stage_mappings_.end()));
  }
  CHECK(static_cast<int32_t>(stored_stage_mappings_.size()) <= kMaxStoredStageMappings);
}

// Entry i belongs to target_stages_[i], so that vector must keep the order it had during the
// search.
void AffinityPipelineMapper::ApplyStageMapping(const std::vector<ComputeNode*>& stage_mapping) {
  for (size_t i = 0; i < target_stages_.size(); ++i) {
    PipelineStage* stage = target_stages_[i];
    ComputeNode* compute_node = i < stage_mapping.size() ? stage_mapping[i] : nullptr;
    CHECK(compute_node) << "Valid mapping is not found for " << stage->label();
    CHECK(compute_node->CanMapStage(stage));
    MapComputeStage(stage, compute_node);
  }
}

// Places the most heavily read data first, while the pools are still empty. A buffer of 1000
// elements with two consumers (2000) goes before one of 1500 with a single consumer; ties keep the
// pipeline's order.
void AffinityPipelineMapper::SortBuffersToMap() {
  buffers_to_map_.clear();
  for (PipelineBuffer* buffer : pipeline_->buffers()) {
    if (DoesRequireMapping(buffer)) buffers_to_map_.push_back(buffer);
  }
  auto key = [](const PipelineBuffer* buffer) {
    return int64_t{buffer->GetNumConsumers()} * buffer->GetElementCount();
  };
  std::stable_sort(buffers_to_map_.begin(), buffers_to_map_.end(),
                   [&key](const PipelineBuffer* a, const PipelineBuffer* b) { return key(a) > key(b); });
}

// Rates each pool by its distance to the writer plus its distance to every reader, using the node
// of slice 0. Distances of 2 to the writer and 1 and 3 to two readers give cost 6. The amount of
// data does not enter, as it is the same for all pools of one buffer.
void AffinityPipelineMapper::ComputePreferredStorageNodes() {
  std::ostringstream log;
  for (PipelineBuffer* buffer : buffers_to_map_) {
    const IpuNode* writer_node = buffer->GetUniqueWriter()->GetMappedIpuNode(0);
    CHECK(writer_node != nullptr) << "Writer of " << buffer->name() << " is not mapped";
    std::vector<std::pair<StorageNode*, int32_t>> list;
    for (StorageNode* node : ipu_target_->storage_nodes()) {
      int32_t cost = 0;
      for (const PipelineStage* reader : buffer->readers()) {
        const IpuNode* reader_node = reader->GetMappedIpuNode(0);
        CHECK(reader_node != nullptr) << "Reader " << reader->label() << " of " << buffer->name() << " is not mapped";
        cost += ipu_target_->GetDistance(reader_node, node);
      }
      cost += ipu_target_->GetDistance(writer_node, node);
      list.emplace_back(node, cost);
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const std::pair<StorageNode*, int32_t>& a, const std::pair<StorageNode*, int32_t>& b) {
                       return a.second < b.second;
                     });
    preferred_storage_nodes_[buffer] = std::list<std::pair<StorageNode*, int32_t>>(list.begin(), list.end());
    if (VLOG_IS_ON(2)) {
      log << "  Buffer " << buffer->ToString() << ": ";
      for (const auto& entry : list) log << entry.first->GetStorageNodeId() << " ";
      log << "\n";
    }
  }
  VLOG(2) << "** Preferred Storage Node List **" << "\n" << log.str();
}

// Places the buffers from `index` on. On true they all stay placed; on false those it placed have
// been unmapped again.
bool AffinityPipelineMapper::MapBuffers(int32_t index) {
  if (index == static_cast<int32_t>(buffers_to_map_.size())) {
    // Tested only once all buffers are placed. A refusal sends the search back to other pools for
    // the last buffers; the flag stays set even if a later placement succeeds.
    if (!CanProduceNocDeadlock(pipeline_, ipu_target_->ipu_desc())) return true;
    has_potential_noc_deadlock_ = true;
    VLOG(2) << "CHOSEN MAPPING HAS POTENTIAL FOR NOC DEADLOCK: " << StageMappingToString(current_stage_mapping_);
    return false;
  }
  PipelineBuffer* buffer = buffers_to_map_[static_cast<size_t>(index)];
  std::list<std::pair<StorageNode*, int32_t>>& preferred = preferred_storage_nodes_.at(buffer);
  // The writer's own pool wins a tie of cost and load. Its stage is mapped; a DMA writer sits on
  // the DMA node, whose pool is pool 0.
  const StorageNode* writer_pool = ipu_target_->GetPairedStorageNode(buffer->GetUniqueWriter());
  std::vector<std::pair<StorageNode*, int32_t>> sorted(preferred.begin(), preferred.end());
  // Sorted again on each visit because the number of slices in a pool depends on the buffers
  // placed so far. Load outranks the writer's pool: with one buffer already there, an equally
  // distant empty pool comes first.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [writer_pool](const std::pair<StorageNode*, int32_t>& a, const std::pair<StorageNode*, int32_t>& b) {
                     if (a.second != b.second) return a.second < b.second;
                     const size_t a_slices = a.first->mapped_slices().size();
                     const size_t b_slices = b.first->mapped_slices().size();
                     if (a_slices != b_slices) return a_slices < b_slices;
                     return a.first == writer_pool && b.first != writer_pool;
                   });
  preferred.assign(sorted.begin(), sorted.end());

  const std::string indent(static_cast<size_t>(2 * index), ' ');
  int32_t previous_cost = INT_MAX;
  for (const auto& entry : sorted) {
    StorageNode* node = entry.first;
    const int32_t cost = entry.second;
    // From the 31st exhausted level on, pools dearer than the previous one are no longer tried,
    // while pools of equal cost still are. previous_cost also advances past pools that did not
    // fit, so a level may give up without having placed anything. The first pool always passes, as
    // the start value is INT_MAX.
    if (cost > previous_cost && num_buffer_mapping_failures_ > kMaxBufferMappingFailures) return false;
    const int32_t id = node->GetStorageNodeId();
    if (CanMapBuffer(buffer, id)) {
      VLOG(3) << indent << "Mapping " << buffer->label() << " to " << IpuNodeName(node);
      MapBuffer(buffer, id);
      if (MapBuffers(index + 1)) return true;
      UnmapBuffer(buffer);
    }
    previous_cost = cost;
  }
  // Counts only levels that ran through all their pools; neither the cut above nor a refused
  // complete placement adds to it directly.
  ++num_buffer_mapping_failures_;
  return false;
}

}  // namespace mapping
