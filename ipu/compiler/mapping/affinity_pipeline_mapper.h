// The default mapper. Stage placement: a branch-and-bound search over assignments of compute stages
// to compute nodes that minimises the sum over stage pairs of (data exchanged x node distance) and
// keeps the kMaxStoredStageMappings cheapest. Buffer placement: for each kept assignment, cheapest
// first, a backtracking search puts every buffer that needs a line buffer into a pool near its
// writer and readers; the first assignment whose buffers all fit without a possible NoC deadlock
// wins.
#ifndef IPU_COMPILER_MAPPING_AFFINITY_PIPELINE_MAPPER_H_
#define IPU_COMPILER_MAPPING_AFFINITY_PIPELINE_MAPPER_H_

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ipu/compiler/mapping/pipeline_mapper.h"

namespace mapping {

class StorageNode;

class AffinityPipelineMapper : public PipelineMapper {
 public:
  // Square table of ints, row-major: the entry at row r, column c is values[r * width + c].
  struct Matrix {
    Matrix(int32_t width, int32_t height);
    // An index outside the table stops the program.
    int32_t& at(int32_t row, int32_t column);
    int32_t at(int32_t row, int32_t column) const;
    // `height` lines of `width` values separated by a blank.
    std::string ToString() const;

    int32_t width;
    int32_t height;
    std::vector<int32_t> values;
  };

  // The number of complete stage assignments kept.
  static constexpr int32_t kMaxStoredStageMappings = 30;
  // Exhausted buffer-placement levels after which every level only tries its cheapest pools.
  static constexpr int32_t kMaxBufferMappingFailures = 30;

  using PipelineMapper::PipelineMapper;
  ~AffinityPipelineMapper() override;

  void MapPipeline() override;
  MappingStatus TryMapPipeline() override;

  // Read by tests: the search's tables and results.
  const std::vector<PipelineStage*>& target_stages() const { return target_stages_; }
  const std::vector<ComputeNode*>& sorted_compute_nodes() const { return sorted_compute_nodes_; }
  const Matrix* stage_affinity_map() const { return stage_affinity_map_.get(); }
  const Matrix* node_distance_map() const { return node_distance_map_.get(); }
  const std::multimap<int32_t, std::vector<ComputeNode*>>& stored_stage_mappings() const {
    return stored_stage_mappings_;
  }
  const std::map<PipelineStage*, int64_t>& dma_affinity_map() const { return dma_affinity_map_; }
  // Whether a complete placement was refused because it could deadlock the NoC.
  bool has_potential_noc_deadlock() const { return has_potential_noc_deadlock_; }

  // Places the DMA stages and searches the stage assignments; false when there are more compute
  // stages than compute nodes.
  bool MapStages();

 private:
  void ComputeStageAffinityMap();
  void ComputeNodeDistanceMap();
  void SortTargetStages();
  void SortComputeNodes();
  void BuildCandidateNodeLists();
  // Level i tries the nodes nearest to reference node i first.
  void SetCandidateNodes(const std::vector<ComputeNode*>& reference_nodes);
  void ComputeRemainingCostBounds();
  void SearchStageMappings(int32_t level, int32_t cost);
  int32_t ComputeMappingCost(int32_t level, ComputeNode* candidate) const;
  void StoreStageMapping(int32_t cost, const std::vector<ComputeNode*>& stage_mapping);
  void ApplyStageMapping(const std::vector<ComputeNode*>& stage_mapping);
  void SortBuffersToMap();
  void ComputePreferredStorageNodes();
  bool MapBuffers(int32_t index);
  // The cost of the last kept assignment once kMaxStoredStageMappings are kept, else INT_MAX.
  int32_t GetMaxStoredStageMappingCost() const;
  // Logs the buffers that could not be placed (and a possible NoC deadlock); the failure status.
  MappingStatus ReportFailure() const;

  std::vector<PipelineStage*> target_stages_;
  std::vector<ComputeNode*> sorted_compute_nodes_;
  std::unique_ptr<Matrix> stage_affinity_map_;
  std::unique_ptr<Matrix> node_distance_map_;
  std::map<ComputeNode*, std::vector<ComputeNode*>> candidate_nodes_by_node_;
  std::vector<std::vector<ComputeNode*>> candidate_nodes_;
  std::set<ComputeNode*> used_compute_nodes_;
  std::vector<ComputeNode*> stage_mapping_;
  bool has_potential_noc_deadlock_ = false;
  int32_t num_buffer_mapping_failures_ = 0;
  std::multimap<int32_t, std::vector<ComputeNode*>> stored_stage_mappings_;
  std::vector<PipelineBuffer*> buffers_to_map_;
  std::map<PipelineBuffer*, std::list<std::pair<StorageNode*, int32_t>>> preferred_storage_nodes_;
  // The DMA affinity of every compute stage (the data that reaches it from or flows to DMA).
  std::map<PipelineStage*, int64_t> dma_affinity_map_;
  // For each search level, a lower bound of the cost the levels from there on still add: their
  // affinities to every earlier stage times the shortest distance between two processors.
  std::vector<int64_t> remaining_cost_bound_;
  // The assignment of the attempt under way (empty without compute stages).
  std::vector<ComputeNode*> current_stage_mapping_;
};

// The text of a stage assignment: each node's name followed by a blank, "null " for an open entry.
std::string StageMappingToString(const std::vector<ComputeNode*>& stage_mapping);

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_AFFINITY_PIPELINE_MAPPER_H_
