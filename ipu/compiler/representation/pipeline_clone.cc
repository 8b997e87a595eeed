// Pipeline::CloneStage: a compute stage running a clone of a stage's program.
#include "base/logging.h"
#include "ipu/compiler/representation/pipeline.h"

PipelineStage* Pipeline::CloneStage(PipelineStage* stage, int32_t clone_number) {
  CHECK(stage->IsComputeStage());
  CHECK(!stage->GetMappedIpuNode());
  Program* program = stage->program()->Clone(clone_number);
  PipelineStage* clone = CreateComputeStage(program);
  clone->set_merged(stage->is_merged());
  clone->dependencies() = stage->dependencies();
  // The stage is set after the assignment above, because that assignment replaces the clone's
  // whole dependency record and would overwrite a stage set earlier; the clone starts with the
  // source's dependencies.
  clone->dependencies().set_stage(clone);
  stage->set_cloned(true);
  clone->set_cloned(true);
  return clone;
}
