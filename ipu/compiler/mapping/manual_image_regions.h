// Image regions that the program authors wrote into their programs (".buffer_image_region"), used in
// place of the calculated regions: checked for consistency between the programs, and completed with
// the regions of the DMA stages derived from their transfers.
#ifndef IPU_COMPILER_MAPPING_MANUAL_IMAGE_REGIONS_H_
#define IPU_COMPILER_MAPPING_MANUAL_IMAGE_REGIONS_H_

#include <set>
#include <string>

#include "ipu/compiler/translation/translator_options.h"

class Pipeline;
class PipelineBuffer;
class PipelineStage;

namespace mapping {

// Sets every stage and buffer region of the pipeline from the programs' manual regions and the DMA
// transfers, and every buffer's component range. Disagreeing regions stop the compilation.
void CalculateManualImageRegions(Pipeline* pipeline, const translation::TranslatorOptions& options);

class ManualImageRegionCalculator {
 public:
  ManualImageRegionCalculator(Pipeline* pipeline, const translation::TranslatorOptions& options)
      : pipeline_(pipeline), options_(options) {}

  void Calculate();

 private:
  // Takes the stage program's manual region of an image or accumulator buffer; a buffer without one
  // must be connected to a DMA stage.
  void ApplyBufferOverride(PipelineStage* stage, PipelineBuffer* buffer);
  // The regions of the DMA stages from their transfers, and of their buffers where unset.
  void ApplyDmaRegions();

  Pipeline* pipeline_;
  translation::TranslatorOptions options_;
  // Names of the buffers connected to DMA stages that have a transfer description.
  std::set<std::string> dma_buffers_;
};

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_MANUAL_IMAGE_REGIONS_H_
