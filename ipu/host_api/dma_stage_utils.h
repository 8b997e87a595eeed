// Geometry and padding helpers that graph compilation, the DMA set-up of compiled graphs and
// striping share: a DMA stage's stripe height, the split of a DMA channel's origin, the padding a
// node describes, the names of split buffers and the chaining of over-subscribed line buffers.
#ifndef IPU_HOST_API_DMA_STAGE_UTILS_H_
#define IPU_HOST_API_DMA_STAGE_UTILS_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/hal/common.h"
#include "ipu/hal/hardware_setup.h"
#include "ipu/hal/ipu_types.h"
#include "ipu/hal/linebuffer_config.h"
#include "ipu/host_api/node.h"

class UlxGraph;

// Rows per DMA stripe: the gather sheet height of a gathering stage, else the explicit stripe
// height when set, else the stage's y stride. Stops unless the stage is a DMA stage.
int32_t GetDmaStripeHeight(const PipelineStage* stage);

// The DMA sheet (x, y) of the stage: for a MIPI stage the segment width of its IPU-side description
// in `mipi_mode` (0 output, 1 input, 2 direct-to-DRAM) by 4 rows; else the gather sheet or
// `default_sheet`, an input stage's width shrunk to its first output's width rounded down to 4 (not
// below 4).
void GetDmaSheetDimensions(const PipelineStage* stage, int32_t mipi_mode, const std::pair<int32_t, int32_t>& default_sheet,
                           std::pair<int32_t, int32_t>* sheet_dimensions);

// The region each pipeline buffer's DMA channel moves: an output stage's inputs share its transfer
// region (split vertically when there are several), an input stage's outputs get their 4-aligned
// regions within it; left and top edges then move by the stage region's offset to the bounding box.
// Keyed by buffer address.
// An output stage split by rows (IsSplitByRows): each buffer's channel moves its rows, from where
// its writer starts when that is the first rows of the transfer; it stops on a writer that
// RowWriterRefusal refuses.
std::map<PipelineBuffer*, base::ImageRegion> GetDmaChannelRegions(const PipelineStage* stage);

// Whether the output DMA stage moves the rows of several writers of their own rows of one output
// (mapping::IsSplitByRows).
using mapping::IsSplitByRows;

// Why stripes cannot patch the DMA stage `stage`, whose writers of their own rows share channel
// `channel_id` (stripes patch a job's set-ups by channel, and cannot tell those apart).
std::string SharedRowChannelRefusal(const std::string& stage, int32_t channel_id);

// Why the output DMA stage's writers of their own rows cannot be moved, or "" when they can (or
// the stage has no such writers): each writer must run over just its rows (a traversal rounded to
// its stride past them, or a window that makes it start rows early, would write rows its channel
// does not move and stall it), except that the writer of the transfer's first rows may start early.
std::string RowWriterRefusal(const PipelineStage* stage);

// Line-buffer offset (0, 0) and image offset (left, top) of the channel region, with the minimums
// of the shape's dimensions 0 and 1 (where present) moved from the image offset to the line-buffer
// offset.
void SplitDmaChannelOrigin(const base::ImageRegion& channel_region, const UlxShape& shape,
                           std::pair<int32_t, int32_t>* linebuffer_offset, std::pair<int32_t, int32_t>* image_offset);

// The padding a read transfer node or an internal node describes, over the region its shape's
// dimensions 0 and 1 cover.
PaddingParameter GetNodePaddingParameter(const UlxNode& node);

// Gives every pipeline buffer the padding of the graph's node that describes it (a read transfer
// node for a buffer a DMA stage writes, else the internal node of its name without split suffix),
// then applies the programs' padding-method overrides. An override value the programs give that
// does not read gives false and the message in `error` (the padding of the nodes stays set).
bool ApplyNodePaddingToPipeline(const UlxGraph& graph, Pipeline* pipeline, std::string* error);

// The name without a ".splitted_one" or ".splitted_two" suffix.
std::string StripSplitSuffix(const std::string& buffer_name);

// The line-buffer address a buffer's preferred mapping gives it, with its abstract addressing.
LinebufferAddress BufferLinebufferAddress(const PipelineBuffer* buffer);

// Line-buffer configurations by (lbp id, lb id).
using LinebufferConfigMap = std::map<std::pair<int32_t, int32_t>, LinebufferConfig>;

// Splits every configuration with more consumers than the pool allows into itself (the limit) and
// the next, odd line buffer (the excess), both chained.
void ChainOversizedLinebuffers(const LbpDescription& lbp_desc, LinebufferConfigMap* linebuffer_config_map);

#endif  // IPU_HOST_API_DMA_STAGE_UTILS_H_
