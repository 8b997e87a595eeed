// Splits a multi-plane buffer whose far reader needs only some of its planes into two buffers: the
// written planes the far reader does not read (".splitted_one") and those it reads
// (".splitted_two"), so the far reader's line buffer keeps fewer planes for the many rows it holds.
// Runs before the pipeline is mapped.
#ifndef IPU_COMPILER_MAPPING_PIPELINE_BUFFER_SPLITTER_H_
#define IPU_COMPILER_MAPPING_PIPELINE_BUFFER_SPLITTER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "ipu/compiler/analysis/graph.h"
#include "ipu/compiler/mapping/base_transformation.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"

class PipelineBuffer;
class PipelineStage;
class Program;

namespace mapping {

// Plane of the old buffer -> (new buffer name, plane in it).
using PlaneMap = std::map<int64_t, std::pair<std::string, int64_t>>;

// "[" followed by each plane and a blank, then "]".
std::string PlaneSetText(const std::set<int64_t>& planes);

class PipelineBufferSplitter : public BaseTransformation {
 public:
  PipelineBufferSplitter(Pipeline* pipeline, const StencilProcessorDescription& stp_desc,
                         const translation::TranslatorOptions& options)
      : BaseTransformation(pipeline), stp_desc_(stp_desc), options_(options) {}

  void Transform() override;

  // Replaces `buffer` by the two buffers of `one_set` and `two_set` in every writer and reader.
  void SplitBuffer(PipelineBuffer* buffer, const std::set<int64_t>& one_set, const std::set<int64_t>& two_set);
  // Points every access of `program` to buffer `name` at the mapped buffer and plane.
  void RenameBufferAccesses(Program* program, const std::string& name, const PlaneMap& plane_map);

 private:
  StencilProcessorDescription stp_desc_;
  translation::TranslatorOptions options_;
  std::unique_ptr<analysis::Graph<PipelineStage*>> graph_;
};

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_PIPELINE_BUFFER_SPLITTER_H_
