/*
 * Scans the direct producers of `b`, stopping at the first one other than `a` that depends on `a`;
 * with no producers the answer is true.
 */
#include "ipu/compiler/translation/stage_paths.h"

#include "ipu/compiler/representation/pipeline.h"

namespace translation {

bool HasSinglePath(const PipelineStage* a, const PipelineStage* b) {
  for (const PipelineStage* producer : b->GetProducerStages()) {
    if (producer != a && producer->DependsOn(a)) return false;
  }
  return true;
}

}  // namespace translation
