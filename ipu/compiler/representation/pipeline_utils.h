// Basic facts about a pipeline's buffers and stages that the mapping relies on.
#ifndef IPU_COMPILER_REPRESENTATION_PIPELINE_UTILS_H_
#define IPU_COMPILER_REPRESENTATION_PIPELINE_UTILS_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ipu/hal/common.h"
#include "ipu/hal/linebuffer_size.h"

struct IpuDescription;
class Pipeline;
class PipelineBuffer;
class PipelineStage;
struct DmaOperation;

namespace base_logging {
class LogMessage;
}  // namespace base_logging

namespace translation {
struct TranslatorOptions;
}  // namespace translation

namespace mapping {

class IpuTarget;

// What the host API needs of a DMA stage to make a transfer node of it.
struct DmaTransferInfo {
  std::string name;
  // The transfer writes into the pipeline (the operation has an output name).
  bool is_input_transfer = false;
  base::ImageRegion image_region;
  int32_t id = 0;
};

// Whether the buffer needs a line buffer on the IPU.
bool DoesRequireMapping(const PipelineBuffer* buffer);
// Whether the stage is placed on IPU resources.
bool DoesStageRequireMapping(const PipelineStage* stage);
// Stops the program when a stage lacks the buffers its kind demands, or a buffer's writer or readers
// record it with the wrong program-buffer type.
void VerifyStageBuffers(const Pipeline* pipeline);
// The stage names the buffer `buffer_name` (a DMA stage as its transfer name, a compute stage as a
// buffer record of type `type`).
void VerifyBufferType(PipelineStage* stage, const std::string& buffer_name, int32_t type);
// The program property that overrides the padding of input buffers: values "prefix:method", method
// one of none, zero, repeat, repeat_image, mirror_image, mirror_interior.
constexpr char kEnforcePaddingMethodOption[] = "__translator_option_enforce_padding_method";
// Applies the overrides of every compute stage to its input buffers whose names begin with the
// prefix. The values come from a client's programs: a value that is not two tokens or names an
// unknown method gives false and a message naming the option and the value, and nothing is changed.
bool ApplyPaddingMethodOverrides(Pipeline* pipeline, std::string* error);
// The first and last plane of the pipeline buffer as its unique writer produces it: a compute
// writer's program-buffer plane range; for a DMA writer with a buffer description its planes times
// components (doubled for 32-bit components when `double_32bit`, which needs a linear layout); for
// a DMA writer without one the union of the readers' program-buffer plane ranges, which must all
// start at 0.
base::Range GetBufferPlaneRange(const PipelineBuffer* buffer, bool double_32bit);
// Sets every pipeline buffer's component range to its GetBufferPlaneRange.
void UpdateBufferPlaneRanges(Pipeline* pipeline, bool double_32bit);

// The transfer of a DMA operation: exactly one of its transfer names must be set.
DmaTransferInfo MakeDmaTransferInfo(const DmaOperation& dma_operation, int32_t id);

// What runtime striping needs of a DMA stage: its transfer (MakeDmaTransferInfo's checks) and the
// stripe width its transfer node asks for (0: not striped).
class DmaShape {
 public:
  DmaShape(const DmaOperation& dma_operation, int32_t stripe_width);
  const std::string& name() const { return info_.name; }
  // The transfer writes into the pipeline.
  bool is_input() const { return info_.is_input_transfer; }
  const base::ImageRegion& image_region() const { return info_.image_region; }
  int32_t stripe_width() const { return stripe_width_; }

 private:
  DmaTransferInfo info_;
  int32_t stripe_width_;
};

// The shape of a buffer that needs a line buffer: its region, its planes and its line-buffer size.
struct BufferShape {
  base::ImageRegion image_region;
  base::Range component_range;
  LineBufferSize line_buffer_size;
};

// The image region of every stage and the shape of every buffer that needs a line buffer (kind
// INPUT_OUTPUT or ACCUMULATOR, or DoesRequireMapping), keyed by stage and buffer id.
class PipelineShape {
 public:
  using StageShapeMap = std::map<int32_t, base::ImageRegion>;
  using BufferShapeMap = std::map<int32_t, BufferShape>;

  // Sets every stage's region and every qualifying buffer's region and component range, and its
  // line-buffer size too when `with_line_buffer_sizes`; every one must have an entry.
  void ApplyToPipeline(Pipeline* pipeline, bool with_line_buffer_sizes) const;
  // Stage regions become the bounding box of both (an invalid region takes the other's); a buffer
  // entry is replaced by the other's when the other's line buffer takes more bytes. `other` must
  // hold every id this shape holds.
  void Merge(const PipelineShape& other);

  const StageShapeMap& stage_shape_map() const { return stage_shape_map_; }
  StageShapeMap& mutable_stage_shape_map() { return stage_shape_map_; }
  const BufferShapeMap& buffer_shape_map() const { return buffer_shape_map_; }
  BufferShapeMap& mutable_buffer_shape_map() { return buffer_shape_map_; }

