// Queries about broadcasts shared by the passes that specialise and lower them.
#ifndef IPU_COMPILER_TRANSLATION_BROADCAST_UTIL_H_
#define IPU_COMPILER_TRANSLATION_BROADCAST_UTIL_H_

#include "ipu/compiler/representation/instruction.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

// Whether the scalar broadcast of a lane of a vector register can be served in the vector lanes:
// the lane is a constant within the array and only vector computations read the scalar (blocks
// only import it). The scalar unit cannot read a lane, so the lane's value is then spread over the
// whole array and those readers read it in their own lanes.
bool SpreadsToVectorLanes(const Instruction* broadcast, const StencilProcessorDescription& description);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_BROADCAST_UTIL_H_
