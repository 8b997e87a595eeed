// The stencil-processor description that the compiler's tests share: a 16 x 16 lane array with a
// 4 x 4 halo, lane groups of 4 x 2, and register files and memories sized consistently.
#ifndef IPU_COMPILER_TRANSLATION_TESTING_TEST_STENCIL_PROCESSOR_DESCRIPTION_H_
#define IPU_COMPILER_TRANSLATION_TESTING_TEST_STENCIL_PROCESSOR_DESCRIPTION_H_

#include "ipu/hal/hardware_setup.h"

namespace translation {
namespace testing {

// Lane groups divide the array; the Predicate file holds Temp plus Shift; the halo is a power of
// two; there are 8 interlock registers. Spill, ScalarSpill and Sheet follow the memories.
StencilProcessorDescription TestStencilProcessorDescription();

}  // namespace testing
}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_TESTING_TEST_STENCIL_PROCESSOR_DESCRIPTION_H_
