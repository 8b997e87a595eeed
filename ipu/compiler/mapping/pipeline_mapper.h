// Placing a pipeline on the IPU target: compute stages on compute nodes (stencil processors), DMA
// stages on the DMA node, every slice of a buffer that needs a line buffer on a storage node (line-
// buffer pool), and then a line buffer for every mapped slice. PipelineMapper carries the steps the
// mappers share; CreatePipelineMapper picks the mapper for a pipeline.
#ifndef IPU_COMPILER_MAPPING_PIPELINE_MAPPER_H_
#define IPU_COMPILER_MAPPING_PIPELINE_MAPPER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "ipu/compiler/translation/translator_options.h"

class Pipeline;
class PipelineBuffer;
class PipelineStage;

namespace mapping {

// Why a mapper could not place a pipeline on its target. A mapper's own MapPipeline stops the program
// with `FatalText`; TryMapPipeline hands the status to a caller that must keep going (a graph from a
// client that does not fit the device is refused, not fatal).
struct MappingStatus {
  enum Code {
    kOk = 0,
    // The target lacks what the pipeline needs: processors, pool memory, line buffers, or a
    // placement free of NoC deadlock.
    kResourcesExhausted,
    // A mapping by hand that gives one processor two kernels, or names line-buffer ids or base
    // addresses the pools cannot give (processors the target lacks are kResourcesExhausted).
    kInvalidManualMapping,
  };

  Code code = kOk;
  // The condition of the mapper's fatal check ("" for a plain fatal message) and the message.
  std::string condition;
  std::string message;

  bool ok() const { return code == kOk; }
  // "Check failed: " + condition + " " before the message when there is a condition.
  std::string FatalText() const;
};

class ComputeNode;
class IpuNode;
class IpuTarget;

// The node kind ("dma", "stp" or "lbp") followed by the node id.
std::string IpuNodeName(const IpuNode* node);

class PipelineMapper {
 public:
  PipelineMapper(Pipeline* pipeline, IpuTarget* ipu_target, const translation::TranslatorOptions& options);
  virtual ~PipelineMapper();
  PipelineMapper(const PipelineMapper&) = delete;
  PipelineMapper& operator=(const PipelineMapper&) = delete;

  // Maps the whole pipeline or stops the program with the failure's `FatalText`.
  virtual void MapPipeline() = 0;
  // Maps the whole pipeline, or gives the reason it cannot; after a failure the caller unmaps the
  // target (`IpuTarget::UnmapAll`).
  virtual MappingStatus TryMapPipeline() = 0;
  // Unmaps every compute and storage node of the target; the DMA node keeps its stages.
  virtual void ClearMapping();
  // The topological order, then the direct-transfer DMA stages linked to each other.
  virtual void PrepareForMapping();

  // The mapping dump: every mapped stage with its node, and under it its mapped input and output
  // buffers with pool, line buffer and NoC distance.
  std::string MappingToString() const;

 protected:
  void MapComputeStage(PipelineStage* stage, ComputeNode* compute_node);
  // Onto the DMA node when the stage needs IPU resources at all.
  void MapDmaStage(PipelineStage* dma_stage);
  // Slice i onto storage node base + i (a missing node leaves the slice unmapped).
  void MapBuffer(PipelineBuffer* buffer, int32_t base_lbp_id);
  // Whether every slice fits on storage node base + i (present on the target), and the NoC lets a
  // buffer start at base.
  bool CanMapBuffer(PipelineBuffer* buffer, int32_t base_lbp_id) const;
  // Every buffer spread over several pools can find a base pool on the target's network: a ring
  // spreads none, a mesh no more than the target's pools (the network's base-pool rule stops the
  // program otherwise).
  MappingStatus CheckSpanningBuffersFit() const;
  // Every slice of every buffer that needs a line buffer is in a pool: MapBuffer leaves a slice
  // whose pool the target lacks unmapped, and its programs would address a pool of another client
  // or none.
  MappingStatus CheckBuffersPlaced() const;
  void UnmapBuffer(PipelineBuffer* buffer);
  // Line buffers and base addresses in every storage node (by ascending id), written into the
  // buffers' preferred mappings and into their writers' and readers' program records.
  void AllocateLineBuffers();
  // Every buffer that needs a line buffer has no more readers than a pool's line buffer serves
  // (twice as many when the pools chain line buffers); the storage nodes stop the program on more.
  MappingStatus CheckBufferReaders() const;
  // What AllocateLineBuffers would stop the program on, checked beforehand on the mapped target:
  // every pool's line-buffer ids (ids kept from the pipeline in range and distinct, enough ids for
  // the rest), and for every buffer spread over several pools, writers and readers mapped onto
  // nodes that reach several pools.
  MappingStatus CheckLineBufferAllocation() const;
  // Writes the line-buffer address and size into every writer's and reader's program record.
  void UpdateProgramBuffers(PipelineBuffer* buffer, int32_t lbp_id, int32_t lb_id);
  // "__mapped_stp_id" of every compute stage's program.
  void RecordMappedStpIds();

  Pipeline* pipeline_;
  IpuTarget* ipu_target_;
  translation::TranslatorOptions options_;
};

// The manual mapper for a pipeline whose first buffer names a pool; otherwise the affinity mapper
// when `use_affinity_mapper` is set and the target has at most 16 compute nodes; otherwise the
// simple mapper.
std::unique_ptr<PipelineMapper> CreatePipelineMapper(Pipeline* pipeline, IpuTarget* ipu_target,
                                                     const translation::TranslatorOptions& options);

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_PIPELINE_MAPPER_H_
