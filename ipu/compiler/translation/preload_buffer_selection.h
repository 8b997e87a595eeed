// The preload choice of a program's buffer records when the program names its preload buffers in
// the string property "__preload_buffer_list" (a program that went through the selection once, or
// a clone). The choice by size threshold for programs without the list comes with the I/O buffer
// derivation of the vISA pipeline, which then runs this for programs that have it.
#ifndef IPU_COMPILER_TRANSLATION_PRELOAD_BUFFER_SELECTION_H_
#define IPU_COMPILER_TRANSLATION_PRELOAD_BUFFER_SELECTION_H_

class Program;

namespace translation {

// Without the property: false, and nothing changes. With it: every record is preloaded exactly
// when it is group-local, is named in the list (names without a record are ignored) or is a
// parameter buffer (its name ends in ".ipu_params"); true.
bool ApplyPreloadBufferList(Program* program);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_PRELOAD_BUFFER_SELECTION_H_
