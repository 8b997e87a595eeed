// Image regions of a pipeline's stages and buffers: from the transfers of the DMA stages, the regions
// the output transfers need are carried backwards through the compute stages to the input transfers;
// buffers are reconciled with the DMA stages that write them; cloned output buffers split the output
// transfer into strips; DMA gather, padding and skipped output pixels are honoured; and every compute
// stage receives the region it iterates over.
#ifndef IPU_COMPILER_MAPPING_IMAGE_REGION_CALCULATOR_H_
#define IPU_COMPILER_MAPPING_IMAGE_REGION_CALCULATOR_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/common.h"

class Pipeline;
class PipelineBuffer;
class PipelineStage;

namespace mapping {

// The bounding box of two regions; an invalid region adds nothing.
base::ImageRegion UnionRegions(const base::ImageRegion& a, const base::ImageRegion& b);

// One "__translator_option_skip_output_pixels" entry, "<buffer prefix>:<columns>:<rows>" with decimal
// counts from 0 to 65535. False with a message naming the property and the entry otherwise.
struct SkipOutputPixels {
  std::string prefix;
  int32_t columns = 0;
  int32_t rows = 0;
};
bool ParseSkipOutputPixels(const std::string& entry, SkipOutputPixels* result, std::string* error);

// Periodic padding (a period above 0) reads, for rows (columns) past its buffer's padding region,
// the region's first or last period rows (columns). The regions a buffer's compute readers read of
// it are their stage regions mapped into the buffer.
//
// The rows a full-width line buffer of `buffer` keeps on top of the `rows` its readers' windows need
// so that the rows its padding repeats are still (or already) there when a padding row is read: the
// period, when it is above 1, a reader reads above or below the padding region and the buffer
// holds more rows than `rows`; 0 otherwise.
int64_t PeriodicPaddingRows(const PipelineBuffer* buffer, int64_t rows);

// Why a buffer of `pipeline` cannot be padded periodically as its readers read it: "" when every
// buffer can, else the first buffer read past its padding region along an axis on which its period
// is longer than the region (the positions it would repeat lie outside the image).
std::string PeriodLongerThanImage(const Pipeline& pipeline);

class ImageRegionCalculator {
 public:
  ImageRegionCalculator(Pipeline* pipeline, const translation::TranslatorOptions& options)
      : pipeline_(pipeline), options_(options) {}

  // Sets the image region of every stage and buffer and the component range of every buffer.
  void CalculateImageRegions();

  // Why CalculateImageRegions cannot calculate the regions from the transfers the DMA stages now
  // hold (its checks would stop it, or it would give stages empty regions): "" when it can; else the
  // first compute stage whose region for an output it writes comes out empty (the output's region
  // is smaller than what the stage writes at a time), or the first read buffer whose padding the
  // calculation cannot use (padded without a padding region and not a DMA input, or a padding
  // region without padding: a pipeline from a file). For transfers from outside (a client's
  // request), before the calculation; the regions it leaves are those of a calculation cut short.
  std::string RegionsThatCannotBeCalculated();

  // The execution region of `stage` whose writes cover the output buffer's region, less the columns
  // and rows the program asks to skip.
  base::ImageRegion StageRegionForOutput(const PipelineStage* stage, const PipelineBuffer* output) const;

 private:
  struct GatherFifo {
    PipelineBuffer* coordinate_buffer = nullptr;
    PipelineBuffer* data_buffer = nullptr;
    int32_t block_width = 0;
    int32_t block_height = 0;
  };

  // The calculation up to the regions of the buffers that the walk from the transfers sets; with
  // `refusal_` set it stops at the first region that cannot be calculated, saying why there.
  void PropagateRegions();
  void SetInitialDmaRegions();
  void PropagateFromDmaStage(PipelineStage* stage);
  void CollectGatherFifos();
  void ReconcileWrittenBuffer(PipelineBuffer* buffer);
  void SetStageRegions();
  // Walks from a buffer towards the pipeline's inputs.
  void Visit(PipelineBuffer* buffer);
  void UpdateInputBuffer(PipelineBuffer* output, PipelineBuffer* input);
  void VisitGatherData(PipelineBuffer* buffer);
  base::ImageRegion AlignedStageRegion(const PipelineStage* stage, const base::ImageRegion& region) const;
  bool IsDmaInputBuffer(PipelineBuffer* buffer) const { return dma_written_buffers_.count(buffer) != 0; }

  Pipeline* pipeline_;
  translation::TranslatorOptions options_;
  std::vector<PipelineBuffer*> dma_read_buffers_;
  std::set<PipelineBuffer*> dma_written_buffers_;
  std::map<int32_t, GatherFifo> gather_fifos_;
  std::map<PipelineStage*, StartAddressAlignment> start_address_alignments_;
  std::string* refusal_ = nullptr;
};

class PipelineShape;

// Calculates the regions and runs the access-boundary matcher with the options' match_boundaries,
// allow_shifted_dma_stages and cover_input_regions.
void CalculatePipelineShape(Pipeline* pipeline, const translation::TranslatorOptions& options);
// The same keeping the traversal phase of `reference`, which must hold every stage: boundaries are
// not matched again.
void CalculatePipelineShape(Pipeline* pipeline, const translation::TranslatorOptions& options,
                            const PipelineShape& reference);

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_IMAGE_REGION_CALCULATOR_H_
