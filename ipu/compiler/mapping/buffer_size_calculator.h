// Sizes every buffer of a pipeline: line buffers (INPUT_OUTPUT and ACCUMULATOR) become full-width or
// sliding line buffers sized by simulating the pipeline, constant-like buffers get a number of
// entries from their shape. The sizes are stored as the buffers' preferred sizes; a buffer that
// already has a valid preferred size keeps it.
#ifndef IPU_COMPILER_MAPPING_BUFFER_SIZE_CALCULATOR_H_
#define IPU_COMPILER_MAPPING_BUFFER_SIZE_CALCULATOR_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "ipu/compiler/mapping/pipeline_runner.h"
#include "ipu/compiler/mapping/sliding_buffer_analyzer.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"
#include "ipu/hal/linebuffer_size.h"

namespace mapping {

// The program property that gives a line buffer extra full-width rows: entries "buffer:rows".
constexpr char kFbExtraRowsOption[] = "__translator_option_fb_extra_rows";

// Reads the extra-row count of a "buffer:rows" entry: exactly two ':'-separated fields, the second a
// whole decimal number from 0 to 65536. False, with `error` naming the property and the value,
// otherwise. The entries come from a client's programs.
bool ParseFbExtraRows(const std::string& entry, int32_t* rows, std::string* error);

class BufferSizeCalculator {
 public:
  BufferSizeCalculator(Pipeline* pipeline, const StencilProcessorDescription& stp_desc,
                       const translation::TranslatorOptions& options);

  // Sets the preferred size of the pipeline's buffers.
  void Calculate();

 private:
  // Two simulations: the first finds the sliding-buffer candidates, the second sizes with them.
  void SizeLineBuffers();
  void RunPipelineRunners(const std::set<PipelineBuffer*>& candidates);
  LineBufferSize CalculateLineBufferSize(PipelineBuffer* buffer);
  LineBufferSize ComputeSlidingBufferSize(PipelineBuffer* buffer);
  // The rows of the buffer's block when it holds a writer's own rows of an output whose writers
  // share one DMA channel (IsSplitByRows), else 0.
  int64_t RowWriterBlockRows(const PipelineBuffer* buffer) const;
  // The rows a buffer read by a stage that resamples it fractionally in y must hold.
  int32_t ForceFractionalRows(const PipelineBuffer* buffer, int32_t rows) const;
  // Whether every reader updates the buffer implicitly (they must agree).
  bool RequiresReuseRows(const PipelineBuffer* buffer) const;
  void SizeConstantBuffer(PipelineBuffer* buffer);
  void AlignLineBufferParams(PipelineBuffer* buffer) const;
  int32_t NumLaneGroups(bool with_halo) const;

  Pipeline* pipeline_;  // not owned
  StencilProcessorDescription stp_desc_;
  translation::TranslatorOptions options_;
  analysis::SlidingBufferAnalyzer sliding_buffer_analyzer_{false};
  std::unique_ptr<PipelineRunner> x_runner_;
  std::unique_ptr<PipelineRunner> y_runner_;
};

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_BUFFER_SIZE_CALCULATOR_H_
