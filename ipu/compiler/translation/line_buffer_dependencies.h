// Re-derivation of the dependencies of a line-buffer access on earlier instructions: accesses that
// cannot conflict (other buffers, disjoint rows, two reads) lose the dependency.
#ifndef IPU_COMPILER_TRANSLATION_LINE_BUFFER_DEPENDENCIES_H_
#define IPU_COMPILER_TRANSLATION_LINE_BUFFER_DEPENDENCIES_H_

class Instruction;

namespace translation {

// Takes all dependency inputs from `instruction` and gives back (as generic dependencies) those on
// producers that may conflict with it.
void PruneLineBufferDependencies(Instruction* instruction);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_LINE_BUFFER_DEPENDENCIES_H_
