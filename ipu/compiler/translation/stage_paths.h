// Path queries over the stages of a pipeline that the stage merger asks before fusing two kernels.
#ifndef IPU_COMPILER_TRANSLATION_STAGE_PATHS_H_
#define IPU_COMPILER_TRANSLATION_STAGE_PATHS_H_

class PipelineStage;

namespace translation {

// Whether `b` depends on `a` only directly: no producer of `b` other than `a` depends on `a`.
bool HasSinglePath(const PipelineStage* a, const PipelineStage* b);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_STAGE_PATHS_H_
