// Removes long edges of the buffer graph: when a buffer written by one compute stage is read by a
// compute stage several steps further down the stage graph, every stage on the path between them
// copies the data on ("bypass" instructions) into a buffer of its own, named after the buffer with
// ".bypass." and the path index, so each buffer is read only by stages close to its writer.
#ifndef IPU_COMPILER_MAPPING_PIPELINE_LINEARIZER_H_
#define IPU_COMPILER_MAPPING_PIPELINE_LINEARIZER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "ipu/compiler/analysis/graph.h"
#include "ipu/compiler/mapping/base_transformation.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"

class PipelineBuffer;
class PipelineStage;

namespace mapping {

class PipelineLinearizer : public BaseTransformation {
 public:
  PipelineLinearizer(Pipeline* pipeline, const StencilProcessorDescription& stp_desc,
                     const translation::TranslatorOptions& options)
      : BaseTransformation(pipeline), stp_desc_(stp_desc), options_(options) {}

  void Transform() override;

  // Passes `buffer` from its writer to `reader` through the stages between them.
  void LinearizeBuffer(PipelineBuffer* buffer, PipelineStage* reader);
  // Inserts at the start of `stage`'s program a copy of every sample (scale.first x scale.second per
  // execution point, planes z_first..z_last) from buffer `in` to buffer `out`.
  void InsertBypassInstructions(PipelineStage* stage, const std::string& in, const std::string& out,
                                std::pair<int32_t, int32_t> scale, int64_t z_first, int64_t z_last);
  // Makes `stage`'s program read `new_name` wherever it read `old_name`.
  void RenameInputInstructions(PipelineStage* stage, const std::string& old_name, const std::string& new_name);

 private:
  StencilProcessorDescription stp_desc_;
  translation::TranslatorOptions options_;
  std::unique_ptr<analysis::Graph<PipelineStage*>> graph_;
};

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_PIPELINE_LINEARIZER_H_
