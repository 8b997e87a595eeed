// Small edits the machine-specific lowerings share.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_LOWERING_UTIL_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_LOWERING_UTIL_H_

#include <vector>

class Operand;
class Program;

namespace translation {

// Offers each distinct operand of the list once to `Operand::DeleteIfUnused`: what a removed or
// replaced instruction read and nothing else uses goes.
void ReleaseOperands(const std::vector<Operand*>& operands, Program* program);

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_LOWERING_UTIL_H_
