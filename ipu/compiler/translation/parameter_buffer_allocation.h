// Parameter buffer allocation: gathers the late-bound symbols a kernel still reads into one
// constant buffer "__<program>.ipu_params" below the program's constant buffers in scalar memory,
// binds each to its entry (in name order) and replaces every read of such a symbol by a scalar
// load of its entry. The entries are declared "INT 32" for the runtime, but the loads read 16 bits:
// the side that binds the values must refuse a value outside int16.
#ifndef IPU_COMPILER_TRANSLATION_PARAMETER_BUFFER_ALLOCATION_H_
#define IPU_COMPILER_TRANSLATION_PARAMETER_BUFFER_ALLOCATION_H_

#include <set>
#include <string>

#include "ipu/compiler/translation/base_translation.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

class ParameterBufferAllocation : public BaseTranslation {
 public:
  ParameterBufferAllocation(Program* program, const StencilProcessorDescription& description);
  ~ParameterBufferAllocation() override;

  void Translate() override;

 private:
  // The first entry of a buffer of `count` entries directly below the constant buffers and the top
  // of scalar memory.
  int64_t ComputeBaseAddress(int64_t count) const;

  StencilProcessorDescription description_;
  std::set<std::string> parameters_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_PARAMETER_BUFFER_ALLOCATION_H_
