// The preload choice of a program's buffer records. A program that names its preload buffers in the
// string property "__preload_buffer_list" (one that went through the selection once, or a clone)
// follows the list; any other is chosen for by buffer type and size, and the choice is stored as
// the list. `translation::SelectPreloadBuffers` (visa_preprocessor.h) runs the two in turn.
#ifndef IPU_COMPILER_TRANSLATION_PRELOAD_BUFFER_SELECTION_H_
#define IPU_COMPILER_TRANSLATION_PRELOAD_BUFFER_SELECTION_H_

#include <cstdint>

class Program;

namespace translation {

// Without the property: false, and nothing changes. With it: every record is preloaded exactly
// when it is group-local, is named in the list (names without a record are ignored) or is a
// parameter buffer (its name ends in ".ipu_params"); true.
bool ApplyPreloadBufferList(Program* program);

// For a program without the property: streamed images (input, output, accumulator) are preloaded
// only without line-buffer I/O, lookup tables and group-local buffers always, constant and
// block-constant tables when scale x * scale y * planes is below `threshold`, local buffers never,
// parameter buffers always. The names chosen become the program's "__preload_buffer_list".
void SelectPreloadBuffersByThreshold(Program* program, bool use_line_buffer_io, int32_t threshold);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_PRELOAD_BUFFER_SELECTION_H_