 private:
  StageShapeMap stage_shape_map_;
  BufferShapeMap buffer_shape_map_;
};

// "PipelineShape: ", then a line per stage "  id : (l,r:t,b)" and per buffer "  id : (l,r:t,b)
// (first:last) <line-buffer size>, bytes n".
std::ostream& operator<<(std::ostream& os, const PipelineShape& shape);
base_logging::LogMessage& operator<<(base_logging::LogMessage& message, const PipelineShape& shape);
// The printed form of a line-buffer size on a log message.
base_logging::LogMessage& operator<<(base_logging::LogMessage& message, const LineBufferSize& size);

// The current regions and line-buffer sizes of a pipeline.
PipelineShape CollectImageRegions(const Pipeline& pipeline);

// Where one buffer slice was placed: its pool, its line buffer, the base addresses of its full-width
// and sliding parts and its size in bytes.
struct BufferMapping {
  int32_t lbp_id = -1;
  int32_t lb_id = -1;
  int32_t fb_base_address = -1;
  int32_t sb_base_address = -1;
  int32_t allocated_size = 0;
};

// The IPU resources of a mapped pipeline: the stencil processor of every compute stage, the DMA
// channels of every DMA stage and the line buffer of every mapped buffer slice.
class PipelineMapping {
 public:
  using BufferKey = std::pair<int32_t, int32_t>;  // buffer id, slice id

  // The Add operations keep the value of a key that is already present.
  void AddComputeStageMapping(int32_t stage_id, int32_t stp_id);
  void AddDmaStageMapping(int32_t stage_id, const std::vector<int32_t>& channel_ids);
  void AddBufferMapping(int32_t buffer_id, int32_t slice_id, int32_t lbp_id, int32_t lb_id, int32_t fb_base_address,
                        int32_t sb_base_address, int32_t allocated_size);

  // The key must be present: a missing one stops the program naming the stage or buffer slice.
  int32_t GetStpId(int32_t stage_id) const;
  const BufferMapping& GetBufferMapping(int32_t buffer_id, int32_t slice_id) const;
  int32_t GetAllocatedSize(int32_t buffer_id, int32_t slice_id) const;
  bool IsBufferMapped(int32_t buffer_id, int32_t slice_id) const;

  const std::map<int32_t, int32_t>& compute_stage_mappings() const { return compute_stage_mappings_; }
  const std::map<int32_t, std::vector<int32_t>>& dma_stage_mappings() const { return dma_stage_mappings_; }
  const std::map<BufferKey, BufferMapping>& buffer_mappings() const { return buffer_mappings_; }

 private:
  std::map<int32_t, int32_t> compute_stage_mappings_;
  std::map<int32_t, std::vector<int32_t>> dma_stage_mappings_;
  std::map<BufferKey, BufferMapping> buffer_mappings_;
};

// The following three are built with the mappers and the size calculator (ipu_compiler_mapping).

// The placements of a mapped pipeline: every stage that needs configuring must be mapped.
PipelineMapping CreatePipelineMapping(const Pipeline& pipeline);
// Sizes every line buffer of the pipeline for the target's stencil processors.
void CalculatePipelineBufferSizes(Pipeline* pipeline, const IpuTarget& target,
                                  const translation::TranslatorOptions& options);
// The same with the stencil processors of an IPU description.
void CalculatePipelineBufferSizes(Pipeline* pipeline, const IpuDescription& ipu_desc,
                                  const translation::TranslatorOptions& options);
// Writes the stored line-buffer sizes of a shape into the buffers that need a line buffer; a sliding
// size gets its fb_offset recomputed for this pipeline.
void ApplyLineBufferSizes(Pipeline* pipeline, const PipelineShape& shape);

// Vertical strips of a region (column ranges over its full height).
//
// The column grid on which strips of about `split_width` columns start: an eighth of the split width
// rounded up to 4 (below 16) or 16, at most `max_split_boundary` (a positive multiple of 4), or 4 when
// that grid leaves the last strip empty.
int ComputeSplitBoundary(const base::ImageRegion& region, int num_splits, int split_width, int max_split_boundary);
// `num_splits` strips from the region's left edge, each ending before the next multiple of
// `split_boundary` at or past its start plus `split_width`. Strips past the right edge are invalid;
// with `replicate` they become copies of the right end of the last valid strip. Strips narrower than
// the minimum width (4 up to a split width of 32, else 32) are widened to the left.
std::vector<base::ImageRegion> SplitImageRegionVertically(const base::ImageRegion& region, int num_splits,
                                                          int split_width, int split_boundary, bool replicate);
// Moves the left edge of every strip narrower than `min_width` to the left by the shortfall rounded up
// to 4, never past the first strip's left edge.
void ExtendSplitRegion(int min_width, std::vector<base::ImageRegion>* regions);

// Whether the output DMA stage moves the rows of several writers of their own rows of one output:
// several input buffers of disjoint rows and no split by columns. Such a stage moves them all on one
// DMA channel, one writer's rows after another in row order.
bool IsSplitByRows(const PipelineStage* stage);

}  // namespace mapping

#endif  // IPU_COMPILER_REPRESENTATION_PIPELINE_UTILS_H_
