// The line-buffer configuration of one slice of a mapped pipeline buffer: its base addresses in the
// line-buffer pool and the validated LinebufferConfig that sets its line buffer up.
//
// These need the compiler's pipeline buffer and storage nodes, so they live with the mapping; the
// sizes and pool addresses that need neither are in ipu/hal (linebuffer_size.h, linebuffer_utils.h).
#ifndef IPU_COMPILER_MAPPING_LINEBUFFER_UTILS_H_
#define IPU_COMPILER_MAPPING_LINEBUFFER_UTILS_H_

#include <cstdint>
#include <string>
#include <utility>

#include "ipu/hal/linebuffer_config.h"
#include "ipu/hal/linebuffer_size.h"

class PipelineBuffer;

// (frame-buffer base, sliding-buffer base) of the slice's line buffer in its storage node; the
// sliding buffer lies behind the frame buffer, and is 0 for sizes that are not sliding.
std::pair<int32_t, int32_t> GetLinebufferBaseAddresses(const PipelineBuffer* buffer, int32_t slice_id);
// BuildLinebufferConfig with the bases of GetLinebufferBaseAddresses.
LinebufferConfig ComputeLinebufferConfig(const PipelineBuffer* buffer, int32_t slice_id);
// The configuration of the slice's line buffer, validated against the pool's limits.
LinebufferConfig BuildLinebufferConfig(const PipelineBuffer* buffer, int32_t slice_id, int32_t fb_base_addr,
                                       int32_t sb_base_addr);
// BuildLinebufferConfig for sizes from outside (a stored mapping): false, with the failing check's
// text in `error`, where BuildLinebufferConfig would stop.
bool TryBuildLinebufferConfig(const PipelineBuffer* buffer, int32_t slice_id, int32_t fb_base_addr,
                              int32_t sb_base_addr, LinebufferConfig* config, std::string* error);

#endif  // IPU_COMPILER_MAPPING_LINEBUFFER_UTILS_H_
