// Re-derivation of the dependencies of a line-buffer access on earlier instructions: accesses that
// cannot conflict (other buffers, disjoint rows, two reads) lose the dependency.
#ifndef IPU_COMPILER_TRANSLATION_LINE_BUFFER_DEPENDENCIES_H_
#define IPU_COMPILER_TRANSLATION_LINE_BUFFER_DEPENDENCIES_H_

class Instruction;

namespace translation {

// Takes all dependency inputs from `instruction` and gives back (as generic dependencies) those on
// producers that may conflict with it.
void PruneLineBufferDependencies(Instruction* instruction);
// The pruning of the redundant dependencies of a line-buffer access on other accesses, under the
// name the memory passes call it by: the same operation.
inline void PruneDependencies(Instruction* access) { PruneLineBufferDependencies(access); }

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_LINE_BUFFER_DEPENDENCIES_H_
